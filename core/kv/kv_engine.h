// The interface each storage engine implements (the in-memory store, the LSM store), so that
// the store handle KvStore dispatches to whichever engine holds the data without knowing it.
// EngineTransaction is the plain transaction of an engine that is not the in-memory one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/core_error.h"
#include "core/kv/kv_scan_iterator.h"
#include "core/kv/owned_transaction.h"
#include "core/kv/txn_types.h"

namespace morvel {

class KvTransaction;
class CounterAllocator;

// Figures behind the io_stats / memory_stats diagnostics.
struct LsmStoreStats {
  uint64_t wal_write_bytes = 0;
  uint64_t sstable_read_bytes = 0;
  double buffer_pool_hit_rate = 1.0;
  uint64_t buffer_pool_size_bytes = 0;
  uint64_t memtable_size_bytes = 0;
  uint64_t compaction_bytes_written = 0;
};
struct MemoryStoreStats {
  uint64_t total_bytes = 0;
  uint64_t kv_bytes = 0;
  uint64_t index_bytes = 0;
};
using StoreStats = std::variant<LsmStoreStats, MemoryStoreStats>;

// A plain transaction of an engine: reads at a snapshot, buffers writes, and hands them to the
// engine at commit. Used by one thread at a time; commit consumes it (the owner drops it
// afterwards); dropping it without commit discards it.
class EngineTransaction {
 public:
  virtual ~EngineTransaction() = default;
  virtual TxnMode mode() const = 0;
  virtual CoreResult<std::optional<Bytes>> get(ByteView key) = 0;
  // See KvTransaction::get_ascending; the default gets each key in turn.
  virtual CoreResult<void> get_ascending(std::span<const ByteView> keys,
                                         std::vector<std::optional<Bytes>>& out);
  virtual CoreResult<void> put(Bytes key, Bytes value) = 0;
  virtual CoreResult<void> delete_key(Bytes key) = 0;
  // put and delete_key of bytes the caller keeps: the defaults hand copies to put and
  // delete_key; an engine that copies them into its own buffer anyway takes them as they are.
  virtual CoreResult<void> put_view(ByteView key, ByteView value) {
    return put(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
  }
  virtual CoreResult<void> delete_view(ByteView key) {
    return delete_key(Bytes(key.begin(), key.end()));
  }
  virtual CoreResult<KvScanIterator> scan_prefix(ByteView prefix) = 0;
  virtual CoreResult<KvScanIterator> scan_range(ByteView start, ByteView end) = 0;
  // See KvTransaction::scan_range_streaming; the default is scan_range.
  virtual CoreResult<KvScanIterator> scan_range_streaming(ByteView start, ByteView end) {
    return scan_range(start, end);
  }
  // Deletes every key in [start, end) as the transaction sees it. The default scans the range
  // once, then deletes each key it found.
  virtual CoreResult<void> delete_range(ByteView start, ByteView end);
  virtual CoreResult<void> commit() = 0;
  // The store's counter allocator, or null (the default) for an engine without one.
  virtual CounterAllocator* counters() { return nullptr; }
  // The transaction's own write of `key`, without reading the store or recording a read:
  // absent when it has none, else the value (absent inside: a delete). Default: none.
  virtual std::optional<std::optional<Bytes>> own_write(ByteView) { return std::nullopt; }
  // KvTransaction::first_key when the engine answers it without a scan; none (the default):
  // the first key of a streamed scan.
  virtual std::optional<CoreResult<std::optional<Bytes>>> first_key(ByteView, ByteView) {
    return std::nullopt;
  }
};

// One storage engine behind a KvStore. Held shared by the store handles and by every
// transaction and cursor begun on it; released (and, for a disk store, closed) with the last.
// Thread-safe.
class KvEngine {
 public:
  virtual ~KvEngine() = default;
  // A plain transaction with a snapshot. Never fails.
  virtual KvTransaction begin(TxnMode mode) = 0;
  // A heap-owned transaction for sessions and the embedded API.
  virtual CoreResult<std::unique_ptr<OwnedTransaction>> begin_owned_transaction(TxnMode mode) = 0;
  virtual StoreStats io_stats() = 0;
  // Makes every commit so far part of the engine's files (nothing to do in memory). TxnClosed
  // when the calling thread holds an open owned scan of this store.
  virtual CoreResult<void> checkpoint() = 0;
};

}  // namespace morvel
