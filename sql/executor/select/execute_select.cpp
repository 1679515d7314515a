/*
 * Answers a query plan by one of two routes: a nearest-neighbour plan goes straight to its own
 * executor, while any other has its joins rewritten using table widths and row estimates, then
 * runs through the operator tree under the query memory limit.
 */
#include "sql/executor/select/execute_select.h"

#include "sql/executor/query/knn.h"
#include "sql/executor/query/query_memory.h"
#include "sql/executor/query/query_plan.h"
#include "sql/planner/optimizer/join_rewrites.h"
#include "sql/storage/table_storage.h"

namespace morvel::sql {

TableWidth table_width_in(const QueryContext& ctx) {
  return [&ctx](std::string_view name) -> std::optional<size_t> {
    const TableMetadata* table = ctx.lookup_table(name);
    if (!table) return std::nullopt;
    return table->columns.size();
  };
}

TableRows table_rows_in(const QueryContext& ctx) {
  return [&ctx](std::string_view name) -> std::optional<uint64_t> {
    const TableMetadata* table = ctx.lookup_table(name);
    if (!table) return std::nullopt;
    // Taken from the row id high-water mark rather than by counting rows, so treat it as an
    // estimate. The returned closure borrows `ctx`.
    return TableStorage::row_id_high_water(ctx.txn(), table->table_id);
  };
}

Result<ExecutionResult, ExecutorError> execute_select(LogicalPlan plan, const QueryContext& ctx) {
  if (std::optional<KnnQuery> knn = knn_query_from_plan(plan)) {
    ResultSet nearest = MORVEL_TRY(execute_knn_query(std::move(*knn), ctx));
    return ExecutionResult(ExecutionResult::Query{std::move(nearest)});
  }
  // Works on `plan` in place, so it must come before the move into execute_query.
  rewrite_joins(plan, table_width_in(ctx), table_rows_in(ctx));
  QueryMemory memory(ctx.sort.query_memory_limit);
  // Declared after `memory` so that it is destroyed first, also when MORVEL_TRY returns early.
  const QueryMemoryScope scope(memory);
  const WorkingTables working;
  ResultSet result = MORVEL_TRY(execute_query(std::move(plan), ctx, nullptr, working));
  return ExecutionResult(ExecutionResult::Query{std::move(result)});
}

}  // namespace morvel::sql
