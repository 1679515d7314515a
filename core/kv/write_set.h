// The write set of a transaction: its own buffered writes in bytewise key order, a delete kept
// as an entry without a value. Keys and values, and the index's nodes, live in two arenas owned
// by the set and freed a block at a time, so a transaction that wrote a million entries leaves
// a few large blocks to the allocator when it ends, not millions of small ones.
#pragma once
// Guarded as well: the precompiled test header includes it under another spelling of its path.
#ifndef MORVEL_CORE_KV_WRITE_SET_H
#define MORVEL_CORE_KV_WRITE_SET_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "core/kv/step_or_search.h"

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
// writes. Iterators stay valid across writes (of other keys than theirs) and meet the entries
// written ahead of them, as a node-based map's do; copies are compact. Not thread-safe; it
// belongs to one transaction.
//
// Each entry is one record in the data arena (a 16-byte header, the key, room for the value).
// The records' addresses are listed in key order in chunks of up to kChunkSlots, the chunks in
// key order in a vector: a key goes where its lower bound is, after a move of at most one
// chunk's slots, and streams of ascending keys written interleaved (a load's rows between its
// index entries) each fill chunks of their own at their ends. Iterating walks the chunks. A set
// given up to consume is read record by record as they lie in the arena, each data block freed
// once read, so that a commit copying the entries elsewhere holds about one copy at a time.
class WriteSet {
 private:
  struct Record {
    static constexpr uint32_t kDeleted = UINT32_MAX;
    uint32_t key_size;
    uint32_t value_size;  // kDeleted: a delete
    uint32_t room;
    uint32_t dead;  // 1: replaced by a larger record, or removed; consume passes over it

    const uint8_t* key_data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint8_t* value_data() { return reinterpret_cast<uint8_t*>(this + 1) + key_size; }
    const uint8_t* value_data() const { return key_data() + key_size; }
    ByteView key() const { return ByteView(key_data(), key_size); }
    std::optional<ByteView> value() const {
      if (value_size == kDeleted) return std::nullopt;
      return ByteView(value_data(), value_size);
    }
    // The record's bytes in the arena: a multiple of 4, so records lie end to end.
    static size_t bytes_for(size_t key_size, size_t room) {
      return (sizeof(Record) + key_size + room + 3) & ~size_t{3};
    }
  };
  // Slots of a chunk: a chunk takes 1 KiB.
  static constexpr uint32_t kChunkSlots = 127;
  struct Chunk {
    uint32_t size;
    uint32_t pad;
    Record* slot[kChunkSlots];
  };
  struct Arena;
  // A key's lower bound: slot `at` of chunk `chunk` (chunk == the number of chunks: past every
  // entry), `found` when it holds the key; `slot` tells place() which recent placement it
  // followed.
  struct Pos {
    size_t chunk = 0;
    uint32_t at = 0;
    uint8_t slot = 0;
    bool found = false;
  };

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
    [[gnu::always_inline]] WriteEntry operator*() const {
      const Record& r = *record();
      return WriteEntry{r.key(), r.value()};
    }
    Arrow operator->() const { return Arrow{**this}; }
    [[gnu::always_inline]] const_iterator& operator++() {
      sync();
      const Chunk* c = a_->chunks[chunk_];
      if (++at_ == c->size) {
        at_ = 0;
        if (++chunk_ == a_->chunks.size()) {
          rec_ = nullptr;
          return *this;
        }
        c = a_->chunks[chunk_];
      }
      rec_ = c->slot[at_];
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    const_iterator& operator--();
    bool operator==(const const_iterator& o) const {
      if (rec_ == nullptr || o.rec_ == nullptr) return rec_ == o.rec_;
      sync();
      o.sync();
      return chunk_ == o.chunk_ && at_ == o.at_;
    }

   private:
    friend class WriteSet;
    const_iterator(const Arena* a, size_t chunk, uint32_t at)
        : a_(a), chunk_(chunk), at_(at), shape_(a->shape), rec_(a->chunks[chunk]->slot[at]) {}
    // The entry's slot, found again by its key when entries moved since it was known.
    [[gnu::always_inline]] void sync() const {
      if (shape_ != a_->shape) resync();
    }
    void resync() const;
    [[gnu::always_inline]] Record* record() const {
      sync();
      return a_->chunks[chunk_]->slot[at_];
    }

    const Arena* a_ = nullptr;
    mutable size_t chunk_ = 0;
    mutable uint32_t at_ = 0;
    mutable uint64_t shape_ = 0;  // the arena's shape when chunk_ and at_ were known
    // The entry's record when last known (null: end()): its key finds the slot again.
    mutable const Record* rec_ = nullptr;
  };

