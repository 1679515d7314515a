// Hash aggregation over column batches, for the usual shape: no group key or one column of
// integers, and COUNT, SUM, AVG, MIN and MAX of plain columns of integers or doubles, or of
// integer expressions of columns (`+ - *`, batch_int_expr.h). The input's
// column vectors are folded into flat per-group states (no accumulator object per group and call,
// no value object per row); a state that meets a value the flat form does not hold (another kind
// than its column's, an overflow, a NaN against MIN or MAX) is handed to the row path's
// accumulator, so values and errors stay that path's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/executor/query/row_iterator.h"
#include "sql/planner/plan_records.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// The groups of a full aggregation of `input` by `keys` with `calls`, as hash_aggregate makes
// them before HAVING: one row per group, its key value then each call's value, in an unspecified
// order (row ids unset). The rows, the errors (of the input, of the accumulators, the group
// limit's and the memory account's) and the row each error is met at are those of the row path.
// None when the shape is not one this path runs or `input` makes no batches; nothing has been
// pulled from `input` then.
std::optional<Result<std::vector<Row>, ExecutorError>> aggregate_batches(
    RowIterator& input, std::span<const TypedExpr> keys, std::span<const AggregateExpr> calls,
    uint64_t group_limit);

// Off: aggregate_batches declines every aggregation, so the row path runs (tests compare the
// two). On by default.
void set_batch_aggregation_enabled(bool enabled);

}  // namespace morvel::sql
