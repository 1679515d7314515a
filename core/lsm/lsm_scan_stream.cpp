// The streamed plain scan of LsmKv: a merge over the sources the store held when the scan
// opened (the active memtable, the frozen ones, the table files), each read step by step. The
// scan holds those sources, not the store's locks: the active memtable is read a batch at a
// time under its own lock (and keeps answering from its map once frozen), frozen memtables
// never change, and table blocks come through the buffer pool as the merge reaches them.
#include <algorithm>

#include "core/lsm/key_order.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/sstable_format.h"
#include "core/lsm/table_scan_cursor.h"

namespace morvel::lsm {
namespace {

// One batch of the active memtable: at most this many keys or bytes are copied at a time.
constexpr size_t kActiveBatchEntries = 256;
constexpr size_t kActiveBatchBytes = size_t{256} << 10;

// A source's next key: its newest version visible at the snapshot, viewing the source's bytes
// (valid until the source is advanced).
struct StreamHead {
  ByteView key;
  std::optional<ByteView> value;  // absent: a tombstone
  uint64_t seq = 0;
  uint64_t ord = 0;
};

struct ActiveSource {
  std::shared_ptr<Memtable> mem;
  VersionBatch batch;  // reused: one buffer for every batch's bytes
  size_t pos = 0;
  bool more = false;  // the memtable may hold keys past the batch
};

struct FrozenSource {
  std::shared_ptr<ImmutableMemtable> mem;
  VersionMap::const_iterator it;
};

bool stream_newer(const StreamHead& a, const StreamHead& b) {
  return a.seq > b.seq || (a.seq == b.seq && a.ord > b.ord);
}

// The heap order of the live sources: the greater key (then the later source) sinks.
struct StreamHeapOrder {
  const std::vector<StreamHead>* heads;
  bool operator()(size_t a, size_t b) const {
    const int c = key_order((*heads)[a].key, (*heads)[b].key);
    return c != 0 ? c > 0 : a > b;
  }
};

// A plain transaction's side: its own writes of the range, copied when the scan opens, and its
// read set (null: nothing is recorded).
class CopiedScanSide final : public ScanTxnSide {
 public:
  CopiedScanSide(std::vector<std::pair<Bytes, std::optional<Bytes>>> own,
                 std::shared_ptr<ReadSet> reads)
      : own_(std::move(own)), reads_(std::move(reads)) {}

  std::optional<ScanOwnWrite> step(std::optional<ByteView> committed) override {
    if (pos_ < own_.size()) {
      const auto& [key, value] = own_[pos_];
      if (!committed || key_order(key, *committed) <= 0) {
        ++pos_;
        if (reads_) record_read(*reads_, key);
        return ScanOwnWrite{key, value ? std::optional<ByteView>(*value) : std::nullopt};
      }
    }
    if (committed && reads_) record_read(*reads_, *committed);
    return std::nullopt;
  }
  // Every own write handed out: each step from now on only records the committed key.
  bool only_records() const { return pos_ >= own_.size(); }
  // The steps of `keys` (ascending, above every key stepped before) in one go.
  void record_run(std::span<const ByteView> keys) {
    if (reads_) reads_->insert_ascending(keys);
  }

 private:
  std::vector<std::pair<Bytes, std::optional<Bytes>>> own_;
  size_t pos_ = 0;
  std::shared_ptr<ReadSet> reads_;
};

class LsmScanStream final : public KvScanStream {
 public:
  LsmScanStream(std::shared_ptr<LsmKv> store, Bytes lower, std::optional<Bytes> upper,
                uint64_t snapshot)
      : store_(std::move(store)),
        lower_(std::move(lower)),
        upper_(std::move(upper)),
        snapshot_(snapshot) {}

