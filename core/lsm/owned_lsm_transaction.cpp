#include "core/lsm/owned_lsm_transaction.h"

#include <algorithm>

#include "core/kv/kv_scan_iterator.h"
#include "core/kv/owned_txn_state.h"
#include "core/lsm/key_order.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/sstable_format.h"
#include "core/lsm/table_scan_cursor.h"

namespace morvel::lsm {
namespace {

// The state record and the snapshot registration, shared by the handle and its open scan.
struct SharedState {
  SharedState(std::shared_ptr<LsmKv> s) : store(std::move(s)) {}
  ~SharedState() { store->end_snapshot(snapshot); }
  std::shared_ptr<LsmKv> store;
  uint64_t snapshot = 0;
  Mutex<OwnedTxnState> state{LockMessage{"owned LSM transaction mutex poisoned"}};
};

// A plain scan's side of a read-write owned transaction: the write set as it stood when the
// scan opened (the watch keeps the entries ahead of the scan that writes, savepoint rollbacks
// and the transaction's end change later) and the read set, which gets each key the merge
// reaches while the transaction is open. Each step takes the transaction's lock once.
class OwnedScanSide final : public ScanTxnSide {
 public:
  OwnedScanSide(std::shared_ptr<SharedState> shared, std::shared_ptr<WriteWatch> watch)
      : shared_(std::move(shared)), watch_(std::move(watch)) {}
  ~OwnedScanSide() override {
    forget_write_watch(*shared_->state.lock_ignoring_poison(), watch_.get());
  }

  std::optional<ScanOwnWrite> step(std::optional<ByteView> committed) override {
    auto st = shared_->state.lock_or_throw();
    // What the view holds past the last key taken stays as it was, so the next own write,
    // once found, is good until it is taken.
    if (!next_found_) find_next(*st);
    std::optional<ScanOwnWrite> out;
    ByteView taken;
    if (next_ && (!committed || key_order(next_key_, *committed) <= 0)) {
      out = ScanOwnWrite{next_key_, next_value_};
      taken = next_key_;
      next_found_ = false;
    } else if (committed) {
      taken = *committed;
    } else {
      return std::nullopt;
    }
    if (st->finished == 0) record_read(st->read_set, taken);
    // Entries the scan has passed need no keeping.
    auto& passed = watch_->passed;
    if (passed) {
      passed->assign(taken.begin(), taken.end());
    } else {
      passed.emplace(taken.begin(), taken.end());
    }
    auto& saved = watch_->saved;
    if (!saved.empty()) saved.erase(saved.begin(), saved.upper_bound(*passed));
    return out;
  }

 private:
  // The first entry of the view past the last key taken: the write set's, or what the watch
  // saved in its place (a key written only after the scan opened is passed over).
  void find_next(const OwnedTxnState& st) {
    next_found_ = true;
    next_ = false;
    const WriteWatch& w = *watch_;
    auto it =
        w.passed ? st.write_set.upper_bound(*w.passed) : st.write_set.lower_bound(w.bounds.start);
    auto saved = w.saved.begin();  // every saved key lies ahead of the scan, in its range
    while (true) {
      const bool set_in = it != st.write_set.end() && w.bounds.admits(it->first);
      const bool saved_in = saved != w.saved.end();
      if (!set_in && !saved_in) return;
      const int c = !set_in ? 1 : !saved_in ? -1 : compare_bytes(it->first, saved->first);
      if (c < 0) {
        set_next(it->first, it->second);
        return;
      }
      if (c == 0) ++it;
      const WriteWatch::Saved& s = saved->second;
      if (s.had_entry) {
        set_next(saved->first,
                 s.value ? std::optional<ByteView>(*s.value) : std::optional<ByteView>());
        return;
      }
      ++saved;
    }
  }
  void set_next(ByteView key, std::optional<ByteView> value) {
    next_ = true;
    next_key_.assign(key.begin(), key.end());
    next_value_.reset();
    if (value) {
      next_bytes_.assign(value->begin(), value->end());
      next_value_ = ByteView(next_bytes_);
    }
  }

