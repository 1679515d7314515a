// The state record of an open disk store: paths, options, the log, the memtables, the
// level lists of table files, the block cache and the reader cache, and the counters. Each
// mutable part has its own lock. Lock order: commit_lock outermost; immutable_memtables
// before levels; then reader_cache, one reader's mutex, the buffer pool. A poisoned lock is
// a fatal failure (PoisonedLockFailure carrying the lock's message).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/files.h"
#include "common/poison_lock.h"
#include "core/core_error.h"
#include "core/lsm/buffer_pool.h"
#include "core/lsm/lsm_io_stats.h"
#include "core/lsm/lsm_options.h"
#include "core/lsm/memtable.h"
#include "core/lsm/sstable_reader.h"
#include "core/lsm/wal.h"

namespace morvel::lsm {

// A cached reader with the mutex its users hold across a lookup or a block read.
using SharedSstableReader = std::shared_ptr<Mutex<SstableReader>>;

inline constexpr size_t kReaderCacheLimit = 256;

// What commit_lock guards besides serialising commits and checkpoints.
struct LsmCommitState {
  bool dirty = false;         // a commit happened since the last checkpoint
  bool checkpointed = false;  // the last checkpoint wrote the container, no commit since
};

class LsmKv {
 public:
  // A state record for data directory `data_dir` with empty memtables, `level_count` empty
  // levels, an empty pool and caches. Opening fills in the lock file, the log, the container
  // path, the tables found and the counters.
  LsmKv(std::filesystem::path data_dir, LsmOptions options);
  LsmKv(const LsmKv&) = delete;
  LsmKv& operator=(const LsmKv&) = delete;

  // The file of table `id`: table_dir / "{id}.sst".
  std::filesystem::path table_path(uint64_t id) const;

  // Measures the bytes of the active and every queued memtable and stores the figure in
  // io_stats->memtable_size_bytes. Takes the two memtable locks one after the other.
  uint64_t memtable_bytes();

  // Swaps the active memtable for an empty one and queues the old one, frozen, at the back
  // of immutable_memtables. Returns the frozen memtable.
  std::shared_ptr<ImmutableMemtable> freeze_active_memtable();

  // The verified reader of table `id`, from the cache or opened now (without holding the
  // cache lock). A cache of 256 readers or more is emptied before an insert; readers in use
  // stay alive with their users. An open failure is returned and nothing is cached.
  CoreResult<SharedSstableReader> sstable_reader(uint64_t table_id);

  std::optional<FileLock> lock_file;
  const LsmOptions options;
  const std::filesystem::path data_dir;
  const std::filesystem::path table_dir;
  const std::filesystem::path wal_path;
  std::optional<std::filesystem::path> container_file;  // absent: directory mode
  BufferPool buffer_pool;
  std::shared_ptr<LsmIoStats> io_stats;
  RwLock<std::optional<Wal>> wal;
  RwLock<std::unique_ptr<Memtable>> active_memtable;
  RwLock<std::deque<std::shared_ptr<ImmutableMemtable>>> immutable_memtables;
  RwLock<std::vector<std::vector<TableMeta>>> levels;
  Mutex<std::unordered_map<uint64_t, SharedSstableReader>> reader_cache;
  std::atomic<uint64_t> next_sequence{1};
  std::atomic<uint64_t> next_txn_id{1};
  std::atomic<uint64_t> next_table_id{1};
  Mutex<LsmCommitState> commit_lock;
};

}  // namespace morvel::lsm
