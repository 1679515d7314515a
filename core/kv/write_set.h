// The write set of a transaction: its own buffered writes in bytewise key order, a delete kept
// as an entry without a value. Keys, values and index nodes live in one arena owned by the set
// and are freed in one piece, so a transaction that wrote a million entries leaves a few large
// blocks to the allocator when it ends, not millions of small ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>

#include "common/bytes.h"

namespace morvel {

// One entry as views into the set: `first` the key, `second` the value (absent: a delete).
// The views stay valid until that entry is written again, or the set is cleared, replaced or
// destroyed; writes of other keys leave them valid.
struct WriteEntry {
  ByteView first;
  std::optional<ByteView> second;

  // The value as bytes of its own (absent for a delete).
  std::optional<Bytes> owned_value() const {
    if (!second) return std::nullopt;
    return Bytes(second->begin(), second->end());
  }
};

// One entry per key: a later write of the key replaces the earlier one. Rewriting a key reuses
// its value's room when the new value fits, and otherwise takes room at least twice as large,
// so the arena grows with the keys written and their largest values, not with the number of
// writes. Iterators stay valid across writes (the index is node-based); copies are compact.
// Not thread-safe; it belongs to one transaction.
class WriteSet {
 private:
  struct Slot {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t room = 0;
    bool present = false;  // false: a delete
  };
  using Index = std::pmr::map<ByteView, Slot, BytesLess>;

 public:
  class const_iterator {
   public:
    using value_type = WriteEntry;
    using difference_type = std::ptrdiff_t;
    using reference = WriteEntry;
    using iterator_category = std::bidirectional_iterator_tag;
    struct Arrow {
      WriteEntry entry;
      const WriteEntry* operator->() const { return &entry; }
    };

    const_iterator() = default;
    WriteEntry operator*() const {
      const Slot& s = it_->second;
      return WriteEntry{
          it_->first, s.present ? std::optional<ByteView>(ByteView(s.data, s.size)) : std::nullopt};
    }
    Arrow operator->() const { return Arrow{**this}; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++it_;
      return before;
    }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }

   private:
    friend class WriteSet;
    explicit const_iterator(Index::const_iterator it) : it_(it) {}
    Index::const_iterator it_;
  };

  // Empty; takes no memory until the first write.
  WriteSet() = default;
  WriteSet(const WriteSet& other);
  WriteSet& operator=(const WriteSet& other);
  WriteSet(WriteSet&& other) noexcept = default;
  WriteSet& operator=(WriteSet&& other) noexcept = default;
  ~WriteSet() = default;

  bool empty() const { return size() == 0; }
  size_t size() const { return arena_ ? arena_->index.size() : 0; }

  const_iterator begin() const { return const_iterator(index().begin()); }
  const_iterator end() const { return const_iterator(index().end()); }
  const_iterator find(ByteView key) const { return const_iterator(index().find(key)); }
  const_iterator lower_bound(ByteView key) const {
    return const_iterator(index().lower_bound(key));
  }
  const_iterator upper_bound(ByteView key) const {
    return const_iterator(index().upper_bound(key));
  }
  bool contains(ByteView key) const { return arena_ && arena_->index.contains(key); }

  // Sets the entry of `key` to `value` (absent: a delete), replacing any earlier entry.
  void assign(ByteView key, std::optional<ByteView> value);
  // As assign, first handing `seen` the key's entry as it is before this write (a null pointer
  // when the set has none; the entry's views last until `seen` returns), so that a caller which
  // keeps what a write replaces (a savepoint's undo) searches once instead of twice.
  template <class Seen>
  void assign_seen(ByteView key, std::optional<ByteView> value, Seen&& seen) {
    Arena& a = arena();
    const auto it = a.index.lower_bound(key);
    const bool found = it != a.index.end() && bytes_equal(it->first, key);
    if (found) {
      const Slot& slot = it->second;
      const WriteEntry before{
          it->first,
          slot.present ? std::optional<ByteView>(ByteView(slot.data, slot.size)) : std::nullopt};
      seen(&before);
    } else {
      seen(static_cast<const WriteEntry*>(nullptr));
    }
    assign_at(it, found, key, value);
  }
  void put(ByteView key, ByteView value) { assign(key, value); }
  void put_delete(ByteView key) { assign(key, std::nullopt); }
  // A delete for `key` when the set has no entry for it; an entry already there stays.
  void put_delete_if_absent(ByteView key);
  // Turns the entry at `at` (not end()) into a delete.
  void make_delete(const_iterator at);
  // Removes the entry of `key`, if any (what a savepoint rollback does to a key first written
  // after the savepoint). Its room is not reused.
  void erase(ByteView key);
  // Removes every entry and gives the arena back.
  void clear() { arena_.reset(); }
  // The bytes the set takes from the allocator (its arena record and blocks): what a memory
  // account charges for it. Grows in blocks, not per write.
  size_t held_bytes() const { return arena_ ? sizeof(Arena) + arena_->resource.block_bytes() : 0; }

 private:
  // Bump allocation over blocks that grow to kLargestBlock and no further (a larger request
  // gets a block of its own): blocks that size come from the allocator's heap rather than
  // fresh mappings, so a transaction as large as the last one reuses its memory instead of
  // faulting in new pages. The first block sits in the arena record itself, so a small
  // transaction allocates once. Nothing is freed before the arena goes.
  class Blocks final : public std::pmr::memory_resource {
   public:
    Blocks() = default;
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() override;
    // The bytes of the blocks allocated so far (the first, inline block not included).
    size_t block_bytes() const { return block_bytes_; }

   private:
    static constexpr size_t kFirstBlock = 512;
    static constexpr size_t kLargestBlock = size_t{64} << 10;
    struct Block {
      Block* next;
    };
    void* do_allocate(size_t bytes, size_t alignment) override;
    void do_deallocate(void*, size_t, size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
      return this == &other;
    }
    std::byte* new_block(size_t bytes);

    alignas(std::max_align_t) std::byte first_[kFirstBlock];
    std::byte* cursor_ = first_;
    size_t left_ = kFirstBlock;
    size_t next_size_ = size_t{4} << 10;
    Block* blocks_ = nullptr;  // the allocated blocks, newest first
    size_t block_bytes_ = 0;
  };
  struct Arena {
    Arena() : index(&resource) {}
    Blocks resource;
    Index index;
  };

  const Index& index() const { return arena_ ? arena_->index : empty_; }
  Arena& arena();
  uint8_t* copy_in(ByteView bytes, size_t room);
  // The write of assign at `it`, the lower bound of `key` (`found`: it holds `key`).
  void assign_at(Index::iterator it, bool found, ByteView key, std::optional<ByteView> value);
  void set_value(Slot& slot, ByteView value);

  std::unique_ptr<Arena> arena_;
  // What an arena-less set's iterators point into: a member, so that begin, end and find of an
  // empty set read no function-local static (and its guard) on every call.
  Index empty_;
};

}  // namespace morvel
