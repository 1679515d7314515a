// CommittedMap: the ordered map of an in-memory store's committed keys. Each key has one block
// of its own holding its versions and value (and its bytes, when too long for the map's slot);
// the map holds 24-byte slots with the key's first bytes inline in leaves of up to 64 slots, so
// that a search compares keys without leaving the leaf (row keys fit the slot whole), a walk
// reads a leaf's slots as one array, and an entry costs its block and a slot, not a wide node
// slot beside a separate value allocation.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "common/bytes.h"
#include "common/endian.h"
#include "core/kv/step_or_search.h"

namespace morvel {

// Newest committed state of a key and the commit version that wrote it. An entry without a
// value records a deletion; it is kept only while some open transaction's snapshot predates
// it, so that the deletion still conflicts with that transaction (it never counts toward
// used_bytes and reads treat it as absent).
//
// Only the newest state is kept, so a snapshot older than `version` cannot read the key's
// state at that snapshot. `absent_from` and `born` say when the key is known to have had no
// value: at every snapshot S with absent_from <= S < born (born = the commit that gave the key
// a value after that absence; absent_from = the deletion before it, 0 when none is known).
// A reader for whom the key was absent then reads absence correctly.
//
// It lives in a block allocated for it alone: this 16-byte header, then its history (absent_from
// and born) when it has one, then the key when the map's slot cannot hold it, then room for the
// value. An entry without a history is a key given its first value at `version` (absent_from 0,
// born = version): most entries, whose blocks a scan then streams 16 bytes shorter. Deletion
// traces always have one; the map gives one to an entry whose version moves past its birth. The
// map replaces the block when a value outgrows its room or a history is added; nothing holds a
// pointer to it across a change of the map.
class CommittedEntry {
 public:
  uint64_t version() const { return version_; }
  // A new version of the key's state. On an entry without a history this is also its birth: a
  // key given its first value (or CommittedMap::set_value keeps the birth).
  void set_version(uint64_t v) { version_ = v; }
  uint64_t absent_from() const { return has_history() ? history(0) : 0; }
  uint64_t born() const {
    return has_history() ? history(1) : ((info_ & kBornEarly) != 0 ? 0 : version_);
  }
  bool has_value() const { return value_size_ != kNoValue; }
  // The value's bytes (empty for a deletion); valid until the map changes.
  ByteView value() const { return has_value() ? ByteView(value_data(), value_size_) : ByteView(); }
  std::optional<Bytes> owned_value() const {
    if (!has_value()) return std::nullopt;
    const ByteView v = value();
    return Bytes(v.begin(), v.end());
  }
  // For an entry changed after `snapshot`: true when the key had no value at `snapshot`, so
  // reporting it absent there is the snapshot's own state.
  bool absent_at(uint64_t snapshot) const { return absent_from() <= snapshot && snapshot < born(); }

 private:
  friend class CommittedMap;
  friend struct CommittedSlot;
  static constexpr uint32_t kNoValue = UINT32_MAX;
  static constexpr uint32_t kHistory = uint32_t{1} << 31;
  // Without a history: absent at no snapshot (born 0), as a key rewritten when no open snapshot
  // predates its birth is.
  static constexpr uint32_t kBornEarly = uint32_t{1} << 30;
  static constexpr uint32_t kFlags = kHistory | kBornEarly;
  static constexpr size_t kHistoryBytes = 16;

  bool has_history() const { return (info_ & kHistory) != 0; }
  uint64_t history(int i) const {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(this + 1) + 8 * i, sizeof v);
    return v;
  }
  void set_history(uint64_t absent_from, uint64_t born) {
    std::memcpy(reinterpret_cast<uint8_t*>(this + 1), &absent_from, sizeof absent_from);
    std::memcpy(reinterpret_cast<uint8_t*>(this + 1) + 8, &born, sizeof born);
  }
  // Bytes of key stored in the block (0 when the slot holds it).
  uint32_t key_size() const { return info_ & ~kFlags; }
  // The history's bytes, then a long key's (prefixed by nothing: its size is key_size()).
  size_t head_bytes() const { return sizeof(*this) + (has_history() ? kHistoryBytes : 0); }
  const uint8_t* tail() const { return reinterpret_cast<const uint8_t*>(this) + head_bytes(); }
  uint8_t* tail() { return reinterpret_cast<uint8_t*>(this) + head_bytes(); }
  const uint8_t* value_data() const { return tail() + key_size(); }
  uint8_t* value_data() { return tail() + key_size(); }

