// Counters that concurrent transactions draw from without meeting: the row-id counters of
// tables and the journal's epochs. A counter is a u64 big-endian value under its key; values
// are handed out by the store's allocator, unique among every transaction of the process
// (committed or not), and a commit writes the counter as the larger of its own value and the
// highest handed out, never checking it for conflicts. Two transactions therefore meet only
// where their other reads and writes meet; a rolled-back transaction leaves a gap.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include "common/bytes.h"
#include "common/poison_lock.h"
#include "core/core_error.h"
#include "core/kv/write_set.h"

namespace morvel {

class KvTransaction;

// One per store. Thread-safe; its lock ("counter allocator lock") is taken last, inside the
// commit locks, and nothing is called while it is held.
class CounterAllocator {
 public:
  // Reads the newest committed value of a key (no transaction, no read recorded).
  using NewestRead = std::function<CoreResult<std::optional<Bytes>>(ByteView key)>;
  // With `tracks_newest`, a counter whose newest committed value is known to lie at or below
  // its highest value (and to be 8 bytes or absent) is reserved without reading that value:
  // only for a store whose commit hands every written value to merged_counter_write under a
  // lock that `newest` also takes, so that a value of another size written over a counter is
  // seen (the in-memory store).
  explicit CounterAllocator(NewestRead newest, bool tracks_newest = true);

  // The newest committed value of `key`, as the store reads it.
  CoreResult<std::optional<Bytes>> newest(ByteView key) const { return newest_(key); }
  // Reserves `count` (at least 1) values following the larger of `stored` and every value
  // reserved before for `key`, saturating at u64::MAX; returns the first. From then on the
  // key is a counter of this allocator.
  uint64_t reserve(ByteView key, uint64_t stored, uint64_t count);
  // reserve of `key` without its newest committed value, when the allocator knows it lies at or
  // below the highest value reserved; absent otherwise (nothing reserved then).
  std::optional<uint64_t> reserve_known(ByteView key, uint64_t count);
  // Before the newest committed value of `key` is read for reserve_newest: the mark that
  // reserve_newest compares to see whether a commit wrote a value of another size over a
  // counter meanwhile.
  uint64_t watch(ByteView key);
  // reserve with `stored` the newest committed value (8 bytes or absent), read after watch gave
  // `mark`: later reservations of `key` may then go without reading it (reserve_known).
  uint64_t reserve_newest(ByteView key, uint64_t stored, uint64_t count, uint64_t mark);
  // The highest value reserved for `key`; absent when `key` is not a counter of this allocator.
  std::optional<uint64_t> highest(ByteView key);
  // For a committing write of a counter: raises the highest value to `own` and `stored` (the
  // newest committed value; `stored_sound`: 8 bytes or absent) and returns it, the value to
  // store; absent when `key` is not a counter of this allocator.
  std::optional<uint64_t> merge(ByteView key, uint64_t own, uint64_t stored,
                                bool stored_sound = true);
  // For a committing write of `key` with a value that is not 8 bytes: a counter of that key
  // has its newest committed value read again by the next reservation.
  void note_other_write(ByteView key);
  // Forgets every counter for which `deleted` is true (a committing transaction deletes it): a
  // dropped or emptied counter starts again from what is stored. `deleted` must not call back.
  void forget_if(const std::function<bool(ByteView key)>& deleted);
  // Forgets `key`, if it is a counter; forget_range every counter in [begin, end).
  void forget(ByteView key);
  void forget_range(ByteView begin, ByteView end);
  // The number of counters known.
  size_t size();
  // Forgets the counters among the `deletes` deleted keys of a committing `writes`. A few
  // deletes (a unique insert's probe key) are looked up among the counters, rather than every
  // counter of every table among the writes.
  void forget_deleted(const WriteSet& writes, size_t deletes);

 private:
  struct Counters;

