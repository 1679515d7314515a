/*
 * Pins SqlValue's variant numbers, type names and copying, and the text made from decimals, days,
 * clock times and intervals. The formatters take plain counts (a coefficient with a scale, days
 * since 1970-01-01, microseconds since midnight). Those for dates and times return nullopt out of
 * range, so each range is tried at its last good value and one step beyond.
 */
#include "sql/values/sql_value.h"

#include <gtest/gtest.h>

namespace morvel::sql {
namespace {

TEST(SqlValue, variant_numbers_and_type_names) {
  EXPECT_EQ(SqlValue().kind(), SqlValueKind::Null);
  EXPECT_EQ(SqlValue::date(1).kind(), SqlValueKind::Date);
  // Kinds are pinned by number here, so inserting or reordering kinds ahead of 11 or 17 fails the
  // test.
  EXPECT_EQ(static_cast<int>(SqlValue::time(1).kind()), 11);
  EXPECT_EQ(static_cast<int>(SqlValue::structure({}).kind()), 17);
  EXPECT_EQ(SqlValue::timestamp(5).type_name(), "Timestamp");
  EXPECT_EQ(SqlValue::big_int(5).type_name(), "BigInt");
  EXPECT_EQ(SqlValue::json(JsonValue()).type_name(), "Json");
  EXPECT_EQ(sql_value_type_name(SqlValueKind::Interval), "Interval");
  // Variants with the same payload width stay apart.
  EXPECT_NE(SqlValue::integer(3).kind(), SqlValue::date(3).kind());
  EXPECT_EQ(SqlValue::date(19000).get<SqlValueKind::Date>(), 19000);
}

TEST(SqlValue, copies_own_nested_payloads) {
  SqlValue a = SqlValue::array({SqlValue::text("x"), SqlValue::null()});
  SqlValue b = a;
  // Writes through the copy: if b shared a's elements, a would now read "y".
  b.get<SqlValueKind::Array>()[0] = SqlValue::text("y");
  EXPECT_EQ(a.get<SqlValueKind::Array>()[0].get<SqlValueKind::Text>(), "x");
}

TEST(FormatDecimal, edge_cases) {
  // Shifted as unsigned and then cast, which gives -2^127. Its magnitude does not fit in a signed
  // __int128, so a formatter that simply negated the coefficient would overflow.
  const __int128 min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  struct Case {
    __int128 coefficient;
    uint8_t scale;
    std::string text;
  } const cases[] = {
      {0, 0, "0"},
      {0, 3, "0.000"},
      {5, 1, "0.5"},
      {-5, 3, "-0.005"},
      {12345, 2, "123.45"},
      {-12345, 5, "-0.12345"},
      {150, 2, "1.50"},
      {100, 0, "100"},
      {-1, 0, "-1"},
      {min, 0, "-170141183460469231731687303715884105728"},
      {min, 39, "-0.170141183460469231731687303715884105728"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_decimal(DecimalValue{c.coefficient, c.scale}), c.text);
  }
  // The scale may exceed the number of digits a coefficient can have: "0." plus 39 zeros plus "7"
  // makes 2 + 39 + 1 = 42 characters.
  const std::string long_text = format_decimal(DecimalValue{7, 40});
  EXPECT_EQ(long_text.size(), 42u);
  EXPECT_EQ(long_text, "0." + std::string(39, '0') + "7");
}

TEST(DateText, calendar_days_and_range) {
  EXPECT_EQ(date_text(0), "1970-01-01");
  EXPECT_EQ(date_text(-1), "1969-12-31");
  EXPECT_EQ(date_text(19000), "2022-01-08");
  EXPECT_EQ(date_text(11016), "2000-02-29");
  EXPECT_EQ(date_text(-719528), "0000-01-01");
  EXPECT_EQ(date_text(2932896), "9999-12-31");
  // The int32 extremes must give nullopt, not wrap round to a plausible year.
  EXPECT_EQ(date_text(-2147483648), std::nullopt);
  EXPECT_EQ(date_text(2147483647), std::nullopt);
  // Last representable year, then one day past it.
  EXPECT_EQ(date_text(95026236), "+262142-12-31");
  EXPECT_EQ(date_text(95026237), std::nullopt);
  EXPECT_EQ(date_text(-96465292), "-262143-01-01");
  EXPECT_EQ(date_text(-96465293), std::nullopt);
}

TEST(DateText, civil_dates_round_trip_day_by_day) {
  // Consecutive days advance the calendar by exactly one day across leap years and eras.
  CivilDate prev = civil_from_days(-800000);
  // 800000 days each way covers more than five 400-year cycles of 146097 days and reaches negative
  // years.
  for (int64_t d = -799999; d < 800000; ++d) {
    const CivilDate c = civil_from_days(d);
    const bool next_day = c.year == prev.year && c.month == prev.month && c.day == prev.day + 1;
    const bool next_month = c.year == prev.year && c.month == prev.month + 1 && c.day == 1;
    const bool next_year =
        c.year == prev.year + 1 && c.month == 1 && c.day == 1 && prev.month == 12 && prev.day == 31;
    ASSERT_TRUE(next_day || next_month || next_year) << d;
    prev = c;
  }
}

TEST(TimeText, clock_range) {
  EXPECT_EQ(time_text(0), "00:00:00.000000");
  EXPECT_EQ(time_text(86399999999), "23:59:59.999999");
  // 3723000004 is 3723 seconds and 4 microseconds, and 3723 = 3600 + 2 * 60 + 3.
  EXPECT_EQ(time_text(3723000004), "01:02:03.000004");
  EXPECT_EQ(time_text(86400000000), std::nullopt);
  EXPECT_EQ(time_text(-1), std::nullopt);
}

// Units never carry into each other: 14 months stays 14 months, each count keeps its own sign, and
// the unit names stay plural even for 1.
TEST(IntervalText, counts_as_given) {
  EXPECT_EQ(interval_text({1, -2, 3}), "1 months -2 days 3 microseconds");
  EXPECT_EQ(interval_text({0, 0, 0}), "0 months 0 days 0 microseconds");
  EXPECT_EQ(interval_text({14, -3, 500}), "14 months -3 days 500 microseconds");
}

}  // namespace
}  // namespace morvel::sql