  uint64_t version_ = 0;
  uint32_t value_size_ = kNoValue;
  uint32_t info_ = 0;  // key_size(), and kFlags
};
static_assert(sizeof(CommittedEntry) == 16);

// One slot of the map's tree: the owned block, and the key's first bytes. A key of at most
// kInline bytes lives here whole; a longer one lives in the block, its head here to decide most
// comparisons. Trivially copyable, so the tree moves slots as words; the map frees blocks.
struct CommittedSlot {
  static constexpr size_t kInline = 15;
  static constexpr uint8_t kLong = 0xFF;

  CommittedEntry* entry;
  uint8_t head[kInline];
  uint8_t inline_size;  // the key's size, or kLong

  ByteView key() const {
    return inline_size == kLong ? ByteView(entry->tail(), entry->key_size())
                                : ByteView(head, inline_size);
  }
  // Sign of key() against `other`.
  int compare(ByteView other) const;
};
static_assert(sizeof(CommittedSlot) == 24);

// A key searched for, with its first kInline bytes read once as two big-endian words (zero past
// its end): a comparison with a slot is then two word comparisons in most cases, instead of a
// byte comparison of the heads for each slot a search passes.
struct SlotProbe {
  explicit SlotProbe(ByteView k) : key(k) {
    uint8_t padded[16] = {};
    if (!k.empty()) std::memcpy(padded, k.data(), std::min(k.size(), CommittedSlot::kInline));
    high = load_be<uint64_t>(padded);
    low = load_be<uint64_t>(padded + 8);
  }
  ByteView key;
  uint64_t high;
  uint64_t low;  // bytes 8 to 14, the last byte zero
};

// Sign of `slot`'s key against `probe`'s.
inline int compare_slot(const CommittedSlot& slot, const SlotProbe& probe) {
  const uint64_t high = load_be<uint64_t>(slot.head);
  if (high != probe.high) return high < probe.high ? -1 : 1;
  // The word's last byte is inline_size, past the head.
  const uint64_t low = load_be<uint64_t>(slot.head + 8) & ~uint64_t{0xFF};
  if (low != probe.low) return low < probe.low ? -1 : 1;
  // The heads agree, zero-padded: of two short keys the shorter is a prefix of the other.
  if (slot.inline_size != CommittedSlot::kLong && probe.key.size() <= CommittedSlot::kInline) {
    return slot.inline_size < probe.key.size() ? -1 : (slot.inline_size > probe.key.size() ? 1 : 0);
  }
  return compare_bytes(slot.key(), probe.key);
}

// The build keeps assertions on, and the fence tree's checked comparison would then compare
// every pair three more times (each side with itself, and reversed); the opt-out base leaves one.
// The map's model test checks the order instead.
struct CommittedSlotOrder : absl::container_internal::BtreeTestOnlyCheckedCompareOptOutBase {
  using is_transparent = void;
  absl::weak_ordering operator()(const CommittedSlot& a, const CommittedSlot& b) const {
    return order(a.compare(b.key()));
  }
  absl::weak_ordering operator()(const CommittedSlot& a, ByteView b) const {
    return order(a.compare(b));
  }
  absl::weak_ordering operator()(ByteView a, const CommittedSlot& b) const {
    return order(-b.compare(a));
  }
  absl::weak_ordering operator()(const CommittedSlot& a, const SlotProbe& b) const {
    return order(compare_slot(a, b));
  }
  absl::weak_ordering operator()(const SlotProbe& a, const CommittedSlot& b) const {
    return order(-compare_slot(b, a));
  }

