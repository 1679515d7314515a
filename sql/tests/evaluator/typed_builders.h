// Typed expressions built by hand for the evaluator's tests, and run(): the value of an
// expression over a row as text ("Integer(3)", "NULL", "TRUE") or the error's message.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/executor/evaluator/evaluator.h"
#include "sql/functions/cast.h"
#include "sql/typed/typed_expr.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql::eval_test {

using K = ResolvedType::Kind;

// Defined in typed_builders.cpp (test support), compiled once.
ResolvedType ty(K k);

// Values by kind, for tables of cases.
SqlValue I(int32_t v);
SqlValue B(int64_t v);
SqlValue D(double v);
SqlValue F(float v);
SqlValue T(std::string s);
SqlValue Bo(bool b);
SqlValue N();
SqlValue Dec(__int128 c, uint8_t s);
SqlValue Iv(int32_t m, int32_t d, int64_t us);

TypedExpr make(TypedExprKind::Value v, ResolvedType t);

TypedExpr literal(ast::Literal::Kind k, std::string text, ResolvedType t);
TypedExpr num(std::string text, K k = K::Integer);
TypedExpr str(std::string text);
TypedExpr null_lit(K k = K::Null);
TypedExpr boolean(bool b);
TypedExpr col(uint64_t index, ResolvedType t = ResolvedType::simple(K::Integer));
TypedExpr bin(ast::BinaryOperator op, TypedExpr l, TypedExpr r,
              ResolvedType t = ResolvedType::simple(K::Boolean));
TypedExpr call(std::string name, std::vector<TypedExpr> args,
               ResolvedType t = ResolvedType::simple(K::Null));
TypedExpr cast_to(TypedExpr e, ResolvedType target, bool try_cast = false);
TypedExpr between(TypedExpr v, TypedExpr lo, TypedExpr hi, bool negated = false);

// A typed expression written as text, so that a table of cases is plain data and costs no code
// per case: NULL, true / false, 'text' ('' for a quote), a number (an Integer literal of that
// text), name(args...) (a call), CAST(e AS Kind) and TRY_CAST(e AS Kind), (l / r) (a division);
// `:Kind` after any of them gives it that result type (1.5:Double, pow(2, 3):Double, NULL:Text).
// Malformed text fails the calling test. Defined in typed_expr_reader.cpp.
TypedExpr expr(std::string_view text);

// The value as a short text: NULL, TRUE/FALSE, else "<Kind>(<CAST to TEXT>)".
std::string show(const SqlValue& v);

std::string run(const TypedExpr& e, const std::vector<SqlValue>& row = {});

}  // namespace morvel::sql::eval_test
