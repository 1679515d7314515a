/*
 * Converts SQL values and text to timestamps, dates, times and intervals. For the fixed patterns a
 * Reader moves over the text; read_date and read_time take their parts from it and return nullopt
 * on a mismatch, and the callers also check that no text is left over. Dates are days since
 * 1970-01-01 and times are microseconds, which cast_to_timestamp joins. Interval text is split
 * into tokens instead, and its clock tokens go through parse_time_text. The three value casts keep
 * NULL as NULL and return a value already of the target type unchanged.
 */
#include "sql/functions/temporal_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/calendar.h"
#include "sql/functions/cast.h"
#include "sql/functions/evaluation_errors.h"

namespace morvel::sql {

namespace temporal_text {
namespace {

using VK = SqlValueKind;
using R = Result<SqlValue, ExecutorError>;

// Returns a reference into a static table, so it stays valid after the call. Any kind other than
// the first three gives Interval.
const ResolvedType& type_of(ResolvedType::Kind k) {
  static const ResolvedType kTypes[] = {ResolvedType::simple(ResolvedType::Kind::Timestamp),
                                        ResolvedType::simple(ResolvedType::Kind::Date),
                                        ResolvedType::simple(ResolvedType::Kind::Time),
                                        ResolvedType::simple(ResolvedType::Kind::Interval)};
  switch (k) {
    case ResolvedType::Kind::Timestamp:
      return kTypes[0];
    case ResolvedType::Kind::Date:
      return kTypes[1];
    case ResolvedType::Kind::Time:
      return kTypes[2];
    default:
      return kTypes[3];
  }
}

ExecutorError fail(std::string_view from, ResolvedType::Kind to, std::string_view reason) {
  return invalid_cast_error(from, type_of(to), reason);
}

// A cursor over the fixed patterns: white space before a number is skipped; a blank in the
// pattern takes any run of white space, also none.
struct Reader {
  std::string_view s;
  // Byte offset of the next unread character, never beyond s.size().
  size_t i = 0;

