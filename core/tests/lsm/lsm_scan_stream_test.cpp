// The streamed range scan of LSM transactions: the same pairs as the collected scan and as a
// map kept beside the store, at old snapshots across flushes and many table files, and with a
// transaction's own writes;
// what an open stream holds while writers commit and flush; how much of a table it reads; a
// damaged block met midway; and the same stream over an owned transaction, whose view stays as
// it opened while the transaction writes, rolls back to savepoints and ends. Beside them, the
// searches that stand for a stream's first step and reads of many keys in order.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/files.h"
#include "core/kv/kv_store.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/lsm_transaction.h"
#include "core/lsm/owned_lsm_transaction.h"
#include "core/tests/lsm/lsm_test_support.h"

namespace morvel::lsm {
namespace {
using testing::b;
namespace fs = std::filesystem;
using RefMap = std::map<std::string, std::string>;

std::shared_ptr<LsmKv> open_stream_store(const fs::path& p, uint64_t flush_bytes,
                                         uint32_t compression = 0, uint64_t pool_bytes = 1 << 20) {
  LsmOptions o;
  o.compression_kind = compression;
  o.segment_size = 1 << 20;
  o.max_segments = 8;
  o.block_size = 512;
  o.memtable_flush_bytes = flush_bytes;
  o.buffer_pool_capacity_bytes = pool_bytes;
  auto r = LsmKv::open(p, o);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

std::string str(ByteView v) { return std::string(v.begin(), v.end()); }

std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Every pair of a scan; a stream that stopped early fails the test.
std::vector<std::pair<std::string, std::string>> drain(KvScanIterator it) {
  std::vector<std::pair<std::string, std::string>> out;
  while (auto p = it.next_view()) out.emplace_back(str(p->first), str(p->second));
  EXPECT_TRUE(it.status()) << it.status().error().message();
  return out;
}

// drain through next_views, and the longest run it handed out.
std::pair<std::vector<std::pair<std::string, std::string>>, size_t> drain_runs(KvScanIterator it) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t longest = 0;
  for (auto run = it.next_views(); !run.empty(); run = it.next_views()) {
    longest = std::max(longest, run.size());
    for (const auto& [k, v] : run) out.emplace_back(str(k), str(v));
  }
  EXPECT_TRUE(it.status()) << it.status().error().message();
  return {std::move(out), longest};
}

std::vector<std::pair<std::string, std::string>> ref_range(const RefMap& m, const std::string& lo,
                                                           const std::string& hi) {
  std::vector<std::pair<std::string, std::string>> out;
  if (lo >= hi) return out;
  for (auto it = m.lower_bound(lo); it != m.end() && it->first < hi; ++it) out.push_back(*it);
  return out;
}

void commit_ref(LsmKv& store, RefMap& ref,
                const std::vector<std::pair<std::string, std::optional<std::string>>>& writes) {
  auto txn = store.begin(TxnMode::ReadWrite);
  for (const auto& [k, v] : writes) {
    if (v) {
      ASSERT_TRUE(txn.put(b(k), b(*v)));
      ref[k] = *v;
    } else {
      ASSERT_TRUE(txn.delete_key(b(k)));
      ref.erase(k);
    }
  }
  auto r = txn.commit();
  ASSERT_TRUE(r) << r.error().message();
}

// 20,000 rows of 100 bytes in table files (about 2 MB), then the store closed.
void write_checkpointed_rows(const fs::path& p) {
  auto store = open_stream_store(p, 64 << 20);
  RefMap ref;
  std::vector<std::pair<std::string, std::optional<std::string>>> w;
  for (int i = 0; i < 20000; ++i) w.emplace_back(fmt::format("row{:06}", i), std::string(100, 'x'));
  commit_ref(*store, ref, w);
  ASSERT_TRUE(store->checkpoint());
}

TEST(LsmScanStream, matches_the_collected_scan_and_a_map_at_old_snapshots) {
  testing::TempDir dir;
  // A small memtable: commits flush on their own, so the keys spread over many tables.
  auto store = open_stream_store(dir / "data", 4096);
  std::mt19937_64 rng(7);
  RefMap ref;
  // Keys share prefixes (so prefix ranges cut through tables) and include 0x00 and 0xff bytes.
  const std::vector<std::string> stems = {"a", "ab", "b", std::string("b\x00", 2), "\xff", "c"};
  auto random_key = [&] { return stems[rng() % stems.size()] + std::to_string(rng() % 60); };
  struct Snap {
    KvTransaction txn;
    RefMap ref;
  };
  std::vector<Snap> snaps;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::pair<std::string, std::optional<std::string>>> writes;
    std::map<std::string, bool> seen;
    for (int i = 0; i < 12; ++i) {
      std::string k = random_key();
      if (seen.count(k)) continue;
      seen[k] = true;
      if (rng() % 4 == 0) {
        writes.emplace_back(k, std::nullopt);
      } else {
        writes.emplace_back(k, std::string(rng() % 40, 'v') + std::to_string(round));
      }
    }
    commit_ref(*store, ref, writes);
    if (rng() % 6 == 0) {  // a range deletion
      std::string lo = random_key(), hi = random_key();
      if (lo > hi) std::swap(lo, hi);
      auto txn = store->begin(TxnMode::ReadWrite);
      ASSERT_TRUE(txn.delete_range(b(lo), b(hi)));
      ASSERT_TRUE(txn.commit());
      ref.erase(ref.lower_bound(lo), ref.lower_bound(hi));
    }
    if (rng() % 8 == 0) {
      ASSERT_TRUE(store->flush());
    }
    if (round % 7 == 3) snaps.push_back({store->begin(TxnMode::ReadOnly), ref});
  }
  snaps.push_back({store->begin(TxnMode::ReadOnly), ref});
  {  // a read-write transaction over the same data with writes of its own
    Snap own{store->begin(TxnMode::ReadWrite), ref};
    for (int i = 0; i < 40; ++i) {
      std::string k = random_key();
      if (rng() % 3 == 0) {
        ASSERT_TRUE(own.txn.delete_key(b(k)));
        own.ref.erase(k);
      } else {
        ASSERT_TRUE(own.txn.put(b(k), b("own")));
        own.ref[k] = "own";
      }
    }
    snaps.push_back(std::move(own));
  }
  ASSERT_GT(store->tables()[0].size(), 5u);

