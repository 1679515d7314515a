// The entry of every query statement the in-transaction dispatcher does not answer itself: runs
// the query plan through the operator tree and returns its result set.
#pragma once

#include "sql/executor/mod/execution_result.h"
#include "sql/executor/query/plan_output.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/optimizer/join_rewrites.h"

namespace morvel::sql {

// The column counts of the tables `ctx` sees, for the join rewrites. Borrows `ctx`.
TableWidth table_width_in(const QueryContext& ctx);
// The row counts of the tables `ctx` sees, as cheaply as the store gives them (join rewrites).
TableRows table_rows_in(const QueryContext& ctx);

// Runs `plan` (one of the query kinds, consumed) with no outer row and an empty working-table
// map, after the join rewrites (join_rewrites.h); on success always ExecutionResult::Query. Errors
// of the operator tree are returned unchanged. Reads only: a failed query leaves the transaction as
// it was.
Result<ExecutionResult, ExecutorError> execute_select(LogicalPlan plan, const QueryContext& ctx);

}  // namespace morvel::sql