 public:
  // One commit's counter work under one hold of the lock, taken at the first step that needs
  // it and kept until release() or the end (a small commit's writes then cost one lock, not one
  // per counter): each step does what the call of the same name does. Nothing else may be
  // called on the allocator while it holds the lock.
  class CommitHold {
   public:
    explicit CommitHold(CounterAllocator& counters) : counters_(counters) {}
    CommitHold(const CommitHold&) = delete;
    CommitHold& operator=(const CommitHold&) = delete;
    ~CommitHold() { release(); }
    // merged_counter_write with the newest committed value already read.
    std::optional<std::array<uint8_t, 8>> merged_write(ByteView key, std::optional<ByteView> value,
                                                       std::optional<ByteView> stored);
    // Forgets each of `deleted` that is a counter (keys a committing transaction deletes).
    void forget(std::span<const ByteView> deleted);
    // Unlocked before the guard goes: no step leaves the counters half-changed, so a throw
    // met while held (outside the allocator) does not poison the lock.
    void release() {
      if (guard_) guard_->native().unlock();
      guard_.reset();
    }

   private:
    Counters& held();
    CounterAllocator& counters_;
    std::optional<BasicGuard<Counters, std::unique_lock<std::mutex>>> guard_;
  };

 private:
  struct Counter {
    uint64_t highest = 0;
    // The newest committed value is 8 bytes or absent and at most `highest`.
    bool covers_newest = false;
  };
  struct Counters {
    std::map<Bytes, Counter, BytesLess> map;
    // Moves with every commit that may leave a counter's newest value above what the allocator
    // holds for it: a value of another size (note_other_write calls that passed the filter), an
    // 8-byte value of a key it holds nothing for, a counter forgotten. A reservation whose read
    // such a commit may have overtaken does not mark its counter as covering the newest value.
    uint64_t other_writes = 0;
  };
  // A bit per hash of a key's length and first byte, set for every key ever watched or
  // reserved: note_other_write of a key whose bit is clear takes no lock.
  static uint64_t shape_bit(ByteView key);
  Counter& entry(Counters& counters, ByteView key);
  // merge and note_other_write with the lock held.
  std::optional<uint64_t> merge_held(Counters& held, ByteView key, uint64_t own, uint64_t stored,
                                     bool stored_sound);
  void note_other_held(Counters& held, ByteView key);
  static void forget_held(Counters& held, ByteView key);

  NewestRead newest_;
  const bool tracks_newest_;
  std::atomic<uint64_t> shapes_{0};
  Mutex<Counters> highest_;
};

// What a commit does with its write of a counter key: absent when the write is an ordinary one
// (not a counter of `counters`, or a delete), which is checked for conflicts as always; else the
// value to store in its place, the largest of the own value, the highest reserved and the newest
// committed one (`stored`, read under the commit's locks; absent or malformed counts as 0), so a
// counter never goes down. Call it only under the store's commit lock.
std::optional<Bytes> merged_counter_write(CounterAllocator& counters, ByteView key,
                                          std::optional<ByteView> value,
                                          const std::function<std::optional<Bytes>()>& stored);
// As above, with the newest committed value already read (absent: no value).
std::optional<std::array<uint8_t, 8>> merged_counter_write(CounterAllocator& counters, ByteView key,
                                                           std::optional<ByteView> value,
                                                           std::optional<ByteView> stored);

struct CounterReservation {
  uint64_t first = 0;
  std::optional<size_t> stored_size;  // set when the stored value is not 8 bytes: its size
};

// Reserves `count` (at least 1) values of the counter under `key` for `txn` and buffers the
// counter's new value in it; returns the first value. A stored value that is not 8 bytes is
// reported through `stored_size`, nothing reserved or written: the caller names the damage. A
// transaction of an engine without an allocator reads and writes the counter itself (and so
// meets every other writer of it). Errors: the store's read, TxnClosed / TxnReadOnly as a put.
CoreResult<CounterReservation> reserve_counter(KvTransaction& txn, ByteView key, uint64_t count);
// reserve_counter as separate steps, the own write read and then the new value put, without the
// in-place advance of an owned transaction's own write: the same outcome (the path that step is
// checked against).
CoreResult<CounterReservation> reserve_counter_by_steps(KvTransaction& txn, ByteView key,
                                                        uint64_t count);

}  // namespace morvel
