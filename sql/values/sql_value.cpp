#include "sql/values/sql_value.h"

#include <fmt/format.h>

#include <array>

namespace morvel::sql {

std::string_view sql_value_type_name(SqlValueKind kind) {
  static constexpr std::array<std::string_view, 18> kNames = {
      "Null",   "Integer", "BigInt", "Float",    "Double",  "Text", "Blob",  "Boolean", "Timestamp",
      "Vector", "Date",    "Time",   "Interval", "Decimal", "Json", "Array", "Map",     "Struct"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view SqlValue::type_name() const { return sql_value_type_name(kind()); }

void format_decimal(__int128 coefficient, uint8_t scale, std::string& out) {
  // The magnitude as unsigned 128 bits, so that −2^127 keeps all 39 digits.
  unsigned __int128 mag = coefficient < 0 ? -static_cast<unsigned __int128>(coefficient)
                                          : static_cast<unsigned __int128>(coefficient);
  char buf[40];
  size_t len = 0;
  do {
    buf[sizeof buf - 1 - len] = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
    ++len;
  } while (mag != 0);
  const std::string_view digits(buf + sizeof buf - len, len);
  if (coefficient < 0) out.push_back('-');
  if (scale == 0) {
    out.append(digits);
  } else if (scale < len) {
    out.append(digits.substr(0, len - scale));
    out.push_back('.');
    out.append(digits.substr(len - scale));
  } else {
    out += "0.";
    out.append(scale - len, '0');
    out.append(digits);
  }
}

std::string format_decimal(const DecimalValue& d) {
  std::string out;
  format_decimal(d.coefficient, d.scale, out);
  return out;
}

std::optional<std::string> date_text(int32_t days) {
  const CivilDate c = civil_from_days(days);
  if (!day_in_calendar(days)) return std::nullopt;
  // Years 0..9999 have four digits; others carry a sign, as the calendar library writes them.
  if (c.year >= 0 && c.year <= 9999) {
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  }
  const int64_t mag = c.year < 0 ? -c.year : c.year;
  return fmt::format("{}{:04}-{:02}-{:02}", c.year < 0 ? '-' : '+', mag, c.month, c.day);
}

std::optional<std::string> time_text(int64_t micros) {
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  if (secs < 0 || secs > 86399) return std::nullopt;
  return fmt::format("{:02}:{:02}:{:02}.{:06}", secs / 3600, (secs / 60) % 60, secs % 60, frac);
}

std::string interval_text(const IntervalValue& v) {
  return fmt::format("{} months {} days {} microseconds", v.months, v.days, v.micros);
}

}  // namespace morvel::sql
