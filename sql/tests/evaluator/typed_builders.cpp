// The evaluator tests' typed-expression builders, compiled once for every test that uses them.
#include "sql/tests/evaluator/typed_builders.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace morvel::sql::eval_test {

ResolvedType ty(K k) { return ResolvedType::simple(k); }

SqlValue I(int32_t v) { return SqlValue::integer(v); }
SqlValue B(int64_t v) { return SqlValue::big_int(v); }
SqlValue D(double v) { return SqlValue::float64(v); }
SqlValue F(float v) { return SqlValue::float32(v); }
SqlValue T(std::string s) { return SqlValue::text(std::move(s)); }
SqlValue Bo(bool b) { return SqlValue::boolean(b); }
SqlValue N() { return SqlValue::null(); }
SqlValue Dec(__int128 c, uint8_t s) { return SqlValue::decimal(c, s); }
SqlValue Iv(int32_t m, int32_t d, int64_t us) { return SqlValue::interval({m, d, us}); }

TypedExpr make(TypedExprKind::Value v, ResolvedType t) {
  return TypedExpr{TypedExprKind{std::move(v)}, std::move(t), ast::Span{}};
}

TypedExpr literal(ast::Literal::Kind k, std::string text, ResolvedType t) {
  ast::Literal lit;
  lit.kind = k;
  lit.text = std::move(text);
  return make(TypedExprKind::Literal{std::move(lit)}, std::move(t));
}
TypedExpr num(std::string text, K k) {
  return literal(ast::Literal::Kind::Number, std::move(text), ty(k));
}
TypedExpr str(std::string text) {
  return literal(ast::Literal::Kind::String, std::move(text), ty(K::Text));
}
TypedExpr null_lit(K k) { return literal(ast::Literal::Kind::Null, "", ty(k)); }
TypedExpr boolean(bool b) {
  ast::Literal lit;
  lit.kind = ast::Literal::Kind::Boolean;
  lit.boolean = b;
  return make(TypedExprKind::Literal{std::move(lit)}, ty(K::Boolean));
}
TypedExpr col(uint64_t index, ResolvedType t) {
  TypedExprKind::ColumnRef c;
  c.column = fmt::format("c{}", index);
  c.column_index = index;
  return make(std::move(c), std::move(t));
}
TypedExpr bin(ast::BinaryOperator op, TypedExpr l, TypedExpr r, ResolvedType t) {
  TypedExprKind::BinaryOp b;
  b.left = TypedExprBox(std::move(l));
  b.op = op;
  b.right = TypedExprBox(std::move(r));
  return make(std::move(b), std::move(t));
}
TypedExpr call(std::string name, std::vector<TypedExpr> args, ResolvedType t) {
  TypedExprKind::FunctionCall c;
  c.name = std::move(name);
  c.args = std::move(args);
  return make(std::move(c), std::move(t));
}
TypedExpr cast_to(TypedExpr e, ResolvedType target, bool try_cast) {
  if (try_cast) {
    return make(TypedExprKind::TryCast{TypedExprBox(std::move(e)), target}, target);
  }
  return make(TypedExprKind::Cast{TypedExprBox(std::move(e)), target}, target);
}

TypedExpr between(TypedExpr v, TypedExpr lo, TypedExpr hi, bool negated) {
  return make(TypedExprKind::Between{TypedExprBox(std::move(v)), TypedExprBox(std::move(lo)),
                                     TypedExprBox(std::move(hi)), negated},
              ty(K::Boolean));
}

std::string show(const SqlValue& v) {
  if (v.is_null()) return "NULL";
  if (v.kind() == SqlValueKind::Boolean) return v.get<SqlValueKind::Boolean>() ? "TRUE" : "FALSE";
  auto t = cast_value(v, ty(K::Text));
  return fmt::format("{}({})", v.type_name(), t ? t->get<SqlValueKind::Text>() : "?");
}

std::string run(const TypedExpr& e, const std::vector<SqlValue>& row) {
  RowContext ctx{row, 0};
  auto r = evaluate_expr(e, ctx);
  if (!r) return r.error().message();
  return show(*r);
}

}  // namespace morvel::sql::eval_test
