// The graph's search against the textbook best-first loop it replaces: one id at a time, two
// heaps ordered by (score, slot id), results kept to ef. For the same graph both give the same
// ids, scores (bit for bit), order and counters; and a graph built through the search is the
// graph built before the loop was reworked (its digest is pinned).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <queue>
#include <random>
#include <set>
#include <string>

#include "common/crc32.h"
#include "core/tests/vector/hnsw_test_util.h"
#include "core/vector/hnsw_graph.h"

namespace morvel {
namespace {

using testing::random_vector;

struct Entry {
  int32_t key;
  uint32_t id;
};
int32_t total_order(float f) {
  int32_t b = std::bit_cast<int32_t>(f);
  return b ^ ((b >> 31) & 0x7fffffff);
}
struct Higher {
  bool operator()(const Entry& a, const Entry& b) const {
    return a.key != b.key ? a.key < b.key : a.id < b.id;
  }
};
struct Lower {
  bool operator()(const Entry& a, const Entry& b) const {
    return a.key != b.key ? a.key > b.key : a.id > b.id;
  }
};

std::vector<ScoredId> reference_search(const HnswGraph& g, std::span<const float> q, float qn,
                                       uint32_t entry, uint64_t level, uint64_t ef,
                                       SearchStats& st) {
  std::set<uint32_t> seen{entry};
  std::priority_queue<Entry, std::vector<Entry>, Higher> candidates;
  std::priority_queue<Entry, std::vector<Entry>, Lower> results;
  uint64_t visited = 1, computed = g.is_filled(entry) ? 1 : 0;
  const Entry first{total_order(g.query_score(q, qn, entry)), entry};
  candidates.push(first);
  results.push(first);
  while (!candidates.empty()) {
    const Entry c = candidates.top();
    candidates.pop();
    if (results.size() >= ef && results.top().key >= c.key) break;
    if (!g.is_filled(c.id) || level >= g.node(c.id).list_count()) continue;
    for (uint32_t e : g.node(c.id).links(level)) {
      if (!seen.insert(e).second) continue;
      ++visited;
      if (g.is_filled(e)) ++computed;
      const int32_t key = total_order(g.query_score(q, qn, e));
      if (results.size() < ef || key > results.top().key) {
        candidates.push({key, e});
        results.push({key, e});
        if (results.size() > ef) results.pop();
      }
    }
  }
  std::vector<ScoredId> out;
  for (; !results.empty(); results.pop()) {
    out.push_back(
        {results.top().id,
         std::bit_cast<float>(results.top().key ^ ((results.top().key >> 31) & 0x7fffffff))});
  }
  std::sort(out.begin(), out.end(),
            [&](const ScoredId& a, const ScoredId& b) { return g.compare_scored(a, b); });
  st.nodes_visited += visited;
  st.distance_computations += computed;
  return out;
}

// The graph's search and the reference give the same ids, scores (bit for bit), order and
// counters.
void expect_search_as_reference(const HnswGraph& g, std::span<const float> q, float qn,
                                uint32_t entry, uint64_t level, uint64_t ef) {
  SearchStats got_st, want_st;
  std::vector<ScoredId> got = g.search_layer(q, qn, entry, level, ef, &got_st);
  std::vector<ScoredId> want = reference_search(g, q, qn, entry, level, ef, want_st);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << "rank " << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score));
  }
  EXPECT_EQ(got_st.nodes_visited, want_st.nodes_visited);
  EXPECT_EQ(got_st.distance_computations, want_st.distance_computations);
}

// Keys, lists, flags and vectors of every slot, folded into one CRC.
uint32_t graph_digest(const HnswGraph& g) {
  Bytes all;
  for (uint32_t i = 0; i < g.slot_count(); ++i) {
    if (!g.is_filled(i)) continue;
    HnswNodeRef n = g.node(i);
    all.insert(all.end(), n.key().begin(), n.key().end());
    all.push_back(n.deleted() ? 1 : 0);
    for (const auto& list : n.neighbors()) {
      for (uint32_t id : list) {
        for (int b = 0; b < 4; ++b) all.push_back(uint8_t(id >> (8 * b)));
      }
      all.push_back(0xff);
    }
  }
  return crc32(all);
}

struct Case {
  const char* name;
  Metric metric;
  uint64_t dim, m, ef_construction;
  int nodes;
  uint32_t digest;  // of the graph the earlier search loop built
};

