// Small constructors and rewrites of typed expressions that the type checker and the planner
// share: cast and binary-operator nodes, and the in-place coercion of a typed expression to a
// wanted type. A relation's column by name is find_column (type_checker/scope.h).
#pragma once

#include "sql/ast/span.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/resolved_type.h"

namespace morvel::sql {

// Cast {operand, target} typed with the target.
TypedExpr box_typed_expr(TypedExpr operand, const ResolvedType& target, ast::Span span);
// TryCast {operand, target} typed with the target.
TypedExpr make_try_cast_expr(TypedExpr operand, const ResolvedType& target, ast::Span span);

// BinaryOp {left, op, right} typed `type`, both operands moved into boxes of their own.
TypedExpr make_binary_expr(TypedExpr left, ast::BinaryOperator op, TypedExpr right,
                           ResolvedType type, ast::Span span);

// Leaves `e` alone when its type equals `target` or is Null; otherwise wraps it in a cast to
// `target` that carries e's span.
void coerce_to_type(TypedExpr& e, const ResolvedType& target);

}  // namespace morvel::sql
