// Binary operators: integer and floating arithmetic, 128-bit decimals, date-time arithmetic,
// three-valued logic, concatenation, bits and shifts.
#include "sql/functions/binary_op.h"

#include <gtest/gtest.h>

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/tests/evaluator/function_test_util.h"
#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql::eval_test {
namespace {

using Op = ast::BinaryOperator;

// Folds success and failure into one string, so that a table can expect a value such as
// "Integer(3)" or an error message in the same column. A null `t` means the operator is evaluated
// without a result type, which matters for decimals.
std::string binop(Op op, SqlValue a, SqlValue b, const ResolvedType* t = nullptr) {
  auto r = evaluate_binary_op(op, std::move(a), std::move(b), t);
  if (!r) return r.error().message();
  return show(*r);
}

// Both operands in values()'s text: plain data, so that a table costs no code per case.
struct BinaryOpCase {
  // Views let the tables be constexpr. They point at string literals, which live for the whole
  // program, so nothing here owns memory.
  Op op;
  std::string_view operands, expected;
};

// Parses and evaluates each row in turn. The function must return void because ASSERT_EQ leaves it
// with a plain return; a row that does not parse to two values thus ends the table, while a wrong
// result is reported and the loop goes on.
void expect_binary_ops(std::span<const BinaryOpCase> cases) {
  for (const BinaryOpCase& c : cases) {
    std::vector<SqlValue> v = fn_test::values(c.operands);
    ASSERT_EQ(v.size(), 2u) << c.operands;
    // Moving out of `v` is fine because the vector is parsed anew for each row. The operand text
    // is the failure label, as the values themselves are gone by then.
    EXPECT_EQ(binop(c.op, std::move(v[0]), std::move(v[1])), c.expected) << c.operands;
  }
}

// 2024-01-31 10:00:00 and friends.
int64_t ts(int64_t y, unsigned mo, unsigned d, int64_t h = 0) {
  // Microseconds since 1970-01-01: whole days first, then hours of 3600000000 microseconds. For
  // 2024-01-31 at 10 h that is 19753 days * 86400000000 + 36000000000 = 1706695200000000.
  return days_from_civil(y, mo, d) * kMicrosPerDay + h * 3600000000;
}
// Differs from ts() by more than case: ts() computes the microseconds, this wraps them in a
// timestamp value. Calls therefore read Ts(ts(...)).
SqlValue Ts(int64_t micros) { return SqlValue::timestamp(micros); }
SqlValue Da(int64_t y, unsigned m, unsigned d) {
  // The day count is narrowed to 32 bits for the date value; the years used in these tests stay
  // far inside that range.
  return SqlValue::date(static_cast<int32_t>(days_from_civil(y, m, d)));
}

// Arithmetic stays in the wider operand's kind and reports overflow instead of wrapping:
// 2147483647 + 1 fails, but with 1L the sum is BigInt(2147483648). Division truncates toward zero
// and the remainder takes the sign of the dividend, so -7 / 2 is -3 with remainder -1, while 7 %
// -2 is 1. The smallest integer by -1 fails for Div, where 2147483648 does not fit, and equally
// for Mod, though its mathematical remainder is 0.
TEST(BinaryOp, integers_and_floats) {
  // Floating division by 0.0 or -0.0 is an error too, not an infinity. Float with Float stays
  // Float, but Float with an integer of either width gives Double. A NULL operand is looked at
  // before the kinds are checked, so NULL % 'x' is NULL and not a type mismatch.
  static constexpr BinaryOpCase cases[] = {
      {Op::Add, "2147483647, 1", "evaluation error: integer overflow"},
      {Op::Add, "2147483647, 1L", "BigInt(2147483648)"},
      {Op::Mul, "9223372036854775807L, 2", "evaluation error: integer overflow"},
      {Op::Div, "7, 2", "Integer(3)"},
      {Op::Div, "-7, 2", "Integer(-3)"},
      {Op::Mod, "-7, 2", "Integer(-1)"},
      {Op::Mod, "7, -2", "Integer(1)"},
      {Op::Div, "1, 0", "evaluation error: division by zero"},
      {Op::Mod, "1, 0", "evaluation error: division by zero"},
      {Op::Div, "-2147483648, -1", "evaluation error: integer overflow"},
      {Op::Mod, "-2147483648, -1", "evaluation error: integer overflow"},
      {Op::Div, "1.0, 0.0", "evaluation error: division by zero"},
      {Op::Div, "1.0, -0.0", "evaluation error: division by zero"},
      {Op::Mod, "5.5, 2",
       "evaluation error: type mismatch: expected Integer/BigInt, got Double vs Integer"},
      {Op::Add, "1, float(0.5)", "Double(1.5)"},
      {Op::Add, "float(1.0), float(0.5)", "Float(1.5)"},
      {Op::Add, "1L, float(0.5)", "Double(1.5)"},
      {Op::Add, "'a', 1", "evaluation error: type mismatch: expected Numeric, got Text vs Integer"},
      {Op::Mul, "interval(0, 0, 1), 2",
       "evaluation error: type mismatch: expected Numeric, got Interval vs Integer"},
      {Op::Add, "NULL, 1", "NULL"},
      {Op::Mod, "NULL, 'x'", "NULL"},
      {Op::Div, "1, 3", "Integer(0)"},
  };
  expect_binary_ops(cases);
}

// The exact result is brought to the scale of the result type and must then fit its precision.
// Dec(1005, 3) means 1005 at scale 3, that is 1.005.
TEST(BinaryOp, decimals_take_the_result_type) {
  const ResolvedType d10_2 = ResolvedType::decimal(10, 2);
  const ResolvedType d10_4 = ResolvedType::decimal(10, 4);
  const ResolvedType d10_0 = ResolvedType::decimal(10, 0);
  const ResolvedType d3_1 = ResolvedType::decimal(3, 1);
  // Half rounds away from zero: 1.005 at scale 2 is 1.01, where rounding half to even would give
  // 1.00.
  EXPECT_EQ(binop(Op::Add, Dec(1005, 3), I(0), &d10_2), "Decimal(1.01)");
  EXPECT_EQ(binop(Op::Div, Dec(10, 1), I(3), &d10_4), "Decimal(0.3333)");
  // 2.0 / 3 is 0.66..., which rounds to 1 at scale 0; truncation would give 0. The negative case
  // below mirrors it.
  EXPECT_EQ(binop(Op::Div, Dec(20, 1), I(3), &d10_0), "Decimal(1)");
  EXPECT_EQ(binop(Op::Div, Dec(-20, 1), I(3), &d10_0), "Decimal(-1)");
  EXPECT_EQ(binop(Op::Mul, Dec(125, 2), Dec(-1, 0), &d10_2), "Decimal(-1.25)");
  // 1.25 at scale 1 is another exact half and becomes 1.3.
  EXPECT_EQ(binop(Op::Mul, Dec(125, 2), I(1), &d3_1), "Decimal(1.3)");
  // 99.9 + 1 = 100.9 needs four digits and DECIMAL(3,1) has three. Exceeding the precision is
  // reported with the same text as integer overflow.
  EXPECT_EQ(binop(Op::Add, Dec(999, 1), I(1), &d3_1), "evaluation error: integer overflow");
  // The divisor is 0.00, so the zero test must hold at a nonzero scale as well.
  EXPECT_EQ(binop(Op::Div, Dec(1, 0), Dec(0, 2), &d10_2), "evaluation error: division by zero");
  EXPECT_EQ(binop(Op::Sub, Dec(1, 0), N(), &d10_2), "NULL");
  // Without a result type (date_add and the like) a decimal is not numeric.
  EXPECT_EQ(binop(Op::Add, Dec(1, 0), I(1)),
            "evaluation error: type mismatch: expected Numeric, got Decimal vs Integer");
  // A result type does not help here: decimal mixes with integers but not with doubles.
  EXPECT_EQ(binop(Op::Add, Dec(1, 0), D(1), &d10_2),
            "evaluation error: type mismatch: expected Numeric, got Decimal vs Double");
  const ResolvedType d38 = ResolvedType::decimal(38, 0);
  // The cast has to come before the shift, since shifting a plain int by 126 is undefined. 2^126
  // is about 8.5e37 and so still fits 38 digits; times 4 it is 2^128, beyond what __int128 can
  // hold, so the multiplication itself has to detect the overflow.
  const __int128 big = static_cast<__int128>(1) << 126;
  EXPECT_EQ(binop(Op::Mul, Dec(big, 0), I(4), &d38), "evaluation error: integer overflow");
}

// Adding months clamps to the end of the month: Jan 31 plus one month is Feb 29 in 2024, and Mar
// 31 2023 less one month is Feb 28. A date takes an interval's microseconds if they make whole
// days, so 12 hours are refused and 86400000000 microseconds count as one day. A time of day wraps
// at midnight, 23:30 plus an hour being 00:30, and refuses months. Interval plus timestamp works
// in either order, but interval minus timestamp is a type mismatch.
TEST(BinaryOp, date_time_arithmetic) {
  const int64_t day = kMicrosPerDay, hour = 3600000000;
  // Differences keep the unit of their operands: two timestamps give microseconds, with 0 days
  // even for a full day, and two dates give days. Intervals add field by field without carrying.
  // In the last row 0 + INT64_MAX still fits 64 bits yet fails, so the calendar range is checked
  // besides the integer width; the rows in year 262142 step over that same upper end.
  const struct {
    Op op;
    SqlValue a, b;
    std::string expected;
  } cases[] = {
      {Op::Add, Ts(ts(2024, 1, 31, 10)), Iv(1, 0, 0), show(Ts(ts(2024, 2, 29, 10)))},
      {Op::Add, Ts(ts(2024, 1, 31, 10)), Iv(1, 1, 0), show(Ts(ts(2024, 3, 1, 10)))},
      {Op::Sub, Ts(ts(2023, 3, 31)), Iv(1, 0, 0), show(Ts(ts(2023, 2, 28)))},
      {Op::Add, Iv(1, 0, 0), Ts(ts(2024, 1, 31, 10)), show(Ts(ts(2024, 2, 29, 10)))},
      {Op::Sub, Da(2024, 3, 1), Iv(0, 0, 12 * hour),
       "evaluation error: type mismatch: expected DATE with whole-day INTERVAL, got Date vs "
       "Interval"},
      {Op::Sub, Da(2024, 3, 1), Iv(0, 0, day), "Date(2024-02-29)"},
      {Op::Add, SqlValue::time(23 * hour + 30 * 60000000), Iv(0, 0, hour), "Time(00:30:00.000000)"},
      {Op::Sub, SqlValue::time(30 * 60000000), Iv(0, 0, hour), "Time(23:30:00.000000)"},
      {Op::Add, SqlValue::time(0), Iv(1, 0, 0),
       "evaluation error: type mismatch: expected Numeric, got Time vs Interval"},
      {Op::Sub, Ts(day), Ts(0), "Interval(0 months 0 days 86400000000 microseconds)"},
      {Op::Sub, Da(2024, 1, 2), Da(2024, 1, 1), "Interval(0 months 1 days 0 microseconds)"},
      {Op::Add, Iv(1, 2, 3), Iv(1, 2, 3), "Interval(2 months 4 days 6 microseconds)"},
      {Op::Sub, Iv(0, 0, 0), Iv(INT32_MIN, 0, 0), "evaluation error: integer overflow"},
      {Op::Sub, Iv(0, 0, 0), Ts(0),
       "evaluation error: type mismatch: expected Numeric, got Interval vs Timestamp"},
      {Op::Add, Ts(ts(262142, 12, 31)), Iv(0, 1, 0), "evaluation error: integer overflow"},
      {Op::Add, Da(262142, 12, 1), Iv(1, 0, 0), "evaluation error: integer overflow"},
      {Op::Add, Ts(0), Iv(0, 0, INT64_MAX), "evaluation error: integer overflow"},
  };
  // The table is const, so both operands are copied into binop(). The label shows the left operand
  // alone.
  for (const auto& c : cases) EXPECT_EQ(binop(c.op, c.a, c.b), c.expected) << show(c.a);
}

// AND and OR look at the left operand first. A deciding left value ends the evaluation before the
// right kind is checked, so false AND 1 is FALSE and true OR 'x' is TRUE. If the left is NULL the
// right still has to be checked: NULL AND false is FALSE, NULL AND true is NULL, and NULL AND 5 is
// a type mismatch. Concatenation does not turn numbers into text.
TEST(BinaryOp, truth_text_bits_and_shifts) {
  // The wider operand sets the width of bit operations and shifts, the count included: 1 << 31
  // overflows as Integer, but 1 << 31L is BigInt(2147483648). A left shift fails when the value no
  // longer fits, so -1 << 31 passes with exactly -2147483648. Right shift keeps the sign: -8 >> 1
  // is -4. A count that is negative or not below the width is an overflow, and it is tested before
  // the left kind: 'a' << 40 reports overflow, 'a' << 2 a type mismatch.
  static constexpr BinaryOpCase cases[] = {
      {Op::And, "NULL, false", "FALSE"},
      {Op::Or, "NULL, true", "TRUE"},
      {Op::And, "NULL, true", "NULL"},
      {Op::And, "false, 1", "FALSE"},
      {Op::Or, "true, 'x'", "TRUE"},
      {Op::And, "1, false",
       "evaluation error: type mismatch: expected Boolean, got Integer vs Boolean"},
      {Op::And, "NULL, 5",
       "evaluation error: type mismatch: expected Boolean, got Null vs Integer"},
      {Op::Or, "false, NULL", "NULL"},
      {Op::StringConcat, "'a', NULL", "NULL"},
      {Op::StringConcat, "'a', 'b'", "Text(ab)"},
      {Op::StringConcat, "'a', 1",
       "evaluation error: type mismatch: expected Text, got Text vs Integer"},
      {Op::BitAnd, "6, 3", "Integer(2)"},
      {Op::BitOr, "-1, 0L", "BigInt(-1)"},
      {Op::BitXor, "1.0, 1",
       "evaluation error: type mismatch: expected Integer/BigInt, got Double vs Integer"},
      {Op::ShiftLeft, "1, 31", "evaluation error: integer overflow"},
      {Op::ShiftLeft, "-1, 31", "Integer(-2147483648)"},
      {Op::ShiftLeft, "1, 31L", "BigInt(2147483648)"},
      {Op::ShiftLeft, "1, 32", "evaluation error: integer overflow"},
      {Op::ShiftRight, "-8, 1", "Integer(-4)"},
      {Op::ShiftLeft, "'a', 2",
       "evaluation error: type mismatch: expected Integer/BigInt, got Text vs Integer"},
      {Op::ShiftLeft, "'a', 2L",
       "evaluation error: type mismatch: expected Integer/BigInt, got Text vs Integer"},
      {Op::ShiftLeft, "'a', 40", "evaluation error: integer overflow"},
      {Op::ShiftLeft, "1L, 62", "BigInt(4611686018427387904)"},
      {Op::ShiftLeft, "1L, 63", "evaluation error: integer overflow"},
      {Op::ShiftRight, "1, -1", "evaluation error: integer overflow"},
  };
  expect_binary_ops(cases);
}

}  // namespace
}  // namespace morvel::sql::eval_test
