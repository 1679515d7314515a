/*
 * Sets up the engine's state and carries out the small steps on it that reads, flushes and
 * transactions build on. Versions enter the active memtable, a freeze moves that memtable to the
 * immutable queue, and new tables are listed in level 0. Snapshots draw their numbers from a
 * shared sequence counter, and the holders of each are counted under the sequence lock until they
 * end. Transactions receive shared_from_this(), so a shared_ptr must own the store before one
 * begins.
 */
#include "core/lsm/lsm_kv.h"

#include <fmt/format.h>

#include "core/kv/kv_store.h"
#include "core/lsm/lsm_transaction.h"
#include "core/lsm/owned_lsm_transaction.h"

namespace morvel::lsm {

// Members initialize in the order the class declares them, so options_ and data_dir_ must stay
// declared ahead of the paths, pool and levels built from them.
LsmKv::LsmKv(std::filesystem::path dir, LsmOptions opts)
    : options_(std::move(opts)),
      data_dir_(std::move(dir)),
      table_dir_(data_dir_ / "sst"),
      wal_path_(data_dir_ / "lsm.wal"),
      buffer_pool_(options_.buffer_pool_capacity_bytes, options_.buffer_pool_ttl_ms),
      io_stats_(std::make_shared<LsmIoStats>()),
      gate_(SnapshotGate::create(LockMessage{"lsm snapshot gate mutex poisoned"})),
      wal_(LockMessage{"lsm wal lock poisoned"}),
      active_memtable_(LockMessage{"lsm active_memtable lock poisoned"},
                       std::make_shared<Memtable>()),
      immutable_memtables_(LockMessage{"lsm immutable_memtables lock poisoned"}),
      levels_(LockMessage{"lsm levels lock poisoned"},
              std::vector<std::vector<TableMeta>>(options_.level_count)),
      reader_cache_(LockMessage{"lsm sstable reader cache poisoned"}),
      sequence_(LockMessage{"lsm sequence lock poisoned"}),
      commit_lock_(LockMessage{"lsm commit_lock poisoned"}),
      counters_(
          [this](ByteView key) -> CoreResult<std::optional<Bytes>> {
            // UINT64_MAX sets no upper bound on the sequence, so this finds the newest version. A
            // key without any version and a deleted key both come back as an empty optional.
            auto found = get_at_snapshot(key, UINT64_MAX);
            if (!found) return unexpected(std::move(found).error());
            if (!*found) return std::optional<Bytes>{};
            return std::move(**found).value;
          },
          // Its commit looks at a value of another size only with a commit since the snapshot, and
          // applies the writes after the look: a reservation reads the newest value every time.
          /*tracks_newest=*/false) {}

std::filesystem::path LsmKv::table_path(uint64_t id) const {
  return table_dir_ / fmt::format("{}.sst", id);
}

std::vector<std::vector<TableMeta>> LsmKv::tables() { return *levels_.read_or_throw(); }

size_t LsmKv::immutable_count() { return immutable_memtables_.read_or_throw()->size(); }

size_t LsmKv::cached_reader_count() { return reader_cache_.lock_or_throw()->by_id.size(); }

void LsmKv::apply_version(ByteView key, std::optional<Bytes> value, uint64_t seq, uint64_t ord) {
  // The shared lock keeps freeze_active_memtable from swapping the memtable out during the insert;
  // it does not keep other inserts out.
  auto g = active_memtable_.read_or_throw();
  (*g)->insert(key, std::move(value), seq, ord);
}

uint64_t LsmKv::memtable_bytes() {
  uint64_t active;
  {
    auto g = active_memtable_.read_or_throw();
    active = (*g)->approximate_bytes();
  }
  uint64_t total = active;
  {
    auto g = immutable_memtables_.read_or_throw();
    for (const auto& m : *g) {
      uint64_t b = m->approximate_bytes();
      // The sum stays at UINT64_MAX instead of wrapping: the test is true exactly when total + b
      // would overflow.
      total = total > UINT64_MAX - b ? UINT64_MAX : total + b;
    }
  }
  io_stats_->memtable_size_bytes.store(total, std::memory_order_release);
  return total;
}

std::shared_ptr<ImmutableMemtable> LsmKv::freeze_active_memtable() {
  // Both locks are held together so that no reader finds the frozen memtable in neither place.
  auto active = active_memtable_.write_or_throw();
  auto queue = immutable_memtables_.write_or_throw();
  std::shared_ptr<Memtable> old = std::exchange(*active, std::make_shared<Memtable>());
  // apply_version holds the read lock through its insert, so under the write lock none of its
  // inserts can still be running on the memtable being frozen.
  std::shared_ptr<ImmutableMemtable> frozen = old->freeze();
  queue->push_back(frozen);
  return frozen;
}

void LsmKv::register_table(TableMeta meta) {
  auto levels = levels_.write_or_throw();
  // A level_count of 0 in the options would leave no level 0 to append to.
  if (levels->empty()) throw std::logic_error("lsm always has at least one level");
  (*levels)[0].push_back(std::move(meta));
}

CoreError table_file_error(const std::filesystem::path& path, CoreError error) {
  if (error.kind() == CoreError::Kind::InvalidFormat ||
      error.kind() == CoreError::Kind::ChecksumMismatch) {
    return CoreError::InvalidFormat{
        fmt::format("table file {} is damaged: {}", path.string(), error.message())};
  }
  return error;
}

CoreResult<SharedSstableReader> LsmKv::sstable_reader(uint64_t table_id,
                                                      std::shared_ptr<const SstableLayout> layout) {
  {
    auto cache = reader_cache_.lock_or_throw();
    if (auto it = cache->by_id.find(table_id); it != cache->by_id.end()) {
      // splice relinks the node without copying it, so the iterator kept in by_id stays valid
      // while the entry moves to the front.
      cache->recency.splice(cache->recency.begin(), cache->recency, it->second);
      return it->second->second;
    }
  }
  const std::filesystem::path path = table_path(table_id);
  // With the cache lock released, two threads that miss on the same id may both open the file; the
  // second lookup below makes them share one reader.
  auto opened = layout ? SstableReader::reopen(path, std::move(layout)) : SstableReader::open(path);
  if (!opened) return unexpected(table_file_error(path, std::move(opened).error()));
  auto fresh = std::make_shared<Mutex<SstableReader>>(
      LockMessage{"lsm sstable reader lock poisoned"}, std::move(*opened));
  auto cache = reader_cache_.lock_or_throw();
  if (auto it = cache->by_id.find(table_id); it != cache->by_id.end()) {
    return it->second->second;  // another thread opened it meanwhile
  }
  while (cache->by_id.size() >= kReaderCacheLimit) {
    // The map entry goes first because its id is read from the list node that pop_back destroys.
    // At 256 entries one is dropped, leaving 255 before the new reader is added.
    cache->by_id.erase(cache->recency.back().first);
    cache->recency.pop_back();
  }
  cache->recency.emplace_front(table_id, std::move(fresh));
  cache->by_id.emplace(table_id, cache->recency.begin());
  return cache->recency.front().second;
}

uint64_t LsmKv::begin_snapshot() {
  auto s = sequence_.lock_or_throw();
  const uint64_t drawn = next_sequence_.fetch_add(1, std::memory_order_acq_rel);
  // A commit that has its number but is not yet in the memtable must stay invisible to this
  // snapshot, and must conflict with it, so the snapshot is taken just below it.
  uint64_t snapshot = drawn;
  // With pending_commit 7 and 9 drawn, the snapshot becomes 6, so version 7 lies above it. Since 0
  // means no commit is pending, the subtraction cannot wrap.
  if (s->pending_commit != 0 && s->pending_commit < drawn) snapshot = s->pending_commit - 1;
  // Begins during one pending commit can get the same snapshot number, so holders are counted
  // rather than the number merely being marked as open.
  ++s->snapshots[snapshot];
  return snapshot;
}

void LsmKv::end_snapshot(uint64_t snapshot) {
  auto s = sequence_.lock_ignoring_poison();  // runs in destructors
  auto it = s->snapshots.find(snapshot);
  if (it == s->snapshots.end()) return;
  // The entry must outlive all but its last holder, because oldest_snapshot reports whatever is
  // still in the map.
  if (--it->second == 0) s->snapshots.erase(it);
}

std::optional<uint64_t> LsmKv::oldest_snapshot() {
  auto s = sequence_.lock_or_throw();
  if (s->snapshots.empty()) return std::nullopt;
  // The map is ordered by snapshot number, so its first key is the smallest one open.
  return s->snapshots.begin()->first;
}

KvTransaction LsmKv::begin(TxnMode mode) {
  return KvTransaction(std::unique_ptr<EngineTransaction>(
      std::make_unique<LsmTransaction>(shared_from_this(), mode)));
}

CoreResult<std::unique_ptr<OwnedTransaction>> LsmKv::begin_owned_transaction(TxnMode mode) {
  return begin_owned_lsm_transaction(shared_from_this(), mode);
}

StoreStats LsmKv::io_stats() {
  LsmStoreStats s;
  s.wal_write_bytes = io_stats_->wal_write_bytes.load(std::memory_order_relaxed);
  s.sstable_read_bytes = io_stats_->sstable_read_bytes.load(std::memory_order_relaxed);
  s.buffer_pool_hit_rate = buffer_pool_.hit_rate();
  s.buffer_pool_size_bytes = buffer_pool_.size_bytes();
  // This is the gauge as last stored; the memtables are not measured again here.
  s.memtable_size_bytes = io_stats_->memtable_size_bytes.load(std::memory_order_relaxed);
  s.compaction_bytes_written = io_stats_->compaction_bytes_written.load(std::memory_order_relaxed);
  return s;
}

}  // namespace morvel::lsm
