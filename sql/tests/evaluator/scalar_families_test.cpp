// The string, math, date-time, conditional and hash families reached through the evaluator and
// the registry: calls written as typed expressions, results shown as "<Kind>(<text>)".
#include <gtest/gtest.h>

#include "common/calendar.h"
#include "sql/functions/datetime_pattern.h"
#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql::eval_test {
namespace {

TypedExpr ts(std::string text) { return cast_to(str(std::move(text)), ty(K::Timestamp)); }
TypedExpr dt(std::string text) { return cast_to(str(std::move(text)), ty(K::Date)); }
TypedExpr dbl(std::string text) { return num(std::move(text), K::Double); }
TypedExpr big(std::string text) { return num(std::move(text), K::BigInt); }
TypedExpr div0() { return bin(ast::BinaryOperator::Div, num("1"), num("0"), ty(K::Integer)); }

struct CallCase {
  TypedExpr expr;
  std::string expected;
};

// run() with timestamps written out: "Timestamp(2024-03-10 15:04:05.500)".
std::string run_call(const TypedExpr& e, int64_t statement_time = 0) {
  RowContext ctx{{}, statement_time};
  auto r = evaluate_expr(e, ctx);
  if (!r) return r.error().message();
  if (const auto* t = r->get_if<SqlValueKind::Timestamp>()) {
    auto text = format_with_pattern(*t, "%F %T%.f");
    return "Timestamp(" + (text ? *text : std::string("?")) + ")";
  }
  return show(*r);
}

void expect_all(const std::vector<CallCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(run_call(c.expr), c.expected) << c.expected;
}

TEST(ScalarFamilies, date_time_functions) {
  expect_all({
      {call("make_date", {num("2024"), num("2"), num("29")}), "Date(2024-02-29)"},
      {call("make_date", {num("2023"), num("2"), num("29")}),
       "evaluation error: invalid argument for make_date: invalid calendar date"},
      {call("make_date", {num("2024"), num("-1"), num("1")}),
       "evaluation error: invalid argument for make_date: month is out of range"},
      {call("make_date", {num("2024"), num("13"), num("1")}),
       "evaluation error: invalid argument for make_date: invalid calendar date"},
      {call("make_time", {num("23"), num("59"), dbl("59.9999999")}), "Time(23:59:59.999999)"},
      {call("make_time", {num("24"), num("0"), num("0")}),
       "evaluation error: invalid argument for make_time: invalid time"},
      {call("make_time", {num("12"), num("0"), num("60")}),
       "evaluation error: invalid argument for make_time: second is out of range"},
      {call("make_timestamp", {num("2024"), num("2"), num("30"), num("0"), num("0"), num("0")}),
       "evaluation error: invalid argument for make_date: invalid calendar date"},
      {call("make_timestamp", {num("2024"), num("3"), num("10"), num("15"), num("4"), dbl("5.5")}),
       "Timestamp(2024-03-10 15:04:05.500)"},
      {call("make_interval", {}), "Interval(0 months 0 days 0 microseconds)"},
      {call("make_interval",
            {num("1"), num("2"), num("1"), num("3"), num("4"), num("5"), dbl("6.5")}),
       "Interval(14 months 10 days 14706500000 microseconds)"},
      {call("make_interval", {num("0"), dbl("1.5")}),
       "evaluation error: type mismatch: expected Integer, got Double in make_interval"},
      {call("make_interval", {num("0"), num("0"), num("0"), big("3000000000")}),
       "evaluation error: invalid argument for make_interval: days overflow"},
      {call("extract", {str("DOW"), ts("2024-03-10 00:00:00")}), "Double(0)"},
      {call("extract", {str("isodow"), ts("2024-03-10 00:00:00")}), "Double(7)"},
      {call("extract", {str("second"), ts("2024-03-10 12:34:56.25")}), "Double(56.25)"},
      {call("extract", {str("millisecond"), ts("2024-03-10 12:34:56.25")}), "Double(56250)"},
      {call("extract", {str("epoch"), ts("1969-12-31 23:59:59.5")}), "Double(-0.5)"},
      {call("extract", {str("week"), ts("2021-01-03 00:00:00")}), "Double(53)"},
      {call("date_part", {str("Fortnight"), ts("2024-03-10 00:00:00")}),
       "evaluation error: invalid argument for date_part: unsupported date part 'Fortnight'"},
      {call("extract", {str("year"), dt("2024-03-10")}),
       "evaluation error: type mismatch: expected Timestamp, got Date"},
      {call("date_trunc", {str("quarter"), ts("2024-08-15 10:00:00")}),
       "Timestamp(2024-07-01 00:00:00)"},
      {call("date_trunc", {str("WEEK"), ts("2024-03-10 10:00:00")}),
       "Timestamp(2024-03-04 00:00:00)"},
      {call("date_trunc", {str("decade"), ts("2024-03-10 10:00:00")}),
       "evaluation error: invalid argument for date_trunc: unsupported unit 'decade'"},
      {call("unixepoch", {ts("1969-12-31 23:59:59.5")}), "BigInt(-1)"},
      {call("julianday", {ts("1970-01-01 00:00:00")}), "Double(2440587.5)"},
      {call("datetime", {str("2024-03-10 15:30:00"), str(" START OF DAY ")}),
       "Timestamp(2024-03-10 00:00:00)"},
      {call("datetime", {str("2024-03-10 15:30:00"), str("+1 day")}),
       "Timestamp(2024-03-11 15:30:00)"},
      {call("datetime", {boolean(true)}),
       "evaluation error: invalid argument for datetime: unsupported Boolean input"},
      {call("datetime", {str("2024-03-10 15:30:00"), null_lit()}), "NULL"},
      {call("date_add", {dt("2024-01-31"), cast_to(str("1 month"), ty(K::Interval))}),
       "Date(2024-02-29)"},
      {call("age", {ts("2024-03-10 00:00:00"), ts("2024-03-09 00:00:00")}),
       "Interval(0 months 0 days 86400000000 microseconds)"},
      {call("date", {str("2024-03-10")}), "Date(2024-03-10)"},
      {call("time", {str("12:00:01")}), "Time(12:00:01.000000)"},
  });
}

TEST(ScalarFamilies, patterns) {
  const TypedExpr t = ts("2024-03-10 15:04:05.123456");
  expect_all({
      {call("to_char", {t, str("YYYY-MM-DD HH24:MI:SS.US")}), "Text(2024-03-10 15:04:05.123456)"},
      {call("to_char", {t, str("DD/MM/YYYY %A")}), "Text(10/03/2024 Sunday)"},
      {call("to_char", {t, str("yyyy")}), "Text(yyyy)"},
      {call("strftime", {str("%Y-%m-%dT%H:%M:%S%.f"), ts("1969-12-31 23:59:58.25")}),
       "Text(1969-12-31T23:59:58.250)"},
      {call("strftime", {str("%s"), ts("1969-12-31 23:59:58.25")}), "Text(-2)"},
      {call("strftime", {str("%Q"), t}),
       "evaluation error: invalid argument for strftime: invalid format string"},
      {call("to_date", {str("2024-03-10"), str("%Q")}),
       "evaluation error: invalid argument for to_date: bad or unsupported format string"},
      {call("to_date", {str("10/03/2024"), str("DD/MM/YYYY")}), "Date(2024-03-10)"},
      {call("to_date", {str("2024-02-30"), str("YYYY-MM-DD")}),
       "evaluation error: invalid argument for to_date: input is out of range"},
      {call("to_date", {str("2024-03-10 extra"), str("YYYY-MM-DD")}),
       "evaluation error: invalid argument for to_date: trailing input"},
      {call("to_date", {str("2024-03"), str("YYYY-MM-DD")}),
       "evaluation error: invalid argument for to_date: premature end of input"},
      {call("to_timestamp", {str("2024-03-10"), str("YYYY-MM-DD")}),
       "evaluation error: invalid argument for to_timestamp: input is not enough for unique date "
       "and time"},
      {call("to_timestamp", {str("2024-03-10 15:04"), str("YYYY-MM-DD HH24:MI")}),
       "Timestamp(2024-03-10 15:04:00)"},
      {call("to_timestamp", {str("1710083045"), str("%s")}), "Timestamp(2024-03-10 15:04:05)"},
      {call("to_timestamp", {str("x"), str("%Q")}),
       "evaluation error: invalid argument for to_timestamp: invalid format string"},
      {call("to_timestamp", {num("0")}), "Timestamp(1970-01-01 00:00:00)"},
      {call("to_timestamp", {dbl("1.5")}), "Timestamp(1970-01-01 00:00:01.500)"},
      {call("to_timestamp", {dbl("0.0000025")}), "Timestamp(1970-01-01 00:00:00.000003)"},
      {call("to_timestamp", {big("9223372036855")}), "evaluation error: integer overflow"},
      {call("to_timestamp", {dbl("1e300")}), "evaluation error: integer overflow"},
      {call("to_timestamp", {boolean(true)}),
       "evaluation error: type mismatch: expected Numeric or Text, got Boolean"},
  });
}

TEST(ScalarFamilies, statement_clock) {
  const int64_t t = 1710083045123456;  // 2024-03-10 15:04:05.123456
  StatementTimeGuard pinned(t);
  const std::vector<TypedExpr> exprs = {call("now", {}),
                                        call("current_timestamp", {num("0")}),
                                        call("current_timestamp", {num("3")}),
                                        call("current_date", {}),
                                        call("current_time", {}),
                                        call("now", {null_lit()})};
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
  const std::string bad =
      "evaluation error: invalid argument for current_timestamp: precision "
      "must be between 0 and 6";
  RowContext ctx{{}, t};
  EXPECT_EQ(evaluate_expr(call("current_timestamp", {num("7")}), ctx).error().message(), bad);
  EXPECT_EQ(evaluate_expr(call("now", {num("-1")}), ctx).error().message(), bad);
  EXPECT_EQ(evaluate_expr(call("now", {dbl("2.5")}), ctx).error().message(),
            "evaluation error: type mismatch: expected Integer, got Double");
  auto age = evaluate_expr(call("age", {ts("2024-03-09 00:00:00")}), ctx);
  ASSERT_TRUE(age);
  EXPECT_LT(age->get<SqlValueKind::Interval>().micros, 0);
}

TEST(ScalarFamilies, conditionals) {
  expect_all({
      {call("coalesce", {null_lit(), num("1"), div0()}), "Integer(1)"},
      {call("coalesce", {null_lit(), null_lit()}), "NULL"},
      {call("coalesce", {div0(), num("1")}), "evaluation error: division by zero"},
      {call("ifnull", {str("a"), div0()}), "Text(a)"},
      {call("ifnull", {null_lit(), str("x")}), "Text(x)"},
      {call("iif", {boolean(true), str("a"), div0()}), "Text(a)"},
      {call("iif", {boolean(false), div0(), str("b")}), "Text(b)"},
      {call("iif", {null_lit(), num("1"), num("2")}), "Integer(2)"},
      {call("nullif", {num("1"), dbl("1.0")}), "NULL"},
      {call("nullif", {str("a"), str("a")}), "NULL"},
      {call("nullif", {str("a"), str("b")}), "Text(a)"},
      {call("nullif", {null_lit(), num("1")}), "NULL"},
      {call("nullif", {num("1"), null_lit()}), "Integer(1)"},
      {call("nullif", {big("9007199254740993"), big("9007199254740992")}),
       "BigInt(9007199254740993)"},
      {call("nullif", {big("9007199254740993"), dbl("9007199254740992")}),
       "BigInt(9007199254740993)"},
      {call("nullif", {num("1"), div0()}), "evaluation error: division by zero"},
      {call("greatest", {num("1"), null_lit(), num("3")}), "Integer(3)"},
      {call("greatest", {null_lit(), null_lit()}), "NULL"},
      {call("least", {num("2"), dbl("1.5")}), "Double(1.5)"},
      {call("greatest", {num("3"), dbl("3.0")}), "Double(3)"},
      {call("greatest", {num("3"), big("2")}), "BigInt(3)"},
      {call("greatest", {big("9007199254740993"), big("9007199254740992")}),
       "BigInt(9007199254740993)"},
      {call("least", {big("9007199254740993"), big("9007199254740992")}),
       "BigInt(9007199254740992)"},
      {call("greatest", {call("pow", {num("-1"), dbl("0.5")}, ty(K::Double)), num("1")}),
       "evaluation error: type mismatch: expected Comparable numeric values, got Double vs "
       "Integer"},
      {call("greatest", {call("pow", {num("-1"), dbl("0.5")}, ty(K::Double))}), "Double(NaN)"},
      {call("typeof", {null_lit()}), "Text(null)"},
      {call("typeof", {num("1")}), "Text(integer)"},
      {call("pg_typeof", {null_lit()}), "Text(unknown)"},
      {call("pg_typeof", {dbl("1")}), "Text(double precision)"},
      {call("pg_typeof", {cast_to(str("1"), ty(K::Float))}), "Text(real)"},
      {call("quote", {null_lit()}), "Text(NULL)"},
      {call("quote", {str("it's")}), "Text('it''s')"},
      {call("quote", {boolean(true)}), "Text(1)"},
      {call("quote", {dbl("1.0")}), "Text(1)"},
      {call("quote", {dbl("0.1")}), "Text(0.1)"},
      {call("quote", {cast_to(str("0.1"), ty(K::Float))}), "Text(0.1)"},
      {call("quote", {call("unhex", {str("00ff")})}), "Text(X'00ff')"},
      {call("quote", {dt("2024-03-10")}), "Text('Date')"},
  });
}

TEST(ScalarFamilies, math_and_strings_through_the_registry) {
  expect_all({
      {call("ABS", {num("-2147483648")}), "evaluation error: integer overflow"},
      {call("abs", {big("-9007199254740993")}), "BigInt(9007199254740993)"},
      {call("round", {num("15"), num("-1")}), "Integer(20)"},
      {call("mod", {num("7"), dbl("2.4")}), "Double(2.2)"},
      {call("mod", {num("7"), num("0")}), "NULL"},
      {call("upper", {str("straße")}), "Text(STRASSE)"},
      {call("Lower", {str("ΟΔΟΣ")}), "Text(οδος)"},
      {call("concat_ws", {str(","), str("a"), null_lit(), str("b")}), "Text(a,b)"},
      {call("substr", {null_lit(), str("x")}), "NULL"},
      {call("regexp_replace", {str("john smith"), str("(\\w+) (\\w+)"), str("$2 $1")}),
       "Text(smith john)"},
      {call("md5", {str("")}), "Text(d41d8cd98f00b204e9800998ecf8427e)"},
      {call("decode", {str("YWJ"), str("base64")}),
       "evaluation error: invalid argument for decode: base64 must be padded and contain no "
       "whitespace"},
  });
}

}  // namespace
}  // namespace morvel::sql::eval_test
