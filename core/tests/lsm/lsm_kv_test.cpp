#include "core/lsm/lsm_kv.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "common/crc32.h"
#include "common/files.h"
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

// Every pair the transaction sees, as text.
std::map<std::string, std::string> read_all(KvTransaction& txn) {
  std::map<std::string, std::string> seen;
  auto scan = txn.scan_range(b(""), b("\xff"));
  EXPECT_TRUE(scan) << scan.error().message();
  if (!scan) return seen;
  while (auto p = scan->next()) {
    seen.emplace(std::string(p->first.begin(), p->first.end()),
                 std::string(p->second.begin(), p->second.end()));
  }
  return seen;
}

// Commits that fill the memtable past its limit write their tables at once. The table files
// keep the bytes they always had (CRC-32 and length of all of them in id order, taken from the
// store that inserted every commit into the memtable and then wrote the memtable out), and
// the store reads as a map of the same writes: small commits tipping the memtable over, large
// commits into an empty memtable and over one holding older versions of their keys (values
// replaced and deleted), with an old snapshot open, which keeps the versions it may read.
TEST(LsmKv, commits_that_fill_the_memtable_write_the_tables_they_always_wrote) {
  testing::TempDir dir;
  LsmOptions o;
  o.segment_size = 1 << 20;
  o.max_segments = 8;
  o.block_size = 512;
  o.memtable_flush_bytes = 64 << 10;
  auto opened = LsmKv::open(dir.path / "data", o);
  ASSERT_TRUE(opened) << opened.error().message();
  LsmKv& store = **opened;
  std::map<std::string, std::string> ref;
  std::mt19937 rng(5);
  const auto key = [](uint32_t i) { return fmt::format("key{:07}", i); };
  const auto value = [&](size_t n) {
    std::string v(n, 'a');
    for (char& c : v) c = static_cast<char>('a' + rng() % 26);
    return v;
  };
  const auto commit = [&](uint32_t from, uint32_t to, uint32_t step, int deletes_in_ten) {
    auto txn = store.begin(TxnMode::ReadWrite);
    for (uint32_t i = from; i < to; i += step) {
      if (static_cast<int>(rng() % 10) < deletes_in_ten) {
        ASSERT_TRUE(txn.delete_key(b(key(i))));
        ref.erase(key(i));
      } else {
        const std::string v = value(rng() % 60);
        ASSERT_TRUE(txn.put(b(key(i)), b(v)));
        ref[key(i)] = v;
      }
    }
    auto r = txn.commit();
    ASSERT_TRUE(r) << r.error().message();
  };
  for (int c = 0; c < 40; ++c) {
    const uint32_t from = static_cast<uint32_t>(rng() % 4000);
    commit(from, from + 200, 1 + static_cast<uint32_t>(rng() % 5), 2);
  }
  commit(0, 6000, 1, 0);  // large, into a memtable holding some of its keys
  commit(0, 6000, 2, 3);
  {
    auto old = store.begin(TxnMode::ReadOnly);  // its versions stay in the tables written meanwhile
    const std::map<std::string, std::string> old_ref = ref;
    commit(1000, 3000, 1, 5);
    for (int c = 0; c < 10; ++c) commit(static_cast<uint32_t>(rng() % 3000), 3000, 7, 1);
    EXPECT_EQ(read_all(old), old_ref);
  }
  commit(0, 8000, 1, 10);  // every key deleted
  commit(2000, 9000, 3, 0);
  ASSERT_TRUE(store.flush());

  uint32_t crc = 0;
  uint64_t bytes = 0;
  size_t files = 0;
  for (uint64_t id = 1; id < store.next_table_id(); ++id) {
    if (!std::filesystem::exists(store.table_path(id))) continue;
    const Bytes f = *read_file(store.table_path(id));
    crc = crc32_update(crc, f);
    bytes += f.size();
    ++files;
  }
  EXPECT_EQ(files, 8u);
  EXPECT_EQ(bytes, 1560397u);
  EXPECT_EQ(crc, 0x2b68e61fu);
  auto txn = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(read_all(txn), ref);
}

// A commit whose table cannot be written is still durable and visible: its versions wait in
// the memtable queue and the next flush reports the error, as when the commit's versions were
// inserted into the memtable first.
TEST(LsmKv, a_commit_whose_table_fails_stays_queued_for_the_next_flush) {
  testing::TempDir dir;
  LsmOptions o;
  o.segment_size = 1 << 20;
  o.max_segments = 8;
  o.compression_kind = 1;  // no codec: every table write fails
  o.memtable_flush_bytes = 4096;
  auto opened = LsmKv::open(dir.path / "data", o);
  ASSERT_TRUE(opened) << opened.error().message();
  LsmKv& store = **opened;
  auto txn = store.begin(TxnMode::ReadWrite);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(txn.put(b(fmt::format("k{:04}", i)), b("value")));
  ASSERT_TRUE(txn.commit());
  EXPECT_EQ(store.next_table_id(), 2u);
  EXPECT_EQ(store.immutable_count(), 1u);
  EXPECT_TRUE(store.tables().at(0).empty());
  auto read = store.begin(TxnMode::ReadOnly);
  auto got = read.get(b("k0150"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), "value");
  auto flushed = store.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(
      flushed.error().message(),
      "invalid format: SSTable compression unavailable: UnsupportedCompression { algorithm: 3 }");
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
