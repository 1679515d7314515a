// The owned-transaction interface: a heap-held transaction that owns its state behind its own
// lock and is driven through fifteen operations, whatever the engine. Sessions hold one;
// KvTransaction can borrow one. OwnedMemoryTransaction implements it over MemoryKv, the LSM
// engine over its own store. Any thread may call any operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/core_error.h"
#include "core/kv/key_search_types.h"
#include "core/kv/txn_types.h"

namespace morvel {

class KvScanIterator;
class CounterAllocator;

// Savepoint number; each transaction hands out 1, 2, 3 … and never reuses one.
using SavepointId = uint64_t;

// Range of a scan: keys >= start, below end when set, starting with prefix when set.
struct ScanBounds {
  Bytes start;
  std::optional<Bytes> prefix;
  std::optional<Bytes> end;

  static ScanBounds for_prefix(ByteView prefix);
  static ScanBounds for_range(ByteView start, ByteView end);
  static ScanBounds from(ByteView start);
  // True when `key` (>= start) is inside the end and prefix bounds.
  bool admits(ByteView key) const;
};

// A streaming scan of an owned transaction. While it is open the transaction refuses writes,
// savepoint operations, other scans, commit and rollback (TxnClosed). Destroying it closes it.
class OwnedScanCursor {
 public:
  virtual ~OwnedScanCursor() = default;
  // Next (key, value) in ascending key order, nothing at the end; deleted keys never appear.
  virtual CoreResult<std::optional<KvPair>> next() = 0;
  // Next (key, optional value); an implementation may report a key deleted in the
  // transaction's view with no value.
  virtual CoreResult<std::optional<KvEntry>> next_entry() = 0;
  // Ends the scan and gives back what it holds. Idempotent.
  virtual CoreResult<void> close() = 0;
  // Appends every pair `next` would still give to `out`, to the end; the first error stops it
  // (what was appended stays). The default steps `next`; a form may take its locks once per
  // many pairs instead.
  virtual CoreResult<void> drain(std::vector<KvPair>& out);
};

// What KvTransaction::overwrite_own did.
enum class OwnOverwriteOutcome {
  Written,     // the own write was rewritten
  NoOwnWrite,  // nothing written: the transaction has no own write of the key
  Declined,    // nothing written, for any other reason
};

class OwnedTransaction {
 public:
  virtual ~OwnedTransaction() =
      default;  // release: drops references; neither commits nor rolls back

