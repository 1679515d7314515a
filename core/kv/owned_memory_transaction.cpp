#include "core/kv/owned_memory_transaction.h"

#include "core/kv/owned_txn_state.h"

namespace morvel {
namespace {

// The state record and the snapshot registration, shared by the handle and its cursor.
struct SharedState {
  Mutex<OwnedTxnState> state{LockMessage{"owned memory transaction mutex poisoned"}};
  SnapshotLease snapshot;  // touched only under `state`'s lock
};

class MemoryOwnedScanCursor final : public OwnedScanCursor {
 public:
  MemoryOwnedScanCursor(ScanBounds bounds, GateEntry gate, std::shared_ptr<MemoryKv> store,
                        std::shared_ptr<SharedState> shared)
      : bounds_(std::move(bounds)),
        gate_(std::move(gate)),
        store_(std::move(store)),
        shared_(std::move(shared)) {}
  ~MemoryOwnedScanCursor() override { finish(/*ignore_poison=*/true); }

  CoreResult<std::optional<KvPair>> next() override {
    auto r = next_entry();
    if (!r) return unexpected(std::move(r).error());
    if (!r->has_value()) return std::nullopt;
    KvEntry& e = **r;
    return KvPair{std::move(e.first), std::move(*e.second)};
  }

  CoreResult<std::optional<KvEntry>> next_entry() override;
  CoreResult<void> drain(std::vector<KvPair>& out) override;

  CoreResult<void> close() override {
    finish(false);
    return {};
  }

 private:
  void finish(bool ignore_poison) {
    if (gate_.left()) return;
    gate_.leave();
    mark_cursor_closed(shared_->state, ignore_poison);
  }

  struct Candidate {
    Bytes key;
    std::optional<Bytes> value;
  };

