// The Window node: every window expression of a query block over the rows of the node below,
// each with its own PARTITION BY, ORDER BY and frame. The output row is the input row followed
// by one column per window expression ("__window_<i>"), rows in input order.
#pragma once

#include <vector>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/query/plan_output.h"
#include "sql/planner/plan_records.h"

namespace morvel::sql {

// Consumes the input. Under an outer row the expressions of the window calls read its values
// after each row's own; the output rows do not carry them. With `above` (only without an outer
// row) the output is that projection's over the node's rows, as project_result_rows gives it.
Result<PlanOutput, ExecutorError> execute_window(const QueryContext& ctx, PlanOutput input,
                                                 const std::vector<WindowExpr>& windows,
                                                 const Row* outer,
                                                 const Projection* above = nullptr);

// Whether `projection` only takes distinct plain columns: such a projection over the window
// rows is built in their own value lists.
bool window_takes_projection(const Projection& projection);

}  // namespace morvel::sql
