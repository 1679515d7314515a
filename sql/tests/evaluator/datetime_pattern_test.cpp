// The date-time pattern engine: token translation, every conversion's output, parse failures,
// round trips of formatted text back through parsing, and ISO weeks against Python's calendar.
#include "sql/functions/datetime_pattern.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace morvel::sql {
namespace {

// 2024-03-10 15:04:05.123456, a Sunday.
constexpr int64_t kSunday = 1710083045123456;

// Failures come back as their message inside angle brackets, so one string comparison checks
// either outcome. None of the formatted texts expected here starts with "<", so an error can't
// pass for output.
std::string fmt_at(int64_t t, std::string_view pattern) {
  auto r = format_with_pattern(t, pattern);
  return r ? *r : "<" + std::string(pattern_failure_message(r.error())) + ">";
}

TEST(DatetimePattern, token_translation) {
  // HH24 must be taken as one token, and US becomes %6f because the text keeps exactly six
  // fractional digits.
  EXPECT_EQ(translate_datetime_pattern("YYYY-MM-DD HH24:MI:SS.US"), "%Y-%m-%d %H:%M:%S.%6f");
  // The expected text is what results when MI is replaced first: "MIM" becomes "%MM", and the new
  // M then joins the old one as MM, giving "%%m". Changing the order of the replacements would
  // change this result.
  EXPECT_EQ(translate_datetime_pattern("MIM"), "%%m");
  // Tokens are case-sensitive, and spellings outside the translated set, here yyyy, HH12 and Mon,
  // stay literal text.
  EXPECT_EQ(translate_datetime_pattern("yyyy HH12 Mon"), "yyyy HH12 Mon");
  // Tokens are replaced inside words too: DD and SS are found within ADDRESS.
  EXPECT_EQ(translate_datetime_pattern("ADDRESS"), "A%dRE%S");
  EXPECT_EQ(fmt_at(kSunday, translate_datetime_pattern("YYYY-MM-DD HH24:MI:SS.US")),
            "2024-03-10 15:04:05.123456");
  // A percent conversion already in the pattern survives translation, so both notations can be
  // mixed in one pattern.
  EXPECT_EQ(fmt_at(kSunday, translate_datetime_pattern("DD/MM/YYYY %A")), "10/03/2024 Sunday");
}

TEST(DatetimePattern, every_conversion) {
  // The day is the 70th of 2024 (31 + 29 + 10), hence %j 070. The year starts on a Monday, so %U,
  // %W and %V all reach 10 on this Sunday and this table can't tell them apart. %f without a dot
  // counts nanoseconds, so 123456 microseconds print as 123456000, while %.f prints no more groups
  // of three digits than it needs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%Y", "2024"},
      {"%C", "20"},
      {"%y", "24"},
      {"%G", "2024"},
      {"%g", "24"},
      {"%m", "03"},
      {"%b", "Mar"},
      {"%h", "Mar"},
      {"%B", "March"},
      {"%d", "10"},
      {"%e", "10"},
      {"%a", "Sun"},
      {"%A", "Sunday"},
      {"%w", "0"},
      {"%u", "7"},
      {"%U", "10"},
      {"%W", "10"},
      {"%V", "10"},
      {"%j", "070"},
      {"%D", "03/10/24"},
      {"%x", "03/10/24"},
      {"%F", "2024-03-10"},
      {"%v", "10-Mar-2024"},
      {"%H", "15"},
      {"%k", "15"},
      {"%I", "03"},
      {"%l", " 3"},
      {"%p", "PM"},
      {"%P", "pm"},
      {"%M", "04"},
      {"%S", "05"},
      {"%f", "123456000"},
      {"%3f", "123"},
      {"%6f", "123456"},
      {"%9f", "123456000"},
      {"%.f", ".123456"},
      {"%.3f", ".123"},
      {"%.6f", ".123456"},
      {"%.9f", ".123456000"},
      {"%R", "15:04"},
      {"%T", "15:04:05"},
      {"%X", "15:04:05"},
      {"%r", "03:04:05 PM"},
      {"%c", "Sun Mar 10 15:04:05 2024"},
      {"%s", "1710083045"},
      {"%+", "2024-03-10T15:04:05.123456+00:00"},
      {"%z", "+0000"},
      {"%:z", "+00:00"},
      {"%::z", "+00:00:00"},
      {"%:::z", "+00"},
      {"%Z", "UTC"},
      {"%t", "\t"},
      {"%n", "\n"},
      {"%%", "%"},
      {"%-d", "10"},
      {"%-m", "3"},
      {"%_m", " 3"},
      {"%0e", "10"},
      {"a  b", "a  b"},
  };
  for (const auto& [pattern, expected] : cases)
    EXPECT_EQ(fmt_at(kSunday, pattern), expected) << pattern;
  // 0001-01-05 01:02:03, a Friday; fraction zero.
  const int64_t early = -62135247477000000;
  // A zero fraction makes %.f print nothing, not even the dot, which is why only the separating
  // space stands before the bar. %-j drops the padding of 005 and %_d pads with a space.
  EXPECT_EQ(fmt_at(early, "%Y %e %k %.f|%-j %_d %C"), "0001  5  1 |5  5 00");
  // Years below zero keep four digits after the sign.
  EXPECT_EQ(fmt_at(-62198755200000000, "%Y"), "-0001");  // -0001-01-01
  // Years above 9999 carry a plus sign, and %-Y removes padding but not that sign. The parser
  // needs the sign to read more than four digits.
  EXPECT_EQ(fmt_at(253402300800000000, "%Y %-Y"), "+10000 +10000");
  // Half a second before the epoch is split by rounding down: second -1 plus a fraction of .500,
  // not second 0 with a negative fraction. The clock fields follow the same split and show
  // 23:59:59 of the day before.
  EXPECT_EQ(fmt_at(-500000, "%s %.f %Y-%m-%d %T"), "-1 .500 1969-12-31 23:59:59");
  EXPECT_EQ(fmt_at(1000, "%.f"), ".001");
  // The refused patterns cover unknown letters, a percent sign or modifier with nothing after it,
  // padding modifiers on names and composites, fraction widths other than 3, 6 and 9, and too many
  // colons.
  for (std::string bad :
       {"%Q", "%", "abc%", "%-", "%-a", "%_F", "%.", "%.4f", "%5f", "%::::z", "%#"}) {
    // The validity check and the formatter are tested on the same pattern, so they can't drift
    // apart on what counts as supported.
    EXPECT_FALSE(is_valid_pattern(bad)) << bad;
    EXPECT_EQ(fmt_at(kSunday, bad), "<bad or unsupported format string>") << bad;
  }
  // The largest int64 in microseconds falls around the year 294247, past the years the engine can
  // represent, so it must be reported as an error and not wrap.
  EXPECT_EQ(fmt_at(INT64_MAX, "%Y"), "<timestamp is out of range>");
}

