// The store handle KvStore (which engine holds the data: in memory or LSM) and the transaction
// handle KvTransaction (one transaction on it: plain memory, plain LSM, or a borrowed owned
// transaction). Every layer above reads and writes stored data through these two.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "core/core_error.h"
#include "core/kv/kv_scan_iterator.h"
#include "core/kv/memory_kv.h"
#include "core/kv/memory_transaction.h"
#include "core/kv/owned_transaction.h"
#include "core/kv/txn_types.h"

namespace morvel {
namespace lsm {
class LsmKv;
}  // namespace lsm

class KvTransaction;

// Shared handle: copies share one engine, which lives until the last handle, transaction or
// cursor referring to it is gone. Thread-safe; engines do their own locking.
class KvStore {
 public:
  explicit KvStore(std::shared_ptr<MemoryKv> memory);
  explicit KvStore(std::shared_ptr<lsm::LsmKv> lsm);
  // A new, empty in-memory store (`memory_limit` absent = no limit).
  static KvStore in_memory(std::optional<uint64_t> memory_limit = std::nullopt);

  bool is_memory() const { return std::holds_alternative<std::shared_ptr<MemoryKv>>(engine_); }
  bool is_lsm() const { return !is_memory(); }
  // The engine; null when the store is of the other kind.
  std::shared_ptr<MemoryKv> memory() const;
  std::shared_ptr<lsm::LsmKv> lsm() const;

  // Begins a plain transaction with a snapshot. Never fails.
  KvTransaction begin(TxnMode mode) const;
  // Begins a heap-owned transaction (for sessions and the embedded API) on either engine.
  CoreResult<std::unique_ptr<OwnedTransaction>> begin_owned_transaction(TxnMode mode) const;

 private:
  std::variant<std::shared_ptr<MemoryKv>, std::shared_ptr<lsm::LsmKv>> engine_;
};

// The plain transaction of the LSM engine: reads at `snapshot_seq`, buffers writes, and hands
// its read and write sets to the engine's commit. get, the scans, begin and commit belong to
// the LSM engine (lsm_transaction.cpp); put, delete and rollback are KvTransaction's.
struct LsmTransaction {
  ReadSet read_set = make_read_set();
  KvStore store;
  uint64_t snapshot_seq = 0;
  uint64_t txn_id = 0;
  WriteSet write_set;
  TxnMode mode = TxnMode::ReadOnly;

  // Draws the snapshot, then the transaction id, from the store's counters.
  static LsmTransaction begin(KvStore store, TxnMode mode);
  // Own write first (not recorded); otherwise records the key and reads at the snapshot.
  CoreResult<std::optional<Bytes>> get(ByteView key);
  CoreResult<KvScanIterator> scan_prefix(ByteView prefix);
  CoreResult<KvScanIterator> scan_range(ByteView start, ByteView end);
  // Called only for a read-write transaction with writes; hands both sets to the engine.
  CoreResult<void> commit();
};

// One transaction on a KvStore, used by one thread at a time. Commit and rollback end it;
// afterwards every operation gives TxnClosed. Dropping an unfinished transaction discards it.
class KvTransaction {
 public:
  explicit KvTransaction(MemoryTransaction txn) : txn_(std::move(txn)) {}
  explicit KvTransaction(LsmTransaction txn) : txn_(std::move(txn)) {}
  // Wraps an owned transaction that a session holds, without taking it over: commit and
  // rollback are refused here (only the session ends it). Must not outlive the session.
  static KvTransaction borrow_owned(OwnedTransaction& owned);

  KvTransaction(KvTransaction&&) noexcept = default;
  KvTransaction& operator=(KvTransaction&&) noexcept = default;

  TxnMode mode() const;

  // The value the transaction sees (a copy), or absent.
  CoreResult<std::optional<Bytes>> get(ByteView key);
  // Buffers a write. TxnClosed on an ended memory transaction, TxnReadOnly in read-only mode.
  CoreResult<void> put(Bytes key, Bytes value);
  // Buffers a tombstone; the key need not exist.
  CoreResult<void> delete_key(Bytes key);
  // Pairs whose key starts with `prefix` / lies in [start, end), ascending. Errors are
  // reported here; the iterator never fails. A memory iterator holds the store's committed
  // read lock: release it on the thread that opened it, and before committing on that thread
  // (such a commit is refused with TxnClosed rather than waiting for itself).
  CoreResult<KvScanIterator> scan_prefix(ByteView prefix);
  CoreResult<KvScanIterator> scan_range(ByteView start, ByteView end);
  // TxnConflict / MemoryLimitExceeded / engine errors; InvalidParameter for a borrowed owned
  // transaction ("owned_transaction_adapter").
  CoreResult<void> commit();
  CoreResult<void> rollback();

  // The engine-specific transaction, or null.
  MemoryTransaction* as_memory() { return std::get_if<MemoryTransaction>(&txn_); }
  LsmTransaction* as_lsm() { return std::get_if<LsmTransaction>(&txn_); }
  OwnedTransaction* as_owned();

 private:
  struct Owned {
    OwnedTransaction* txn;
  };
  struct Ended {  // an LSM transaction after commit or rollback
    TxnMode mode;
  };
  explicit KvTransaction(Owned o) : txn_(o) {}
  std::variant<MemoryTransaction, LsmTransaction, Owned, Ended> txn_;
};

// The LSM engine's owned transaction (supplied by the LSM engine).
CoreResult<std::unique_ptr<OwnedTransaction>> begin_owned_lsm_transaction(KvStore store,
                                                                          TxnMode mode);

// Drains an open owned scan into a list, closing it; the first error is returned.
CoreResult<std::vector<KvPair>> collect_owned_scan(std::unique_ptr<OwnedScanCursor> cursor);

}  // namespace morvel
