/*
 * Builds small graphs whose shape is known beforehand and reads back slots, neighbour lists, entry
 * point and counters. A node's level is derived from a hash of its key, so tests that depend on
 * the layers pick keys by level, while tests of bounds and statistics use numbered text keys and
 * seeded random vectors. Changes go through upsert and mark_deleted; results are read through
 * node, search_layer, greedy_closest and stats. After mixed changes the running statistics are
 * compared with a full pass over the graph, because a counter missed on one path shows up there.
 */
#include "core/vector/hnsw_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/tests/vector/hnsw_test_util.h"

namespace morvel {
namespace {

using testing::key_of_level;
using testing::random_vector;

HnswConfig l2_config(uint64_t dim, uint64_t m = 16, uint64_t ef = 200) {
  return HnswConfig{dim, Metric::L2, m, ef};
}

TEST(HnswGraph, levels_come_from_the_key_crc) {
  struct Case {
    const char* key;
    uint64_t level;
  };
  // The expected levels hold for m = 16 and fix the key-to-level mapping. Other tests lean on it:
  // "k0" and "k2" are used elsewhere as ready-made nodes of level 0 and level 1.
  for (Case c : {Case{"k0", 0}, Case{"k2", 1}, Case{"k241", 2}, Case{"k25", 4}}) {
    EXPECT_EQ(node_level_from_key(to_bytes(c.key), 16), c.level) << c.key;
  }
  // "k25" reaches level 4 at m = 16, so a 0 here comes from m and not from the key. With m below 2
  // there is no usable base for spreading nodes over levels.
  EXPECT_EQ(node_level_from_key(to_bytes("k25"), 1), 0u);
  EXPECT_EQ(node_level_from_key(to_bytes("k25"), 0), 0u);
  // The bound follows from the 32-bit hash: at most 8 levels at m = 16, 32 at m = 2.
  uint64_t top16 = 0, top2 = 0;
  for (int i = 0; i < 100000; ++i) {
    Bytes key = to_bytes("k" + std::to_string(i));
    top16 = std::max(top16, node_level_from_key(key, 16));
    top2 = std::max(top2, node_level_from_key(key, 2));
  }
  // 16 to the power 8 and 2 to the power 32 both equal 2^32, which is where the limits 8 and 32
  // come from.
  EXPECT_LE(top16, 8u);
  EXPECT_LE(top2, 32u);
}

TEST(HnswGraph, vector_checks_come_before_any_change) {
  // Cosine is the metric with the extra rule on the norm, so one graph can show the length,
  // finiteness and norm errors. Under L2 the last case would be accepted.
  HnswGraph g(HnswConfig{2, Metric::COSINE, 16, 200});
  struct Case {
    std::vector<float> v;
    const char* message;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Every vector but the first has the right length, so its error comes from its values. The last
  // one mixes 0 and -0.0f to show that a negative zero also adds nothing to the norm.
  const Case cases[] = {
      {{1, 2, 3}, "dimension mismatch: expected 2, got 3"},
      {{1, std::nanf("")},
       "invalid parameter vector: HNSW vectors must contain only finite values"},
      {{-inf, 1}, "invalid parameter vector: HNSW vectors must contain only finite values"},
      {{0, -0.0f}, "invalid parameter vector: cosine HNSW vectors must have a non-zero norm"},
  };
  for (const Case& c : cases) {
    auto r = g.upsert(to_bytes("a"), c.v, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The same key was tried four times. A check made after a slot was taken or the entry point was
  // set would leave traces here.
  EXPECT_EQ(g.slot_count(), 0u);
  EXPECT_FALSE(g.entry_point());
  // Zero vectors are fine under the other metrics.
  HnswGraph l2(l2_config(2));
  EXPECT_TRUE(l2.upsert(to_bytes("z"), std::vector<float>{0, 0}, {}).has_value());
}

TEST(HnswGraph, first_node_is_the_entry_and_second_links_both_ways) {
  HnswGraph g(l2_config(2));
  // The second argument of key_of_level is the wanted level, the first tells keys of that level
  // apart. Both nodes stay on level 0, so list 0 holds all their links.
  Bytes a = key_of_level(0, 0), b = key_of_level(1, 0);
  ASSERT_EQ(*g.upsert(a, std::vector<float>{0, 0}, {}), 0u);
  EXPECT_EQ(g.entry_point(), 0u);
  EXPECT_TRUE(g.node(0).neighbors()[0].empty());
  EXPECT_EQ(g.active_count(), 1u);
  ASSERT_EQ(*g.upsert(b, std::vector<float>{1, 0}, {}), 1u);
  EXPECT_EQ(g.node(0).neighbors()[0], std::vector<uint32_t>{1});
  EXPECT_EQ(g.node(1).neighbors()[0], std::vector<uint32_t>{0});
  EXPECT_EQ(g.active_count(), 2u);
}

TEST(HnswGraph, a_higher_node_becomes_the_entry_point) {
  HnswGraph g(l2_config(2));
  ASSERT_TRUE(g.upsert(key_of_level(0, 0), std::vector<float>{0, 0}, {}));
  ASSERT_TRUE(g.upsert(key_of_level(0, 2), std::vector<float>{1, 1}, {}));
  EXPECT_EQ(g.entry_point(), 1u);
  EXPECT_EQ(g.max_level(), 2u);
  // A node of level 2 owns lists for levels 0, 1 and 2, hence 3. The other node exists on level 0
  // alone, so the upper lists have nothing to link to.
  EXPECT_EQ(g.node(1).neighbors().size(), 3u);
  EXPECT_EQ(g.node(1).neighbors()[0], std::vector<uint32_t>{0});
  EXPECT_TRUE(g.node(1).neighbors()[1].empty());
}

// A candidate whose score to a selected neighbour is equal to or higher than its score to the
// base is left out, even with room to spare.
TEST(HnswGraph, heuristic_selection_rejects_ties_with_selected_neighbours) {
  HnswGraph g(l2_config(2));
  Bytes a = key_of_level(0, 0), b = key_of_level(1, 0), c = key_of_level(2, 0);
  ASSERT_TRUE(g.upsert(a, std::vector<float>{1, 0}, {}));    // slot 0
  // Measured from c, slot 0 lies at distance 1 and b at sqrt(0.25 + 1). From b to slot 0 the
  // distance is also sqrt(0.25 + 1), so once slot 0 is selected b ties and is dropped. The
  // coordinates 0.5 and 1 are exact in binary, so rounding cannot break the tie.
  ASSERT_TRUE(g.upsert(b, std::vector<float>{0.5, 1}, {}));  // slot 1: equidistant from 0 and c
  ASSERT_TRUE(g.upsert(c, std::vector<float>{0, 0}, {}));    // slot 2
  EXPECT_EQ(g.node(2).neighbors()[0], std::vector<uint32_t>{0});
  // Strictly closer to the base than to the selected one: kept.
  HnswGraph h(l2_config(2));
  ASSERT_TRUE(h.upsert(a, std::vector<float>{1, 0}, {}));
  // With 0.4 the squared distance from b to c is 0.16 + 1 = 1.16, and from b to slot 0 it is 0.36
  // + 1 = 1.36. Now b is nearer to the base and is kept.
  ASSERT_TRUE(h.upsert(b, std::vector<float>{0.4f, 1}, {}));
  ASSERT_TRUE(h.upsert(c, std::vector<float>{0, 0}, {}));
  EXPECT_EQ(h.node(2).neighbors()[0], (std::vector<uint32_t>{0, 1}));
}

TEST(HnswGraph, lists_are_pruned_to_twice_m_on_level_zero_and_m_above) {
  // With m = 2 the limits are 4 ids on level 0 and 2 above, small enough for 300 nodes to push
  // lists past them and force pruning.
  HnswGraph g(l2_config(3, 2, 20));
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(g.upsert(to_bytes("n" + std::to_string(i)), random_vector(rng, 3), {}));
  }
  size_t longest0 = 0, longest_up = 0;
  for (uint32_t i = 0; i < g.slot_count(); ++i) {
    const auto lists = g.node(i).neighbors();
    for (size_t l = 0; l < lists.size(); ++l) {
      // Sorting a copy puts repeated ids side by side for adjacent_find and leaves the graph's own
      // list order alone.
      std::vector<uint32_t> sorted = lists[l];
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicate";
      EXPECT_EQ(std::count(sorted.begin(), sorted.end(), i), 0) << "self link";
      (l == 0 ? longest0 : longest_up) = std::max(l == 0 ? longest0 : longest_up, sorted.size());
    }
  }
  EXPECT_LE(longest0, 4u);
  EXPECT_LE(longest_up, 2u);
  // If no node rose above level 0, longest_up would stay 0 and the bound on the upper lists would
  // pass without testing anything.
  EXPECT_GT(g.max_level(), 0u);
}

TEST(HnswGraph, upsert_of_a_known_key_replaces_in_place_and_relinks) {
  HnswGraph g(l2_config(2));
  std::mt19937 rng(5);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(g.upsert(to_bytes("n" + std::to_string(i)), random_vector(rng, 2), {}));
  }
  // Read before the upsert, so that the returned slot can be compared with the one the key held
  // earlier.
  const uint32_t slot = *g.find_key(to_bytes("n7"));
  auto r = g.upsert(to_bytes("n7"), std::vector<float>{5, 5}, to_bytes("meta"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, slot);
  EXPECT_EQ(g.slot_count(), 50u);
  EXPECT_EQ(g.active_count(), 50u);
  EXPECT_EQ(to_string(g.node(slot).metadata()), "meta");
  EXPECT_EQ(g.node(slot).vector()[0], 5.0f);
  // Found again from the entry point: the far point is the best for its own vector.
  std::vector<float> q{5, 5};
  // The width of 50 equals the number of nodes, so the result is not cut short by a narrow search.
  auto found = g.search_layer(q, 0, *g.entry_point(), 0, 50, nullptr);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].id, slot);
  // The score is the negated distance, and a distance of 0 becomes -0.0. The comparison uses ==,
  // for which both zeros are equal.
  EXPECT_EQ(found[0].score, -0.0f);
  // Deleted then upserted: revived.
  ASSERT_TRUE(g.mark_deleted(slot));
  EXPECT_EQ(g.deleted_count(), 1u);
  EXPECT_EQ(g.active_count(), 49u);
  // Marking a deleted node again reports false. The counts checked after the revival would be off
  // if this call had counted it a second time.
  EXPECT_FALSE(g.mark_deleted(slot));
  // Upserting the deleted key brings back the same slot, so one unit moves from the deleted count
  // to the active count: 1 and 49 become 0 and 50.
  ASSERT_TRUE(g.upsert(to_bytes("n7"), std::vector<float>{-5, 5}, {}));
  EXPECT_EQ(g.deleted_count(), 0u);
  EXPECT_EQ(g.active_count(), 50u);
  EXPECT_FALSE(g.node(slot).deleted());
  EXPECT_EQ(g.stats(), g.stats_by_full_pass());
}

TEST(HnswGraph, deleted_entry_point_moves_to_the_highest_live_node) {
  HnswGraph g(l2_config(2));
  ASSERT_TRUE(g.upsert(key_of_level(0, 3), std::vector<float>{0, 0}, {}));  // 0: entry
  ASSERT_TRUE(g.upsert(key_of_level(0, 1), std::vector<float>{1, 0}, {}));  // 1
  ASSERT_TRUE(g.upsert(key_of_level(1, 1), std::vector<float>{2, 0}, {}));  // 2
  ASSERT_TRUE(g.upsert(key_of_level(0, 0), std::vector<float>{3, 0}, {}));  // 3
  ASSERT_EQ(g.entry_point(), 0u);
  ASSERT_TRUE(g.mark_deleted(0));
  EXPECT_EQ(g.highest_live_node(), 1u);  // level 1, lowest slot among equals
  // Deleting leaves a stale entry point behind, so a deleted node can serve as entry until an
  // upsert repairs it.
  EXPECT_EQ(g.entry_point(), 0u);        // repaired lazily
  // The new node has level 0 and cannot claim the entry itself, so the move to slot 1 and the drop
  // of max_level from 3 to 1 come from the repair.
  ASSERT_TRUE(g.upsert(key_of_level(1, 0), std::vector<float>{4, 0}, {}));
  EXPECT_EQ(g.entry_point(), 1u);
  EXPECT_EQ(g.max_level(), 1u);
  // The new node is reachable from the new entry point on level 0.
  std::vector<float> q{4, 0};
  auto found = g.search_layer(q, 0, *g.entry_point(), 0, 10, nullptr);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].id, 4u);
}

