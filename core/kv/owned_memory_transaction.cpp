#include "core/kv/owned_memory_transaction.h"

#include "common/thread_heap.h"
#include "core/kv/owned_txn_state.h"

namespace morvel {
namespace {

// The state record and the snapshot registration, shared by the handle and its cursor.
struct SharedState {
  Mutex<OwnedTxnState> state{LockMessage{"owned memory transaction mutex poisoned"}};
  SnapshotLease snapshot;  // touched only under `state`'s lock
};

// Pairs a scan reads per hold of the locks, and the bytes past which a batch ends sooner: what a
// batch holds in memory (a batch of wide rows would otherwise copy a thousand of them at once).
// A slot whose buffer grew past kScanSlotKept for a wide value gives it back before it is
// refilled, so that the batch's buffers stay near what its pairs hold.
constexpr size_t kScanBatch = 1024;
constexpr size_t kScanBatchBytes = size_t{1} << 20;
constexpr size_t kScanSlotKept = size_t{64} << 10;

// The committed side of a scan's view: the map's entries visible at the snapshot, with the
// values commits saved for the scan (ScanWatch) in place of what the map holds now. Positioned
// on its next entry (`key`/`value`), or ended.
class CommittedView {
 public:
  // `stale` is called with each key that had a value at the snapshot the map no longer holds.
  template <class Stale>
  CommittedView(const CommittedMap& map, ScanWatch& watch, const std::optional<Bytes>& after,
                Stale&& stale)
      : map_(map), watch_(watch), saved_(watch.saved.begin()) {
    it_ = after ? map.upper_bound(*after) : map.lower_bound(watch.bounds.start);
    settle(stale);
  }

  bool ended() const { return ended_; }
  ByteView key() const { return key_; }
  ByteView value() const { return value_; }
  uint64_t stepped() const { return stepped_; }

  template <class Stale>
  void pop(Stale&& stale) {
    if (from_saved_) {
      ++saved_;
      if (map_too_) ++it_;
    } else {
      ++it_;
    }
    settle(stale);
  }

 private:
  template <class Stale>
  void settle(Stale&& stale) {
    const ScanBounds& bounds = watch_.bounds;
    const uint64_t snapshot = watch_.snapshot;
    for (;;) {
      const bool map_in = it_ != map_.end() && bounds.admits(it_.key());
      const bool saved_in = saved_ != watch_.saved.end();  // saved keys all lie in the range
      if (!map_in && !saved_in) {
        ended_ = true;
        return;
      }
      int order = -1;  // map key vs saved key
      if (map_in && saved_in) order = compare_bytes(it_.key(), saved_->first);
      if (!map_in || order >= 0) {
        // What was saved is what the scan would have read when it began, whatever the map
        // holds now.
        const ScanWatch::Saved& s = saved_->second;
        const bool map_too = map_in && order == 0;
        if (!s.value) {
          if (s.stale) stale(saved_->first);
          ++saved_;
          if (map_too) ++it_;
          continue;
        }
        from_saved_ = true;
        map_too_ = map_too;
        key_ = saved_->first;
        value_ = *s.value;
        return;
      }
      ++stepped_;
      const CommittedEntry& entry = it_.entry();
      if (entry.version() > snapshot) {
        if (!entry.absent_at(snapshot)) stale(it_.key());
        ++it_;
        continue;
      }
      if (!entry.has_value()) {
        ++it_;  // deletion kept for conflict checks
        continue;
      }
      from_saved_ = false;
      key_ = it_.key();
      value_ = entry.value();
      return;
    }
  }

  const CommittedMap& map_;
  ScanWatch& watch_;
  CommittedMap::const_iterator it_;
  std::map<Bytes, ScanWatch::Saved, BytesLess>::iterator saved_;
  ByteView key_, value_;
  bool from_saved_ = false, map_too_ = false, ended_ = false;
  uint64_t stepped_ = 0;
};

// The transaction's side: its write set, with the entries saved for the scan (WriteWatch) in
// place of what the set holds now. `value` absent = a delete.
class WrittenView {
 public:
  WrittenView(const WriteSet& writes, WriteWatch* watch, const ScanBounds& bounds,
              const std::optional<Bytes>& after)
      : writes_(writes), watch_(watch), bounds_(bounds) {
    it_ = after ? writes.upper_bound(*after) : writes.lower_bound(bounds.start);
    if (watch_) saved_ = watch_->saved.begin();
    settle();
  }

