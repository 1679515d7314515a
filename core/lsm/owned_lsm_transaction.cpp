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

// One table's share of a scan and the entry it offers the merge.
struct TableCursor {
  TableScanCursor scan;
  const SstableEntryView* peek = nullptr;  // the next key's newest visible version
};

// One memtable's share of a scan, walked in place: the scan holds the snapshot gate, so the
// map cannot change under it.
struct MemCursor {
  const VersionMap* map = nullptr;
  VersionMap::const_iterator it;
  std::optional<VersionMap::Version> peek;  // the next key's newest visible version
};

bool newer_version(uint64_t seq, uint64_t ord, uint64_t than_seq, uint64_t than_ord) {
  return seq > than_seq || (seq == than_seq && ord > than_ord);
}

// A streaming merge of the memtables, the tables and the transaction's write set. Every
// source keeps its position between calls; each call takes the transaction's lock once.
class LsmOwnedScanCursor final : public OwnedScanCursor {
 public:
  LsmOwnedScanCursor(ScanBounds bounds, std::vector<MemCursor> mems,
                     std::vector<std::shared_ptr<ImmutableMemtable>> keep,
                     std::vector<TableCursor> tables, GateEntry gate,
                     std::shared_ptr<SharedState> shared, uint64_t snapshot)
      : bounds_(std::move(bounds)),
        mems_(std::move(mems)),
        keep_(std::move(keep)),
        tables_(std::move(tables)),
        gate_(std::move(gate)),
        shared_(std::move(shared)),
        snapshot_(snapshot) {}
  ~LsmOwnedScanCursor() override { finish(/*ignore_poison=*/true); }

  CoreResult<std::optional<KvPair>> next() override {
    while (true) {
      auto r = next_entry();
      if (!r) return unexpected(std::move(r).error());
      if (!r->has_value()) return std::nullopt;
      if ((*r)->second) return KvPair{std::move((*r)->first), std::move(*(*r)->second)};
    }
  }

  CoreResult<std::optional<KvEntry>> next_entry() override;

  CoreResult<void> close() override {
    finish(false);
    return {};
  }

 private:
  void finish(bool ignore_poison) {
    if (done_) return;
    done_ = true;
    gate_.leave();
    mark_cursor_closed(shared_->state, ignore_poison);
  }
  bool in_range(ByteView key) const {
    return compare_bytes(key, bounds_.start) >= 0 && bounds_.admits(key);
  }
  void fill_mem(MemCursor& m);
  CoreResult<void> fill_peek(TableCursor& t);

  ScanBounds bounds_;
  std::vector<MemCursor> mems_;
  std::vector<std::shared_ptr<ImmutableMemtable>> keep_;
  std::vector<TableCursor> tables_;
  GateEntry gate_;
  std::shared_ptr<SharedState> shared_;
  uint64_t snapshot_ = 0;
  std::optional<Bytes> last_key_;
  std::vector<size_t> holders_;  // sources whose next key is the candidate: mems_, then tables_
  bool consults_write_set_ = false;
  bool done_ = false;
};

void LsmOwnedScanCursor::fill_mem(MemCursor& m) {
  if (m.peek) return;
  m.peek = versions_next_visible(*m.map, m.it, snapshot_,
                                 [&](ByteView key) { return !bounds_.admits(key); });
}

CoreResult<void> LsmOwnedScanCursor::fill_peek(TableCursor& t) {
  if (t.peek || t.scan.exhausted) return {};
  t.peek = MORVEL_TRY(
      t.scan.next(*shared_->store, bounds_.start, bounds_.end, bounds_.prefix, snapshot_));
  return {};
}