  std::vector<std::pair<std::string, std::string>> bounds = {
      {"", "\xff\xff\xff"}, {"a", "b"},   {"ab", "ac"}, {"b", std::string("b\x01", 2)},
      {"\xff", "\xff\xff"}, {"b1", "b1"}, {"c3", "c"}};
  for (int i = 0; i < 30; ++i) bounds.emplace_back(random_key(), random_key());
  for (auto& s : snaps) {
    for (const auto& [lo, hi] : bounds) {
      SCOPED_TRACE(shown(lo) + " .. " + shown(hi));
      auto streamed = s.txn.scan_range_streaming(b(lo), b(hi));
      ASSERT_TRUE(streamed) << streamed.error().message();
      auto collected = s.txn.scan_range(b(lo), b(hi));
      ASSERT_TRUE(collected) << collected.error().message();
      const auto want = ref_range(s.ref, lo, hi);
      EXPECT_EQ(drain(std::move(*streamed)), want);
      EXPECT_EQ(drain(std::move(*collected)), want);
      auto in_runs = s.txn.scan_range_streaming(b(lo), b(hi));
      ASSERT_TRUE(in_runs);
      EXPECT_EQ(drain_runs(std::move(*in_runs)).first, want);
      // A range deletion's keys: those of the collected keys-only scan, deletions included.
      const auto* lsm = dynamic_cast<const LsmTransaction*>(s.txn.as_engine());
      if (lsm == nullptr || lo >= hi) continue;
      auto view = store->collect_range(b(lo), b(hi), lsm->snapshot_seq(), true);
      auto keys = store->collect_range_keys(b(lo), b(hi), lsm->snapshot_seq());
      ASSERT_TRUE(view && keys);
      std::vector<std::pair<std::string, bool>> from_view, from_keys;
      for (const auto& [k, v] : *view) from_view.emplace_back(str(k), v.has_value());
      for (size_t i = 0; i < keys->size(); ++i)
        from_keys.emplace_back(str(keys->key(i)), keys->live(i));
      EXPECT_EQ(from_keys, from_view);
    }
  }
}

// Where one table alone holds the rest of a range, the stream hands out the rest of each block
// as one run: the pairs of the step-by-step stream and of a map, with versions of later
// commits in other tables (rewrites, deletions) met along the range and at an old snapshot.
// The range through the step stream and in runs gives the map's pairs; a long range goes out
// in runs longer than one.
void expect_runs_match(KvTransaction& txn, const RefMap& ref, const std::string& lo,
                       const std::string& hi) {
  const auto want = ref_range(ref, lo, hi);
  auto streamed = txn.scan_range_streaming(b(lo), b(hi));
  auto in_runs = txn.scan_range_streaming(b(lo), b(hi));
  ASSERT_TRUE(streamed && in_runs);
  EXPECT_EQ(drain(std::move(*streamed)), want);
  const auto [got, longest] = drain_runs(std::move(*in_runs));
  EXPECT_EQ(got, want);
  if (want.size() > 100) {
    EXPECT_GT(longest, 1u);
  }
}

TEST(LsmScanStream, runs_from_one_table_match_the_stream_and_a_map) {
  testing::TempDir dir;
  write_checkpointed_rows(dir / "data");
  auto store = open_stream_store(dir / "data", 64 << 20);
  RefMap ref;
  for (int i = 0; i < 20000; ++i) ref[fmt::format("row{:06}", i)] = std::string(100, 'x');
  auto old = store->begin(TxnMode::ReadOnly);
  const RefMap old_ref = ref;
  std::vector<std::pair<std::string, std::optional<std::string>>> w;
  for (int i = 5000; i < 6000; i += 7) w.emplace_back(fmt::format("row{:06}", i), std::nullopt);
  for (int i = 5003; i < 6000; i += 11) w.emplace_back(fmt::format("row{:06}", i), "new");
  commit_ref(*store, ref, w);
  ASSERT_TRUE(store->flush());
  auto now = store->begin(TxnMode::ReadOnly);
  for (const auto& [lo, hi] : std::vector<std::pair<std::string, std::string>>{
           {"", "s"}, {"row004000", "row007000"}, {"row012345", "row012346"}, {"row0199", "s"}}) {
    SCOPED_TRACE(lo + " .. " + hi);
    expect_runs_match(old, old_ref, lo, hi);
    expect_runs_match(now, ref, lo, hi);
  }
}

// Several versions of a key and tombstones (an old snapshot was open meanwhile), either in one
// table after a flush or still in the memtable, read in batches over a few values longer than a
// batch's byte budget: runs, the step stream and the collected scan give the map's pairs at
// either snapshot, for bounds inside blocks, on a deleted key and past either end.
TEST(LsmScanStream, runs_over_versions_and_tombstones_match_the_map_in_a_table_or_the_memtable) {
  for (const bool flushed : {true, false}) {
    SCOPED_TRACE(flushed ? "table" : "memtable");
    testing::TempDir dir;
    auto store = open_stream_store(dir / "data", 64 << 20);
    RefMap ref;
    std::vector<std::pair<std::string, std::optional<std::string>>> w;
    for (int i = 0; i < 3000; ++i) w.emplace_back(fmt::format("k{:05}", i), fmt::format("a{}", i));
    commit_ref(*store, ref, w);
    auto old = store->begin(TxnMode::ReadOnly);
    const RefMap old_ref = ref;
    for (int round = 0; round < 2; ++round) {
      w.clear();
      for (int i = round; i < 3000; i += 3) w.emplace_back(fmt::format("k{:05}", i), std::nullopt);
      for (int i = 1; i < 3000; i += 5) {
        w.emplace_back(fmt::format("k{:05}", i), fmt::format("r{}-{}", round, i));
      }
      for (int i = 1001; i < 1100; i += 40) {
        w.emplace_back(fmt::format("k{:05}", i), std::string(300 << 10, char('A' + round)));
      }
      commit_ref(*store, ref, w);
    }
    if (flushed) {
      ASSERT_TRUE(store->flush());
      ASSERT_EQ(store->tables()[0].size(), 1u);
    } else {
      ASSERT_TRUE(store->tables()[0].empty());
    }
    auto now = store->begin(TxnMode::ReadOnly);
    for (const auto& [lo, hi] :
         std::vector<std::pair<std::string, std::string>>{{"", "l"},
                                                          {"k00003", "k02998"},
                                                          {"k00100x", "k00200x"},
                                                          {"k01001", "k01082"},
                                                          {"k01500", "k01501"},
                                                          {"k02999", "l"},
                                                          {"a", "k"}}) {
      SCOPED_TRACE(lo + " .. " + hi);
      for (auto* s : {&old, &now}) {
        const RefMap& m = s == &old ? old_ref : ref;
        expect_runs_match(*s, m, lo, hi);
        auto collected = s->scan_range(b(lo), b(hi));
        ASSERT_TRUE(collected) << collected.error().message();
        EXPECT_EQ(drain(std::move(*collected)), ref_range(m, lo, hi));
      }
    }
  }
}

std::set<std::string> read_keys(KvTransaction& txn) {
  auto* lsm = dynamic_cast<LsmTransaction*>(txn.as_engine());
  EXPECT_NE(lsm, nullptr);
  std::set<std::string> out;
  if (lsm) {
    for (ByteView k : lsm->read_set()) out.insert(str(k));
  }
  return out;
}

// A read-write stream handed out in runs: once its own writes are behind it, a table's block
// goes out as one run whose keys are recorded together. Over versions and tombstones in one
// table (and in the memtable, where every pair goes alone), with own writes before, inside and
// after the range, the pairs and the keys recorded are those of the collected scan.
TEST(LsmScanStream, read_write_runs_record_the_keys_the_collected_scan_records) {
  for (const bool flushed : {true, false}) {
    SCOPED_TRACE(flushed ? "table" : "memtable");
    testing::TempDir dir;
    auto store = open_stream_store(dir / "data", 64 << 20);
    RefMap ref;
    std::vector<std::pair<std::string, std::optional<std::string>>> w;
    for (int i = 0; i < 3000; ++i) w.emplace_back(fmt::format("k{:05}", i), fmt::format("a{}", i));
    commit_ref(*store, ref, w);
    w.clear();
    for (int i = 0; i < 3000; i += 3) w.emplace_back(fmt::format("k{:05}", i), std::nullopt);
    for (int i = 1; i < 3000; i += 5) w.emplace_back(fmt::format("k{:05}", i), "r");
    commit_ref(*store, ref, w);
    if (flushed) ASSERT_TRUE(store->flush());
    for (const auto& [lo, hi] : std::vector<std::pair<std::string, std::string>>{
             {"", "l"}, {"k00003", "k02998"}, {"k01500", "k01501"}}) {
      for (const int own : {0, 1, 2}) {
        SCOPED_TRACE(lo + " .. " + hi + " own " + std::to_string(own));
        auto with_writes = [&] {
          KvTransaction t = store->begin(TxnMode::ReadWrite);
          if (own >= 1) EXPECT_TRUE(t.put(b("k00004"), b("own")));
          if (own >= 2) {
            EXPECT_TRUE(t.delete_key(b("k01200")));
            EXPECT_TRUE(t.put(b("k02500x"), b("own")));
          }
          return t;
        };
        KvTransaction collected = with_writes();
        KvTransaction streamed = with_writes();
        auto whole = collected.scan_range(b(lo), b(hi));
        auto in_runs = streamed.scan_range_streaming(b(lo), b(hi));
        ASSERT_TRUE(whole && in_runs);
        const auto want = drain(std::move(*whole));
        const auto [got, longest] = drain_runs(std::move(*in_runs));
        EXPECT_EQ(got, want);
        if (flushed && want.size() > 100) EXPECT_GT(longest, 1u);
        EXPECT_EQ(read_keys(streamed), read_keys(collected));
      }
    }
  }
}

// A read-write stream: own writes over the committed versions, exactly as the collected scan
// merges them, and the read set gets every key reached (deletions and own writes included):
// all of the range once drained, only what was reached when left early.
// A read-only transaction's first_key is the first key of the streamed scan and of the map at its
// snapshot: over deletions, keys rewritten and put after the snapshot, frozen memtables and tables.
TEST(LsmScanStream, read_only_first_key_is_the_scans_first_key) {
  for (uint64_t flush_bytes : {uint64_t{64} << 20, uint64_t{4096}}) {
    SCOPED_TRACE(::testing::Message() << "flush at " << flush_bytes);
    testing::TempDir dir;
    auto store = open_stream_store(dir / "db", flush_bytes);
    ASSERT_TRUE(store);
    std::mt19937 rng(17);
    RefMap ref;
    const auto key = [&] { return fmt::format("k{:03}", rng() % 300); };
    for (int round = 0; round < 30; ++round) {
      std::vector<std::pair<std::string, std::optional<std::string>>> w;
      for (int i = 0; i < 20; ++i) {
        w.emplace_back(key(), rng() % 3 == 0 ? std::nullopt : std::optional(std::string(40, 'v')));
      }
      commit_ref(*store, ref, w);
      if (round % 10 == 5) (void)store->freeze_active_memtable();
      const RefMap at_snapshot = ref;
      KvTransaction txn = store->begin(TxnMode::ReadOnly);
      commit_ref(*store, ref, {{key(), "later"}, {key(), std::nullopt}, {key(), "later"}});
      for (int i = 0; i < 20; ++i) {
        std::string lo = key(), hi = key();
        if (i % 4 == 0) hi = lo + "~";
        auto got = txn.first_key(b(lo), b(hi));
        ASSERT_TRUE(got) << got.error().message();
        const auto expected = ref_range(at_snapshot, lo, hi);
        auto scan = txn.scan_range_streaming(b(lo), b(hi));
        ASSERT_TRUE(scan);
        const auto scanned = drain(std::move(*scan));
        ASSERT_EQ(scanned, expected);
        const std::optional<std::string> first = *got ? std::optional(str(**got)) : std::nullopt;
        EXPECT_EQ(first, expected.empty() ? std::nullopt : std::optional(expected[0].first))
            << lo << " .. " << hi;
      }
      ASSERT_TRUE(txn.commit());
    }
  }
}

TEST(LsmScanStream, a_read_write_stream_merges_own_writes_and_records_what_it_reaches) {
  testing::TempDir dir;
  auto store = open_stream_store(dir / "data", 1 << 20);
  RefMap ref;
  commit_ref(*store, ref, {{"a1", "t"}, {"a3", "t"}, {"a5", "t"}, {"a7", "t"}});
  ASSERT_TRUE(store->flush());
  commit_ref(*store, ref, {{"a3", std::nullopt}, {"a6", "m"}, {"b0", "m"}});
  auto with_writes = [&] {
    KvTransaction t = store->begin(TxnMode::ReadWrite);
    EXPECT_TRUE(t.put(b("a0"), b("own")));      // before every committed key
    EXPECT_TRUE(t.put(b("a5"), b("own")));      // over a table's key
    EXPECT_TRUE(t.delete_key(b("a6")));         // deletes a memtable key
    EXPECT_TRUE(t.put(b("a8"), b("own")));      // after every committed key of the range
    EXPECT_TRUE(t.put(b("b5"), b("outside")));  // outside the range
    return t;
  };
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a0", "own"}, {"a1", "t"}, {"a5", "own"}, {"a7", "t"}, {"a8", "own"}};
  KvTransaction collected = with_writes();
  KvTransaction streamed = with_writes();
  EXPECT_EQ(drain(*collected.scan_range(b("a"), b("b"))), want);
  EXPECT_EQ(drain(*streamed.scan_range_streaming(b("a"), b("b"))), want);
  EXPECT_EQ(read_keys(streamed), read_keys(collected));
  EXPECT_EQ(read_keys(streamed), (std::set<std::string>{"a0", "a1", "a3", "a5", "a6", "a7", "a8"}));

  KvTransaction partial = with_writes();
  auto scan = partial.scan_range_streaming(b("a"), b("b"));
  ASSERT_TRUE(scan);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(scan->next_view());  // a0, a1, a5 (a3 passed over)
  EXPECT_EQ(read_keys(partial), (std::set<std::string>{"a0", "a1", "a3", "a5"}));
}

// One round of a random workload: `count` writes of `key()`, one in `deletes` a deletion,
// committed; every seventh round from the fourth then freezes the active memtable.
template <class Key>
void commit_random_round(LsmKv& store, RefMap& ref, std::mt19937& rng, Key&& key, int round,
                         int count, unsigned deletes) {
  std::vector<std::pair<std::string, std::optional<std::string>>> w;
  for (int i = 0; i < count; ++i) {
    w.emplace_back(key(),
                   rng() % deletes == 0 ? std::nullopt : std::optional(std::string(30, 'v')));
  }
  commit_ref(store, ref, w);
  if (round % 7 == 3) (void)store.freeze_active_memtable();
}

// by_search.first_key(lo, hi) against the first step of by_scan's streamed scan, twins begun at
// the same point with the same own writes: the same key, the same keys recorded, the same
// blocks read and cached. The key found.
std::optional<std::string> search_as_the_stream(LsmKv& store, KvTransaction& by_search,
                                                KvTransaction& by_scan, const std::string& lo,
                                                const std::string& hi) {
  SCOPED_TRACE(lo + " .. " + hi);
  BufferPool& pool = store.buffer_pool();
  const uint64_t hits = pool.hits(), misses = pool.misses();
  const uint64_t read = store.io_counters().sstable_read_bytes.load();
  std::optional<std::string> scanned;
  {
    auto scan = by_scan.scan_range_streaming(b(lo), b(hi));
    EXPECT_TRUE(scan) << scan.error().message();
    if (!scan) return std::nullopt;
    if (auto p = scan->next_view()) scanned = str(p->first);
    EXPECT_TRUE(scan->status());
  }
  const uint64_t scan_hits = pool.hits() - hits, scan_misses = pool.misses() - misses;
  EXPECT_EQ(store.io_counters().sstable_read_bytes.load() - read > 0, scan_misses > 0);
  // The search meets the pool the scan has just filled: every block it reads, a hit.
  const uint64_t hits2 = pool.hits(), misses2 = pool.misses();
  const uint64_t read2 = store.io_counters().sstable_read_bytes.load();
  auto got = by_search.first_key(b(lo), b(hi));
  EXPECT_TRUE(got) << got.error().message();
  if (!got) return std::nullopt;
  const std::optional<std::string> searched = *got ? std::optional(str(**got)) : std::nullopt;
  EXPECT_EQ(searched, scanned);
  EXPECT_EQ(pool.hits() - hits2 + pool.misses() - misses2, scan_hits + scan_misses);
  EXPECT_EQ(pool.misses() - misses2, 0u);
  EXPECT_EQ(store.io_counters().sstable_read_bytes.load() - read2, 0u);
  if (by_search.mode() == TxnMode::ReadWrite) {
    EXPECT_EQ(read_keys(by_search), read_keys(by_scan));
  }
  return searched;
}

// first_key of a transaction against the first step of its streamed scan, on a twin begun at
// the same point with the same own writes: the same key, the same keys recorded, the same
// blocks read and cached; over tables with versions and tombstones of one key spread across
// several of them, frozen memtables, commits after the snapshot and own puts and deletes.
TEST(LsmScanStream, first_key_finds_records_and_reads_as_the_streams_first_step) {
  for (const TxnMode mode : {TxnMode::ReadWrite, TxnMode::ReadOnly}) {
    testing::TempDir dir;
    auto store = open_stream_store(dir / "db", 4096, 0, 16 << 10);
    ASSERT_TRUE(store);
    std::mt19937 rng(75);
    RefMap ref;
    const auto key = [&] { return fmt::format("k{:02}", rng() % 60); };
    size_t found = 0, passed = 0;
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(::testing::Message()
                   << "round " << round << (mode == TxnMode::ReadOnly ? " ro" : " rw"));
      commit_random_round(*store, ref, rng, key, round, 12, 2);
      if (round % 9 == 8) {
        ASSERT_TRUE(store->flush());
      }
      KvTransaction by_search = store->begin(mode);
      KvTransaction by_scan = store->begin(mode);
      commit_ref(*store, ref, {{key(), "later"}, {key(), std::nullopt}});
      if (mode == TxnMode::ReadWrite) {
        for (int i = 0; i < 4; ++i) {
          const std::string k = key();
          const bool put = rng() % 2 == 0;
          for (KvTransaction* t : {&by_search, &by_scan}) {
            ASSERT_TRUE(put ? t->put(b(k), b("own")) : t->delete_key(b(k)));
          }
        }
      }
      for (int i = 0; i < 12; ++i) {
        std::string lo = key(), hi = key();
        if (i % 3 == 0) hi = lo + "~";
        if (i % 5 == 0) lo = "k";
        const std::optional<std::string> searched =
            search_as_the_stream(*store, by_search, by_scan, lo, hi);
        found += searched.has_value();
      }
      if (mode == TxnMode::ReadWrite) passed += read_keys(by_search).size();
    }
    EXPECT_GT(found, 100u);
    if (mode == TxnMode::ReadWrite) {
      EXPECT_GT(passed, 100u);
    }
    EXPECT_GT(store->tables()[0].size(), 3u);
  }
}