  // Empty; takes no memory until the first write.
  WriteSet() = default;
  WriteSet(const WriteSet& other);
  WriteSet& operator=(const WriteSet& other);
  WriteSet(WriteSet&& other) noexcept = default;
  WriteSet& operator=(WriteSet&& other) noexcept = default;
  ~WriteSet() = default;

  bool empty() const { return size() == 0; }
  size_t size() const { return arena_ ? arena_->count : 0; }

  const_iterator begin() const;
  const_iterator end() const {
    const_iterator e;
    e.a_ = arena_.get();
    return e;
  }
  // Lookups try past the last entry and just after the recent placements before a search, as
  // writes do: a load probes and reads keys just past those it has written.
  const_iterator find(ByteView key) const {
    const Pos at = locate(key);
    return at.found ? iterator_at(at) : end();
  }
  const_iterator lower_bound(ByteView key) const { return iterator_at(locate(key)); }
  // lower_bound(key) for a `key` at or after `from`'s (from an earlier lower_bound): keys read
  // in order meet the entries in order, a few steps from the last place before a search.
  const_iterator lower_bound_from(const_iterator from, ByteView key) const {
    constexpr int kSteps = 4;
    return step_or_search(
        from, end(), kSteps,
        [&](const const_iterator& i) { return compare_bytes(i->first, key) < 0; },
        [&] { return lower_bound(key); });
  }
  // Each of `keys` (ascending) as this set over a store reads it, into `out`: the set's own
  // entry, or what `unwritten(key)` (an expected optional value) gives for a key it does not
  // hold; one walk of the set, most keys read having been written close together.
  template <class Unwritten>
  auto read_ascending(std::span<const ByteView> keys, std::vector<std::optional<Bytes>>& out,
                      Unwritten&& unwritten) const
      -> std::expected<void, typename std::invoke_result_t<Unwritten&, ByteView>::error_type> {
    out.assign(keys.size(), std::nullopt);
    if (keys.empty()) return {};
    auto w = lower_bound(keys.front());
    for (size_t i = 0; i < keys.size(); ++i) {
      w = lower_bound_from(w, keys[i]);
      if (w != end() && bytes_equal(w->first, keys[i])) {
        out[i] = w->owned_value();
        continue;
      }
      auto value = unwritten(keys[i]);
      if (!value) return std::unexpected(std::move(value.error()));
      out[i] = std::move(*value);
    }
    return {};
  }
  const_iterator upper_bound(ByteView key) const {
    const Pos at = locate(key);
    const_iterator it = iterator_at(at);
    if (at.found) ++it;
    return it;
  }
  bool contains(ByteView key) const { return find(key) != end(); }

  // Sets the entry of `key` to `value` (absent: a delete), replacing any earlier entry.
  void assign(ByteView key, std::optional<ByteView> value);
  // Where the entry of a key is or would go, valid until the set next changes: a caller that
  // reads the entry and then writes the key searches once.
  class Spot {
   public:
    // The key's entry (its views last as the entry's do), or null when the set has none.
    const WriteEntry* entry() const { return pos_.found ? &entry_ : nullptr; }

