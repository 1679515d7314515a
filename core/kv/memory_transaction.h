// MemoryTransaction: the plain optimistic transaction over a MemoryKv, held inside a
// KvTransaction. Reads see the newest committed data and record it; writes are buffered;
// commit validates the read and written keys against the snapshot version.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "core/core_error.h"
#include "core/kv/kv_scan_iterator.h"
#include "core/kv/txn_types.h"

namespace morvel {

// The store and the transaction's fields (core/kv/memory_txn_state.h) stay out of this header:
// the store's B-tree is heavy, and every layer above includes this one through KvStore.
class MemoryKv;
class CounterAllocator;
struct MemoryTxnState;

// One key of a range as MemoryTransaction::walk_range_states hands it over: its committed value
// at the snapshot and what the transaction sees now (none: absent), as views.
struct RangeKeyState {
  ByteView key;
  std::optional<ByteView> before;
  std::optional<ByteView> now;
};

// One thread at a time. Commit and rollback end it; afterwards every operation gives TxnClosed.
class MemoryTransaction {
 public:
  // Begins: takes a transaction id, the current commit version as snapshot. Never fails.
  MemoryTransaction(std::shared_ptr<MemoryKv> store, TxnMode mode);

  uint64_t txn_id() const;
  uint64_t snapshot_version() const;
  TxnMode mode() const;
  bool ended() const;
  const std::shared_ptr<MemoryKv>& store() const;
  // The store's counter allocator; null once ended.
  CounterAllocator* counters();
  // As EngineTransaction::own_write; a key inside an own deleted range is a delete.
  std::optional<std::optional<Bytes>> own_write(ByteView key);
  // reserve_counter's steps (core/kv/counter_allocator.h) with one search of the write set for
  // the own write and the put of the counter's new value: the first value reserved, or the
  // put's error. None, and nothing done, where the steps go another way: an ended or read-only
  // transaction, a key inside an own deleted range, an own write of the key that is a delete
  // or not 8 bytes, or none while the allocator must read the stored value.
  std::optional<CoreResult<uint64_t>> reserve_counter_here(ByteView key, uint64_t count);

  // Own write first; then the newest committed value (whatever its version), recorded in the
  // read set. A committed deletion after the snapshot is recorded too. TxnClosed once ended.
  CoreResult<std::optional<Bytes>> get(ByteView key);
  // As get of each of `keys` (ascending, distinct) in turn, the values into `out` (resized to
  // match): the own writes are found by one walk of the write set instead of a search each.
  // The first error stops it.
  CoreResult<void> get_ascending(std::span<const ByteView> keys,
                                 std::vector<std::optional<Bytes>>& out);
  // As get_ascending, as views into `out` (as many as the keys, each set): an own write's into
  // the write set (valid until the key is written again), a committed value's into `held[i]`
  // (as many as the keys). Nothing is copied for an own write.
  CoreResult<void> get_ascending_views(std::span<const ByteView> keys,
                                       std::span<std::optional<ByteView>> out,
                                       std::span<Bytes> held);
  // TxnClosed when ended, then TxnReadOnly in a read-only transaction; otherwise buffers the
  // write, replacing an earlier one of the key. A failure leaves the write set unchanged.
  // Both copy the bytes into the write set: the caller keeps its own.
  CoreResult<void> put(ByteView key, ByteView value);
  CoreResult<void> delete_key(ByteView key);
  // As put of a value of `size` bytes that the caller writes into the returned span before
  // any other call on the transaction (WriteSet::assign_room); the same errors, checked for
  // the whole size.
  CoreResult<std::span<uint8_t>> put_room(ByteView key, size_t size);
  // As put of a value whose size and key are known only once it is whole, written in pieces
  // straight into the write set (WriteSet::grow_open): each call of grow_value returns room for
  // the value's next `more` bytes (the first call opens it, with room for a key of `key_size`
  // bytes). Nothing of it is visible, nor charged, until place_value makes it less its first
  // `skip` bytes the entry of `key`, with put_room's errors; drop_value discards it. Call
  // grow_value only on an active read-write transaction.
  uint8_t* grow_value(size_t key_size, size_t more);
  std::span<uint8_t> value_so_far();
  CoreResult<void> place_value(ByteView key, size_t skip);
  void drop_value();
  // Deletes every key in [start, end) as the transaction sees it (nothing when start >= end),
  // without visiting the keys: own writes in the range become tombstones, committed keys are
  // hidden from this transaction's reads and removed at commit. Reads, conflicts and the
  // result are those of a scan of the range followed by delete_key of every key it yields.
  CoreResult<void> delete_range(ByteView start, ByteView end);
  // Hands `visit(std::span<const RangeKeyState>)` every key in [start, end) that the snapshot
  // held or the transaction wrote, in key order and in batches, under the committed read lock
  // (the views last for the call; `visit` must not use the transaction). Keys absent both
  // before and now are left out. For a range this transaction deleted (delete_range): it
  // records no read, since the commit checks every key of such a range the snapshot held. A key
  // of the range changed since the snapshot makes the commit fail with TxnConflict, as it would
  // anyway, and is passed over. Returns the first error of `visit`; TxnClosed once ended.
  template <class Visit>
  CoreResult<void> walk_range_states(ByteView start, ByteView end, Visit&& visit) {
    return walk_range_states(start, end, &visit, [](void* fn, std::span<const RangeKeyState> b) {
      return (*static_cast<std::remove_reference_t<Visit>*>(fn))(b);
    });
  }

  // Streaming merge of the write set over committed data at the snapshot. The iterator holds
  // the committed read lock until released: commits of the store wait for it, and this
  // transaction's own commit is refused (TxnClosed) while it is open. TxnClosed once ended.
  CoreResult<KvScanIterator> scan_prefix(ByteView prefix);
  CoreResult<KvScanIterator> scan_range(ByteView start, ByteView end);

  // KvTransaction::first_key without opening a scan: a read-only transaction (with no own
  // writes) searches the committed map, a read-write one merges its write set over it, each
  // under the committed read lock with the scan's reads and stale marks; none while the
  // transaction holds a deleted range, which opens the scan instead.
  std::optional<CoreResult<std::optional<Bytes>>> first_key(ByteView start, ByteView end);
  // KvTransaction::first_range_with_key in one merge under one read lock, each search taking
  // up from the one before it when the ranges ascend without overlapping; the reads and stale
  // marks are those of first_key of each range in turn. None where first_key would give none
  // or search the committed map alone.
  std::optional<CoreResult<size_t>> first_range_with_key(std::span<const KeyRange> ranges);

  // Ends the transaction on every path. TxnClosed if already ended or a scan of it is still
  // open; TxnConflict / MemoryLimitExceeded from validation. Read-only or write-free commits
  // succeed without validation unless a scan reported a view missing changed keys.
  CoreResult<void> commit();
  // TxnClosed if already ended; otherwise discards the writes.
  CoreResult<void> rollback();

 private:
  // get past the write set: a key without an own write.
  CoreResult<std::optional<Bytes>> get_unwritten(ByteView key);
  using RangeStatesVisit = CoreResult<void> (*)(void*, std::span<const RangeKeyState>);
  CoreResult<void> walk_range_states(ByteView start, ByteView end, void* fn, RangeStatesVisit call);
  // first_key of a read-write transaction without a deleted range.
  CoreResult<std::optional<Bytes>> first_own_or_committed_key(ByteView start, ByteView end);

  std::shared_ptr<MemoryTxnState> state_;
};

}  // namespace morvel