  std::shared_ptr<SharedState> shared_;  // also keeps the snapshot registered
  std::shared_ptr<WriteWatch> watch_;    // guarded by the transaction's lock
  bool next_found_ = false;
  bool next_ = false;  // next_key_ holds the next own write
  Bytes next_key_;
  Bytes next_bytes_;
  std::optional<ByteView> next_value_;  // views next_bytes_; absent: a deletion
};

// An owned cursor read through the store's streamed scan: it holds the sources the store had
// when it opened (memtables and tables), not the snapshot gate, so other transactions commit,
// and memtables are flushed, while it is open; it reads its snapshot throughout.
class LsmStreamedScanCursor final : public OwnedScanCursor {
 public:
  // `stream` is the opened scan, or the error its opening met: a table read that fails is
  // reported by the first next(), as for a scan that reaches it later.
  LsmStreamedScanCursor(CoreResult<std::unique_ptr<KvScanStream>> stream, ScanBounds bounds,
                        std::shared_ptr<SharedState> shared)
      : bounds_(std::move(bounds)), shared_(std::move(shared)) {
    if (stream) {
      stream_ = std::move(*stream);
    } else {
      failure_ = std::move(stream).error();
    }
  }
  ~LsmStreamedScanCursor() override { finish(/*ignore_poison=*/true); }

  CoreResult<std::optional<KvPair>> next() override {
    if (done_) return std::nullopt;
    if (failure_) {
      CoreError failure = std::move(*failure_);
      failure_.reset();
      finish(false);
      return unexpected(std::move(failure));
    }
    auto pair = stream_->next_view();
    if (!pair || !bounds_.admits(pair->first)) {
      CoreResult<void> status = stream_->status();
      finish(false);
      if (!status) return unexpected(std::move(status).error());
      return std::nullopt;
    }
    return KvPair{Bytes(pair->first.begin(), pair->first.end()),
                  Bytes(pair->second.begin(), pair->second.end())};
  }

  CoreResult<std::optional<KvEntry>> next_entry() override {
    auto pair = MORVEL_TRY(next());
    if (!pair) return std::nullopt;
    return KvEntry{std::move(pair->first), std::move(pair->second)};
  }

  CoreResult<void> close() override {
    finish(false);
    return {};
  }

 private:
  void finish(bool ignore_poison) {
    if (done_) return;
    done_ = true;
    stream_.reset();  // gives the sources (and the transaction's side) back
    mark_cursor_closed(shared_->state, ignore_poison);
  }

  std::unique_ptr<KvScanStream> stream_;
  std::optional<CoreError> failure_;
  ScanBounds bounds_;
  std::shared_ptr<SharedState> shared_;
  bool done_ = false;
};

class OwnedLsmTransaction final : public OwnedTxnHandle {
 public:
  OwnedLsmTransaction(std::shared_ptr<LsmKv> store, TxnMode mode)
      : shared_(std::make_shared<SharedState>(std::move(store))) {
    auto st = shared_->state.lock_or_throw();
    st->txn_id = shared_->store->take_txn_id();
    shared_->snapshot = shared_->store->begin_snapshot();
    st->snapshot_seq = shared_->snapshot;
    st->mode = mode;
    id_ = st->txn_id;
    mode_ = mode;
  }

  CoreResult<std::optional<Bytes>> get(ByteView key) override {
    if (!shared_) return unexpected(CoreError::TxnClosed{});
    auto st = shared_->state.lock_or_throw();
    if (st->finished != 0) return unexpected(CoreError::TxnClosed{});
    if (auto it = st->write_set.find(key); it != st->write_set.end()) return it->owned_value();
    auto v = MORVEL_TRY(shared_->store->get_at_snapshot(key, st->snapshot_seq));
    if (st->mode != TxnMode::ReadOnly) record_read(st->read_set, key);
    if (!v) return std::optional<Bytes>{};
    return std::move(v->value);
  }

  CoreResult<std::unique_ptr<OwnedScanCursor>> scan_prefix(ByteView prefix) override {
    ScanBounds b = ScanBounds::for_prefix(prefix);
    Bytes end = prefix_successor(prefix);
    if (!end.empty()) b.end = std::move(end);
    return open_scan(std::move(b));
  }

