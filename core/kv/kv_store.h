// The store handle KvStore (which engine holds the data: in memory or on disk, behind the
// KvEngine interface) and the transaction handle KvTransaction (one transaction on it: plain
// memory, a plain transaction of another engine, or a borrowed owned transaction). Every layer
// above reads and writes stored data through these two.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "core/core_error.h"
#include "core/kv/kv_engine.h"
#include "core/kv/kv_scan_iterator.h"
#include "core/kv/memory_transaction.h"
#include "core/kv/owned_transaction.h"
#include "core/kv/txn_types.h"

namespace morvel {

class KvTransaction;
class CounterAllocator;

// Shared handle: copies share one engine, which lives until the last handle, transaction or
// cursor referring to it is gone. Thread-safe; engines do their own locking.
class KvStore {
 public:
  explicit KvStore(std::shared_ptr<MemoryKv> memory);
  explicit KvStore(std::shared_ptr<KvEngine> engine);
  // A new, empty in-memory store (`memory_limit` absent = no limit).
  static KvStore in_memory(std::optional<uint64_t> memory_limit = std::nullopt);

  bool is_memory() const { return memory() != nullptr; }
  // The in-memory engine; null for another engine.
  std::shared_ptr<MemoryKv> memory() const;
  // The engine itself.
  const std::shared_ptr<KvEngine>& engine() const { return engine_; }

  // Begins a plain transaction with a snapshot. Never fails.
  KvTransaction begin(TxnMode mode) const;
  // Begins a heap-owned transaction (for sessions and the embedded API) on either engine.
  CoreResult<std::unique_ptr<OwnedTransaction>> begin_owned_transaction(TxnMode mode) const;
  // The figures of the io_stats (disk) or memory_stats (memory) diagnostics.
  StoreStats io_stats() const { return engine_->io_stats(); }
  // Flushes everything committed into the engine's files (a disk store); errors of the
  // engine, or TxnClosed when this thread holds an open owned scan of the store.
  CoreResult<void> checkpoint() const { return engine_->checkpoint(); }

 private:
  std::shared_ptr<KvEngine> engine_;
};

// One transaction on a KvStore, used by one thread at a time. Commit and rollback end it;
// afterwards every operation gives TxnClosed. Dropping an unfinished transaction discards it.
class KvTransaction {
 public:
  explicit KvTransaction(MemoryTransaction txn) : txn_(std::move(txn)) {}
  // A plain transaction of another engine (it is consumed by commit or rollback).
  explicit KvTransaction(std::unique_ptr<EngineTransaction> txn) : txn_(std::move(txn)) {}
  // Wraps an owned transaction that a session holds, without taking it over: commit and
  // rollback are refused here (only the session ends it). Must not outlive the session.
  static KvTransaction borrow_owned(OwnedTransaction& owned);

  KvTransaction(KvTransaction&&) noexcept = default;
  KvTransaction& operator=(KvTransaction&&) noexcept = default;

  TxnMode mode() const;