CoreResult<std::optional<KvEntry>> LsmOwnedScanCursor::next_entry() {
  if (done_) return std::nullopt;
  // The smallest next key of the committed sources, and which of them hold it.
  std::optional<ByteView> candidate;
  holders_.clear();
  auto consider = [&](ByteView key, size_t source) {
    const int c = candidate ? key_order(key, *candidate) : -1;
    if (c < 0) {
      candidate = key;
      holders_.clear();
    }
    if (c <= 0) holders_.push_back(source);
  };
  for (size_t i = 0; i < mems_.size(); ++i) {
    fill_mem(mems_[i]);
    if (mems_[i].peek) consider(mems_[i].peek->key, i);
  }
  for (size_t i = 0; i < tables_.size(); ++i) {
    MORVEL_TRY_VOID(fill_peek(tables_[i]));
    if (tables_[i].peek) consider(tables_[i].peek->key, mems_.size() + i);
  }

  std::optional<KvEntry> written;
  std::optional<Bytes> key;
  bool sources_hold_key = candidate.has_value();
  {
    auto st = shared_->state.lock_or_throw();
    if (st->finished != 0 || !st->cursor_open) return unexpected(CoreError::TxnClosed{});
    if (!st->write_set.empty()) {
      consults_write_set_ = true;
      auto it = last_key_ ? st->write_set.upper_bound(*last_key_)
                          : st->write_set.lower_bound(bounds_.start);
      if (it != st->write_set.end() && in_range(it->first)) {
        const int c = candidate ? compare_bytes(it->first, *candidate) : -1;
        if (c <= 0) {
          written = KvEntry{Bytes(it->first.begin(), it->first.end()), it->owned_value()};
          sources_hold_key = c == 0;
        }
      }
    }
    if (written) {
      key = written->first;
    } else if (candidate) {
      key = Bytes(candidate->begin(), candidate->end());
    }
    // A read-only transaction never validates its reads.
    if (key && st->mode != TxnMode::ReadOnly) record_read(st->read_set, *key);
  }
  if (!key) {
    finish(false);
    return std::nullopt;
  }

  // Take the key from every source that holds it; the newest version is the answer.
  std::optional<Bytes> value;
  bool have = false;
  uint64_t best_seq = 0, best_ord = 0;
  if (!sources_hold_key) holders_.clear();  // a written key before every source's next one
  for (size_t source : holders_) {
    if (source < mems_.size()) {
      MemCursor& m = mems_[source];
      if (!have || newer_version(m.peek->seq, m.peek->ord, best_seq, best_ord)) {
        have = true;
        best_seq = m.peek->seq;
        best_ord = m.peek->ord;
        value.reset();
        if (m.peek->value) value.emplace(m.peek->value->begin(), m.peek->value->end());
      }
      m.peek.reset();
    } else {
      TableCursor& t = tables_[source - mems_.size()];
      if (!have || newer_version(t.peek->seq, t.peek->ord, best_seq, best_ord)) {
        have = true;
        best_seq = t.peek->seq;
        best_ord = t.peek->ord;
        value.reset();
        if (t.peek->kind == 0) value.emplace(t.peek->value.begin(), t.peek->value.end());
      }
      t.peek = nullptr;
    }
  }
  if (written) value = std::move(written->second);
  // The last key only positions the write set, which cannot change while the cursor is open.
  if (consults_write_set_) last_key_ = key;
  return KvEntry{std::move(*key), std::move(value)};
}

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
    LsmKv& store = *shared_->store;
    GateEntry entry = store.snapshot_gate()->enter();
    uint64_t snapshot;
    {
      auto st = shared_->state.lock_or_throw();
      if (st->finished != 0 || st->cursor_open) return unexpected(CoreError::TxnClosed{});
      snapshot = st->snapshot_seq;
    }
    std::vector<std::shared_ptr<ImmutableMemtable>> keep;
    std::vector<MemCursor> mems;
    for (const VersionMap* map : store.gated_memtables(keep)) {
      mems.push_back(MemCursor{map, map->seek(bounds.start, UINT64_MAX, UINT64_MAX), std::nullopt});
    }
    std::vector<TableCursor> tables;
    for (auto& ref : store.overlapping_tables(bounds)) {
      auto scan = MORVEL_TRY(TableScanCursor::open(store, std::move(ref), bounds.start));
      tables.push_back(TableCursor{std::move(scan)});
    }
    {
      auto st = shared_->state.lock_or_throw();
      if (st->finished != 0 || st->cursor_open) return unexpected(CoreError::TxnClosed{});
      st->cursor_open = true;
    }
    return std::unique_ptr<OwnedScanCursor>(
        new LsmOwnedScanCursor(std::move(bounds), std::move(mems), std::move(keep),
                               std::move(tables), std::move(entry), shared_, snapshot));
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
