/*
 * Routes store and transaction calls to whichever engine holds the data. A KvStore keeps a shared
 * engine, and a KvTransaction is in one of four forms: a memory transaction, an engine transaction
 * it owns, an owned transaction it borrows, or an ended marker that remembers the mode. Methods
 * try the forms in turn, and data access on an ended one falls through to TxnClosed. Where the
 * underlying transaction offers a shortcut and declines it, the general path built from simpler
 * calls of this class takes over. Only commit and rollback of an engine transaction change the
 * form here.
 */
#include "core/kv/kv_store.h"

#include "core/kv/counter_allocator.h"
#include "core/kv/owned_memory_transaction.h"

namespace morvel {
namespace {

// The in-memory engine behind the KvEngine interface.
class MemoryEngine final : public KvEngine {
 public:
  explicit MemoryEngine(std::shared_ptr<MemoryKv> kv) : kv_(std::move(kv)) {}
  KvTransaction begin(TxnMode mode) override { return KvTransaction(MemoryTransaction(kv_, mode)); }
  CoreResult<std::unique_ptr<OwnedTransaction>> begin_owned_transaction(TxnMode mode) override {
    return begin_owned_memory_transaction(kv_, mode);
  }
  StoreStats io_stats() override {
    const uint64_t used = kv_->used_bytes();
    // The same figure serves as the total and as the key-value share; the index share is reported
    // as 0.
    return MemoryStoreStats{used, used, 0};
  }
  CoreResult<void> checkpoint() override { return {}; }
  const std::shared_ptr<MemoryKv>& kv() const { return kv_; }