  virtual uint64_t id() const = 0;
  virtual TxnMode mode() const = 0;
  // TxnClosed once finished; works while a cursor is open.
  virtual CoreResult<std::optional<Bytes>> get(ByteView key) = 0;
  // TxnClosed when finished, TxnReadOnly in a read-only transaction, TxnClosed while a cursor
  // is open (tested in that order).
  virtual CoreResult<void> put(Bytes key, Bytes value) = 0;
  virtual CoreResult<void> delete_key(Bytes key) = 0;
  // put (a value) or delete_key (none) of bytes the caller keeps, copied as the write needs
  // them; the same outcome. The default copies them into put or delete_key.
  virtual CoreResult<void> write_view(ByteView key, std::optional<ByteView> value);
  // Savepoints (TxnClosed when finished or a cursor is open). savepoint fails with
  // InvalidParameter("savepoint", "savepoint identifier overflow") when ids are exhausted;
  // the other two with InvalidParameter("savepoint", "unknown savepoint identifier").
  virtual CoreResult<SavepointId> savepoint() = 0;
  // Restores the write set saved by `id` and drops later savepoints (this one stays).
  virtual CoreResult<void> rollback_to_savepoint(SavepointId id) = 0;
  // Drops `id` and every later savepoint; the write set stays.
  virtual CoreResult<void> release_savepoint(SavepointId id) = 0;
  // Scans (TxnClosed when finished or a cursor is already open).
  virtual CoreResult<std::unique_ptr<OwnedScanCursor>> scan_prefix(ByteView prefix) = 0;
  virtual CoreResult<std::unique_ptr<OwnedScanCursor>> scan_range(ByteView start, ByteView end) = 0;
  virtual CoreResult<std::unique_ptr<OwnedScanCursor>> scan_from(ByteView start) = 0;
  // KvTransaction::scan_range_streaming over this transaction: [start, end) read from the
  // engine's sources as it is consumed, showing the transaction's view as it stood at the call
  // whatever it and the store do later; the transaction stays idle meanwhile (writes,
  // savepoints, commit and rollback go on). TxnClosed when finished or a cursor is open.
  // Nothing when the engine has no such form (the default): the scan is then collected
  // through a cursor.
  virtual std::optional<CoreResult<KvScanIterator>> open_plain_stream(ByteView start, ByteView end);
  // KvTransaction::first_key over this transaction: the smallest key in [start, end) of its
  // view, with the reads and conflicts of a streamed scan of the range stopped at that key.
  // TxnClosed when finished or a cursor is open. Nothing when the engine has no such form (the
  // default): the first key of open_plain_stream is taken then.
  virtual std::optional<CoreResult<std::optional<Bytes>>> first_key(ByteView start, ByteView end);
  // first_key again and again in one step: hands `visit(context, key)` the keys of [start, end)
  // ascending, each as first_key from just past the one before finds it, until `visit` returns
  // false, `limit` keys were handed or the range ends, with the reads and conflicts of those
  // first_key calls. `visit` must not use the transaction. The keys handed; nothing when the
  // engine has no such form (the default).
  using KeyVisit = bool (*)(void*, ByteView);
  virtual std::optional<CoreResult<size_t>> first_keys(ByteView start, ByteView end, size_t limit,
                                                       void* context, KeyVisit visit);
  // What a unique index's new entry writes once the probe of its value's range finds no key:
  // a delete of `tombstone`, then `before(context)`, then a put of `key` and `value`.
  using BeforeWrite = CoreResult<void> (*)(void*);
  struct RangeClaim {
    ByteView tombstone;
    ByteView key;
    ByteView value;
    void* context = nullptr;
    BeforeWrite before = nullptr;
  };
  // first_keys, and when it hands no key the writes of `claim` (as write_view makes each, in
  // that order, with their errors) under the same hold of the locks; `claimed` tells whether
  // they were made. Nothing when the engine has no such form (the default).
  virtual std::optional<CoreResult<size_t>> first_keys_or_claim(ByteView start, ByteView end,
                                                                size_t limit, void* context,
                                                                KeyVisit visit,
                                                                const RangeClaim& claim,
                                                                bool& claimed);
  // get without the copy: hands `visit(context, value)` a view of what get would give (none:
  // absent) while the transaction's locks are held, with get's reads and errors. `visit` must
  // not use the transaction. Nothing when the engine has no such form (the default).
  using ValueVisit = void (*)(void*, std::optional<ByteView>);
  virtual std::optional<CoreResult<void>> read_value(ByteView key, void* context, ValueVisit visit);
  // get(key) and, when it finds no value, `before(context)` and then write_view(key, value),
  // with the reads, writes and errors of those steps in that order: whether it wrote (false: the
  // key has a value; nothing else done). `before` runs under the transaction's locks and must
  // not use the transaction. Nothing when the engine has no such form (the default).
  virtual std::optional<CoreResult<bool>> put_if_absent(ByteView key, ByteView value, void* context,
                                                        BeforeWrite before);
  // get of each of `keys` (ascending, distinct) with get's reads and errors, the values into
  // `out` (resized to match), own writes found by one walk of the write set under one hold of
  // the transaction's lock. Nothing when the engine has no such walk (the default): the caller
  // gets each key in turn.
  virtual std::optional<CoreResult<void>> get_ascending(std::span<const ByteView> keys,
                                                        std::vector<std::optional<Bytes>>& out);
  // Paged key search over this transaction's scans (see key_search.h).
  virtual CoreResult<KeySearchPage> search(const KeySearchRequest& request);
  virtual CoreResult<KeySearchPage> search_with_cancel(const KeySearchRequest& request,
                                                       const SearchCancelFlag& cancel);
  // Both end the transaction on every path, also when they fail or are refused: afterwards
  // every operation gives TxnClosed and the writes are gone. TxnClosed when already finished
  // or a cursor is open.
  virtual CoreResult<void> commit() = 0;
  virtual CoreResult<void> rollback() = 0;
  // The store's counter allocator while the transaction is open, else null (the default).
  virtual CounterAllocator* counters() { return nullptr; }
  // As EngineTransaction::own_write. Default: none.
  virtual std::optional<std::optional<Bytes>> own_write(ByteView) { return std::nullopt; }
  // KvTransaction::overwrite_own. Default: declined.
  using OwnOverwrite = bool (*)(void*, ByteView own, std::span<uint8_t> out);
  virtual OwnOverwriteOutcome overwrite_own(ByteView, void*, OwnOverwrite) {
    return OwnOverwriteOutcome::Declined;
  }
};

}  // namespace morvel