  // Sources in merge order: on equal versions the earlier one's stays.
  void add_active(std::shared_ptr<Memtable> mem) {
    active_.mem = std::move(mem);
    const KeyBound hi = upper_ ? KeyBound::excluded(*upper_) : KeyBound::unbounded();
    active_.more =
        active_.mem->collect_batch(KeyBound::included(lower_), hi, snapshot_, kActiveBatchEntries,
                                   kActiveBatchBytes, active_.batch);
    heads_.emplace_back();
    kinds_.push_back({Kind::Active, 0});
  }
  void add_frozen(std::shared_ptr<ImmutableMemtable> mem) {
    FrozenSource f;
    f.it = mem->versions().seek(lower_, UINT64_MAX, UINT64_MAX);
    f.mem = std::move(mem);
    frozen_.push_back(std::move(f));
    heads_.emplace_back();
    kinds_.push_back({Kind::Frozen, frozen_.size() - 1});
  }
  void add_table(TableScanCursor t) {
    tables_.push_back(std::move(t));
    heads_.emplace_back();
    kinds_.push_back({Kind::Table, tables_.size() - 1});
  }
  // Fills every source's first head; called once all sources are added.
  void start() {
    has_.assign(heads_.size(), false);
    for (size_t i = 0; i < kinds_.size(); ++i) {
      if (!advance(i)) return;
      if (has_head(i)) live_.push_back(i);
    }
    std::make_heap(live_.begin(), live_.end(), later());
  }

  // A transaction's scan: its own writes and read set (ScanTxnSide).
  void set_transaction(std::unique_ptr<ScanTxnSide> side) { side_ = std::move(side); }
  // A plain transaction's side, known as such so that runs of a table's block can pass it.
  void set_copied_side(std::unique_ptr<CopiedScanSide> side) {
    copied_ = side.get();
    side_ = std::move(side);
  }

  std::optional<std::pair<ByteView, ByteView>> next_view() override {
    if (failed_ || ended_) return std::nullopt;
    const auto order = later();
    while (true) {
      // The heads taken by the previous step are replaced only now: what it handed out stays
      // valid until this call. A single source whose new head stays below every other head
      // leads on without passing through the heap (the heap would hand it out next, alone).
      bool leads = false;
      if (taken_.size() == 1) {
        const size_t i = taken_[0];
        if (!advance(i)) return std::nullopt;
        leads = has_head(i) &&
                (live_.empty() || key_order(heads_[i].key, heads_[live_.front()].key) < 0);
        if (!leads) taken_.clear();
        if (!leads && has_head(i)) {
          live_.push_back(i);
          std::push_heap(live_.begin(), live_.end(), order);
        }
      } else {
        for (size_t i : taken_) {
          if (!advance(i)) return std::nullopt;
          if (has_head(i)) {
            live_.push_back(i);
            std::push_heap(live_.begin(), live_.end(), order);
          }
        }
        taken_.clear();
      }
      if (!leads && live_.empty() && !side_) return end();
      // The smallest key, taken from every source that holds it; the newest version is the
      // answer, the earliest source's on a tie (the heap hands equal keys out in source order).
      size_t best = 0;
      if (leads) {
        best = taken_[0];
      } else if (!live_.empty()) {
        best = take_equal_heads();
      }
      if (side_) {
        std::optional<ByteView> committed;
        if (!taken_.empty()) committed = heads_[best].key;
        const std::optional<ScanOwnWrite> own = side_->step(committed);
        if (own) {
          if (committed && key_order(own->key, *committed) < 0) {
            // An own write before every committed key: those stay where they are.
            for (size_t i : taken_) {
              live_.push_back(i);
              std::push_heap(live_.begin(), live_.end(), order);
            }
            taken_.clear();
          }
          if (own->value) return std::pair<ByteView, ByteView>(own->key, *own->value);
          continue;
        }
        if (!committed) return end();
      }
      const StreamHead& h = heads_[best];
      if (h.value) return std::pair<ByteView, ByteView>(h.key, *h.value);
    }
  }

