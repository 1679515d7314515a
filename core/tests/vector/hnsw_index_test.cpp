/*
 * Drives the index the way callers do: rows go in through upsert_row or, with an HnswTxnState,
 * through upsert and remove, and come out through search. The state gathers the changed and
 * inserted ids together with what is needed to undo them, and rollback_staged uses it to restore
 * the graph and then empties it. with_graph gives the tests access to the graph inside, so that
 * they can compare it exactly before and after. Two tests run searches on other threads beside a
 * writer, and the last one undoes and repeats random changes on graphs with free slots.
 */
#include "core/vector/hnsw_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include "common/crc32.h"
#include "common/endian.h"
#include "core/tests/vector/hnsw_test_util.h"
#include "core/vector/hnsw_persistence.h"

namespace morvel {
namespace {

using testing::random_vector;

// Keys are the row numbers 0 to count - 1 as 8 big-endian bytes, so byte order equals numeric
// order. The vectors come from a generator seeded with `seed`, one draw per row, which lets a test
// regenerate the vector of a given row.
HnswIndex make_index(Metric metric, uint64_t dim, int count, uint32_t seed = 1) {
  HnswIndex index = *HnswIndex::create(to_bytes("idx"), HnswConfig{dim, metric, 8, 32});
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    Bytes key;
    append_be<uint64_t>(key, uint64_t(i));
    EXPECT_TRUE(index.upsert_row(key, random_vector(rng, dim)).has_value());
  }
  return index;
}

std::vector<float> v2(float a, float b) { return {a, b}; }

TEST(HnswIndex, create_validates_the_configuration) {
  // m = 1 lies just below the lowest accepted value, so this checks the edge of the range as well
  // as the message.
  auto r = HnswIndex::create(to_bytes("x"), HnswConfig{4, Metric::L2, 1, 200});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid parameter m: must be between 2 and 100 (got 1)");
}

TEST(HnswIndex, empty_and_k_zero_searches_return_nothing) {
  HnswIndex empty = *HnswIndex::create(to_bytes("e"), HnswConfig{2, Metric::L2, 16, 200});
  auto r = empty.search(v2(1, 1), 10, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->hits.empty());
  EXPECT_EQ(r->stats.nodes_visited, 0u);
  HnswIndex index = make_index(Metric::L2, 2, 20);
  // The graph has 20 nodes, so the zero counters show that k = 0 ends the search before it enters
  // the graph.
  r = index.search(v2(1, 1), 0, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->hits.empty());
  EXPECT_EQ(r->stats.nodes_visited, 0u);
  EXPECT_EQ(r->stats.distance_computations, 0u);
}

TEST(HnswIndex, bad_queries_fail_even_with_k_zero) {
  HnswIndex index = make_index(Metric::COSINE, 2, 5);
  struct Case {
    std::vector<float> q;
    const char* message;
  };
  const Case cases[] = {
      {{1, 2, 3}, "dimension mismatch: expected 2, got 3"},
      {{1, std::nanf("")},
       "invalid parameter vector: HNSW vectors must contain only finite values"},
      {{0, -std::numeric_limits<float>::infinity()},
       "invalid parameter vector: HNSW vectors must contain only finite values"},
      {{0, 0}, "invalid parameter vector: cosine HNSW vectors must have a non-zero norm"},
      {{-0.0f, 0}, "invalid parameter vector: cosine HNSW vectors must have a non-zero norm"},
  };
  for (const Case& c : cases) {
    // k = 0 alone would give an empty success, so an error here shows that the query is checked
    // before that shortcut is taken.
    auto r = index.search(c.q, 0, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(HnswIndex, search_width_defaults_to_50_and_is_raised_to_k) {
  HnswIndex index = make_index(Metric::L2, 4, 300);
  std::vector<float> q{0.1f, 0.2f, 0.3f, 0.4f};
  // Runs one search and returns its counters with the number of hits. The elapsed time is set to 0
  // because it differs between runs and would spoil the comparison of otherwise equal searches.
  auto stats_of = [&](uint64_t k, std::optional<uint64_t> ef) {
    auto r = index.search(q, k, ef);
    EXPECT_TRUE(r.has_value());
    SearchStats s = r->stats;
    s.search_time_us = 0;
    return std::make_pair(s, r->hits.size());
  };
  EXPECT_EQ(stats_of(10, std::nullopt), stats_of(10, 50));
  EXPECT_EQ(stats_of(10, 5), stats_of(10, 10));
  // A width of 0 does not stand for "use the default": it is raised to k like any other small
  // value, giving 10 and not 50.
  EXPECT_EQ(stats_of(10, 0), stats_of(10, 10));
  EXPECT_EQ(stats_of(10, 5).second, 10u);
  // With k = 80 the width of 5 must grow to 80. Left at 5, the search could not hold enough
  // candidates to return 80 hits.
  EXPECT_EQ(stats_of(80, 5).second, 80u);
}

TEST(HnswIndex, exact_copies_are_found_with_the_metric_distance) {
  for (Metric metric : {Metric::COSINE, Metric::L2, Metric::INNER_PRODUCT}) {
    HnswIndex index = make_index(metric, 8, 200, 9);
    std::mt19937 rng(9);
    std::vector<float> stored;
    // The generator starts from the seed given to make_index and replays its draws. Rows count
    // from 0, so the 43rd draw is the vector of row 42.
    for (int i = 0; i < 43; ++i) stored = random_vector(rng, 8);  // row 42's vector
    auto r = index.search(stored, 3, 100);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->hits.empty());
    // Under the inner product a vector need not be its own best match: for (1, 0) the row (2, 0)
    // gives 2 and the row itself gives 1. So the test asks that the best hit be at least as good
    // as the stored row, with 1e-4 of slack for rounding.
    if (metric == Metric::INNER_PRODUCT) {
      float dot = 0;
      for (float x : stored) dot += x * x;
      EXPECT_LT(r->hits[0].distance, 0.0f);
      EXPECT_LE(r->hits[0].distance, -dot + 1e-4f);  // minus the best dot product
      continue;
    }
    Bytes key;
    append_be<uint64_t>(key, 42);
    EXPECT_EQ(r->hits[0].key, key);
    if (metric == Metric::L2) {
      // Subtracting equal floats gives exactly 0, so L2 can be compared exactly. Cosine divides by
      // norms and may be off by a rounding step.
      EXPECT_EQ(r->hits[0].distance, 0.0f);
    } else {
      EXPECT_NEAR(r->hits[0].distance, 0.0f, 1e-6);
    }
    for (size_t i = 1; i < r->hits.size(); ++i) {
      EXPECT_GE(r->hits[i].distance, r->hits[i - 1].distance);
    }
  }
}

TEST(HnswIndex, equal_scores_come_out_in_key_order) {
  HnswIndex index = *HnswIndex::create(to_bytes("t"), HnswConfig{1, Metric::L2, 16, 200});
  HnswTxnState txn;
  for (const char* k : {"c", "a", "b"}) {
    // One vector for three keys makes the scores equal, and the insertion order c, a, b differs
    // from the expected a, b, c. The metadata repeats the key, so the third hit can be checked
    // through it.
    ASSERT_TRUE(index.upsert(to_bytes(k), std::vector<float>{2}, to_bytes(k), txn));
  }
  auto r = index.search(std::vector<float>{0}, 3, std::nullopt);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->hits.size(), 3u);
  EXPECT_EQ(to_string(r->hits[0].key), "a");
  EXPECT_EQ(to_string(r->hits[1].key), "b");
  EXPECT_EQ(to_string(r->hits[2].metadata), "c");
  // The stored 2 and the query 0 are 2 apart. A squared distance would show up as 4.
  EXPECT_EQ(r->hits[0].distance, 2.0f);
}

TEST(HnswIndex, delete_reports_and_stages) {
  HnswIndex index = make_index(Metric::L2, 2, 10);
  HnswTxnState txn;
  // The outer result tells whether the call worked, the bool inside whether a live key was
  // deleted. An absent key is a success holding false.
  auto r = index.remove(to_bytes("absent"), txn);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(txn.undo) << "no copy for a key that is not there";
  Bytes key;
  append_be<uint64_t>(key, 3);
  EXPECT_TRUE(*index.remove(key, txn));
  // The key is already deleted, so this reports false and adds no second id: changed_ids stays at
  // one entry.
  EXPECT_FALSE(*index.remove(key, txn));
  EXPECT_TRUE(txn.undo);
  EXPECT_EQ(txn.changed_ids.size(), 1u);
  // node_count covers live nodes: of the 10 rows, 9 remain and 1 is counted as deleted.
  EXPECT_EQ(index.stats().node_count, 9u);
  EXPECT_EQ(index.stats().deleted_count, 1u);
  // The deleted node is left out of results.
  auto found = index.search(v2(0, 0), 10, 100);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->hits.size(), 9u);
  for (const auto& hit : found->hits) EXPECT_NE(hit.key, key);
}

TEST(HnswIndex, rollback_restores_the_graph_and_statistics_exactly) {
  HnswIndex index = make_index(Metric::COSINE, 3, 60);
  // A clone is needed here, since a reference would show the staged changes too and the comparison
  // after the rollback would prove nothing.
  const HnswGraph before = index.with_graph([](const HnswGraph& g) { return g.clone(); });
  const HnswStats stats_before = index.stats();

  HnswTxnState txn;
  Bytes key5;
  append_be<uint64_t>(key5, 5);
  ASSERT_TRUE(*index.remove(key5, txn));
  // Key 5 was deleted in this same transaction, so this upsert revives its slot. It sets
  // `replaced` and adds nothing to inserted_ids, which later holds "new" alone.
  ASSERT_TRUE(index.upsert(key5, std::vector<float>{1, 1, 1}, to_bytes("m"), txn));  // revives
  EXPECT_TRUE(txn.replaced);
  ASSERT_TRUE(index.upsert(to_bytes("new"), std::vector<float>{1, 2, 3}, {}, txn));
  EXPECT_EQ(txn.inserted_ids.size(), 1u);
  // 60 rows, minus the deletion, plus the revival, plus "new" gives 61.
  EXPECT_EQ(index.stats().node_count, 61u);

  HnswPendingChanges pending = txn.pending_changes();
  EXPECT_EQ(pending.upserted_nodes.size(), 1u);
  EXPECT_EQ(pending.removed_nodes.size(), 1u);
  EXPECT_EQ(pending.full_rewrite, 1);

  index.rollback_staged(txn);
  EXPECT_FALSE(txn.undo);
  // The state is empty again after the rollback, so the same object can stage further changes, as
  // the next lines do.
  EXPECT_TRUE(txn.changed_ids.empty() && txn.inserted_ids.empty() && !txn.replaced);
  EXPECT_EQ(index.stats(), stats_before);
  index.with_graph([&](const HnswGraph& g) { testing::expect_same_graph(before, g); });

  // Without a saved copy a rollback only resets.
  txn.changed_ids.insert(7);
  index.rollback_staged(txn);
  EXPECT_TRUE(txn.changed_ids.empty());
  EXPECT_EQ(index.stats(), stats_before);
}

TEST(HnswIndex, failed_first_upsert_still_saves_the_copy) {
  HnswIndex index = make_index(Metric::L2, 2, 5);
  HnswTxnState txn;
  auto r = index.upsert(to_bytes("k"), std::vector<float>{1, 2, 3}, {}, txn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dimension mismatch: expected 2, got 3");
  // The copy is taken before the vector is checked, so it exists even though the upsert failed.
  // Removing an absent key, by contrast, saves nothing.
  EXPECT_TRUE(txn.undo);
  EXPECT_TRUE(txn.inserted_ids.empty());
  EXPECT_EQ(index.stats().node_count, 5u);
}

TEST(HnswIndex, stats_follow_the_graph) {
  HnswIndex index = *HnswIndex::create(to_bytes("s"), HnswConfig{2, Metric::L2, 16, 200});
  HnswStats empty = index.stats();
  EXPECT_EQ(empty.node_count, 0u);
  // Even an empty graph reports one level, with a count of 0, so readers of the distribution can
  // rely on its first entry.
  EXPECT_EQ(empty.level_distribution, std::vector<uint64_t>{0});
  EXPECT_EQ(empty.avg_edges_per_node, 0.0);
  HnswTxnState txn;
  ASSERT_TRUE(index.upsert(to_bytes("k0"), v2(0, 0), to_bytes("abc"), txn));
  ASSERT_TRUE(index.upsert(to_bytes("k2"), v2(1, 0), {}, txn));  // level 1
  HnswStats st = index.stats();
  EXPECT_EQ(st.node_count, 2u);
  // Nodes are counted by their top level: "k0" under level 0 and "k2" under level 1. Counting by
  // presence would give 2 on level 0.
  EXPECT_EQ(st.level_distribution, (std::vector<uint64_t>{1, 1}));
  // The two nodes link to each other, which makes two directed links over two nodes.
  EXPECT_EQ(st.avg_edges_per_node, 1.0);
  index.with_graph([&](const HnswGraph& g) {
    // 104 + 2 + 8 + 3 + one list of one id; 104 + 2 + 8 + two lists (one id, none).
    uint64_t nodes = (104 + 2 + 8 + 3 + 24 + 4) + (104 + 2 + 8 + 24 + 4 + 24);
    uint64_t slots_and_free = st.memory_bytes - nodes;
    EXPECT_EQ(st, g.stats_by_full_pass());
    // What remains after the nodes is not pinned to one number: the test asks for a multiple of 4
    // and at least 16.
    EXPECT_EQ(slots_and_free % 4, 0u);
    EXPECT_GE(slots_and_free, 16u);
  });
}

TEST(HnswIndex, searches_run_beside_writers) {
  auto index = std::make_shared<HnswIndex>(make_index(Metric::L2, 4, 200));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // `t` is captured by value because the loop variable changes while the threads start. Each
    // thread seeds its own generator, since sharing one without a lock would be a data race.
    readers.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      while (!stop) {
        auto r = index->search(random_vector(rng, 4), 5, 20);
        ASSERT_TRUE(r.has_value());
        ASSERT_LE(r->hits.size(), 5u);
        std::this_thread::yield();
      }
    });
  }
  std::mt19937 rng(7);
  HnswTxnState txn;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(index->upsert(to_bytes("w" + std::to_string(i)), random_vector(rng, 4), {}, txn));
  }
  // The readers loop until they see this flag, so it has to be set before the joins.
  stop = true;
  for (auto& th : readers) th.join();
  // 200 rows from make_index plus the 100 new keys of the writer.
  EXPECT_EQ(index->stats().node_count, 300u);
}

