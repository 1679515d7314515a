#include "core/lsm/lsm_kv.h"

#include <fmt/format.h>

namespace morvel::lsm {

LsmKv::LsmKv(std::filesystem::path dir, LsmOptions opts)
    : options(std::move(opts)),
      data_dir(std::move(dir)),
      table_dir(data_dir / "sst"),
      wal_path(data_dir / "lsm.wal"),
      buffer_pool(options.buffer_pool_capacity_bytes, options.buffer_pool_ttl_ms),
      io_stats(std::make_shared<LsmIoStats>()),
      wal(LockMessage{"lsm wal lock poisoned"}),
      active_memtable(LockMessage{"lsm active_memtable lock poisoned"},
                      std::make_unique<Memtable>()),
      immutable_memtables(LockMessage{"lsm immutable_memtables lock poisoned"}),
      levels(LockMessage{"lsm levels lock poisoned"},
             std::vector<std::vector<TableMeta>>(options.level_count)),
      reader_cache(LockMessage{"lsm sstable reader cache poisoned"}),
      commit_lock(LockMessage{"lsm commit_lock poisoned"}) {}

std::filesystem::path LsmKv::table_path(uint64_t id) const {
  return table_dir / fmt::format("{}.sst", id);
}

uint64_t LsmKv::memtable_bytes() {
  uint64_t active;
  {
    auto g = active_memtable.read_or_throw();
    active = (*g)->approximate_bytes();
  }
  uint64_t total = active;
  {
    auto g = immutable_memtables.read_or_throw();
    for (const auto& m : *g) {
      uint64_t b = m->approximate_bytes();
      total = total > UINT64_MAX - b ? UINT64_MAX : total + b;
    }
  }
  io_stats->memtable_size_bytes.store(total, std::memory_order_release);
  return total;
}

std::shared_ptr<ImmutableMemtable> LsmKv::freeze_active_memtable() {
  std::unique_ptr<Memtable> old;
  {
    auto g = active_memtable.write_or_throw();
    old = std::exchange(*g, std::make_unique<Memtable>());
  }
  std::shared_ptr<ImmutableMemtable> frozen = old->freeze();
  auto q = immutable_memtables.write_or_throw();
  q->push_back(frozen);
  return frozen;
}

CoreResult<SharedSstableReader> LsmKv::sstable_reader(uint64_t table_id) {
  {
    auto cache = reader_cache.lock_or_throw();
    if (auto it = cache->find(table_id); it != cache->end()) return it->second;
  }
  SstableReader opened = MORVEL_TRY(SstableReader::open(table_path(table_id)));
  auto fresh = std::make_shared<Mutex<SstableReader>>(
      LockMessage{"lsm sstable reader lock poisoned"}, std::move(opened));
  auto cache = reader_cache.lock_or_throw();
  if (cache->size() >= kReaderCacheLimit) cache->clear();
  auto [it, inserted] = cache->try_emplace(table_id, fresh);
  return it->second;
}

}  // namespace morvel::lsm