// The same twins over ranges that one source alone holds, or that the active memtable shares
// with nothing else (answered by its walk alone) next to ranges a table or a frozen memtable
// meets: a table holds t00..t09, a frozen memtable f0, f1; the active memtable m1, a deleted m3,
// m5, a deletion of t05 and a newer t07; after the snapshot m0 is put and m5 deleted.
TEST(LsmScanStream, first_key_of_ranges_one_source_holds_is_the_streams) {
  struct Case {
    std::string lo, hi;
    std::optional<std::string> want, want_own;  // read-only / with own writes
  };
  const std::string m5_and_on = std::string("m5") + '\0';
  const std::vector<Case> cases = {
      {"m", "n", "m1", "m2"},                      // memtable only; own put m2, own delete m1
      {"m2", "n", "m5", "m2"},                     // past a deletion in the memtable
      {"m3", "m5", std::nullopt, std::nullopt},    // ends at the memtable's key
      {"m3", m5_and_on, "m5", "m5"},               // ends just past it
      {"m0", "m1", std::nullopt, std::nullopt},    // put after the snapshot
      {"t02", "t03", "t02", "t02"},                // a table only
      {"t05", "t06", std::nullopt, std::nullopt},  // a memtable deletion over a table key
      {"t05", "t08", "t06", "t06"},
      {"t07", "t08", "t07", "t07"},    // memtable version over a table's
      {"f", "g", "f0", "f0"},          // a frozen memtable
      {"a", "b", std::nullopt, "a5"},  // nothing committed; an own put
      {"z", "zz", std::nullopt, std::nullopt},
  };
  for (const bool own : {false, true}) {
    for (const TxnMode mode : {TxnMode::ReadOnly, TxnMode::ReadWrite}) {
      if (own && mode == TxnMode::ReadOnly) continue;
      testing::TempDir dir;
      auto store = open_stream_store(dir / "db", 64 << 20, 0, 16 << 10);
      ASSERT_TRUE(store);
      RefMap ref;
      std::vector<std::pair<std::string, std::optional<std::string>>> w;
      for (int i = 0; i < 10; ++i) w.emplace_back(fmt::format("t{:02}", i), "t");
      commit_ref(*store, ref, w);
      ASSERT_TRUE(store->flush());
      commit_ref(*store, ref, {{"f0", "f"}, {"f1", "f"}});
      (void)store->freeze_active_memtable();
      commit_ref(*store, ref, {{"m1", "m"}, {"m3", "m"}, {"m5", "m"}, {"t07", "m"}});
      commit_ref(*store, ref, {{"m3", std::nullopt}, {"t05", std::nullopt}});
      for (const Case& c : cases) {
        KvTransaction by_search = store->begin(mode);
        KvTransaction by_scan = store->begin(mode);
        commit_ref(*store, ref, {{"m0", "later"}, {"m5", std::nullopt}});
        if (own) {
          for (KvTransaction* t : {&by_search, &by_scan}) {
            ASSERT_TRUE(t->put(b("m2"), b("own")));
            ASSERT_TRUE(t->delete_key(b("m1")));
            ASSERT_TRUE(t->put(b("a5"), b("own")));
          }
        }
        EXPECT_EQ(search_as_the_stream(*store, by_search, by_scan, c.lo, c.hi),
                  own ? c.want_own : c.want)
            << c.lo << " .. " << c.hi << (own ? " own" : "");
        commit_ref(*store, ref, {{"m0", std::nullopt}, {"m5", "m"}});
      }
    }
  }
}