TEST(HnswIndex, upserts_are_not_starved_by_a_stream_of_searches) {
  // Searchers overlap so that some search always holds the lock; a reader-preferring lock let
  // an upsert wait for as long as the stream lasted. The bound is a generous watchdog, not a
  // speed check: the upserts must finish while the searches go on.
  auto index = std::make_shared<HnswIndex>(make_index(Metric::L2, 32, 2000));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(200 + t);
      while (!stop) {
        // With 2000 nodes, 32 dimensions and a width of 200, a search lasts long enough for six
        // threads to overlap.
        auto r = index->search(random_vector(rng, 32), 10, 200);
        if (!r) return;
        ++searches;
      }
    });
  }
  while (searches < 50) std::this_thread::yield();
  // The writer runs on its own thread so that the main thread can stop waiting after the time
  // limit. `finished` records whether the upserts ended while the searches were still running.
  auto writer = std::async(std::launch::async, [&] {
    std::mt19937 rng(9);
    HnswTxnState txn;
    for (int i = 0; i < 50; ++i) {
      if (!index->upsert(to_bytes("u" + std::to_string(i)), random_vector(rng, 32), {}, txn)) {
        return false;
      }
    }
    return true;
  });
  const bool finished = writer.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  const uint64_t searches_during = searches.load();
  // The searches are stopped and joined before the assertion. The destructor of a future from
  // std::async waits for its task, so a writer held up by the searches must be able to finish
  // before this function can return.
  stop = true;
  for (auto& th : readers) th.join();
  ASSERT_TRUE(finished) << "upserts still waiting after " << searches_during << " searches";
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(index->stats().node_count, 2050u);
}

}  // namespace
}  // namespace morvel

