// Joins: output order and NULL padding of each join type, and the hash path giving exactly the
// nested loop's rows over keys where the two could part (NULL, NaN, numbers of different types
// and scales, text).
#include "sql/executor/query/join.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "sql/tests/evaluator/typed_builders.h"
#include "sql/tests/executor/rows_text.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql {
namespace join_test {

using eval_test::bin;
using eval_test::col;
using eval_test::ty;
using exec_testing::rows_text;
using JT = ast::JoinType;
using K = ResolvedType::Kind;

// Numbers the rows from 100 in Row's second member, so these input numbers cannot be mistaken for
// the 0-based ones in the expected texts. The argument is taken by value: a caller that passes a
// named list keeps it and can build the same rows again.
std::vector<Row> rows_of(std::vector<std::vector<SqlValue>> values) {
  std::vector<Row> rows;
  for (size_t i = 0; i < values.size(); ++i) rows.push_back(Row{std::move(values[i]), 100 + i});
  return rows;
}

// Column indexes address the joined row, left columns first. With a left width of 2, eq(0, 2)
// compares the first left column with the first right column.
TypedExpr eq(uint64_t a, uint64_t b) { return bin(ast::BinaryOperator::Eq, col(a), col(b)); }

TEST(Join, pads_and_orders_each_join_type) {
  auto I = [](int v) { return SqlValue::integer(v); };
  auto T = [](const char* s) { return SqlValue::text(s); };
  // A function rather than a value, because each case gives its rows away to the join. Key 2 has
  // no partner on the right.
  const auto left = [&] { return rows_of({{I(1), T("a")}, {I(2), T("b")}, {I(3), T("c")}}); };
  // Key 1 occurs twice, key 3 comes before it and key 4 has no left partner, so duplicates,
  // ordering and right padding all show in the output.
  const auto right = [&] { return rows_of({{I(3)}, {I(1)}, {I(4)}, {I(1)}}); };
  const TypedExpr on = eq(0, 2);
  // Names the right column first; the join must give the same rows whichever side of `=` a key
  // stands on.
  const TypedExpr on_swapped = eq(2, 0);
  struct Case {
    const char* name;
    std::vector<Row> l, r;
    JT type;
    // Points at a condition declared above, which outlives the cases; null means a join without a
    // condition.
    const TypedExpr* on;
    const char* expected;
  };
  std::vector<Case> cases;
  // With no right row to measure, the single NULL of padding comes from the right width passed to
  // the join.
  cases.push_back({"left join, empty right",
                   left(),
                   {},
                   JT::Left,
                   &on,
                   "0: Integer(1) Text(\"a\") Null\n1: Integer(2) Text(\"b\") Null\n"
                   "2: Integer(3) Text(\"c\") Null\n"});
  // Padded rows follow the right input's order 3, 1, 4, 1, and the two left NULLs come from the
  // passed left width.
  cases.push_back({"right join, empty left",
                   {},
                   right(),
                   JT::Right,
                   &on,
                   "0: Null Null Integer(3)\n1: Null Null Integer(1)\n2: Null Null Integer(4)\n"
                   "3: Null Null Integer(1)\n"});
  // Left row 1 matches the right rows at positions 1 and 3, giving two output rows. They precede
  // the match for key 3, although that key comes first on the right: the left order leads.
  cases.push_back({"inner, duplicates in right order", left(), right(), JT::Inner, &on_swapped,
                   "0: Integer(1) Text(\"a\") Integer(1)\n1: Integer(1) Text(\"a\") Integer(1)\n"
                   "2: Integer(3) Text(\"c\") Integer(3)\n"});
  cases.push_back({"full: matches and left pads, then right pads", left(), right(), JT::Full, &on,
                   "0: Integer(1) Text(\"a\") Integer(1)\n1: Integer(1) Text(\"a\") Integer(1)\n"
                   "2: Integer(2) Text(\"b\") Null\n3: Integer(3) Text(\"c\") Integer(3)\n"
                   "4: Null Null Integer(4)\n"});
  // The same three rows as the inner join: left key 2 and right key 4 are dropped.
  cases.push_back({"cross with a condition pads nothing", left(), right(), JT::Cross, &on,
                   "0: Integer(1) Text(\"a\") Integer(1)\n1: Integer(1) Text(\"a\") Integer(1)\n"
                   "2: Integer(3) Text(\"c\") Integer(3)\n"});
  cases.push_back({"cross without condition, left-major", rows_of({{I(1)}, {I(2)}}),
                   rows_of({{T("x")}, {T("y")}}), JT::Cross, nullptr,
                   "0: Integer(1) Text(\"x\")\n1: Integer(1) Text(\"y\")\n"
                   "2: Integer(2) Text(\"x\")\n3: Integer(2) Text(\"y\")\n"});
  for (Case& c : cases) {
    const size_t lw = 2, rw = 1;
    // Must be computed before the rows are moved out below. The emptiness test comes first, so
    // c.l[0] is not read for the right join with an empty left side, which still counts as two
    // columns wide.
    const size_t lwidth = c.l.empty() || c.l[0].values.size() == 2 ? lw : 1;
    EXPECT_EQ(rows_text(execute_join(std::move(c.l), std::move(c.r), c.type, c.on, lwidth, rw)),
              c.expected)
        << c.name;
  }
}

TEST(Join, conditions_that_are_not_true_never_match) {
  auto rows = [] { return rows_of({{SqlValue::integer(1), SqlValue::null()}}); };
  // ON c1 (an INTEGER column): not a Boolean, so no match and no error.
  const TypedExpr not_boolean = col(0);
  // Column 1 is the left row's NULL and column 3 the right row's. NULL = NULL is not true, so the
  // left row is padded.
  const TypedExpr null_eq = eq(1, 3);
  for (const TypedExpr* on : {&not_boolean, &null_eq}) {
    EXPECT_EQ(rows_text(execute_join(rows(), rows(), JT::Left, on, 2, 2)),
              "0: Integer(1) Null Null Null\n");
  }
  // Evaluates 1 / 0 = 1 for the only pair of rows. Unlike a condition that is merely not true, one
  // that fails makes the whole join fail.
  const TypedExpr div = bin(ast::BinaryOperator::Eq,
                            bin(ast::BinaryOperator::Div, col(0), col(1), ty(K::Integer)), col(0));
  auto zero = rows_of({{SqlValue::integer(0)}});
  EXPECT_EQ(rows_text(execute_join(rows_of({{SqlValue::integer(1)}}), std::move(zero), JT::Inner,
                                   &div, 1, 1)),
            "evaluation error: division by zero");
}

// Picked columns of wider rows: a left row matched twice keeps its text in both output rows
// (given up only at its last use), padding gives NULLs, and a pick past a short joined row
// fails as a column reference past it does.
TEST(Join, picks_take_values_from_either_side) {
  auto I = [](int v) { return SqlValue::integer(v); };
  auto T = [](const char* s) { return SqlValue::text(s); };
  const TypedExpr on = eq(0, 2);
  // Joined columns are 0 and 1 from the left, 2 and 3 from the right. The left text is picked
  // twice per row and its row matches twice, so it is read four times, and giving it up any
  // earlier than the fourth would lose it.
  const uint64_t picks[] = {3, 1, 1, 0};
  auto left = [&] { return rows_of({{I(1), T("a long text, not kept inline")}, {I(2), T("b")}}); };
  auto right = [&] { return rows_of({{I(1), T("x")}, {I(1), T("y")}, {I(3), T("z")}}); };
  EXPECT_EQ(rows_text(execute_join(left(), right(), JT::Full, &on, 2, 2, picks)),
            "0: Text(\"x\") Text(\"a long text, not kept inline\") "
            "Text(\"a long text, not kept inline\") Integer(1)\n"
            "1: Text(\"y\") Text(\"a long text, not kept inline\") "
            "Text(\"a long text, not kept inline\") Integer(1)\n"
            "2: Null Text(\"b\") Text(\"b\") Integer(2)\n"
            "3: Text(\"z\") Null Null Null\n");
  // The joined row has columns 0 to 3, so 4 is the first index past its end.
  const uint64_t past[] = {0, 4};
  EXPECT_EQ(rows_text(execute_join(left(), right(), JT::Inner, &on, 2, 2, past)),
            "evaluation error: invalid column reference: index 4");
}

TEST(Join, hash_key_column_past_a_short_row_fails) {
  const TypedExpr on = eq(1, 2);
  // The left width is declared as 2 but the row holds one value. Column 1 therefore belongs to the
  // left side and is missing, which must be reported rather than taken as NULL.
  auto r = execute_join(rows_of({{SqlValue::integer(1)}}), rows_of({{SqlValue::integer(1)}}),
                        JT::Inner, &on, 2, 1);
  EXPECT_EQ(rows_text(r), "evaluation error: invalid column reference: index 1");
}

// Keys where a text- or bit-keyed hash table would part from `=`: the hash path's rows equal
// the nested loop's for every join type, over every pair drawn from the pool.
TEST(Join, hash_path_gives_the_nested_loop_rows) {
  // Decimals are given as digits and scale: (15, 1) is 1.5. Near 2^53 rounding matters: 2^53 + 1
  // has no double of its own and rounds to 2^53. NaN is left out because the nested loop fails on
  // it; a test below covers it.
  const std::vector<SqlValue> pool = {
      SqlValue::null(),
      SqlValue::integer(1),
      SqlValue::big_int(1),
      SqlValue::float64(1.0),
      SqlValue::float32(1.0f),
      SqlValue::decimal(10, 1),   // 1.0
      SqlValue::decimal(100, 2),  // 1.00
      SqlValue::decimal(15, 1),   // 1.5
      SqlValue::float64(1.5),
      SqlValue::decimal(1, 1),  // 0.1
      SqlValue::float64(0.1),
      SqlValue::decimal(1000000000000000001, 19),  // 0.1000000000000000001
      SqlValue::float64(0.0),
      SqlValue::float64(-0.0),
      SqlValue::integer(0),
      SqlValue::big_int(9007199254740993),  // 2^53 + 1
      SqlValue::float64(9007199254740992.0),
      SqlValue::big_int(INT64_MAX),
      SqlValue::float64(9223372036854775808.0),
      // Integral decimals past 2^53 equal the double they round to, and the integers exactly.
      SqlValue::decimal(9007199254740993, 0),
      SqlValue::decimal(90071992547409930, 1),
      SqlValue::big_int(9007199254740992),
      SqlValue::decimal(100000000000000001, 0),
      SqlValue::float64(1e17),
      SqlValue::decimal(INT64_MAX, 0),
      SqlValue::text("1"),
      SqlValue::text("a"),
      SqlValue::text("A"),
      SqlValue::array({SqlValue::integer(1)}),
      SqlValue::array({SqlValue::float64(1.0)}),
  };
  // Returns a family number, not a yes or no: 0 for numbers, 1 for text, 2 for arrays. NULL would
  // fall under 3, which no round draws, so the loops below test for it separately.
  auto numeric = [](const SqlValue& v) {
    switch (v.kind()) {
      case SqlValueKind::Integer:
      case SqlValueKind::BigInt:
      case SqlValueKind::Float:
      case SqlValueKind::Double:
      case SqlValueKind::Decimal:
        return 0;
      case SqlValueKind::Text:
        return 1;
      case SqlValueKind::Array:
        return 2;
      default:
        return 3;
    }
  };
  // The fixed seed gives the same rounds in each run, so the round number in a failure message is
  // enough to find the case again.
  std::mt19937 rng(11);
  const TypedExpr on = eq(0, 1);
  for (int round = 0; round < 600; ++round) {
    // One key family per side (and NULLs), as a typed column would hold.
    const int family = static_cast<int>(rng() % 3);
    std::vector<std::vector<SqlValue>> l, r;
    // The bound is drawn anew at each step, giving one to six draws. Values of another family are
    // skipped, so the left side can still end up empty.
    for (size_t i = 0; i < 1 + rng() % 6; ++i) {
      const SqlValue& v = pool[rng() % pool.size()];
      if (v.is_null() || numeric(v) == family) l.push_back({v});
    }
    // Here the first bound may be 0, so the right side can have no draws at all, and at most five.
    for (size_t i = 0; i < rng() % 6; ++i) {
      const SqlValue& v = pool[rng() % pool.size()];
      if (v.is_null() || numeric(v) == family) r.push_back({v});
    }
    for (JT t : {JT::Inner, JT::Left, JT::Right, JT::Full}) {
      const std::string nested = rows_text(nested_loop_join(rows_of(l), rows_of(r), t, &on, 1, 1));
      const std::string hashed = rows_text(execute_join(rows_of(l), rows_of(r), t, &on, 1, 1));
      // Compares texts, which show each value's kind and the row order: Integer(1) in place of
      // Double(1.0) fails, though the two are equal as keys.
      ASSERT_EQ(hashed, nested) << "round " << round << " type " << static_cast<int>(t);
      // The same rows picked while they are built: right column, left column, right again.
      const uint64_t picks[] = {1, 0, 1};
      auto picked = execute_join(rows_of(l), rows_of(r), t, &on, 1, 1, picks);
      auto full = nested_loop_join(rows_of(l), rows_of(r), t, &on, 1, 1);
      ASSERT_TRUE(full.has_value());
      // Applies the picks by hand to the full reference rows. The braced list copies the values
      // before the assignment replaces them.
      for (Row& row : *full) row.values = {row.values[1], row.values[0], row.values[1]};
      ASSERT_EQ(rows_text(picked), rows_text(full))
          << "round " << round << " type " << static_cast<int>(t);
    }
  }
}

TEST(Join, nan_never_joins_on_the_hash_path) {
  const TypedExpr on = eq(0, 1);
  auto nan = [] { return rows_of({{SqlValue::float64(std::nan(""))}}); };
  // Empty text means a result without rows; an error would appear as its message.
  EXPECT_EQ(rows_text(execute_join(nan(), nan(), JT::Inner, &on, 1, 1)), "");
  // Neither NaN finds a partner, so each side's row comes out padded, the left one first.
  EXPECT_EQ(rows_text(execute_join(nan(), nan(), JT::Full, &on, 1, 1)),
            "0: Double(NaN) Null\n1: Null Double(NaN)\n");
  // `=` itself refuses NaN; the hash path matches nothing instead of failing the query.
  EXPECT_EQ(rows_text(nested_loop_join(nan(), nan(), JT::Full, &on, 1, 1)),
            "evaluation error: type mismatch: expected Comparable, got Double vs Double");
}

TEST(Join, expression_list_evaluates_in_order) {
  const std::vector<SqlValue> row = {SqlValue::integer(4), SqlValue::text("x")};
  // Lists the columns in reverse, so a result in the row's own order would be noticed.
  const std::vector<TypedExpr> exprs = {col(1, ty(K::Text)), col(0)};
  auto values = evaluate_expression_list(row, exprs);
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0].get<SqlValueKind::Text>(), "x");
  // An empty list succeeds with no values rather than failing.
  auto none = evaluate_expression_list(row, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace join_test
}  // namespace morvel::sql
