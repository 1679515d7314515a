// Helpers shared by the vector index tests: keys of a chosen level, random vectors, and a
// structural comparison of two graphs.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/vector/hnsw_graph.h"

namespace morvel::testing {

// The i-th key (in a fixed sequence) whose level at `m` is `level`.
inline Bytes key_of_level(int i, uint64_t level, uint64_t m = 16) {
  int found = 0;
  for (int n = 0;; ++n) {
    Bytes key = to_bytes("key" + std::to_string(n));
    if (node_level_from_key(key, m) != level) continue;
    if (found++ == i) return key;
  }
}

inline std::vector<float> random_vector(std::mt19937& rng, size_t dim) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = dist(rng);
  return v;
}

// Same slots, keys, vectors, metadata, lists, flags, key map, entry point and counters.
// The memory estimate counts list capacities, which a reloaded graph does not keep.
inline void expect_same_graph(const HnswGraph& a, const HnswGraph& b, bool same_capacity = true) {
  ASSERT_EQ(a.slot_count(), b.slot_count());
  EXPECT_EQ(a.config(), b.config());
  EXPECT_EQ(a.entry_point(), b.entry_point());
  EXPECT_EQ(a.max_level(), b.max_level());
  EXPECT_EQ(a.active_count(), b.active_count());
  EXPECT_EQ(a.deleted_count(), b.deleted_count());
  EXPECT_EQ(a.free_ids(), b.free_ids());
  EXPECT_EQ(a.key_count(), b.key_count());
  for (uint32_t i = 0; i < a.slot_count(); ++i) {
    ASSERT_EQ(a.is_filled(i), b.is_filled(i)) << "slot " << i;
    if (!a.is_filled(i)) continue;
    HnswNodeRef x = a.node(i), y = b.node(i);
    EXPECT_TRUE(bytes_equal(x.key(), y.key())) << "slot " << i;
    EXPECT_TRUE(bytes_equal(x.metadata(), y.metadata())) << "slot " << i;
    EXPECT_EQ(std::vector<float>(x.vector().begin(), x.vector().end()),
              std::vector<float>(y.vector().begin(), y.vector().end()));
    EXPECT_EQ(x.neighbors(), y.neighbors()) << "slot " << i;
    EXPECT_EQ(x.deleted(), y.deleted());
    EXPECT_EQ(x.norm(), y.norm());
    EXPECT_EQ(b.find_key(x.key()), std::optional<uint32_t>(i));
  }
  HnswStats sa = a.stats(), sb = b.stats();
  if (!same_capacity) sa.memory_bytes = sb.memory_bytes = 0;
  EXPECT_EQ(sa, sb);
}

}  // namespace morvel::testing