std::string parse_failure(std::string_view text, std::string_view pattern, bool date) {
  // The flag selects the entry point because the two differ in which fields they require: a date
  // alone is enough for the first but not for the second.
  if (date) {
    auto r = parse_date_with_pattern(text, pattern);
    return r ? "ok" : std::string(pattern_failure_message(r.error()));
  }
  auto r = parse_timestamp_with_pattern(text, pattern);
  return r ? "ok" : std::string(pattern_failure_message(r.error()));
}

TEST(DatetimePattern, parsing) {
  // Dates are days since 1970-01-01: 19792 * 86400 = 1710028800, the midnight that starts
  // 2024-03-10.
  EXPECT_EQ(parse_date_with_pattern("10/03/2024", "%d/%m/%Y").value(), 19792);
  EXPECT_EQ(parse_timestamp_with_pattern("1710083045", "%s").value(), 1710083045000000);
  // Seconds may be left out and count as zero, so the result is 15:04:00.
  EXPECT_EQ(parse_timestamp_with_pattern("2024-03-10 15:04", "%Y-%m-%d %H:%M").value(),
            1710083040000000);
  // Digits past the microsecond are cut off, not rounded: .123456789 gives 123456. The lower-case
  // pm is accepted and turns 03 into 15.
  EXPECT_EQ(
      parse_timestamp_with_pattern("2024-03-10 03:04:05.123456789 pm", "%Y-%m-%d %I:%M:%S%.f %p")
          .value(),
      1710083045123456);
  // The offset is read but doesn't move the result: 15:04:05 +0130 gives the same instant as
  // 15:04:05 at +0000. Month names match in any case.
  EXPECT_EQ(parse_timestamp_with_pattern("Sun, 10 MARCH 2024 15:04:05 +0130", "%a, %d %B %Y %T %z")
                .value(),
            1710083045000000);
  // A day can be fixed by year and day of year, by ISO year, week and weekday, or by year,
  // Sunday-based week and weekday; all three lead to the same day.
  EXPECT_EQ(parse_date_with_pattern("2024-070", "%Y-%j").value(), 19792);
  EXPECT_EQ(parse_date_with_pattern("2024-W10-7", "%G-W%V-%u").value(), 19792);
  EXPECT_EQ(parse_date_with_pattern("2024 10 0", "%Y %U %w").value(), 19792);
  // Year 0 exists in this calendar. 0000-01-01 is day -719528, and the 365 days of year -1 put
  // this date at -719893.
  EXPECT_EQ(parse_date_with_pattern("-0001-01-01", "%Y-%m-%d").value(), -719893);
  // Leading spaces are skipped, and a numeric field may have fewer digits than its padded form.
  EXPECT_EQ(parse_date_with_pattern("  2024-3-10", "%Y-%m-%d").value(), 19792);
  // An unsigned %Y takes at most four digits, so "262143-01-01" is read as 2621 and then fails on
  // the 3 where a dash is due; with a plus sign the whole number is read and fails on range
  // instead. Repeated or redundant fields are accepted when they agree, such as %s with %F, and
  // are otherwise impossible. 9223372036854775807 fits an int64 as seconds, but not once scaled to
  // microseconds.
  const std::vector<std::tuple<std::string, std::string, bool, std::string>> failures = {
      {"2024-02-30", "%Y-%m-%d", true, "input is out of range"},
      {"2024-13-01", "%Y-%m-%d", true, "input is out of range"},
      {"2024-03-10 15:61", "%Y-%m-%d %H:%M", false, "input is out of range"},
      {"+262143-01-01", "%Y-%m-%d", true, "input is out of range"},
      {"262143-01-01", "%Y-%m-%d", true, "input contains invalid characters"},
      {"+99999999999999999999-01-01", "%Y-%m-%d", true, "input is out of range"},
      {"-99999999999999999999", "%s", false, "input is out of range"},
      {"9223372036854775807", "%s", false, "input is out of range"},
      {"2024-03-10 Mon", "%Y-%m-%d %a", true, "no possible date and time matching input"},
      {"2024-03-10 2024", "%Y-%m-%d %Y", true, "ok"},
      {"2024-03-10 2023", "%Y-%m-%d %Y", true, "no possible date and time matching input"},
      {"2024-03-10", "%Y-%m-%d", false, "input is not enough for unique date and time"},
      {"2024-03-10 03:04", "%Y-%m-%d %I:%M", false, "input is not enough for unique date and time"},
      {"2024-03", "%Y-%m", true, "input is not enough for unique date and time"},
      {"2024/03/10", "%Y-%m-%d", true, "input contains invalid characters"},
      {"2024-03", "%Y-%m-%d", true, "premature end of input"},
      {"2024-03-10 extra", "%Y-%m-%d", true, "trailing input"},
      {"2024-03-10", "%Q", true, "bad or unsupported format string"},
      {"1710083045", "%s", true, "input is not enough for unique date and time"},
      {"1710083045 2024-03-11", "%s %F", false, "no possible date and time matching input"},
      {"1710083045 2024-03-10", "%s %F", false, "ok"},
  };
  for (const auto& [text, pattern, date, expected] : failures) {
    EXPECT_EQ(parse_failure(text, pattern, date), expected) << text << " / " << pattern;
  }
}