// get_ascending of a transaction against get of each key on a twin begun at the same point with
// the same own writes: the same values and the same keys recorded, over tables, frozen and
// active memtables, deletions, commits after the snapshot and own puts and deletes, for key
// lists dense among the own writes and sparse across them.
TEST(LsmScanStream, get_ascending_reads_as_get_of_each_key) {
  for (const TxnMode mode : {TxnMode::ReadWrite, TxnMode::ReadOnly}) {
    testing::TempDir dir;
    auto store = open_stream_store(dir / "db", 4096);
    ASSERT_TRUE(store);
    std::mt19937 rng(74);
    RefMap ref;
    const auto key = [&] { return fmt::format("k{:03}", rng() % 300); };
    size_t own_found = 0, stored_found = 0;
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(::testing::Message()
                   << "round " << round << (mode == TxnMode::ReadOnly ? " ro" : " rw"));
      commit_random_round(*store, ref, rng, key, round, 30, 3);
      KvTransaction ascending = store->begin(mode);
      KvTransaction each = store->begin(mode);
      commit_ref(*store, ref, {{key(), "later"}, {key(), std::nullopt}});
      std::set<std::string> own;
      if (mode == TxnMode::ReadWrite) {
        for (int i = 0; i < 40; ++i) {
          const std::string k = key();
          const bool put = rng() % 3 != 0;
          for (KvTransaction* t : {&ascending, &each}) {
            ASSERT_TRUE(put ? t->put(b(k), b("own" + k)) : t->delete_key(b(k)));
          }
          own.insert(k);
        }
      }
      std::set<std::string> picked;
      const size_t wanted = 1 + rng() % 60;
      for (size_t i = 0; i < wanted; ++i) {
        // Half from the own writes (close together in the write set), half anywhere.
        if (!own.empty() && rng() % 2 == 0) {
          picked.insert(*std::next(own.begin(), static_cast<long>(rng() % own.size())));
        } else {
          picked.insert(key());
        }
      }
      std::vector<Bytes> keys;
      for (const std::string& k : picked) keys.push_back(b(k));
      const std::vector<ByteView> views(keys.begin(), keys.end());
      std::vector<std::optional<Bytes>> got{Bytes{1}};  // replaced, not appended to
      ASSERT_TRUE(ascending.get_ascending(views, got));
      ASSERT_EQ(got.size(), keys.size());
      for (size_t i = 0; i < keys.size(); ++i) {
        auto one = each.get(keys[i]);
        ASSERT_TRUE(one) << one.error().message();
        EXPECT_EQ(got[i], *one) << str(keys[i]);
        if (got[i]) (own.contains(str(keys[i])) ? own_found : stored_found) += 1;
      }
      if (mode == TxnMode::ReadWrite) {
        EXPECT_EQ(read_keys(ascending), read_keys(each));
      }
    }
    EXPECT_GT(stored_found, 50u);
    if (mode == TxnMode::ReadWrite) {
      EXPECT_GT(own_found, 50u);
    }
  }
}