TEST(HnswSearch, search_equals_the_plain_best_first_loop) {
  const Case cases[] = {
      {"l2_dim128", Metric::L2, 128, 16, 100, 1500, 4040647513u},
      {"l2_dim13", Metric::L2, 13, 4, 40, 800, 76403752u},
      {"cosine_dim16", Metric::COSINE, 16, 8, 64, 900, 486892745u},
      {"inner_dim3", Metric::INNER_PRODUCT, 3, 2, 16, 500, 571887897u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    HnswGraph g(HnswConfig{c.dim, c.metric, c.m, c.ef_construction});
    // Coarse components give equal scores, so the tie order is exercised too.
    auto coarse = [&] {
      std::vector<float> v = random_vector(rng, c.dim);
      for (float& x : v) x = std::round(x * 4.0f) / 4.0f;
      if (c.metric == Metric::COSINE &&
          std::all_of(v.begin(), v.end(), [](float x) { return x == 0; }))
        v[0] = 1.0f;
      return v;
    };
    for (int i = 0; i < c.nodes; ++i) {
      std::vector<float> v = (i % 3 == 0) ? coarse() : random_vector(rng, c.dim);
      ASSERT_TRUE(g.upsert(to_bytes("n" + std::to_string(i)), v, ByteView()));
      if (i % 7 == 3) g.mark_deleted(uint32_t(rng() % (i + 1)));
    }
    // Replacements move nodes and relink them.
    for (int i = 0; i < c.nodes / 10; ++i) {
      ASSERT_TRUE(g.upsert(to_bytes("n" + std::to_string(rng() % c.nodes)), coarse(), ByteView()));
    }
    EXPECT_EQ(graph_digest(g), c.digest);
    for (int t = 0; t < 60; ++t) {
      std::vector<float> q = t % 4 == 0 ? coarse() : random_vector(rng, c.dim);
      const float qn = c.metric == Metric::COSINE ? ordered_norm(q) : 0.0f;
      const uint32_t entry = uint32_t(rng() % g.slot_count());
      const uint64_t level = t % 5 == 0 ? 1 : 0;
      const uint64_t ef = std::vector<uint64_t>{1, 2, 10, 50, 400}[t % 5];
      SCOPED_TRACE("query " + std::to_string(t));
      expect_search_as_reference(g, q, qn, entry, level, ef);
    }
  }
}

// Whatever the magnitudes (squares below the normal range, components near the float limit,
// copies at distance 0, odd dimensions' tails), and after a rollback puts vectors back, L2
// searches give the plain loop's results and counters, and the built graphs keep their digests.
TEST(HnswSearch, l2_searches_over_any_magnitude_equal_the_plain_loop) {
  struct Scaled {
    const char* name;
    uint64_t dim;
    std::vector<float> scales;  // each vector takes one, in turn
    bool copies;                // every third vector repeats an earlier one
    uint32_t digest;            // of the built graph, pinned
  };
  const Scaled cases[] = {
      {"unit_dim37", 37, {1.0f}, false, 3029694927u},
      {"tiny_dim16", 16, {1e-22f}, false, 1499220790u},
      {"large_dim40", 40, {1e14f}, true, 3841581753u},
      {"huge_dim8", 8, {1e16f, 1.0f}, false, 2060519774u},
      {"mixed_dim33", 33, {1e-20f, 1.0f, 3e4f, 1e17f}, true, 80533141u},
  };
  for (const Scaled& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    HnswGraph g(HnswConfig{c.dim, Metric::L2, 8, 40});
    std::vector<std::vector<float>> stored;
    auto draw = [&](size_t i) {
      if (c.copies && i % 3 == 2 && !stored.empty()) return stored[rng() % stored.size()];
      std::vector<float> v = random_vector(rng, c.dim);
      for (float& x : v) x *= c.scales[i % c.scales.size()];
      return v;
    };
    for (size_t i = 0; i < 600; ++i) {
      stored.push_back(draw(i));
      ASSERT_TRUE(g.upsert(to_bytes("n" + std::to_string(i)), stored.back(), ByteView()));
    }
    // Vectors replaced far away and put back.
    HnswUndoLog undo = g.begin_undo();
    for (size_t i = 0; i < 200; ++i) {
      std::vector<float> far = draw(i);
      for (float& x : far) x = x * 8.0f + 5.0f * c.scales[0];
      ASSERT_TRUE(g.upsert(to_bytes("n" + std::to_string(rng() % 600)), far, ByteView(), undo));
    }
    g.roll_back(std::move(undo));
    EXPECT_EQ(graph_digest(g), c.digest);
    for (int t = 0; t < 80; ++t) {
      std::vector<float> q = t % 3 == 0 ? stored[rng() % stored.size()] : draw(size_t(t));
      if (t % 7 == 0) q[0] = std::nextafter(q[0], 1e30f);
      const uint32_t entry = uint32_t(rng() % g.slot_count());
      const uint64_t level = t % 5 == 0 ? 1 : 0;
      const uint64_t ef = std::vector<uint64_t>{1, 3, 10, 40, 300}[t % 5];
      SCOPED_TRACE("query " + std::to_string(t));
      expect_search_as_reference(g, q, 0.0f, entry, level, ef);
    }
  }
}

}  // namespace
}  // namespace morvel