 private:
  static absl::weak_ordering order(int c) {
    return c < 0   ? absl::weak_ordering::less
           : c > 0 ? absl::weak_ordering::greater
                   : absl::weak_ordering::equivalent;
  }
};

// Slots in key order, side by side: a walk reads a leaf's slots as one array.
struct CommittedLeaf {
  static constexpr uint32_t kCapacity = 64;
  uint32_t count = 0;
  uint32_t stamp = 0;  // the map's stamp when the leaf was made (see CommittedMap::mark_inserts)
  CommittedSlot slots[kCapacity];
};

// The blocks a detach took out of the map, for CommittedMap::free_detached, perhaps later and on
// another thread (nothing else touches them once out of the map).
struct DetachedBlocks {
  std::vector<CommittedLeaf*> leaves;    // leaves removed whole, each with its slots as they were
  std::vector<CommittedEntry*> entries;  // the blocks of slots removed from leaves that stay
  size_t held = 0;                       // the blocks held, in both
  bool empty() const { return held == 0 && leaves.empty(); }
};

// The map: its slots in leaves of up to kCapacity, found through a tree of the leaves' fences.
// Every key of a leaf is below the next leaf's fence and at or above its own (but the first
// leaf's, which no search reads). Inserts and erases move slots: they invalidate every iterator
// and every view of a key or value, so nothing holds one across a change of the map (a scan
// holds the read lock while it holds any; owned scans search again for each batch; commits find
// entries again by key after changing the map). Not thread-safe.
class CommittedMap {
  // A fence is a slot whose block (long keys only) holds the key and no value.
  using Fences = absl::btree_map<CommittedSlot, CommittedLeaf*, CommittedSlotOrder>;

 public:
  class iterator {
   public:
    using difference_type = std::ptrdiff_t;
    using value_type = CommittedSlot;
    using pointer = const CommittedSlot*;
    using reference = const CommittedSlot&;
    using iterator_category = std::bidirectional_iterator_tag;

    iterator() = default;
    ByteView key() const { return slot().key(); }
    // The slot as it is now: a copy names the entry's block and, through it or inline, its key.
    const CommittedSlot& slot_now() const { return slot(); }
    // Sign of key() against `probe`'s.
    int compare(const SlotProbe& probe) const { return compare_slot(slot(), probe); }
    CommittedEntry& entry() const { return *slot().entry; }
    iterator& operator++() {
      if (++pos_ == leaf_->count) next_leaf();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    iterator& operator--();
    iterator operator--(int) {
      iterator before = *this;
      --*this;
      return before;
    }
    bool operator==(const iterator& o) const { return leaf_ == o.leaf_ && pos_ == o.pos_; }

    // The slots from this one on that lie in its leaf, stopping before `last`: a walk reads
    // them as an array, then moves past them with skip.
    std::span<const CommittedSlot> run_to(const iterator& last) const {
      if (leaf_ == nullptr) return {};
      const uint32_t stop = leaf_ == last.leaf_ ? last.pos_ : leaf_->count;
      return {leaf_->slots + pos_, stop - pos_};
    }
    // Moves `n` slots on, n at most the size of the run it is on.
    void skip(size_t n) {
      pos_ += static_cast<uint32_t>(n);
      if (pos_ == leaf_->count) next_leaf();
    }

    // Asks the cache for the next leaf's first slots, which a walk meets soon after this leaf.
    void prefetch_next_leaf() const {
      if (leaf_ == nullptr) return;
      const auto next = std::next(at_);
      if (next == fences_->end()) return;
      const char* p = reinterpret_cast<const char*>(next->second);
      for (int line = 0; line < 4; ++line) __builtin_prefetch(p + line * 64);
    }

   private:
    friend class CommittedMap;
    iterator(const Fences* fences, Fences::const_iterator at, uint32_t pos)
        : fences_(fences), at_(at), leaf_(at == fences->end() ? nullptr : at->second), pos_(pos) {}
    // The end, which commits and walks compare against at every step: no test of `at`.
    iterator(const Fences* fences, Fences::const_iterator end) : fences_(fences), at_(end) {}
    CommittedSlot& slot() const { return leaf_->slots[pos_]; }
    void next_leaf() {
      ++at_;
      leaf_ = at_ == fences_->end() ? nullptr : at_->second;
      pos_ = 0;
    }

    const Fences* fences_ = nullptr;
    Fences::const_iterator at_;
    CommittedLeaf* leaf_ = nullptr;  // null at the end
    uint32_t pos_ = 0;
  };
  using const_iterator = iterator;

