#include "core/lsm/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>

#include "common/files.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/sstable_writer.h"
#include "core/tests/lsm/lsm_test_support.h"

namespace morvel::lsm {
namespace {
using testing::b;

SharedBlock block_of(size_t n) { return BlockBytes::copy_of(Bytes(n, 0xAB)); }
Bytes bytes_of(const SharedBlock& b) { return Bytes(b->data(), b->data() + b->size()); }

TEST(BufferPool, capacity_bound_and_rejection) {
  BufferPool pool(100, 0);
  EXPECT_EQ(pool.hit_rate(), 1.0);
  pool.insert(1, 0, block_of(100));
  EXPECT_EQ(pool.size_bytes(), 100u);
  pool.insert(1, 200, block_of(101));
  EXPECT_EQ(pool.rejected(), 1u);
  EXPECT_EQ(pool.inserts(), 2u);
  EXPECT_EQ(pool.size_bytes(), 100u);
  // Replacing a key adjusts the size by the difference.
  pool.insert(1, 0, block_of(60));
  EXPECT_EQ(pool.size_bytes(), 60u);
  pool.set_capacity(0);
  EXPECT_EQ(pool.size_bytes(), 0u);
  EXPECT_EQ(pool.evictions(), 1u);
  pool.insert(1, 0, block_of(1));
  EXPECT_EQ(pool.rejected(), 2u);
}

TEST(BufferPool, evicts_least_recently_used) {
  BufferPool pool(30, 0);
  pool.insert(1, 0, block_of(10));
  pool.insert(1, 1, block_of(10));
  pool.insert(1, 2, block_of(10));
  pool.insert(1, 0, block_of(10));  // touches 0: 1 is now the oldest
  pool.insert(1, 3, block_of(10));
  EXPECT_EQ(pool.evictions(), 1u);
  EXPECT_EQ(pool.size_bytes(), 30u);
  EXPECT_EQ(pool.clear(), 30u);
  EXPECT_EQ(pool.size_bytes(), 0u);
  EXPECT_EQ(pool.evictions(), 1u);
  // Vacant slots are reused after a clear.
  for (int i = 0; i < 10; ++i) pool.insert(2, i, block_of(10));
  EXPECT_EQ(pool.size_bytes(), 30u);
}

// Random inserts, replacements and lookups over many keys against a plain LRU list: the pool
// must hold exactly the model's blocks (the very same objects) through growth of its index,
// evictions and removals from the middle of probe runs.
TEST(BufferPool, matches_a_least_recently_used_model) {
  std::mt19937_64 rng(11);
  for (uint64_t capacity : {40u, 400u, 4000u}) {
    SCOPED_TRACE(capacity);
    BufferPool pool(capacity, 0);
    std::list<std::pair<std::pair<uint64_t, uint64_t>, SharedBlock>> lru;  // newest first
    uint64_t held = 0;
    auto find = [&](uint64_t t, uint64_t o) {
      return std::find_if(lru.begin(), lru.end(), [&](const auto& e) {
        return e.first == std::pair{t, o};
      });
    };
    for (int step = 0; step < 20000; ++step) {
      // Few tables, offsets of a block size apart: keys that differ in few bits.
      const uint64_t t = rng() % 4, o = (rng() % 300) * 4096;
      if (rng() % 2 == 0) {
        auto block = block_of(1 + rng() % 10);
        pool.insert(t, o, block);
        if (auto it = find(t, o); it != lru.end()) {
          held -= it->second->size();
          lru.erase(it);
        }
        lru.emplace_front(std::pair{t, o}, block);
        held += block->size();
        while (held > capacity) {
          held -= lru.back().second->size();
          lru.pop_back();
        }
      } else {
        SharedBlock got = pool.lookup(t, o);
        auto it = find(t, o);
        ASSERT_EQ(got, it == lru.end() ? nullptr : it->second) << step;
        if (it != lru.end()) lru.splice(lru.begin(), lru, it);
      }
      ASSERT_EQ(pool.size_bytes(), held) << step;
    }
  }
}

// Reads block 0 of a table through the pool and tells whether it was a hit.
struct PoolFixture {
  testing::TempDir dir;
  std::optional<SstableReader> reader;
  LsmIoStats stats;
  PoolFixture() {
    auto w = *SstableWriter::create(dir / "t.sst", {.block_size = 64});
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(w.append(b("k" + std::to_string(i)), b("v"), 1, 1));
    EXPECT_TRUE(w.finish());
    reader.emplace(*SstableReader::open(dir / "t.sst"));
  }
};

TEST(BufferPool, read_block_counts_hits_misses_and_bytes) {
  PoolFixture f;
  uint64_t len = f.reader->index()[0].stored_len;
  BufferPool pool(len * 2, 0);
  auto first = pool.read_block(*f.reader, f.stats, 7, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), len);
  EXPECT_EQ(pool.misses(), 1u);
  EXPECT_EQ(f.stats.sstable_read_bytes.load(), len);
  auto again = pool.read_block(*f.reader, f.stats, 7, 0);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(pool.hits(), 1u);
  EXPECT_EQ(f.stats.sstable_read_bytes.load(), len);
  EXPECT_EQ(pool.hit_rate(), 0.5);
  // Another table id is another key.
  ASSERT_TRUE(pool.read_block(*f.reader, f.stats, 8, 0));
  EXPECT_EQ(pool.misses(), 2u);
}

// Loads into a pool too small for the table reuse evicted buffers; a block someone still
// holds is never read into again, and every load returns its block's own bytes.
TEST(BufferPool, reused_buffers_never_change_a_held_block) {
  PoolFixture f;
  const auto& index = f.reader->index();
  ASSERT_GE(index.size(), 4u);
  const Bytes file = *read_file(f.dir / "t.sst");
  auto stored = [&](size_t block) {
    return Bytes(file.begin() + index[block].offset,
                 file.begin() + index[block].offset + index[block].stored_len);
  };
  BufferPool pool(index[0].stored_len * 2, 0);
  std::mt19937_64 rng(5);
  std::vector<std::pair<size_t, SharedBlock>> held;
  for (int step = 0; step < 2000; ++step) {
    const size_t block = rng() % index.size();
    auto got = pool.read_shared_block(*f.reader, f.stats, 1, block);
    ASSERT_TRUE(got);
    ASSERT_EQ(bytes_of(*got), stored(block)) << "step " << step;
    if (rng() % 4 == 0) held.emplace_back(block, *got);
    if (!held.empty() && rng() % 3 == 0) held.erase(held.begin() + long(rng() % held.size()));
    for (const auto& [n, copy] : held) ASSERT_EQ(bytes_of(copy), stored(n)) << "step " << step;
  }
  EXPECT_GT(pool.evictions(), 1000u);
}

TEST(BufferPool, time_to_live_picks_the_expired_victim_first) {
  PoolFixture f;
  uint64_t len = f.reader->index()[0].stored_len;
  ASSERT_EQ(f.reader->index()[3].stored_len, len);
  MonoClock::time_point now{};
  BufferPool pool(3 * len, 1000, [&] { return now; });
  auto read = [&](uint64_t block) { ASSERT_TRUE(pool.read_block(*f.reader, f.stats, 1, block)); };
  read(0);
  now += std::chrono::milliseconds(1100);
  read(1);
  read(2);
  read(0);  // a hit: most recently used now, but its age is not renewed
  EXPECT_EQ(pool.hits(), 1u);
  read(3);  // over capacity: the expired block 0 goes before the younger, older-used 1
  EXPECT_EQ(pool.evictions(), 1u);
  read(1);
  EXPECT_EQ(pool.hits(), 2u);
  read(0);
  EXPECT_EQ(pool.hits(), 2u);  // block 0 was the victim

  // Without a time-to-live the least recently used goes.
  BufferPool lru(3 * len, 0);
  for (uint64_t blk : {0, 1, 2, 0, 3}) ASSERT_TRUE(lru.read_block(*f.reader, f.stats, 1, blk));
  ASSERT_TRUE(lru.read_block(*f.reader, f.stats, 1, 1));
  EXPECT_EQ(lru.hits(), 1u);  // 1 was evicted, so only the earlier read of 0 hit
}

}  // namespace
}  // namespace morvel::lsm