TEST(DatetimePattern, formatted_text_parses_back_to_the_same_instant) {
  // The fixed seed draws the same instants on each run, so a failure can be repeated.
  std::mt19937_64 rng(25);
  // Each pattern with the unit its text keeps of the instant (microseconds).
  const std::vector<std::pair<std::string, int64_t>> patterns = {
      {"YYYY-MM-DD HH24:MI:SS.US", 1},
      {"%c", 1000000},
      {"%+", 1},
      {"%F %r", 1000000},
      {"%a %d %b %Y %H:%M:%S%.6f", 1},
      {"%s%.f", 1},
      {"%G %V %u %T", 1000000},
      {"%Y %j %H %M %S %3f", 1000},
      {"%A, %B %e, %Y %l:%M:%S %P %9f", 1}};
  // The bounds are the first and last microsecond of years 1 to 9999, where years print as four
  // digits without a sign. Wider years would need the sign to be read back.
  std::uniform_int_distribution<int64_t> any(-62135596800000000, 253402300799999999);
  for (int i = 0; i < 4000; ++i) {
    int64_t t = any(rng);
    const auto& [pattern, unit] = patterns[i % patterns.size()];
    const std::string translated = translate_datetime_pattern(pattern);
    // Rounds down to the unit, also before 1970. For t = -1 and unit 1000 the remainder becomes
    // (-1 + 1000) % 1000 = 999, so the expected value is -1000; a plain t - t % unit would give 0.
    const int64_t expected = t - (t % unit + unit) % unit;
    const std::string text = fmt_at(t, translated);
    auto back = parse_timestamp_with_pattern(text, translated);
    ASSERT_TRUE(back) << text << " / " << translated << ": "
                      << pattern_failure_message(back.error());
    EXPECT_EQ(*back, expected) << text << " / " << translated;
    auto day = parse_date_with_pattern(fmt_at(t, "%Y-%m-%d"), "%Y-%m-%d");
    ASSERT_TRUE(day);
    // The same rounding down, with a day as the unit: t = -1 belongs to day -1, not day 0.
    EXPECT_EQ(int64_t{*day}, (t - (t % 86400000000 + 86400000000) % 86400000000) / 86400000000);
  }
}

