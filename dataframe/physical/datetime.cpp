/*
 * Computes calendar fields, text and offset shifts for columns of microsecond timestamps.
 * evaluate_datetime_function checks the column type once and then picks the loop for the requested
 * member. Year, month, day and weekday reduce each value to a day number by floor division, the
 * first three then going through civil_from_days, while the text form also splits out the time of
 * day. Null rows stay null in every result.
 */
#include "dataframe/physical/datetime.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <string>

#include "common/overload.h"
#include "dataframe/arrow_bridge.h"

namespace morvel::dataframe {
namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kSecondsPerDay = 86400;

// C++ division truncates towards zero, which would put the last second of 1969 into day 0. For -1
// / 86400 the quotient is 0 with a remainder, and the signs differ, so the result is -1; exact
// multiples are left as they are.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

CoreError offset_error(const char* reason) {
  return CoreError::invalid_parameter("dt.convert_time_zone", reason);
}

bool offset_digit(char c) { return c >= '0' && c <= '9'; }

// Applies `fn` to the non-null values and keeps nulls in place. The unchecked appends depend on
// the Reserve call for the full length, and `fn` has no way to report a failure.
template <class Builder, class Fn>
DfResult<ArrayRef> map_timestamps(const arrow::TimestampArray& in, Builder& out, Fn&& fn) {
  if (auto st = out.Reserve(in.length()); !st.ok()) return unexpected(from_arrow_status(st));
  for (int64_t i = 0; i < in.length(); ++i) {
    if (in.IsNull(i)) {
      out.UnsafeAppendNull();
    } else {
      out.UnsafeAppend(fn(in.Value(i)));
    }
  }
  std::shared_ptr<arrow::Array> result;
  if (auto st = out.Finish(&result); !st.ok()) return unexpected(from_arrow_status(st));
  return result;
}

}  // namespace

Result<int32_t, CoreError> parse_utc_offset(std::string_view t) {
  const char* format = "offset must be Z, +HH:MM, or -HH:MM";
  if (t == "Z") return 0;
  // The length test must precede the indexing below, which reads up to t[5].
  if (t.size() != 6) return unexpected(offset_error(format));
  if (t == "+00:00" || t == "-00:00") return 0;
  if (t[3] != ':' || (t[0] != '+' && t[0] != '-')) return unexpected(offset_error(format));
  if (!offset_digit(t[1]) || !offset_digit(t[2]))
    return unexpected(offset_error("offset hour must be two decimal digits"));
  if (!offset_digit(t[4]) || !offset_digit(t[5]))
    return unexpected(offset_error("offset minute must be two decimal digits"));
  const int hours = (t[1] - '0') * 10 + (t[2] - '0');
  const int minutes = (t[4] - '0') * 10 + (t[5] - '0');
  if (hours > 23 || minutes > 59) return unexpected(offset_error("offset is out of range"));
  // The sign is applied to hours and minutes together: "-05:30" gives 19800 seconds and then
  // -19800.
  const int32_t seconds = hours * 3600 + minutes * 60;
  return t[0] == '-' ? -seconds : seconds;
}