  // collect_range_keys' walk of a stream without a transaction side: every key of the range,
  // each with whether its newest version at the snapshot holds a value (deletions included).
  // Once one table is the only source left, its entries are taken straight from it, without
  // the merge. A failed table read is returned (the keys before it are appended).
  CoreResult<void> keys_into(RangeKeys& out) {
    while (const StreamHead* h = next_head()) {
      out.append(h->key);
      if (h->value) out.mark_live();
      if (live_.empty() && taken_.size() == 1 && kinds_[taken_[0]].kind == Kind::Table) {
        const size_t i = taken_[0];
        TableScanCursor& t = tables_[kinds_[i].index];
        // One entry through next (which opens the blocks), then the rest of its block in one
        // run.
        for (;;) {
          auto e = t.next(*store_, lower_, upper_, std::nullopt, snapshot_);
          if (!e) {
            failed_ = std::move(e).error();
            break;
          }
          if (*e == nullptr) break;
          out.append((*e)->key);
          if ((*e)->kind == 0) out.mark_live();
          if (auto run = t.append_block_keys(*store_, lower_, upper_, snapshot_, out); !run) {
            failed_ = std::move(run).error();
            break;
          }
        }
        has_[i] = false;
        taken_.clear();
        if (!failed_) end();
        break;
      }
    }
    return status();
  }

  // While one table is the only source left with keys of the range, the rest of its open block
  // goes out as one run (the block stays held until the next call); likewise the rest of the
  // active memtable's batch; otherwise one pair.
  std::span<const std::pair<ByteView, ByteView>> next_views() override {
    if (!side_ && !failed_ && !ended_ && live_.empty() && taken_.size() == 1 &&
        kinds_[taken_[0]].kind == Kind::Active) {
      ActiveSource& a = active_;
      run_.clear();
      for (size_t i = a.pos + 1; i < a.batch.size(); ++i) {
        if (auto v = a.batch.value(i)) run_.emplace_back(a.batch.key(i), *v);
      }
      // The next advance refills the batch.
      a.pos = a.batch.size() - 1;
      if (!run_.empty()) return run_;
    }
    // A plain transaction's side past its own writes only records the keys: the run's keys,
    // deletions included, are recorded together.
    const bool recorded = side_ && copied_ && copied_->only_records();
    if ((!side_ || recorded) && !failed_ && !ended_ && live_.empty() && taken_.size() == 1 &&
        kinds_[taken_[0]].kind == Kind::Table) {
      TableScanCursor& t = tables_[kinds_[taken_[0]].index];
      run_.clear();
      run_keys_.clear();
      auto appended = t.append_block_run(*store_, lower_, upper_, snapshot_, run_,
                                         recorded ? &run_keys_ : nullptr);
      if (recorded) copied_->record_run(run_keys_);
      if (!appended) {
        // The pairs before the damage go out first; the failure ends the stream after them.
        failed_ = std::move(appended).error();
        has_[taken_[0]] = false;
      }
      if (!run_.empty() || failed_) return run_;
    }
    const auto p = next_view();
    if (!p) return {};
    run_.assign(1, *p);
    return run_;
  }

  CoreResult<void> status() const override {
    if (failed_) return unexpected(*failed_);
    return {};
  }

 private:
  enum class Kind : uint8_t { Active, Frozen, Table };
  struct SourceRef {
    Kind kind;
    size_t index;
  };

  // The stream is done: what the side holds goes at once.
  std::nullopt_t end() {
    ended_ = true;
    copied_ = nullptr;
    side_.reset();
    return std::nullopt;
  }
  bool has_head(size_t i) const { return has_[i]; }
  StreamHeapOrder later() const { return StreamHeapOrder{&heads_}; }
  // The merge's next key without a transaction side: the newest version of the smallest key,
  // a deletion included; null at the end or after a failure (then in failed_).
  const StreamHead* next_head() {
    if (failed_ || ended_) return nullptr;
    const auto order = later();
    for (size_t i : taken_) {
      if (!advance(i)) return nullptr;
      if (has_head(i)) {
        live_.push_back(i);
        std::push_heap(live_.begin(), live_.end(), order);
      }
    }
    taken_.clear();
    if (live_.empty()) {
      end();
      return nullptr;
    }
    return &heads_[take_equal_heads()];
  }
  // Takes the smallest key off the heap from every source that holds it (into taken_) and
  // returns the source of its newest version, the earliest source's on a tie (the heap hands
  // equal keys out in source order). The heap is not empty.
  size_t take_equal_heads() {
    const auto order = later();
    std::pop_heap(live_.begin(), live_.end(), order);
    size_t best = live_.back();
    live_.pop_back();
    taken_.push_back(best);
    while (!live_.empty() && key_equal(heads_[live_.front()].key, heads_[best].key)) {
      std::pop_heap(live_.begin(), live_.end(), order);
      const size_t i = live_.back();
      live_.pop_back();
      taken_.push_back(i);
      if (stream_newer(heads_[i], heads_[best])) best = i;
    }
    return best;
  }
  bool below_upper(ByteView key) const { return !upper_ || key_order(key, *upper_) < 0; }

