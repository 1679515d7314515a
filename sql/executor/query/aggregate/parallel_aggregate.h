// Parallel hash aggregation: one Aggregate node run on worker threads. The input is buffered,
// cut into contiguous partitions, each partition aggregated into partial state rows by a worker
// of its own, and the partial rows merged into the final groups on the calling thread. The
// partial runs read their partitions in place, so when their group budget runs out the same
// buffer feeds one ordinary run (the fallback) without a second copy of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/executor/query/aggregate/aggregate_iterator.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/planner/plan_records.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// Below this many input rows the buffered rows are aggregated on the calling thread: starting
// the workers would cost more than the work they share.
inline constexpr size_t kParallelAggregateMinRows = 10'000;

// True when the merge of partial states gives the serial result for every call: no DISTINCT,
// no ORDER BY inside a call, and none of the kinds whose result depends on arrival order or on
// every value at once (ordered-set aggregates, ANY_VALUE, FIRST, LAST, ARG_MIN, ARG_MAX).
// Grouping sets are the caller's to exclude.
bool can_aggregate_in_parallel(std::span<const AggregateExpr> aggregates);

// The worker count for a parallel aggregation: 1 (serial), or the override below; under 2 means
// run serially. The parallel path drains its whole input on the calling thread before the
// workers start and merges every partition's groups again, so it measured slower than the
// serial run (and held the input in memory) for few groups, many groups and no groups alike;
// it runs only where a caller asks for it. Thread-safe.
size_t aggregate_worker_count();
// Replaces the default for every later call (benchmarks and tests comparing the serial and
// parallel paths; none restores the default). Thread-safe.
void override_aggregate_worker_count(std::optional<size_t> workers);

// The [begin, end) row ranges of min(rows, workers) balanced contiguous partitions (sizes differ
// by at most one); with no rows, `workers` empty ones.
std::vector<std::pair<size_t, size_t>> partition_bounds(size_t rows, size_t workers);

// The columns of a partial state row: the group keys (a plain column keeps its name, anything
// else is "group_<i>"), then "__agg<i>_state<j>" per aggregate and partial-state value.
std::vector<ColumnMetadata> partial_state_columns(std::span<const TypedExpr> group_keys,
                                                  std::span<const AggregateExpr> aggregates);

// Runs `state` to completion and returns all its output rows in emission order.
Result<std::vector<Row>, ExecutorError> aggregate_partition(AggregateIterator& state);

// The plan pieces every run of one parallel aggregation shares; read-only while workers run.
struct ParallelAggregatePlan {
  std::vector<ColumnMetadata> input_columns;
  std::vector<TypedExpr> group_keys;
  std::vector<AggregateExpr> aggregates;
  TypedExprBox having;
  std::vector<ColumnMetadata> output_columns;
};

// The partial runs of `rows` on one worker thread per partition (each with its own copy of the
// plan, all counting their groups against `group_limit` together), then the merge run on the
// calling thread. `rows` is borrowed and never changed. Every worker evaluates at
// `statement_time`. Joins every worker before it returns; the first error a worker reports is
// the result.
Result<std::vector<Row>, ExecutorError> spawn_aggregate_workers(std::span<const Row> rows,
                                                                const ParallelAggregatePlan& plan,
                                                                size_t worker_count,
                                                                uint64_t group_limit,
                                                                int64_t statement_time);

// The most row bytes (estimate_value_bytes per value plus the row and value holders) the
// parallel path buffers. Past it the input streams through one serial run instead, so a large
// input never needs more memory than the serial operator plus this buffer.
inline constexpr uint64_t kParallelAggregateBufferBytes = uint64_t{512} << 20;

// The whole parallel aggregation of `input`: drains it (an input error is returned, no thread
// started), runs spawn_aggregate_workers with `worker_count` (at least 2) under `group_limit`,
// and on a resource-exhausted failure aggregates the same buffer in one full run (under the same
// limit). Inputs of fewer than `serial_below` rows run that full run directly, and so does an
// input whose buffered rows pass `buffer_bytes`: the buffer first, then the rest of the input as
// it comes. Every run evaluates at the calling thread's statement time. The final rows, HAVING
// applied.
Result<std::vector<Row>, ExecutorError> parallel_hash_aggregate(
    std::unique_ptr<RowIterator> input, ParallelAggregatePlan plan, size_t worker_count,
    size_t serial_below = 0, uint64_t group_limit = kMaxAggregateGroups,
    uint64_t buffer_bytes = kParallelAggregateBufferBytes);

}  // namespace morvel::sql
