#include "core/lsm/lsm_kv.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/lsm/sstable_writer.h"
#include "core/tests/lsm/lsm_test_support.h"

namespace morvel::lsm {
namespace {
using testing::b;

TEST(LsmKv, defaults_of_the_options_and_state) {
  LsmOptions o;
  EXPECT_EQ(o.sync_mode.kind, WalSyncMode::Kind::Batched);
  EXPECT_EQ(o.sync_mode.max_unsynced_bytes, 1024u);
  EXPECT_EQ(o.sync_mode.max_sync_interval_ms, 10u);
  EXPECT_EQ(o.segment_size, 67108864u);
  EXPECT_EQ(o.max_segments, 8u);
  EXPECT_TRUE(std::holds_alternative<ContainerPathSetting::Auto>(o.container_path.choice));
  EXPECT_EQ(o.compression_kind, 0u);
  EXPECT_EQ(o.zstd_level, 0);
  EXPECT_EQ(o.block_size, 4096u);
  EXPECT_EQ(o.bloom_false_positive_rate, 0.01);
  EXPECT_TRUE(o.bloom_enabled);
  EXPECT_EQ(o.memtable_flush_bytes, 67108864u);
  EXPECT_EQ(o.max_immutable_memtables, 4u);
  EXPECT_EQ(o.level_count, 7u);
  EXPECT_EQ(o.buffer_pool_capacity_bytes, 134217728u);
  EXPECT_EQ(o.buffer_pool_ttl_ms, 0u);
  EXPECT_TRUE(o.remove_work_dir_on_close);
  EXPECT_EQ(WalSyncMode::from_tag(7, 0, 0).kind, WalSyncMode::Kind::Deferred);

  testing::TempDir dir;
  LsmKv store(dir.path, o);
  EXPECT_EQ(store.table_dir(), dir.path / "sst");
  EXPECT_EQ(store.wal_path(), dir.path / "lsm.wal");
  EXPECT_EQ(store.table_path(17), dir.path / "sst" / "17.sst");
  EXPECT_EQ(store.take_txn_id(), 1u);
  EXPECT_EQ(store.buffer_pool().capacity(), 134217728u);
  EXPECT_EQ(store.buffer_pool().hit_rate(), 1.0);
}

TEST(LsmKv, failed_flush_leaves_levels_and_memtable_alone) {
  testing::TempDir dir;
  LsmOptions o;
  o.compression_kind = 1;
  LsmKv store(dir.path, o);
  store.apply_version(b("k"), b("v"), 1, 1);
  auto frozen = store.freeze_active_memtable();
  auto r = SstableWriter::write_memtable(store, *frozen);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "invalid format: SSTable compression unavailable: UnsupportedCompression { algorithm: 3 }");
  EXPECT_EQ(store.next_table_id(), 2u);  // the id is spent
  // Only the temporary file was made; no table file is ever seen half-written.
  auto temp = store.table_path(1);
  temp.replace_extension("sst.tmp");
  EXPECT_EQ(std::filesystem::file_size(temp), 0u);
  EXPECT_FALSE(std::filesystem::exists(store.table_path(1)));
  EXPECT_TRUE(store.tables().at(0).empty());
  EXPECT_EQ(frozen->versions().size(), 1u);
}

TEST(LsmKv, reader_cache_drops_the_least_recently_used_reader_past_256) {
  testing::TempDir dir;
  LsmOptions o;
  LsmKv store(dir.path, o);
  store.apply_version(b("k0"), b("v"), 1, 1);
  auto frozen = store.freeze_active_memtable();
  ASSERT_TRUE(SstableWriter::write_memtable(store, *frozen));
  // 257 more table files with the same content, without writing each one.
  for (uint64_t id = 2; id <= 258; ++id) {
    std::filesystem::create_hard_link(store.table_path(1), store.table_path(id));
  }
  auto r1 = *store.sstable_reader(1);
  EXPECT_EQ(*store.sstable_reader(1), r1);
  auto r2 = *store.sstable_reader(2);
  for (uint64_t id = 3; id <= 256; ++id) ASSERT_TRUE(store.sstable_reader(id));
  EXPECT_EQ(store.cached_reader_count(), 256u);
  ASSERT_TRUE(store.sstable_reader(1));  // now the most recently used
  ASSERT_TRUE(store.sstable_reader(257));
  EXPECT_EQ(store.cached_reader_count(), 256u);
  EXPECT_EQ(*store.sstable_reader(1), r1);  // kept
  ASSERT_TRUE(store.sstable_reader(258));   // drops 3, the least recently used now
  EXPECT_EQ(store.cached_reader_count(), 256u);
  // Reader 2 was dropped by the 257th; held by us it still works, and a new one replaces it.
  auto g = r2->lock_or_throw();
  auto got = g->get(store.buffer_pool(), store.io_counters(), 2, b("k0"), UINT64_MAX);
  ASSERT_TRUE(got && *got);
  EXPECT_NE(*store.sstable_reader(2), r2);
  EXPECT_EQ(*store.sstable_reader(1), r1);
  auto missing = store.sstable_reader(999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("io error: No such file"));
  EXPECT_EQ(store.cached_reader_count(), 256u);
}

// A point get found every table's block through the reader, so past the reader cache's 256
// readers each get reopened table files even when the pool held every block it needed.
TEST(LsmKv, gets_answered_from_cached_blocks_open_no_table_file) {
  testing::TempDir dir;
  {
    LsmKv store(dir.path, LsmOptions{});
    store.apply_version(b("k0"), b("v"), 1, 1);
    auto frozen = store.freeze_active_memtable();
    ASSERT_TRUE(SstableWriter::write_memtable(store, *frozen));
    for (uint64_t id = 2; id <= 300; ++id) {
      std::filesystem::create_hard_link(store.table_path(1), store.table_path(id));
    }
  }
  auto store = *LsmKv::open(dir.path, LsmOptions{});
  ASSERT_EQ(store->tables()[0].size(), 300u);
  auto get = [&] { return store->get_at_snapshot(b("k0"), UINT64_MAX); };
  auto first = get();  // reads each table's block once; 44 readers fall out of the cache
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(store->cached_reader_count(), 256u);
  const uint64_t misses = store->buffer_pool().misses();
  // With the files gone, only the pool can answer: any reopen would fail the get.
  for (uint64_t id = 1; id <= 300; ++id) std::filesystem::remove(store->table_path(id));
  auto again = get();
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->value, b("v"));
  EXPECT_EQ(store->buffer_pool().misses(), misses);
}

