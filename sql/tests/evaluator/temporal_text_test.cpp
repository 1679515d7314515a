// Text forms of dates, times, timestamps and intervals: readers, writers and their refusals.
#include "sql/functions/temporal_text.h"

#include <gtest/gtest.h>

#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql::eval_test {
namespace {

std::string as(const std::string& text, K k) {
  auto r = cast_value(SqlValue::text(text), ty(k));
  if (!r) return r.error().message();
  return show(*r);
}

std::string interval(const std::string& text) {
  auto r = cast_text_to_interval(text);
  if (!r) return r.error().message();
  return fmt::format("{{{}, {}, {}}}", r->months, r->days, r->micros);
}

int64_t micros_of(int64_t y, unsigned m, unsigned d, int64_t secs, int64_t us = 0) {
  return (days_from_civil(y, m, d) * 86400 + secs) * 1000000 + us;
}

TEST(TemporalText, dates) {
  EXPECT_EQ(as("2024-02-29", K::Date), "Date(2024-02-29)");
  EXPECT_EQ(as(" 2024-1-5 ", K::Date), "Date(2024-01-05)");
  for (const char* bad : {"2023-02-29", "20240105", "2024-13-01", "2024-01-01x", "+262143-01-01",
                          "-262144-12-31", "+99999999999999999999-01-01"}) {
    EXPECT_EQ(as(bad, K::Date), "evaluation error: cannot cast Text to DATE: invalid date text")
        << bad;
  }
  EXPECT_EQ(as("+262142-12-31", K::Date), "Date(+262142-12-31)");
  EXPECT_EQ(as("-262143-01-01", K::Date), "Date(-262143-01-01)");
  EXPECT_EQ(as("-0001-03-01", K::Date), "Date(-0001-03-01)");
  EXPECT_EQ(cast_value(SqlValue::date(INT32_MAX), ty(K::Text)).error().message(),
            "evaluation error: cannot cast Date to TEXT: date is out of range");
}

TEST(TemporalText, timestamps) {
  auto t = cast_value(SqlValue::text("2024-01-05 10:20:30.1234567"), ty(K::Timestamp));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->get<SqlValueKind::Timestamp>(), micros_of(2024, 1, 5, 37230, 123456));
  for (const char* bad : {"2024-01-05T10:20:30", "2024-01-05", "2024-01-05 10:20:30 ",
                          "1704067200000000", "+262143-01-01 00:00:00"}) {
    EXPECT_EQ(as(bad, K::Timestamp),
              "evaluation error: cannot cast Text to TIMESTAMP: invalid timestamp text")
        << bad;
  }
  // Timestamps keep the leap second: it reads as the next second.
  auto leap = cast_value(SqlValue::text("2016-12-31 23:59:60"), ty(K::Timestamp));
  ASSERT_TRUE(leap.has_value());
  EXPECT_EQ(leap->get<SqlValueKind::Timestamp>(), micros_of(2017, 1, 1, 0));
  EXPECT_EQ(show(*cast_value(SqlValue::integer(1000000), ty(K::Timestamp))), "Timestamp(1000000)");
  EXPECT_EQ(cast_value(SqlValue::float64(1.5), ty(K::Timestamp)).error().message(),
            "evaluation error: cannot cast Double to TIMESTAMP: non-integral or out-of-range "
            "numeric value");
  // One microsecond before 1970 falls on 1969-12-31 at 23:59:59.999999.
  EXPECT_EQ(show(*cast_value(SqlValue::timestamp(-1), ty(K::Date))), "Date(1969-12-31)");
  EXPECT_EQ(show(*cast_value(SqlValue::timestamp(-1), ty(K::Time))), "Time(23:59:59.999999)");
}

TEST(TemporalText, times) {
  EXPECT_EQ(as("1:2:3", K::Time), "Time(01:02:03.000000)");
  EXPECT_EQ(as("12:30", K::Time), "evaluation error: cannot cast Text to TIME: invalid time text");
  EXPECT_EQ(as("12:30:00.1234567", K::Time),
            "evaluation error: cannot cast Text to TIME: time precision exceeds microseconds");
  // A TIME of 24:00:00 could never be written back: the leap second at the end of the day is
  // refused.
  EXPECT_EQ(as("23:59:60", K::Time),
            "evaluation error: cannot cast Text to TIME: invalid time text");
  EXPECT_EQ(as("24:00:00", K::Time),
            "evaluation error: cannot cast Text to TIME: invalid time text");
  EXPECT_EQ(as(" 23:59:59.999999 ", K::Time), "Time(23:59:59.999999)");
}

TEST(TemporalText, intervals) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"1 year 2 months 3 days 04:05:06.5", "{14, 3, 14706500000}"},
      {"-01:30:00", "{0, 0, -5400000000}"},
      {"1.5 seconds", "{0, 0, 1500000}"},
      {"1 day 2 days", "{0, 3, 0}"},
      {"2 WEEKS 1 Hour", "{0, 14, 3600000000}"},
      {"-0.0000005 second", "{0, 0, -1}"},
      {"", "{0, 0, 0}"},
      {"1.5 days", "evaluation error: cannot cast Text to INTERVAL: invalid interval text"},
      {"3 fortnights", "evaluation error: cannot cast Text to INTERVAL: invalid interval unit"},
      {"5", "evaluation error: cannot cast Text to INTERVAL: invalid interval text"},
      {"1 ms", "evaluation error: cannot cast Text to INTERVAL: invalid interval unit"},
      {"3000000000 days", "evaluation error: integer overflow"},
      {"178956971 years", "evaluation error: integer overflow"},
      {"1e300 seconds", "evaluation error: cannot cast Text to INTERVAL: interval is out of range"},
      {"1:2", "evaluation error: cannot cast Text to TIME: invalid time text"},
  };
  for (const auto& c : cases) EXPECT_EQ(interval(c.text), c.expected) << c.text;
  // The written text reads back to the same value.
  const std::string text = interval_text(IntervalValue{1, 2, 3});
  EXPECT_EQ(text, "1 months 2 days 3 microseconds");
  EXPECT_EQ(interval(text), "{1, 2, 3}");
  EXPECT_EQ(interval(interval_text(IntervalValue{INT32_MIN, -5, INT64_MIN})),
            fmt::format("{{{}, -5, {}}}", INT32_MIN, INT64_MIN));
}

}  // namespace
}  // namespace morvel::sql::eval_test