  void skip_space() {
    if (i < s.size() && static_cast<unsigned char>(s[i]) > ' ' &&
        static_cast<unsigned char>(s[i]) < 0x80) {
      return;  // the common case: no white space
    }
    const std::string_view rest = s.substr(i);
    // Only the start of the trimmed view matters here. If nothing but white space is left, the
    // cursor goes to the end directly, without relying on where an empty view points.
    const std::string_view trimmed = trim_unicode_space(rest);
    i += trimmed.empty() ? rest.size() : static_cast<size_t>(trimmed.data() - rest.data());
  }
  // Does not skip white space, so '2024 -01-05' fails at the first dash while '2024- 01-05' is
  // read, because number skips it.
  bool literal(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // One to `max` digits.
  std::optional<int64_t> number(size_t max) {
    skip_space();
    size_t n = 0;
    int64_t v = 0;
    // Digits beyond max are left unread and make the next literal or the end check fail: in
    // '2024-123-01' the month takes 12 and the dash then meets a 3. The small maximum also keeps v
    // from overflowing.
    while (i < s.size() && n < max && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    if (n == 0) return std::nullopt;
    return v;
  }
  // One to four digits, or a sign and any number of digits (beyond the calendar: refused).
  std::optional<int64_t> year() {
    skip_space();
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      const bool neg = s[i] == '-';
      ++i;
      size_t n = 0;
      int64_t v = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Once v is past the calendar it stops growing, so a long run of digits cannot overflow
        // it. The remaining digits are still consumed, and the value stays too large to pass as a
        // year.
        if (v <= kCalendarMaxYear + 1) v = v * 10 + (s[i] - '0');
        ++i;
        ++n;
      }
      if (n == 0) return std::nullopt;
      return neg ? -v : v;
    }
    return number(4);
  }
  bool at_end() const { return i == s.size(); }
};

// "%Y-%m-%d": days since 1970-01-01.
std::optional<int64_t> read_date(Reader& r) {
  const auto y = r.year();
  if (!y || !r.literal('-')) return std::nullopt;
  const auto m = r.number(2);
  if (!m || !r.literal('-')) return std::nullopt;
  const auto d = r.number(2);
  if (!d) return std::nullopt;
  if (*m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  // The range test above still lets through a 30th of February; the length of the month is decided
  // here, before the days are computed.
  if (!is_valid_civil_date(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d))) {
    return std::nullopt;
  }
  return days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
}

struct TimeOfDay {
  int64_t seconds;  // 0..86400 (a leap second after 23:59:59 gives 86400)
  int64_t nanos;
};

// "%H:%M:%S%.f".
std::optional<TimeOfDay> read_time(Reader& r) {
  const auto h = r.number(2);
  if (!h || !r.literal(':')) return std::nullopt;
  const auto m = r.number(2);
  if (!m || !r.literal(':')) return std::nullopt;
  const auto sec = r.number(2);
  if (!sec) return std::nullopt;
  // Second 60 is let through at any minute and simply adds up: 12:30:60 gives 45060 seconds, the
  // same as 12:31:00.
  if (*h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  int64_t nanos = 0;
  // The dot is consumed only when a digit follows, so '12:00:00.' leaves it unread and fails the
  // caller's end check.
  if (r.i < r.s.size() && r.s[r.i] == '.' && r.i + 1 < r.s.size() && r.s[r.i + 1] >= '0' &&
      r.s[r.i + 1] <= '9') {
    ++r.i;
    int n = 0;
    while (r.i < r.s.size() && r.s[r.i] >= '0' && r.s[r.i] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut and not rounded.
      if (n < 9) {
        nanos = nanos * 10 + (r.s[r.i] - '0');
        ++n;
      }
      ++r.i;
    }
    // Scales a short fraction up to nine digits: '.5' is read as 5 and becomes 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  return TimeOfDay{*h * 3600 + *m * 60 + *sec, nanos};
}

// Splits at runs of white space (Unicode).
std::vector<std::string_view> tokens_of(std::string_view s) {
  std::vector<std::string_view> out;
  s = trim_unicode_space(s);
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      const std::string_view rest = s.substr(i);
      // Trimming moves the start of the view exactly when white space begins at this byte. The
      // text was trimmed before, so the first byte never stops the loop and no token is empty.
      if (trim_unicode_space(rest).data() != rest.data()) break;  // white space starts here
      ++i;
    }
    out.push_back(s.substr(0, i));
    s = trim_unicode_space(s.substr(i));
  }
  return out;
}

}  // namespace
}  // namespace temporal_text

// White space in front is skipped by the reader, but at the end it makes the parse fail, so
// cast_to_date trims the text first.
std::optional<int64_t> parse_date_text(std::string_view text) {
  temporal_text::Reader r{text};
  const auto d = temporal_text::read_date(r);
  if (!d || !r.at_end()) return std::nullopt;
  return d;
}

Result<int64_t, ExecutorError> parse_time_text(std::string_view text) {
  using namespace temporal_text;
  const std::string_view s = trim_unicode_space(text);
  const size_t dot = s.find('.');
  // Everything after the first dot is counted, and more than six characters are refused instead of
  // cut. The trim before this keeps trailing blanks out of the count.
  if (dot != std::string_view::npos && s.size() - dot - 1 > 6) {
    return unexpected(
        fail("Text", ResolvedType::Kind::Time, "time precision exceeds microseconds"));
  }
  Reader r{s};
  const auto t = read_time(r);
  // A leap second at the end of the day reads as 24:00:00, which no TIME can hold.
  if (!t || !r.at_end() || t->seconds >= 86400) {
    return unexpected(fail("Text", ResolvedType::Kind::Time, "invalid time text"));
  }
  // With at most six fraction digits the division by 1000 loses nothing: '01:02:03.5' is 3723
  // seconds and gives 3723500000.
  return t->seconds * kMicrosPerSecond + t->nanos / 1000;
}

Result<SqlValue, ExecutorError> cast_to_timestamp(const SqlValue& value) {
  using namespace temporal_text;
  using RK = ResolvedType::Kind;
  switch (value.kind()) {
    case VK::Null:
      return SqlValue::null();
    case VK::Integer:
      // Integers are taken as microseconds since 1970-01-01 without scaling.
      return SqlValue::timestamp(value.get<VK::Integer>());
    case VK::BigInt:
      return SqlValue::timestamp(value.get<VK::BigInt>());
    case VK::Timestamp:
      return value;
    case VK::Float:
    case VK::Double: {
      const double d = value.kind() == VK::Float ? value.get<VK::Float>() : value.get<VK::Double>();
      // The bounds are 2 to the 63rd and its negative. The upper one is excluded because int64_t
      // cannot hold it, and converting such a double would be undefined; the lower one fits
      // exactly. NaN and infinities fail the first test.
      if (!std::isfinite(d) || std::trunc(d) != d || d >= 9223372036854775808.0 ||
          d < -9223372036854775808.0) {
        return unexpected(
            fail(value.type_name(), RK::Timestamp, "non-integral or out-of-range numeric value"));
      }
      return SqlValue::timestamp(static_cast<int64_t>(d));
    }
    case VK::Text: {
      Reader r{value.get<VK::Text>()};
      const auto days = read_date(r);
      std::optional<TimeOfDay> t;
      // Both parts are required, so a date alone is refused as a timestamp.
      if (days) {
        r.skip_space();
        t = read_time(r);
      }
      if (!days || !t || !r.at_end()) {
        return unexpected(fail("Text", RK::Timestamp, "invalid timestamp text"));
      }
      // Unlike parse_time_text, this cuts fraction digits after the sixth and accepts 23:59:60,
      // which passes a full day of 86400 seconds on to be joined.
      const auto micros = join_timestamp(*days, t->seconds * kMicrosPerSecond + t->nanos / 1000);
      if (!micros) return unexpected(fail("Text", RK::Timestamp, "invalid timestamp text"));
      return SqlValue::timestamp(*micros);
    }
    default:
      return unexpected(fail(value.type_name(), RK::Timestamp, "conversion is not supported"));
  }
}

Result<SqlValue, ExecutorError> cast_to_date(const SqlValue& value) {
  using namespace temporal_text;
  using RK = ResolvedType::Kind;
  switch (value.kind()) {
    case VK::Null:
      return SqlValue::null();
    case VK::Date:
      return value;
    case VK::Timestamp: {
      // Rounding down matters before 1970: one microsecond before the epoch is -1, which must give
      // day -1 and not day 0, as plain division would.
      const int64_t days = floor_div(value.get<VK::Timestamp>(), kMicrosPerDay);
      return SqlValue::date(static_cast<int32_t>(days));
    }
    case VK::Text: {
      const auto days = parse_date_text(trim_unicode_space(value.get<VK::Text>()));
      if (!days) return unexpected(fail("Text", RK::Date, "invalid date text"));
      // The parser counts days in 64 bits, so the range is checked before the cast narrows them to
      // 32.
      if (*days < std::numeric_limits<int32_t>::min() ||
          *days > std::numeric_limits<int32_t>::max()) {
        return unexpected(fail("Text", RK::Date, "date is out of range"));
      }
      return SqlValue::date(static_cast<int32_t>(*days));
    }
    default:
      return unexpected(fail(value.type_name(), RK::Date, "conversion is not supported"));
  }
}

Result<SqlValue, ExecutorError> cast_to_time(const SqlValue& value) {
  using namespace temporal_text;
  switch (value.kind()) {
    case VK::Null:
      return SqlValue::null();
    case VK::Time:
      return value;
    case VK::Timestamp:
      // The floored remainder is never negative, so a timestamp of -1 gives 86399999999, the last
      // microsecond of the day.
      return SqlValue::time(floor_mod(value.get<VK::Timestamp>(), kMicrosPerDay));
    case VK::Text: {
      const int64_t t = MORVEL_TRY(parse_time_text(value.get<VK::Text>()));
      return SqlValue::time(t);
    }
    default:
      return unexpected(
          fail(value.type_name(), ResolvedType::Kind::Time, "conversion is not supported"));
  }
}

// Reads a list of 'number unit' pairs and clock times in any order and adds them up. Months, days
// and microseconds are summed apart because a month has no fixed number of days. Text without
// tokens gives a zero interval.
Result<IntervalValue, ExecutorError> cast_text_to_interval(std::string_view text) {
  using namespace temporal_text;
  using RK = ResolvedType::Kind;
  const auto invalid = [] {
    return unexpected(fail("Text", RK::Interval, "invalid interval text"));
  };
  int64_t months = 0, days = 0, micros = 0;
  const std::vector<std::string_view> toks = tokens_of(text);
  for (size_t i = 0; i < toks.size();) {
    const std::string_view tok = toks[i];
    // A clock time is one token without a unit, so it has to be recognised before the pair check.
    // A leading minus applies to the whole time: '-01:30:00' adds -5400000000.
    if (tok.find(':') != std::string_view::npos) {
      const bool negative = tok[0] == '-';
      size_t k = 0;
      while (k < tok.size() && (tok[k] == '+' || tok[k] == '-')) ++k;
      const int64_t t = MORVEL_TRY(parse_time_text(tok.substr(k)));
      if (__builtin_add_overflow(micros, negative ? -t : t, &micros)) {
        return unexpected(integer_overflow());
      }
      ++i;
      continue;
    }
    if (i + 1 >= toks.size()) return invalid();
    const std::string_view number = toks[i];
    std::string unit(toks[i + 1]);
    i += 2;
    // Units ignore ASCII case, and a plural s is dropped, so 'DAYS' and 'day' are the same.
    for (char& c : unit) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (!unit.empty() && unit.back() == 's') unit.pop_back();
    // Seconds are the only unit that may have a fraction, so they are read as a double: '1.5
    // seconds' gives 1500000.
    if (unit == "second") {
      const auto v = parse_float_text(number);
      if (!v) return invalid();
      const double us = *v * 1e6;
      if (!std::isfinite(us) || us >= 9223372036854775808.0 || us < -9223372036854775808.0) {
        return unexpected(fail("Text", RK::Interval, "interval is out of range"));
      }
      const double rounded = std::round(us);  // halves away from zero
      if (rounded >= 9223372036854775808.0) {
        return unexpected(fail("Text", RK::Interval, "interval is out of range"));
      }
      if (__builtin_add_overflow(micros, static_cast<int64_t>(rounded), &micros)) {
        return unexpected(integer_overflow());
      }
      continue;
    }
    std::string_view digits = number;
    bool neg = false;
    // The sign is taken off by hand because from_chars accepts none for an unsigned type.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    uint64_t mag = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    // The end pointer must reach the last character, which refuses '1.5 days' or '3x days'.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return invalid();
    // A negative number may be one larger in size than a positive one. Negating it as unsigned
    // below reaches the smallest int64_t without signed overflow.
    if (mag > (neg ? (uint64_t{1} << 63) : uint64_t{INT64_MAX})) return invalid();
    const int64_t n = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    int64_t* acc;
    int64_t mul;
    // True for months and days, which the result stores in 32 bits; microseconds have the full 64.
    bool narrow = true;
    if (unit == "year") {
      acc = &months, mul = 12;
    } else if (unit == "month") {
      acc = &months, mul = 1;
    } else if (unit == "week") {
      acc = &days, mul = 7;
    } else if (unit == "day") {
      acc = &days, mul = 1;
    } else if (unit == "hour") {
      acc = &micros, mul = 3600000000, narrow = false;
    } else if (unit == "minute") {
      acc = &micros, mul = 60000000, narrow = false;
    } else if (unit == "millisecond") {
      acc = &micros, mul = 1000, narrow = false;
    } else if (unit == "microsecond") {
      acc = &micros, mul = 1, narrow = false;
    } else {
      return unexpected(fail("Text", RK::Interval, "invalid interval unit"));
    }
    int64_t add, total;
    if (__builtin_mul_overflow(n, mul, &add) || __builtin_add_overflow(*acc, add, &total)) {
      return unexpected(integer_overflow());
    }
    // Both the added amount and the new total must fit, so '-1000000000 days 3000000000 days' is
    // refused although the sum would fit. The casts in the return rely on the totals staying in
    // this range.
    if (narrow && (add < INT32_MIN || add > INT32_MAX || total < INT32_MIN || total > INT32_MAX)) {
      return unexpected(integer_overflow());
    }
    *acc = total;
  }
  return IntervalValue{static_cast<int32_t>(months), static_cast<int32_t>(days), micros};
}

}  // namespace morvel::sql
