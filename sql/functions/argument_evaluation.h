// How a lazy function reads its arguments. Lazy functions (coalesce, iif, …) and the call site
// of every function evaluate argument expressions one at a time, so they re-enter the expression
// evaluator; the evaluator above this folder defines evaluate_expr, and this declaration is the
// one place the function bodies reach it.
#pragma once

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/functions/row_context.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// The value of one argument expression for the row the function was called in; defined in
// sql/executor/evaluator/evaluator.cpp with its full contract in evaluator.h.
Result<SqlValue, ExecutorError> evaluate_expr(const TypedExpr& expr, const RowContext& row);

}  // namespace morvel::sql