  bool ended() const { return ended_; }
  ByteView key() const { return key_; }
  const std::optional<ByteView>& value() const { return value_; }

  void pop() {
    if (from_saved_) {
      ++saved_;
      if (set_too_) ++it_;
    } else {
      ++it_;
    }
    settle();
  }

 private:
  void settle() {
    for (;;) {
      const bool set_in = it_ != writes_.end() && bounds_.admits(it_->first);
      const bool saved_in = watch_ && saved_ != watch_->saved.end();
      if (!set_in && !saved_in) {
        ended_ = true;
        return;
      }
      int order = -1;  // set key vs saved key
      if (set_in && saved_in) order = compare_bytes(it_->first, saved_->first);
      if (!set_in || order >= 0) {
        from_saved_ = true;
        set_too_ = set_in && order == 0;
        const WriteWatch::Saved& s = saved_->second;
        if (!s.had_entry) {  // not written when the scan began
          ++saved_;
          if (set_too_) ++it_;
          continue;
        }
        key_ = saved_->first;
        value_ = s.value ? std::optional<ByteView>(*s.value) : std::nullopt;
        return;
      }
      from_saved_ = false;
      key_ = it_->first;
      value_ = it_->second;
      return;
    }
  }

  const WriteSet& writes_;
  WriteWatch* watch_;
  const ScanBounds& bounds_;
  WriteSet::const_iterator it_;
  std::map<Bytes, WriteWatch::Saved, BytesLess>::iterator saved_;
  ByteView key_;
  std::optional<ByteView> value_;
  bool from_saved_ = false, set_too_ = false, ended_ = false;
};

// One streaming scan of an owned in-memory transaction: reads its view in batches of
// kScanBatch pairs, each under one hold of the state lock and the committed read lock, and
// holds neither between batches. Commits save for it what they change ahead of it (ScanWatch),
// so every batch reads the data as it stood when the scan opened. A scan that lets the
// transaction write while it is open also keeps the write set as it stood (WriteWatch).
class MemoryScanReader {
 public:
  // One pair of a batch; `committed`: it came from committed data (the read to record).
  struct Pair {
    Bytes key;
    Bytes value;
    bool committed = false;
  };
  enum class Reads { AtHandOut, InBatch };

  // The caller holds the state lock (`st`) and has checked the transaction is open.
  MemoryScanReader(ScanBounds bounds, std::shared_ptr<MemoryKv> store,
                   std::shared_ptr<SharedState> shared, OwnedTxnState& st, bool watch_writes)
      : store_(std::move(store)), shared_(std::move(shared)) {
    read_only_ = st.mode == TxnMode::ReadOnly;
    watch_ = std::make_shared<ScanWatch>();
    watch_->bounds = bounds;
    watch_->snapshot = st.snapshot_seq;
    if (watch_writes) {
      writes_ = std::make_shared<WriteWatch>();
      writes_->bounds = std::move(bounds);
      st.write_watches.push_back(writes_);
    }
    store_->watch_scan(watch_);
  }
  MemoryScanReader(const MemoryScanReader&) = delete;
  MemoryScanReader& operator=(const MemoryScanReader&) = delete;
  ~MemoryScanReader() { stop(); }

  bool ended() const { return ended_; }

  // Forgets the scan's registrations; idempotent, never throws.
  void stop() noexcept {
    if (stopped_) return;
    stopped_ = true;
    store_->unwatch_scan(watch_.get());
    if (writes_) forget_write_watch(*shared_->state.lock_ignoring_poison(), writes_.get());
  }