TEST(HnswGraph, only_live_node_deleted_then_insert_starts_afresh) {
  HnswGraph g(l2_config(1));
  ASSERT_TRUE(g.upsert(to_bytes("a"), std::vector<float>{0}, {}));
  ASSERT_TRUE(g.mark_deleted(0));
  ASSERT_TRUE(g.upsert(to_bytes("b"), std::vector<float>{1}, {}));
  // The deleted node keeps slot 0, so "b" gets slot 1. It must not link to the deleted node, or
  // the graph would hang from something that is no longer live.
  EXPECT_EQ(g.entry_point(), 1u);
  EXPECT_EQ(g.active_count(), 1u);
  for (const auto& list : g.node(1).neighbors()) EXPECT_TRUE(list.empty());
}

TEST(HnswGraph, equal_scores_order_by_key_bytes) {
  HnswGraph g(l2_config(1));
  // The vectors 1, -1 and 1 all lie at distance 1 from the query 0. The expected order 2, 1, 0 is
  // the reverse of the insertion order, so ordering by slot number could not pass.
  ASSERT_TRUE(g.upsert(to_bytes("bb"), std::vector<float>{1}, {}));
  ASSERT_TRUE(g.upsert(to_bytes("b"), std::vector<float>{-1}, {}));
  ASSERT_TRUE(g.upsert(to_bytes("a"), std::vector<float>{1}, {}));
  std::vector<float> q{0};
  auto found = g.search_layer(q, 0, 0, 0, 10, nullptr);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].id, 2u);  // "a"
  EXPECT_EQ(found[1].id, 1u);  // "b" before "bb": a prefix comes first
  EXPECT_EQ(found[2].id, 0u);
  EXPECT_TRUE(g.compare_scored({5, 1.0f}, {0, 1.0f}));   // out of range: empty key first
  // Slot 0 holds "bb" and slot 1 holds "b". If the two zeros counted as equal, the key would
  // decide and slot 1 would come first, so a true result shows that the sign of zero is compared.
  EXPECT_TRUE(g.compare_scored({0, 0.0f}, {1, -0.0f}));  // total order: +0 above −0
}

