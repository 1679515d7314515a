// Statistics of an HNSW index, as HnswIndex caches them and the Python HnswStats class shows
// them. Computed from the graph's live nodes (filled slots not marked deleted).
#pragma once

#include <cstdint>
#include <vector>

namespace morvel {

struct HnswStats {
  uint64_t node_count = 0;     // live nodes
  uint64_t deleted_count = 0;  // the graph's deleted_count
  // max_level + 1 entries; entry i counts live nodes whose level is i (higher levels are not
  // counted anywhere).
  std::vector<uint64_t> level_distribution;
  // Over live nodes 104 + key + 4 × vector + metadata + Σ per list (24 + 4 × ids), plus 8 per
  // slot the slot list has room for and 4 per id the free list has room for.
  uint64_t memory_bytes = 0;
  double avg_edges_per_node = 0.0;  // links of live nodes ÷ node_count, 0 without nodes

  friend bool operator==(const HnswStats&, const HnswStats&) = default;
};

}  // namespace morvel