  // Replaces out[0, n) with the next batch (n = 0 at the end). With Reads::InBatch the batch's
  // committed keys go to the read set here, and `refuse_closed` fails with TxnClosed (keeping
  // the pairs before it) at a committed pair once the transaction has finished or its cursor
  // was closed, as a cursor step would.
  CoreResult<void> fill(std::vector<Pair>& out, size_t& n, Reads reads, bool refuse_closed) {
    n = 0;
    if (ended_) return {};
    auto st = shared_->state.lock_or_throw();
    const bool live = st->finished == 0;
    auto data = store_->committed().read_or_throw();
    auto stale = [&](ByteView key) {
      // The key had a value at the snapshot that the store no longer holds: the commit must
      // report the conflict rather than accept a view missing it (own writes shadow it).
      if (!live || st->write_set.contains(key)) return;
      st->stale_read = true;
      st->read_set.insert(key);
    };
    CommittedView committed(data->map, *watch_, last_key_, stale);
    WrittenView written(st->write_set, writes_.get(), watch_->bounds, last_key_);
    ByteView taken;
    bool took = false;
    CoreResult<void> result;
    size_t held = 0;
    while (n < kScanBatch && held < kScanBatchBytes) {
      if (committed.ended() && written.ended()) {
        ended_ = true;
        break;
      }
      const int order = committed.ended() ? 1
                        : written.ended() ? -1
                                          : compare_bytes(committed.key(), written.key());
      std::optional<ByteView> value;
      bool from_committed = false;
      if (order <= 0) {
        if (refuse_closed && (st->finished != 0 || !st->cursor_open)) {
          result = unexpected(CoreError::TxnClosed{});
          break;
        }
        if (reads == Reads::InBatch && live && !read_only_) {
          record_read(st->read_set, committed.key());
        }
        if (order == 0) {
          taken = written.key();
          value = written.value();
          written.pop();
        } else {
          taken = committed.key();
          value = committed.value();
          from_committed = true;
        }
        committed.pop(stale);
      } else {
        taken = written.key();
        value = written.value();
        written.pop();
      }
      took = true;
      if (!value) continue;  // deleted in the write set
      if (out.size() == n) out.emplace_back();
      Pair& p = out[n++];
      if (p.value.capacity() > kScanSlotKept && p.value.capacity() > 2 * value->size()) {
        Bytes().swap(p.value);
      }
      p.key.assign(taken.begin(), taken.end());
      p.value.assign(value->begin(), value->end());
      held += taken.size() + value->size();
      // A committed key shadowed by an own write is recorded too (the equal-keys case).
      p.committed = from_committed || order == 0;
    }
    // Slots past a short batch keep what earlier batches put there until refilled: give
    // back the wide buffers now rather than holding them for the rest of the scan.
    for (size_t i = n; i < out.size(); ++i) {
      if (out[i].value.capacity() > kScanSlotKept) Bytes().swap(out[i].value);
    }
    store_->note_streamed(committed.stepped());
    if (took) {
      // Views into the map and the set are still valid here: both locks are held.
      last_key_ = Bytes(taken.begin(), taken.end());
      // What is read is no longer saved for the scan.
      watch_->passed = last_key_;
      watch_->saved.erase(watch_->saved.begin(), watch_->saved.upper_bound(*last_key_));
      if (writes_) {
        writes_->passed = last_key_;
        writes_->saved.erase(writes_->saved.begin(), writes_->saved.upper_bound(*last_key_));
      }
    }
    data.native().unlock();
    st.native().unlock();
    if (ended_) stop();
    return result;
  }

  // Records a handed-out committed key (Reads::AtHandOut): TxnClosed once the transaction has
  // finished or the cursor was closed.
  CoreResult<void> hand_out(const Pair& p) {
    if (!p.committed) return {};
    auto st = shared_->state.lock_or_throw();
    if (st->finished != 0 || !st->cursor_open) return unexpected(CoreError::TxnClosed{});
    if (!read_only_) record_read(st->read_set, p.key);
    return {};
  }