   private:
    friend class WriteSet;
    Pos pos_;
    bool arena_ = false;  // the set had its arena: `pos_` points into it
    WriteEntry entry_;
  };
  Spot spot(ByteView key) const {
    Spot at;
    at.pos_ = locate(key);
    at.arena_ = arena_ != nullptr;
    if (at.pos_.found) {
      const Record& r = *record_at(at.pos_);
      at.entry_ = WriteEntry{r.key(), r.value()};
    }
    return at;
  }
  // assign(key, value) for the `key` whose spot(key) was `at`, with no change to the set since.
  void assign_at(const Spot& at, ByteView key, std::optional<ByteView> value) {
    if (!at.arena_) return assign(key, value);
    assign_at(at.pos_, key, value);
  }
  // Sets the entry of `key` to a value of `size` bytes and returns them to be filled in place
  // (they hold no defined bytes until then), so a large value built elsewhere in pieces is
  // copied once into the set rather than joined first. The span lasts as the entry's views do.
  std::span<uint8_t> assign_room(ByteView key, size_t size);
  // A value built in pieces straight into the set, for a value too large to build elsewhere and
  // copy in (a bulk statement's journal record), whose size and key are known only once it is
  // whole. Its bytes live in a mapping of their own that grows without copying; no read sees it
  // until it is placed. One at a time. `grow_open` appends `more` undefined bytes (opening the
  // value, with room for a key of `key_size` bytes, on the first call) and returns them; the
  // value's bytes so far stay where they are only until the next call.
  uint8_t* grow_open(size_t key_size, size_t more);
  // The open value's bytes so far (empty when none is open).
  std::span<uint8_t> open_bytes();
  // Makes the open value less its first `skip` bytes (a multiple of 8) the entry of `key` (of
  // the size given when it was opened), replacing any earlier entry; the views and iterators
  // of other entries stay valid.
  void place_open(ByteView key, size_t skip);
  // Frees the open value, if any.
  void drop_open();
  // The bytes of the open value's mapping (not in held_bytes until placed).
  size_t open_held_bytes() const { return arena_ && arena_->open.base ? arena_->open.size : 0; }
  void put(ByteView key, ByteView value) { assign(key, value); }
  void put_delete(ByteView key) { assign(key, std::nullopt); }
  // A delete for `key` when the set has no entry for it; an entry already there stays.
  void put_delete_if_absent(ByteView key);
  // Gives the entry at `at` (not end(), not a delete) `value` of its value's size, in place:
  // no search, and the order, iterators and views stay as they are. Of another size, as assign.
  void overwrite(const_iterator at, ByteView value) {
    Record& r = *at.record();
    if (r.value_size != value.size()) return assign(r.key(), value);
    if (!value.empty()) std::memcpy(r.value_data(), value.data(), value.size());
  }
  // Turns the entry at `at` (not end()) into a delete.
  void make_delete(const_iterator at);
  // Removes the entry of `key`, if any (what a savepoint rollback does to a key first written
  // after the savepoint). Its room is not reused.
  void erase(ByteView key);
  // Removes every entry and gives the arena back.
  void clear() { arena_.reset(); }
  // The bytes the set takes from the allocator (its arena record and blocks): what a memory
  // account charges for it. Grows in blocks, not per write.
  size_t held_bytes() const {
    return arena_ ? sizeof(Arena) + arena_->nodes.block_bytes() + arena_->data.block_bytes() +
                        arena_->mapped_bytes +
                        (arena_->chunks.capacity() + arena_->spare.capacity()) * sizeof(Chunk*)
                  : 0;
  }

