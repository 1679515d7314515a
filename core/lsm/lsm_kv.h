// LsmKv: the engine of a store on disk. It holds the state of an open data directory (lock
// file, write-ahead log, the active memtable and the queue of frozen ones, the level lists of
// table files, the block cache and the reader cache, the counters) and the operations on it:
// opening and recovery (lsm_open.cpp, container_load.cpp), commit, flush and checkpoint
// (lsm_write.cpp), point reads and range scans (lsm_read.cpp). Plain and owned transactions
// over it live in lsm_transaction.h and owned_lsm_transaction.h.
//
// Lock order: snapshot gate and commit_lock outermost; then the active memtable, the
// immutable queue, the levels; then the reader cache, one reader's mutex, the buffer pool.
// The wal lock and the sequence lock are taken alone. A poisoned lock is a fatal failure
// (PoisonedLockFailure carrying the lock's message).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/files.h"
#include "common/poison_lock.h"
#include "core/core_error.h"
#include "core/kv/counter_allocator.h"
#include "core/kv/kv_engine.h"
#include "core/kv/owned_transaction.h"
#include "core/kv/snapshot_gate.h"
#include "core/kv/txn_types.h"
#include "core/lsm/buffer_pool.h"
#include "core/lsm/checkpoint_meta.h"
#include "core/lsm/lsm_io_stats.h"
#include "core/lsm/lsm_options.h"
#include "core/lsm/memtable.h"
#include "core/lsm/sstable_reader.h"
#include "core/lsm/wal.h"

namespace morvel::lsm {

// A cached reader with the mutex its users hold across a lookup or a block read.
using SharedSstableReader = std::shared_ptr<Mutex<SstableReader>>;

inline constexpr size_t kReaderCacheLimit = 256;

// The newest version of a key that a point read found (value absent: a deletion).
using StoredVersion = MemtableValue;

// The keys of a range with whether each holds a value, ascending. They are kept in chunks of
// kChunkKeys keys, each chunk's key bytes in one buffer and one word a key (where it ends, and
// the live bit): a range of millions of keys takes little more than its key bytes, in chunks
// the heap reuses, and is never copied to grow.
class RangeKeys {
 public:
  static constexpr size_t kChunkKeys = 4096;

  size_t size() const { return size_; }
  ByteView key(size_t i) const {
    const Chunk& c = chunks_[first_ + i / kChunkKeys];
    const size_t j = i % kChunkKeys;
    const size_t from = j == 0 ? 0 : c.ends[j - 1] >> 1;
    return ByteView(c.bytes.get() + from, (c.ends[j] >> 1) - from);
  }
  bool live(size_t i) const {
    return (chunks_[first_ + i / kChunkKeys].ends[i % kChunkKeys] & 1) != 0;
  }
  void append(ByteView key) {
    if (size_ % kChunkKeys == 0) start_chunk(key.size());
    Chunk& c = chunks_.back();
    if (key.size() > c.room - c.used) grow(c, key.size());
    if (!key.empty()) std::memcpy(c.bytes.get() + c.used, key.data(), key.size());
    c.used += key.size();
    c.ends[size_ % kChunkKeys] = uint64_t{c.used} << 1;
    ++size_;
  }
  // The last key appended holds a value.
  void mark_live() { chunks_.back().ends[(size_ - 1) % kChunkKeys] |= 1; }
  // Calls `take(key, live)` for each key in order and empties the set, each chunk freed once
  // read, so that what `take` allocates can reuse its memory. When `take` throws, the keys of
  // the chunk it threw in and those after it stay, for another drain to take.
  template <class Take>
  void drain(Take&& take) {
    while (first_ < chunks_.size()) {
      Chunk& c = chunks_[first_];
      const size_t n = std::min(size_, kChunkKeys);
      size_t from = 0;
      for (size_t j = 0; j < n; ++j) {
        const size_t to = c.ends[j] >> 1;
        take(ByteView(c.bytes.get() + from, to - from), (c.ends[j] & 1) != 0);
        from = to;
      }
      size_ -= n;
      c = Chunk();
      ++first_;
    }
    chunks_.clear();
    first_ = 0;
  }

