// The query operator tree: turns one query plan node (and its children, recursively) into a
// tree of pull operators, and drives it to a result set. Streaming operators (VALUES, row-table
// scans, filters, limits) do their work as rows are pulled; the eager ones (projections, set
// operations, joins, sorts, every path under an outer row) finish their input here.
#pragma once

#include <vector>

#include "sql/executor/mod/execution_result.h"
#include "sql/executor/query/plan_output.h"
#include "sql/planner/logical_plan.h"

namespace morvel::sql {

// Runs `plan` (consumed) in `ctx`. `outer`: the row of an enclosing correlated evaluation, whose
// values inner expressions address after each row's own; null for none. Nodes that are not
// queries fail with UnsupportedOperation "unsupported query plan: <plan text>"; query nodes this
// build does not run yet fail with UnsupportedOperation naming their kind. A child's error is
// returned unchanged. Runs on the statement's thread; `outer` and `working` are borrowed.
Result<PlanOutput, ExecutorError> execute_query_plan(LogicalPlan plan, const QueryContext& ctx,
                                                     const Row* outer,
                                                     const WorkingTables& working);

// execute_query_plan, every row pulled, and the pending projection applied (project_rows). The
// operators are released before it returns; the first error is returned and nothing else.
Result<ResultSet, ExecutorError> execute_query(LogicalPlan plan, const QueryContext& ctx,
                                               const Row* outer, const WorkingTables& working);

// Applies a pending projection to `rows` (consumed), described by `schema`. An All projection,
// and a Columns projection without outer row and without subqueries, go through
// project_result_rows; otherwise every expression is evaluated over the row extended with the
// outer row's values, subqueries run in `ctx`.
Result<ResultSet, ExecutorError> project_rows(std::vector<Row> rows, const Projection& projection,
                                              const std::vector<ColumnMetadata>& schema,
                                              const QueryContext& ctx, const Row* outer);

// Off: every row-table scan decodes every column, execute_query collects every row before
// projecting and FETCH ... WITH TIES sorts every row, as a plain reading of the operators does.
// On by default; tests compare the two.
void set_query_shortcuts_enabled(bool enabled);

// A result set (consumed) as a node output: All of its column names, one name-and-type column
// per result column, and its rows in order with row ids 0, 1, 2, ...
PlanOutput result_set_to_output(ResultSet result);

}  // namespace morvel::sql