  // The value the transaction sees (a copy), or absent.
  CoreResult<std::optional<Bytes>> get(ByteView key);
  // get handing `visit(value)` a view of the value (none: absent) instead of a copy, with the
  // same reads and errors; an owned in-memory transaction calls it under its locks (`visit`
  // must not use the transaction), any other gives it a view of get's copy.
  template <class Visit>
  CoreResult<void> read_value(ByteView key, Visit&& visit) {
    return read_value(key, &visit, [](void* fn, std::optional<ByteView> value) {
      (*static_cast<std::remove_reference_t<Visit>*>(fn))(value);
    });
  }
  using ValueVisit = void (*)(void*, std::optional<ByteView>);
  CoreResult<void> read_value(ByteView key, void* context, ValueVisit visit);
  // get of each of `keys` (ascending, distinct) in turn, with the same reads recorded, the
  // values into `out` (resized to match); own writes found by one walk of the write set where
  // the engine keeps one. The first error stops it.
  CoreResult<void> get_ascending(std::span<const ByteView> keys,
                                 std::vector<std::optional<Bytes>>& out);
  // Buffers a write. TxnClosed on an ended memory transaction, TxnReadOnly in read-only mode.
  CoreResult<void> put(Bytes key, Bytes value);
  // Buffers a tombstone; the key need not exist.
  CoreResult<void> delete_key(Bytes key);
  // put and delete_key of bytes the caller keeps (an encoding buffer it reuses): the same
  // outcome and errors; an owned transaction copies them straight into its write set.
  CoreResult<void> put_view(ByteView key, ByteView value);
  CoreResult<void> delete_key_view(ByteView key);
  // get(key) and, when it finds no value or one that deleted_after_snapshot(key) says is
  // gone, `before()` (a CoreResult<void>) and then put_view(key, value), with the reads, writes
  // and errors of those steps in that order: whether it wrote (false: the key has a value;
  // nothing else done). An owned in-memory
  // transaction reads and writes with one search of its write set under one hold of its locks,
  // and calls `before` under them: it must not use the transaction.
  template <class Before>
  CoreResult<bool> put_if_absent(ByteView key, ByteView value, Before&& before) {
    return put_if_absent(key, value, &before, [](void* fn) -> CoreResult<void> {
      return (*static_cast<std::remove_reference_t<Before>*>(fn))();
    });
  }
  CoreResult<bool> put_if_absent(ByteView key, ByteView value, void* context,
                                 OwnedTransaction::BeforeWrite before);
  // Deletes every key in [start, end) as the transaction sees it; nothing when start >= end.
  // Same reads, conflicts and result as a scan of the range and delete_key of each key found;
  // the in-memory store does it without visiting the keys until commit, the others in one
  // scan. TxnClosed / TxnReadOnly as delete_key.
  CoreResult<void> delete_range(ByteView start, ByteView end);
  // Pairs whose key starts with `prefix` / lies in [start, end), ascending. Errors are
  // reported here; the iterator never fails. A memory iterator holds the store's committed
  // read lock: release it on the thread that opened it, and before committing on that thread
  // (such a commit is refused with TxnClosed rather than waiting for itself).
  CoreResult<KvScanIterator> scan_prefix(ByteView prefix);
  CoreResult<KvScanIterator> scan_range(ByteView start, ByteView end);
  // As scan_range, but an engine may stream the range from its sources instead of collecting
  // it first (the LSM store does): a table read that fails midway ends the iterator early, and
  // its status() holds the error, so check status() at the end. A streamed read-write scan
  // records keys as it reaches them, and merges the own writes made before it opened.
  CoreResult<KvScanIterator> scan_range_streaming(ByteView start, ByteView end);
  // The smallest key in [start, end) the transaction sees, or none: the first key of
  // scan_range_streaming over the range. The keys it reaches are recorded as that scan records
  // them, so a range read whole one first_key after another conflicts as its scan does. An
  // owned in-memory transaction finds it with one search instead of opening a scan. Errors as
  // the scan's (its status() included).
  CoreResult<std::optional<Bytes>> first_key(ByteView start, ByteView end);
  // The place of the first of `ranges` that holds a key the transaction sees (ranges.size()
  // when none does), with the reads and conflicts of first_key of each range in turn up to that
  // one; the in-memory transaction searches them in one merge when they ascend.
  CoreResult<size_t> first_range_with_key(std::span<const KeyRange> ranges);
  // first_key from `start`, then from just past each key found, handing each to `visit(key)`
  // until it returns false, `limit` keys were handed or the range ends: the keys and reads of
  // those calls, found in one step where the engine has one (an owned in-memory transaction,
  // under its locks: `visit` must not use the transaction). The number of keys handed.
  template <class Visit>
  CoreResult<size_t> first_keys(ByteView start, ByteView end, size_t limit, Visit&& visit) {
    return first_keys(start, end, limit, &visit, [](void* fn, ByteView key) {
      return static_cast<bool>((*static_cast<std::remove_reference_t<Visit>*>(fn))(key));
    });
  }
  using KeyVisit = bool (*)(void*, ByteView);
  CoreResult<size_t> first_keys(ByteView start, ByteView end, size_t limit, void* context,
                                KeyVisit visit);
  // first_keys, and when it hands no key the writes of `claim` (delete_key_view of its
  // tombstone, its `before`, put_view of its key), with the reads, writes and errors of those
  // steps in that order; `claimed` tells whether the writes were made. An owned in-memory
  // transaction makes them all under one hold of its locks (`before` must not use the
  // transaction).
  CoreResult<size_t> first_keys_or_claim(ByteView start, ByteView end, size_t limit, void* context,
                                         KeyVisit visit, const OwnedTransaction::RangeClaim& claim,
                                         bool& claimed);
  // TxnConflict / MemoryLimitExceeded / engine errors; InvalidParameter for a borrowed owned
  // transaction ("owned_transaction_adapter").
  CoreResult<void> commit();
  CoreResult<void> rollback();

