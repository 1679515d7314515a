// Which consumers of a join chain read its rows in no particular order, so the chain need not
// put its rows back in the written join order after joining them in another (the chain's top
// join is marked; the executor then streams whichever input it joins first).
#pragma once

#include "sql/planner/logical_plan.h"

namespace morvel::sql {

// Whether the aggregate's result, and the error it fails with, are the same whatever the order
// of its input rows: no grouping sets, no FILTER or ORDER BY inside a call, and only count, and
// min, max, sum, avg, the bit and boolean folds of INTEGER arguments (exact, and sums of fewer
// than 2^32 rows cannot overflow) made of columns, literals and `+`, `-`, `*` (whose only error,
// "integer overflow", reads alike on every row). With GROUP BY (whose groups come out in no
// fixed order) the keys are plain columns and the arguments plain columns or literals, so no
// row's error can come before or after the group limit's depending on the order.
bool ignores_row_order(const LogicalPlan::Aggregate& aggregate);

// Marks every join chain read straight by such an aggregate (Join::unordered), in place.
void mark_unordered_joins(LogicalPlan& plan);

}  // namespace morvel::sql
