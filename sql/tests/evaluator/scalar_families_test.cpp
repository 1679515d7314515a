// The string, math, date-time, conditional and hash families reached through the evaluator and
// the registry: calls written as typed expressions, results shown as "<Kind>(<text>)".
#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "common/calendar.h"
#include "sql/functions/datetime_pattern.h"
#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql::eval_test {
namespace {

TypedExpr ts(std::string text) { return cast_to(str(std::move(text)), ty(K::Timestamp)); }
TypedExpr dbl(std::string text) { return num(std::move(text), K::Double); }

// A call in expr()'s text and its result's text: plain text, so that a table costs no code per
// case.
struct CallCase {
  // Read by expr(): a kind after a colon types what stands before it, as in 3000000000:BigInt or
  // (1 / 0):Integer. The views point at string literals, which live as long as the program.
  std::string_view expr;
  std::string_view expected;
};

// run() with timestamps written out: "Timestamp(2024-03-10 15:04:05.500)".
std::string run_call(const TypedExpr& e, int64_t statement_time = 0) {
  // The row is empty, so the expressions here can use literals and calls but no columns.
  RowContext ctx{{}, statement_time};
  auto r = evaluate_expr(e, ctx);
  if (!r) return r.error().message();
  // Timestamps do not go through show(). The pattern leaves out a zero fraction and pads the
  // others in these tables to three or six digits: .5 becomes .500.
  if (const auto* t = r->get_if<SqlValueKind::Timestamp>()) {
    auto text = format_with_pattern(*t, "%F %T%.f");
    return "Timestamp(" + (text ? *text : std::string("?")) + ")";
  }
  return show(*r);
}

void expect_all(std::span<const CallCase> cases) {
  // EXPECT, not ASSERT, so one failing case does not hide the rest; the expression text names the
  // case.
  for (const CallCase& c : cases) EXPECT_EQ(run_call(expr(c.expr)), c.expected) << c.expr;
}

// Calendar rules behind the table: 2024-03-10 is a Sunday, hence DOW 0, isodow 7 and a WEEK
// truncated to Monday 2024-03-04. 2021-01-03 still belongs to ISO week 53 of 2020. January 31 plus
// a month is cut to February 29. Julian days start at noon, so midnight of 1970-01-01 ends in .5.
TEST(ScalarFamilies, date_time_functions) {
  // make_interval(1, 2, 1, 3, 4, 5, 6.5) folds into three fields: 1 * 12 + 2 = 14 months, 1 * 7 +
  // 3 = 10 days, and 4 h 5 min 6.5 s = 14706.5 s = 14706500000 microseconds. make_time cuts
  // 59.9999999 to 59.999999, since rounding would reach 60. Half a second before 1970, unixepoch
  // rounds down to -1 while extract('epoch') keeps -0.5. 3000000000 days pass the int32 limit of
  // 2147483647.
  static constexpr CallCase date_time[] = {
      {"make_date(2024, 2, 29)", "Date(2024-02-29)"},
      {"make_date(2023, 2, 29)",
       "evaluation error: invalid argument for make_date: invalid calendar date"},
      {"make_date(2024, -1, 1)",
       "evaluation error: invalid argument for make_date: month is out of range"},
      {"make_date(2024, 13, 1)",
       "evaluation error: invalid argument for make_date: invalid calendar date"},
      {"make_time(23, 59, 59.9999999:Double)", "Time(23:59:59.999999)"},
      {"make_time(24, 0, 0)", "evaluation error: invalid argument for make_time: invalid time"},
      {"make_time(12, 0, 60)",
       "evaluation error: invalid argument for make_time: second is out of range"},
      {"make_timestamp(2024, 2, 30, 0, 0, 0)",
       "evaluation error: invalid argument for make_date: invalid calendar date"},
      {"make_timestamp(2024, 3, 10, 15, 4, 5.5:Double)", "Timestamp(2024-03-10 15:04:05.500)"},
      {"make_interval()", "Interval(0 months 0 days 0 microseconds)"},
      {"make_interval(1, 2, 1, 3, 4, 5, 6.5:Double)",
       "Interval(14 months 10 days 14706500000 microseconds)"},
      {"make_interval(0, 1.5:Double)",
       "evaluation error: type mismatch: expected Integer, got Double in make_interval"},
      {"make_interval(0, 0, 0, 3000000000:BigInt)",
       "evaluation error: invalid argument for make_interval: days overflow"},
      {"extract('DOW', CAST('2024-03-10 00:00:00' AS Timestamp))", "Double(0)"},
      {"extract('isodow', CAST('2024-03-10 00:00:00' AS Timestamp))", "Double(7)"},
      {"extract('second', CAST('2024-03-10 12:34:56.25' AS Timestamp))", "Double(56.25)"},
      {"extract('millisecond', CAST('2024-03-10 12:34:56.25' AS Timestamp))", "Double(56250)"},
      {"extract('epoch', CAST('1969-12-31 23:59:59.5' AS Timestamp))", "Double(-0.5)"},
      {"extract('week', CAST('2021-01-03 00:00:00' AS Timestamp))", "Double(53)"},
      {"date_part('Fortnight', CAST('2024-03-10 00:00:00' AS Timestamp))",
       "evaluation error: invalid argument for date_part: unsupported date part 'Fortnight'"},
      {"extract('year', CAST('2024-03-10' AS Date))",
       "evaluation error: type mismatch: expected Timestamp, got Date"},
      {"date_trunc('quarter', CAST('2024-08-15 10:00:00' AS Timestamp))",
       "Timestamp(2024-07-01 00:00:00)"},
      {"date_trunc('WEEK', CAST('2024-03-10 10:00:00' AS Timestamp))",
       "Timestamp(2024-03-04 00:00:00)"},
      {"date_trunc('decade', CAST('2024-03-10 10:00:00' AS Timestamp))",
       "evaluation error: invalid argument for date_trunc: unsupported unit 'decade'"},
      {"unixepoch(CAST('1969-12-31 23:59:59.5' AS Timestamp))", "BigInt(-1)"},
      {"julianday(CAST('1970-01-01 00:00:00' AS Timestamp))", "Double(2440587.5)"},
      {"datetime('2024-03-10 15:30:00', ' START OF DAY ')", "Timestamp(2024-03-10 00:00:00)"},
      {"datetime('2024-03-10 15:30:00', '+1 day')", "Timestamp(2024-03-11 15:30:00)"},
      {"datetime(true)",
       "evaluation error: invalid argument for datetime: unsupported Boolean input"},
      {"datetime('2024-03-10 15:30:00', NULL)", "NULL"},
      {"date_add(CAST('2024-01-31' AS Date), CAST('1 month' AS Interval))", "Date(2024-02-29)"},
      {"age(CAST('2024-03-10 00:00:00' AS Timestamp), CAST('2024-03-09 00:00:00' AS Timestamp))",
       "Interval(0 months 0 days 86400000000 microseconds)"},
      {"date('2024-03-10')", "Date(2024-03-10)"},
      {"time('12:00:01')", "Time(12:00:01.000000)"},
  };
  // Unit names ignore case, and the datetime modifier also ignores spaces round it; a NULL
  // modifier makes the whole result NULL.
  expect_all(date_time);
}

TEST(ScalarFamilies, patterns) {
  // Field words such as YYYY and % codes can share one pattern ('DD/MM/YYYY %A'), but 'yyyy' in
  // lower case is copied out as plain text. %s rounds down, so 1.75 s before 1970 gives -2.
  // to_timestamp refuses a date without a time, yet hours and minutes are enough and the seconds
  // become 0.
  static constexpr CallCase patterns[] = {
      {"to_char(CAST('2024-03-10 15:04:05.123456' AS Timestamp), 'YYYY-MM-DD HH24:MI:SS.US')",
       "Text(2024-03-10 15:04:05.123456)"},
      {"to_char(CAST('2024-03-10 15:04:05.123456' AS Timestamp), 'DD/MM/YYYY %A')",
       "Text(10/03/2024 Sunday)"},
      {"to_char(CAST('2024-03-10 15:04:05.123456' AS Timestamp), 'yyyy')", "Text(yyyy)"},
      {"strftime('%Y-%m-%dT%H:%M:%S%.f', CAST('1969-12-31 23:59:58.25' AS Timestamp))",
       "Text(1969-12-31T23:59:58.250)"},
      {"strftime('%s', CAST('1969-12-31 23:59:58.25' AS Timestamp))", "Text(-2)"},
      {"strftime('%Q', CAST('2024-03-10 15:04:05.123456' AS Timestamp))",
       "evaluation error: invalid argument for strftime: invalid format string"},
      {"to_date('2024-03-10', '%Q')",
       "evaluation error: invalid argument for to_date: bad or unsupported format string"},
      {"to_date('10/03/2024', 'DD/MM/YYYY')", "Date(2024-03-10)"},
      {"to_date('2024-02-30', 'YYYY-MM-DD')",
       "evaluation error: invalid argument for to_date: input is out of range"},
      {"to_date('2024-03-10 extra', 'YYYY-MM-DD')",
       "evaluation error: invalid argument for to_date: trailing input"},
      {"to_date('2024-03', 'YYYY-MM-DD')",
       "evaluation error: invalid argument for to_date: premature end of input"},
      {"to_timestamp('2024-03-10', 'YYYY-MM-DD')",
       "evaluation error: invalid argument for to_timestamp: input is not enough for unique date "
       "and time"},
      {"to_timestamp('2024-03-10 15:04', 'YYYY-MM-DD HH24:MI')", "Timestamp(2024-03-10 15:04:00)"},
      {"to_timestamp('1710083045', '%s')", "Timestamp(2024-03-10 15:04:05)"},
      {"to_timestamp('x', '%Q')",
       "evaluation error: invalid argument for to_timestamp: invalid format string"},
      {"to_timestamp(0)", "Timestamp(1970-01-01 00:00:00)"},
      {"to_timestamp(1.5:Double)", "Timestamp(1970-01-01 00:00:01.500)"},
      {"to_timestamp(0.0000025:Double)", "Timestamp(1970-01-01 00:00:00.000003)"},
      {"to_timestamp(9223372036855:BigInt)", "evaluation error: integer overflow"},
      {"to_timestamp(1e300:Double)", "evaluation error: integer overflow"},
      {"to_timestamp(true)",
       "evaluation error: type mismatch: expected Numeric or Text, got Boolean"},
  };
  // For numbers, to_timestamp counts seconds and rounds to microseconds: 2.5 microseconds give 3,
  // unlike make_time, which cuts. 9223372036855 s is 9223372036855000000 microseconds, just above
  // the int64 limit of 9223372036854775807, hence the overflow error.
  expect_all(patterns);
}

TEST(ScalarFamilies, statement_clock) {
  const int64_t t = 1710083045123456;  // 2024-03-10 15:04:05.123456
  // The pin and each RowContext below carry the same instant, so the expected texts hold whichever
  // of the two a call reads.
  StatementTimeGuard pinned(t);
  // Precision 0 drops the fraction and 3 leaves .123; no argument gives all six digits, and a NULL
  // precision gives NULL.
  const std::vector<TypedExpr> exprs = {call("now", {}),
                                        call("current_timestamp", {num("0")}),
                                        call("current_timestamp", {num("3")}),
                                        call("current_date", {}),
                                        call("current_time", {}),
                                        call("now", {null_lit()})};
  // Matched to exprs by index, so both lists must keep the same order and length.
  const std::vector<std::string> expected = {"Timestamp(2024-03-10 15:04:05.123456)",
                                             "Timestamp(2024-03-10 15:04:05)",
                                             "Timestamp(2024-03-10 15:04:05.123)",
                                             "Date(2024-03-10)",
                                             "Time(15:04:05.123456)",
                                             "NULL"};
  // One instant for every row of the statement.
  for (int row = 0; row < 3; ++row) {
    for (size_t i = 0; i < exprs.size(); ++i) {
      EXPECT_EQ(run_call(exprs[i], t), expected[i]);
    }
  }
  // now gives this message too, with current_timestamp in it, though it was called by another
  // name.
  const std::string bad =
      "evaluation error: invalid argument for current_timestamp: precision "
      "must be between 0 and 6";
  RowContext ctx{{}, t};
  EXPECT_EQ(evaluate_expr(call("current_timestamp", {num("7")}), ctx).error().message(), bad);
  EXPECT_EQ(evaluate_expr(call("now", {num("-1")}), ctx).error().message(), bad);
  EXPECT_EQ(evaluate_expr(call("now", {dbl("2.5")}), ctx).error().message(),
            "evaluation error: type mismatch: expected Integer, got Double");
  // With one argument, age subtracts the clock from the argument: a time before now gives a
  // negative interval. The two-argument call in the date-time table is positive, its first
  // argument being the later one. Only the sign is checked here.
  auto age = evaluate_expr(call("age", {ts("2024-03-09 00:00:00")}), ctx);
  ASSERT_TRUE(age);
  EXPECT_LT(age->get<SqlValueKind::Interval>().micros, 0);
}

// 9007199254740993 is 2^53 + 1. Against another BIGINT it compares exactly; against a DOUBLE it is
// rounded to 2^53, so nullif finds the two equal and returns NULL. greatest and least return the
// common kind, not the winner's own: greatest(3, 2:BigInt) is BigInt(3).
TEST(ScalarFamilies, conditionals) {
  // (1 / 0):Integer is a probe: it fails as soon as it is evaluated. coalesce, ifnull and iif thus
  // show that they skip the arguments they do not need, while nullif evaluates both. An iif
  // condition of NULL counts as false.
  static constexpr CallCase conditionals[] = {
      {"coalesce(NULL, 1, (1 / 0):Integer)", "Integer(1)"},
      {"coalesce(NULL, NULL)", "NULL"},
      {"coalesce((1 / 0):Integer, 1)", "evaluation error: division by zero"},
      {"ifnull('a', (1 / 0):Integer)", "Text(a)"},
      {"ifnull(NULL, 'x')", "Text(x)"},
      {"iif(true, 'a', (1 / 0):Integer)", "Text(a)"},
      {"iif(false, (1 / 0):Integer, 'b')", "Text(b)"},
      {"iif(NULL, 1, 2)", "Integer(2)"},
      {"nullif(1, 1.0:Double)", "NULL"},
      {"nullif('a', 'a')", "NULL"},
      {"nullif('a', 'b')", "Text(a)"},
      {"nullif(NULL, 1)", "NULL"},
      {"nullif(1, NULL)", "Integer(1)"},
      {"nullif(9007199254740993:BigInt, 9007199254740992:BigInt)", "BigInt(9007199254740993)"},
      {"nullif(9007199254740993:BigInt, 9007199254740992:Double)", "NULL"},
      {"nullif(1, (1 / 0):Integer)", "evaluation error: division by zero"},
      {"greatest(1, NULL, 3)", "Integer(3)"},
      {"greatest(NULL, NULL)", "NULL"},
      {"least(2, 1.5:Double)", "Double(1.5)"},
      {"greatest(3, 3.0:Double)", "Double(3)"},
      {"greatest(3, 2:BigInt)", "BigInt(3)"},
      {"greatest(9007199254740993:BigInt, 9007199254740992:BigInt)", "BigInt(9007199254740993)"},
      {"least(9007199254740993:BigInt, 9007199254740992:BigInt)", "BigInt(9007199254740992)"},
      {"greatest(pow(-1, 0.5:Double):Double, 1)",
       "evaluation error: type mismatch: expected Comparable numeric values, got Double vs "
       "Integer"},
      {"greatest(pow(-1, 0.5:Double):Double)", "Double(NaN)"},
      {"typeof(NULL)", "Text(null)"},
      {"typeof(1)", "Text(integer)"},
      {"pg_typeof(NULL)", "Text(unknown)"},
      {"pg_typeof(1:Double)", "Text(double precision)"},
      {"pg_typeof(CAST('1' AS Float))", "Text(real)"},
      {"quote(NULL)", "Text(NULL)"},
      {"quote('it''s')", "Text('it''s')"},
      {"quote(true)", "Text(1)"},
      {"quote(1.0:Double)", "Text(1)"},
      {"quote(0.1:Double)", "Text(0.1)"},
      {"quote(CAST('0.1' AS Float))", "Text(0.1)"},
      {"quote(unhex('00ff'))", "Text(X'00ff')"},
      {"quote(CAST('2024-03-10' AS Date))", "Text('Date')"},
  };
  // NaN from pow(-1, 0.5) cannot be ordered, so greatest fails on it beside another value; alone
  // it comes back as it is. quote prints a FLOAT by its own short digits, 0.1, not those of the
  // widened double.
  expect_all(conditionals);
}

// Function names are looked up without regard to case (ABS, Lower). ABS(-2147483648) fails because
// 2147483648 does not fit INTEGER.
TEST(ScalarFamilies, math_and_strings_through_the_registry) {
  // The octal escapes are UTF-8 bytes; a hex escape before the e in the upper() case would take
  // that e as a further digit. Upper-casing turns one letter into two there, and lower-casing the
  // Greek word gives the final form of sigma at its end.
  static constexpr CallCase math_and_strings[] = {
      {"ABS(-2147483648)", "evaluation error: integer overflow"},
      {"abs(-9007199254740993:BigInt)", "BigInt(9007199254740993)"},
      {"round(15, -1)", "Integer(20)"},
      {"mod(7, 2.4:Double)", "Double(2.2)"},
      {"mod(7, 0)", "NULL"},
      {"upper('stra\303\237e')", "Text(STRASSE)"},
      {"Lower('\316\237\316\224\316\237\316\243')", "Text(οδος)"},
      {"concat_ws(',', 'a', NULL, 'b')", "Text(a,b)"},
      {"substr(NULL, 'x')", "NULL"},
      {R"(regexp_replace('john smith', '(\w+) (\w+)', '$2 $1'))", "Text(smith john)"},
      {"md5('')", "Text(d41d8cd98f00b204e9800998ecf8427e)"},
      {"decode('YWJ', 'base64')",
       "evaluation error: invalid argument for decode: base64 must be padded and contain no "
       "whitespace"},
  };
  // mod(7, 2.4) is 7 - 2 * 2.4 = 2.2, and a zero divisor gives NULL where / gives an error. round
  // with -1 works on tens: 15 becomes 20. substr returns NULL for a NULL text although 'x' is no
  // position. Padded base64 comes in groups of four, so the three characters YWJ are refused.
  expect_all(math_and_strings);
}

}  // namespace
}  // namespace morvel::sql::eval_test
