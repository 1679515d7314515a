// Comparisons: exact integers (also around 2^53), integers against doubles as doubles, decimals,
// floats with NaN, text bytes, JSON and nested equality, and the internal row and truth functions.
#include "sql/functions/comparison.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string_view>

#include "sql/tests/evaluator/function_test_util.h"
#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql::eval_test {
namespace {

// Gives TRUE, FALSE, NULL or the error message as text, so that three-valued results and refusals
// fit one expected column.
std::string compare(const SqlValue& a, const SqlValue& b, CompareOp op) {
  auto r = evaluate_comparison(a, b, op);
  if (!r) return r.error().message();
  return show(*r);
}

// The name carries its parameters after colons, as in "__morvel_row_in:2:0"; the evaluator
// receives the whole string and splits it itself.
std::string internal(std::string name, std::vector<SqlValue> args) {
  auto r = evaluate_internal_function(name, args);
  if (!r) return r.error().message();
  return show(*r);
}

// 2^53 + 1 has no double of its own. Against another BIGINT it differs from 2^53, but against a
// double it is rounded to even first and becomes equal. In the same way 9007199254740995 rounds up
// to ...996, and the BIGINT maximum rounds to 2^63. Both operand orders are tested, since either
// side may need converting.
TEST(Comparison, numbers_compare_exactly_or_as_doubles) {
  // Both operands in values()'s text (2^53 is 9007199254740992): plain data, so that the table
  // costs no code per case.
  static constexpr struct {
    // Decimals compare by value across scales: 100 at scale 2 equals 1, and 1 at scale 38 is still
    // greater than 0. NaN compares as neither less, equal nor greater, and is reported as a type
    // mismatch rather than as FALSE. NULL on either side gives NULL, even for NULL = NULL.
    std::string_view operands;
    CompareOp op;
    std::string_view expected;
  } cases[] = {
      {"9007199254740993L, 9007199254740992L", CompareOp::Eq, "FALSE"},
      {"9007199254740993L, 9007199254740992L", CompareOp::Gt, "TRUE"},
      // An integer against a float: both as doubles, the integer rounded to nearest.
      {"9007199254740993L, 9007199254740992.0", CompareOp::Eq, "TRUE"},
      {"9007199254740993L, 9007199254740992.0", CompareOp::Gt, "FALSE"},
      {"9007199254740992.0, 9007199254740993L", CompareOp::Lt, "FALSE"},
      {"9007199254740995L, 9007199254740996.0", CompareOp::Eq, "TRUE"},
      {"9223372036854775807L, 9223372036854775808.0", CompareOp::Eq, "TRUE"},
      {"-9223372036854775808L, -9223372036854775808.0", CompareOp::Eq, "TRUE"},
      {"1, 1.0", CompareOp::Eq, "TRUE"},
      {"1, 1.5", CompareOp::Lt, "TRUE"},
      {"-1, -1.5", CompareOp::Gt, "TRUE"},
      {"2147483647, 2147483647L", CompareOp::Eq, "TRUE"},
      {"1, decimal(100, 2)", CompareOp::Eq, "TRUE"},
      {"decimal(1, 38), decimal(0, 0)", CompareOp::Gt, "TRUE"},
      {"decimal(-5, 1), 0L", CompareOp::Lt, "TRUE"},
      {"decimal(15, 1), 1.5", CompareOp::Eq, "TRUE"},
      {"float(0.5), 0.5", CompareOp::Eq, "TRUE"},
      {"nan, 1.0", CompareOp::Eq,
       "evaluation error: type mismatch: expected Comparable, got Double vs Double"},
      {"NULL, NULL", CompareOp::Eq, "NULL"},
      {"1, NULL", CompareOp::Lt, "NULL"},
  };
  for (const auto& c : cases) {
    const std::vector<SqlValue> v = fn_test::values(c.operands);
    ASSERT_EQ(v.size(), 2u) << c.operands;
    EXPECT_EQ(compare(v[0], v[1], c.op), c.expected) << c.operands;
  }
}

TEST(Comparison, integers_exact_and_against_doubles_rounded_around_two_to_the_53) {
  // Integers against integers order exactly; against a double, as the integer's nearest double.
  for (int64_t base : {int64_t{1} << 53, -(int64_t{1} << 53), INT64_MAX - 4, INT64_MIN + 4}) {
    // The offsets run from -4 to 4, and the outer bases stand 4 inside the 64-bit limits, so `base
    // + i` reaches INT64_MAX and INT64_MIN without overflowing.
    for (int64_t i = -4; i <= 4; ++i) {
      for (int64_t j = -4; j <= 4; ++j) {
        const int64_t a = base + i, b = base + j;
        EXPECT_EQ(expression_ordering(B(a), B(b)), a < b   ? Ordering::Less
                                                   : a > b ? Ordering::Greater
                                                           : Ordering::Equal);
        // Both integers go through the same rounding the comparison is expected to use. Near 2^63
        // doubles are so far apart that many different pairs of `a` and `b` become equal here
        // while staying distinct in the exact check above.
        const double d = static_cast<double>(b);
        const double x = static_cast<double>(a);
        const Ordering want = x < d ? Ordering::Less : x > d ? Ordering::Greater : Ordering::Equal;
        EXPECT_EQ(expression_ordering(B(a), D(d)), want) << a << " " << d;
      }
    }
  }
}

// Text and blobs order by unsigned bytes: the first byte of the UTF-8 letter, 0xC3, is above "z"
// at 0x7A, and the one-byte blob 0xFF beats the longer 01 02. If one text begins another, the
// longer is greater. Intervals compare months first, so 1 month is more than 40 days. Kinds are
// not converted to meet each other: text against an integer fails, and so does a date against a
// timestamp.
TEST(Comparison, other_kinds) {
  const struct {
    SqlValue a, b;
    CompareOp op;
    std::string expected;
  } cases[] = {
      {SqlValue::text("a"), SqlValue::text("b"), CompareOp::Lt, "TRUE"},
      {SqlValue::text("abc"), SqlValue::text("ab"), CompareOp::Gt, "TRUE"},
      {SqlValue::text("\xc3\xa9"), SqlValue::text("z"), CompareOp::Gt, "TRUE"},
      {SqlValue::text("1"), I(1), CompareOp::Eq,
       "evaluation error: type mismatch: expected Comparable, got Text vs Integer"},
      {SqlValue::date(1), SqlValue::timestamp(1), CompareOp::Eq,
       "evaluation error: type mismatch: expected Comparable, got Date vs Timestamp"},
      {SqlValue::boolean(false), SqlValue::boolean(true), CompareOp::Lt, "TRUE"},
      {SqlValue::interval({1, 0, 0}), SqlValue::interval({0, 40, 0}), CompareOp::Gt, "TRUE"},
      {SqlValue::blob({0xff}), SqlValue::blob({0x01, 0x02}), CompareOp::Gt, "TRUE"},
  };
  for (const auto& c : cases) EXPECT_EQ(compare(c.a, c.b, c.op), c.expected);
}

TEST(Comparison, json_equality_compares_canonical_texts) {
  // Same members as `b` in another order; the parse sorts them, so both have one canonical text.
  const SqlValue a = SqlValue::json(*JsonValue::parse("{\"b\":1,\"a\":2}"));
  const SqlValue b = SqlValue::json(*JsonValue::parse("{\"a\":2,\"b\":1}"));
  const SqlValue c = SqlValue::json(*JsonValue::parse("[1]"));
  EXPECT_EQ(compare(a, b, CompareOp::Eq), "TRUE");
  EXPECT_EQ(compare(a, c, CompareOp::Eq), "FALSE");
  EXPECT_EQ(compare(a, c, CompareOp::Neq), "TRUE");
  // Equality works across an object and an array, but JSON has no order, so Lt is refused.
  EXPECT_EQ(compare(a, c, CompareOp::Lt),
            "evaluation error: type mismatch: expected Comparable, got Json vs Json");
}

TEST(Comparison, nested_values_compare_for_equality_only) {
  const SqlValue a12 = SqlValue::array({I(1), I(2)});
  const SqlValue a1n = SqlValue::array({I(1), N()});
  const SqlValue a3n = SqlValue::array({I(3), N()});
  EXPECT_EQ(compare(a12, SqlValue::array({I(1), I(2)}), CompareOp::Eq), "TRUE");
  // 1 = 1 holds and 2 = NULL is unknown, so the whole comparison is unknown.
  EXPECT_EQ(compare(a12, a1n, CompareOp::Eq), "NULL");
  // 1 against 3 already settles the answer, so the NULL after it no longer matters.
  EXPECT_EQ(compare(a12, a3n, CompareOp::Eq), "FALSE");
  // Arrays of different length are unequal outright.
  EXPECT_EQ(compare(a12, SqlValue::array({I(1)}), CompareOp::Neq), "TRUE");
  // Even an array against itself has no order; the operator is refused before the contents could
  // matter.
  EXPECT_EQ(compare(a12, a12, CompareOp::Lt),
            "evaluation error: type mismatch: expected Comparable, got Array vs Array");
  EXPECT_EQ(compare(SqlValue::vector({1, 2}), SqlValue::vector({1, 2}), CompareOp::Eq), "TRUE");
  const SqlValue s1 = SqlValue::structure({{"a", I(1)}});
  const SqlValue s2 = SqlValue::structure({{"b", I(1)}});
  // The field values agree, but the names a and b differ, and that makes the structs unequal.
  EXPECT_EQ(compare(s1, s2, CompareOp::Eq), "FALSE");
  const SqlValue m1 = SqlValue::map({{SqlValue::text("k"), I(1)}});
  EXPECT_EQ(compare(m1, SqlValue::map({{SqlValue::text("k"), B(1)}}), CompareOp::Eq), "TRUE");
}

// The first number in the name is the row width, and the arguments are the rows laid end to end:
// for width 2, "1, NULL, 2, 2" is (1, NULL) against (2, 2). Equality is FALSE as soon as one pair
// differs, despite a NULL elsewhere. Ordering is settled by the first pair that differs, so (1,
// NULL) < (2, 0) is TRUE, while (1, NULL) < (1, 2) has to look at the NULL and stays NULL.
TEST(RowFunctions, comparisons_in_out_between_distinct) {
  // The arguments in values()'s text: plain data, so that the table costs no code per case.
  static constexpr struct {
    // The last number, 0 or 1, negates the result when it is 1. IN with no candidates is FALSE.
    // For NOT BETWEEN, 2 against NULL and 1 is TRUE, because 2 <= 1 fails whatever the lower bound
    // is. IS DISTINCT FROM treats two NULLs as the same and does not return NULL. A malformed
    // suffix reports the full name, but a wrong argument count reports a description such as "row
    // IN". The row width is read leniently, "+2:x" passing as 2, whereas the truth functions
    // refuse "01".
    std::string_view name, args, expected;
  } cases[] = {
      {"__morvel_row_eq:2", "1, NULL, 1, 2", "NULL"},
      {"__morvel_row_eq:2", "1, NULL, 2, 2", "FALSE"},
      {"__morvel_row_lt:2", "1, NULL, 2, 0", "TRUE"},
      {"__morvel_row_lt:2", "1, NULL, 1, 2", "NULL"},
      {"__morvel_row_lteq:2", "1, 2, 1, 2", "TRUE"},
      {"__morvel_row_gt:+2:x", "2, 0, 1, 9", "TRUE"},
      {"__morvel_row_neq:1", "1, 2", "TRUE"},
      {"__morvel_row_in:2:0", "1, 2, 3, 4, 1, 2", "TRUE"},
      {"__morvel_row_in:2:0", "1, 2, NULL, 2", "NULL"},
      {"__morvel_row_in:2:1", "1, 2, 3, 4", "TRUE"},
      {"__morvel_row_in:1:0", "1", "FALSE"},
      {"__morvel_row_between:1:0", "2, 1, 3", "TRUE"},
      {"__morvel_row_between:1:1", "2, 1, 3", "FALSE"},
      {"__morvel_row_between:1:1", "2, NULL, 1", "TRUE"},
      {"__morvel_row_distinct:2:0", "NULL, 1, NULL, 1", "FALSE"},
      {"__morvel_row_distinct:2:0", "NULL, 1, 0, 1", "TRUE"},
      {"__morvel_row_distinct:1:1", "1, 1", "TRUE"},
      {"__morvel_truth_true:0", "NULL", "FALSE"},
      {"__morvel_truth_true:1", "NULL", "TRUE"},
      {"__morvel_truth_unknown:0", "NULL", "TRUE"},
      {"__morvel_truth_false:0", "false", "TRUE"},
      {"__morvel_truth_true:0", "1",
       "evaluation error: type mismatch: expected Boolean, got Integer"},
      {"__morvel_row_eq:0", "", "evaluation error: unsupported function: __morvel_row_eq:0"},
      {"__morvel_row_eq", "", "evaluation error: unsupported function: __morvel_row_eq"},
      {"__morvel_row_in:2:2", "1, 2",
       "evaluation error: unsupported function: __morvel_row_in:2:2"},
      {"__morvel_row_eq:2", "1, 2, 3", "evaluation error: unsupported function: row comparison"},
      {"__morvel_row_in:2:0", "1, 2, 3", "evaluation error: unsupported function: row IN"},
      {"__morvel_row_between:1:0", "1", "evaluation error: unsupported function: row BETWEEN"},
      {"__morvel_row_distinct:1:0", "1",
       "evaluation error: unsupported function: IS DISTINCT FROM"},
      {"__morvel_truth_true:01", "1",
       "evaluation error: unsupported function: __morvel_truth_true"},
      {"__morvel_truth_true:0", "", "evaluation error: unsupported function: __morvel_truth_true"},
  };
  for (const auto& c : cases) {
    // The view is copied into a std::string because the helper takes an owned name. The label is
    // the function name, so rows that share a name are told apart by their expected text.
    EXPECT_EQ(internal(std::string(c.name), fn_test::values(c.args)), c.expected) << c.name;
  }
}

// The first candidate already equals the tested value, so a search that evaluated candidates one
// by one would stop with TRUE and not reach the division. The expected error shows that it does.
TEST(RowFunctions, reached_through_function_calls_with_all_arguments_evaluated) {
  // __morvel_row_in:1:0(1, 1, 1/0): every argument is evaluated before any comparison.
  EXPECT_EQ(run(call("__morvel_row_in:1:0",
                     {num("1"), num("1"),
                      bin(ast::BinaryOperator::Div, num("1"), num("0"), ty(K::Integer))},
                     ty(K::Boolean))),
            "evaluation error: division by zero");
  // The same route through a function call without a failing argument, so that the error above
  // cannot come from the call itself being unknown.
  EXPECT_EQ(run(call("__morvel_row_eq:1", {num("1"), num("1")}, ty(K::Boolean))), "TRUE");
  // Heads match exactly: an upper-case head is looked up as an ordinary function.
  EXPECT_EQ(run(call("__MORVEL_ROW_EQ:1", {num("1"), num("1")}, ty(K::Boolean))),
            "evaluation error: unsupported function: __MORVEL_ROW_EQ:1");
}

}  // namespace
}  // namespace morvel::sql::eval_test
