// Typed expressions built by hand for the evaluator's tests, and run(): the value of an
// expression over a row as text ("Integer(3)", "NULL", "TRUE") or the error's message.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "sql/executor/evaluator/evaluator.h"
#include "sql/functions/cast.h"
#include "sql/typed/typed_expr.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql::eval_test {

using K = ResolvedType::Kind;

inline ResolvedType ty(K k) { return ResolvedType::simple(k); }

// Values by kind, for tables of cases.
inline SqlValue I(int32_t v) { return SqlValue::integer(v); }
inline SqlValue B(int64_t v) { return SqlValue::big_int(v); }
inline SqlValue D(double v) { return SqlValue::float64(v); }
inline SqlValue F(float v) { return SqlValue::float32(v); }
inline SqlValue T(std::string s) { return SqlValue::text(std::move(s)); }
inline SqlValue Bo(bool b) { return SqlValue::boolean(b); }
inline SqlValue N() { return SqlValue::null(); }
inline SqlValue Dec(__int128 c, uint8_t s) { return SqlValue::decimal(c, s); }
inline SqlValue Iv(int32_t m, int32_t d, int64_t us) { return SqlValue::interval({m, d, us}); }

inline TypedExpr make(TypedExprKind::Value v, ResolvedType t) {
  return TypedExpr{TypedExprKind{std::move(v)}, std::move(t), ast::Span{}};
}

inline TypedExpr literal(ast::Literal::Kind k, std::string text, ResolvedType t) {
  ast::Literal lit;
  lit.kind = k;
  lit.text = std::move(text);
  return make(TypedExprKind::Literal{std::move(lit)}, std::move(t));
}
inline TypedExpr num(std::string text, K k = K::Integer) {
  return literal(ast::Literal::Kind::Number, std::move(text), ty(k));
}
inline TypedExpr str(std::string text) {
  return literal(ast::Literal::Kind::String, std::move(text), ty(K::Text));
}
inline TypedExpr null_lit(K k = K::Null) { return literal(ast::Literal::Kind::Null, "", ty(k)); }
inline TypedExpr boolean(bool b) {
  ast::Literal lit;
  lit.kind = ast::Literal::Kind::Boolean;
  lit.boolean = b;
  return make(TypedExprKind::Literal{std::move(lit)}, ty(K::Boolean));
}
inline TypedExpr col(uint64_t index, ResolvedType t = ty(K::Integer)) {
  TypedExprKind::ColumnRef c;
  c.column = fmt::format("c{}", index);
  c.column_index = index;
  return make(std::move(c), std::move(t));
}
inline TypedExpr bin(ast::BinaryOperator op, TypedExpr l, TypedExpr r,
                     ResolvedType t = ty(K::Boolean)) {
  TypedExprKind::BinaryOp b;
  b.left = TypedExprBox(std::move(l));
  b.op = op;
  b.right = TypedExprBox(std::move(r));
  return make(std::move(b), std::move(t));
}
inline TypedExpr call(std::string name, std::vector<TypedExpr> args, ResolvedType t = ty(K::Null)) {
  TypedExprKind::FunctionCall c;
  c.name = std::move(name);
  c.args = std::move(args);
  return make(std::move(c), std::move(t));
}
inline TypedExpr cast_to(TypedExpr e, ResolvedType target, bool try_cast = false) {
  if (try_cast) {
    return make(TypedExprKind::TryCast{TypedExprBox(std::move(e)), target}, target);
  }
  return make(TypedExprKind::Cast{TypedExprBox(std::move(e)), target}, target);
}

// The value as a short text: NULL, TRUE/FALSE, else "<Kind>(<CAST to TEXT>)".
inline std::string show(const SqlValue& v) {
  if (v.is_null()) return "NULL";
  if (v.kind() == SqlValueKind::Boolean) return v.get<SqlValueKind::Boolean>() ? "TRUE" : "FALSE";
  auto t = cast_value(v, ty(K::Text));
  return fmt::format("{}({})", v.type_name(), t ? t->get<SqlValueKind::Text>() : "?");
}

inline std::string run(const TypedExpr& e, const std::vector<SqlValue>& row = {}) {
  RowContext ctx{row, 0};
  auto r = evaluate_expr(e, ctx);
  if (!r) return r.error().message();
  return show(*r);
}

}  // namespace morvel::sql::eval_test
