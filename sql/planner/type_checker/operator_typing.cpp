// Binary operators (with bitwise literal folding), row-value comparisons and LIKE.
#include <fmt/format.h>

#include "sql/planner/bitwise_folding.h"
#include "sql/planner/type_checker/operator_types.h"
#include "sql/planner/type_checker/type_checker.h"
#include "sql/planner/type_checker/type_predicates.h"

namespace morvel::sql {
namespace {

using K = ResolvedType::Kind;

// Returns null for an operator that cannot compare rows, which check_row_comparison turns into an
// error. The caller appends the field count to the name.
const char* row_comparison_base(ast::BinaryOperator op) {
  using Op = ast::BinaryOperator;
  switch (op) {
    case Op::Eq:
      return "__morvel_row_eq";
    case Op::Neq:
      return "__morvel_row_neq";
    case Op::Lt:
      return "__morvel_row_lt";
    case Op::Gt:
      return "__morvel_row_gt";
    case Op::LtEq:
      return "__morvel_row_lteq";
    case Op::GtEq:
      return "__morvel_row_gteq";
    default:
      return nullptr;
  }
}

// Reports the operand's own position, whereas binary operators report that of the whole
// expression.
Result<void, PlannerError> require_text_or_null(const TypedExpr& e) {
  const K k = e.resolved_type.kind();
  if (k == K::Text || k == K::Null) return {};
  return unexpected(PlannerError::type_mismatch("Text", std::string(e.resolved_type.type_name()),
                                                e.span.start.line, e.span.start.column));
}

}  // namespace

// Types both operands, asks binary_operator_result_type for the result, then either folds the pair
// into a literal or builds a BinaryOp node. The left operand is checked first, so its error wins
// when both are bad.
TypeChecker::Status TypeChecker::check_binary_op(const ast::Expr& left, ast::BinaryOperator op,
                                                 const ast::Expr& right, TypedExpr& out,
                                                 const Ctx& ctx) const {
  const ast::Span span = out.span;
  // One row constructor is enough to take this path, and it must be chosen before the operands are
  // typed singly, because rows are compared field by field. The result replaces the whole of out,
  // so the span is passed along for the new node.
  if (is_row_constructor(left) || is_row_constructor(right)) {
    TypedExpr call = MORVEL_TRY(check_row_comparison(left, op, right, span, ctx));
    out = std::move(call);
    return {};
  }
  TypedExprBox l = MORVEL_TRY(check_boxed(left, ctx));
  TypedExprBox r = MORVEL_TRY(check_boxed(right, ctx));
  ResolvedType type = MORVEL_TRY(binary_operator_result_type(op, l->resolved_type, r->resolved_type,
                                                             span.start.line, span.start.column));
  // Folding follows the type check, so operands of the wrong type are refused and never folded. It
  // reads *l and *r, so they may be moved into the node only after it has declined.
  if (auto folded = fold_bitwise_literals(*l, op, *r, type, span)) {
    out = std::move(*folded);
    return {};
  }
  auto& b = out.kind.value.emplace<TypedExprKind::BinaryOp>();
  b.left = std::move(l);
  b.op = op;
  b.right = std::move(r);
  out.resolved_type = std::move(type);
  return {};
}

TypeChecker::TypedResult TypeChecker::check_row_comparison(const ast::Expr& left,
                                                           ast::BinaryOperator op,
                                                           const ast::Expr& right, ast::Span span,
                                                           const Ctx& ctx) const {
  // The operator is tested before the operands, so (a, b) + (c, d) is refused for its operator
  // even if a cannot be resolved.
  const char* base = row_comparison_base(op);
  if (base == nullptr) {
    return unexpected(PlannerError::InvalidOperator{std::string(binary_operator_name(op)), "Row",
                                                    span.start.line, span.start.column});
  }
  RowOperands ops = MORVEL_TRY(
      check_row_comparison_operands(left, right, span.start.line, span.start.column, ctx));
  // The fields are laid out flat, left side first, and the count in the name marks where the right
  // side begins: (a, b) = (c, d) becomes __morvel_row_eq:2 with arguments a, b, c, d.
  Fields args = std::move(ops.left);
  for (auto& f : ops.right) args.push_back(std::move(f));
  return make_internal_call(fmt::format("{}:{}", base, ops.n), std::move(args),
                            ResolvedType::simple(K::Boolean), span);
}

// An expression that is not a row becomes a list of one field, so a one-field row can be compared
// with a plain value.
Result<TypeChecker::Fields, PlannerError> TypeChecker::check_row_items(const ast::Expr& e,
                                                                       const Ctx& ctx) const {
  Fields fields;
  if (const auto* row = std::get_if<ast::ExprKind::Row>(&e.kind.value)) {
    fields.reserve(row->items.size());
    for (const auto& item : row->items) MORVEL_TRY_VOID(check_append(item, fields, ctx));
    return fields;
  }
  MORVEL_TRY_VOID(check_append(e, fields, ctx));
  return fields;
}

Result<TypeChecker::RowOperands, PlannerError> TypeChecker::check_row_comparison_operands(
    const ast::Expr& left, const ast::Expr& right, uint64_t line, uint64_t column,
    const Ctx& ctx) const {
  RowOperands ops;
  ops.left = MORVEL_TRY(check_row_items(left, ctx));
  ops.right = MORVEL_TRY(check_row_items(right, ctx));
  // Must precede check_row_field_types, which stops at the shorter side and would ignore surplus
  // fields. After this test n is the field count of either side.
  if (ops.left.size() != ops.right.size()) {
    return unexpected(
        PlannerError::RowValueArityMismatch{ops.right.size(), ops.left.size(), line, column});
  }
  MORVEL_TRY_VOID(check_row_field_types(ops.left, ops.right, line, column));
  ops.n = ops.left.size();
  return ops;
}

// Compares the fields pairwise and stops at the first pair that cannot be compared. The error
// carries the position passed in, not that of the field.
Result<void, PlannerError> check_row_field_types(const std::vector<TypedExpr>& a,
                                                 const std::vector<TypedExpr>& b, uint64_t line,
                                                 uint64_t column) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    MORVEL_TRY_VOID(common_operand_type(a[i].resolved_type, b[i].resolved_type, line, column));
  }
  return {};
}

// The expression and the pattern are both typed before either is tested for Text, so an
// unresolvable pattern is reported ahead of a non-text expression. ESCAPE comes after both. The
// result is Boolean even when an operand is Null, and out is filled in only once every check has
// passed.
TypeChecker::Status TypeChecker::check_like(const ast::ExprKind::Like& n, TypedExpr& out,
                                            const Ctx& ctx) const {
  TypedExprBox expr = MORVEL_TRY(check_boxed(*n.expr, ctx));
  TypedExprBox pattern = MORVEL_TRY(check_boxed(*n.pattern, ctx));
  MORVEL_TRY_VOID(require_text_or_null(*expr));
  MORVEL_TRY_VOID(require_text_or_null(*pattern));
  // Stays empty when there is no ESCAPE clause, and is stored that way in the node.
  TypedExprBox escape;
  if (n.escape) {
    escape = MORVEL_TRY(check_boxed(*n.escape, ctx));
    MORVEL_TRY_VOID(require_text_or_null(*escape));
  }
  auto& k = out.kind.value.emplace<TypedExprKind::Like>();
  k.expr = std::move(expr);
  k.pattern = std::move(pattern);
  k.escape = std::move(escape);
  k.negated = n.negated;
  k.kind = n.kind;
  out.resolved_type = ResolvedType::simple(K::Boolean);
  return {};
}

}  // namespace morvel::sql