  CommittedMap() = default;
  CommittedMap(const CommittedMap&) = delete;
  CommittedMap& operator=(const CommittedMap&) = delete;
  ~CommittedMap() { clear(); }

  // What an entry's block takes beyond its key and value: its header, the allocator's header
  // and rounding (a value rewritten in place keeps less than a rounding's slack).
  static constexpr uint64_t kEntryOverhead = 56;
  // What a leaf takes with the allocator's header and its fence's share of the fence tree
  // (nodes at their least fill).
  static constexpr uint64_t kLeafOverhead = sizeof(CommittedLeaf) + 136;
  // A value this large takes a block the allocator maps in whole pages: up to a page and its
  // headers beyond it, which the entry's charge adds and a rewrite that fits may leave unused.
  static constexpr size_t kLargeValue = size_t{128} << 10;
  static constexpr uint64_t kLargeValueSlack = 4096 + 32;
  static bool large_value(size_t size) { return size >= kLargeValue; }
  static bool holds_large(const CommittedEntry& e) {
    return e.has_value() && large_value(e.value().size());
  }

  // The longest key an entry can hold (its header's key size leaves room for the flags); the
  // write paths refuse longer keys before they reach a commit.
  static constexpr size_t kMaxKeySize = CommittedEntry::kBornEarly - 1;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t leaf_count() const { return fences_.size(); }
  // The bytes the map holds beyond its keys and values, at most: its entries' blocks, its
  // leaves, and the blocks of long fences. Counted from the leaves there are, so it stays true
  // however sparse erases leave them.
  uint64_t held_overhead() const {
    return size_ * kEntryOverhead + fences_.size() * kLeafOverhead + fence_block_bytes_ +
           large_values_ * kLargeValueSlack;
  }
  iterator begin() const { return iterator(&fences_, fences_.begin(), 0); }
  iterator end() const { return iterator(&fences_, fences_.end()); }
  iterator find(ByteView key) const { return find(SlotProbe(key)); }
  iterator lower_bound(ByteView key) const { return lower_bound(SlotProbe(key)); }
  iterator upper_bound(ByteView key) const { return bound(SlotProbe(key), true); }
  bool contains(ByteView key) const { return find(SlotProbe(key)) != end(); }
  iterator find(const SlotProbe& key) const {
    const iterator it = lower_bound(key);
    return it != end() && it.compare(key) == 0 ? it : end();
  }
  iterator lower_bound(const SlotProbe& key) const { return bound(key, false); }

  // Inserts `key`, absent from the map, just before `at` (its lower bound): an entry with
  // `value` (none: a deletion trace) and versions 0.
  iterator insert_before(iterator at, ByteView key, std::optional<ByteView> value = std::nullopt);
  // As insert_before with a value of `size` bytes, returned to be filled before the map is
  // read or changed again (they hold no defined bytes until then).
  std::pair<iterator, std::span<uint8_t>> insert_room_before(iterator at, ByteView key,
                                                             size_t size);
  // One key and value of a run for insert_run_before.
  struct RunEntry {
    ByteView key;
    ByteView value;
  };
  // Inserts `run`'s keys, ascending, absent from the map and all between the entry before `at`
  // and `at` (their common lower bound), with their values and versions 0: the same entries as
  // one insert_before each, but the slots are written a leaf at a time, whole leaves linked
  // behind the first, with no search or slot move per key. Returns the first inserted entry;
  // the rest follow it. On a throw the map is as before.
  iterator insert_run_before(iterator at, std::span<const RunEntry> run);
  // The one-step changes (set_value, set_history, clear_value), for callers that need not take
  // every block before the first change (a commit uses the two-step forms below).
  // Gives the entry at `it` the value `value` (copied), keeping its versions; may move the
  // entry to a new block (views of the old value and key end, iterators stay valid).
  void set_value(iterator it, ByteView value) { set_value(it, value, it.entry().version()); }
  // As set_value, the entry's version then `version`, its absent_from and born kept; when
  // `birth_matters` is false (no open snapshot predates born), born may become 0 instead, which
  // needs no history.
  void set_value(iterator it, ByteView value, uint64_t version, bool birth_matters = true);
  // Sets the entry's absent_from and born, giving it a history when it has none.
  void set_history(iterator it, uint64_t absent_from, uint64_t born);
  // Drops the entry's value, keeping its versions: a deletion trace.
  void clear_value(iterator it);