  // Replaces source i's head with its next key's; false when the source failed (the stream
  // then ends with that failure).
  bool advance(size_t i) {
    const SourceRef ref = kinds_[i];
    switch (ref.kind) {
      case Kind::Active:
        has_[i] = advance_active(heads_[i]);
        return true;
      case Kind::Frozen:
        has_[i] = advance_frozen(frozen_[ref.index], heads_[i]);
        return true;
      case Kind::Table: {
        auto r = advance_table(tables_[ref.index], heads_[i]);
        if (!r) {
          failed_ = std::move(r).error();
          has_[i] = false;
          return false;
        }
        has_[i] = *r;
        return true;
      }
    }
    return true;
  }

  bool advance_active(StreamHead& head) {
    ActiveSource& a = active_;
    if (started_active_) ++a.pos;
    started_active_ = true;
    if (a.pos >= a.batch.size()) {
      if (!a.more || a.batch.empty()) return false;
      const KeyBound lo = KeyBound::excluded(a.batch.key(a.batch.size() - 1));
      const KeyBound hi = upper_ ? KeyBound::excluded(*upper_) : KeyBound::unbounded();
      a.batch.clear();
      a.pos = 0;
      a.more =
          a.mem->collect_batch(lo, hi, snapshot_, kActiveBatchEntries, kActiveBatchBytes, a.batch);
      if (a.batch.empty()) return false;
    }
    head.key = a.batch.key(a.pos);
    head.value = a.batch.value(a.pos);
    head.seq = a.batch.seq(a.pos);
    head.ord = a.batch.ord(a.pos);
    return true;
  }

  bool advance_frozen(FrozenSource& f, StreamHead& head) {
    auto v = versions_next_visible(f.mem->versions(), f.it, snapshot_,
                                   [&](ByteView key) { return !below_upper(key); });
    if (!v) return false;
    head.key = v->key;
    head.value = v->value;
    head.seq = v->seq;
    head.ord = v->ord;
    return true;
  }

  CoreResult<bool> advance_table(TableScanCursor& t, StreamHead& head) {
    const SstableEntryView* e =
        MORVEL_TRY(t.next(*store_, lower_, upper_, std::nullopt, snapshot_));
    if (e == nullptr) return false;
    head.key = e->key;
    head.value.reset();
    if (e->kind == 0) head.value = e->value;
    head.seq = e->seq;
    head.ord = e->ord;
    return true;
  }