TEST(HnswGraph, search_counters_count_visits_and_scores) {
  HnswGraph g(l2_config(1));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(g.upsert(key_of_level(i, 0), std::vector<float>{float(i)}, {}));
  }
  SearchStats st;
  std::vector<float> q{0};
  // A width of 100 exceeds the 5 nodes, so the search reaches the whole graph and scores each node
  // once.
  auto found = g.search_layer(q, 0, *g.entry_point(), 0, 100, &st);
  EXPECT_EQ(found.size(), 5u);
  EXPECT_EQ(st.nodes_visited, 5u);
  EXPECT_EQ(st.distance_computations, 5u);
  SearchStats greedy;
  g.greedy_closest(q, 0, 0, 0, &greedy);
  // The query sits on the starting node, so how many neighbours get looked at depends on the
  // links. The test fixes a lower bound and the equality of the two counters.
  EXPECT_GE(greedy.nodes_visited, 1u);
  EXPECT_EQ(greedy.nodes_visited, greedy.distance_computations);
  // A slot beyond the list scores −infinity and counts a visit but no computation.
  SearchStats outside;
  EXPECT_EQ(g.greedy_closest(q, 0, 99, 0, &outside), 99u);
  EXPECT_EQ(outside.nodes_visited, 1u);
  EXPECT_EQ(outside.distance_computations, 0u);
}

