// The small records every part of the vector index shares: the metric with its score and
// distance conventions, the HNSW configuration with its validation, and the search counters.
// Scores are similarities (higher is closer); distances are what callers are shown.
#pragma once

#include <cstdint>
#include <optional>

#include "core/core_error.h"

namespace morvel {

// Vector metric; the value is the byte written in every stored form.
enum class Metric : uint8_t {
  COSINE = 0,         // score: cosine similarity; distance 1 − score
  L2 = 1,             // score: negated Euclidean distance; distance −score
  INNER_PRODUCT = 2,  // score: dot product; distance −score
};

// The metric with stored value `value`, or none for values above 2 (readers reject those).
std::optional<Metric> metric_from_value(uint64_t value);

// The distance reported to callers for a similarity score under `metric`.
inline float distance_from_score(Metric metric, float score) {
  return metric == Metric::COSINE ? 1.0f - score : -score;
}

// Configuration of one HNSW index. Field order is also the stored order.
struct HnswConfig {
  uint64_t dimension = 0;  // components per vector, 1..65535
  Metric metric = Metric::COSINE;
  uint64_t m = 16;                 // links per node above level 0 (level 0 allows 2 × m), 2..100
  uint64_t ef_construction = 200;  // candidate list size while linking, at least m

  // Checks dimension, m and ef_construction in that order; the first failure is returned as
  // CoreError::InvalidParameter naming the field.
  CoreResult<void> validate() const;

  friend bool operator==(const HnswConfig&, const HnswConfig&) = default;
};

// Counters and timing one search reports. Increments saturate at the largest u64.
struct SearchStats {
  uint64_t nodes_visited = 0;
  uint64_t distance_computations = 0;
  uint64_t search_time_us = 0;

  friend bool operator==(const SearchStats&, const SearchStats&) = default;
};

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = a + b;
  return r < a ? UINT64_MAX : r;
}

}  // namespace morvel
