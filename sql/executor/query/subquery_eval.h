// Evaluation of expressions that hold subqueries (scalar, IN, EXISTS, x op ANY/ALL). The plain
// evaluator runs no plans; here a subquery runs through the operator tree with the evaluated row
// (its values, then its own outer row's) as its outer row: afresh per evaluation, except that a
// subquery reading nothing of that row and calling nothing volatile runs once per SubqueryExpr
// (its first evaluation) and its rows serve the later ones. The expression around a subquery is
// evaluated over the subquery's value, whatever its kind; CASE, AND, OR, coalesce, ifnull and iif
// keep their order, so a part they do not reach runs no subquery.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/query/plan_output.h"
#include "sql/functions/row_context.h"
#include "sql/planner/logical_plan.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// One expression prepared for evaluation over many rows of one operator. Without a subquery it
// is a PreparedExpr; with one, the parts without subqueries are PreparedExprs and the parts
// around subqueries are prepared over the row followed by their operands' values. `expr` and
// `ctx` are borrowed and must outlive it. Not thread-safe (it re-prepares when the row width
// changes); one per operator on the statement's thread.
class SubqueryExpr {
 public:
  SubqueryExpr(const TypedExpr& expr, const QueryContext& ctx);
  ~SubqueryExpr();
  SubqueryExpr(SubqueryExpr&&) noexcept;
  SubqueryExpr& operator=(SubqueryExpr&&) noexcept;

  bool has_subquery() const;
  // The value over `row` (the row's values with its outer row's appended), or the first error:
  // the subquery's own error unchanged, "invalid operation: execute_scalar_subquery - ..." for a
  // scalar subquery of several rows or not one column, the Boolean type mismatch for an IN or
  // quantified comparison that gives neither a Boolean nor NULL.
  Result<SqlValue, ExecutorError> evaluate(const RowContext& row);

  struct Node;

 private:
  std::unique_ptr<Node> root_;
  const QueryContext* ctx_;
};

// One evaluation of `expr` over `row` (SubqueryExpr prepared for this call only).
Result<SqlValue, ExecutorError> evaluate_with_subqueries(const QueryContext& ctx,
                                                         const TypedExpr& expr,
                                                         std::span<const SqlValue> row);

// `left op ANY/ALL (subquery)` in three-valued logic: ALL is FALSE at the first FALSE, else NULL
// when a comparison gave NULL, else TRUE (also over no rows); ANY is TRUE at the first TRUE,
// else NULL when a comparison gave NULL, else FALSE (also over no rows). Rows without values are
// skipped; a comparison giving another kind fails with the Boolean type mismatch. The subquery
// (borrowed, copied for the run) sees `row` as its outer row.
Result<SqlValue, ExecutorError> evaluate_quantified_comparison(
    const QueryContext& ctx, const SqlValue& left, ast::BinaryOperator op,
    ast::Quantifier quantifier, const LogicalPlan& subquery, std::span<const SqlValue> row);

}  // namespace morvel::sql
