// Recognises a nearest-neighbour query in a finished plan: the k rows of one table nearest to a
// constant vector, possibly after a filter. The executor runs such a plan as a vector top-k scan
// instead of sorting the table; EXPLAIN reports whether the pattern applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/vector/hnsw_config.h"
#include "sql/planner/logical_plan.h"

namespace morvel::sql {

struct KnnPattern {
  std::string table;                // the Scan's table
  std::string column;               // the vector column of the sort key
  std::vector<float> query_vector;  // the literal's elements narrowed to 32 bits
  uint64_t k = 0;                   // the LIMIT count
  bool descending = false;          // the sort key descends
  Metric metric = Metric::COSINE;   // named by the sort key's third argument
};

// Limit {k, no offset (or 0), no ties} over Sort {one key} over Scan, or over Filter over Scan,
// whose key is vector_similarity or vector_distance (ASCII case-insensitive) of (a column of
// that scan's table, a vector literal, a text literal metric 'cosine', 'l2' or 'inner'). The key
// must order nearest first: vector_distance ascends under every metric (it is a distance);
// vector_similarity ascends for l2 and descends for cosine and inner. Anything else: nothing.
// Reads the plan only; never fails.
std::optional<KnnPattern> detect_knn_pattern(const LogicalPlan& plan);

}  // namespace morvel::sql