  ScanBounds bounds_;
  GateEntry gate_;
  std::shared_ptr<MemoryKv> store_;
  std::shared_ptr<SharedState> shared_;
  std::optional<Bytes> last_key_;
  // The position in the committed map, kept between calls: commits wait for the gate this
  // cursor holds, so the map cannot change while it is open. Unset until the first call.
  std::optional<CommittedMap::const_iterator> cit_;
  std::optional<uint64_t> snapshot_;
  bool read_only_ = false;
};

CoreResult<std::optional<KvEntry>> MemoryOwnedScanCursor::next_entry() {
  while (true) {
    if (gate_.left()) return std::nullopt;
    if (!snapshot_) {
      auto st = shared_->state.lock_or_throw();
      snapshot_ = st->snapshot_seq;
      read_only_ = st->mode == TxnMode::ReadOnly;
    }
    const uint64_t snapshot = *snapshot_;

    // Committed candidate: from the kept position, under a short read lock.
    std::optional<Candidate> committed;
    std::vector<Bytes> changed;  // keys passed over because they changed after the snapshot
    {
      auto data = store_->committed().read_or_throw();
      if (!cit_) cit_ = data->map.lower_bound(bounds_.start);
      auto& it = *cit_;
      for (; it != data->map.cend() && bounds_.admits(as_bytes(it->first)); ++it) {
        if (it->second.version > snapshot) {
          // Absent at the snapshot: skipping it is the snapshot's own view.
          if (!it->second.absent_at(snapshot))
            changed.emplace_back(it->first.begin(), it->first.end());
          continue;
        }
        if (!it->second.value) continue;  // deletion kept for conflict checks
        committed = Candidate{Bytes(it->first.begin(), it->first.end()), it->second.value};
        break;
      }
    }

    // The write set, the refusal check and the read set under one lock.
    std::optional<Candidate> written;
    int order = 0;
    {
      auto st = shared_->state.lock_or_throw();
      // Keys changed after the snapshot are recorded so that commit reports the conflict
      // rather than accepting a view that missed them (own writes shadow them anyway).
      for (Bytes& k : changed) {
        if (st->write_set.contains(k)) continue;
        st->stale_read = true;
        st->read_set.insert(std::move(k));
      }
      if (!st->write_set.empty()) {
        auto it = last_key_ ? st->write_set.upper_bound(*last_key_)
                            : st->write_set.lower_bound(bounds_.start);
        if (it != st->write_set.end() && bounds_.admits(it->first)) {
          written = Candidate{Bytes(it->first.begin(), it->first.end()), it->owned_value()};
        }
      }
      order = committed && written ? compare_bytes(committed->key, written->key) : 0;
      if (committed && (!written || order <= 0)) {
        if (st->finished != 0 || !st->cursor_open) return unexpected(CoreError::TxnClosed{});
        // A read-only transaction never validates its reads.
        if (!read_only_) record_read(st->read_set, committed->key);
      }
    }

    if (!committed && !written) {
      finish(false);
      return std::nullopt;
    }
    Candidate emit;
    if (committed && (!written || order <= 0)) {
      ++*cit_;  // the committed entry is taken (or shadowed by the write set)
      emit = (written && order == 0) ? std::move(*written) : std::move(*committed);
    } else {
      emit = std::move(*written);
    }
    last_key_ = emit.key;
    if (!emit.value) continue;  // deleted in the write set
    return KvEntry{std::move(emit.key), std::move(emit.value)};
  }
}

// The steps of next_entry, many per hold of the locks, taken in the order `get` takes them.
// While the cursor is open the write set cannot change (writes are refused) and the committed
// map cannot either (commits wait for the gate it holds), so both positions carry across steps.
CoreResult<void> MemoryOwnedScanCursor::drain(std::vector<KvPair>& out) {
  constexpr size_t kStepsPerHold = 1024;
  while (!gate_.left()) {
    {
      auto st = shared_->state.lock_or_throw();
      if (!snapshot_) {
        snapshot_ = st->snapshot_seq;
        read_only_ = st->mode == TxnMode::ReadOnly;
      }
      const uint64_t snapshot = *snapshot_;
      auto data = store_->committed().read_or_throw();
      if (!cit_) cit_ = data->map.lower_bound(bounds_.start);
      auto& it = *cit_;
      const WriteSet& writes = st->write_set;
      auto wit = last_key_ ? writes.upper_bound(*last_key_) : writes.lower_bound(bounds_.start);
      ByteView taken;  // the last key taken in this hold (the empty key is a key too)
      bool took = false, ended = false;
      for (size_t step = 0; step < kStepsPerHold; ++step) {
        const std::pair<const std::string, CommittedEntry>* committed = nullptr;
        for (; it != data->map.cend() && bounds_.admits(as_bytes(it->first)); ++it) {
          const ByteView key = as_bytes(it->first);
          if (it->second.version > snapshot) {
            // Changed after the snapshot: the commit must report the conflict (see next_entry).
            if (!it->second.absent_at(snapshot) && !writes.contains(key)) {
              st->stale_read = true;
              st->read_set.insert(key);
            }
            continue;
          }
          if (!it->second.value) continue;
          committed = &*it;
          break;
        }
        const bool have_written = wit != writes.end() && bounds_.admits(wit->first);
        if (!committed && !have_written) {
          ended = true;
          break;
        }
        const int order =
            committed && have_written ? compare_bytes(as_bytes(committed->first), wit->first) : 0;
        std::optional<ByteView> value;
        if (committed && (!have_written || order <= 0)) {
          if (st->finished != 0 || !st->cursor_open) return unexpected(CoreError::TxnClosed{});
          if (!read_only_) record_read(st->read_set, as_bytes(committed->first));
          ++it;
          if (have_written && order == 0) {
            taken = wit->first;
            value = wit->second;
            ++wit;
          } else {
            taken = as_bytes(committed->first);
            value = ByteView(*committed->second.value);
          }
        } else {
          taken = wit->first;
          value = wit->second;
          ++wit;
        }
        took = true;
        if (value) {
          out.emplace_back(Bytes(taken.begin(), taken.end()), Bytes(value->begin(), value->end()));
        }
      }
      if (took) last_key_ = Bytes(taken.begin(), taken.end());
      if (!ended) continue;
    }
    finish(false);
    return {};
  }
  return {};
}

class OwnedMemoryTransaction final : public OwnedTxnHandle {
 public:
  OwnedMemoryTransaction(std::shared_ptr<MemoryKv> store, TxnMode mode)
      : store_(std::move(store)), shared_(std::make_shared<SharedState>()) {
    auto st = shared_->state.lock_or_throw();
    st->txn_id = store_->take_txn_id();
    shared_->snapshot = store_->acquire_snapshot();
    st->snapshot_seq = shared_->snapshot.version();
    st->mode = mode;
    id_ = st->txn_id;
    mode_ = mode;
  }
  // Release drops the references only; an open cursor keeps the state alive and working.
  ~OwnedMemoryTransaction() override = default;