 private:
  std::shared_ptr<MemoryKv> store_;
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<ScanWatch> watch_;
  std::shared_ptr<WriteWatch> writes_;
  std::optional<Bytes> last_key_;  // the last key read (handed out or passed over as deleted)
  bool read_only_ = false;
  bool ended_ = false;
  bool stopped_ = false;
};

class MemoryOwnedScanCursor final : public OwnedScanCursor {
 public:
  MemoryOwnedScanCursor(std::unique_ptr<MemoryScanReader> reader,
                        std::shared_ptr<SharedState> shared)
      : reader_(std::move(reader)), shared_(std::move(shared)) {}
  ~MemoryOwnedScanCursor() override { finish(/*ignore_poison=*/true); }

  CoreResult<std::optional<KvPair>> next() override {
    auto r = next_entry();
    if (!r) return unexpected(std::move(r).error());
    if (!r->has_value()) return std::nullopt;
    KvEntry& e = **r;
    return KvPair{std::move(e.first), std::move(*e.second)};
  }

  CoreResult<std::optional<KvEntry>> next_entry() override {
    if (finished_) return std::nullopt;
    if (pos_ == count_) {
      pos_ = 0;
      MORVEL_TRY_VOID(reader_->fill(batch_, count_, MemoryScanReader::Reads::AtHandOut, false));
      if (count_ == 0) {
        finish(false);
        return std::nullopt;
      }
    }
    MemoryScanReader::Pair& p = batch_[pos_];
    MORVEL_TRY_VOID(reader_->hand_out(p));
    ++pos_;
    return KvEntry{std::move(p.key), std::move(p.value)};
  }

  // Many pairs per hold of the locks; the pairs of a batch already taken are handed out first.
  CoreResult<void> drain(std::vector<KvPair>& out) override {
    while (!finished_ && pos_ < count_) {
      auto p = MORVEL_TRY(next());
      if (!p) return {};
      out.push_back(std::move(*p));
    }
    while (!finished_) {
      pos_ = count_ = 0;
      auto filled = reader_->fill(batch_, count_, MemoryScanReader::Reads::InBatch, true);
      for (size_t i = 0; i < count_; ++i) {
        out.emplace_back(std::move(batch_[i].key), std::move(batch_[i].value));
      }
      count_ = 0;
      if (!filled) return unexpected(std::move(filled).error());
      if (reader_->ended()) finish(false);
    }
    return {};
  }

  CoreResult<void> close() override {
    finish(false);
    return {};
  }

 private:
  void finish(bool ignore_poison) {
    if (finished_) return;
    finished_ = true;
    reader_->stop();
    mark_cursor_closed(shared_->state, ignore_poison);
  }

  std::unique_ptr<MemoryScanReader> reader_;
  std::shared_ptr<SharedState> shared_;
  std::vector<MemoryScanReader::Pair> batch_;
  size_t pos_ = 0, count_ = 0;
  bool finished_ = false;
};

// The plain scan of KvTransaction over an owned in-memory transaction: the same batches, but
// the transaction stays idle (writes, savepoints and its end are allowed while it is open) and
// the scan still shows the transaction's view as it stood when the scan opened. It never fails:
// without a cursor nothing refuses a batch, and the transaction's end leaves the view kept.
class MemoryOwnedStream final : public KvScanStream {
 public:
  explicit MemoryOwnedStream(std::unique_ptr<MemoryScanReader> reader)
      : reader_(std::move(reader)) {}

  std::optional<std::pair<ByteView, ByteView>> next_view() override {
    if (pos_ == count_) {
      pos_ = count_ = 0;
      if (!reader_) return std::nullopt;
      (void)reader_->fill(batch_, count_, MemoryScanReader::Reads::InBatch, false);
      if (count_ == 0) {
        reader_.reset();  // gives back what the scan holds at once
        return std::nullopt;
      }
    }
    const MemoryScanReader::Pair& p = batch_[pos_++];
    return std::pair<ByteView, ByteView>(p.key, p.value);
  }
  CoreResult<void> status() const override { return {}; }

