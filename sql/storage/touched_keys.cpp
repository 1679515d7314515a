#include "sql/storage/touched_keys.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "common/endian.h"
#include "common/key_hash.h"
#include "common/random.h"

namespace morvel::sql {
namespace {

// A group's blocks grow from the first size to the largest (which come from the allocator's
// heap); a note past a quarter of the largest gets a block of its own.
constexpr size_t kFirstNoteBlock = 256;
constexpr size_t kNoteBlock = size_t{64} << 10;
// A group's address vector holds at most twice its notes (it grows by doubling).
constexpr uint64_t kSortedSlot = 2 * sizeof(void*);
// What a pending note may take beside its sorted slot: its address in the pending list and its
// hash table slots, each grown by doubling (the table kept at most half full).
constexpr uint64_t kPendingNode = 48;

size_t rec_bytes(size_t key_size, size_t before_size) {
  return (2 * sizeof(uint32_t) + key_size + before_size + 3) & ~size_t{3};
}

}  // namespace

TouchedKeys::TouchedKeys(const TouchedKeys& other) {
  other.for_each([&](const Note& n) {
    add(n.key, n.before);
    return true;
  });
}

TouchedKeys& TouchedKeys::operator=(const TouchedKeys& other) {
  if (this != &other) *this = TouchedKeys(other);
  return *this;
}

void TouchedKeys::swap(TouchedKeys& other) noexcept {
  groups_.swap(other.groups_);
  std::swap(recent_, other.recent_);
  std::swap(recent_next_, other.recent_next_);
  std::swap(size_, other.size_);
}

ByteView TouchedKeys::group_prefix(ByteView key) {
  // A key shorter than a prefix is a group of its own: it sorts before every key it begins,
  // so the groups' order stays the keys' order.
  return key.first(std::min(key.size(), kGroupPrefix));
}

TouchedKeys::Group& TouchedKeys::group_of(ByteView key) {
  const ByteView prefix = group_prefix(key);
  if (Group* known = recent_group(prefix)) return *known;
  auto it = groups_.find(prefix);
  if (it == groups_.end()) {
    Prefix key;
    key.size = static_cast<uint8_t>(prefix.size());
    std::copy(prefix.begin(), prefix.end(), key.bytes.begin());
    it = groups_.try_emplace(key).first;
  }
  recent_[recent_next_] = Recent{&it->second, it->first.view()};
  recent_next_ ^= 1;
  return it->second;
}

TouchedKeys::Rec* TouchedKeys::new_rec(Group& g, ByteView key, std::optional<ByteView> before) {
  if (key.size() >= Rec::kAbsent || (before && before->size() >= Rec::kAbsent)) {
    throw std::length_error("journal note too long");
  }
  const size_t bytes = rec_bytes(key.size(), before ? before->size() : 0);
  std::byte* at;
  if (bytes > kNoteBlock / 4) {
    // A block of its own; the current block's room stays for the small notes.
    g.blocks.push_back(std::make_unique<std::byte[]>(bytes));
    at = g.blocks.back().get();
  } else {
    if (bytes > g.left) {
      const size_t size = std::max({g.next_block, kFirstNoteBlock, bytes});
      g.next_block = std::min(2 * size, kNoteBlock);
      g.blocks.push_back(std::make_unique<std::byte[]>(size));
      g.cursor = g.blocks.back().get();
      g.left = size;
    }
    at = g.cursor;
    g.cursor += bytes;
    g.left -= bytes;
  }
  auto* r = reinterpret_cast<Rec*>(at);
  r->key_size = static_cast<uint32_t>(key.size());
  r->before_size = before ? static_cast<uint32_t>(before->size()) : Rec::kAbsent;
  auto* data = reinterpret_cast<uint8_t*>(r + 1);
  if (!key.empty()) std::memcpy(data, key.data(), key.size());
  if (before && !before->empty()) std::memcpy(data + key.size(), before->data(), before->size());
  return r;
}

uint64_t TouchedKeys::note_bytes(size_t key_size, std::optional<size_t> before_size) {
  return rec_bytes(key_size, before_size.value_or(0)) + kSortedSlot + kPendingNode;
}

const TouchedKeys::Group* TouchedKeys::find_group(ByteView key) const {
  const ByteView prefix = group_prefix(key);
  if (const Group* known = recent_group(prefix)) return known;
  auto it = groups_.find(prefix);
  return it == groups_.end() ? nullptr : &it->second;
}

TouchedKeys::Place TouchedKeys::place(ByteView key) const {
  Place at;
  const Group* group = find_group(key);
  if (group == nullptr) return at;
  at.group = group;
  const Group& g = *group;
  // Pending notes all lie below the last sorted one: a key past it (a load's, a scan's next
  // key) is new without a search.
  at.append = g.sorted.empty() || compare_bytes(g.sorted.back()->key(), key) < 0;
  if (at.append) return at;
  const auto s = std::lower_bound(g.sorted.begin(), g.sorted.end(), key, RecLess{});
  at.noted = (s != g.sorted.end() && bytes_equal((*s)->key(), key)) || g.pending.contains(key);
  return at;
}

size_t TouchedKeys::Pending::slot_of(const std::vector<const Rec*>& slots, ByteView key) const {
  const Rec* const* at = slots.data();
  const size_t mask = slots.size() - 1;
  for (size_t i = hash_key_bytes(seed_, key.data(), key.size()) & mask;; i = (i + 1) & mask) {
    const Rec* r = at[i];
    if (r == nullptr || bytes_equal(r->key(), key)) return i;
  }
}

bool TouchedKeys::Pending::contains(ByteView key) const {
  return !recs_.empty() && slots_[slot_of(slots_, key)] != nullptr;
}

void TouchedKeys::Pending::grow() {
  if (slots_.empty()) seed_ = next_hash_seed();
  std::vector<const Rec*> slots(std::max<size_t>(16, 2 * slots_.size()), nullptr);
  for (const Rec* r : recs_) slots[slot_of(slots, r->key())] = r;
  slots_ = std::move(slots);
}

void TouchedKeys::Pending::add(const Rec* r) {
  // Both grow before anything changes.
  if (2 * (recs_.size() + 1) > slots_.size()) grow();
  recs_.push_back(r);
  ordered_ = ordered_ && (recs_.size() == 1 || RecLess{}(recs_[recs_.size() - 2], r));
  slots_[slot_of(slots_, r->key())] = r;
}

const std::vector<const TouchedKeys::Rec*>& TouchedKeys::Pending::ordered() const {
  if (!ordered_) {
    // Keys of one group share their first kGroupPrefix bytes: the next eight, read as one
    // big-endian word, order most pairs; equal words (or shorter keys) are compared whole.
    constexpr size_t kWordEnd = kGroupPrefix + 8;
    std::sort(recs_.begin(), recs_.end(), [](const Rec* a, const Rec* b) {
      if (a->key_size >= kWordEnd && b->key_size >= kWordEnd) {
        const uint64_t x = load_be<uint64_t>(a->key_data() + kGroupPrefix);
        const uint64_t y = load_be<uint64_t>(b->key_data() + kGroupPrefix);
        if (x != y) return x < y;
      }
      return compare_bytes(a->key(), b->key()) < 0;
    });
    ordered_ = true;
  }
  return recs_;
}

size_t TouchedKeys::sorted_below(const Group& g, std::span<const ByteView> keys,
                                 const Unnoted& which) {
  if (g.sorted.empty()) return 0;
  const ByteView last = g.sorted.back()->key();
  size_t below = 0;
  while (below < which.at.size() && compare_bytes(keys[which.at[below]], last) < 0) ++below;
  return below;
}

bool TouchedKeys::below_to_pending(const Group& g, size_t below) {
  constexpr size_t kMergeShare = 8;
  return below > 0 && below * kMergeShare < g.sorted.size();
}

template <class Recs>
void TouchedKeys::merge_into(Sorted& sorted, const Recs& more) {
  Sorted merged;
  merged.reserve(sorted.size() + more.size());
  std::merge(sorted.begin(), sorted.end(), more.begin(), more.end(), std::back_inserter(merged),
             RecLess{});
  sorted = std::move(merged);
}

uint64_t TouchedKeys::add(ByteView key, std::optional<ByteView> before) {
  Place at;
  const Group& g = group_of(key);
  at.append = g.sorted.empty() || compare_bytes(g.sorted.back()->key(), key) < 0;
  return add_at(at, key, before);
}

uint64_t TouchedKeys::add_at(const Place& at, ByteView key, std::optional<ByteView> before) {
  // The group place() found is this set's own; no change since has moved it.
  Group& g = at.group != nullptr ? *const_cast<Group*>(at.group) : group_of(key);
  const Rec* r = new_rec(g, key, before);
  uint64_t taken = rec_bytes(key.size(), before ? before->size() : 0) + kSortedSlot;
  if (g.sorted.empty() || at.append) {
    g.sorted.push_back(r);
    ++size_;
    g.taken += taken;
    return taken;
  }
  taken += kPendingNode;
  g.pending.add(r);
  ++size_;
  g.taken += taken;
  return taken;
}

TouchedKeys::Unnoted TouchedKeys::unnoted(std::span<const ByteView> keys,
                                          std::optional<size_t> before_size) const {
  Unnoted out;
  if (keys.empty()) return out;
  const Group* g = find_group(keys.front());
  // One walk of the group's sorted notes beside the keys, from the first key's place.
  auto s = g == nullptr
               ? Sorted::const_iterator()
               : std::lower_bound(g->sorted.begin(), g->sorted.end(), keys.front(), RecLess{});
  for (size_t i = 0; i < keys.size(); ++i) {
    if (g != nullptr) {
      while (s != g->sorted.end() && compare_bytes((*s)->key(), keys[i]) < 0) ++s;
      if (s != g->sorted.end() && bytes_equal((*s)->key(), keys[i])) continue;
      if (g->pending.contains(keys[i])) continue;
    }
    out.at.push_back(static_cast<uint32_t>(i));
    out.bytes += rec_bytes(keys[i].size(), before_size.value_or(0)) + kSortedSlot;
  }
  return out;
}

void TouchedKeys::add_sorted(std::span<const ByteView> keys, const Unnoted& which,
                             std::optional<ByteView> before) {
  if (which.at.empty()) return;
  Group& g = group_of(keys[which.at.front()]);
  std::vector<const Rec*> fresh;
  fresh.reserve(which.at.size());
  for (uint32_t i : which.at) fresh.push_back(new_rec(g, keys[i], before));
  size_ += fresh.size();
  g.taken += which.bytes;
  if (g.sorted.empty() || compare_bytes(g.sorted.back()->key(), fresh.front()->key()) < 0) {
    g.sorted.insert(g.sorted.end(), fresh.begin(), fresh.end());
    return;
  }
  // A few keys among many notes (a DELETE by key, one statement after another) are noted as
  // keys in no order are, the others appended: merging each small batch into the sorted notes
  // would copy them all, statement after statement. They are charged as a batch's notes are.
  if (const size_t below = sorted_below(g, keys, which); below_to_pending(g, below)) {
    for (size_t i = 0; i < below; ++i) g.pending.add(fresh[i]);
    g.sorted.insert(g.sorted.end(), fresh.begin() + static_cast<ptrdiff_t>(below), fresh.end());
    return;
  }
  merge_into(g.sorted, fresh);
}

std::map<Bytes, std::optional<Bytes>, BytesLess> TouchedKeys::to_map() const {
  std::map<Bytes, std::optional<Bytes>, BytesLess> out;
  for_each([&](const Note& n) {
    std::optional<Bytes> before;
    if (n.before) before.emplace(n.before->begin(), n.before->end());
    out.emplace_hint(out.end(), Bytes(n.key.begin(), n.key.end()), std::move(before));
    return true;
  });
  return out;
}

}  // namespace morvel::sql