// 2,000 rows "d00000" … in one table file, the store then closed; the table's id.
uint64_t checkpointed_d_rows(const fs::path& p) {
  auto store = open_stream_store(p, 64 << 20);
  RefMap ref;
  std::vector<std::pair<std::string, std::optional<std::string>>> w;
  for (int i = 0; i < 2000; ++i) w.emplace_back(fmt::format("d{:05}", i), std::string(40, 'y'));
  commit_ref(*store, ref, w);
  EXPECT_TRUE(store->checkpoint());
  return store->tables()[0].at(0).table_id;
}

// A table whose first block in the range cannot be read fails first_key with the stream's
// error, even where a memtable holds an earlier key.
TEST(LsmScanStream, first_key_over_a_damaged_block_fails_as_the_stream_opens) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  const uint64_t table_id = checkpointed_d_rows(p);
  auto store = open_stream_store(p, 64 << 20);
  RefMap ref;
  commit_ref(*store, ref, {{"d", "in the memtable"}});
  const fs::path file = store->table_path(table_id);
  Bytes bytes = *read_file(file);
  for (size_t i = 0; i < bytes.size() / 2; i += 64) bytes[i] ^= 0x5a;  // the first half
  testing::write_plain(file, bytes);
  for (const TxnMode mode : {TxnMode::ReadWrite, TxnMode::ReadOnly}) {
    KvTransaction txn = store->begin(mode);
    auto scan = txn.scan_range_streaming(b("d"), b("d00100"));
    auto got = txn.first_key(b("d"), b("d00100"));
    ASSERT_FALSE(scan);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), scan.error().message());
    EXPECT_TRUE(got.error().message().find(file.string()) != std::string::npos);
  }
}