// Counts in years that start on 1 March, so the leap day falls at the end of a year and month
// lengths follow one formula. The shift moves day 0 to 0000-03-01, and an era is 400 years or
// 146097 days. For day 0, z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives
// 1 January 1970.
CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  // Floor division keeps `doe` within 0 to 146096 for days before the shifted origin too, as the
  // divisions after it expect.
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began the calendar year before, hence
  // the added 1.
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// For -1 the second is -1 and the fraction 999999; the day is then -1 and the time of day 86399,
// which prints as 23:59:59.999999 on 31 December 1969.
std::string timestamp_text(int64_t v) {
  const int64_t s = floor_div(v, kMicrosPerSecond);
  // The remainder directly: s * 10^6 leaves the 64-bit range for the earliest timestamps.
  const int64_t u = (v % kMicrosPerSecond + kMicrosPerSecond) % kMicrosPerSecond;
  const int64_t d = floor_div(s, kSecondsPerDay);
  const int64_t t = s - d * kSecondsPerDay;
  const CivilDate c = civil_from_days(d);
  std::string out = c.year < 0 ? fmt::format("-{:03}", -c.year) : fmt::format("{:04}", c.year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day,
                 t / 3600, (t % 3600) / 60, t % 60);
  if (u != 0) {
    // Padding to six digits keeps leading zeros, so 1500 becomes "001500" and then ".0015". The
    // trimming loop ends because a nonzero `u` has a nonzero digit.
    std::string frac = fmt::format("{:06}", u);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

DfResult<ArrayRef> evaluate_datetime_function(const ArrayRef& input,
                                              const FrameDatetimeFunction& f) {
  const auto& type = *input->type();
  // The casts below are valid only after this check. The zone of the type isn't looked at, so
  // columns with and without one are both accepted.
  if (type.id() != arrow::Type::TIMESTAMP ||
      static_cast<const arrow::TimestampType&>(type).unit() != arrow::TimeUnit::MICRO)
    return unexpected(type_mismatch("Timestamp(Microsecond, _)", type_text(type)));
  const auto& in = static_cast<const arrow::TimestampArray&>(*input);
  auto days_of = [](int64_t v) {
    return floor_div(floor_div(v, kMicrosPerSecond), kSecondsPerDay);
  };
  using D = FrameDatetimeFunction;
  return std::visit(
      Overload{
          [&](const D::Year&) -> DfResult<ArrayRef> {
            arrow::Int32Builder out;
            return map_timestamps(in, out, [&](int64_t v) {
              return static_cast<int32_t>(civil_from_days(days_of(v)).year);
            });
          },
          [&](const D::Month&) -> DfResult<ArrayRef> {
            arrow::UInt64Builder out;
            return map_timestamps(
                in, out, [&](int64_t v) -> uint64_t { return civil_from_days(days_of(v)).month; });
          },
          [&](const D::Day&) -> DfResult<ArrayRef> {
            arrow::UInt64Builder out;
            return map_timestamps(
                in, out, [&](int64_t v) -> uint64_t { return civil_from_days(days_of(v)).day; });
          },
          [&](const D::Weekday&) -> DfResult<ArrayRef> {
            arrow::UInt64Builder out;
            return map_timestamps(in, out, [&](int64_t v) -> uint64_t {
              // Day 0 was a Thursday, so adding 3 makes Monday 0 and the result runs from 1 for
              // Monday to 7 for Sunday. Day -4, a Sunday, gives -1, is lifted to 6 and returned as
              // 7.
              const int64_t m = (days_of(v) + 3) % 7;
              return static_cast<uint64_t>((m < 0 ? m + 7 : m) + 1);
            });
          },
          [&](const D::ToString&) -> DfResult<ArrayRef> {
            arrow::StringBuilder out;
            if (auto st = out.Reserve(in.length()); !st.ok())
              return unexpected(from_arrow_status(st));
            for (int64_t i = 0; i < in.length(); ++i) {
              // The Reserve call covers row slots but not text bytes, so each append here is the
              // checked kind.
              arrow::Status st =
                  in.IsNull(i) ? out.AppendNull() : out.Append(timestamp_text(in.Value(i)));
              if (!st.ok()) return unexpected(from_arrow_status(st));
            }
            std::shared_ptr<arrow::Array> result;
            if (auto st = out.Finish(&result); !st.ok()) return unexpected(from_arrow_status(st));
            return result;
          },
          [&](const D::ConvertTimeZone& c) -> DfResult<ArrayRef> {
            // Both offsets are parsed before any row is read, so a bad offset fails even on an
            // empty column.
            auto from = parse_utc_offset(c.from_offset);
            if (!from) return unexpected(invalid_operation(from.error().message()));
            auto to = parse_utc_offset(c.to_offset);
            if (!to) return unexpected(invalid_operation(to.error().message()));
            // Widened before multiplying: from "Z" to "+02:00" is 7200 seconds or 7200000000
            // microseconds, more than 32 bits hold.
            const int64_t delta = (static_cast<int64_t>(*to) - *from) * kMicrosPerSecond;
            arrow::TimestampBuilder out(arrow::timestamp(arrow::TimeUnit::MICRO),
                                        arrow::default_memory_pool());
            if (auto st = out.Reserve(in.length()); !st.ok())
              return unexpected(from_arrow_status(st));
            for (int64_t i = 0; i < in.length(); ++i) {
              if (in.IsNull(i)) {
                out.UnsafeAppendNull();
                // Skipping nulls before the addition keeps whatever value lies under a null slot
                // from causing an overflow error.
                continue;
              }
              int64_t shifted;
              // One value that overflows fails the whole column, which is why this loop doesn't go
              // through map_timestamps.
              if (__builtin_add_overflow(in.Value(i), delta, &shifted))
                return unexpected(invalid_operation(
                    CoreError::invalid_parameter("dt.convert_time_zone", "timestamp overflow")
                        .message()));
              out.UnsafeAppend(shifted);
            }
            std::shared_ptr<arrow::Array> result;
            if (auto st = out.Finish(&result); !st.ok()) return unexpected(from_arrow_status(st));
            return result;
          },
      },
      f.fn);
}

}  // namespace morvel::dataframe