 private:
  struct Chunk {
    std::unique_ptr<uint64_t[]> ends;
    std::unique_ptr<uint8_t[]> bytes;
    size_t used = 0;
    size_t room = 0;
  };
  void start_chunk(size_t key_size) {
    Chunk c;
    c.ends.reset(new uint64_t[kChunkKeys]);
    // Room for a chunk of keys the size of its first, within reason.
    c.room = std::min(kChunkKeys * std::max<size_t>(key_size, 8), size_t{256} << 10);
    c.bytes.reset(new uint8_t[c.room]);
    chunks_.push_back(std::move(c));
  }
  static void grow(Chunk& c, size_t more) {
    const size_t room = std::max(c.room * 2, c.used + more);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[room]);
    if (c.used != 0) std::memcpy(bytes.get(), c.bytes.get(), c.used);
    c.bytes = std::move(bytes);
    c.room = room;
  }

  std::vector<Chunk> chunks_;
  size_t first_ = 0;  // chunks before it were drained
  size_t size_ = 0;   // keys not drained
};

// A table that a streaming scan may read: its file and key range.
struct ScanTableRef {
  uint64_t table_id = 0;
  std::shared_ptr<const SstableLayout> layout;  // null: not yet verified
};

// The open table readers, most recently used first. Past kReaderCacheLimit the least
// recently used one is dropped (its file closes when its last user lets go).
struct ReaderCache {
  std::list<std::pair<uint64_t, SharedSstableReader>> recency;
  std::unordered_map<uint64_t, std::list<std::pair<uint64_t, SharedSstableReader>>::iterator> by_id;
};

// An own write that a transaction's side hands to a streamed scan (value absent: a deletion).
struct ScanOwnWrite {
  ByteView key;
  std::optional<ByteView> value;
};

// A transaction's part in a streamed scan (LsmKv::open_scan_stream): its own writes of the
// range, which take precedence over the committed versions, and its read set, which gets every
// key the merge reaches.
class ScanTxnSide {
 public:
  virtual ~ScanTxnSide() = default;
  // One merge step. `committed` is the smallest committed key left (deletions included), none
  // once the committed sources are done. Returns the own write that comes before it or at the
  // same key, or nothing when the step takes `committed` (or, without one, at the end); the
  // key the step takes is recorded as read. What it returns stays valid until the next call.
  virtual std::optional<ScanOwnWrite> step(std::optional<ByteView> committed) = 0;
};

// The error of a table file that cannot be read: its structure or checksum failures become
// one InvalidFormat naming the file ("table file {path} is damaged: {error}"); I/O errors
// stay as they are.
CoreError table_file_error(const std::filesystem::path& path, CoreError error);

class LsmKv final : public KvEngine, public std::enable_shared_from_this<LsmKv> {
 public:
  // Opens (or creates) the store at `path`: lock file, container load in container mode, log
  // replay, table registration. Errors: DatabaseLocked when another handle holds the lock
  // (also in this process), Io, the log's, the container's and the manifest's errors.
  static CoreResult<std::shared_ptr<LsmKv>> open(const std::filesystem::path& path,
                                                 LsmOptions options);

  // A bare state record for `data_dir` with empty memtables, `level_count` empty levels and
  // no files open (for tests of the parts below the engine). Commit needs an opened store.
  LsmKv(std::filesystem::path data_dir, LsmOptions options);
  LsmKv(const LsmKv&) = delete;
  LsmKv& operator=(const LsmKv&) = delete;
  // Closes the store (a final checkpoint in container mode; errors discarded), then releases
  // the files, the lock file last.
  ~LsmKv() override;

  // ---- KvEngine ----
  KvTransaction begin(TxnMode mode) override;
  CoreResult<std::unique_ptr<OwnedTransaction>> begin_owned_transaction(TxnMode mode) override;
  StoreStats io_stats() override;
  // Flushes every memtable to table files and releases the log they cover; in container mode
  // also writes "checkpoint.meta" and rewrites the container. TxnClosed when the calling
  // thread holds an open owned scan of this store.
  CoreResult<void> checkpoint() override;