// What an open stream returns is fixed when it opens: commits, a memtable switch and flushes
// after that (on its own thread, which would wait for itself if the stream held a store
// lock) change nothing, and none of them has to wait for it.
TEST(LsmScanStream, an_open_stream_keeps_its_sources_through_commits_and_flushes) {
  testing::TempDir dir;
  auto store = open_stream_store(dir / "data", 1 << 20, /*zstd*/ 2);
  RefMap ref;
  for (int t = 0; t < 3; ++t) {  // three tables, then keys in the active memtable
    std::vector<std::pair<std::string, std::optional<std::string>>> w;
    for (int i = t; i < 600; i += 3)
      w.emplace_back(fmt::format("k{:04}", i), "t" + std::to_string(t));
    commit_ref(*store, ref, w);
    ASSERT_TRUE(store->flush());
  }
  commit_ref(*store, ref, {{"k0001", "mem"}, {"k0300", std::nullopt}, {"k0599", "mem"}});
  const auto want = ref_range(ref, "k", "l");

  auto reader = store->begin(TxnMode::ReadOnly);
  auto scan = reader.scan_range_streaming(b("k"), b("l"));
  ASSERT_TRUE(scan);
  std::vector<std::pair<std::string, std::string>> got;
  for (int i = 0; i < 10; ++i) {
    auto p = scan->next_view();
    ASSERT_TRUE(p);
    got.emplace_back(str(p->first), str(p->second));
  }
  for (int c = 0; c < 30; ++c) {
    auto w = store->begin(TxnMode::ReadWrite);
    for (int i = c * 20; i < c * 20 + 20; i += 2) {
      ASSERT_TRUE(w.put(b(fmt::format("k{:04}", i)), b("new")));
      ASSERT_TRUE(w.delete_key(b(fmt::format("k{:04}", i + 1))));
    }
    ASSERT_TRUE(w.commit());
    if (c % 5 == 0) {  // freezes the memtable the stream reads
      ASSERT_TRUE(store->flush());
    }
  }
  ASSERT_TRUE(store->checkpoint());
  while (auto p = scan->next_view()) got.emplace_back(str(p->first), str(p->second));
  ASSERT_TRUE(scan->status());
  EXPECT_EQ(got, want);
}

TEST(LsmScanStream, a_writer_flushing_on_another_thread_never_waits_for_the_stream) {
  testing::TempDir dir;
  auto store = open_stream_store(dir / "data", 16 << 10);
  RefMap ref;
  for (int t = 0; t < 6; ++t) {
    std::vector<std::pair<std::string, std::optional<std::string>>> w;
    for (int i = t * 500; i < t * 500 + 500; ++i) w.emplace_back(fmt::format("r{:05}", i), "a");
    commit_ref(*store, ref, w);
    if (t < 5) {
      ASSERT_TRUE(store->flush());
    }
  }
  const auto want = ref_range(ref, "r", "s");
  auto reader = store->begin(TxnMode::ReadOnly);
  auto scan = reader.scan_range_streaming(b("r"), b("s"));
  ASSERT_TRUE(scan);
  std::atomic<int> commits{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      auto w = store->begin(TxnMode::ReadWrite);
      if (!w.put(b(fmt::format("r{:05}", i % 4000)), b("changed"))) return;
      if (!w.delete_key(b(fmt::format("r{:05}", (i * 7) % 3000)))) return;
      if (!w.commit()) return;
      if (i % 20 == 0 && !store->flush()) return;
      commits.fetch_add(1);
    }
  });
  std::vector<std::pair<std::string, std::string>> got;
  size_t n = 0;
  while (auto p = scan->next_view()) {
    got.emplace_back(str(p->first), str(p->second));
    // Midway the writer must get through commits and flushes while the stream stays open.
    if (++n == want.size() / 2) {
      // A deadline only against a hang: a loaded machine may need long for 60 synced commits.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (commits.load() < 60 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  stop = true;
  writer.join();
  ASSERT_TRUE(scan->status());
  EXPECT_GE(commits.load(), 60);
  EXPECT_EQ(got, want);
}

// Fault: a plain scan built its whole range before the first pair, reading every block of
// the tables in the range (SELECT * FROM t LIMIT 1 read the whole table).
TEST(LsmScanStream, a_first_pair_reads_only_the_first_block) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  ASSERT_NO_FATAL_FAILURE(write_checkpointed_rows(p));
  auto store = open_stream_store(p, 64 << 20);  // an empty pool
  auto& read = store->io_counters().sstable_read_bytes;
  {
    auto txn = store->begin(TxnMode::ReadOnly);
    auto scan = txn.scan_range_streaming(b("row"), b("rox"));
    ASSERT_TRUE(scan);
    auto first = scan->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(str(first->first), "row000000");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(scan->next());
  }
  const uint64_t streamed = read.load();
  EXPECT_GT(streamed, 0u);
  EXPECT_LE(streamed, 2u * 512 + 256);  // one or two blocks of 512 bytes (plus a block's frame)
  // The collected scan reads the whole range, some 2 MB.
  auto txn = store->begin(TxnMode::ReadOnly);
  auto all = txn.scan_range(b("row"), b("rox"));
  ASSERT_TRUE(all);
  EXPECT_GT(read.load() - streamed, 2000000u);
}

// A block damaged after its table was verified: the stream hands out the pairs before it, then
// stops with the error naming the file, as the collected scan reports it when opened.
TEST(LsmScanStream, a_damaged_block_midway_ends_the_stream_with_the_file_error) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  const uint64_t table_id = checkpointed_d_rows(p);
  auto store = open_stream_store(p, 64 << 20);
  {  // verifies the table and reads its first block
    auto txn = store->begin(TxnMode::ReadOnly);
    auto scan = txn.scan_range_streaming(b("d"), b("e"));
    ASSERT_TRUE(scan);
    ASSERT_TRUE(scan->next());
  }
  const fs::path file = store->table_path(table_id);
  Bytes bytes = *read_file(file);
  bytes[bytes.size() / 2] ^= 0x5a;  // a block in the middle
  testing::write_plain(file, bytes);

  auto txn = store->begin(TxnMode::ReadOnly);
  auto scan = txn.scan_range_streaming(b("d"), b("e"));
  ASSERT_TRUE(scan) << scan.error().message();
  size_t n = 0;
  while (scan->next_view()) ++n;
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, 2000u);
  auto st = scan->status();
  ASSERT_FALSE(st);
  const std::string message = st.error().message();
  EXPECT_TRUE(message.starts_with("invalid format: table file ")) << message;
  EXPECT_NE(message.find(file.string()), std::string::npos) << message;
  EXPECT_FALSE(scan->next_view());  // it stays ended
  // In runs: the same pairs before the damage, then the same error.
  auto runs = txn.scan_range_streaming(b("d"), b("e"));
  ASSERT_TRUE(runs);
  size_t in_runs = 0;
  for (auto run = runs->next_views(); !run.empty(); run = runs->next_views()) in_runs += run.size();
  EXPECT_EQ(in_runs, n);
  ASSERT_FALSE(runs->status());
  EXPECT_EQ(runs->status().error().message(), message);
  auto collected = txn.scan_range(b("d"), b("e"));
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(), message);
}

