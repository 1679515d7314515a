// The nearest-neighbour scan: a SELECT that orders one table by vector_similarity or
// vector_distance of its vector column against a literal vector, with a LIMIT, is answered by
// asking an HNSW index for the nearest keys (the index road) or by scoring every row and keeping
// the best k in a bounded heap (the scan road). Either road rescores each candidate exactly and
// returns the rows the general ORDER BY ... LIMIT would, in its order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/executor/mod/execution_result.h"
#include "sql/executor/query/plan_output.h"
#include "sql/planner/inspect/knn_pattern.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/index_upkeep.h"

namespace morvel::sql {

struct KnnQuery {
  Projection projection;  // the Scan's pending projection
  KnnPattern pattern;
  std::optional<TypedExpr> filter;  // the predicate of a Filter between Sort and Scan
  // The sort key is vector_distance (else vector_similarity): the score is that function's
  // value, so the order is exactly the general sort's.
  bool distance = false;
  bool nulls_first = false;  // where the sort key puts rows whose score is NULL
};

// The nearest-neighbour form of `plan` (borrowed): detect_knn_pattern's shape, Limit over Sort
// over Scan or Filter over Scan. Copies what it keeps; reads nothing and never fails.
std::optional<KnnQuery> knn_query_from_plan(const LogicalPlan& plan);

// The row's score, as the sort key computes it: vector_similarity or vector_distance of the
// value at `column` under the pattern's metric, narrowed to single precision. None for a NULL
// vector (the sort key is NULL there). Evaluation errors: "type mismatch: expected VECTOR, got
// <kind>", the vector errors (dimension mismatch, zero-norm cosine).
Result<std::optional<double>, ExecutorError> knn_score(const std::vector<SqlValue>& values,
                                                       uint64_t column, const KnnQuery& query);

// The stored row `row_id` of table `table_id` through `txn`, none when it is gone; read and
// decode failures as storage errors, exactly as decode_row fails. With `modes`
// (decode_row_columns_into's), only the columns it marks kColumnDecode (and those past its end)
// are decoded; the values of the others are unspecified.
Result<std::optional<std::vector<SqlValue>>, ExecutorError> fetch_row_by_id(
    KvTransaction& txn, uint32_t table_id, uint64_t row_id, std::span<const uint8_t> modes = {});

// Runs the query in `ctx`: TableNotFound, ColumnNotFound, the index's Hnsw errors ("hnsw error:
// dimension mismatch: expected 3, got 2"), "invalid operation: HNSW search - ..." for a key
// that is not 8 bytes, the scoring and filter errors. The result has the projection's columns.
// Ties keep the row read first (the lower row id). The index road is taken only when it gives
// the scan road's rows: no filter, a row table, an HNSW index on the column under the query's
// metric, rows without a vector sorting last, and k live rows found; otherwise the scan road.
Result<ResultSet, ExecutorError> execute_knn_query(KnnQuery query, const QueryContext& ctx);

// A nearest-neighbour query that its HNSW index answers, resolved once over a catalog for a plan
// kept across runs (embedded/statement_cache.h): what execute_knn_query looks up on each run.
// Each run gives its own query vector.
struct KeptKnn {
  KnnQuery query;  // its pattern's query_vector left empty
  uint32_t table_id = 0;
  uint64_t column = 0;                // of the vector
  std::string index;                  // the HNSW index's name
  std::vector<uint8_t> modes;         // the columns decoded (decode_row_columns_into's)
  std::vector<ResultColumn> columns;  // the result's
  std::vector<size_t> picks;          // the stored column each result column takes
};

// `query` kept over (`catalog`, `overlay`), or none unless execute_knn_query takes the index
// road first (no filter, a row table, an HNSW index on the column under the query's metric,
// rows without a vector sorting last, a LIMIT above 0) and its projection only picks stored
// columns (*, or column references). Reads the catalog only; never fails.
std::optional<KeptKnn> keep_knn_query(KnnQuery query, const SqlCatalog& catalog,
                                      const CatalogOverlay& overlay);

// The index road of `knn` for `query_vector` through `txn`, the index taken from `states`: the
// result execute_knn_query gives for that vector over the catalog `knn` was kept from, or none
// when that query would go on to the scan road (fewer than k live rows found). Errors as
// execute_knn_query's.
Result<std::optional<ResultSet>, ExecutorError> run_kept_knn(const KeptKnn& knn,
                                                             std::span<const float> query_vector,
                                                             KvTransaction& txn,
                                                             HnswStateMap& states);

}  // namespace morvel::sql
