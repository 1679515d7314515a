// The expression evaluator: the value of one typed expression for one row. A recursive walk that
// keeps no state between calls; binary operators, comparisons, casts, pattern matches and
// function calls are delegated to their own files (sql/functions: binary_op.h, comparison.h,
// cast.h, function_registry.h; pattern_match.h here). Callable from any thread, and re-entrant
// (lazy function arguments evaluate through it again).
#pragma once

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/functions/row_context.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// A new value owned by the caller, or the first error met (ExecutorError::Evaluation, or
// ExecutorError::InvalidOperation for window and aggregate clauses in scalar context). Both
// inputs are read-only. AND, OR and BETWEEN evaluate all their operands; CASE and IN stop at the
// first match.
Result<SqlValue, ExecutorError> evaluate_expr(const TypedExpr& expr, const RowContext& row);

// evaluate_expr as a filter: TRUE passes; FALSE and NULL do not; another kind is
// "type mismatch: expected Boolean, got <kind>".
Result<bool, ExecutorError> evaluate_predicate(const TypedExpr& expr, const RowContext& row);

}  // namespace morvel::sql