 private:
  std::unique_ptr<MemoryScanReader> reader_;  // null once ended
  std::vector<MemoryScanReader::Pair> batch_;
  size_t pos_ = 0, count_ = 0;
};

// The watch of a first-key walk, kept per thread so that its bounds reuse their buffers instead
// of two allocations a walk. Nothing registers it, so nothing is ever saved into it. A walk
// begun while the thread's is in use (from a visit) takes a watch of its own.
struct FirstKeysWatch {
  ScanWatch watch;
  bool in_use = false;
  class Use {
   public:
    explicit Use(FirstKeysWatch* kept) : kept_(kept) {
      if (kept_ != nullptr) kept_->in_use = true;
    }
    ~Use() {
      if (kept_ != nullptr) kept_->in_use = false;
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    FirstKeysWatch* kept_;
  };
};

class OwnedMemoryTransaction final : public OwnedTxnHandle {
 public:
  OwnedMemoryTransaction(std::shared_ptr<MemoryKv> store, TxnMode mode)
      : store_(std::move(store)), shared_(std::make_shared<SharedState>()) {
    auto st = shared_->state.lock_or_throw();
    st->txn_id = store_->take_txn_id();
    shared_->snapshot = store_->acquire_snapshot();
    st->snapshot_seq = shared_->snapshot.version();
    st->mode = mode;
    if (mode == TxnMode::ReadWrite) {
      st->charge.bind(store_);
      st->undo_charge.bind(store_);
    }
    id_ = st->txn_id;
    mode_ = mode;
  }
  // Release drops the references only; an open cursor keeps the state alive and working.
  ~OwnedMemoryTransaction() override = default;

  const std::shared_ptr<MemoryKv>& store() const { return store_; }

  CoreResult<std::optional<Bytes>> get(ByteView key) override {
    std::optional<Bytes> out;
    MORVEL_TRY_VOID(read_locked(key, [&](std::optional<ByteView> value) {
      if (value) out.emplace(value->begin(), value->end());
    }));
    return out;
  }

  std::optional<CoreResult<void>> read_value(ByteView key, void* context,
                                             ValueVisit visit) override {
    return read_locked(key, [&](std::optional<ByteView> value) { visit(context, value); });
  }

  std::optional<CoreResult<bool>> put_if_absent(ByteView key, ByteView value, void* context,
                                                BeforeWrite before) override {
    using Put = CoreResult<bool>;
    if (!shared_) return Put(unexpected(CoreError::TxnClosed{}));
    auto st = shared_->state.lock_or_throw();
    if (st->finished != 0) return Put(unexpected(CoreError::TxnClosed{}));
    // One search: the place the read finds is where the write goes.
    const WriteSet::Spot at = st->write_set.spot(key);
    if (const WriteEntry* own = at.entry()) {
      if (own->second) return Put(false);
    } else {
      bool has_value = false;
      read_committed(*st, key, [&](std::optional<ByteView> v) { has_value = v.has_value(); });
      if (has_value) return Put(false);
    }
    if (auto ready = before(context); !ready) return Put(unexpected(std::move(ready).error()));
    if (auto wrote = write_at(*st, at, key, value); !wrote) {
      return Put(unexpected(std::move(wrote).error()));
    }
    return Put(true);
  }

