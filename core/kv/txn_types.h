// Shared vocabulary of every transaction form: the mode byte, the write set (own buffered
// writes, tombstones as absent values; write_set.h) and the read set (keys read from committed data
// that a commit re-checks), plus the pair types scans hand out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "core/kv/write_set.h"

namespace morvel {

// Mode byte of every transaction.
enum class TxnMode : uint8_t { ReadOnly = 0, ReadWrite = 1 };

// The keys a transaction read from committed data, which its commit re-checks; recording a key
// twice keeps one entry. Scans record every key they pass, so recording must cost no allocation
// of its own: the keys are appended to one byte arena. Keys recorded in ascending order (what a
// scan records) extend one sorted run, found by binary search; the others go to an
// open-addressed table of their positions, hashed with a per-set seed so that outside keys
// cannot be chosen to collide. Iteration yields each key once (the run first), as views that
// stay valid until the next insert or clear. Not thread-safe; it belongs to one transaction.
class ReadSet {
 public:
  // An empty set with a fresh seed. Cheap: no system call per set.
  ReadSet();

  bool contains(ByteView key) const;
  // Adds `key`; false when it was already there.
  bool insert(ByteView key);
  // Adds `keys`, which must be strictly ascending (a scan's). Those above the sorted run extend
  // it; the others are merged into the run in one pass when they are at least a quarter of its
  // size (so that a scan after a read of a higher key does not fill the hashed part), and go
  // one by one otherwise, so that merges cost amortised linear time.
  void insert_ascending(std::span<const ByteView> keys);
  size_t size() const { return run_.size() + entries_.size(); }
  bool empty() const { return size() == 0; }
  // Forgets every key, keeping the seed.
  void clear();

  class const_iterator {
   public:
    using value_type = ByteView;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    ByteView operator*() const { return set_->key_at(index_); }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class ReadSet;
    const_iterator(const ReadSet* set, size_t index) : set_(set), index_(index) {}
    const ReadSet* set_ = nullptr;
    size_t index_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  struct Entry {
    size_t offset;  // into arena_
    size_t length;
    uint64_t hash;
  };
  struct RunEntry {
    size_t offset;
    size_t length;
  };
  ByteView key_at(size_t i) const {
    if (i < run_.size()) return ByteView(arena_.data() + run_[i].offset, run_[i].length);
    const Entry& e = entries_[i - run_.size()];
    return ByteView(arena_.data() + e.offset, e.length);
  }
  ByteView run_key(const RunEntry& e) const { return ByteView(arena_.data() + e.offset, e.length); }
  bool in_run(ByteView key) const;
  bool hash_contains(ByteView key) const;
  uint64_t hash_of(ByteView key) const;
  // The slot holding `key`, or the empty slot where it would go.
  size_t find_slot(ByteView key, uint64_t hash) const;
  void grow();

  uint64_t seed_;
  std::vector<uint8_t> arena_;
  std::vector<RunEntry> run_;  // strictly ascending keys, none of them in entries_
  std::vector<Entry> entries_;
  std::vector<uint64_t> slots_;  // 0 = empty; size a power of two or 0 (see find_slot)
};

// An empty read set hashed with fresh seed. Cheap: no system call per set.
ReadSet make_read_set();

// Adds `key` to the read set, copying it only when it is new.
inline void record_read(ReadSet& reads, ByteView key) { reads.insert(key); }

// The keys [start, end), as views.
struct KeyRange {
  ByteView start;
  ByteView end;
};

// A (key, value) pair of a scan.
using KvPair = std::pair<Bytes, Bytes>;
// A (key, optional value) pair; an absent value marks a key deleted in the transaction's view.
using KvEntry = std::pair<Bytes, std::optional<Bytes>>;

}  // namespace morvel