// A scan that goes on reads several blocks per call from the file, yet each block enters the
// pool only when the scan reaches it: the pool's counters, the bytes read and the blocks held
// are those of reading block by block, whichever blocks the pool held before, in steps and in
// runs.
TEST(LsmScanStream, reading_ahead_counts_and_caches_as_reading_block_by_block) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  ASSERT_NO_FATAL_FAILURE(write_checkpointed_rows(p));
  auto store = open_stream_store(p, 64 << 20, 0, 16 << 20);  // no eviction: 2.7 MB of blocks
  RefMap ref;
  for (int i = 0; i < 20000; ++i) ref[fmt::format("row{:06}", i)] = std::string(100, 'x');
  const uint64_t table_id = store->tables()[0].at(0).table_id;
  auto reader = store->sstable_reader(table_id);
  ASSERT_TRUE(reader);
  const auto layout = (*reader)->lock_or_throw()->layout();
  const auto& index = layout->index;
  BufferPool& pool = store->buffer_pool();
  std::mt19937_64 rng(11);
  const std::vector<std::pair<std::string, std::string>> ranges = {
      {"", "s"}, {"row005001", "row009999"}, {"row012345", "row012352"}, {"row019990", "s"}};
  for (const auto& [lo, hi] : ranges) {
    for (const bool in_runs : {false, true}) {
      SCOPED_TRACE(lo + " .. " + hi + (in_runs ? " in runs" : " in steps"));
      pool.clear();
      std::set<size_t> cached;  // blocks a few point reads bring into the pool first
      auto txn = store->begin(TxnMode::ReadOnly);
      for (int i = static_cast<int>(rng() % 7); i < 20000; i += 1 + static_cast<int>(rng() % 40)) {
        const std::string key = fmt::format("row{:06}", i);
        ASSERT_TRUE(txn.get(b(key)));
        cached.insert(layout->first_block_at_or_after(b(key)));
      }
      std::set<size_t> reached;
      for (size_t i = layout->first_block_at_or_after(b(lo));
           i < index.size() && str(index[i].first_key) < hi; ++i) {
        reached.insert(i);
      }
      uint64_t missed_bytes = 0, misses = 0, held = 0;
      for (size_t i : reached) {
        if (!cached.contains(i)) missed_bytes += index[i].stored_len, ++misses;
      }
      std::set<size_t> after = cached;
      after.insert(reached.begin(), reached.end());
      for (size_t i : after) held += index[i].stored_len;
      const uint64_t hits0 = pool.hits(), misses0 = pool.misses(), inserts0 = pool.inserts();
      const uint64_t read0 = store->io_counters().sstable_read_bytes.load();
      auto scan = txn.scan_range_streaming(b(lo), b(hi));
      ASSERT_TRUE(scan);
      auto got = in_runs ? drain_runs(std::move(*scan)).first : drain(std::move(*scan));
      EXPECT_EQ(got, ref_range(ref, lo, hi));
      EXPECT_EQ(pool.misses() - misses0, misses);
      EXPECT_EQ(pool.hits() - hits0, reached.size() - misses);
      EXPECT_EQ(pool.inserts() - inserts0, misses);
      EXPECT_EQ(store->io_counters().sstable_read_bytes.load() - read0, missed_bytes);
      EXPECT_EQ(pool.size_bytes(), held);
    }
  }
}

// A table file cut short after it was verified: a scan reading ahead over the cut hands out
// the pairs of the blocks still whole, then ends with the file's read error.
TEST(LsmScanStream, a_table_cut_short_ends_a_read_ahead_at_the_first_block_not_whole) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  ASSERT_NO_FATAL_FAILURE(write_checkpointed_rows(p));
  auto store = open_stream_store(p, 64 << 20);
  const uint64_t table_id = store->tables()[0].at(0).table_id;
  auto reader = store->sstable_reader(table_id);
  ASSERT_TRUE(reader);
  const auto layout = (*reader)->lock_or_throw()->layout();
  const size_t cut_block = layout->index.size() / 2;
  const SstableIndexEntry& cut = layout->index[cut_block];
  fs::resize_file(store->table_path(table_id), cut.offset + cut.stored_len / 2);
  const std::string last_whole = str(layout->index[cut_block - 1].last_key);
  const auto want = ref_range(
      [] {
        RefMap m;
        for (int i = 0; i < 20000; ++i) m[fmt::format("row{:06}", i)] = std::string(100, 'x');
        return m;
      }(),
      "row", last_whole + '\0');
  for (const bool in_runs : {false, true}) {
    SCOPED_TRACE(in_runs ? "in runs" : "in steps");
    auto txn = store->begin(TxnMode::ReadOnly);
    auto scan = txn.scan_range_streaming(b("row"), b("rox"));
    ASSERT_TRUE(scan);
    std::vector<std::pair<std::string, std::string>> got;
    if (in_runs) {
      for (auto run = scan->next_views(); !run.empty(); run = scan->next_views()) {
        for (const auto& [k, v] : run) got.emplace_back(str(k), str(v));
      }
    } else {
      while (auto pair = scan->next_view()) got.emplace_back(str(pair->first), str(pair->second));
    }
    EXPECT_EQ(got, want);
    ASSERT_FALSE(scan->status());
    EXPECT_EQ(scan->status().error().message(), "io error: failed to fill whole buffer");
  }
}

std::unique_ptr<OwnedTransaction> begin_owned(LsmKv& store, TxnMode mode) {
  auto r = store.begin_owned_transaction(mode);
  EXPECT_TRUE(r);
  return std::move(*r);
}