TEST(LsmKv, memtable_gauge_and_freeze_queue) {
  testing::TempDir dir;
  LsmKv store(dir.path, LsmOptions{});
  EXPECT_EQ(store.tables().size(), 7u);
  store.apply_version(b("ab"), b("xyz"), 1, 1);
  EXPECT_EQ(store.memtable_bytes(), 22u);
  auto frozen = store.freeze_active_memtable();
  store.apply_version(b("c"), std::nullopt, 2, 1);
  EXPECT_EQ(store.memtable_bytes(), 22u + 18);
  EXPECT_EQ(store.io_counters().memtable_size_bytes.load(), 40u);
  EXPECT_EQ(store.immutable_count(), 1u);
}
TEST(LsmKv, concurrent_lookups_share_readers_and_pool) {
  testing::TempDir dir;
  LsmOptions o;
  o.block_size = 256;
  o.buffer_pool_capacity_bytes = 2048;  // smaller than the tables: constant eviction
  LsmKv store(dir.path, o);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 200; ++i) {
      store.apply_version(b("t" + std::to_string(t) + "k" + std::to_string(i)),
                          b("v" + std::to_string(i)), t * 1000 + i + 1, 1);
    }
    auto frozen = store.freeze_active_memtable();
    ASSERT_TRUE(SstableWriter::write_memtable(store, *frozen));
  }
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 6; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < 400; ++n) {
        int t = (n + w) % 4, i = (n * 37 + w) % 200;
        auto reader = store.sstable_reader(t + 1);
        ASSERT_TRUE(reader);
        auto g = (*reader)->lock_or_throw();
        auto got = g->get(store.buffer_pool(), store.io_counters(), t + 1,
                          b("t" + std::to_string(t) + "k" + std::to_string(i)), UINT64_MAX);
        ASSERT_TRUE(got && *got);
        if ((*got)->value == b("v" + std::to_string(i))) found.fetch_add(1);
      }
    });
  }
  // A writer keeps inserting into the active memtable meanwhile.
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      store.apply_version(b("w" + std::to_string(i)), b("x"), 9000 + i, 1);
      store.memtable_bytes();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 6 * 400);
  EXPECT_EQ(store.buffer_pool().hits() + store.buffer_pool().misses(), 6u * 400);
  EXPECT_LE(store.buffer_pool().size_bytes(), 2048u);
}

}  // namespace
}  // namespace morvel::lsm