  // Hands `take` every entry once, as (key, value; absent for a delete), block by block in the
  // order the arena took its blocks (about the order written, not key order), and empties the
  // set: the index goes first, and each data block as soon as its entries are read, so that
  // the bytes held fall as `take` copies them out. The views last until `take` returns; `take`
  // may give back the pages wholly inside a value it has read, which nothing reads again.
  template <class Take>
  void consume(Take&& take) {
    consume_blocks([&](std::span<const WriteEntry> entries) {
      for (const WriteEntry& e : entries) take(e.first, e.second);
    });
  }
  // As consume, handing `take` the entries of one data block at a time (a value in a mapping
  // of its own alone), so that it may apply them in an order of its choosing before the block
  // is freed.
  template <class Take>
  void consume_blocks(Take&& take) {
    std::vector<WriteEntry> entries;
    consume_blocks(std::forward<Take>(take), entries);
  }
  // As above, listing each block's entries in `entries`: with room for kMostBlockEntries (or
  // size()) reserved beforehand, consuming takes nothing from the allocator.
  template <class Take>
  void consume_blocks(Take&& take, std::vector<WriteEntry>& entries) {
    if (!arena_) return;
    Arena& a = *arena_;
    a.drop_index();
    a.data.drain([&](const std::byte* begin, const std::byte* end) {
      entries.clear();
      while (begin < end) {
        const auto* r = reinterpret_cast<const Record*>(begin);
        if (r->dead == 0) entries.push_back(WriteEntry{r->key(), r->value()});
        begin += Record::bytes_for(r->key_size, r->room);
      }
      if (!entries.empty()) take(std::span<const WriteEntry>(entries));
    });
    while (!a.mapped.empty()) {
      const Mapped m = a.mapped.back();
      a.mapped.pop_back();
      if (m.rec->dead == 0) {
        const WriteEntry e{m.rec->key(), m.rec->value()};
        take(std::span<const WriteEntry>(&e, 1));
      }
      a.mapped_bytes -= m.size;
      unmap(m);
    }
    arena_.reset();
  }

 private:
  static constexpr size_t kLargestDataBlock = size_t{64} << 10;

 public:
  // The most entries one block handed to consume_blocks holds: a shared block is at most
  // kLargestDataBlock and each record takes at least its header; a larger block holds one.
  static constexpr size_t kMostBlockEntries = kLargestDataBlock / sizeof(Record);

 private:
  static constexpr size_t kRecentSlots = 4;
  // Entries a lookup steps over past a recent placement before it searches.
  static constexpr size_t kStepsPastRecent = 8;
  // Bump allocation over blocks that grow to kLargestBlock and no further (a larger request
  // gets a block of its own): blocks that size come from the allocator's heap rather than
  // fresh mappings, so a transaction as large as the last one reuses its memory instead of
  // faulting in new pages. The first block sits in the arena record itself, so a small
  // transaction allocates once. Nothing is freed before the arena goes, or drain.
  template <size_t kFirstBlock>
  class Blocks final : public std::pmr::memory_resource {
   public:
    Blocks() = default;
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() override { free_blocks(); }
    // The bytes of the blocks allocated so far (the first, inline block not included).
    size_t block_bytes() const { return block_bytes_; }
    // Gives back every block; nothing allocated from them may be touched again.
    void free_blocks();
    // Calls `read(begin, end)` with the bytes allocated from each block, the inline one first
    // and then in the order the blocks were taken, freeing each block once it returns.
    template <class Read>
    void drain(Read&& read) {
      read(first_, first_ + first_used_);
      while (oldest_ != nullptr) {
        Block* b = oldest_;
        const std::byte* start = reinterpret_cast<const std::byte*>(b + 1);
        read(start, start + b->used);
        oldest_ = b->next;
        block_bytes_ -= b->size;
        ::operator delete(b);
      }
      newest_ = current_ = nullptr;
    }

   private:
    static constexpr size_t kLargestBlock = kLargestDataBlock;
    struct Block {
      Block* next;  // the next block taken
      size_t used;  // bytes allocated from it so far
      size_t size;  // the block's bytes, header included
      size_t pad;
    };
    void* do_allocate(size_t bytes, size_t alignment) override;
    void do_deallocate(void*, size_t, size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
      return this == &other;
    }
    Block* new_block(size_t bytes);