  // The store's counter allocator (core/kv/counter_allocator.h), or null for an engine without
  // one and for an ended transaction.
  CounterAllocator* counters();
  // The own write of `key` (see EngineTransaction::own_write); none for an ended transaction.
  std::optional<std::optional<Bytes>> own_write(ByteView key);
  // Whether `key`, which the snapshot shows with a value, was deleted by a commit after the
  // snapshot (and not written since by this transaction): the key is free and only the snapshot
  // is stale, so a write of it goes ahead and its commit fails with TxnConflict. False where
  // the store keeps no counter allocator to read the newest value with.
  CoreResult<bool> deleted_after_snapshot(ByteView key);
  // A read of the own write of `key` and a write of a value of its size in its place, in one
  // search of the write set where the engine has one (an owned transaction): when the own write
  // is a value of at most 64 bytes and the write would be accepted now, `next(own, out)` fills
  // `out` (of the own value's size) and returns whether to write it; the write is then what
  // put_view of `out` would do (savepoints and scans see it alike): Written. NoOwnWrite when
  // own_write(key) would give none (nothing written); Declined when nothing was written for any
  // other reason (a write put_view would refuse, `next` declined, an engine without the step).
  // The caller then reads and writes as usual. `next` must not use the transaction.
  template <class Next>
  OwnOverwriteOutcome overwrite_own(ByteView key, Next&& next) {
    return overwrite_own(key, &next, [](void* fn, ByteView own, std::span<uint8_t> out) {
      return static_cast<bool>((*static_cast<std::remove_reference_t<Next>*>(fn))(own, out));
    });
  }
  OwnOverwriteOutcome overwrite_own(ByteView key, void* context,
                                    OwnedTransaction::OwnOverwrite next);

  // The in-memory store whose account carries this transaction's writes (a plain or owned
  // in-memory transaction), or null: what a statement's own buffers are charged to beside them.
  std::shared_ptr<MemoryKv> memory_account();

  // The engine-specific transaction, or null.
  MemoryTransaction* as_memory() { return std::get_if<MemoryTransaction>(&txn_); }
  EngineTransaction* as_engine();
  OwnedTransaction* as_owned();

 private:
  struct Owned {
    OwnedTransaction* txn;
  };
  struct Ended {  // an engine transaction after commit or rollback
    TxnMode mode;
  };
  explicit KvTransaction(Owned o) : txn_(o) {}
  std::variant<MemoryTransaction, std::unique_ptr<EngineTransaction>, Owned, Ended> txn_;
};

// Drains an open owned scan into a list, closing it; the first error is returned.
CoreResult<std::vector<KvPair>> collect_owned_scan(std::unique_ptr<OwnedScanCursor> cursor);

}  // namespace morvel
