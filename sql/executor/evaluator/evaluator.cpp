/*
 * Computes the value of a typed expression tree against one row by recursive descent.
 * evaluate_expr picks a helper by node kind; the helpers come back to it for their children, or go
 * through operand, which lends a column's value without copying it. Casts, comparisons, patterns,
 * function calls and the remaining operators are handed to other modules, while NULL logic and the
 * check of results against declared types are largely settled here. Nothing is kept between calls,
 * and the first error met ends the evaluation and is returned, except that TryCast turns an
 * invalid cast into NULL. evaluate_predicate wraps the whole for callers that need a plain yes or
 * no.
 */
#include "sql/executor/evaluator/evaluator.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/debug_writer.h"
#include "sql/executor/evaluator/pattern_match.h"
#include "sql/functions/binary_op.h"
#include "sql/functions/cast.h"
#include "sql/functions/comparison.h"
#include "sql/functions/evaluation_errors.h"
#include "sql/functions/function_registry.h"
#include "sql/functions/sql_type_name.h"
#include "sql/functions/temporal_text.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql {
namespace evaluator {
namespace {

using VK = SqlValueKind;
using RK = ResolvedType::Kind;
using R = Result<SqlValue, ExecutorError>;
using T = TypedExprKind;

// Literal diagnostic text: Number("12.5"), String("abc"), Boolean(true), Interval("1 day").
std::string literal_text(const ast::Literal& lit) {
  std::string out;
  switch (lit.kind) {
    case ast::Literal::Kind::Number:
      out = "Number(";
      append_debug_quoted(out, lit.text);
      break;
    case ast::Literal::Kind::String:
      out = "String(";
      append_debug_quoted(out, lit.text);
      break;
    case ast::Literal::Kind::Boolean:
      out = lit.boolean ? "Boolean(true" : "Boolean(false";
      break;
    case ast::Literal::Kind::Interval:
      out = "Interval(";
      append_debug_quoted(out, lit.text);
      break;
    case ast::Literal::Kind::Null:
      return "Null";
  }
  // Closes the form opened in the switch; Null has already returned because it has no parenthesis.
  out += ')';
  return out;
}

// The type the plan expected comes first, then the literal as written, so a string literal typed
// as a number is reported with its text quoted.
ExecutorError literal_mismatch(const ast::Literal& lit, const ResolvedType& t) {
  return type_mismatch(sql_type_name(t), literal_text(lit));
}

// The whole text must be one number that fits I, since from_chars stops at the first character it
// can't use: "12.5" leaves ".5" unread and gives nullopt, as does "2147483648" for int32_t.
template <class I>
std::optional<I> parse_integer(std::string_view s) {
  // from_chars takes a leading minus but no leading plus, so the plus is dropped first; a lone "+"
  // then counts as empty.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  I v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes the whole text or nothing, like parse_integer, but a magnitude outside double's range is
// still a value and not a failure.
std::optional<double> parse_double(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Tested before the range error, so that "1e999x" is refused while "1e999" goes on to the
  // fallback below.
  if (p != s.data() + s.size()) return std::nullopt;
  // from_chars leaves v at 0 here whichever way the range was missed, so the text is read again;
  // the copy into a string supplies the terminator strtod needs.
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity, underflow as a zero, as strtod does.
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The declared type, not the look of the text, decides how the number is read: "7" gives an
// Integer, a BigInt or a Double according to t, and "7.5" typed Integer is a type mismatch.
R evaluate_number(const ast::Literal& lit, const ResolvedType& t) {
  const std::string& s = lit.text;
  const auto fail = [&](const char* expected) { return R(unexpected(type_mismatch(expected, s))); };
  switch (t.kind()) {
    case RK::Integer: {
      const auto v = parse_integer<int32_t>(s);
      if (!v) return fail("Integer");
      return SqlValue::integer(*v);
    }
    case RK::BigInt: {
      const auto v = parse_integer<int64_t>(s);
      if (!v) return fail("BigInt");
      return SqlValue::big_int(*v);
    }
    case RK::Float: {
      const auto v = parse_double(s);
      if (!v) return fail("Float");
      // Read at double precision and then narrowed, so digits beyond a float's precision are
      // rounded away without an error.
      return SqlValue::float32(static_cast<float>(*v));
    }
    case RK::Double: {
      const auto v = parse_double(s);
      if (!v) return fail("Double");
      return SqlValue::float64(*v);
    }
    default:
      return unexpected(literal_mismatch(lit, t));
  }
}

// NULL fits any declared type, so t is not looked at for it; the other kinds must agree with t,
// and no conversion between kinds is tried.
R evaluate_literal(const ast::Literal& lit, const ResolvedType& t) {
  switch (lit.kind) {
    case ast::Literal::Kind::Null:
      return SqlValue::null();
    case ast::Literal::Kind::Number:
      return evaluate_number(lit, t);
    case ast::Literal::Kind::String:
      if (t.kind() != RK::Text) return unexpected(literal_mismatch(lit, t));
      return SqlValue::text(lit.text);
    case ast::Literal::Kind::Boolean:
      if (t.kind() != RK::Boolean) return unexpected(literal_mismatch(lit, t));
      return SqlValue::boolean(lit.boolean);
    case ast::Literal::Kind::Interval: {
      if (t.kind() != RK::Interval) return unexpected(literal_mismatch(lit, t));
      const IntervalValue iv = MORVEL_TRY(cast_text_to_interval(lit.text));
      return SqlValue::interval(iv);
    }
  }
  return unexpected(literal_mismatch(lit, t));
}

ExecutorError not_boolean(const SqlValue& v) {
  return type_mismatch("Boolean", std::string(v.type_name()));
}

// A column's value is read in place; anything else is evaluated into `tmp`.
Result<const SqlValue*, ExecutorError> operand(const TypedExpr& e, const RowContext& row,
                                               SqlValue& tmp) {
  // The returned pointer refers to the row's own storage here and to tmp otherwise, so both must
  // outlive its use. tmp stays untouched for a column, which lets evaluate_binary tell the two
  // cases apart by address.
  if (const auto* c = e.as<T::ColumnRef>()) {
    if (c->column_index >= row.values.size()) {
      return unexpected(
          ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{c->column_index})));
    }
    return &row.values[c->column_index];
  }
  tmp = MORVEL_TRY(evaluate_expr(e, row));
  return &tmp;
}

// Relies on the comparison operators standing together in the enumeration from Eq to GtEq; an
// operator inserted between them would be sent to comparison_of as well.
bool is_comparison(ast::BinaryOperator op) {
  return op >= ast::BinaryOperator::Eq && op <= ast::BinaryOperator::GtEq;
}

// Both operands are evaluated before the operator is looked at, so AND and OR don't short-circuit:
// an error on the right is returned even when the left is already FALSE.
R evaluate_binary(const TypedExpr& e, const T::BinaryOp& n, const RowContext& row) {
  SqlValue lt, rt;
  const SqlValue* l = MORVEL_TRY(operand(*n.left, row, lt));
  const SqlValue* r = MORVEL_TRY(operand(*n.right, row, rt));
  if (is_comparison(n.op)) return evaluate_comparison(*l, *r, comparison_of(n.op));
  if ((n.op == ast::BinaryOperator::And || n.op == ast::BinaryOperator::Or) &&
      (l->is_null() || l->kind() == VK::Boolean) && (r->is_null() || r->kind() == VK::Boolean)) {
    // Three-valued AND and OR without copying the operands.
    const bool is_and = n.op == ast::BinaryOperator::And;
    // A deciding operand settles the result alone, even beside a NULL: FALSE for AND, TRUE for OR.
    // NULL AND FALSE has false != true on the right, so it returns FALSE; in NULL AND TRUE neither
    // side decides and the result is NULL.
    const auto decides = [is_and](const SqlValue* v) {
      return !v->is_null() && v->get<VK::Boolean>() != is_and;
    };
    if (decides(l) || decides(r)) return SqlValue::boolean(!is_and);
    if (l->is_null() || r->is_null()) return SqlValue::null();
    return SqlValue::boolean(is_and);
  }
  // A value held in the local temporary can be moved out, but one lent from the row must be
  // copied, because the row belongs to the caller and is read again by other expressions.
  SqlValue lv = l == &lt ? std::move(lt) : *l;
  SqlValue rv = r == &rt ? std::move(rt) : *r;
  return evaluate_binary_op(n.op, std::move(lv), std::move(rv), &e.resolved_type);
}

R evaluate_unary(const T::UnaryOp& n, const RowContext& row) {
  SqlValue v = MORVEL_TRY(evaluate_expr(*n.operand, row));
  // Returned before the kind checks, so NOT NULL and -NULL are NULL and not type errors.
  if (v.is_null()) return v;
  switch (n.op) {
    case ast::UnaryOperator::Not:
      if (v.kind() != VK::Boolean) return unexpected(not_boolean(v));
      return SqlValue::boolean(!v.get<VK::Boolean>());
    case ast::UnaryOperator::Minus:
      switch (v.kind()) {
        case VK::Integer:
          // The lowest value has no positive counterpart: int32_t reaches down to -2147483648 but
          // up to only 2147483647, and negating it would be undefined behaviour. The BigInt and
          // Decimal cases guard their own minimum likewise.
          if (v.get<VK::Integer>() == std::numeric_limits<int32_t>::min()) {
            return unexpected(integer_overflow());
          }
          return SqlValue::integer(-v.get<VK::Integer>());
        case VK::BigInt:
          if (v.get<VK::BigInt>() == std::numeric_limits<int64_t>::min()) {
            return unexpected(integer_overflow());
          }
          return SqlValue::big_int(-v.get<VK::BigInt>());
        case VK::Float:
          return SqlValue::float32(-v.get<VK::Float>());
        case VK::Double:
          return SqlValue::float64(-v.get<VK::Double>());
        case VK::Decimal: {
          const DecimalValue d = v.get<VK::Decimal>();
          if (d.coefficient == std::numeric_limits<__int128>::min()) {
            return unexpected(integer_overflow());
          }
          return SqlValue::decimal(-d.coefficient, d.scale);
        }
        default:
          return unexpected(type_mismatch("Numeric", std::string(v.type_name())));
      }
    case ast::UnaryOperator::BitNot:
      if (v.kind() == VK::Integer) return SqlValue::integer(~v.get<VK::Integer>());
      if (v.kind() == VK::BigInt) return SqlValue::big_int(~v.get<VK::BigInt>());
      return unexpected(type_mismatch("Integer/BigInt", std::string(v.type_name())));
  }
  // An operator without a case above gives its operand back unchanged.
  return v;
}

// Handles both forms: with an operand each WHEN is compared with it for equality, without one each
// WHEN is itself the condition. Branches are tried in order and only the chosen THEN is evaluated,
// so CASE WHEN b = 0 THEN 0 ELSE a / b END never divides by zero.
R evaluate_case(const T::Case& n, const RowContext& row) {
  SqlValue operand_value;
  // Evaluated once, ahead of the loop, and reused for each comparison.
  if (n.operand) operand_value = MORVEL_TRY(evaluate_expr(*n.operand, row));
  for (const auto& branch : n.branches) {
    SqlValue tmp;
    const SqlValue* cond = MORVEL_TRY(operand(branch.when, row, tmp));
    SqlValue test;
    if (n.operand) {
      test = MORVEL_TRY(evaluate_comparison(operand_value, *cond, CompareOp::Eq));
      cond = &test;
    }
    // A NULL test counts as no match and moves on to the next branch; it must be caught before the
    // kind check, which would report it as not Boolean.
    if (cond->is_null()) continue;
    if (cond->kind() != VK::Boolean) return unexpected(not_boolean(*cond));
    if (cond->get<VK::Boolean>()) return evaluate_expr(branch.then, row);
  }
  if (n.else_expr) return evaluate_expr(*n.else_expr, row);
  return SqlValue::null();
}

// Stops at the first equal item, so later items are not evaluated and their errors don't surface.
// An empty list gives FALSE, or TRUE when negated, whatever the probe is.
R evaluate_in_list(const T::InList& n, const RowContext& row) {
  SqlValue probe_tmp;
  const SqlValue* probe = MORVEL_TRY(operand(*n.expr, row, probe_tmp));
  bool saw_null = false;
  for (const auto& item : n.list) {
    SqlValue tmp;
    const SqlValue* v = MORVEL_TRY(operand(item, row, tmp));
    const SqlValue t = MORVEL_TRY(evaluate_comparison(*probe, *v, CompareOp::Eq));
    if (t.is_null()) {
      saw_null = true;
    } else if (t.kind() != VK::Boolean) {
      return unexpected(not_boolean(t));
    } else if (t.get<VK::Boolean>()) {
      return SqlValue::boolean(!n.negated);
    }
  }
  // Without a match, one unknown comparison leaves the answer unknown: 3 IN (1, NULL) and 3 NOT IN
  // (1, NULL) are both NULL, while 1 IN (1, NULL) has already returned TRUE.
  if (saw_null) return SqlValue::null();
  return SqlValue::boolean(n.negated);
}

// Works as v >= low AND v <= high with v evaluated only once. The high bound is evaluated even
// when the low test is already FALSE, so its error is still returned.
R evaluate_between(const T::Between& n, const RowContext& row) {
  SqlValue vt, lt, ht;
  const SqlValue* v = MORVEL_TRY(operand(*n.expr, row, vt));
  const SqlValue* lo = MORVEL_TRY(operand(*n.low, row, lt));
  SqlValue t1 = MORVEL_TRY(evaluate_comparison(*v, *lo, CompareOp::GtEq));
  const SqlValue* hi = MORVEL_TRY(operand(*n.high, row, ht));
  SqlValue t2 = MORVEL_TRY(evaluate_comparison(*v, *hi, CompareOp::LtEq));
  SqlValue t =
      MORVEL_TRY(evaluate_binary_op(ast::BinaryOperator::And, std::move(t1), std::move(t2)));
  // Negation comes after the AND and leaves NULL alone, so an unknown range test stays unknown
  // under NOT BETWEEN.
  if (!n.negated || t.is_null()) return t;
  if (t.kind() != VK::Boolean) return unexpected(not_boolean(t));
  return SqlValue::boolean(!t.get<VK::Boolean>());
}

// Decimal is not among these kinds, so evaluate_call returns a Decimal result as it is.
bool is_numeric_kind(VK k) {
  return k == VK::Integer || k == VK::BigInt || k == VK::Float || k == VK::Double;
}
bool is_numeric_type(RK k) {
  return k == RK::Integer || k == RK::BigInt || k == RK::Float || k == RK::Double;
}
// The numeric value kind of a numeric type (the two enumerations number kinds differently).
VK value_kind_of(RK k) {
  switch (k) {
    case RK::Integer:
      return VK::Integer;
    case RK::BigInt:
      return VK::BigInt;
    case RK::Float:
      return VK::Float;
    // Stands for Double only because evaluate_call asks is_numeric_type first; any other type
    // would land here too.
    default:
      return VK::Double;
  }
}

// Window calls and aggregate clauses are refused, since they need more than the one row at hand.
// The arguments are passed on as expressions together with the row, not as values.
R evaluate_call(const TypedExpr& e, const T::FunctionCall& n, const RowContext& row) {
  if (n.over) {
    return unexpected(ExecutorError(ExecutorError::InvalidOperation{
        "evaluate window function as scalar expression",
        "window expressions must be evaluated by the Window operator"}));
  }
  if (n.filter || !n.order_by.empty()) {
    return unexpected(ExecutorError(ExecutorError::InvalidOperation{
        "evaluate aggregate clause as scalar expression",
        "FILTER and aggregate ORDER BY must be evaluated by the Aggregate operator"}));
  }
  SqlValue v = MORVEL_TRY(evaluate_function_call(n.name, n.args, n.distinct, n.star, row));
  const RK rk = e.resolved_type.kind();
  // Nested results are cast without comparing kinds first, as the kind test below covers plain
  // numbers only.
  if (rk == RK::Array || rk == RK::Map || rk == RK::Struct) {
    return cast_value(std::move(v), e.resolved_type);
  }
  // A numeric result takes the call's declared numeric type (coalesce(i, 2.5) is DOUBLE even
  // when i is chosen), so result schemas can trust it.
  if (is_numeric_type(rk) && is_numeric_kind(v.kind()) && v.kind() != value_kind_of(rk)) {
    return cast_value(std::move(v), e.resolved_type);
  }
  return v;
}

}  // namespace
}  // namespace evaluator

