// The date-time family: the statement clock (now, current_timestamp, current_date,
// current_time), constructors (make_date, make_time, make_timestamp, make_interval), conversions
// (date, time, datetime), arithmetic (age, date_add, date_sub), fields (extract, date_part,
// date_trunc, julianday, unixepoch) and the patterns of to_char, strftime, to_date and
// to_timestamp (datetime_pattern.h). Calendar work is common/calendar.h's.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/calendar.h"
#include "sql/functions/argument_evaluation.h"
#include "sql/functions/binary_op.h"
#include "sql/functions/cast.h"
#include "sql/functions/datetime_pattern.h"
#include "sql/functions/evaluation_errors.h"
#include "sql/functions/function_families.h"
#include "sql/functions/temporal_text.h"

namespace morvel::sql {
namespace datetime_functions {

using K = SqlValueKind;
using Args = std::span<SqlValue>;

std::string kind_name(const SqlValue& v) { return std::string(v.type_name()); }

// Widens INTEGER to 64 bits so that callers do their range checks on a single type. NULL is
// reported as a type mismatch, which is why callers test any_null first.
Result<int64_t, ExecutorError> integer_arg(Args a, size_t i, std::string_view fn) {
  if (i < a.size()) {
    if (const auto* v = a[i].get_if<K::Integer>()) return int64_t{*v};
    if (const auto* v = a[i].get_if<K::BigInt>()) return *v;
    return unexpected(type_mismatch("Integer", kind_name(a[i]) + " in " + std::string(fn)));
  }
  return unexpected(type_mismatch("Integer", "missing in " + std::string(fn)));
}

// Accepts the four integer and float kinds; DECIMAL is a mismatch. A BIGINT beyond 2^53 may be
// rounded on its way to double.
Result<double, ExecutorError> numeric_arg(Args a, size_t i, std::string_view fn) {
  if (i < a.size()) {
    switch (a[i].kind()) {
      case K::Integer:
        return static_cast<double>(a[i].get<K::Integer>());
      case K::BigInt:
        return static_cast<double>(a[i].get<K::BigInt>());
      case K::Float:
        return static_cast<double>(a[i].get<K::Float>());
      case K::Double:
        return a[i].get<K::Double>();
      default:
        break;
    }
    return unexpected(type_mismatch("Numeric", kind_name(a[i]) + " in " + std::string(fn)));
  }
  return unexpected(type_mismatch("Numeric", "missing in " + std::string(fn)));
}

// The view points into the argument's own text, so it must not be used after that argument has
// been moved from or changed.
Result<std::string_view, ExecutorError> text_arg(Args a, size_t i, std::string_view fn) {
  if (i >= a.size()) return unexpected(invalid_argument_error(fn, "missing argument"));
  if (const auto* t = a[i].get_if<K::Text>()) return std::string_view(*t);
  return unexpected(type_mismatch("Text", kind_name(a[i])));
}

// Nothing is converted here: a DATE or a TEXT in this position is a type mismatch, not an implicit
// cast.
Result<int64_t, ExecutorError> timestamp_arg(Args a, size_t i, std::string_view fn) {
  if (i >= a.size()) return unexpected(invalid_argument_error(fn, "missing argument"));
  if (const auto* t = a[i].get_if<K::Timestamp>()) return *t;
  return unexpected(type_mismatch("Timestamp", kind_name(a[i])));
}

// False for an empty list, so a call without arguments passes this test and must be caught by the
// argument readers or by an explicit check.
bool any_null(Args a) {
  for (const SqlValue& v : a) {
    if (v.is_null()) return true;
  }
  return false;
}

// Keeps p fraction digits by rounding down to a multiple of d = 10^(6 - p) microseconds. With p =
// 3, d is 1000 and 1234567 becomes 1234000; p = 6 gives d = 1 and changes nothing.
ScalarResult truncate_to_precision(int64_t t, const SqlValue& p_value) {
  int64_t p = 0;
  if (const auto* i = p_value.get_if<K::Integer>()) {
    p = *i;
  } else if (const auto* b = p_value.get_if<K::BigInt>()) {
    if (*b < INT32_MIN || *b > INT32_MAX) {
      return unexpected(
          invalid_argument_error("current_timestamp", "precision must be between 0 and 6"));
    }
    p = *b;
  } else {
    return unexpected(type_mismatch("Integer", kind_name(p_value)));
  }
  if (p < 0 || p > 6) {
    return unexpected(
        invalid_argument_error("current_timestamp", "precision must be between 0 and 6"));
  }
  int64_t d = 1;
  for (int64_t k = p; k < 6; ++k) d *= 10;
  // floor_div rounds toward the earlier time before 1970 too: with p = 3, -1 becomes -1000, where
  // plain division would give 0.
  return SqlValue::timestamp(floor_div(t, d) * d);
}

// Takes the time from the row's context, so repeated calls with the same context agree. The
// optional precision is evaluated per call, and a NULL precision makes the result NULL.
ScalarResult current_timestamp_lazy(std::span<const TypedExpr> args, const RowContext& row) {
  if (args.empty()) return SqlValue::timestamp(row.statement_time);
  auto p = evaluate_expr(args[0], row);
  if (!p) return p;
  if (p->is_null()) return SqlValue::null();
  return truncate_to_precision(row.statement_time, *p);
}

ScalarResult current_timestamp_eager(Args, const RowContext&) {
  return SqlValue::timestamp(current_statement_time());
}

// The day number counts from 1970-01-01. Flooring puts a time before that date on the day it
// belongs to, so -1 microsecond is day -1, not day 0.
ScalarResult current_date(Args, const RowContext&) {
  return SqlValue::date(static_cast<int32_t>(floor_div(current_statement_time(), kMicrosPerDay)));
}

// floor_mod is the counterpart of the floor_div in current_date: it stays within 0 and one day,
// also for times before 1970.
ScalarResult current_time(Args, const RowContext&) {
  return SqlValue::time(floor_mod(current_statement_time(), kMicrosPerDay));
}

// Reads year, month and day starting at position `at`, so make_date and make_timestamp share it.
// Errors name make_date in both cases.
Result<int32_t, ExecutorError> make_date_days(Args a, size_t at) {
  constexpr std::string_view fn = "make_date";
  auto year = MORVEL_TRY(integer_arg(a, at, fn));
  if (year < INT32_MIN || year > INT32_MAX) {
    return unexpected(invalid_argument_error(fn, "year is out of range"));
  }
  auto month = MORVEL_TRY(integer_arg(a, at + 1, fn));
  // This check and the calendar check below differ in their message: month -1 is "month is out of
  // range", while 0 and 13 pass here and are reported as "invalid calendar date". Day values
  // behave alike.
  if (month < 0 || month > UINT32_MAX) {
    return unexpected(invalid_argument_error(fn, "month is out of range"));
  }
  auto day = MORVEL_TRY(integer_arg(a, at + 2, fn));
  if (day < 0 || day > UINT32_MAX) {
    return unexpected(invalid_argument_error(fn, "day is out of range"));
  }
  // The month and day bounds are tested on the 64-bit values first, so the casts to unsigned
  // cannot wrap a large number into a plausible one.
  if (month < 1 || month > 12 || day < 1 || day > 31 ||
      !is_valid_civil_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) {
    return unexpected(invalid_argument_error(fn, "invalid calendar date"));
  }
  const int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // A year that fits 32 bits can still be too far away: its day number is about 365 times larger,
  // and DATE holds only 32 bits.
  if (days < INT32_MIN || days > INT32_MAX) {
    return unexpected(invalid_argument_error(fn, "date is out of range"));
  }
  return static_cast<int32_t>(days);
}

// Returns microseconds since midnight from hour, minute and second starting at position `at`. For
// 12, 30, 1.5 the whole seconds are 43200 + 1800 + 1 = 45001, and with the fraction the result is
// 45001500000. Errors name make_time, also for make_timestamp.
Result<int64_t, ExecutorError> make_time_micros(Args a, size_t at) {
  constexpr std::string_view fn = "make_time";
  auto hour = MORVEL_TRY(integer_arg(a, at, fn));
  if (hour < 0 || hour > UINT32_MAX) {
    return unexpected(invalid_argument_error(fn, "hour is out of range"));
  }
  auto minute = MORVEL_TRY(integer_arg(a, at + 1, fn));
  if (minute < 0 || minute > UINT32_MAX) {
    return unexpected(invalid_argument_error(fn, "minute is out of range"));
  }
  auto second = MORVEL_TRY(numeric_arg(a, at + 2, fn));
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // A leap second of 60 is refused as well.
  if (!(second >= 0 && second < 60)) {
    return unexpected(invalid_argument_error(fn, "second is out of range"));
  }
  const double whole = std::trunc(second);
  // Hour 24 and minute 60 end here as "invalid time"; only negative or very large values got the
  // more specific messages above.
  if (hour > 23 || minute > 59 || whole > 59) {
    return unexpected(invalid_argument_error(fn, "invalid time"));
  }
  int64_t micros = static_cast<int64_t>(std::round((second - whole) * 1000000));
  // Rounding can reach a full second: 59.9999999 has the fraction 0.9999999, which rounds to
  // 1000000. Clamping to 999999 keeps the second as given, and so 23:59:59.9999999 does not become
  // 24:00:00.
  micros = std::clamp<int64_t>(micros, 0, 999999);
  return (hour * 3600 + minute * 60 + static_cast<int64_t>(whole)) * 1000000 + micros;
}

ScalarResult make_date(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  auto days = MORVEL_TRY(make_date_days(a, 0));
  return SqlValue::date(days);
}

ScalarResult make_time(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  auto micros = MORVEL_TRY(make_time_micros(a, 0));
  return SqlValue::time(micros);
}

// Uses arguments 0 to 2 for the date and 3 to 5 for the time. The date is checked first, so when
// both halves are bad the error is the one about the date.
ScalarResult make_timestamp(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  auto days = MORVEL_TRY(make_date_days(a, 0));
  auto micros = MORVEL_TRY(make_time_micros(a, 3));
  return SqlValue::timestamp(int64_t{days} * kMicrosPerDay + micros);
}

// Arguments in order are years, months, weeks, days, hours, minutes and seconds, and those left
// out at the end count as 0. They fold into the three interval fields: 1 year and 2 months give 14
// months, 2 weeks and 3 days give 17 days. Only the seconds may have a fraction.
ScalarResult make_interval(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  constexpr std::string_view fn = "make_interval";
  const auto opt_integer = [&](size_t i) -> Result<int64_t, ExecutorError> {
    if (i >= a.size()) return int64_t{0};
    return integer_arg(a, i, fn);
  };
  auto years = MORVEL_TRY(opt_integer(0));
  auto months_in = MORVEL_TRY(opt_integer(1));
  auto weeks = MORVEL_TRY(opt_integer(2));
  auto days_in = MORVEL_TRY(opt_integer(3));
  auto hours = MORVEL_TRY(opt_integer(4));
  int64_t months = 0, days = 0, micros = 0;
  // Overflow of the 64-bit arithmetic is caught here; whether the sum fits the 32-bit field is
  // tested at the end.
  if (__builtin_mul_overflow(years, int64_t{12}, &months) ||
      __builtin_add_overflow(months, months_in, &months)) {
    return unexpected(invalid_argument_error(fn, "months overflow"));
  }
  if (__builtin_mul_overflow(weeks, int64_t{7}, &days) ||
      __builtin_add_overflow(days, days_in, &days)) {
    return unexpected(invalid_argument_error(fn, "days overflow"));
  }
  int64_t hour_micros = 0;
  // The overflow is only remembered, because minutes and seconds have not been read yet. A wrong
  // type in one of those is therefore reported before "time overflow".
  bool time_overflow = __builtin_mul_overflow(hours, int64_t{3600000000}, &hour_micros);
  auto mins = MORVEL_TRY(opt_integer(5));
  double secs = 0;
  if (a.size() > 6) secs = MORVEL_TRY(numeric_arg(a, 6, fn));
  const double sec_micros = secs * 1000000;
  // The upper bound is 2^63 itself and is excluded, because the largest int64_t has no exact
  // double. The cast to int64_t below would be undefined outside this range or for NaN and
  // infinity.
  if (!std::isfinite(sec_micros) || sec_micros >= 9223372036854775808.0 ||
      sec_micros < -9223372036854775808.0) {
    return unexpected(invalid_argument_error(fn, "seconds are out of range"));
  }
  int64_t min_micros = 0;
  // The chain stops at the first overflow and leaves micros unfinished, so micros may be used only
  // after the time_overflow test below.
  time_overflow =
      time_overflow || __builtin_mul_overflow(mins, int64_t{60000000}, &min_micros) ||
      __builtin_add_overflow(hour_micros, min_micros, &micros) ||
      __builtin_add_overflow(micros, static_cast<int64_t>(std::round(sec_micros)), &micros);
  if (time_overflow) return unexpected(invalid_argument_error(fn, "time overflow"));
  // Must come before the narrowing casts, which would otherwise silently change the value:
  // 200000000 years is 2400000000 months, more than a 32-bit field holds.
  if (months < INT32_MIN || months > INT32_MAX) {
    return unexpected(invalid_argument_error(fn, "months overflow"));
  }
  if (days < INT32_MIN || days > INT32_MAX) {
    return unexpected(invalid_argument_error(fn, "days overflow"));
  }
  return SqlValue::interval(
      IntervalValue{static_cast<int32_t>(months), static_cast<int32_t>(days), micros});
}

ScalarResult date_fn(Args a, const RowContext&) {
  if (a.empty() || a[0].is_null()) return SqlValue::null();
  return cast_to_date(a[0]);
}

ScalarResult time_fn(Args a, const RowContext&) {
  if (a.empty() || a[0].is_null()) return SqlValue::null();
  return cast_to_time(a[0]);
}

// Turns the first argument into a timestamp and applies the remaining ones to it as modifiers,
// from left to right. Order matters: for 10:30, "start of day" followed by an interval of one hour
// gives 01:00, while the reverse gives 00:00. A NULL modifier makes the whole result NULL.
ScalarResult datetime_fn(Args a, const RowContext&) {
  if (a.empty() || any_null(a)) return SqlValue::null();
  int64_t t = 0;
  switch (a[0].kind()) {
    case K::Text: {
      auto v = MORVEL_TRY(cast_to_timestamp(a[0]));
      t = v.get<K::Timestamp>();
      break;
    }
    case K::Timestamp:
      t = a[0].get<K::Timestamp>();
      break;
    case K::Date:
      t = int64_t{a[0].get<K::Date>()} * kMicrosPerDay;
      break;
    default:
      return unexpected(
          invalid_argument_error("datetime", "unsupported " + kind_name(a[0]) + " input"));
  }
  for (size_t i = 1; i < a.size(); ++i) {
    auto text = MORVEL_TRY(text_arg(a, i, "datetime"));
    // Trimming and lowering make the match below independent of case and of surrounding blanks.
    // The lowered copy is also what the interval parser receives.
    std::string modifier(trim_unicode_space(text));
    for (char& c : modifier) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    if (modifier == "start of day") {
      // Floored, so that a time before 1970 goes back to the midnight that begins its day, not
      // forward to the next one.
      t = floor_div(t, kMicrosPerDay) * kMicrosPerDay;
      continue;
    }
    auto iv = MORVEL_TRY(cast_text_to_interval(modifier));
    // Each step starts from the result of the previous one, and its error ends the call.
    t = MORVEL_TRY(add_interval_to_timestamp(t, iv));
  }
  return SqlValue::timestamp(t);
}

// Hands the two arguments to the SQL operator, so date functions and expressions written with + or
// - share one set of type rules. Both arguments are moved from and must not be read afterwards.
ScalarResult binary(ast::BinaryOperator op, Args a) {
  if (a.size() < 2) return unexpected(unsupported_function("date: invalid arguments"));
  return evaluate_binary_op(op, std::move(a[0]), std::move(a[1]));
}

ScalarResult age(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  if (a.size() >= 2) return binary(ast::BinaryOperator::Sub, a);
  if (a.empty()) return unexpected(unsupported_function("age: invalid arguments"));
  const int64_t now = current_statement_time();
  // The clock value is given in the kind of the argument, so a DATE meets a DATE and not a
  // timestamp with a time of day. Any argument that is not a DATE meets a TIMESTAMP, and the
  // operator decides whether that pair is allowed.
  SqlValue subtrahend = a[0].kind() == K::Date
                            ? SqlValue::date(static_cast<int32_t>(floor_div(now, kMicrosPerDay)))
                            : SqlValue::timestamp(now);
  return evaluate_binary_op(ast::BinaryOperator::Sub, std::move(a[0]), std::move(subtrahend));
}

// What may be added is decided by the + operator alone; this function only adds the NULL rule and
// the check for two arguments.
ScalarResult date_add(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  return binary(ast::BinaryOperator::Add, a);
}

ScalarResult date_sub(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  return binary(ast::BinaryOperator::Sub, a);
}

// Changes only the bytes A to Z and ignores the locale, so other UTF-8 text passes through
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// One body serves extract and date_part; Name only supplies the function name for error messages.
// The timestamp is split into a day number and the microseconds within that day: calendar fields
// come from the first, clock fields from the second. The result is DOUBLE for every field.
template <const char* Name>
ScalarResult extract_fn(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  const std::string_view fn = Name;
  auto field = MORVEL_TRY(text_arg(a, 0, fn));
  auto t = MORVEL_TRY(timestamp_arg(a, 1, fn));
  const auto [days, in_day] = split_timestamp(t);
  // civil_from_days is called only for days inside the supported calendar, so this test has to
  // stay ahead of it. It also runs before the field name is looked at.
  if (!day_in_calendar(days))
    return unexpected(invalid_argument_error(fn, "timestamp is out of range"));
  const int64_t s = in_day / 1000000;
  const double f = static_cast<double>(in_day % 1000000) / 1000000;
  const CivilDate c = civil_from_days(days);
  const std::string lower = ascii_lower(field);
  const auto one_of = [&](std::string_view x, std::string_view y = {}) {
    return lower == x || (!y.empty() && lower == y);
  };
  double r = 0;
  if (one_of("year", "years")) {
    r = static_cast<double>(c.year);
  } else if (one_of("quarter", "quarters")) {
    // Integer division groups the months by three: May gives (5 - 1) / 3 + 1 = 2.
    r = (c.month - 1) / 3 + 1;
  } else if (one_of("month", "months")) {
    r = c.month;
  } else if (one_of("week", "weeks")) {
    // A week belongs to the year of its Thursday. Day 0 was a Thursday, so floor_mod(days + 3, 7)
    // counts from Monday = 0. Friday 2021-01-01 is day 18628: the remainder is 4, its Thursday is
    // 18627, or 2020-12-31, and 365 / 7 + 1 gives week 53, although the field year says 2021.
    const int64_t thursday = days - floor_mod(days + 3, 7) + 3;
    r = static_cast<double>((thursday - days_from_civil(civil_from_days(thursday).year, 1, 1)) / 7 +
                            1);
  } else if (one_of("day", "days")) {
    r = c.day;
  } else if (one_of("doy")) {
    r = static_cast<double>(days - days_from_civil(c.year, 1, 1) + 1);
  } else if (one_of("dow")) {
    // Sunday is 0 here and 7 in isodow; the other days agree. Day 3, a Sunday, gives (3 + 4) mod 7
    // = 0 and (3 + 3) mod 7 + 1 = 7.
    r = static_cast<double>(floor_mod(days + 4, 7));
  } else if (one_of("isodow")) {
    r = static_cast<double>(floor_mod(days + 3, 7) + 1);
  } else if (one_of("hour", "hours")) {
    r = static_cast<double>(s / 3600);
  } else if (one_of("minute", "minutes")) {
    r = static_cast<double>(s / 60 % 60);
  } else if (one_of("second", "seconds")) {
    // The fraction is included. The two finer fields below hold the whole seconds as well: at 5.25
    // seconds they are 5250 and 5250000, not just the part after the point.
    r = static_cast<double>(s % 60) + f;
  } else if (one_of("millisecond", "milliseconds")) {
    r = (static_cast<double>(s % 60) + f) * 1000;
  } else if (one_of("microsecond", "microseconds")) {
    r = (static_cast<double>(s % 60) + f) * 1000000;
  } else if (one_of("epoch")) {
    // Uses the whole timestamp and not the split parts, so it keeps the fraction and is negative
    // before 1970.
    r = static_cast<double>(t) / 1000000;
  } else {
    return unexpected(
        invalid_argument_error(fn, "unsupported date part '" + std::string(field) + "'"));
  }
  return SqlValue::float64(r);
}

// Named arrays are needed because a string literal cannot be a template argument of type const
// char*.
constexpr char kExtract[] = "extract";
constexpr char kDatePart[] = "date_part";

// Returns the start of the unit that holds the timestamp. Units below a minute are cut directly on
// the microsecond count; larger ones are rebuilt from a day number and a time within that day.
ScalarResult date_trunc(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  constexpr std::string_view fn = "date_trunc";
  auto unit = MORVEL_TRY(text_arg(a, 0, fn));
  auto t = MORVEL_TRY(timestamp_arg(a, 1, fn));
  const auto [days, in_day] = split_timestamp(t);
  const auto out_of_range = [&] {
    return unexpected(invalid_argument_error(fn, "timestamp is out of range"));
  };
  if (!day_in_calendar(days)) return out_of_range();
  const std::string lower = ascii_lower(unit);
  // The day is tested again because the start of a week can lie before the first supported day
  // even when the timestamp itself is inside the calendar.
  const auto at_day = [&](int64_t d, int64_t micros) -> ScalarResult {
    if (!day_in_calendar(d)) return out_of_range();
    return SqlValue::timestamp(d * kMicrosPerDay + micros);
  };
  const CivilDate c = civil_from_days(days);
  if (lower == "microsecond" || lower == "microseconds") return SqlValue::timestamp(t);
  if (lower == "millisecond" || lower == "milliseconds") {
    // floor_div keeps the result at or before the input for negative timestamps: -1 becomes -1000.
    return SqlValue::timestamp(floor_div(t, 1000) * 1000);
  }
  if (lower == "second" || lower == "seconds") {
    return SqlValue::timestamp(floor_div(t, 1000000) * 1000000);
  }
  // Dividing and multiplying back drops the remainder of the time within the day: 90 seconds,
  // 90000000, becomes 60000000. The day itself is not touched.
  if (lower == "minute" || lower == "minutes") return at_day(days, in_day / 60000000 * 60000000);
  if (lower == "hour" || lower == "hours") return at_day(days, in_day / 3600000000 * 3600000000);
  if (lower == "day" || lower == "days") return at_day(days, 0);
  // Weeks begin on Monday. Day 0 is a Thursday with remainder 3, so it goes back to day -3, Monday
  // 1969-12-29.
  if (lower == "week" || lower == "weeks") return at_day(days - floor_mod(days + 3, 7), 0);
  if (lower == "month" || lower == "months") return at_day(days_from_civil(c.year, c.month, 1), 0);
  if (lower == "quarter" || lower == "quarters") {
    // Gives the first month of the quarter: for August, (8 - 1) / 3 * 3 + 1 is 7.
    return at_day(days_from_civil(c.year, (c.month - 1) / 3 * 3 + 1, 1), 0);
  }
  if (lower == "year" || lower == "years") return at_day(days_from_civil(c.year, 1, 1), 0);
  return unexpected(invalid_argument_error(fn, "unsupported unit '" + std::string(unit) + "'"));
}

// Days as a fraction, shifted so that timestamp 0 gives 2440587.5. Twelve hours later, at
// 43200000000 microseconds, the result is 2440588, because Julian days begin at noon.
ScalarResult julianday(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  auto t = MORVEL_TRY(timestamp_arg(a, 0, "julianday"));
  return SqlValue::float64(static_cast<double>(t) / 86400000000.0 + 2440587.5);
}

// Whole seconds, rounded toward the past: 1500000 gives 1 and -1 gives -1, not 0.
ScalarResult unixepoch(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  auto t = MORVEL_TRY(timestamp_arg(a, 0, "unixepoch"));
  return SqlValue::big_int(floor_div(t, 1000000));
}

// Keeps the wording of format errors the same for to_char and strftime: a malformed pattern has a
// fixed text, and other failures take theirs from pattern_failure_message.
ScalarResult format_failure(std::string_view fn, PatternFailure f) {
  if (f == PatternFailure::BadFormat) {
    return unexpected(invalid_argument_error(fn, "invalid format string"));
  }
  return unexpected(invalid_argument_error(fn, std::string(pattern_failure_message(f))));
}

ScalarResult to_char(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  auto t = MORVEL_TRY(timestamp_arg(a, 0, "to_char"));
  auto pattern = MORVEL_TRY(text_arg(a, 1, "to_char"));
  // One statement formats every row with the same pattern: its translation is kept per thread.
  thread_local std::string last_pattern;
  // Belongs to last_pattern: the two must always describe the same pattern, from their initial
  // values on. Only one pair is kept, so a thread that alternates between two patterns translates
  // on every call.
  thread_local std::string last_translated = translate_datetime_pattern("");
  if (pattern != last_pattern) {
    // The translation is replaced before the pattern it is looked up by. If translating throws,
    // both still hold the previous pair.
    last_translated = translate_datetime_pattern(pattern);
    last_pattern = pattern;
  }
  auto text = format_with_pattern(t, last_translated);
  if (!text) return format_failure("to_char", text.error());
  return SqlValue::text(std::move(*text));
}

// The format comes first and the timestamp second, the reverse of to_char. The format is used as
// written, without the translation to_char applies.
ScalarResult strftime_fn(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  auto format = MORVEL_TRY(text_arg(a, 0, "strftime"));
  auto t = MORVEL_TRY(timestamp_arg(a, 1, "strftime"));
  auto text = format_with_pattern(t, format);
  if (!text) return format_failure("strftime", text.error());
  return SqlValue::text(std::move(*text));
}

// The pattern is in the notation of to_char and is translated on each call. Failures to parse come
// back as the reason inside an invalid-argument error, not as NULL.
ScalarResult to_date(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  auto text = MORVEL_TRY(text_arg(a, 0, "to_date"));
  auto pattern = MORVEL_TRY(text_arg(a, 1, "to_date"));
  auto days = parse_date_with_pattern(text, translate_datetime_pattern(pattern));
  if (!days) {
    return unexpected(
        invalid_argument_error("to_date", std::string(pattern_failure_message(days.error()))));
  }
  return SqlValue::date(*days);
}

// Numbers are seconds since 1970 and are scaled to microseconds, so 1.5 gives 1500000. TEXT
// follows the rules of the cast to TIMESTAMP.
ScalarResult to_timestamp_value(const SqlValue& v) {
  switch (v.kind()) {
    case K::Integer:
      // No overflow test is needed: a 32-bit value times 1000000 stays near 2 * 10^15, far inside
      // 64 bits. BIGINT below does need one.
      return SqlValue::timestamp(int64_t{v.get<K::Integer>()} * 1000000);
    case K::BigInt: {
      int64_t micros;
      if (__builtin_mul_overflow(v.get<K::BigInt>(), int64_t{1000000}, &micros)) {
        return unexpected(integer_overflow());
      }
      return SqlValue::timestamp(micros);
    }
    case K::Float:
    case K::Double: {
      const double x = v.kind() == K::Float ? v.get<K::Float>() : v.get<K::Double>();
      const double micros = x * 1000000;
      // NaN and infinity fail the finite test and are reported as an integer overflow, like
      // numbers that are too large. The cast further down is defined only inside this range.
      if (!std::isfinite(micros) || micros >= 9223372036854775808.0 ||
          micros < -9223372036854775808.0) {
        return unexpected(integer_overflow());
      }
      const double r = std::round(micros);
      if (r >= 9223372036854775808.0) return unexpected(integer_overflow());
      return SqlValue::timestamp(static_cast<int64_t>(r));
    }
    case K::Text:
      return cast_to_timestamp(v);
    default:
      return unexpected(type_mismatch("Numeric or Text", kind_name(v)));
  }
}

// One argument converts a number or a text; with two, both must be TEXT and the second is the
// pattern.
ScalarResult to_timestamp(Args a, const RowContext&) {
  if (any_null(a)) return SqlValue::null();
  if (a.empty()) return unexpected(invalid_argument_error("to_timestamp", "missing argument"));
  if (a.size() == 1) return to_timestamp_value(a[0]);
  auto text = MORVEL_TRY(text_arg(a, 0, "to_timestamp"));
  auto pattern = MORVEL_TRY(text_arg(a, 1, "to_timestamp"));
  const std::string translated = translate_datetime_pattern(pattern);
  // Testing the pattern before parsing means that a malformed one is reported as such, even when
  // the text would not have matched either.
  if (!is_valid_pattern(translated)) {
    return unexpected(invalid_argument_error("to_timestamp", "invalid format string"));
  }
  auto t = parse_timestamp_with_pattern(text, translated);
  if (!t) {
    return unexpected(
        invalid_argument_error("to_timestamp", std::string(pattern_failure_message(t.error()))));
  }
  return SqlValue::timestamp(*t);
}

}  // namespace datetime_functions

// Binds the SQL names to their functions. Since eager() clears a lazy binding, the eager entry of
// now and current_timestamp has to come before the lazy one. These two are the only names here
// with a lazy form; the others receive arguments that are already evaluated.
void register_datetime_functions(FunctionRegistryBuilder& r) {
  using namespace datetime_functions;
  r.eager("now", current_timestamp_eager);
  r.lazy("now", current_timestamp_lazy);
  r.eager("current_timestamp", current_timestamp_eager);
  r.lazy("current_timestamp", current_timestamp_lazy);
  r.eager("current_date", current_date);
  r.eager("current_time", current_time);
  r.eager("make_date", make_date);
  r.eager("make_time", make_time);
  r.eager("make_timestamp", make_timestamp);
  r.eager("make_interval", make_interval);
  r.eager("date", date_fn);
  r.eager("time", time_fn);
  r.eager("datetime", datetime_fn);
  r.eager("age", age);
  r.eager("date_add", date_add);
  r.eager("date_sub", date_sub);
  r.eager("extract", extract_fn<kExtract>);
  r.eager("date_part", extract_fn<kDatePart>);
  r.eager("date_trunc", date_trunc);
  r.eager("julianday", julianday);
  r.eager("unixepoch", unixepoch);
  r.eager("to_char", to_char);
  r.eager("strftime", strftime_fn);
  r.eager("to_date", to_date);
  r.eager("to_timestamp", to_timestamp);
}

}  // namespace morvel::sql