namespace morvel {
namespace {

// A graph of `count` nodes reloaded from its records with every `gap`-th slot left out, so
// that it has free slots for inserts to reuse.
HnswGraph graph_with_free_slots(std::mt19937& rng, uint64_t dim, int count, int gap) {
  HnswIndex built = *HnswIndex::create(to_bytes("g"), HnswConfig{dim, Metric::L2, 4, 16});
  for (int i = 0; i < count; ++i) {
    Bytes key;
    append_be<uint64_t>(key, uint64_t(i));
    EXPECT_TRUE(built.upsert_row(key, testing::random_vector(rng, dim)));
  }
  return built.with_graph([&](const HnswGraph& g) {
    // Level-0 nodes other than the entry point leave out, so the levels stay as they were.
    auto left_out = [&](uint32_t slot) {
      // With gap = 3 the candidates are slots 1, 4, 7 and so on. The entry point stays because the
      // metadata names it.
      return slot % gap == 1 && slot != g.entry_point() && g.node(slot).level() == 0;
    };
    std::vector<Bytes> records;
    std::vector<std::pair<uint32_t, ByteView>> present;
    uint32_t sum = 0;
    uint64_t dropped = 0;
    for (uint32_t slot = 0; slot < g.slot_count(); ++slot) {
      if (left_out(slot)) {
        ++dropped;
        continue;
      }
      records.push_back(PersistedHnswNode::from_node(g.node(slot)).encode());
      // The CRCs are added as 32-bit numbers that wrap round, and records of left-out slots take
      // no part.
      sum += crc32(records.back());
    }
    size_t r = 0;
    for (uint32_t slot = 0; slot < g.slot_count(); ++slot) {
      // `r` moves on just for slots that were kept, which pairs each with its own record. The
      // views are taken once `records` has stopped growing, so they stay valid through the load.
      if (!left_out(slot)) present.emplace_back(slot, ByteView(records[r++]));
    }
    HnswMetadata meta;
    meta.config = g.config();
    meta.entry_point = g.entry_point();
    meta.max_level = g.max_level();
    // The graph was built with upserts alone, so every dropped node was live and is taken off the
    // active count. slot_count below still includes the gaps, and that is what turns them into
    // free slots.
    meta.active_count = g.active_count() - dropped;
    meta.deleted_count = g.deleted_count();
    meta.slot_count = uint32_t(g.slot_count());
    meta.checksum = crc32(meta.encode()) + sum;
    auto loaded = HnswGraph::load_present("g", meta, present);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return std::move(*loaded);
  });
}

// One staged step. Insert and Replace both run as an upsert and differ in whether the key was seen
// before; for Delete the vector is ignored.
struct Change {
  enum Kind { Insert, Replace, Delete } kind;
  Bytes key;
  std::vector<float> vector;
};

// Stages the changes in order, storing the key bytes as metadata. For a delete the assertion
// covers the success of the call and not the bool it returns.
void apply(HnswIndex& index, HnswTxnState& staging, const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    if (c.kind == Change::Delete) {
      ASSERT_TRUE(index.remove(c.key, staging));
    } else {
      ASSERT_TRUE(index.upsert(c.key, c.vector, c.key, staging));
    }
  }
}

// Any mix of inserts (into free and new slots), replacements, revivals and deletes is undone
// exactly by a rollback, statistics and capacities included; the same changes made again
// then give the graph they give on an untouched copy.
TEST(HnswIndex, rollback_of_random_changes_restores_the_graph_exactly) {
  std::mt19937 rng(17);
  for (int round = 0; round < 12; ++round) {
    const uint64_t dim = 4;
    // The graph starts with 40 to 119 nodes and a gap of 3 to 7, so the number of free slots
    // varies between rounds.
    HnswIndex index = HnswIndex::from_graph(
        to_bytes("g"), graph_with_free_slots(rng, dim, 40 + int(rng() % 80), 3 + int(rng() % 5)));
    const HnswGraph before = index.with_graph([](const HnswGraph& g) { return g.clone(); });
    std::vector<Bytes> keys;
    for (uint32_t slot = 0; slot < before.slot_count(); ++slot) {
      if (before.is_filled(slot)) {
        keys.emplace_back(before.node(slot).key().begin(), before.node(slot).key().end());
      }
    }
    std::vector<Change> changes;
    const int count = 1 + int(rng() % 150);  // enough to outgrow the slot list's room
    for (int i = 0; i < count; ++i) {
      const unsigned pick = rng() % 10;
      Change c{Change::Insert, {}, testing::random_vector(rng, dim)};
      // Picks 0 to 5 insert, 6 and 7 replace, 8 and 9 delete. New keys join `keys` at once and
      // deleted ones stay there, so later steps can replace, delete or revive nodes made in the
      // same run.
      if (pick < 6 || keys.empty()) {
        c.key = to_bytes("new" + std::to_string(round) + "_" + std::to_string(i));
        keys.push_back(c.key);
      } else {
        c.key = keys[rng() % keys.size()];
        c.kind = pick < 8 ? Change::Replace : Change::Delete;
      }
      changes.push_back(std::move(c));
    }
    // Deletes of keys already deleted report false; keep only those the index takes.
    {
      // Whether a delete succeeds depends on the changes before it, so the list is replayed on a
      // clone and filtered by the outcome. The index under test stays untouched until the real
      // run.
      HnswIndex probe = HnswIndex::from_graph(to_bytes("g"), before.clone());
      HnswTxnState s;
      std::vector<Change> taken;
      for (Change& c : changes) {
        if (c.kind == Change::Delete ? *probe.remove(c.key, s)
                                     : probe.upsert(c.key, c.vector, c.key, s).has_value()) {
          taken.push_back(std::move(c));
        }
      }
      changes = std::move(taken);
    }
    const HnswStats stats_before = index.stats();
    HnswTxnState staging;
    apply(index, staging, changes);
    index.rollback_staged(staging);
    EXPECT_EQ(index.stats(), stats_before);
    index.with_graph([&](const HnswGraph& g) { testing::expect_same_graph(before, g); });

    HnswTxnState again;
    // Repeating the changes tests what a plain comparison might miss: if the rollback left the
    // free slots in another order, the inserts would land in different slots than on the copy.
    apply(index, again, changes);
    HnswIndex copy = HnswIndex::from_graph(to_bytes("g"), before.clone());
    HnswTxnState on_copy;
    apply(copy, on_copy, changes);
    index.with_graph([&](const HnswGraph& g) {
      // The last argument turns off the comparison of capacities, which may differ between a graph
      // that has already grown once and a fresh clone.
      copy.with_graph([&](const HnswGraph& c) { testing::expect_same_graph(c, g, false); });
    });
  }
}

}  // namespace
}  // namespace morvel
