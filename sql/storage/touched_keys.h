// TouchedKeys: the change journal's notes of one transaction, each row or index key it wrote
// with the value the key had before the transaction's first write of it. A bulk load notes
// millions of keys, so a note is one record in an arena of large blocks (8 bytes beside the key
// and value), ordered per key group (a table's rows, one index) by a vector of addresses: keys
// noted in ascending order within their group, as loads and scans note them, are appended
// without a search. The journal's writer frees the groups as it encodes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "common/bytes.h"

namespace morvel::sql {

// Not thread-safe; it belongs to one transaction. Copies are deep.
class TouchedKeys {
 public:
  // One note as views into the set; they last until the set goes or drain frees their group.
  struct Note {
    ByteView key;
    std::optional<ByteView> before;  // absent: the key was absent
  };

  TouchedKeys() = default;
  TouchedKeys(const TouchedKeys& other);
  TouchedKeys& operator=(const TouchedKeys& other);
  TouchedKeys(TouchedKeys&& other) noexcept { swap(other); }
  TouchedKeys& operator=(TouchedKeys&& other) noexcept {
    if (this != &other) {
      TouchedKeys gone(std::move(other));
      swap(gone);
    }
    return *this;
  }
  ~TouchedKeys() = default;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  bool contains(ByteView key) const { return place(key).noted; }
  // Notes `key` (which must have no note yet) with `before`; returns the bytes the note took.
  // std::length_error for a key or value of 4 GiB or more.
  uint64_t add(ByteView key, std::optional<ByteView> before);
  // Where a key's note is or would go, so that a caller who checks for a note and then adds one
  // searches once: valid until the set next changes.
  class Place;
  Place place(ByteView key) const;
  // add(key, before) for a `key` whose place(key) was `at` and had no note, with no change since.
  uint64_t add_at(const Place& at, ByteView key, std::optional<ByteView> before);
  // The most one add of these sizes takes, for a memory charge checked before adding.
  static uint64_t note_bytes(size_t key_size, std::optional<size_t> before_size);

  // Which of `keys` (ascending, distinct, of one group: a table's rows or one index's entries)
  // have no note yet, and what add_sorted of them with a value before of `before_size` takes.
  struct Unnoted {
    std::vector<uint32_t> at;  // positions in `keys`
    uint64_t bytes = 0;
  };
  Unnoted unnoted(std::span<const ByteView> keys, std::optional<size_t> before_size) const;
  // Notes the keys `which` names (from unnoted of the same keys, with no note made between),
  // each with `before`, merged into their group's order at once rather than one search each:
  // a statement's batch of keys in key order that falls among notes of an earlier batch.
  // std::length_error as add.
  void add_sorted(std::span<const ByteView> keys, const Unnoted& which,
                  std::optional<ByteView> before);

  // Calls `fn(const Note&)` for every note in ascending key order while it returns something
  // true (true, or a Result<void> holding no error); returns the first false one, or a passing
  // one (true, success) when every call passed.
  template <class Fn>
  auto for_each(Fn&& fn) const -> decltype(fn(std::declval<const Note&>())) {
    for (const auto& [prefix, group] : groups_) {
      if (auto done = walk(group, fn); !done) return done;
    }
    return passed<decltype(fn(std::declval<const Note&>()))>();
  }
  // As for_each, emptying the set a group of keys (a table's rows, one index's entries) at a
  // time: after a group's last note, `group_end(bytes)` is called with the bytes the group took
  // (the sum of its adds), and the group is freed once it returns true, its notes' views with
  // it. A false result stops the walk and is returned; the notes not yet freed stay.
  template <class Fn, class GroupEnd>
  auto drain(Fn&& fn, GroupEnd&& group_end) -> decltype(fn(std::declval<const Note&>())) {
    while (!groups_.empty()) {
      auto it = groups_.begin();
      if (auto done = walk(it->second, fn); !done) return done;
      if (auto done = group_end(it->second.taken); !done) return done;
      size_ -= it->second.sorted.size() + it->second.pending.size();
      forget_recent(&it->second);
      groups_.erase(it);
    }
    return passed<decltype(fn(std::declval<const Note&>()))>();
  }
  // Calls `fn(ByteView prefix)` for every group in ascending order: the first five bytes its
  // keys share (0x01 or 0x02 and a u32 id), or the whole key of a shorter one.
  template <class Fn>
  void for_each_group(Fn&& fn) const {
    for (const auto& [prefix, group] : groups_) fn(prefix.view());
  }
  // The notes as a map, key → value before.
  std::map<Bytes, std::optional<Bytes>, BytesLess> to_map() const;

 private:
  // Keys of one table's rows or one index's entries share their first five bytes (space tag and
  // a 4-byte id): the prefix that groups them.
  static constexpr size_t kGroupPrefix = 5;
  struct Rec {
    static constexpr uint32_t kAbsent = UINT32_MAX;
    uint32_t key_size;
    uint32_t before_size;  // kAbsent: the key was absent
    const uint8_t* key_data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    ByteView key() const { return ByteView(key_data(), key_size); }
    std::optional<ByteView> before() const {
      if (before_size == kAbsent) return std::nullopt;
      return ByteView(key_data() + key_size, before_size);
    }
  };
  struct RecLess {
    using is_transparent = void;
    static ByteView view(const Rec* r) { return r->key(); }
    static ByteView view(ByteView b) { return b; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return compare_bytes(view(a), view(b)) < 0;
    }
  };