  // ---- paths, options, counters ----
  const LsmOptions& options() const { return options_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& table_dir() const { return table_dir_; }
  const std::filesystem::path& wal_path() const { return wal_path_; }
  const std::optional<std::filesystem::path>& container_file() const { return container_file_; }
  // The file of table `id`: table_dir / "{id}.sst".
  std::filesystem::path table_path(uint64_t id) const;
  LsmIoStats& io_counters() { return *io_stats_; }
  BufferPool& buffer_pool() { return buffer_pool_; }
  const std::shared_ptr<SnapshotGate>& snapshot_gate() const { return gate_; }
  // The next sequence number that a begin or a commit would take.
  uint64_t next_sequence() const { return next_sequence_.load(std::memory_order_acquire); }
  uint64_t next_table_id() const { return next_table_id_.load(std::memory_order_acquire); }
  // Takes the id of a new table file.
  uint64_t take_table_id() { return next_table_id_.fetch_add(1, std::memory_order_acq_rel); }
  // A copy of the level lists.
  std::vector<std::vector<TableMeta>> tables();
  size_t immutable_count();
  size_t cached_reader_count();

  // ---- memtables and tables ----
  // Inserts one version into the active memtable (log replay; tests).
  void apply_version(ByteView key, std::optional<Bytes> value, uint64_t seq, uint64_t ord);
  // Measures the bytes of the active and every queued memtable and stores the figure in the
  // memtable gauge. Takes the two memtable locks one after the other.
  uint64_t memtable_bytes();
  // Swaps the active memtable for an empty one and queues the old one, frozen, at the back of
  // the immutable queue, in one step for readers. Returns the frozen memtable.
  std::shared_ptr<ImmutableMemtable> freeze_active_memtable();
  // Appends a new table to level 0 (the table writer, once its file is complete).
  void register_table(TableMeta meta);
  // The reader of table `id`, from the cache or opened now (without holding the cache lock):
  // with `layout` (what an earlier verification found) only a new handle, else a verified
  // open. A full cache drops its least recently used reader; readers in use stay alive with
  // their users. An open failure is returned (table_file_error) and nothing is cached.
  CoreResult<SharedSstableReader> sstable_reader(
      uint64_t table_id, std::shared_ptr<const SstableLayout> layout = nullptr);

  // ---- transactions ----
  // Takes a snapshot sequence (one number of the sequence counter) and registers it, so that
  // flushes keep the versions it can see. Never below a commit still being applied.
  uint64_t begin_snapshot();
  void end_snapshot(uint64_t snapshot);
  uint64_t take_txn_id() { return next_txn_id_.fetch_add(1, std::memory_order_relaxed); }

  // Validates and applies one write set (non-empty). TxnConflict when a key of `reads` or
  // `writes` has a version newer than `snapshot`; TxnClosed when the calling thread holds an
  // open owned scan of this store; the log's errors; a read error of the conflict check.
  // Once the record is durable the commit succeeds: a failing flush after it is kept and
  // reported by the next flush or checkpoint.
  CoreResult<void> commit(uint64_t snapshot, const ReadSet& reads, WriteSet writes);
  // The store's counters (core/kv/counter_allocator.h); commit merges their writes.
  CounterAllocator& counters() { return counters_; }
  // Freezes the active memtable and writes out every frozen one (Database.flush).
  CoreResult<void> flush();

  // The newest version of `key` with seq <= `snapshot`, or nothing. A table that cannot be
  // opened or read gives its error.
  CoreResult<std::optional<StoredVersion>> get_at_snapshot(ByteView key, uint64_t snapshot);
  // KvTransaction::first_key of a plain transaction reading at `snapshot` with own writes `own`:
  // the first key of [start, end) that open_scan_stream's first step would hand out, found by
  // searching each source instead of opening the stream. `reads` (null: nothing recorded) gets
  // the keys that step records: each key passed over, deletions and own writes included, and
  // the key found. Errors are the stream's: a table's first block that cannot be read fails
  // even when an earlier key lies elsewhere.
  CoreResult<std::optional<Bytes>> first_key_at(ByteView start, ByteView end, uint64_t snapshot,
                                                const WriteSet& own, ReadSet* reads);
  // first_key_at answered by the active memtable alone, when no other source can hold a key
  // of the range (no own write, frozen memtable or table meets it); none otherwise.
  std::optional<std::optional<Bytes>> active_first_key(ByteView start, ByteView end,
                                                       uint64_t snapshot, const WriteSet& own,
                                                       ReadSet* reads);
  // The newest version of `key` at or below `snapshot` in one table; its errors through
  // table_file_error. For a verified table the caller has already tested its bloom filter.
  CoreResult<std::optional<VersionedEntry>> table_get(const TableMeta& table, ByteView key,
                                                      uint64_t snapshot);
  // True when some version of `key` is newer than `snapshot` (the commit's conflict test).
  // Sources that hold nothing newer than the snapshot are not searched.
  CoreResult<bool> has_version_above(ByteView key, uint64_t snapshot);
  // True when some source (a memtable or a table) holds a version newer than `snapshot`: when
  // none does, has_version_above is false for every key. Stable under the commit lock, as only
  // commits add versions and a flush or merge keeps the largest sequence of what it moves.
  bool any_version_above(uint64_t snapshot);
  // Every key in [lower, upper) with its newest version visible at `snapshot` (deletions as
  // absent values), merged over memtables and tables. Table errors are returned. `keys_only`:
  // each value is left empty (a deletion stays absent), for a caller that needs the keys alone.
  CoreResult<LsmScanView> collect_range(ByteView lower, std::optional<ByteView> upper,
                                        uint64_t snapshot, bool keys_only = false);
  // The keys of collect_range(lower, upper, snapshot, true), found by the streamed merge: no
  // source is copied whole, and a key costs one copy of its bytes.
  CoreResult<RangeKeys> collect_range_keys(ByteView lower, ByteView upper, uint64_t snapshot);

  // The plain transactions' streamed scan of [lower, upper) at `snapshot`: a merge over the
  // memtables and tables as they are now, which it holds (later freezes, flushes and commits
  // change nothing it returns) without holding the store's locks while it is consumed. `own`
  // (ascending, absent value = deletion) takes precedence over the committed versions; each
  // key the merge reaches is added to `reads` when given. Tables not yet verified are verified
  // here, and a first block that cannot be read fails here; a later block's failure ends the
  // stream (its status() says why).
  CoreResult<std::unique_ptr<KvScanStream>> open_scan_stream(
      ByteView lower, std::optional<ByteView> upper, uint64_t snapshot,
      std::vector<std::pair<Bytes, std::optional<Bytes>>> own = {},
      std::shared_ptr<ReadSet> reads = nullptr);
  // The same merge over a transaction's side (null: the committed versions alone).
  CoreResult<std::unique_ptr<KvScanStream>> open_scan_stream(ByteView lower,
                                                             std::optional<ByteView> upper,
                                                             uint64_t snapshot,
                                                             std::unique_ptr<ScanTxnSide> side);

  // The sources a scan of [lower, upper) merges, taken together (a freeze and a flush change
  // them together): the active memtable, the frozen ones newest first, the tables whose key
  // spans meet the range in level order.
  struct ScanSources {
    std::shared_ptr<Memtable> active;
    std::vector<std::shared_ptr<ImmutableMemtable>> frozen;
    std::vector<ScanTableRef> tables;
  };
  ScanSources scan_sources(ByteView lower, std::optional<ByteView> upper);

  // Streaming scans (owned transactions).
  // The smallest user key in the memtables that is > `after` (or >= `start` when `after` is
  // absent), admitted by `bounds`, and has a version visible at `snapshot`.
  std::optional<Bytes> next_memtable_key(const ScanBounds& bounds,
                                         const std::optional<Bytes>& after, uint64_t snapshot);
  // The tables whose key range overlaps `bounds`, level 0 first.
  std::vector<ScanTableRef> overlapping_tables(const ScanBounds& bounds);

 private:
  friend class LsmOpener;
  struct CommitState {
    bool dirty = false;
    bool checkpointed = false;
    std::optional<CoreError> deferred_flush_error;
  };
  struct WalState {
    std::optional<Wal> wal;
    uint64_t appended = 0;  // log bytes appended since open, plus those live at open
    uint64_t released = 0;  // of those, bytes released
  };
  struct SequenceState {
    uint64_t pending_commit = 0;             // sequence of the commit being applied, 0 for none
    std::map<uint64_t, uint64_t> snapshots;  // open snapshot -> holders
  };

  // What replaying the log at open left: the largest sequence applied, where replay stopped
  // on damage, and the ring offset up to which replayed records are now in table files.
  struct ReplayedLog {
    uint64_t top = 0;
    std::optional<ReplayStop> stop;
    std::optional<uint64_t> written_through;
    uint64_t accepted = 0;  // records accepted, those the checkpoint already holds included
  };

  void close();
  bool any_lock_poisoned() const;
  // Opening's steps: registers the table files found, then replays the log above `meta`.
  CoreResult<void> load_tables(const std::filesystem::path& meta_path);
  CoreResult<ReplayedLog> replay_log(const WalConfig& config,
                                     const std::optional<CheckpointMeta>& meta);
  // Commit and checkpoint bodies; the caller holds the gate and commit_lock.
  // `table_id`: the id the first table written takes (one a failed write took), or none.
  CoreResult<void> flush_memtable_locked(CommitState& cs,
                                         std::optional<uint64_t> table_id = std::nullopt);
  CoreResult<void> flush_immutable_locked(CommitState& cs, uint64_t keep,
                                          std::optional<uint64_t> table_id = std::nullopt);
  // Whether inserting writes of `charge` memtable bytes (memtable_charge summed) would take the
  // active memtable to its flush limit, with no frozen memtable waiting: the commit's flush
  // would write them out at once.
  bool commit_fills_memtable(uint64_t charge);
  // That flush without inserting the commit: the table of the active memtable's versions and
  // the commit's, written under `table_id` and registered; then the active memtable is let go
  // and the log released. A failure before the table is registered changes nothing (the
  // commit then takes the usual way); one after it is returned with the table in place.
  CoreResult<void> flush_with_commit(const WriteSet& writes, uint64_t seq, uint64_t table_id,
                                     bool& registered);
  CoreResult<void> write_front_memtable(CommitState& cs, bool& wrote);
  CoreResult<void> release_log_through(const ImmutableMemtable& written);
  CoreResult<void> write_container(uint64_t last_sequence);
  // Each source's versions of [lower, upper) at `snapshot`, in collect_range's merge order
  // (the active memtable, the frozen ones newest first, the tables in level order).
  CoreResult<std::vector<VersionBatch>> collect_sources(ByteView lower,
                                                        std::optional<ByteView> upper,
                                                        uint64_t snapshot, bool keys_only);
  std::optional<uint64_t> oldest_snapshot();

  std::optional<FileLock> lock_file_;
  std::optional<FileLock> container_lock_;  // the container file's own lock (hard links)
  const LsmOptions options_;
  const std::filesystem::path data_dir_;
  const std::filesystem::path table_dir_;
  const std::filesystem::path wal_path_;
  std::optional<std::filesystem::path> container_file_;  // absent: directory mode
  BufferPool buffer_pool_;
  std::shared_ptr<LsmIoStats> io_stats_;
  std::shared_ptr<SnapshotGate> gate_;
  RwLock<WalState> wal_;
  RwLock<std::shared_ptr<Memtable>> active_memtable_;
  RwLock<std::deque<std::shared_ptr<ImmutableMemtable>>> immutable_memtables_;
  RwLock<std::vector<std::vector<TableMeta>>> levels_;
  Mutex<ReaderCache> reader_cache_;
  std::atomic<uint64_t> next_sequence_{1};
  std::atomic<uint64_t> next_txn_id_{1};
  std::atomic<uint64_t> next_table_id_{1};
  Mutex<SequenceState> sequence_;
  Mutex<CommitState> commit_lock_;
  CounterAllocator counters_;
  bool opened_ = false;  // built by open(): close() has work to do
  bool tables_loaded_ = false;
  uint64_t tables_max_sequence_ = 0;
};

}  // namespace morvel::lsm