  std::optional<CoreResult<KvScanIterator>> open_plain_stream(ByteView start,
                                                              ByteView end) override {
    return open_stream(start, end);
  }

  CoreResult<void> commit() override {
    if (!shared_) return unexpected(CoreError::TxnClosed{});
    auto shared = std::move(shared_);  // consumed on every path
    CommitInput in = MORVEL_TRY(take_commit_input(shared->state));
    if (in.mode == TxnMode::ReadOnly || in.writes.empty()) return {};
    return shared->store->commit(in.snapshot_seq, in.reads, std::move(in.writes));
  }

  CoreResult<void> rollback() override {
    if (!shared_) return unexpected(CoreError::TxnClosed{});
    auto shared = std::move(shared_);
    auto st = shared->state.lock_or_throw();
    return finish_rollback(*st);
  }

  CounterAllocator* counters() override { return shared_ ? &shared_->store->counters() : nullptr; }

 private:
  Mutex<OwnedTxnState>* open_state() override { return shared_ ? &shared_->state : nullptr; }

  CoreResult<std::unique_ptr<OwnedScanCursor>> open_scan(ScanBounds bounds) override {
    if (!shared_) return unexpected(CoreError::TxnClosed{});
    std::unique_ptr<ScanTxnSide> side;
    uint64_t snapshot;
    {
      auto st = shared_->state.lock_or_throw();
      MORVEL_TRY_VOID(check_idle(*st));
      snapshot = st->snapshot_seq;
      // The side merges the own writes and records the keys read (a read-write transaction).
      if (st->mode != TxnMode::ReadOnly || !st->write_set.empty()) {
        auto watch = std::make_shared<WriteWatch>();
        watch->bounds = bounds;
        st->write_watches.push_back(watch);
        side = std::make_unique<OwnedScanSide>(shared_, std::move(watch));
      }
    }
    std::optional<Bytes> upper = bounds.end;
    if (bounds.prefix) {
      Bytes past = prefix_successor(*bounds.prefix);  // empty: no key is past the prefix
      if (!past.empty() && (!upper || compare_bytes(past, *upper) < 0)) upper = std::move(past);
    }
    auto stream = shared_->store->open_scan_stream(
        bounds.start, upper ? std::optional<ByteView>(*upper) : std::nullopt, snapshot,
        std::move(side));
    {
      auto st = shared_->state.lock_or_throw();
      MORVEL_TRY_VOID(check_idle(*st));
      st->cursor_open = true;
    }
    return std::unique_ptr<OwnedScanCursor>(
        new LsmStreamedScanCursor(std::move(stream), std::move(bounds), shared_));
  }

  // The plain streamed scan: no gate entry and no cursor, so the transaction stays idle and
  // writers of the store go on; it reads at the snapshot from the sources held when it opens.
  CoreResult<KvScanIterator> open_stream(ByteView start, ByteView end) {
    if (!shared_) return unexpected(CoreError::TxnClosed{});
    std::unique_ptr<ScanTxnSide> side;
    uint64_t snapshot;
    {
      auto st = shared_->state.lock_or_throw();
      MORVEL_TRY_VOID(check_idle(*st));
      if (compare_bytes(start, end) >= 0) return KvScanIterator::from_pairs({});
      snapshot = st->snapshot_seq;
      // A read-only transaction has no writes and never validates its reads.
      if (st->mode != TxnMode::ReadOnly) {
        auto watch = std::make_shared<WriteWatch>();
        watch->bounds = ScanBounds::for_range(start, end);
        st->write_watches.push_back(watch);
        side = std::make_unique<OwnedScanSide>(shared_, std::move(watch));
      }
    }
    auto stream =
        MORVEL_TRY(shared_->store->open_scan_stream(start, end, snapshot, std::move(side)));
    return KvScanIterator::from_stream(std::move(stream));
  }

  std::shared_ptr<SharedState> shared_;  // null once committed or rolled back
};

}  // namespace

std::unique_ptr<OwnedTransaction> begin_owned_lsm_transaction(std::shared_ptr<LsmKv> store,
                                                              TxnMode mode) {
  return std::make_unique<OwnedLsmTransaction>(std::move(store), mode);
}

}  // namespace morvel::lsm
