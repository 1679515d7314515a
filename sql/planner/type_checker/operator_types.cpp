/*
 * Derives the type of a binary operation from its operand types alone. binary_operator_result_type
 * picks the rule by operator. Arithmetic tries the date-time table, then the decimal rules, then
 * plain numeric widening, and each of the first two passes on the pairs it does not cover.
 * Comparisons ask common_operand_type and yield Boolean, while the logical, concatenation, modulo
 * and bitwise operators use small pair checks. A Null operand is accepted by these pair checks,
 * but whether the result is Null or the operator's usual type depends on the rule.
 */
#include "sql/planner/type_checker/operator_types.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "sql/planner/type_checker/type_predicates.h"

namespace morvel::sql {
namespace {

using K = ResolvedType::Kind;
using Op = ast::BinaryOperator;

bool is_datetime(K k) {
  return k == K::Timestamp || k == K::Date || k == K::Time || k == K::Interval;
}

PlannerError invalid_operator(std::string_view op, const ResolvedType& l, const ResolvedType& r,
                              uint64_t line, uint64_t column) {
  return PlannerError::InvalidOperator{
      std::string(op), fmt::format("{} and {}", l.type_name(), r.type_name()), line, column};
}

// The date-time table; nothing for the cells that go on to the other rules.
std::optional<K> datetime_result(Op op, K l, K r) {
  // An empty result is not yet an error: the caller goes on to numeric_arithmetic_type, which
  // types a pair with a Null operand as Null.
  if (op == Op::Mul || op == Op::Div) return std::nullopt;
  const bool add = op == Op::Add;
  // With an Interval on the left, Interval + Date gives Date, but Interval - Date has no meaning
  // and gives nothing.
  if (l == K::Interval) {
    if (r == K::Interval) return K::Interval;
    if (add && (r == K::Timestamp || r == K::Date || r == K::Time)) return r;
    return std::nullopt;
  }
  // Interval pairs were handled above, so this covers two equal points in time: Date - Date is an
  // Interval, Date + Date is nothing.
  if (r == l) return add ? std::nullopt : std::optional<K>(K::Interval);
  // Adding or subtracting an Interval keeps the left type, so Date - Interval stays Date.
  if (r == K::Interval) return l;
  return std::nullopt;
}

// The sum is taken in 32 bits and then capped, so 200 + 100 gives 255 instead of wrapping as an
// eight-bit sum would.
uint32_t sat_add(uint32_t a, uint32_t b) { return std::min<uint32_t>(a + b, 255); }

// Gives precision and scale for the kinds that may enter decimal arithmetic; integers count as
// decimals with no fraction digits. The payload is read only when the kind is Decimal.
std::optional<std::pair<uint32_t, uint32_t>> decimal_shape(const ResolvedType& t) {
  switch (t.kind()) {
    case K::Integer:
      return std::pair<uint32_t, uint32_t>{10, 0};
    case K::BigInt:
      return std::pair<uint32_t, uint32_t>{19, 0};
    case K::Decimal:
      return std::pair<uint32_t, uint32_t>{t.decimal_payload()->precision,
                                           t.decimal_payload()->scale};
    default:
      return std::nullopt;
  }
}

// Decimal arithmetic in a wide signed type: a stored scale above its precision cannot wrap.
ResolvedType decimal_result(Op op, std::pair<uint32_t, uint32_t> a,
                            std::pair<uint32_t, uint32_t> b) {
  const int64_t p1 = a.first, s1 = a.second, p2 = b.first, s2 = b.second;
  int64_t precision = 0;
  int64_t scale = 0;
  switch (op) {
    case Op::Add:
    case Op::Sub:
      scale = std::max(s1, s2);
      // Keeps the larger whole part and the larger scale, plus one digit for the carry: (10,2) +
      // (5,4) has 8 whole digits and scale 4, giving (13,4).
      precision = std::min<int64_t>(std::max(p1 - s1, p2 - s2) + scale + 1, 255);
      break;
    case Op::Mul:
      // A product can need the digits of both sides: (10,2) * (5,4) gives (16,6).
      precision = sat_add(sat_add(a.first, b.first), 1);
      scale = sat_add(a.second, b.second);
      break;
    default:  // Div
      // The scale is at least 6 and grows with the divisor's precision. The divisor's scale is
      // added to the whole part because dividing by a small fraction enlarges the result: (10,2) /
      // (5,4) has scale 2 + 5 + 1 = 8 and precision 8 + 4 + 8 = 20.
      scale = std::max<int64_t>(6, sat_add(sat_add(a.second, b.first), 1));
      precision = std::min<int64_t>(std::min<int64_t>((p1 - s1) + s2, 255) + scale, 255);
      break;
  }
  // Precision over 38 is paid for out of the scale, which keeps whole digits at the cost of
  // fraction digits. (20,10) * (20,10) comes to (41,20), so 3 digits are cut and the result is
  // (38,17). The scale stops at 0.
  if (precision > 38) {
    const int64_t excess = precision - 38;
    precision = 38;
    scale = std::max<int64_t>(scale - excess, 0);
  }
  // Both values must lie within 0 to 255 before the narrowing casts below.
  precision = std::clamp<int64_t>(precision, 0, 255);
  scale = std::clamp<int64_t>(scale, 0, 255);
  return ResolvedType::decimal(static_cast<uint8_t>(precision), static_cast<uint8_t>(scale));
}

// Null is tested before anything else, so Null with Text is typed Null and not refused. Integer
// with BigInt widens to BigInt.
Result<ResolvedType, PlannerError> integer_pair(std::string_view op_text, const ResolvedType& l,
                                                const ResolvedType& r, uint64_t line,
                                                uint64_t column) {
  const K a = l.kind(), b = r.kind();
  if (a == K::Null || b == K::Null) return ResolvedType::null();
  if (a == K::Integer && b == K::Integer) return ResolvedType::integer();
  if ((a == K::Integer || a == K::BigInt) && (b == K::Integer || b == K::BigInt)) {
    return ResolvedType::big_int();
  }
  return unexpected(invalid_operator(op_text, l, r, line, column));
}

// Unlike integer_pair, a Null operand does not make the result Null: Null AND Null is Boolean. The
// left side is tested first, so it is the one named when both are wrong.
Result<ResolvedType, PlannerError> both_of(K wanted, const char* wanted_name, const ResolvedType& l,
                                           const ResolvedType& r, uint64_t line, uint64_t column) {
  for (const ResolvedType* t : {&l, &r}) {
    if (t->kind() != wanted && t->kind() != K::Null) {
      return unexpected(
          PlannerError::type_mismatch(wanted_name, std::string(t->type_name()), line, column));
    }
  }
  return ResolvedType::simple(wanted);
}

}  // namespace

std::string_view binary_operator_name(ast::BinaryOperator op) {
  // Indexed by the enum's numeric value, so the entries must stay in the declaration order of
  // ast::BinaryOperator, and a new operator needs its name at the matching place.
  static constexpr std::array<std::string_view, 19> kNames = {
      "Add",    "Sub",   "Mul",    "Div",       "Mod",       "Eq", "Neq",
      "Lt",     "Gt",    "LtEq",   "GtEq",      "And",       "Or", "StringConcat",
      "BitAnd", "BitOr", "BitXor", "ShiftLeft", "ShiftRight"};
  return kNames[static_cast<size_t>(op)];
}

Result<ResolvedType, PlannerError> numeric_arithmetic_type(const ResolvedType& left,
                                                           const ResolvedType& right, uint64_t line,
                                                           uint64_t column) {
  const K a = left.kind(), b = right.kind();
  // Comes before the numeric test, so Null + Text is typed Null and not refused.
  if (a == K::Null || b == K::Null) return ResolvedType::null();
  if (!is_numeric_kind(a) || !is_numeric_kind(b)) {
    return unexpected(invalid_operator("arithmetic", left, right, line, column));
  }
  // Float survives only when paired with Float; Float with Integer, BigInt or Double becomes
  // Double.
  if (a == K::Float && b == K::Float) return ResolvedType::simple(K::Float);
  if (a == K::Float || a == K::Double || b == K::Float || b == K::Double) {
    return ResolvedType::simple(K::Double);
  }
  if (a == K::Integer && b == K::Integer) return ResolvedType::integer();
  return ResolvedType::big_int();
}

Result<void, PlannerError> common_operand_type(const ResolvedType& left, const ResolvedType& right,
                                               uint64_t line, uint64_t column) {
  const K a = left.kind(), b = right.kind();
  if (a == K::Null || b == K::Null) return {};
  if (left == right) return {};
  if (is_numeric_group_kind(a) && is_numeric_group_kind(b)) return {};
  // Reached by vectors whose types are not equal as a whole; agreement on dimension is enough to
  // compare them.
  if (a == K::Vector && b == K::Vector &&
      left.vector_payload()->dimension == right.vector_payload()->dimension) {
    return {};
  }
  return unexpected(PlannerError::type_mismatch(std::string(left.type_name()),
                                                std::string(right.type_name()), line, column));
}

Result<ResolvedType, PlannerError> binary_operator_result_type(ast::BinaryOperator op,
                                                               const ResolvedType& left,
                                                               const ResolvedType& right,
                                                               uint64_t line, uint64_t column) {
  const K a = left.kind(), b = right.kind();
  switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div: {
      // Testing the left side is enough, because the table has no entry whose left operand is not
      // a date-time kind.
      if (is_datetime(a)) {
        if (const auto k = datetime_result(op, a, b)) return ResolvedType::simple(*k);
      }
      // At least one side is Decimal and the other is Integer, BigInt or Decimal. Those are
      // exactly the kinds decimal_shape covers, so both results can be dereferenced; widening this
      // condition means extending decimal_shape too.
      if ((a == K::Decimal && (b == K::Integer || b == K::BigInt || b == K::Decimal)) ||
          (b == K::Decimal && (a == K::Integer || a == K::BigInt))) {
        return decimal_result(op, *decimal_shape(left), *decimal_shape(right));
      }
      return numeric_arithmetic_type(left, right, line, column);
    }
    case Op::Mod:
      return integer_pair("modulo", left, right, line, column);
    case Op::Eq:
    case Op::Neq:
    case Op::Lt:
    case Op::Gt:
    case Op::LtEq:
    case Op::GtEq: {
      // Only success or failure matters here. The result is Boolean even with a Null operand, so
      // NULL = 1 is Boolean while NULL + 1 is Null.
      auto ok = common_operand_type(left, right, line, column);
      if (!ok) return unexpected(std::move(ok).error());
      return ResolvedType::simple(K::Boolean);
    }
    case Op::And:
    case Op::Or:
      return both_of(K::Boolean, "Boolean", left, right, line, column);
    case Op::StringConcat:
      return both_of(K::Text, "Text", left, right, line, column);
    case Op::BitAnd:
    case Op::BitOr:
    case Op::BitXor:
    case Op::ShiftLeft:
    case Op::ShiftRight:
      return integer_pair("bitwise", left, right, line, column);
  }
  return unexpected(invalid_operator("arithmetic", left, right, line, column));
}

}  // namespace morvel::sql