  struct Group;

 public:
  class Place {
   public:
    bool noted = false;  // the key has a note

   private:
    friend class TouchedKeys;
    bool append = false;  // past the group's sorted notes
    // The key's group where it has one: add_at takes it without a second search.
    const Group* group = nullptr;
  };

 private:
  // The notes noted below a group's last sorted key, in the order noted, with a hash table of
  // their addresses that tells whether a key is among them without keeping them in order: a
  // transaction's keys in no order (an UPDATE by key at random) each cost a probe instead of a
  // search and a tree node. They are put in order once, when the group is walked. The keys are
  // user data, so each table hashes under its own seed (drawn with its first note) and no keys
  // can be chosen to collide in every run.
  class Pending {
   public:
    bool empty() const { return recs_.empty(); }
    size_t size() const { return recs_.size(); }
    bool contains(ByteView key) const;
    // Adds `r`, whose key must not be among them yet. On an allocation failure nothing changes.
    void add(const Rec* r);
    // The notes in ascending key order (sorted in place on the first call after an add; their
    // addresses, which views hold, never move).
    const std::vector<const Rec*>& ordered() const;

   private:
    // The slot of `key` in `slots`: its note's, or the free one where it would go.
    size_t slot_of(const std::vector<const Rec*>& slots, ByteView key) const;
    void grow();
    mutable std::vector<const Rec*> recs_;
    mutable bool ordered_ = true;
    std::vector<const Rec*> slots_;  // open addressing, a power of two long (null: free)
    uint64_t seed_ = 0;
  };

  using Sorted = absl::InlinedVector<const Rec*, 2>;
  // The notes of one group: `sorted` ascending, and those noted below its last key in
  // `pending`. The group's records lie in blocks of its own, so that it can be freed alone;
  // the first few in the group itself, so that a statement's group of a note or two (an
  // autocommit INSERT's row, its index entry) takes nothing from the allocator for them. It
  // stays where it was made (records point into it).
  struct Group {
    Group() = default;
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
    static constexpr size_t kInlineBytes = 96;
    Sorted sorted;
    Pending pending;
    std::vector<std::unique_ptr<std::byte[]>> blocks;
    alignas(8) std::byte inline_block[kInlineBytes];
    std::byte* cursor = inline_block;
    size_t left = kInlineBytes;
    size_t next_block = 0;  // the next block's size (0: the first)
    uint64_t taken = 0;     // what its adds returned
  };
  // A group's prefix (its keys' first kGroupPrefix bytes, or a shorter key whole) held in the
  // map's node, ordered as the bytes are.
  struct Prefix {
    uint8_t size = 0;
    std::array<uint8_t, kGroupPrefix> bytes{};
    ByteView view() const { return ByteView(bytes.data(), size); }
  };
  struct PrefixLess {
    using is_transparent = void;
    static ByteView view(const Prefix& p) { return p.view(); }
    static ByteView view(ByteView b) { return b; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return compare_bytes(view(a), view(b)) < 0;
    }
  };
  template <class Fn>
  static auto walk(const Group& group, Fn& fn) -> decltype(fn(std::declval<const Note&>())) {
    const std::vector<const Rec*>& pending = group.pending.ordered();
    auto s = group.sorted.begin();
    auto p = pending.begin();
    while (s != group.sorted.end() || p != pending.end()) {
      const Rec* r;
      if (p == pending.end() ||
          (s != group.sorted.end() && compare_bytes((*s)->key(), (*p)->key()) < 0)) {
        r = *s++;
      } else {
        r = *p++;
      }
      if (auto done = fn(Note{r->key(), r->before()}); !done) return done;
    }
    return passed<decltype(fn(std::declval<const Note&>()))>();
  }
  template <class R>
  static R passed() {
    if constexpr (std::is_same_v<R, bool>) {
      return true;
    } else {
      return R{};
    }
  }
  void swap(TouchedKeys& other) noexcept;
  static ByteView group_prefix(ByteView key);
  Group& group_of(ByteView key);
  const Group* find_group(ByteView key) const;
  static Rec* new_rec(Group& group, ByteView key, std::optional<ByteView> before);
  // Merges `more` (ascending, keys none of `sorted` has) into `sorted`.
  template <class Recs>
  static void merge_into(Sorted& sorted, const Recs& more);
  // How many of the unnoted keys `which` of `keys` fall below the group's last sorted note, and
  // whether add_sorted notes those as pending (a few among many) instead of merging them.
  static size_t sorted_below(const Group& g, std::span<const ByteView> keys, const Unnoted& which);
  static bool below_to_pending(const Group& g, size_t below);

  std::map<Prefix, Group, PrefixLess> groups_;
  // The groups of the last two notes in different groups, searched first (a row's note and its
  // index entry's alternate), with their prefixes (views of the map's keys).
  struct Recent {
    Group* group = nullptr;
    ByteView prefix;
  };
  Recent recent_[2];
  uint8_t recent_next_ = 0;  // the slot the next group found by a search takes
  Group* recent_group(ByteView prefix) const {
    for (const Recent& r : recent_) {
      if (r.group != nullptr && bytes_equal(prefix, r.prefix)) return r.group;
    }
    return nullptr;
  }
  void forget_recent(const Group* group) {
    for (Recent& r : recent_) {
      if (r.group == group) r = Recent{};
    }
  }
  size_t size_ = 0;
};

}  // namespace morvel::sql