// The plain stream of an owned transaction (what SQL inside one reads rows through) against the
// collected scan and a map: each stream gives the transaction's view as it stood when the
// stream opened, while the transaction goes on writing, taking and rolling back savepoints and
// finally commits, and while other transactions commit and flush on the same thread (which
// a stream holding the store's gate would refuse).
TEST(LsmOwnedStream, matches_the_collected_scan_and_keeps_its_view_while_the_transaction_goes_on) {
  testing::TempDir dir;
  auto store = open_stream_store(dir / "data", 4096);
  std::mt19937_64 rng(11);
  RefMap ref;
  const std::vector<std::string> stems = {"a", "ab", "b", std::string("b\x00", 2), "\xff"};
  auto random_key = [&] { return stems[rng() % stems.size()] + std::to_string(rng() % 50); };
  auto random_writes = [&](int n) {
    std::vector<std::pair<std::string, std::optional<std::string>>> w;
    std::set<std::string> seen;
    for (int i = 0; i < n; ++i) {
      std::string k = random_key();
      if (!seen.insert(k).second) continue;
      if (rng() % 4 == 0) {
        w.emplace_back(k, std::nullopt);
      } else {
        w.emplace_back(k, std::string(rng() % 30, 'c') + std::to_string(i));
      }
    }
    return w;
  };
  for (int round = 0; round < 30; ++round) {
    commit_ref(*store, ref, random_writes(12));
    if (rng() % 6 == 0) {
      ASSERT_TRUE(store->flush());
    }
  }
  ASSERT_GT(store->tables()[0].size(), 3u);

  for (TxnMode mode : {TxnMode::ReadOnly, TxnMode::ReadWrite}) {
    SCOPED_TRACE(mode == TxnMode::ReadOnly ? "read-only" : "read-write");
    auto owned = begin_owned(*store, mode);
    KvTransaction txn = KvTransaction::borrow_owned(*owned);
    RefMap view = ref;  // what the owned transaction sees now
    std::vector<std::pair<SavepointId, RefMap>> savepoints;
    struct Open {
      KvScanIterator scan;
      std::vector<std::pair<std::string, std::string>> want, got;
    };
    std::vector<Open> open;
    auto take = [](Open& o, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        auto p = o.scan.next_view();
        if (!p) break;
        o.got.emplace_back(str(p->first), str(p->second));
      }
    };
    for (int step = 0; step < 80; ++step) {
      const int action = static_cast<int>(rng() % 8);
      if (action <= 1 || open.size() < 2) {
        std::string lo = random_key(), hi = random_key();
        if (rng() % 8 == 0) {  // the whole key space
          lo.clear();
          hi = "\xff\xff";
        }
        SCOPED_TRACE(shown(lo) + " .. " + shown(hi));
        auto collected = txn.scan_range(b(lo), b(hi));
        ASSERT_TRUE(collected) << collected.error().message();
        auto streamed = txn.scan_range_streaming(b(lo), b(hi));
        ASSERT_TRUE(streamed) << streamed.error().message();
        Open o{std::move(*streamed), ref_range(view, lo, hi), {}};
        EXPECT_EQ(drain(std::move(*collected)), o.want);
        take(o, rng() % 6);
        open.push_back(std::move(o));
      } else if (action == 2) {
        take(open[rng() % open.size()], rng() % 20);
      } else if (action == 3 && mode == TxnMode::ReadWrite) {
        for (const auto& [k, v] : random_writes(6)) {
          if (v) {
            ASSERT_TRUE(txn.put(b(k), b("own" + *v)));
            view[k] = "own" + *v;
          } else {
            ASSERT_TRUE(txn.delete_key(b(k)));
            view.erase(k);
          }
        }
      } else if (action == 4) {
        auto id = owned->savepoint();
        ASSERT_TRUE(id);
        savepoints.emplace_back(*id, view);
      } else if (action == 5 && !savepoints.empty()) {
        const size_t i = rng() % savepoints.size();
        ASSERT_TRUE(owned->rollback_to_savepoint(savepoints[i].first));
        view = savepoints[i].second;
        savepoints.resize(i + 1);
      } else if (action == 6) {
        commit_ref(*store, ref, random_writes(8));  // after the snapshot: never seen
      } else if (action == 7) {
        ASSERT_TRUE(rng() % 2 ? store->flush() : store->checkpoint());
      }
    }
    // The commit takes the write set away (and may conflict): the open streams keep theirs.
    (void)owned->commit();
    owned.reset();
    for (size_t i = 0; i < open.size(); ++i) {
      SCOPED_TRACE(i);
      take(open[i], SIZE_MAX);
      EXPECT_TRUE(open[i].scan.status());
      EXPECT_EQ(open[i].got, open[i].want);
    }
  }
}

// The read set of a streamed scan of an owned transaction, seen through commit conflicts: a
// drained stream records what the collected scan records (deleted keys and own writes
// included), one left early only the keys it reached.
TEST(LsmOwnedStream, records_the_keys_it_reaches_as_the_collected_scan_does) {
  enum class Form { Collected, Streamed, Partial };
  // Whether a commit of `key` by another transaction after the scan makes the owned one fail.
  auto conflicts = [&](Form form, const std::string& key) {
    testing::TempDir dir;
    auto store = open_stream_store(dir / "data", 1 << 20);
    RefMap ref;
    commit_ref(*store, ref, {{"a1", "t"}, {"a3", "t"}, {"a5", "t"}, {"a7", "t"}});
    EXPECT_TRUE(store->flush());
    commit_ref(*store, ref, {{"a3", std::nullopt}, {"a6", "m"}, {"b0", "m"}});
    auto owned = begin_owned(*store, TxnMode::ReadWrite);
    KvTransaction txn = KvTransaction::borrow_owned(*owned);
    EXPECT_TRUE(txn.put(b("a0"), b("own")));
    EXPECT_TRUE(txn.delete_key(b("a6")));
    std::vector<std::pair<std::string, std::string>> got;
    {
      auto scan = form == Form::Collected ? txn.scan_range(b("a"), b("b"))
                                          : txn.scan_range_streaming(b("a"), b("b"));
      EXPECT_TRUE(scan);
      for (int i = 0; scan && (form != Form::Partial || i < 2); ++i) {
        auto p = scan->next_view();
        if (!p) break;
        got.emplace_back(str(p->first), str(p->second));
      }
    }
    if (form != Form::Partial) {
      EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                         {"a0", "own"}, {"a1", "t"}, {"a5", "t"}, {"a7", "t"}}));
    }
    commit_ref(*store, ref, {{key, "other"}});
    EXPECT_TRUE(owned->put(b("z"), b("own")));
    auto r = owned->commit();
    return !r && std::holds_alternative<CoreError::TxnConflict>(r.error().variant());
  };
  for (const std::string key : {"a1", "a2", "a3", "a5", "a7", "a8", "b0"}) {
    SCOPED_TRACE(key);
    const bool reached = key != "a2" && key != "a8" && key != "b0";
    EXPECT_EQ(conflicts(Form::Collected, key), reached);
    EXPECT_EQ(conflicts(Form::Streamed, key), reached);
    // Two pairs handed out: a0, a1; the merge has reached a1 and nothing past it.
    EXPECT_EQ(conflicts(Form::Partial, key), key == "a1");
  }
}

// Fault: SQL inside an owned disk transaction collected a row scan's whole range before its
// first row (SELECT * FROM t LIMIT 1 read every block of the table).
TEST(LsmOwnedStream, a_first_pair_reads_only_the_first_block) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  ASSERT_NO_FATAL_FAILURE(write_checkpointed_rows(p));
  auto store = open_stream_store(p, 64 << 20);
  for (TxnMode mode : {TxnMode::ReadOnly, TxnMode::ReadWrite}) {
    store->buffer_pool().clear();
    const uint64_t before = store->io_counters().sstable_read_bytes.load();
    auto owned = begin_owned(*store, mode);
    KvTransaction txn = KvTransaction::borrow_owned(*owned);
    auto scan = txn.scan_range_streaming(b("row"), b("rox"));
    ASSERT_TRUE(scan);
    for (int i = 0; i < 4; ++i) {
      auto pair = scan->next();
      ASSERT_TRUE(pair);
      EXPECT_EQ(str(pair->first), fmt::format("row{:06}", i));
    }
    const uint64_t read = store->io_counters().sstable_read_bytes.load() - before;
    EXPECT_GT(read, 0u);
    EXPECT_LE(read, 2u * 512 + 256);
  }
}

}  // namespace
}  // namespace morvel::lsm
