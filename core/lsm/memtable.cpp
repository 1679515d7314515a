#include "core/lsm/memtable.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/endian.h"
#include "core/lsm/key_order.h"

namespace morvel::lsm {
namespace {

// Splits an internal key, the trailer being the last 17 bytes.
std::pair<ByteView, ByteView> split_internal(ByteView k) {
  if (k.size() < kInternalKeyTrailer) throw std::logic_error("internal key has fixed trailer");
  size_t n = k.size() - kInternalKeyTrailer;
  return {k.first(n), k.subspan(n)};
}

// The first version whose user key is at or after the bound (at = included).
VersionMap::const_iterator seek_lower(const VersionMap& map, const KeyBound& lower) {
  switch (lower.kind) {
    case KeyBound::Kind::Unbounded:
      return map.begin();
    case KeyBound::Kind::Included:
      // The first version of a key in map order is that of seq = ord = u64 max.
      return map.seek(lower.key, UINT64_MAX, UINT64_MAX);
    case KeyBound::Kind::Excluded:
      return map.seek_past(lower.key);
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

// A node: its links sit just below it (link i at ((Node**)this)[-1 - i]), so the height
// need not be stored; the key and then the value bytes follow it.
struct VersionMap::Node {
  uint64_t seq;
  uint64_t ord;
  uint32_t key_len;
  uint32_t value_len;  // kTombstone: no value

  static constexpr uint32_t kTombstone = UINT32_MAX;

  Node** link(int level) { return reinterpret_cast<Node**>(this) - 1 - level; }
  Node* next(int level) const { return *(reinterpret_cast<Node* const*>(this) - 1 - level); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  ByteView key() const { return {bytes(), key_len}; }
  std::optional<ByteView> value() const {
    if (value_len == kTombstone) return std::nullopt;
    return ByteView{bytes() + key_len, value_len};
  }
  // Whether this node sorts before (key, seq, ord): user key ascending, then newest first.
  bool before(ByteView k, uint64_t s, uint64_t o) const {
    int c = key_order(key(), k);
    if (c != 0) return c < 0;
    if (seq != s) return seq > s;
    return ord > o;
  }
  bool is(ByteView k, uint64_t s, uint64_t o) const {
    return seq == s && ord == o && bytes_equal(key(), k);
  }
};

namespace {
// Arena blocks start small (a store may hold many small memtables) and then come in 2 MiB
// pieces aligned for huge pages: random lookups over a large memtable miss the TLB less.
// The large blocks are mapped from the system, not taken from the heap, so that a written
// memtable's memory goes back to the system at once instead of staying in the allocator.
constexpr size_t kSmallBlock = size_t{64} << 10;
constexpr size_t kLargeBlock = size_t{2} << 20;

uint8_t* new_block(size_t size) {
  if (size != kLargeBlock) {
    void* p = std::malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
  }
  // Map one block more than asked and trim the ends, leaving a block on a 2 MiB boundary.
  const size_t span = 2 * kLargeBlock;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (base + kLargeBlock - 1) & ~(uintptr_t{kLargeBlock} - 1);
  if (aligned > base) ::munmap(raw, aligned - base);
  const uintptr_t tail = aligned + kLargeBlock;
  if (base + span > tail) ::munmap(reinterpret_cast<void*>(tail), base + span - tail);
  ::madvise(reinterpret_cast<void*>(aligned), kLargeBlock, MADV_HUGEPAGE);  // advice only
  return reinterpret_cast<uint8_t*>(aligned);
}
}  // namespace

VersionMap::VersionMap(VersionMap&& other) noexcept { *this = std::move(other); }

VersionMap& VersionMap::operator=(VersionMap&& other) noexcept {
  if (this == &other) return *this;
  std::copy(std::begin(other.head_), std::end(other.head_), std::begin(head_));
  height_ = other.height_;
  count_ = other.count_;
  blocks_ = std::move(other.blocks_);
  cursor_ = other.cursor_;
  remaining_ = other.remaining_;
  arena_bytes_ = other.arena_bytes_;
  rng_ = other.rng_;
  last_ = nullptr;
  other.clear();
  return *this;
}

void VersionMap::clear() {
  std::fill(std::begin(head_), std::end(head_), nullptr);
  height_ = 1;
  count_ = 0;
  blocks_.clear();
  cursor_ = nullptr;
  remaining_ = 0;
  arena_bytes_ = 0;
  last_ = nullptr;
}

void VersionMap::FreeBlock::operator()(uint8_t* p) const {
  if (size == kLargeBlock) {
    ::munmap(p, kLargeBlock);
  } else {
    std::free(p);
  }
}

uint8_t* VersionMap::allocate(size_t size) {
  size = (size + 7) & ~size_t{7};
  if (size > remaining_) {
    // A large version gets a block of its own; the current block keeps serving small ones.
    const size_t block = arena_bytes_ < kLargeBlock ? kSmallBlock : kLargeBlock;
    blocks_.reserve(blocks_.size() + 1);  // so that a block is never left unowned
    if (size > block / 4) {
      blocks_.emplace_back(new_block(size), FreeBlock{size});
      arena_bytes_ += size;
      return blocks_.back().get();
    }
    blocks_.emplace_back(new_block(block), FreeBlock{block});
    arena_bytes_ += block;
    cursor_ = blocks_.back().get();
    remaining_ = block;
  }
  uint8_t* p = cursor_;
  cursor_ += size;
  remaining_ -= size;
  return p;
}

int VersionMap::random_height() {
  // One node in four rises a level (xorshift: deterministic, cheap).
  int h = 1;
  while (h < kMaxHeight) {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    if ((rng_ & 3) != 0) break;
    ++h;
  }
  return h;
}

VersionMap::Node* VersionMap::new_node(int height, ByteView key, std::optional<ByteView> value,
                                       uint64_t seq, uint64_t ord) {
  if (key.size() >= UINT32_MAX) throw std::length_error("memtable key too large");
  if (value && value->size() >= Node::kTombstone) {
    throw std::length_error("memtable value too large");
  }
  const size_t links = sizeof(Node*) * static_cast<size_t>(height);
  const size_t vlen = value ? value->size() : 0;
  uint8_t* mem = allocate(links + sizeof(Node) + key.size() + vlen);
  for (int i = 0; i < height; ++i) ::new (mem + sizeof(Node*) * i) Node*(nullptr);
  Node* n = ::new (mem + links) Node{seq, ord, static_cast<uint32_t>(key.size()),
                                     value ? static_cast<uint32_t>(vlen) : Node::kTombstone};
  uint8_t* data = mem + links + sizeof(Node);
  if (!key.empty()) std::memcpy(data, key.data(), key.size());
  if (vlen != 0) std::memcpy(data + key.size(), value->data(), vlen);
  return n;
}

VersionMap::Node* VersionMap::find_ge(ByteView key, uint64_t seq, uint64_t ord) const {
  Node* x = nullptr;  // the head
  for (int level = height_ - 1; level >= 0; --level) {
    for (;;) {
      Node* next = x != nullptr ? x->next(level) : head_[level];
      if (next == nullptr || !next->before(key, seq, ord)) break;
      x = next;
    }
  }
  return x != nullptr ? x->next(0) : head_[0];
}

VersionMap::Node* VersionMap::locate(ByteView key, uint64_t seq, uint64_t ord, Node** preds) const {
  // finger_[level] is the last insert's predecessor at `level`: at or before that insert, and
  // the node after it at that level is past it; fingers of higher levels are no further.
  const bool from_finger = last_ != nullptr && last_->before(key, seq, ord);
  int top = height_;  // levels from `top` up take the finger as it is
  if (from_finger) {
    // Climb while the finger's next node still sorts before the key. At the first level where
    // it does not, the finger is the predecessor, and so at every level above, whose next node
    // past the last insert is no nearer.
    for (top = 0; top < height_; ++top) {
      Node* next = finger_[top] != nullptr ? finger_[top]->next(top) : head_[top];
      if (next == nullptr || !next->before(key, seq, ord)) break;
    }
    for (int level = top; level < height_; ++level) preds[level] = finger_[level];
  }
  // Below `top`: walk from the finger (or from the head without one); once the walk has moved
  // past the last insert, its own node is further than any finger below.
  Node* x = nullptr;  // the head
  bool moved = false;
  for (int level = top - 1; level >= 0; --level) {
    if (from_finger && !moved) x = finger_[level];
    for (;;) {
      Node* next = x != nullptr ? x->next(level) : head_[level];
      if (next == nullptr || !next->before(key, seq, ord)) break;
      x = next;
      moved = from_finger;
    }
    preds[level] = x;
  }
  return preds[0] != nullptr ? preds[0]->next(0) : head_[0];
}

std::optional<uint64_t> VersionMap::insert(ByteView key, std::optional<ByteView> value,
                                           uint64_t seq, uint64_t ord) {
  // Past the map's last node (a commit's write set after everything held, a range's
  // tombstones): when the last insert is that node, the fingers are each level's last node, so
  // they are the predecessors without a search.
  Node* preds[kMaxHeight];
  Node* found = nullptr;
  if (last_ != nullptr && last_->next(0) == nullptr && last_->before(key, seq, ord)) {
    std::copy(finger_, finger_ + height_, preds);
  } else {
    found = locate(key, seq, ord, preds);
  }
  auto slot = [&](int level) {
    return preds[level] != nullptr ? preds[level]->link(level) : &head_[level];
  };
  if (found != nullptr && found->is(key, seq, ord)) {
    // Replaced by a node of the same height in the same place; the old bytes stay in the
    // arena until the map goes.
    int height = 0;
    while (height < height_ && *slot(height) == found) ++height;
    Node* n = new_node(height, key, value, seq, ord);
    for (int i = 0; i < height; ++i) {
      *n->link(i) = found->next(i);
      *slot(i) = n;
    }
    last_ = nullptr;  // the finger may hold the replaced node
    auto old = found->value();
    return key.size() + kInternalKeyTrailer + (old ? old->size() : 0);
  }
  const int height = random_height();
  Node* n = new_node(height, key, value, seq, ord);
  for (int i = height_; i < height; ++i) preds[i] = nullptr;
  if (height > height_) height_ = height;
  for (int i = 0; i < height; ++i) {
    *n->link(i) = *slot(i);
    *slot(i) = n;
    finger_[i] = n;
  }
  for (int i = height; i < height_; ++i) finger_[i] = preds[i];
  last_ = n;
  ++count_;
  return std::nullopt;
}

VersionMap::const_iterator VersionMap::seek(ByteView key, uint64_t seq, uint64_t ord) const {
  return const_iterator(find_ge(key, seq, ord));
}

VersionMap::const_iterator VersionMap::seek_past(ByteView key) const {
  // (key, 0, 0) is the last version a key can have.
  Node* n = find_ge(key, 0, 0);
  if (n != nullptr && n->is(key, 0, 0)) n = n->next(0);
  return const_iterator(n);
}

MemtableValue VersionMap::Version::to_value() const {
  MemtableValue v{std::nullopt, seq, ord};
  if (value) v.value.emplace(value->begin(), value->end());
  return v;
}

VersionMap::Version VersionMap::const_iterator::operator*() const {
  const Node* n = static_cast<const Node*>(node_);
  return Version{n->key(), n->value(), n->seq, n->ord};
}

VersionMap::const_iterator& VersionMap::const_iterator::operator++() {
  node_ = static_cast<const Node*>(node_)->next(0);
  return *this;
}

std::optional<MemtableValue> versions_get(const VersionMap& map, ByteView key, uint64_t snapshot) {
  // ord = u64 max puts the seek before every version of seq = snapshot: the newest visible.
  for (auto it = map.seek(key, snapshot, UINT64_MAX); it != map.end(); ++it) {
    VersionMap::Version v = *it;
    if (!bytes_equal(v.key, key)) return std::nullopt;
    if (v.seq > snapshot) continue;
    return v.to_value();
  }
  return std::nullopt;
}

namespace {
// The walk both batch forms share: each user key's newest visible version goes to `emit`.
template <class Emit>
bool versions_walk_batch(const VersionMap& map, const KeyBound& lower, const KeyBound& upper,
                         uint64_t snapshot, size_t max_entries, size_t max_bytes, Emit&& emit) {
  size_t entries = 0, bytes = 0;
  std::optional<ByteView> current;
  for (auto it = seek_lower(map, lower); it != map.end(); ++it) {
    VersionMap::Version v = *it;
    if (!below_upper(v.key, upper)) return false;
    if (current && bytes_equal(*current, v.key)) continue;
    if (v.seq > snapshot) continue;
    if (entries >= max_entries || bytes >= max_bytes) return true;
    bytes += v.key.size() + (v.value ? v.value->size() : 0);
    ++entries;
    emit(v);
    current = v.key;
  }
  return false;
}
}  // namespace

bool versions_collect_batch(const VersionMap& map, const KeyBound& lower, const KeyBound& upper,
                            uint64_t snapshot, size_t max_entries, size_t max_bytes,
                            std::vector<VersionedEntry>& out, bool keys_only) {
  return versions_walk_batch(
      map, lower, upper, snapshot, max_entries, max_bytes, [&](const VersionMap::Version& v) {
        std::optional<Bytes> value;
        if (v.value && keys_only) {
          value.emplace();
        } else if (v.value) {
          value.emplace(v.value->begin(), v.value->end());
        }
        out.push_back({Bytes(v.key.begin(), v.key.end()), std::move(value), v.seq, v.ord});
      });
}

bool versions_collect_batch(const VersionMap& map, const KeyBound& lower, const KeyBound& upper,
                            uint64_t snapshot, size_t max_entries, size_t max_bytes,
                            VersionBatch& out, bool keys_only) {
  return versions_walk_batch(map, lower, upper, snapshot, max_entries, max_bytes,
                             [&](const VersionMap::Version& v) {
                               std::optional<ByteView> value = v.value;
                               if (value && keys_only) value.emplace();
                               out.append(v.key, value, v.seq, v.ord);
                             });
}

std::vector<VersionedEntry> versions_collect_range(const VersionMap& map, const KeyBound& lower,
                                                   const KeyBound& upper, uint64_t snapshot,
                                                   bool keys_only) {
  std::vector<VersionedEntry> out;
  versions_collect_batch(map, lower, upper, snapshot, SIZE_MAX, SIZE_MAX, out, keys_only);
  return out;
}

std::optional<uint64_t> versions_newest_seq(const VersionMap& map, ByteView key) {
  auto it = map.seek(key, UINT64_MAX, UINT64_MAX);
  if (it == map.end()) return std::nullopt;
  VersionMap::Version v = *it;
  if (!bytes_equal(v.key, key)) return std::nullopt;
  return v.seq;
}

std::optional<Bytes> versions_next_key(const VersionMap& map, const KeyBound& lower,
                                       const Bytes* end, const Bytes* prefix, uint64_t snapshot) {
  for (auto it = seek_lower(map, lower); it != map.end(); ++it) {
    VersionMap::Version v = *it;
    if (end != nullptr && compare_bytes(v.key, *end) >= 0) return std::nullopt;
    if (prefix != nullptr && !starts_with(v.key, *prefix)) return std::nullopt;
    if (v.seq > snapshot) continue;  // an older version of this key may follow
    return Bytes(v.key.begin(), v.key.end());
  }
  return std::nullopt;
}

void Memtable::insert(ByteView key, std::optional<ByteView> value, uint64_t seq, uint64_t ord) {
  auto guard = versions_.write_or_throw();
  insert_locked(*guard, key, value, seq, ord);
}

void Memtable::insert_writes(const WriteSet& writes, uint64_t seq) {
  auto guard = versions_.write_or_throw();
  VersionMap& versions = *guard;
  // The charges are summed and published once (also when an insert throws, for the versions
  // inserted before it), not per version.
  struct Charges {
    Memtable& table;
    uint64_t seq;
    uint64_t added = 0;
    uint64_t replaced = 0;
    bool any = false;
    ~Charges() {
      if (!any) return;
      const uint64_t cur = table.approximate_bytes_.load(std::memory_order_relaxed);
      const uint64_t kept = cur > replaced ? cur - replaced : 0;
      table.approximate_bytes_.store(kept + added, std::memory_order_release);
      if (seq > table.max_seq_.load(std::memory_order_relaxed))
        table.max_seq_.store(seq, std::memory_order_release);
    }
  } charges{*this, seq};
  uint64_t ord = 1;
  for (const auto& [key, value] : writes) {
    if (auto old = versions.insert(key, value, seq, ord++)) charges.replaced += *old;
    charges.added += memtable_charge(key.size(), value);
    charges.any = true;
  }
}

void Memtable::insert_locked(VersionMap& versions, ByteView key, std::optional<ByteView> value,
                             uint64_t seq, uint64_t ord) {
  const uint64_t added = memtable_charge(key.size(), value);
  if (auto old = versions.insert(key, value, seq, ord)) {
    uint64_t cur = approximate_bytes_.load(std::memory_order_relaxed);
    approximate_bytes_.store(cur > *old ? cur - *old : 0, std::memory_order_relaxed);
  }
  approximate_bytes_.fetch_add(added, std::memory_order_release);
  if (seq > max_seq_.load(std::memory_order_relaxed))
    max_seq_.store(seq, std::memory_order_release);
}

std::optional<MemtableValue> Memtable::get(ByteView key, uint64_t snapshot) {
  auto guard = versions_.read_or_throw();
  return versions_get(visible(*guard), key, snapshot);
}

std::vector<VersionedEntry> Memtable::collect_range(const KeyBound& lower, const KeyBound& upper,
                                                    uint64_t snapshot, bool keys_only) {
  auto guard = versions_.read_or_throw();
  return versions_collect_range(visible(*guard), lower, upper, snapshot, keys_only);
}

void Memtable::collect_range(const KeyBound& lower, const KeyBound& upper, uint64_t snapshot,
                             VersionBatch& out, bool keys_only) {
  auto guard = versions_.read_or_throw();
  versions_collect_batch(visible(*guard), lower, upper, snapshot, SIZE_MAX, SIZE_MAX, out,
                         keys_only);
}

std::optional<Bytes> Memtable::next_key(const KeyBound& lower, const Bytes* end,
                                        const Bytes* prefix, uint64_t snapshot) {
  auto guard = versions_.read_or_throw();
  return versions_next_key(visible(*guard), lower, end, prefix, snapshot);
}

std::optional<Bytes> Memtable::first_value_key(ByteView start, ByteView end, uint64_t snapshot,
                                               ReadSet* reads) {
  auto guard = versions_.read_or_throw();
  const VersionMap& map = visible(*guard);
  auto it = map.seek(start, UINT64_MAX, UINT64_MAX);
  const auto past = [&](ByteView k) { return compare_bytes(k, end) >= 0; };
  while (auto v = versions_next_visible(map, it, snapshot, past)) {
    if (reads) record_read(*reads, v->key);
    if (v->value) return Bytes(v->key.begin(), v->key.end());
  }
  return std::nullopt;
}

std::optional<uint64_t> Memtable::newest_seq(ByteView key) {
  auto guard = versions_.read_or_throw();
  return versions_newest_seq(visible(*guard), key);
}

bool Memtable::collect_batch(const KeyBound& lower, const KeyBound& upper, uint64_t snapshot,
                             size_t max_entries, size_t max_bytes, VersionBatch& out) {
  auto guard = versions_.read_or_throw();
  return versions_collect_batch(visible(*guard), lower, upper, snapshot, max_entries, max_bytes,
                                out);
}

std::shared_ptr<ImmutableMemtable> Memtable::freeze() {
  auto guard = versions_.write_or_throw();
  auto map = std::make_shared<const VersionMap>(std::move(*guard));
  guard->clear();
  frozen_ = map;
  uint64_t bytes = approximate_bytes_.exchange(0, std::memory_order_acq_rel);
  uint64_t max_seq = max_seq_.exchange(0, std::memory_order_acq_rel);
  return std::make_shared<ImmutableMemtable>(std::move(map), bytes, max_seq);
}

}  // namespace morvel::lsm