// ISO years differ from calendar years near January: 2024-12-30 is Monday of week 1 of 2025. The
// rows therefore check %G together with %V, in both directions.
TEST(DatetimePattern, iso_weeks_match_pythons_calendar) {
  // Without the variable the data file is looked up from the working directory, so the test must
  // then run from the source root.
  const char* root = std::getenv("MORVEL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/sql/tests/evaluator/data/iso_weeks.txt");
  ASSERT_TRUE(in) << "iso_weeks.txt not found; MORVEL_SOURCE_DIR=" << (root ? root : "");
  std::string line;
  size_t rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int64_t days, year, week, weekday;
    fields >> days >> year >> week >> weekday;
    const int64_t t = days * 86400000000;
    char expected[32];
    // The widths mirror the formatter's padding, four digits for the year and two for the week,
    // because the texts are compared exactly.
    std::snprintf(expected, sizeof expected, "%04lld-%02lld-%lld", static_cast<long long>(year),
                  static_cast<long long>(week), static_cast<long long>(weekday));
    ASSERT_EQ(fmt_at(t, "%G-%V-%u"), expected) << days;
    auto back = parse_date_with_pattern(expected, "%G-%V-%u");
    ASSERT_TRUE(back) << expected;
    ASSERT_EQ(*back, days) << expected;
    ++rows;
  }
  // Guards against an empty or shortened data file, with which the loop would pass without
  // checking much.
  EXPECT_GT(rows, 5000u);
}

}  // namespace
}  // namespace morvel::sql