TEST(HnswGraph, clone_is_deep_and_running_stats_match_a_full_pass) {
  for (Metric metric : {Metric::COSINE, Metric::L2, Metric::INNER_PRODUCT}) {
    HnswGraph g(HnswConfig{4, metric, 4, 16});
    std::mt19937 rng(11);
    for (int i = 0; i < 400; ++i) {
      // Seven draws in ten upsert and three delete. With 400 steps over 150 keys, keys repeat,
      // which brings in replacements and revivals besides plain inserts.
      int op = int(rng() % 10);
      Bytes key = to_bytes("k" + std::to_string(rng() % 150));
      if (op < 7) {
        ASSERT_TRUE(g.upsert(key, random_vector(rng, 4), to_bytes(std::string(rng() % 5, 'm'))));
      } else if (auto slot = g.find_key(key)) {
        g.mark_deleted(*slot);
      }
    }
    EXPECT_EQ(g.stats(), g.stats_by_full_pass());
    HnswGraph copy = g.clone();
    testing::expect_same_graph(g, copy);
    // The change goes to the clone alone. Finding the key in g afterwards would mean that the two
    // graphs share storage.
    ASSERT_TRUE(copy.upsert(to_bytes("fresh"), std::vector<float>{1, 2, 3, 4}, {}));
    EXPECT_FALSE(g.find_key(to_bytes("fresh")));
  }
}

}  // namespace
}  // namespace morvel