    alignas(std::max_align_t) std::byte first_[kFirstBlock];
    std::byte* cursor_ = first_;
    size_t left_ = kFirstBlock;
    size_t first_used_ = 0;
    size_t next_size_ = size_t{4} << 10;
    Block* current_ = nullptr;  // the block cursor_ is in (null: the inline one)
    Block* oldest_ = nullptr;
    Block* newest_ = nullptr;
    size_t block_bytes_ = 0;
  };
  // A value in a mapping of its own: the record (header, key, value) starts at `rec`, inside
  // the mapping's `size` bytes from `base`.
  struct Mapped {
    std::byte* base = nullptr;
    size_t size = 0;
    Record* rec = nullptr;
    size_t used = 0;      // while open: the value's bytes so far
    size_t key_size = 0;  // while open: room kept for the key
  };
  static void unmap(const Mapped& m);
  struct Arena {
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
      for (const Mapped& m : mapped) unmap(m);
      if (open.base) unmap(open);
    }
    // Frees the chunks (they hold addresses only).
    void drop_index() {
      nodes.free_blocks();
      std::vector<Chunk*>().swap(chunks);
      std::vector<Chunk*>().swap(spare);
      count = 0;
    }
    std::vector<Chunk*> chunks;  // in key order, none empty
    std::vector<Chunk*> spare;   // emptied by removals, for reuse
    size_t count = 0;            // entries
    // Counts moves of entries between slots (an insert or a removal before others in their
    // chunk, a chunk put before others or taken out): an iterator finds its slot again after
    // one. Writes at a chunk's end and chunks added at the end move nothing.
    uint64_t shape = 0;
    // Where the last few keys were placed after a search or after one of them: a key that goes
    // just after one (ascending streams written interleaved, as a load writes rows and index
    // entries) is placed with a comparison or two. A slot that no longer holds its record (the
    // entries moved) is passed over.
    struct Recent {
      size_t chunk;
      uint32_t at;
      const Record* rec;
    };
    Recent recent[kRecentSlots];
    uint8_t recent_count = 0;
    uint8_t recent_next = 0;
    // A one-row statement's entries (a row, an index entry, counters, its journal record) fit
    // the first chunk and the data's first block.
    Blocks<sizeof(Chunk)> nodes;
    Blocks<1536> data;
    std::vector<Mapped> mapped;  // placed values, in the order placed
    size_t mapped_bytes = 0;
    Mapped open;  // base null: none open
  };

  Arena& arena();
  Record* record_at(const Pos& at) const { return arena_->chunks[at.chunk]->slot[at.at]; }
  // The iterator at the lower bound `at`.
  const_iterator iterator_at(const Pos& at) const {
    if (!arena_ || at.chunk == arena_->chunks.size()) return end();
    return const_iterator(arena_.get(), at.chunk, at.at);
  }
  // locate's slots: a recent placement's, or one of these two.
  static constexpr uint8_t kSearched = kRecentSlots;      // found by a search
  static constexpr uint8_t kPastLast = kRecentSlots + 1;  // past the last entry
  Record* new_record(ByteView key, std::optional<ByteView> value, size_t room);
  // A record of `key` with a value of `size` bytes left unwritten.
  Record* new_sized_record(ByteView key, size_t size, size_t room);
  // The write of assign at `at`, the lower bound of `key`.
  void assign_at(const Pos& at, ByteView key, std::optional<ByteView> value);
  // The lower bound of `key`: past the last entry and just after a recent placement are tried
  // before a search.
  Pos locate(ByteView key) const;
  Pos search(ByteView key) const;
  static Pos search_in(const Arena& a, ByteView key);
  // Adds the record at `at` (the lower bound of its key, not holding it).
  void place(const Pos& at, Record* r);
  Chunk* new_chunk();
  // Makes `r` the entry at `at`, which holds its key (in place of a larger one).
  void replace_at(const Pos& at, Record* r) { arena_->chunks[at.chunk]->slot[at.at] = r; }

  std::unique_ptr<Arena> arena_;
};

}  // namespace morvel

#endif  // MORVEL_CORE_KV_WRITE_SET_H