Result<SqlValue, ExecutorError> evaluate_expr(const TypedExpr& e, const RowContext& row) {
  using namespace evaluator;
  // The case numbers are positions in the node variant, so they must follow the order of its
  // alternatives; after a reordering std::get would throw std::bad_variant_access.
  switch (e.kind.value.index()) {
    case 0:
      return evaluate_literal(std::get<T::Literal>(e.kind.value).literal, e.resolved_type);
    case 1: {
      const auto& c = std::get<T::ColumnRef>(e.kind.value);
      // The same bounds check as in operand, but the value is copied out because the caller
      // receives it by value.
      if (c.column_index >= row.values.size()) {
        return unexpected(ExecutorError(
            EvaluationError(EvaluationError::InvalidColumnReference{c.column_index})));
      }
      return row.values[c.column_index];
    }
    case 2:
      return evaluate_binary(e, std::get<T::BinaryOp>(e.kind.value), row);
    case 3:
      return evaluate_unary(std::get<T::UnaryOp>(e.kind.value), row);
    case 4:
      return evaluate_case(std::get<T::Case>(e.kind.value), row);
    case 5:
      return evaluate_call(e, std::get<T::FunctionCall>(e.kind.value), row);
    case 6: {
      const auto& n = std::get<T::Cast>(e.kind.value);
      SqlValue v = MORVEL_TRY(evaluate_expr(*n.expr, row));
      return cast_value(std::move(v), n.target_type);
    }
    case 7: {
      const auto& n = std::get<T::TryCast>(e.kind.value);
      SqlValue v = MORVEL_TRY(evaluate_expr(*n.expr, row));
      auto r = cast_value(std::move(v), n.target_type);
      // Only a failed conversion becomes NULL. An error from evaluating the inner expression has
      // already been returned above, and other cast errors pass through.
      if (!r && is_invalid_cast(r.error())) return SqlValue::null();
      return r;
    }
    case 8:
      return evaluate_between(std::get<T::Between>(e.kind.value), row);
    case 9:
      return evaluate_pattern_match(std::get<T::Like>(e.kind.value), row);
    case 10:
      return evaluate_in_list(std::get<T::InList>(e.kind.value), row);
    case 11: {
      const auto& n = std::get<T::IsNull>(e.kind.value);
      SqlValue tmp;
      const SqlValue* v = MORVEL_TRY(operand(*n.expr, row, tmp));
      // Never NULL itself: for a NULL value IS NULL compares true with false and gives TRUE, and
      // IS NOT NULL compares true with true and gives FALSE.
      return SqlValue::boolean(v->is_null() != n.negated);
    }
    case 12: {
      const auto& n = std::get<T::VectorLiteral>(e.kind.value);
      std::vector<float> out;
      out.reserve(n.values.size());
      // Elements are stored as float, so each double of the literal is narrowed and may lose
      // precision.
      for (double d : n.values) out.push_back(static_cast<float>(d));
      return SqlValue::vector(std::move(out));
    }
    default:
      // Subqueries are planned and run by the executor, never evaluated here.
      return unexpected(unsupported_expression(typed_expr_kind_debug_text(e)));
  }
}

// Folds unknown into false, so a filter keeps a row only when its condition is TRUE. Negating the
// returned bool is therefore not the same as evaluating NOT: for a NULL condition the first gives
// true, the second false.
Result<bool, ExecutorError> evaluate_predicate(const TypedExpr& expr, const RowContext& row) {
  SqlValue v = MORVEL_TRY(evaluate_expr(expr, row));
  if (v.is_null()) return false;
  if (v.kind() != SqlValueKind::Boolean) {
    return unexpected(type_mismatch("Boolean", std::string(v.type_name())));
  }
  return v.get<SqlValueKind::Boolean>();
}

}  // namespace morvel::sql
