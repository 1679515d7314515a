/*
 * Gives TypedExprBox the copy behaviour of a value, so copied expression trees share no nodes, and
 * builds calls of internal functions.
 */
#include "sql/planner/typed_expr.h"

namespace morvel::sql {

TypedExprBox::TypedExprBox(TypedExpr e) : p_(std::make_unique<TypedExpr>(std::move(e))) {}
TypedExprBox::TypedExprBox(const TypedExprBox& other)
    : p_(other.p_ ? std::make_unique<TypedExpr>(*other.p_) : nullptr) {}
TypedExprBox& TypedExprBox::operator=(const TypedExprBox& other) {
  // The copy is finished before the old node is freed, so `other` may even lie inside this box's
  // own tree.
  if (this != &other) p_ = other.p_ ? std::make_unique<TypedExpr>(*other.p_) : nullptr;
  return *this;
}
TypedExprBox::~TypedExprBox() = default;

TypedExpr make_internal_call(std::string name, std::vector<TypedExpr> args, ResolvedType type,
                             ast::Span span) {
  TypedExprKind::FunctionCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  return TypedExpr{TypedExprKind{std::move(call)}, std::move(type), span};
}

}  // namespace morvel::sql