  // The same changes in two steps, for a caller that must take every block a pass of changes
  // needs before it makes the first (so that none can fail halfway): prepare_* makes the block
  // the change would give the entry, filled, leaving the entry as it is (null when the change
  // is made in place, taking nothing); the second step makes the change with that block (null:
  // in place) and cannot fail. A block prepared and not used is the caller's, to free_entries.
  //
  // set_value(it, value, version, birth_matters), the entry given the history `history`
  // (absent_from, born) first when set (it has one already: a deletion trace). `in_place`
  // false: a fresh block even where the value would fit.
  struct History {
    uint64_t absent_from;
    uint64_t born;
  };
  CommittedEntry* prepare_value(const CommittedEntry& e, ByteView value, uint64_t version,
                                bool birth_matters, std::optional<History> history = std::nullopt,
                                bool in_place = true) const;
  // With the same arguments as prepare_value, which gave `fresh`; in place only with a null
  // one, which needs no iterator: the entry's block stays.
  void put_value(iterator it, CommittedEntry* fresh);
  void put_value(CommittedEntry& e, ByteView value, uint64_t version, bool birth_matters,
                 std::optional<History> history = std::nullopt);
  // clear_value.
  CommittedEntry* prepare_trace(const CommittedEntry& e) const;
  void put_trace(iterator it, CommittedEntry* fresh);
  void put_trace(CommittedEntry& e);  // in place
  // A deletion trace's new history, in place (it has one).
  static void renew_history(CommittedEntry& e, uint64_t absent_from, uint64_t born) {
    e.set_history(absent_from, born);
  }
  // Puts `fresh` (a block of the same key) in the entry's place at `it` and hands back the block
  // it held, which is then the caller's: a change that may still be undone by swapping back.
  CommittedEntry* swap_block(iterator it, CommittedEntry* fresh);

  // What changes in place save to be undone: each entry's block address and state (header,
  // history and value), end to end in chunks of 64 KiB or so taken as needed, so that saving
  // neither zeroes nor maps a buffer the size of the whole commit.
  class SavedEntries {
   public:
    // What saving an entry with a value of `value_size` bytes (or none) appends, at most.
    static size_t bytes_for(size_t value_size) {
      return sizeof(CommittedEntry*) + sizeof(CommittedEntry) + CommittedEntry::kHistoryBytes +
             ((value_size + 7) & ~size_t{7});
    }
    // Appends `e` as it is now; may throw, before anything changes.
    void save(const CommittedEntry& e);

   private:
    friend class CommittedMap;
    struct Chunk {
      std::unique_ptr<uint8_t[]> bytes;
      size_t used;
      size_t size;
    };
    std::vector<Chunk> chunks_;
  };
  // Puts every entry `saved` holds back as it was when saved (its block still in the map),
  // taking nothing.
  void restore_entries(const SavedEntries& saved);

  // Starts a pass of inserts that undo_inserts may take back: leaves made from now on are told
  // apart from those made before. Nothing is erased from the map until the pass ends.
  void mark_inserts() { ++stamp_; }
  // Takes back the inserts of the pass around `key`: the entries of version `version` (every
  // one of them inserted in the pass) in its leaf and in the leaves the pass made beside it, and
  // on into the next leaves while one starts with such an entry. The slots left go back to the
  // leaf they were split from, so that undoing every insert leaves the leaves as they were.
  // Cost: the leaves visited. A long key a visit frees is not read again: `key` must not be one
  // an earlier call took back.
  void undo_inserts(ByteView key, uint64_t version);