  std::shared_ptr<LsmKv> store_;  // its pool, counters and readers
  Bytes lower_;
  std::optional<Bytes> upper_;
  uint64_t snapshot_;
  ActiveSource active_;
  bool started_active_ = false;
  std::vector<FrozenSource> frozen_;
  std::vector<TableScanCursor> tables_;
  std::vector<SourceRef> kinds_;
  std::vector<StreamHead> heads_;
  std::vector<bool> has_;
  std::vector<size_t> live_;           // sources with a head: a min-heap by (key, source)
  std::vector<size_t> taken_;          // sources whose head the last step consumed
  std::unique_ptr<ScanTxnSide> side_;  // null: the committed versions alone, nothing recorded
  CopiedScanSide* copied_ = nullptr;   // side_, when it is a plain transaction's
  std::vector<ByteView> run_keys_;     // the keys of the last run, for copied_
  std::vector<std::pair<ByteView, ByteView>> run_;  // what next_views handed out last
  std::optional<CoreError> failed_;
  bool ended_ = false;
};

}  // namespace

CoreResult<std::unique_ptr<KvScanStream>> LsmKv::open_scan_stream(
    ByteView lower, std::optional<ByteView> upper, uint64_t snapshot,
    std::vector<std::pair<Bytes, std::optional<Bytes>>> own, std::shared_ptr<ReadSet> reads) {
  std::unique_ptr<ScanTxnSide> side;
  if (!own.empty() || reads)
    side = std::make_unique<CopiedScanSide>(std::move(own), std::move(reads));
  return open_scan_stream(lower, upper, snapshot, std::move(side));
}

CoreResult<std::unique_ptr<KvScanStream>> LsmKv::open_scan_stream(
    ByteView lower, std::optional<ByteView> upper, uint64_t snapshot,
    std::unique_ptr<ScanTxnSide> side) {
  auto stream = std::make_unique<LsmScanStream>(
      shared_from_this(), Bytes(lower.begin(), lower.end()),
      upper ? std::optional<Bytes>(Bytes(upper->begin(), upper->end())) : std::nullopt, snapshot);
  ScanSources sources = scan_sources(lower, upper);
  stream->add_active(std::move(sources.active));
  for (auto& m : sources.frozen) stream->add_frozen(std::move(m));
  for (auto& ref : sources.tables) {
    auto t = MORVEL_TRY(TableScanCursor::open(*this, std::move(ref), lower));
    stream->add_table(std::move(t));
  }
  if (auto* copied = dynamic_cast<CopiedScanSide*>(side.get())) {
    side.release();
    stream->set_copied_side(std::unique_ptr<CopiedScanSide>(copied));
  } else {
    stream->set_transaction(std::move(side));
  }
  stream->start();
  // A first block that cannot be read fails the open, as the collected scan would.
  MORVEL_TRY_VOID(stream->status());
  return std::unique_ptr<KvScanStream>(std::move(stream));
}

CoreResult<RangeKeys> LsmKv::collect_range_keys(ByteView lower, ByteView upper, uint64_t snapshot) {
  RangeKeys out;
  auto stream =
      MORVEL_TRY(open_scan_stream(lower, upper, snapshot, std::unique_ptr<ScanTxnSide>()));
  // open_scan_stream makes every stream of this store an LsmScanStream.
  MORVEL_TRY_VOID(static_cast<LsmScanStream&>(*stream).keys_into(out));
  return out;
}

LsmKv::ScanSources LsmKv::scan_sources(ByteView lower, std::optional<ByteView> upper) {
  ScanSources out;
  auto a = active_memtable_.read_or_throw();
  out.active = *a;
  auto queue = immutable_memtables_.read_or_throw();
  out.frozen.assign(queue->rbegin(), queue->rend());
  auto levels = levels_.read_or_throw();
  for (const auto& level : *levels) {
    for (const auto& t : level) {
      if (compare_bytes(t.last_key, lower) < 0) continue;
      if (upper && compare_bytes(t.first_key, *upper) >= 0) continue;
      out.tables.push_back({t.table_id, t.layout});
    }
  }
  return out;
}

std::optional<std::optional<Bytes>> LsmKv::active_first_key(ByteView start, ByteView end,
                                                            uint64_t snapshot, const WriteSet& own,
                                                            ReadSet* reads) {
  const auto w = own.lower_bound(start);
  if (w != own.end() && compare_bytes(w->first, end) < 0) return std::nullopt;
  // The sources are looked at together, as scan_sources takes them; the active memtable is
  // searched with its pointer's lock still held, so no freeze moves its versions meanwhile.
  auto active = active_memtable_.read_or_throw();
  {
    auto queue = immutable_memtables_.read_or_throw();
    for (const auto& m : *queue) {
      const VersionMap& map = m->versions();
      const auto it = map.seek(start, UINT64_MAX, UINT64_MAX);
      if (it != map.end() && compare_bytes((*it).key, end) < 0) return std::nullopt;
    }
    auto levels = levels_.read_or_throw();
    for (const auto& level : *levels) {
      for (const auto& t : level) {
        if (compare_bytes(t.last_key, start) >= 0 && compare_bytes(t.first_key, end) < 0) {
          return std::nullopt;
        }
      }
    }
  }
  return (*active)->first_value_key(start, end, snapshot, reads);
}

CoreResult<std::optional<Bytes>> LsmKv::first_key_at(ByteView start, ByteView end,
                                                     uint64_t snapshot, const WriteSet& own,
                                                     ReadSet* reads) {
  using Found = std::optional<Bytes>;
  if (compare_bytes(start, end) >= 0) return Found();
  if (auto alone = active_first_key(start, end, snapshot, own, reads)) return std::move(*alone);
  ScanSources sources = scan_sources(start, end);
  const Bytes end_key(end.begin(), end.end());
  const std::optional<Bytes> upper = end_key;
  // Every table's first entry is read before anything is answered, as the stream's start
  // reads them: a table that cannot be read fails the search wherever the key lies.
  std::vector<TableScanCursor> tables;
  tables.reserve(sources.tables.size());
  for (auto& ref : sources.tables) {
    auto t = MORVEL_TRY(TableScanCursor::open(*this, std::move(ref), start));
    tables.push_back(std::move(t));
  }
  std::vector<const SstableEntryView*> heads(tables.size(), nullptr);
  for (size_t i = 0; i < tables.size(); ++i) {
    heads[i] = MORVEL_TRY(tables[i].next(*this, start, upper, std::nullopt, snapshot));
  }
  KeyBound lower = KeyBound::included(start);
  auto w = own.lower_bound(start);
  while (true) {
    // The smallest committed key at or past `lower` with a version at the snapshot, a
    // deletion included.
    std::optional<Bytes> next = sources.active->next_key(lower, &end_key, nullptr, snapshot);
    for (const auto& m : sources.frozen) {
      std::optional<Bytes> k = m->next_key(lower, &end_key, nullptr, snapshot);
      if (k && (!next || compare_bytes(*k, *next) < 0)) next = std::move(k);
    }
    for (const SstableEntryView* h : heads) {
      if (h && (!next || key_order(h->key, *next) < 0)) next.emplace(h->key.begin(), h->key.end());
    }
    const bool own_first = w != own.end() && compare_bytes(w->first, end) < 0 &&
                           (!next || compare_bytes(w->first, *next) <= 0);
    bool passed_committed = false;
    if (own_first) {
      // An own write comes before the committed versions of its key and stands for them.
      if (reads) record_read(*reads, w->first);
      if (w->second) return Found(Bytes(w->first.begin(), w->first.end()));
      passed_committed = next && bytes_equal(w->first, *next);
      ++w;
      if (!passed_committed) continue;
    } else {
      if (!next) return Found();
      if (reads) record_read(*reads, *next);
      // The newest version of the key over every source; same versions hold the same value.
      std::optional<uint64_t> seq, ord;
      bool has_value = false;
      const auto offer = [&](uint64_t s, uint64_t o, bool value) {
        if (!seq || s > *seq || (s == *seq && o > *ord)) {
          seq = s;
          ord = o;
          has_value = value;
        }
      };
      if (auto v = sources.active->get(*next, snapshot))
        offer(v->seq, v->ord, v->value.has_value());
      for (const auto& m : sources.frozen) {
        if (auto v = m->get(*next, snapshot)) offer(v->seq, v->ord, v->value.has_value());
      }
      for (const SstableEntryView* h : heads) {
        if (h && key_equal(h->key, *next)) offer(h->seq, h->ord, h->kind == 0);
      }
      if (has_value) return Found(std::move(next));
    }
    // The key is deleted at the snapshot: the scan passes over it.
    for (size_t i = 0; i < tables.size(); ++i) {
      if (heads[i] && key_equal(heads[i]->key, *next)) {
        heads[i] = MORVEL_TRY(tables[i].next(*this, start, upper, std::nullopt, snapshot));
      }
    }
    lower = KeyBound::excluded(*next);
  }
}

}  // namespace morvel::lsm