 private:
  std::shared_ptr<MemoryKv> kv_;
};

// Each of `keys` read on its own by `get`, for a transaction with no walk of its own.
template <class Get>
CoreResult<void> get_each(std::span<const ByteView> keys, std::vector<std::optional<Bytes>>& out,
                          Get&& get) {
  // Drops whatever the caller left in out and makes out[i] answer keys[i]. The first failing read
  // ends the loop, leaving the later slots absent.
  out.assign(keys.size(), std::nullopt);
  for (size_t i = 0; i < keys.size(); ++i) out[i] = MORVEL_TRY(get(keys[i]));
  return {};
}

}  // namespace

KvStore::KvStore(std::shared_ptr<MemoryKv> memory)
    : engine_(std::make_shared<MemoryEngine>(std::move(memory))) {}
KvStore::KvStore(std::shared_ptr<KvEngine> engine) : engine_(std::move(engine)) {}

KvStore KvStore::in_memory(std::optional<uint64_t> memory_limit) {
  return KvStore(MemoryKv::create(memory_limit));
}

// Null when the store runs on another engine, so callers must test the result before using it.
std::shared_ptr<MemoryKv> KvStore::memory() const {
  auto* m = dynamic_cast<MemoryEngine*>(engine_.get());
  return m ? m->kv() : nullptr;
}

KvTransaction KvStore::begin(TxnMode mode) const { return engine_->begin(mode); }

CoreResult<std::unique_ptr<OwnedTransaction>> KvStore::begin_owned_transaction(TxnMode mode) const {
  return engine_->begin_owned_transaction(mode);
}

// Stores only a pointer: the owned transaction must outlive the adapter, and ending it stays with
// its owner, as commit and rollback here refuse this form.
KvTransaction KvTransaction::borrow_owned(OwnedTransaction& owned) {
  return KvTransaction(Owned{&owned});
}

EngineTransaction* KvTransaction::as_engine() {
  auto* e = std::get_if<std::unique_ptr<EngineTransaction>>(&txn_);
  return e ? e->get() : nullptr;
}

OwnedTransaction* KvTransaction::as_owned() {
  auto* o = std::get_if<Owned>(&txn_);
  return o ? o->txn : nullptr;
}

// An engine transaction has no memory store to give, so it yields null just as an ended one does.
std::shared_ptr<MemoryKv> KvTransaction::memory_account() {
  if (auto* m = as_memory()) return m->store();
  if (auto* o = as_owned()) return owned_memory_store(*o);
  return nullptr;
}

// An ended engine transaction still answers, from the mode saved when commit or rollback replaced
// it.
TxnMode KvTransaction::mode() const {
  struct {
    TxnMode operator()(const MemoryTransaction& t) const { return t.mode(); }
    TxnMode operator()(const std::unique_ptr<EngineTransaction>& t) const { return t->mode(); }
    TxnMode operator()(const Owned& t) const { return t.txn->mode(); }
    TxnMode operator()(const Ended& t) const { return t.mode; }
  } visitor;
  return std::visit(visitor, txn_);
}

CounterAllocator* KvTransaction::counters() {
  if (auto* m = as_memory()) return m->counters();
  if (auto* e = as_engine()) return e->counters();
  if (auto* o = as_owned()) return o->counters();
  return nullptr;
}

std::optional<std::optional<Bytes>> KvTransaction::own_write(ByteView key) {
  if (auto* m = as_memory()) return m->own_write(key);
  if (auto* e = as_engine()) return e->own_write(key);
  if (auto* o = as_owned()) return o->own_write(key);
  return std::nullopt;
}

// Tells whether a key seen at the snapshot is absent from the newest state. Without a counter
// allocator this can't be asked, and the answer is false.
CoreResult<bool> KvTransaction::deleted_after_snapshot(ByteView key) {
  CounterAllocator* c = counters();
  // The outer optional is what counts: an own delete is also an own write, and then the
  // transaction's view of the key comes from itself, not from a later deletion elsewhere.
  if (c == nullptr || own_write(key)) return false;
  const std::optional<Bytes> newest = MORVEL_TRY(c->newest(key));
  return !newest;
}

OwnOverwriteOutcome KvTransaction::overwrite_own(ByteView key, void* context,
                                                 OwnedTransaction::OwnOverwrite next) {
  if (auto* o = as_owned()) return o->overwrite_own(key, context, next);
  return OwnOverwriteOutcome::Declined;
}

CoreResult<std::optional<Bytes>> KvTransaction::get(ByteView key) {
  if (auto* m = as_memory()) return m->get(key);
  if (auto* e = as_engine()) return e->get(key);
  if (auto* o = as_owned()) return o->get(key);
  return unexpected(CoreError::TxnClosed{});
}

CoreResult<void> KvTransaction::read_value(ByteView key, void* context, ValueVisit visit) {
  if (auto* o = as_owned()) {
    // An empty outer optional means the owned transaction declined and the plain get below must
    // run; a present one is the final result, error included.
    if (auto read = o->read_value(key, context, visit)) return std::move(*read);
  }
  const std::optional<Bytes> value = MORVEL_TRY(get(key));
  // The view points into the local value, so the visitor must copy what it wants to keep after it
  // returns. A missing key is still visited, with nothing.
  visit(context, value ? std::optional<ByteView>(*value) : std::nullopt);
  return {};
}

CoreResult<void> KvTransaction::get_ascending(std::span<const ByteView> keys,
                                              std::vector<std::optional<Bytes>>& out) {
  if (auto* m = as_memory()) return m->get_ascending(keys, out);
  if (auto* e = as_engine()) return e->get_ascending(keys, out);
  if (auto* o = as_owned()) {
    if (auto read = o->get_ascending(keys, out)) return std::move(*read);
    return get_each(keys, out, [&](ByteView key) { return o->get(key); });
  }
  return unexpected(CoreError::TxnClosed{});
}

CoreResult<void> KvTransaction::put(Bytes key, Bytes value) {
  if (auto* m = as_memory()) return m->put(key, value);
  if (auto* e = as_engine()) return e->put(std::move(key), std::move(value));
  if (auto* o = as_owned()) return o->put(std::move(key), std::move(value));
  return unexpected(CoreError::TxnClosed{});
}

CoreResult<void> KvTransaction::put_view(ByteView key, ByteView value) {
  if (auto* m = as_memory()) return m->put(key, value);
  if (auto* o = as_owned()) return o->write_view(key, value);
  if (auto* e = as_engine()) return e->put_view(key, value);
  return unexpected(CoreError::TxnClosed{});
}

// Returns true when the value was written and false when the key is taken. The before callback
// runs only once the key is found free, so a refused put leaves its effects undone.
CoreResult<bool> KvTransaction::put_if_absent(ByteView key, ByteView value, void* context,
                                              OwnedTransaction::BeforeWrite before) {
  if (auto* o = as_owned()) {
    if (auto placed = o->put_if_absent(key, value, context, before)) return std::move(*placed);
  }
  const std::optional<Bytes> existing = MORVEL_TRY(get(key));
  // A key deleted since the snapshot (a TRUNCATE restarts the row ids) is free: the write goes
  // ahead and the commit meets that delete as a conflict, as for any key written since.
  if (existing) {
    const bool gone = MORVEL_TRY(deleted_after_snapshot(key));
    if (!gone) return false;
  }
  // Runs ahead of the write, so an error from the callback returns with nothing put for this key.
  MORVEL_TRY_VOID(before(context));
  MORVEL_TRY_VOID(put_view(key, value));
  return true;
}

CoreResult<void> KvTransaction::delete_key_view(ByteView key) {
  if (auto* m = as_memory()) return m->delete_key(key);
  // write_view takes an optional value, and an absent one stands for the delete.
  if (auto* o = as_owned()) return o->write_view(key, std::nullopt);
  if (auto* e = as_engine()) return e->delete_view(key);
  return unexpected(CoreError::TxnClosed{});
}

CoreResult<void> KvTransaction::delete_key(Bytes key) {
  if (auto* m = as_memory()) return m->delete_key(key);
  if (auto* e = as_engine()) return e->delete_key(std::move(key));
  if (auto* o = as_owned()) return o->delete_key(std::move(key));
  return unexpected(CoreError::TxnClosed{});
}

namespace {

// Deletes the keys a scan of [start, end) finds, after the scan is closed: no key is written
// while the scan is open.
template <class Scan, class Delete>
CoreResult<void> delete_scanned_keys(Scan&& scan, Delete&& del) {
  std::vector<Bytes> keys = MORVEL_TRY(scan());
  // Stops at the first failing delete; the deletes made before it remain among the transaction's
  // writes.
  for (Bytes& key : keys) MORVEL_TRY_VOID(del(std::move(key)));
  return {};
}

}  // namespace

CoreResult<void> EngineTransaction::get_ascending(std::span<const ByteView> keys,
                                                  std::vector<std::optional<Bytes>>& out) {
  return get_each(keys, out, [&](ByteView key) { return get(key); });
}

CoreResult<void> EngineTransaction::delete_range(ByteView start, ByteView end) {
  // Checked up front so that a read-only transaction is refused even when the range holds no key
  // and no delete would be tried.
  if (mode() == TxnMode::ReadOnly) return unexpected(CoreError::TxnReadOnly{});
  return delete_scanned_keys(
      [&]() -> CoreResult<std::vector<Bytes>> {
        std::vector<Bytes> keys;
        auto scan = MORVEL_TRY(scan_range(start, end));
        while (auto pair = scan.next()) keys.push_back(std::move(pair->first));
        return keys;
      },
      [&](Bytes key) { return delete_key(std::move(key)); });
}

CoreResult<void> KvTransaction::delete_range(ByteView start, ByteView end) {
  if (auto* m = as_memory()) return m->delete_range(start, end);
  if (auto* e = as_engine()) return e->delete_range(start, end);
  if (auto* o = as_owned()) {
    return delete_scanned_keys(
        [&]() -> CoreResult<std::vector<Bytes>> {
          std::vector<Bytes> keys;
          // An empty or reversed range, such as start `b` with end `a`, opens no cursor and
          // deletes nothing.
          if (compare_bytes(start, end) >= 0) return keys;
          auto cursor = MORVEL_TRY(o->scan_range(start, end));
          for (;;) {
            auto pair = MORVEL_TRY(cursor->next());
            if (!pair) break;
            keys.push_back(std::move(pair->first));
          }
          // Closed before the keys are returned, so a close error fails the call while nothing has
          // been deleted yet.
          MORVEL_TRY_VOID(cursor->close());
          return keys;
        },
        [&](Bytes key) { return o->delete_key(std::move(key)); });
  }
  return unexpected(CoreError::TxnClosed{});
}

CoreResult<KvScanIterator> KvTransaction::scan_prefix(ByteView prefix) {
  if (auto* m = as_memory()) return m->scan_prefix(prefix);
  if (auto* e = as_engine()) return e->scan_prefix(prefix);
  if (auto* o = as_owned()) {
    // Batches are tried first; when none are offered, the cursor is drained into a list, which
    // holds the whole result in memory and reports scan errors here rather than during iteration.
    if (auto batches = open_owned_memory_batches(*o, ScanBounds::for_prefix(prefix))) {
      return std::move(*batches);
    }
    auto cursor = MORVEL_TRY(o->scan_prefix(prefix));
    return KvScanIterator::from_pairs(MORVEL_TRY(collect_owned_scan(std::move(cursor))));
  }
  return unexpected(CoreError::TxnClosed{});
}

CoreResult<KvScanIterator> KvTransaction::scan_range(ByteView start, ByteView end) {
  if (auto* m = as_memory()) return m->scan_range(start, end);
  if (auto* e = as_engine()) return e->scan_range(start, end);
  if (auto* o = as_owned()) {
    if (auto batches = open_owned_memory_batches(*o, ScanBounds::for_range(start, end))) {
      return std::move(*batches);
    }
    auto cursor = MORVEL_TRY(o->scan_range(start, end));
    return KvScanIterator::from_pairs(MORVEL_TRY(collect_owned_scan(std::move(cursor))));
  }
  return unexpected(CoreError::TxnClosed{});
}

// Memory transactions, and owned ones that offer no stream, get the ordinary scan_range. A caller
// checks status() at the end in either case, since it reports success for forms that do not
// stream.
CoreResult<KvScanIterator> KvTransaction::scan_range_streaming(ByteView start, ByteView end) {
  if (auto* e = as_engine()) return e->scan_range_streaming(start, end);
  if (auto* o = as_owned()) {
    if (auto streamed = o->open_plain_stream(start, end)) return std::move(*streamed);
  }
  return scan_range(start, end);
}

// Each form may answer directly; an empty outer optional sends the call to a scan of which just
// one pair is read. A present outer with an absent key means the range is empty.
CoreResult<std::optional<Bytes>> KvTransaction::first_key(ByteView start, ByteView end) {
  if (auto* o = as_owned()) {
    if (auto found = o->first_key(start, end)) return std::move(*found);
  } else if (auto* m = as_memory()) {
    if (auto found = m->first_key(start, end)) return std::move(*found);
  } else if (auto* e = as_engine()) {
    if (auto found = e->first_key(start, end)) return std::move(*found);
  }
  KvScanIterator scan = MORVEL_TRY(scan_range_streaming(start, end));
  std::optional<Bytes> key;
  // Copied because the view is tied to the iterator, which is destroyed on return.
  if (const auto pair = scan.next_view()) key.emplace(pair->first.begin(), pair->first.end());
  // A stream that failed looks like one that ended, so without this check a read error would be
  // reported as an empty range.
  MORVEL_TRY_VOID(scan.status());
  return key;
}

// Gives the index of the first range, in the order passed, that holds a key. If only the last of
// three does, the result is 2; if none does, it is 3, the number of ranges, which callers must
// tell apart from an index.
CoreResult<size_t> KvTransaction::first_range_with_key(std::span<const KeyRange> ranges) {
  if (auto* m = as_memory()) {
    if (auto merged = m->first_range_with_key(ranges)) return std::move(*merged);
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    const std::optional<Bytes> key = MORVEL_TRY(first_key(ranges[i].start, ranges[i].end));
    if (key) return i;
  }
  return ranges.size();
}

// Visits keys in ascending order by restarting first_key just above the last one found, and
// returns how many were visited. A limit of 0 reads nothing.
CoreResult<size_t> KvTransaction::first_keys(ByteView start, ByteView end, size_t limit,
                                             void* context, KeyVisit visit) {
  if (auto* o = as_owned()) {
    if (auto found = o->first_keys(start, end, limit, context, visit)) return std::move(*found);
  }
  Bytes from(start.begin(), start.end());
  size_t found = 0;
  while (found < limit) {
    std::optional<Bytes> key = MORVEL_TRY(first_key(from, end));
    if (!key) break;
    // Counted before the visit, so the key on which the visitor stops is included: with keys a, b,
    // c and a stop at b, the result is 2.
    ++found;
    if (!visit(context, *key)) break;
    from = std::move(*key);
    from.push_back(0);  // the smallest key above the one found
  }
  return found;
}

// Visits keys as first_keys does, but if none is found it claims the range by writing the claim's
// key. The flag is cleared first and, on the path below, set only after each write succeeded, so
// it stays false on an error.
CoreResult<size_t> KvTransaction::first_keys_or_claim(ByteView start, ByteView end, size_t limit,
                                                      void* context, KeyVisit visit,
                                                      const OwnedTransaction::RangeClaim& claim,
                                                      bool& claimed) {
  claimed = false;
  if (auto* o = as_owned()) {
    if (auto found = o->first_keys_or_claim(start, end, limit, context, visit, claim, claimed)) {
      return std::move(*found);
    }
  }
  const size_t found = MORVEL_TRY(first_keys(start, end, limit, context, visit));
  if (found != 0) return found;
  // The tombstone delete comes first, then the callback, then the put. An error at one step skips
  // the later ones but does not take back the earlier ones.
  MORVEL_TRY_VOID(delete_key_view(claim.tombstone));
  MORVEL_TRY_VOID(claim.before(claim.context));
  MORVEL_TRY_VOID(put_view(claim.key, claim.value));
  claimed = true;
  return found;
}

namespace {
// Both commit and rollback give this error for a borrowed transaction, which leaves it open for
// its owner to end.
CoreError owned_terminal_refusal() {
  return CoreError::InvalidParameter{"owned_transaction_adapter",
                                     "terminal ownership belongs to OwnedTransactionSession"};
}
}  // namespace

CoreResult<void> KvTransaction::commit() {
  if (auto* m = as_memory()) return m->commit();
  if (as_engine() != nullptr) {
    // Moved out first, because assigning Ended destroys what txn_ holds. The handle is already
    // ended when the engine commits, so even a failed commit can't be retried: the next one gets
    // TxnClosed.
    std::unique_ptr<EngineTransaction> txn =
        std::move(std::get<std::unique_ptr<EngineTransaction>>(txn_));
    txn_ = Ended{txn->mode()};
    return txn->commit();
  }
  if (as_owned()) return unexpected(owned_terminal_refusal());
  return unexpected(CoreError::TxnClosed{});
}

CoreResult<void> KvTransaction::rollback() {
  if (auto* m = as_memory()) return m->rollback();
  if (auto* e = as_engine()) {
    // The mode is read before the assignment destroys the engine transaction; e must not be used
    // after this.
    txn_ = Ended{e->mode()};  // the engine transaction's writes are dropped with it
    return {};
  }
  if (as_owned()) return unexpected(owned_terminal_refusal());
  return unexpected(CoreError::TxnClosed{});
}

// Takes over the cursor and gives back the pairs only if both the drain and the close succeed, so
// a partly read scan is never returned as a whole one.
CoreResult<std::vector<KvPair>> collect_owned_scan(std::unique_ptr<OwnedScanCursor> cursor) {
  std::vector<KvPair> pairs;
  MORVEL_TRY_VOID(cursor->drain(pairs));
  MORVEL_TRY_VOID(cursor->close());
  return pairs;
}

}  // namespace morvel