  std::optional<CoreResult<void>> get_ascending(std::span<const ByteView> keys,
                                                std::vector<std::optional<Bytes>>& out) override {
    // No key, no get: nothing to refuse.
    if (keys.empty()) {
      out.clear();
      return CoreResult<void>();
    }
    if (!shared_) return CoreResult<void>(unexpected(CoreError::TxnClosed{}));
    auto st = shared_->state.lock_or_throw();
    if (st->finished != 0) return CoreResult<void>(unexpected(CoreError::TxnClosed{}));
    return st->write_set.read_ascending(keys, out,
                                        [&](ByteView key) -> CoreResult<std::optional<Bytes>> {
                                          std::optional<Bytes> value;
                                          read_committed(*st, key, [&](std::optional<ByteView> v) {
                                            if (v) value.emplace(v->begin(), v->end());
                                          });
                                          return value;
                                        });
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

  // One merge step of the committed map and the write set under both locks, as fill()
  // takes the first pair of a batch: no scan registration, nothing saved for later batches.
  std::optional<CoreResult<std::optional<Bytes>>> first_key(ByteView start, ByteView end) override {
    std::optional<Bytes> found;
    auto take = [](void* out, ByteView key) {
      static_cast<std::optional<Bytes>*>(out)->emplace(key.begin(), key.end());
      return true;
    };
    auto walked = walk_first_keys(start, end, 1, &found, take);
    if (!walked) return CoreResult<std::optional<Bytes>>(unexpected(std::move(walked).error()));
    return CoreResult<std::optional<Bytes>>(std::move(found));
  }

  std::optional<CoreResult<size_t>> first_keys(ByteView start, ByteView end, size_t limit,
                                               void* context, KeyVisit visit) override {
    return walk_first_keys(start, end, limit, context, visit);
  }

  std::optional<CoreResult<size_t>> first_keys_or_claim(ByteView start, ByteView end, size_t limit,
                                                        void* context, KeyVisit visit,
                                                        const RangeClaim& claim,
                                                        bool& claimed) override {
    return walk_first_keys(start, end, limit, context, visit, &claim, &claimed);
  }

  CounterAllocator* counters() override { return shared_ ? &store_->counters() : nullptr; }

  CoreResult<KvScanIterator> open_batches(ScanBounds bounds) {
    if (!shared_) return unexpected(CoreError::TxnClosed{});
    auto st = shared_->state.lock_or_throw();
    if (st->finished != 0 || st->cursor_open) return unexpected(CoreError::TxnClosed{});
    auto reader = std::make_unique<MemoryScanReader>(std::move(bounds), store_, shared_, *st,
                                                     /*watch_writes=*/true);
    st.native().unlock();
    return KvScanIterator::from_stream(std::make_unique<MemoryOwnedStream>(std::move(reader)));
  }

 private:
  Mutex<OwnedTxnState>* open_state() override { return shared_ ? &shared_->state : nullptr; }

  CoreResult<std::unique_ptr<OwnedScanCursor>> open_scan(ScanBounds bounds) override {
    if (!shared_) return unexpected(CoreError::TxnClosed{});
    // The cursor holds no gate entry and no lock between its batches: commits of the store go
    // on while it is open (they save for it what it has yet to read).
    auto st = shared_->state.lock_or_throw();
    if (st->finished != 0 || st->cursor_open) return unexpected(CoreError::TxnClosed{});
    st->cursor_open = true;
    // The write set cannot change while the cursor is open (writes are refused).
    auto reader = std::make_unique<MemoryScanReader>(std::move(bounds), store_, shared_, *st,
                                                     /*watch_writes=*/false);
    st.native().unlock();
    return std::unique_ptr<OwnedScanCursor>(new MemoryOwnedScanCursor(std::move(reader), shared_));
  }

  // get's read under both locks, what it finds handed to `take` as a view (none: absent).
  template <class Take>
  CoreResult<void> read_locked(ByteView key, Take&& take) {
    if (!shared_) return unexpected(CoreError::TxnClosed{});
    auto st = shared_->state.lock_or_throw();
    if (st->finished != 0) return unexpected(CoreError::TxnClosed{});
    if (auto it = st->write_set.find(key); it != st->write_set.end()) {
      take(it->second);
      return {};
    }
    read_committed(*st, key, take);
    return {};
  }

  // The committed part of read_locked, for a key the write set does not hold: `st` is the
  // locked state; the committed map's read lock is taken here.
  template <class Take>
  void read_committed(OwnedTxnState& st, ByteView key, Take&& take) {
    auto data = store_->committed().read_or_throw();
    auto it = data->map.find(key);
    if (it == data->map.end()) {
      take(std::nullopt);
      return;
    }
    const CommittedEntry& entry = it.entry();
    if (entry.version() > st.snapshot_seq) {
      // Absent at the snapshot too: a correct read, nothing to record; otherwise the value the
      // snapshot saw is gone, and the commit fails instead of trusting "absent".
      if (!entry.absent_at(st.snapshot_seq)) {
        st.stale_read = true;
        record_read(st.read_set, key);
      }
      take(std::nullopt);
      return;
    }
    if (!entry.has_value()) {
      take(std::nullopt);
      return;
    }
    record_read(st.read_set, key);
    take(entry.value());
  }

  // The merge of first_key going on past each key found, while `visit` takes it and fewer
  // than `limit` are found: the reads and stale marks of that many first_key calls, each from
  // just past the key before.
  CoreResult<size_t> walk_first_keys(ByteView start, ByteView end, size_t limit, void* context,
                                     KeyVisit visit, const RangeClaim* claim = nullptr,
                                     bool* claimed = nullptr) {
    if (claimed != nullptr) *claimed = false;
    if (!shared_) return unexpected(CoreError::TxnClosed{});
    auto st = shared_->state.lock_or_throw();
    if (st->finished != 0 || st->cursor_open) return unexpected(CoreError::TxnClosed{});
    // No search at all: even opening the views could mark keys stale.
    if (limit == 0) return size_t{0};
    const bool record = st->mode != TxnMode::ReadOnly;
    auto data = store_->committed().read_or_throw();
    FirstKeysWatch& kept = thread_heap_object<FirstKeysWatch>();
    std::optional<ScanWatch> own;
    ScanWatch& watch = kept.in_use ? own.emplace() : kept.watch;
    const FirstKeysWatch::Use use(own ? nullptr : &kept);
    // As ScanBounds::for_range gives them, into the buffers of the walk before.
    watch.bounds.start.assign(start.begin(), start.end());
    watch.bounds.prefix.reset();
    if (!watch.bounds.end) watch.bounds.end.emplace();
    watch.bounds.end->assign(end.begin(), end.end());
    watch.snapshot = st->snapshot_seq;
    auto stale = [&](ByteView key) {
      if (st->write_set.contains(key)) return;
      st->stale_read = true;
      st->read_set.insert(key);
    };
    CommittedView committed(data->map, watch, std::nullopt, stale);
    WrittenView written(st->write_set, nullptr, watch.bounds, std::nullopt);
    size_t found = 0;
    while (!committed.ended() || !written.ended()) {
      const int order = committed.ended() ? 1
                        : written.ended() ? -1
                                          : compare_bytes(committed.key(), written.key());
      if (order <= 0 && record) record_read(st->read_set, committed.key());
      const ByteView key = order <= 0 ? committed.key() : written.key();
      // Deleted in the write set: the scan passes over it.
      const bool present = order < 0 || written.value().has_value();
      if (present) {
        ++found;
        // Stopped at the key, as first_key stops: stepping past it could mark keys stale.
        if (!visit(context, key) || found == limit) break;
      }
      if (order <= 0) committed.pop(stale);
      if (order >= 0) written.pop();
    }
    store_->note_streamed(committed.stepped());
    if (claim != nullptr && found == 0) {
      const ByteView tombstone = claim->tombstone;
      MORVEL_TRY_VOID(write_at(*st, st->write_set.spot(tombstone), tombstone, std::nullopt));
      MORVEL_TRY_VOID(claim->before(claim->context));
      MORVEL_TRY_VOID(write_at(*st, st->write_set.spot(claim->key), claim->key, claim->value));
      *claimed = true;
    }
    return found;
  }

  std::shared_ptr<MemoryKv> store_;
  std::shared_ptr<SharedState> shared_;  // null once committed or rolled back
};

}  // namespace

std::unique_ptr<OwnedTransaction> begin_owned_memory_transaction(std::shared_ptr<MemoryKv> store,
                                                                 TxnMode mode) {
  return std::make_unique<OwnedMemoryTransaction>(std::move(store), mode);
}

std::shared_ptr<MemoryKv> owned_memory_store(OwnedTransaction& txn) {
  auto* memory = dynamic_cast<OwnedMemoryTransaction*>(&txn);
  return memory != nullptr ? memory->store() : nullptr;
}

std::optional<CoreResult<KvScanIterator>> open_owned_memory_batches(OwnedTransaction& txn,
                                                                    ScanBounds bounds) {
  auto* memory = dynamic_cast<OwnedMemoryTransaction*>(&txn);
  if (memory == nullptr) return std::nullopt;
  return memory->open_batches(std::move(bounds));
}

}  // namespace morvel