  CoreResult<std::optional<Bytes>> get(ByteView key) override {
    if (!shared_) return unexpected(CoreError::TxnClosed{});
    auto st = shared_->state.lock_or_throw();
    if (st->finished != 0) return unexpected(CoreError::TxnClosed{});
    if (auto it = st->write_set.find(key); it != st->write_set.end()) return it->owned_value();
    auto data = store_->committed().read_or_throw();
    auto it = data->map.find(key);
    if (it == data->map.end()) return std::nullopt;
    if (it->second.version > st->snapshot_seq) {
      // Absent at the snapshot too: a correct read, nothing to record.
      if (it->second.absent_at(st->snapshot_seq)) return std::nullopt;
      // The value the snapshot saw is gone; make the commit fail instead of trusting "absent".
      st->stale_read = true;
      record_read(st->read_set, key);
      return std::nullopt;
    }
    if (!it->second.value) return std::nullopt;
    record_read(st->read_set, key);
    return it->second.value;
  }

  CoreResult<void> commit() override {
    if (!shared_) return unexpected(CoreError::TxnClosed{});
    auto shared = std::move(shared_);  // consumed on every path
    CommitInput in = MORVEL_TRY(take_commit_input(shared->state));
    CoreResult<void> result;
    if (in.stale_read) {
      result = unexpected(CoreError::TxnConflict{});
    } else if (in.mode == TxnMode::ReadWrite && !in.writes.empty()) {
      result = store_->commit_writes(shared->snapshot, in.reads, std::move(in.writes));
    }
    shared->snapshot.release();
    return result;
  }

  CoreResult<void> rollback() override {
    if (!shared_) return unexpected(CoreError::TxnClosed{});
    auto shared = std::move(shared_);
    auto st = shared->state.lock_or_throw();
    MORVEL_TRY_VOID(finish_rollback(*st));
    shared->snapshot.release();
    return {};
  }

 private:
  Mutex<OwnedTxnState>* open_state() override { return shared_ ? &shared_->state : nullptr; }

  CoreResult<std::unique_ptr<OwnedScanCursor>> open_scan(ScanBounds bounds) override {
    if (!shared_) return unexpected(CoreError::TxnClosed{});
    // While a plain scan iterator of the store is open, a committer holding the gate may be
    // waiting for that iterator's read lock, and this thread may be the iterator's holder:
    // waiting here could then never end.
    const auto& gate = store_->snapshot_gate();
    GateEntry entry = store_->any_scan_open() ? gate->enter_now() : gate->enter();
    {
      auto st = shared_->state.lock_or_throw();
      if (st->finished != 0 || st->cursor_open) {
        st.native().unlock();
        entry.leave();
        return unexpected(CoreError::TxnClosed{});
      }
      st->cursor_open = true;
    }
    return std::unique_ptr<OwnedScanCursor>(
        new MemoryOwnedScanCursor(std::move(bounds), std::move(entry), store_, shared_));
  }

  std::shared_ptr<MemoryKv> store_;
  std::shared_ptr<SharedState> shared_;  // null once committed or rolled back
};

}  // namespace

std::unique_ptr<OwnedTransaction> begin_owned_memory_transaction(std::shared_ptr<MemoryKv> store,
                                                                 TxnMode mode) {
  return std::make_unique<OwnedMemoryTransaction>(std::move(store), mode);
}

}  // namespace morvel
