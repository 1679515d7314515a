// The operators whose expressions usually run on the fast prepared path (join conditions,
// HAVING, sort keys, aggregate inputs), in the form they take when an expression holds a subquery:
// the same rows and order, with the subquery run per row through SubqueryExpr.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/executor/query/plan_output.h"
#include "sql/planner/logical_plan.h"

namespace morvel::sql {

// execute_join's nested loop for a condition that holds a subquery: left rows in order, each
// followed by its matches in right order (padded under LEFT and FULL), then under RIGHT and FULL
// the unmatched right rows; row ids 0, 1, 2, ...; only TRUE matches. The condition sees the
// joined row; its subqueries see that row as their outer row.
Result<std::vector<Row>, ExecutorError> join_with_subquery_condition(
    const QueryContext& ctx, std::vector<Row> left, std::vector<Row> right, ast::JoinType join_type,
    const TypedExpr& condition, size_t left_width, size_t right_width);

// Streams the rows of `input` for which `predicate` (owned) over the row, extended with
// `outer`'s values, is TRUE; FALSE and NULL drop the row, another kind fails with the Boolean
// type mismatch. Row ids pass unchanged. `ctx` and `outer` are borrowed for its lifetime.
std::unique_ptr<RowIterator> subquery_filter(std::unique_ptr<RowIterator> input,
                                             TypedExpr predicate, const QueryContext& ctx,
                                             const Row* outer);

// LIMIT ... OFFSET ... WITH TIES whose tie keys may hold subqueries: rows as LimitIterator gives
// them, each key evaluated over the row extended with `outer` for the rows LimitIterator
// evaluates it for. `ctx` and `outer` are borrowed for its lifetime.
std::unique_ptr<RowIterator> limit_with_subquery_ties(std::unique_ptr<RowIterator> input,
                                                      std::optional<uint64_t> limit,
                                                      uint64_t offset, std::vector<SortExpr> ties,
                                                      const QueryContext& ctx, const Row* outer);

// The rows of `input` sorted by `order_by`, whose keys may hold subqueries: each such key is
// evaluated once per row (over the row extended with `outer`) before the sort, which then reads
// the value. The rows keep their own values only.
Result<std::vector<Row>, ExecutorError> sort_with_subquery_keys(
    std::unique_ptr<RowIterator> input, const std::vector<ColumnMetadata>& schema,
    std::span<const SortExpr> order_by, const QueryContext& ctx, const Row* outer);

// For each of `exprs` (borrowed, changed in place) that holds a subquery: its value over every
// row of `rows` (each `width` values) is appended to the row, and the expression becomes a
// reference to that position, so operators that prepare their expressions once read the value.
// Returns how many values each row gained; the first evaluation error is returned.
Result<size_t, ExecutorError> precompute_subquery_exprs(std::vector<Row>& rows, size_t width,
                                                        std::span<TypedExpr* const> exprs,
                                                        const QueryContext& ctx);

}  // namespace morvel::sql