  iterator erase(iterator it);
  iterator erase(iterator first, iterator last);
  // Removes [first, last) from the tree without freeing the entries' blocks: the caller has
  // taken every one of them (&it.entry()) and frees them with free_entries, perhaps later and
  // on another thread (a block no longer in the map is touched by nothing else).
  iterator detach(iterator first, iterator last);
  iterator detach(iterator it);
  // Removes the `count` entries from `first` on (the map must hold as many), their blocks
  // handed to `out`: a leaf that goes whole goes with its slots (no list of its blocks is made),
  // the other blocks (and dropped fences' blocks) are appended to out.entries. Never throws: a
  // block or leaf that finds no room in `out` is freed here instead. `large`: how many of them
  // hold a large_value (the blocks are not read here).
  iterator detach(iterator first, size_t count, DetachedBlocks& out, size_t large);
  // Detaches the entries named by `slot_at(i)` for i in [0, n): slots as the map holds them
  // (their blocks tell them apart), each in the map, their keys ascending. A leaf's slots move
  // once for all the entries it loses rather than once per entry, and the next is found among
  // the slots that follow, by block, before a search: a commit's erases of every other key, or
  // of a sorted stretch of index entries, cost a step each. `each(slot)` is handed each slot as
  // it leaves; its block is the caller's, as with detach. Allocates nothing.
  template <class SlotAt, class Each>
  void detach_ascending(size_t n, SlotAt&& slot_at, Each&& each);
  static void free_entries(std::span<CommittedEntry* const> entries);
  // Frees the blocks `slots` name (slots not in the map).
  static void free_entries_of(std::span<const CommittedSlot> slots);
  // Frees every block and leaf of `blocks`, leaving it empty.
  static void free_detached(DetachedBlocks& blocks);
  size_t erase(ByteView key);
  void clear();

 private:
  // What becomes of the birth of `e` once its version is `version`: kept as it is (the version
  // stays, or a history holds it), kept in a history the entry must be given (a version past
  // the birth of an entry without one), or 0 (born early: no open snapshot predates it).
  enum class Birth : uint8_t { kept, in_history, early };
  static Birth birth_after(const CommittedEntry& e, uint64_t version, bool birth_matters) {
    if (version == e.version_ || e.has_history()) return Birth::kept;
    return birth_matters && e.born() != 0 ? Birth::in_history : Birth::early;
  }
  static CommittedEntry* new_block(ByteView long_key, size_t room, bool history = false);
  // A copy of `e`'s versions and key in a new block of `room` value bytes, with a history when
  // `history` (e's, or absent from 0 until e's version); `e` is left as it was.
  static CommittedEntry* copy_block(const CommittedEntry& e, size_t room, bool history);
  // Hands a detached leaf or block to `out`, or frees it when `out` has no room.
  static void keep_detached(DetachedBlocks& out, CommittedLeaf* leaf) noexcept;
  static void keep_detached(DetachedBlocks& out, CommittedEntry* block) noexcept;
  static void free_block(CommittedEntry* e);
  // Takes the entry at `e`, leaving the map, out of the count of large values.
  void forget_block(const CommittedEntry& e);

