/*
 * Builds cast, try-cast and binary nodes by moving each operand into its own box, and coerces an
 * expression in place by making it the operand of a new cast. No function here tests whether the
 * types fit together.
 */
#include "sql/planner/typed_expr_build.h"

namespace morvel::sql {

TypedExpr box_typed_expr(TypedExpr operand, const ResolvedType& target, ast::Span span) {
  return TypedExpr{TypedExprKind{TypedExprKind::Cast{TypedExprBox(std::move(operand)), target}},
                   target, span};
}

TypedExpr make_try_cast_expr(TypedExpr operand, const ResolvedType& target, ast::Span span) {
  return TypedExpr{TypedExprKind{TypedExprKind::TryCast{TypedExprBox(std::move(operand)), target}},
                   target, span};
}

TypedExpr make_binary_expr(TypedExpr left, ast::BinaryOperator op, TypedExpr right,
                           ResolvedType type, ast::Span span) {
  return TypedExpr{TypedExprKind{TypedExprKind::BinaryOp{TypedExprBox(std::move(left)), op,
                                                         TypedExprBox(std::move(right))}},
                   std::move(type), span};
}

void coerce_to_type(TypedExpr& e, const ResolvedType& target) {
  if (e.resolved_type == target || e.resolved_type.kind() == ResolvedType::Kind::Null) return;
  // Copied beforehand, because `e` is moved in the call below and the order in which arguments are
  // evaluated is not fixed.
  const ast::Span span = e.span;
  e = box_typed_expr(std::move(e), target, span);
}

}  // namespace morvel::sql
