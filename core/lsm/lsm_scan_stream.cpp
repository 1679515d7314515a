// The streamed plain scan of LsmKv: a merge over the sources the store held when the scan
// opened (the active memtable, the frozen ones, the table files), each read step by step. The
// scan holds those sources, not the store's locks: the active memtable is read a batch at a
// time under its own lock (and keeps answering from its map once frozen), frozen memtables
// never change, and table blocks come through the buffer pool as the merge reaches them.
#include <algorithm>

#include "core/lsm/key_order.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/sstable_format.h"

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
  std::vector<VersionedEntry> batch;
  size_t pos = 0;
  bool more = false;  // the memtable may hold keys past the batch
};

struct FrozenSource {
  std::shared_ptr<ImmutableMemtable> mem;
  VersionMap::const_iterator it;
};

struct TableSource {
  std::shared_ptr<const SstableLayout> layout;
  SharedSstableReader reader;  // null until a block must come from the file
  uint64_t table_id = 0;
  size_t next_block = 0;
  SharedBlock block;   // the block the entries view
  Bytes decompressed;  // its payload, for a compressed table
  SstableBlockReader entries;
  bool block_open = false;
  bool started = false;  // an entry at or past the lower bound was seen
  SstableEntryView current;
  std::optional<ByteView> last_accepted;  // views the block, or `carried` across blocks
  Bytes carried;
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
  void add_table(TableSource t) {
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

  std::optional<std::pair<ByteView, ByteView>> next_view() override {
    if (failed_ || ended_) return std::nullopt;
    const auto order = later();
    while (true) {
      // The heads taken by the previous step are replaced only now: what it handed out stays
      // valid until this call.
      for (size_t i : taken_) {
        if (!advance(i)) return std::nullopt;
        if (has_head(i)) {
          live_.push_back(i);
          std::push_heap(live_.begin(), live_.end(), order);
        }
      }
      taken_.clear();
      if (live_.empty() && !side_) return end();
      // The smallest key, taken from every source that holds it; the newest version is the
      // answer, the earliest source's on a tie (the heap hands equal keys out in source order).
      size_t best = 0;
      if (!live_.empty()) {
        std::pop_heap(live_.begin(), live_.end(), order);
        best = live_.back();
        live_.pop_back();
        taken_.push_back(best);
        while (!live_.empty() && bytes_equal(heads_[live_.front()].key, heads_[best].key)) {
          std::pop_heap(live_.begin(), live_.end(), order);
          const size_t i = live_.back();
          live_.pop_back();
          taken_.push_back(i);
          if (stream_newer(heads_[i], heads_[best])) best = i;
        }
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
    side_.reset();
    return std::nullopt;
  }
  bool has_head(size_t i) const { return has_[i]; }
  StreamHeapOrder later() const { return StreamHeapOrder{&heads_}; }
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
      const KeyBound lo = KeyBound::excluded(a.batch.back().key);
      const KeyBound hi = upper_ ? KeyBound::excluded(*upper_) : KeyBound::unbounded();
      a.batch.clear();
      a.pos = 0;
      a.more =
          a.mem->collect_batch(lo, hi, snapshot_, kActiveBatchEntries, kActiveBatchBytes, a.batch);
      if (a.batch.empty()) return false;
    }
    const VersionedEntry& e = a.batch[a.pos];
    head.key = e.key;
    head.value.reset();
    if (e.value) head.value = ByteView(*e.value);
    head.seq = e.seq;
    head.ord = e.ord;
    return true;
  }

  bool advance_frozen(FrozenSource& f, StreamHead& head) {
    const auto end = f.mem->versions().end();
    while (f.it != end) {
      VersionMap::Version v = *f.it;
      if (!below_upper(v.key)) {
        f.it = end;
        return false;
      }
      ++f.it;
      if (v.seq > snapshot_) continue;  // an older version of this key may follow
      // Newest visible version first: the older ones of the same key are passed over.
      while (f.it != end && bytes_equal((*f.it).key, v.key)) ++f.it;
      head.key = v.key;
      head.value = v.value;
      head.seq = v.seq;
      head.ord = v.ord;
      return true;
    }
    return false;
  }

  CoreResult<bool> advance_table(TableSource& t, StreamHead& head) {
    LsmKv& store = *store_;
    while (true) {
      if (!t.block_open) {
        if (t.next_block >= t.layout->index.size()) return false;
        if (upper_ && key_order(t.layout->index[t.next_block].first_key, *upper_) >= 0) {
          t.next_block = t.layout->index.size();
          return false;
        }
        // The entries about to go view the old block; the key compared across the boundary
        // is kept apart.
        if (t.last_accepted) {
          t.carried.assign(t.last_accepted->begin(), t.last_accepted->end());
          t.last_accepted = ByteView(t.carried);
        }
        t.block = store.buffer_pool().lookup(t.table_id, t.layout->index[t.next_block].offset);
        if (!t.block) {
          if (!t.reader) t.reader = MORVEL_TRY(store.sstable_reader(t.table_id, t.layout));
          auto r = t.reader->lock_or_throw();
          auto raw = store.buffer_pool().load(*r, store.io_counters(), t.table_id, t.next_block);
          if (!raw) return unexpected(table_file_error(r->path(), std::move(raw).error()));
          t.block = std::move(*raw);
        }
        auto opened = t.entries.open(t.layout->codec, *t.block, t.decompressed);
        if (!opened) {
          return unexpected(
              table_file_error(store.table_path(t.table_id), std::move(opened).error()));
        }
        t.block_open = true;
        ++t.next_block;
        continue;
      }
      if (!t.entries.next(t.current)) {
        if (t.entries.damaged()) {
          return unexpected(table_file_error(store.table_path(t.table_id), t.entries.defect()));
        }
        t.block_open = false;
        continue;
      }
      const SstableEntryView& e = t.current;
      if (!t.started) {
        if (key_order(e.key, lower_) < 0) continue;
        t.started = true;
      }
      if (!below_upper(e.key)) {
        t.next_block = t.layout->index.size();
        t.block_open = false;
        return false;
      }
      if (t.last_accepted && bytes_equal(*t.last_accepted, e.key)) continue;
      if (e.seq > snapshot_) continue;
      t.last_accepted = e.key;
      head.key = e.key;
      head.value.reset();
      if (e.kind == 0) head.value = e.value;
      head.seq = e.seq;
      head.ord = e.ord;
      return true;
    }
  }

  std::shared_ptr<LsmKv> store_;  // its pool, counters and readers
  Bytes lower_;
  std::optional<Bytes> upper_;
  uint64_t snapshot_;
  ActiveSource active_;
  bool started_active_ = false;
  std::vector<FrozenSource> frozen_;
  std::vector<TableSource> tables_;
  std::vector<SourceRef> kinds_;
  std::vector<StreamHead> heads_;
  std::vector<bool> has_;
  std::vector<size_t> live_;           // sources with a head: a min-heap by (key, source)
  std::vector<size_t> taken_;          // sources whose head the last step consumed
  std::unique_ptr<ScanTxnSide> side_;  // null: the committed versions alone, nothing recorded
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
  std::shared_ptr<Memtable> active;
  std::vector<std::shared_ptr<ImmutableMemtable>> frozen;
  std::vector<ScanTableRef> tables;
  {
    // All three together, as a freeze and a flush change them together.
    auto a = active_memtable_.read_or_throw();
    active = *a;
    auto queue = immutable_memtables_.read_or_throw();
    frozen.assign(queue->rbegin(), queue->rend());
    auto levels = levels_.read_or_throw();
    for (const auto& level : *levels) {
      for (const auto& t : level) {
        if (compare_bytes(t.last_key, lower) < 0) continue;
        if (upper && compare_bytes(t.first_key, *upper) >= 0) continue;
        tables.push_back({t.table_id, t.layout});
      }
    }
  }
  stream->add_active(std::move(active));
  for (auto& m : frozen) stream->add_frozen(std::move(m));
  for (auto& ref : tables) {
    TableSource t;
    t.table_id = ref.table_id;
    t.layout = std::move(ref.layout);
    if (!t.layout) {  // not verified yet: the open verifies it and reports a damaged file
      t.reader = MORVEL_TRY(sstable_reader(ref.table_id, nullptr));
      t.layout = t.reader->lock_or_throw()->layout();
    }
    t.next_block = t.layout->first_block_at_or_after(lower);
    stream->add_table(std::move(t));
  }
  stream->set_transaction(std::move(side));
  stream->start();
  // A first block that cannot be read fails the open, as the collected scan would.
  MORVEL_TRY_VOID(stream->status());
  return std::unique_ptr<KvScanStream>(std::move(stream));
}

}  // namespace morvel::lsm
