// Properties against Python's decimal (ROUND_HALF_UP) and datetime modules: reference tables
// written by scripts/gen_evaluator_golden.py. Decimal arithmetic typed DECIMAL(p, s); day counts,
// date texts, and timestamp texts read and split, for years 1 to 9999.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sql/functions/binary_op.h"
#include "sql/functions/temporal_text.h"
#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql::eval_test {
namespace {

// A missing file gives an empty list and no error, so each caller first asserts a minimum line
// count; otherwise its loop would pass having tested nothing.
std::vector<std::string> reference_lines(const char* name) {
  const char* root = std::getenv("MORVEL_SOURCE_DIR");
  const std::string path =
      std::string(root != nullptr ? root : ".") + "/sql/tests/evaluator/data/" + name;
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Builds the value digit by digit from a decimal text with an optional leading minus: "-123" goes
// 1, 12, 123, then -123. It expects nothing but digits after the sign and a magnitude that fits
// 127 bits.
__int128 parse_i128(const std::string& s) {
  __int128 v = 0;
  const bool neg = s[0] == '-';
  for (size_t i = neg ? 1 : 0; i < s.size(); ++i) v = v * 10 + (s[i] - '0');
  return neg ? -v : v;
}

TEST(PythonReference, decimal_arithmetic_rounds_half_away_from_zero) {
  const auto lines = reference_lines("decimal_ops.txt");
  ASSERT_GE(lines.size(), 1000u) << "run with MORVEL_SOURCE_DIR set";
  for (const auto& line : lines) {
    std::istringstream in(line);
    // c1 and c2 are unscaled coefficients, read as text for parse_i128: 125 with scale 2 is 1.25.
    // p and s give the precision and scale of the result.
    std::string op, c1, c2, expected;
    int s1, s2, p, s;
    in >> op >> c1 >> s1 >> c2 >> s2 >> p >> s >> expected;
    const ast::BinaryOperator bop = op == "+"   ? ast::BinaryOperator::Add
                                    : op == "-" ? ast::BinaryOperator::Sub
                                    : op == "*" ? ast::BinaryOperator::Mul
                                                : ast::BinaryOperator::Div;
    const ResolvedType type =
        ResolvedType::decimal(static_cast<uint8_t>(p), static_cast<uint8_t>(s));
    auto r = evaluate_binary_op(bop, Dec(parse_i128(c1), static_cast<uint8_t>(s1)),
                                Dec(parse_i128(c2), static_cast<uint8_t>(s2)), &type);
    std::string got;
    if (!r) {
      const std::string m = r.error().message();
      // The two expected failures become the table's short words; any other message stays whole
      // and shows up in the mismatch.
      got = m == "evaluation error: integer overflow"   ? "overflow"
            : m == "evaluation error: division by zero" ? "div0"
                                                        : m;
    } else {
      const DecimalValue d = r->get<SqlValueKind::Decimal>();
      ASSERT_EQ(d.scale, s) << line;
      std::string digits;
      // Scale 0 prints the bare coefficient, as the table has it: 1.25 at scale 2 gives 125. The
      // scale was checked on its own above.
      format_decimal(d.coefficient, 0, digits);
      got = digits;
    }
    ASSERT_EQ(got, expected) << line;
  }
}

TEST(PythonReference, calendar_days_and_texts_for_years_1_to_9999) {
  const auto lines = reference_lines("calendar.txt");
  ASSERT_GE(lines.size(), 1000u) << "run with MORVEL_SOURCE_DIR set";
  for (const auto& line : lines) {
    std::istringstream in(line);
    int64_t days, micros;
    std::string date, ts_date, ts_time;
    in >> days >> date >> micros >> ts_date >> ts_time;
    const CivilDate c = civil_from_days(days);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), days) << line;
    // int32 is wide enough: years 1 to 9999 span -719162 to 2932896 days from 1970-01-01.
    ASSERT_EQ(date_text(static_cast<int32_t>(days)), date) << line;
    ASSERT_EQ(parse_date_text(date), days) << line;
    auto t = cast_to_timestamp(SqlValue::text(ts_date + " " + ts_time));
    ASSERT_TRUE(t.has_value()) << line;
    ASSERT_EQ(t->get<SqlValueKind::Timestamp>(), micros) << line;
    // Split back into the day and the time of day.
    auto d = cast_to_date(*t);
    ASSERT_EQ(d->get<SqlValueKind::Date>(), days) << line;
    // Before 1970 micros is negative, and a plain remainder by the day length would give a
    // negative time of day; the table's text holds the split to a time counted from midnight.
    auto tod = cast_to_time(*t);
    ASSERT_EQ(time_text(tod->get<SqlValueKind::Time>()), ts_time) << line;
  }
}

}  // namespace
}  // namespace morvel::sql::eval_test