  // Frees a leaf and the blocks its slots own.
  static void free_leaf(CommittedLeaf* leaf);
  static CommittedSlot make_slot(ByteView key, CommittedEntry* long_block);
  // The fence slot for a leaf starting at `first`, with a block of its own for a long key.
  CommittedSlot make_fence(ByteView first);
  // Frees a long fence's block, or hands it to `out`.
  void release_fence(const CommittedSlot& fence, DetachedBlocks* out);
  iterator bound(const SlotProbe& key, bool past_equal) const;
  iterator insert_slot_before(iterator at, ByteView key, std::optional<size_t> value_size);
  // Puts `slots` (ascending, their blocks owned by the caller until this returns) at `pos` of
  // the leaf at `at`, the leaf's slots from `pos` on after them, filling leaves whole; all or
  // nothing.
  void place_run(Fences::const_iterator at, uint32_t pos, std::span<const CommittedSlot> slots);
  // Puts `slot` at `pos` of the leaf at `at`, splitting a full leaf.
  iterator place(Fences::const_iterator at, uint32_t pos, const CommittedSlot& slot);
  // Drops the leaf at `at` when empty or joins it with a neighbour when both are sparse; the
  // position `pos` in it, as an iterator afterwards.
  iterator settle(Fences::const_iterator at, uint32_t pos);
  // Removes the n slots from `pos` of the leaf at `at` on, then settles the leaves it left
  // sparse; the position after them. Without `out` their blocks are the caller's; with it they go
  // to `out`, a leaf removed whole with its slots as they are.
  iterator remove_slots(Fences::const_iterator at, uint32_t pos, size_t n,
                        DetachedBlocks* out = nullptr);
  // Drops the leaf at `at` and its fence, freeing both, or with `out` handing the leaf (slots
  // as they are) and a long fence's block to it; the next leaf's
  // fence, which becomes the empty key when the first leaf goes.
  Fences::const_iterator drop_leaf(Fences::const_iterator at, DetachedBlocks* out = nullptr);

  Fences fences_;
  size_t size_ = 0;
  uint64_t fence_block_bytes_ = 0;  // long fences' blocks, as held_overhead counts them
  uint64_t large_values_ = 0;       // entries holding a large_value
  uint32_t stamp_ = 0;              // given to the leaves made, moved by mark_inserts
};

template <class SlotAt, class Each>
void CommittedMap::detach_ascending(size_t n, SlotAt&& slot_at, Each&& each) {
  // How the position for entry i was found: as its lower bound, as the start of the leaf after
  // the one that held entry i - 1, or in that leaf itself.
  enum class From : uint8_t { search, step, leaf };
  size_t i = 0;
  From from = From::search;
  iterator it;
  if (n != 0) it = bound(SlotProbe(slot_at(0).key()), false);
  while (i < n) {
    if (it.leaf_ != nullptr) {
      CommittedLeaf* leaf = it.leaf_;
      const uint32_t count = leaf->count;
      uint32_t read = it.pos_, write = it.pos_;
      while (i < n) {
        CommittedEntry* target = slot_at(i).entry;
        while (read < count && leaf->slots[read].entry != target) {
          if (write != read) leaf->slots[write] = leaf->slots[read];
          ++write;
          ++read;
        }
        if (read == count) break;  // in a later leaf
        each(static_cast<const CommittedSlot&>(leaf->slots[read]));
        forget_block(*target);
        ++read;
        ++i;
        from = From::leaf;
        // Settled as soon as it turns sparse, as one erase at a time settles it: the neighbour
        // it joins then is the one it would join, and the leaves are the same.
        if (count - (read - write) < CommittedLeaf::kCapacity / 4) break;
      }
      const uint32_t removed = read - write;
      if (removed != 0) {
        std::memmove(leaf->slots + write, leaf->slots + read,
                     (count - read) * sizeof(CommittedSlot));
        leaf->count = count - removed;
        size_ -= removed;
        it = settle(it.at_, write);
      } else {
        it = iterator(&fences_, it.at_, write);
        if (write == count) it.next_leaf();
      }
      if (i == n) break;
    }
    if (from == From::search) {
      // Not at its lower bound: not in the map after all, passed over.
      assert(false);
      if (++i == n) break;
    } else if (from == From::leaf && it.leaf_ != nullptr &&
               compare_slot(it.leaf_->slots[it.leaf_->count - 1], SlotProbe(slot_at(i).key())) >=
                   0) {
      from = From::step;  // in the leaf that follows
      continue;
    }
    it = bound(SlotProbe(slot_at(i).key()), false);
    from = From::search;
  }
}

}  // namespace morvel
