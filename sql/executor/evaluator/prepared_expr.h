// An expression prepared once for evaluation over many rows. Literals are evaluated once
// (their errors kept and returned when reached), columns are read in place, comparisons, AND,
// OR, NOT, IS NULL and LIKE with a constant pattern run on typed fast paths, and everything else
// goes through evaluate_expr. On every row the value or error is the one evaluate_expr gives.
// Query operators prepare their filter and projection expressions once per operator.
#pragma once

#include <memory>
#include <vector>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/functions/row_context.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

class PreparedExpr {
 public:
  // `expr` is borrowed and must outlive the prepared form. Never fails: errors surface when the
  // expression is evaluated.
  explicit PreparedExpr(const TypedExpr& expr);
  ~PreparedExpr();
  PreparedExpr(PreparedExpr&&) noexcept;
  PreparedExpr& operator=(PreparedExpr&&) noexcept;

  Result<SqlValue, ExecutorError> evaluate(const RowContext& row) const;
  // TRUE passes; FALSE and NULL do not; another kind is "type mismatch: expected Boolean, got
  // <kind>". Thread-safe: the prepared form is read-only.
  Result<bool, ExecutorError> evaluate_predicate(const RowContext& row) const;
  // Whether a WHERE keeps the row: only Boolean TRUE does; FALSE, NULL and any other value do
  // not. The error is evaluate's.
  Result<bool, ExecutorError> evaluate_keeps(const RowContext& row) const;

  struct Node;

 private:
  std::vector<Node> nodes_;  // nodes_[0] is the root
};

}  // namespace morvel::sql
