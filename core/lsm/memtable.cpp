#include "core/lsm/memtable.h"

#include <stdexcept>

#include "common/endian.h"

namespace morvel::lsm {
namespace {

// Splits an internal key, the trailer being the last 17 bytes.
std::pair<ByteView, ByteView> split_internal(ByteView k) {
  if (k.size() < kInternalKeyTrailer) throw std::logic_error("internal key has fixed trailer");
  size_t n = k.size() - kInternalKeyTrailer;
  return {k.first(n), k.subspan(n)};
}

uint64_t trailer_seq(ByteView trailer) { return ~load_be<uint64_t>(trailer.data() + 1); }

// The first entry whose user key is at or after the bound (at = included).
VersionMap::const_iterator seek_lower(const VersionMap& map, const KeyBound& lower) {
  switch (lower.kind) {
    case KeyBound::Kind::Unbounded:
      return map.begin();
    case KeyBound::Kind::Included:
      // The smallest trailer is that of seq = ord = u64 max.
      return map.lower_bound(make_internal_key(lower.key, UINT64_MAX, UINT64_MAX));
    case KeyBound::Kind::Excluded:
      return map.upper_bound(make_internal_key(lower.key, 0, 0));
  }
  return map.end();
}

bool below_upper(ByteView user_key, const KeyBound& upper) {
  switch (upper.kind) {
    case KeyBound::Kind::Unbounded:
      return true;
    case KeyBound::Kind::Included:
      return compare_bytes(user_key, upper.key) <= 0;
    case KeyBound::Kind::Excluded:
      return compare_bytes(user_key, upper.key) < 0;
  }
  return false;
}

}  // namespace

Bytes make_internal_key(ByteView user_key, uint64_t seq, uint64_t ord) {
  Bytes k;
  k.reserve(user_key.size() + kInternalKeyTrailer);
  append(k, user_key);
  k.push_back(0);
  append_be<uint64_t>(k, ~seq);
  append_be<uint64_t>(k, ~ord);
  return k;
}

ByteView internal_user_key(ByteView internal_key) { return split_internal(internal_key).first; }

bool InternalKeyLess::operator()(const Bytes& a, const Bytes& b) const {
  auto [ua, ta] = split_internal(a);
  auto [ub, tb] = split_internal(b);
  int c = compare_bytes(ua, ub);
  if (c != 0) return c < 0;
  return compare_bytes(ta, tb) < 0;
}

std::optional<MemtableValue> versions_get(const VersionMap& map, ByteView key, uint64_t snapshot) {
  // ord = u64 max gives the smallest trailer of seq = snapshot: the newest visible version.
  auto it = map.lower_bound(make_internal_key(key, snapshot, UINT64_MAX));
  for (; it != map.end(); ++it) {
    auto [user, trailer] = split_internal(it->first);
    if (!bytes_equal(user, key)) return std::nullopt;
    if (trailer_seq(trailer) > snapshot) continue;
    return it->second;
  }
  return std::nullopt;
}

std::vector<VersionedEntry> versions_collect_range(const VersionMap& map, const KeyBound& lower,
                                                   const KeyBound& upper, uint64_t snapshot) {
  std::vector<VersionedEntry> out;
  const Bytes* current = nullptr;
  for (auto it = seek_lower(map, lower); it != map.end(); ++it) {
    auto [user, trailer] = split_internal(it->first);
    if (!below_upper(user, upper)) break;
    if (current != nullptr && bytes_equal(*current, user)) continue;
    if (it->second.seq > snapshot) continue;
    out.push_back(
        {Bytes(user.begin(), user.end()), it->second.value, it->second.seq, it->second.ord});
    current = &out.back().key;
  }
  return out;
}

std::optional<uint64_t> versions_newest_seq(const VersionMap& map, ByteView key) {
  auto it = map.lower_bound(make_internal_key(key, UINT64_MAX, UINT64_MAX));
  if (it == map.end() || !bytes_equal(split_internal(it->first).first, key)) return std::nullopt;
  return it->second.seq;
}

std::optional<Bytes> versions_next_key(const VersionMap& map, const KeyBound& lower,
                                       const Bytes* end, const Bytes* prefix, uint64_t snapshot) {
  for (auto it = seek_lower(map, lower); it != map.end(); ++it) {
    auto [user, trailer] = split_internal(it->first);
    if (end != nullptr && compare_bytes(user, *end) >= 0) return std::nullopt;
    if (prefix != nullptr && !starts_with(user, *prefix)) return std::nullopt;
    if (it->second.seq > snapshot) continue;  // an older version of this key may follow
    return Bytes(user.begin(), user.end());
  }
  return std::nullopt;
}

void Memtable::insert(ByteView key, std::optional<Bytes> value, uint64_t seq, uint64_t ord) {
  Bytes ik = make_internal_key(key, seq, ord);
  uint64_t added = memtable_charge(key.size(), value);
  auto guard = versions_.write_or_throw();
  auto [it, inserted] = guard->try_emplace(std::move(ik));
  if (!inserted) {
    uint64_t old = memtable_charge(key.size(), it->second.value);
    uint64_t cur = approximate_bytes_.load(std::memory_order_relaxed);
    approximate_bytes_.store(cur > old ? cur - old : 0, std::memory_order_relaxed);
  }
  it->second = MemtableValue{std::move(value), seq, ord};
  approximate_bytes_.fetch_add(added, std::memory_order_release);
  if (seq > max_seq_.load(std::memory_order_relaxed))
    max_seq_.store(seq, std::memory_order_release);
}

std::optional<MemtableValue> Memtable::get(ByteView key, uint64_t snapshot) {
  auto guard = versions_.read_or_throw();
  return versions_get(*guard, key, snapshot);
}

std::vector<VersionedEntry> Memtable::collect_range(const KeyBound& lower, const KeyBound& upper,
                                                    uint64_t snapshot) {
  auto guard = versions_.read_or_throw();
  return versions_collect_range(*guard, lower, upper, snapshot);
}

std::optional<Bytes> Memtable::next_key(const KeyBound& lower, const Bytes* end,
                                        const Bytes* prefix, uint64_t snapshot) {
  auto guard = versions_.read_or_throw();
  return versions_next_key(*guard, lower, end, prefix, snapshot);
}

std::optional<uint64_t> Memtable::newest_seq(ByteView key) {
  auto guard = versions_.read_or_throw();
  return versions_newest_seq(*guard, key);
}

std::shared_ptr<ImmutableMemtable> Memtable::freeze() {
  auto guard = versions_.write_or_throw();
  auto map = std::make_shared<const VersionMap>(std::move(*guard));
  guard->clear();
  uint64_t bytes = approximate_bytes_.exchange(0, std::memory_order_acq_rel);
  uint64_t max_seq = max_seq_.exchange(0, std::memory_order_acq_rel);
  return std::make_shared<ImmutableMemtable>(std::move(map), bytes, max_seq);
}

}  // namespace morvel::lsm
