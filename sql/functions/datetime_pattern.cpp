/*
 * Formats timestamps as text and parses text into dates or timestamps, driven by strftime-style
 * patterns. Both directions first split the pattern into items with read_items. Formatting derives
 * the calendar fields of one UTC moment and renders the items in order. Parsing walks the same
 * items over the text with a cursor and gathers what they state in optional fields; only after the
 * whole text is consumed are these resolved to a day and checked against each other. Failures
 * travel as PatternFailure values up to the public functions at the end.
 */
#include "sql/functions/datetime_pattern.h"

#include <array>
#include <optional>
#include <vector>

#include "common/calendar.h"
#include "common/unicode_tables.h"
#include "common/utf8.h"

namespace morvel::sql {
namespace datetime_pattern {

constexpr int64_t kMinYear = kCalendarMinYear;
constexpr int64_t kMaxYear = kCalendarMaxYear;

// The first three letters double as the short form, both in render and in scan_name, so they must
// stay distinct within each table.
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

int64_t days_of_civil(int64_t y, int64_t m, int64_t d) {
  return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}
bool is_leap(int64_t y) { return is_leap_year(y); }

constexpr int64_t kMinDay = kCalendarMinDay;
constexpr int64_t kMaxDay = kCalendarMaxDay;

// Everything the conversions show of one day.
struct DayFields {
  int64_t days = 0;
  int64_t year = 0;
  int64_t month = 0;
  int64_t day = 0;
  int64_t ordinal = 0;      // 1..366
  int64_t weekday_sun = 0;  // Sunday 0 .. Saturday 6
  int64_t iso_year = 0;
  int64_t iso_week = 0;
};

// `with_weeks`: also the day of the year and the ISO week date, which most patterns never show.
DayFields day_fields(int64_t days, bool with_weeks = true) {
  DayFields f;
  f.days = days;
  const CivilDate c = civil_from_days(days);
  f.year = c.year;
  f.month = c.month;
  f.day = c.day;
  // Day 0 is 1970-01-01, a Thursday, hence the + 4. floor_mod keeps earlier days in 0..6: day -1
  // gives 3, Wednesday.
  f.weekday_sun = floor_mod(days + 4, 7);
  // Without weeks, ordinal, iso_year and iso_week stay 0, so a caller that skips them must not
  // read them.
  if (!with_weeks) return f;
  f.ordinal = days - days_of_civil(c.year, 1, 1) + 1;
  const int64_t weekday_mon = floor_mod(days + 3, 7);
  // An ISO week belongs to the year that holds its Thursday. For Friday 2021-01-01 weekday_mon is
  // 4, the Thursday is 2020-12-31, and 365 / 7 + 1 makes it week 53 of 2020.
  const int64_t thursday = days - weekday_mon + 3;
  const CivilDate t = civil_from_days(thursday);
  f.iso_year = t.year;
  f.iso_week = (thursday - days_of_civil(t.year, 1, 1)) / 7 + 1;
  return f;
}

// Default leaves the choice to the conversion: render pads %e, %k and %l with spaces and other
// numbers with zeros. The flags "-", "_" and "0" select None, Space and Zero. Parsing ignores the
// padding.
enum class Pad : uint8_t { Default, None, Space, Zero };

struct Item {
  enum Kind : uint8_t { Literal, Space, Conv } kind = Literal;
  char spec = 0;
  Pad pad = Pad::Default;
  uint8_t digits = 0;  // fraction: 0 (as needed), 3, 6 or 9
  bool dot = false;    // fraction written after a "."
  int8_t colons = 0;   // offset: 0..3, -1 for %#z
  // A view into the pattern or into a string literal, so items must not be read once the pattern
  // is gone.
  std::string_view text;
};

using Items = std::vector<Item>;

// Decides two things: which conversions accept a padding flag, and which ones parse_item reads as
// numbers after skipping white space. A letter added here also needs a case in render, which
// otherwise prints nothing, and in parse_item, which otherwise answers BadFormat.
bool is_numeric_spec(char c) {
  switch (c) {
    case 'Y':
    case 'C':
    case 'y':
    case 'G':
    case 'g':
    case 'm':
    case 'd':
    case 'e':
    case 'w':
    case 'u':
    case 'U':
    case 'W':
    case 'V':
    case 'j':
    case 'H':
    case 'k':
    case 'I':
    case 'l':
    case 'M':
    case 'S':
    case 'f':
    case 's':
      return true;
    default:
      return false;
  }
}

bool is_plain_spec(char c) {
  switch (c) {
    case 'b':
    case 'h':
    case 'B':
    case 'a':
    case 'A':
    case 'p':
    case 'P':
    case 'z':
    case 'Z':
    case 't':
    case 'n':
      return true;
    default:
      return false;
  }
}

// The expansions must be valid patterns, because read_items ignores the result of reading them.
// None contains another composite, so that recursion goes one level deep.
std::string_view composite(char c) {
  switch (c) {
    case 'D':
    case 'x':
      return "%m/%d/%y";
    case 'F':
      return "%Y-%m-%d";
    case 'v':
      return "%e-%b-%Y";
    case 'R':
      return "%H:%M";
    case 'T':
    case 'X':
      return "%H:%M:%S";
    case 'r':
      return "%I:%M:%S %p";
    case 'c':
      return "%a %b %e %H:%M:%S %Y";
    case '+':
      return "%Y-%m-%dT%H:%M:%S%.f%:z";
    default:
      return {};
  }
}

// Length of the white-space character at `i`, or 0.
size_t space_len(std::string_view s, size_t i) {
  // The cast is needed because char may be signed, and a byte such as 0xC2 would then compare as
  // less than 0x80. `i` must lie inside `s`.
  const auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0d)) ? 1 : 0;
  size_t pos = i;
  const auto cp = decode_utf8_char(s, pos);
  return cp && unicode::is_white_space(*cp) ? pos - i : 0;
}

// Returns false at the first conversion it can't read, leaving the items found so far in `out`. It
// appends without clearing, which the recursion for composites relies on; callers clear a reused
// vector themselves.
bool read_items(std::string_view p, Items& out) {
  size_t i = 0;
  while (i < p.size()) {
    // A whole run of white space becomes one item: rendering copies it as written, while parsing
    // lets it match any amount.
    if (size_t n = space_len(p, i); n != 0) {
      const size_t start = i;
      while (i < p.size() && (n = space_len(p, i)) != 0) i += n;
      out.push_back({Item::Space, 0, Pad::Default, 0, false, 0, p.substr(start, i - start)});
      continue;
    }
    if (p[i] != '%') {
      const size_t start = i;
      while (i < p.size() && p[i] != '%' && space_len(p, i) == 0) ++i;
      out.push_back({Item::Literal, 0, Pad::Default, 0, false, 0, p.substr(start, i - start)});
      continue;
    }
    if (++i >= p.size()) return false;
    Pad pad = Pad::Default;
    if (p[i] == '-' || p[i] == '_' || p[i] == '0') {
      pad = p[i] == '-' ? Pad::None : p[i] == '_' ? Pad::Space : Pad::Zero;
      // Flags go with numeric conversions only, so "%-d" is accepted while "%-b" and "%-T" are
      // rejected.
      if (++i >= p.size() || !is_numeric_spec(p[i])) return false;
    }
    const char c = p[i++];
    Item item{Item::Conv, c, pad, 0, false, 0, {}};
    if (is_numeric_spec(c) || is_plain_spec(c)) {
      out.push_back(item);
    } else if (c == '%') {
      out.push_back({Item::Literal, 0, Pad::Default, 0, false, 0, "%"});
    } else if (c == '.' || c == '3' || c == '6' || c == '9') {
      // The fraction forms share spec 'f': "%.f" gives dot with 0 digits, "%.3f" dot with 3, and
      // "%3f" 3 without a dot. Plain "%f" was already taken by the numeric branch, with neither
      // set.
      item.spec = 'f';
      item.dot = c == '.';
      char d = c;
      if (c == '.') {
        if (i >= p.size()) return false;
        d = p[i] == 'f' ? 0 : p[i++];
      }
      if (d != 0 && d != '3' && d != '6' && d != '9') return false;
      item.digits = d == 0 ? 0 : static_cast<uint8_t>(d - '0');
      if (i >= p.size() || p[i++] != 'f') return false;
      out.push_back(item);
    } else if (c == ':' || c == '#') {
      int8_t colons = c == '#' ? -1 : 1;
      // At most three colons are taken, so a fourth one fails the test for 'z' below. After "#"
      // the loop doesn't run and colons stays -1.
      while (c == ':' && i < p.size() && p[i] == ':' && colons < 3) {
        ++colons;
        ++i;
      }
      if (i >= p.size() || p[i++] != 'z') return false;
      item.spec = 'z';
      item.colons = colons;
      out.push_back(item);
    } else if (std::string_view expansion = composite(c); !expansion.empty()) {
      read_items(expansion, out);
    } else {
      return false;
    }
  }
  return true;
}

// `width` counts the sign. Spaces go before the sign and zeros after it: -5 in width 3 becomes "
// -5" or "-05". A longer number is written whole.
void append_number(std::string& out, int64_t v, int width, Pad pad) {
  char buf[24];
  int n = 0;
  const bool negative = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude doesn't
  // fit the signed type.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  const int len = n + (negative ? 1 : 0);
  if (pad == Pad::Space) {
    for (int k = len; k < width; ++k) out += ' ';
  }
  if (negative) out += '-';
  if (pad == Pad::Zero) {
    for (int k = len; k < width; ++k) out += '0';
  }
  while (n > 0) out += buf[--n];
}

// Years 0..9999 in 4 digits, others with an explicit sign and at least 4 digits.
void append_year(std::string& out, int64_t y, Pad pad) {
  if (y >= 0 && y < 10000) return append_number(out, y, 4, pad);
  // Without padding the sign still marks years outside 0..9999: 12024 gives "+12024" and -44 gives
  // "-44".
  if (pad == Pad::None) {
    if (y >= 0) out += '+';
    return append_number(out, y, 0, Pad::None);
  }
  if (y >= 0) {
    std::string digits;
    append_number(digits, y, 4, pad);
    out += '+';
    out += digits;
  } else {
    // Width 5 is the sign plus four digits, so -44 becomes "-0044" with zero padding.
    append_number(out, y, 5, pad);
  }
}

void append_fraction(std::string& out, int64_t nanos, int digits) {
  int64_t v = nanos;
  // Drops digits instead of rounding, so a fraction can't carry into the seconds: 999999999 in 3
  // digits is 999.
  for (int k = digits; k < 9; ++k) v /= 10;
  append_number(out, v, digits, Pad::Zero);
}

struct Moment {
  DayFields d;
  int64_t second_of_day = 0;
  int64_t nanos = 0;
  int64_t unix_seconds = 0;
};

void render(const Items& items, const Moment& t, std::string& out) {
  const int64_t hour = t.second_of_day / 3600;
  const int64_t minute = t.second_of_day / 60 % 60;
  const int64_t second = t.second_of_day % 60;
  // Hours 0 and 12 both show as 12, and 15 shows as 3; %p tells the halves of the day apart.
  const int64_t hour12 = hour % 12 == 0 ? 12 : hour % 12;
  for (const Item& it : items) {
    if (it.kind != Item::Conv) {
      out += it.text;
      continue;
    }
    // `def` applies only when the pattern gave no flag, so "%e" pads with a space but "%0e" with a
    // zero.
    const auto num = [&](int64_t v, int width, Pad def = Pad::Zero) {
      append_number(out, v, width, it.pad == Pad::Default ? def : it.pad);
    };
    const Pad year_pad = it.pad == Pad::Default ? Pad::Zero : it.pad;
    switch (it.spec) {
      case 'Y':
        append_year(out, t.d.year, year_pad);
        break;
      case 'C':
        // Floor division pairs with the floor_mod of %y for negative years: -44 is century -1 and
        // year 56, and -1 * 100 + 56 is -44 again.
        num(floor_div(t.d.year, 100), 2);
        break;
      case 'y':
        num(floor_mod(t.d.year, 100), 2);
        break;
      case 'G':
        append_year(out, t.d.iso_year, year_pad);
        break;
      case 'g':
        num(floor_mod(t.d.iso_year, 100), 2);
        break;
      case 'm':
        num(t.d.month, 2);
        break;
      case 'b':
      case 'h':
        out += kMonthNames[t.d.month - 1].substr(0, 3);
        break;
      case 'B':
        out += kMonthNames[t.d.month - 1];
        break;
      case 'd':
        num(t.d.day, 2);
        break;
      case 'e':
        num(t.d.day, 2, Pad::Space);
        break;
      case 'a':
        out += kWeekdayNames[t.d.weekday_sun].substr(0, 3);
        break;
      case 'A':
        out += kWeekdayNames[t.d.weekday_sun];
        break;
      case 'w':
        num(t.d.weekday_sun, 1);
        break;
      case 'u':
        num(t.d.weekday_sun == 0 ? 7 : t.d.weekday_sun, 1);
        break;
      case 'U':
        // Weeks start on Sunday, and days before the first Sunday are week 0. If January 1 is a
        // Monday, it gives (1 - 1 + 6) / 7 = 0, and Sunday the 7th gives (7 - 0 + 6) / 7 = 1. %W
        // shifts the weekday so that Monday is 0. verify_date repeats both formulas, so they must
        // change together.
        num((t.d.ordinal - t.d.weekday_sun + 6) / 7, 2);
        break;
      case 'W':
        num((t.d.ordinal - floor_mod(t.d.weekday_sun + 6, 7) + 6) / 7, 2);
        break;
      case 'V':
        num(t.d.iso_week, 2);
        break;
      case 'j':
        num(t.d.ordinal, 3);
        break;
      case 'H':
        num(hour, 2);
        break;
      case 'k':
        num(hour, 2, Pad::Space);
        break;
      case 'I':
        num(hour12, 2);
        break;
      case 'l':
        num(hour12, 2, Pad::Space);
        break;
      case 'p':
        out += hour < 12 ? "AM" : "PM";
        break;
      case 'P':
        out += hour < 12 ? "am" : "pm";
        break;
      case 'M':
        num(minute, 2);
        break;
      case 'S':
        num(second, 2);
        break;
      case 's':
        num(t.unix_seconds, 1);
        break;
      case 'f':
        if (!it.dot && it.digits == 0) {
          num(t.nanos, 9);
        } else if (it.dot && it.digits == 0) {
          // "%.f" writes nothing for a zero fraction, not even the dot; otherwise it takes the
          // shortest of 3, 6 or 9 digits that loses nothing. 500000000 gives ".500" and 123456000
          // gives ".123456".
          if (t.nanos == 0) break;
          out += '.';
          append_fraction(out, t.nanos, t.nanos % 1000000 == 0 ? 3 : t.nanos % 1000 == 0 ? 6 : 9);
        } else {
          if (it.dot) out += '.';
          append_fraction(out, t.nanos, it.digits);
        }
        break;
      case 'z':
        // The moment is in UTC, so the offset is fixed at zero and the colons only choose its
        // form. The default branch serves both %:z and %#z.
        switch (it.colons) {
          case 0:
            out += "+0000";
            break;
          case 2:
            out += "+00:00:00";
            break;
          case 3:
            out += "+00";
            break;
          default:
            out += "+00:00";
            break;
        }
        break;
      case 'Z':
        out += "UTC";
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      default:
        break;
    }
  }
}

// ---- Parsing ----

struct Parsed {
  // An empty field means the text didn't state it. Weekdays are stored with Sunday as 0 for both
  // %w and %u, and hours as a half day plus 0..11 so that 24-hour and 12-hour input meet in the
  // same fields. Full years are held unchecked until resolve_date tests their range.
  std::optional<int64_t> year, year_div_100, year_mod_100, iso_year, iso_year_div_100,
      iso_year_mod_100, month, day, ordinal, weekday_sun, week_from_sun, week_from_mon, iso_week,
      hour_div_12, hour_mod_12, minute, second, nanos, timestamp, offset;
};

using Status = Result<void, PatternFailure>;

Status set_field(std::optional<int64_t>& field, int64_t v) {
  // A field may be given twice if both values agree: %d reading 05 and then 5 passes, while 05 and
  // then 06 is Impossible.
  if (field && *field != v) return unexpected(PatternFailure::Impossible);
  field = v;
  return {};
}

Status set_ranged(std::optional<int64_t>& field, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi) return unexpected(PatternFailure::OutOfRange);
  return set_field(field, v);
}

// `pos` must not pass the end of `s`: scan_two_digits subtracts it from the size in unsigned
// arithmetic, and the substr calls on the remaining text throw beyond the end.
struct Cursor {
  std::string_view s;
  size_t pos = 0;
  bool at_end() const { return pos >= s.size(); }
  void skip_space() {
    size_t n;
    while (!at_end() && (n = space_len(s, pos)) != 0) pos += n;
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Between 1 and `max` digits; a value past the signed 64-bit range is out of range.
Result<int64_t, PatternFailure> scan_digits(Cursor& c, size_t max) {
  size_t n = 0;
  int64_t v = 0;
  bool overflow = false;
  while (!c.at_end() && n < max && is_digit(c.s[c.pos])) {
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c.s[c.pos] - '0', &v)) {
      // Scanning goes on after an overflow so that the whole number is consumed; the flag stays
      // set and the wrapped value isn't returned.
      overflow = true;
    }
    ++c.pos;
    ++n;
  }
  // With no digit read, the end of the text is told apart from a wrong character.
  if (n == 0) return unexpected(c.at_end() ? PatternFailure::TooShort : PatternFailure::Invalid);
  if (overflow) return unexpected(PatternFailure::OutOfRange);
  return v;
}

Result<int64_t, PatternFailure> scan_signed(Cursor& c, size_t width) {
  // A sign lifts the width limit, so %Y reads back years such as "+12024". Unsigned, "20240315"
  // gives %Y just 2024 and leaves the rest for %m%d; with a sign, %Y would take all the digits.
  if (!c.at_end() && (c.s[c.pos] == '-' || c.s[c.pos] == '+')) {
    const bool negative = c.s[c.pos++] == '-';
    auto v = scan_digits(c, SIZE_MAX);
    if (!v) return v;
    // Can't overflow, since scan_digits returns 0..INT64_MAX. The smallest int64_t is therefore
    // out of reach and ends as OutOfRange.
    return negative ? -*v : *v;
  }
  return scan_digits(c, width);
}

// The fraction digits as nanoseconds: up to 9 digits scaled, further digits skipped.
Result<int64_t, PatternFailure> scan_fraction(Cursor& c, size_t exact) {
  int64_t v = 0;
  size_t n = 0;
  // `exact` 0 takes any number of digits from one up; otherwise exactly that many are required.
  while (!c.at_end() && is_digit(c.s[c.pos]) && (exact == 0 || n < exact)) {
    if (n < 9) v = v * 10 + (c.s[c.pos] - '0');
    ++n;
    ++c.pos;
  }
  if (n == 0 || (exact != 0 && n < exact)) {
    return unexpected(c.at_end() ? PatternFailure::TooShort : PatternFailure::Invalid);
  }
  // Scales short fractions up to nanoseconds: "25" becomes 250000000.
  for (size_t k = n; k < 9; ++k) v *= 10;
  return v;
}

bool starts_with_ascii_case(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    const char a = s[i] >= 'A' && s[i] <= 'Z' ? s[i] + 32 : s[i];
    const char b = word[i] >= 'A' && word[i] <= 'Z' ? word[i] + 32 : word[i];
    if (a != b) return false;
  }
  return true;
}

// A name in its 3-letter or full form; the index in `names`.
template <size_t N>
Result<int64_t, PatternFailure> scan_name(Cursor& c, const std::array<std::string_view, N>& names) {
  const std::string_view rest = c.s.substr(c.pos);
  if (rest.size() < 3) return unexpected(PatternFailure::TooShort);
  for (size_t k = 0; k < N; ++k) {
    if (!starts_with_ascii_case(rest, names[k].substr(0, 3))) continue;
    c.pos += 3;
    // The rest of the name is taken only if it matches in full. "September" is consumed whole, but
    // "Sept" stops after "Sep" and leaves the "t" for the next item.
    if (starts_with_ascii_case(rest.substr(3), names[k].substr(3))) c.pos += names[k].size() - 3;
    return static_cast<int64_t>(k);
  }
  return unexpected(PatternFailure::Invalid);
}

Result<int64_t, PatternFailure> scan_two_digits(Cursor& c) {
  if (c.s.size() - c.pos < 2) return unexpected(PatternFailure::TooShort);
  if (!is_digit(c.s[c.pos]) || !is_digit(c.s[c.pos + 1])) {
    return unexpected(PatternFailure::Invalid);
  }
  const int64_t v = (c.s[c.pos] - '0') * 10 + (c.s[c.pos + 1] - '0');
  c.pos += 2;
  return v;
}

// A UTC offset in seconds: sign, hours, then minutes (and seconds) as the colons ask.
Result<int64_t, PatternFailure> scan_offset(Cursor& c, int8_t colons) {
  if (c.at_end()) return unexpected(PatternFailure::TooShort);
  const char sign = c.s[c.pos];
  if (sign != '+' && sign != '-') return unexpected(PatternFailure::Invalid);
  ++c.pos;
  auto h = scan_two_digits(c);
  if (!h) return h;
  int64_t seconds = *h * 3600;
  // %z needs minutes with an optional colon, %:z and %::z require the colon, %:::z reads hours
  // alone, and %#z accepts "+05", "+0530" and "+05:30".
  const bool minutes_optional = colons == 3 || colons == -1;
  if (colons != 3) {
    const bool colon = !c.at_end() && c.s[c.pos] == ':';
    if (colon) {
      ++c.pos;
    } else if (colons > 0 && !minutes_optional) {
      return unexpected(c.at_end() ? PatternFailure::TooShort : PatternFailure::Invalid);
    }
    // When minutes are optional, a colon or a digit commits to reading them, so "+05:" and "+053"
    // fail under %#z.
    if (colon || !minutes_optional || (!c.at_end() && is_digit(c.s[c.pos]))) {
      auto m = scan_two_digits(c);
      if (!m) return m;
      if (*m > 59) return unexpected(PatternFailure::OutOfRange);
      seconds += *m * 60;
    }
    if (colons == 2) {
      if (c.at_end()) return unexpected(PatternFailure::TooShort);
      if (c.s[c.pos++] != ':') return unexpected(PatternFailure::Invalid);
      auto s = scan_two_digits(c);
      if (!s) return s;
      seconds += *s;
    }
  }
  return sign == '-' ? -seconds : seconds;
}

Status parse_item(const Item& it, Cursor& c, Parsed& p) {
  if (it.kind == Item::Space) {
    // Matches no white space at all too, so a space in the pattern isn't required in the text.
    c.skip_space();
    return {};
  }
  if (it.kind == Item::Literal) {
    const std::string_view rest = c.s.substr(c.pos);
    // The length test comes first, so a remainder shorter than the literal reports TooShort even
    // if its characters differ. Literals match with case.
    if (rest.size() < it.text.size()) return unexpected(PatternFailure::TooShort);
    if (!rest.starts_with(it.text)) return unexpected(PatternFailure::Invalid);
    c.pos += it.text.size();
    return {};
  }
  const char spec = it.spec;
  if (spec == 't' || spec == 'n') {
    c.skip_space();
    return {};
  }
  if (spec == 'f' && (it.dot || it.digits != 0)) {
    if (it.dot) {
      // The dot forms are optional: no "." means no fraction.
      if (c.at_end() || c.s[c.pos] != '.') return {};
      ++c.pos;
    }
    // After a dot any number of digits is accepted, so "%.3f" also reads ".123456"; "%3f" insists
    // on exactly three.
    auto r = scan_fraction(c, it.dot ? 0 : it.digits);
    if (!r) return unexpected(r.error());
    return set_field(p.nanos, *r);
  }
  if (is_numeric_spec(spec)) {
    // Lets space-padded output such as " 5" from %e be read back.
    c.skip_space();
    int64_t v = 0;
    if (spec == 'Y' || spec == 'G') {
      auto r = scan_signed(c, 4);
      if (!r) return unexpected(r.error());
      v = *r;
    } else if (spec == 's') {
      auto r = scan_signed(c, SIZE_MAX);
      if (!r) return unexpected(r.error());
      v = *r;
    } else {
      // The widths let adjacent numbers split: "%H%M" reads "0930" as 9 and 30. For %f the digits
      // are a plain count of nanoseconds, so "5" means 5, whereas ".5" under "%.f" means
      // 500000000.
      const size_t width = spec == 'j' ? 3 : spec == 'f' ? 9 : (spec == 'w' || spec == 'u') ? 1 : 2;
      auto r = scan_digits(c, width);
      if (!r) return unexpected(r.error());
      v = *r;
    }
    switch (spec) {
      case 'Y':
        return set_field(p.year, v);
      case 'C':
        return set_ranged(p.year_div_100, v, 0, INT64_MAX);
      case 'y':
        return set_ranged(p.year_mod_100, v, 0, 99);
      case 'G':
        return set_field(p.iso_year, v);
      case 'g':
        return set_ranged(p.iso_year_mod_100, v, 0, 99);
      case 'm':
        return set_ranged(p.month, v, 1, 12);
      case 'd':
      case 'e':
        return set_ranged(p.day, v, 1, 31);
      case 'w':
        return set_ranged(p.weekday_sun, v, 0, 6);
      case 'u':
        // Sunday is 7 for %u, and v % 7 turns it into the stored 0.
        return v < 1 || v > 7 ? Status(unexpected(PatternFailure::OutOfRange))
                              : set_field(p.weekday_sun, v % 7);
      case 'U':
        return set_ranged(p.week_from_sun, v, 0, 53);
      case 'W':
        return set_ranged(p.week_from_mon, v, 0, 53);
      case 'V':
        return set_ranged(p.iso_week, v, 1, 53);
      case 'j':
        return set_ranged(p.ordinal, v, 1, 366);
      case 'H':
      case 'k': {
        if (v > 23) return unexpected(PatternFailure::OutOfRange);
        MORVEL_TRY_VOID(set_field(p.hour_div_12, v / 12));
        return set_field(p.hour_mod_12, v % 12);
      }
      case 'I':
      case 'l':
        if (v < 1 || v > 12) return unexpected(PatternFailure::OutOfRange);
        // 12 becomes 0, so that 12 AM resolves to hour 0 and 12 PM to hour 12.
        return set_field(p.hour_mod_12, v % 12);
      case 'M':
        return set_ranged(p.minute, v, 0, 59);
      case 'S':
        return set_ranged(p.second, v, 0, 59);
      case 'f':
        return set_ranged(p.nanos, v, 0, 999999999);
      case 's':
        return set_field(p.timestamp, v);
      default:
        return unexpected(PatternFailure::BadFormat);
    }
  }
  switch (spec) {
    case 'b':
    case 'h':
    case 'B': {
      auto r = scan_name(c, kMonthNames);
      if (!r) return unexpected(r.error());
      return set_field(p.month, *r + 1);
    }
    case 'a':
    case 'A': {
      auto r = scan_name(c, kWeekdayNames);
      if (!r) return unexpected(r.error());
      return set_field(p.weekday_sun, *r);
    }
    case 'p':
    case 'P': {
      const std::string_view rest = c.s.substr(c.pos);
      if (rest.size() < 2) return unexpected(PatternFailure::TooShort);
      const bool am = starts_with_ascii_case(rest, "am");
      if (!am && !starts_with_ascii_case(rest, "pm")) return unexpected(PatternFailure::Invalid);
      c.pos += 2;
      return set_field(p.hour_div_12, am ? 0 : 1);
    }
    case 'z': {
      auto r = scan_offset(c, it.colons);
      if (!r) return unexpected(r.error());
      return set_field(p.offset, *r);
    }
    // Skips everything up to the next white space without looking at the name; an empty name
    // passes as well.
    case 'Z':
      while (!c.at_end() && space_len(c.s, c.pos) == 0) ++c.pos;
      return {};
    default:
      return unexpected(PatternFailure::BadFormat);
  }
}

Status parse_all(std::string_view text, std::string_view pattern, Parsed& p) {
  // Reuses its storage per thread. Items left from an earlier call may view a pattern that is
  // gone, so they are cleared before anything reads them.
  thread_local Items items;
  items.clear();
  if (!read_items(pattern, items)) return unexpected(PatternFailure::BadFormat);
  Cursor c{text};
  for (const Item& it : items) MORVEL_TRY_VOID(parse_item(it, c, p));
  // The text must be used up, trailing white space included, unless the pattern ends in an item
  // that takes it.
  if (!c.at_end()) return unexpected(PatternFailure::TooLong);
  return {};
}

// The year from a full year, or from its century and its last two digits.
Result<std::optional<int64_t>, PatternFailure> resolve_year(const std::optional<int64_t>& year,
                                                            const std::optional<int64_t>& div,
                                                            const std::optional<int64_t>& mod) {
  // A full year wins, but a century or two-digit year given beside it must fit.
  if (year) {
    if ((div && *div != floor_div(*year, 100)) || (mod && *mod != floor_mod(*year, 100))) {
      return unexpected(PatternFailure::Impossible);
    }
    return year;
  }
  if (div && mod) {
    int64_t y;
    if (__builtin_mul_overflow(*div, 100, &y)) return unexpected(PatternFailure::OutOfRange);
    return std::optional<int64_t>(y + *mod);
  }
  // Two digits alone fall in 1970..2069: 69 gives 2069 and 70 gives 1970. A century alone yields
  // no year, and resolve_date then needs another way to the day.
  if (mod) return std::optional<int64_t>(*mod + (*mod < 70 ? 2000 : 1900));
  return std::optional<int64_t>();
}

bool year_in_range(int64_t y) { return y >= kMinYear && y <= kMaxYear; }

// Every field that was given must agree with the date.
Status verify_date(const Parsed& p, int64_t days) {
  // Needs the week fields, so it keeps the default for with_weeks.
  const DayFields f = day_fields(days);
  const auto differs = [](const std::optional<int64_t>& field, int64_t v) {
    return field && *field != v;
  };
  if (differs(p.year, f.year) || differs(p.month, f.month) || differs(p.day, f.day) ||
      differs(p.ordinal, f.ordinal) || differs(p.weekday_sun, f.weekday_sun) ||
      differs(p.iso_year, f.iso_year) || differs(p.iso_week, f.iso_week) ||
      differs(p.week_from_sun, (f.ordinal - f.weekday_sun + 6) / 7) ||
      differs(p.week_from_mon, (f.ordinal - floor_mod(f.weekday_sun + 6, 7) + 6) / 7) ||
      differs(p.year_div_100, floor_div(f.year, 100)) ||
      differs(p.year_mod_100, floor_mod(f.year, 100)) ||
      differs(p.iso_year_mod_100, floor_mod(f.iso_year, 100))) {
    return unexpected(PatternFailure::Impossible);
  }
  return {};
}

// Takes the first complete combination in this order: month and day, day of the year, week with
// weekday, then the ISO week date. Fields outside the chosen combination don't steer the result,
// but verify_date still holds them to it.
Result<int64_t, PatternFailure> resolve_date(const Parsed& p) {
  auto year_r = resolve_year(p.year, p.year_div_100, p.year_mod_100);
  if (!year_r) return unexpected(year_r.error());
  auto iso_r = resolve_year(p.iso_year, p.iso_year_div_100, p.iso_year_mod_100);
  if (!iso_r) return unexpected(iso_r.error());
  const std::optional<int64_t> year = *year_r;
  const std::optional<int64_t> iso_year = *iso_r;
  // Years are bounded before any day arithmetic, since the parser accepts any 64-bit year.
  if (year && !year_in_range(*year)) return unexpected(PatternFailure::OutOfRange);
  if (iso_year && !year_in_range(*iso_year)) return unexpected(PatternFailure::OutOfRange);
  int64_t days = 0;
  if (year && p.month && p.day) {
    if (*p.day > days_in_month(*year, static_cast<unsigned>(*p.month)))
      return unexpected(PatternFailure::OutOfRange);
    days = days_of_civil(*year, *p.month, *p.day);
  } else if (year && p.ordinal) {
    if (*p.ordinal > (is_leap(*year) ? 366 : 365)) return unexpected(PatternFailure::OutOfRange);
    days = days_of_civil(*year, 1, 1) + *p.ordinal - 1;
  } else if (year && p.weekday_sun && (p.week_from_sun || p.week_from_mon)) {
    const int64_t new_year = days_of_civil(*year, 1, 1);
    const int64_t jan1_sun = floor_mod(new_year + 4, 7);
    if (p.week_from_sun) {
      // Offset from January 1 to the first Sunday, where week 1 starts. 2024 began on a Monday:
      // jan1_sun is 1, first is 6, and Sunday of week 1 is January 7.
      const int64_t first = floor_mod(7 - jan1_sun, 7);
      days = new_year + first + (*p.week_from_sun - 1) * 7 + *p.weekday_sun;
    } else {
      const int64_t first = floor_mod(7 - floor_mod(jan1_sun + 6, 7), 7);
      days = new_year + first + (*p.week_from_mon - 1) * 7 + floor_mod(*p.weekday_sun + 6, 7);
    }
    // Weeks 0 and 53 can reach outside the year: Sunday of week 0 in 2024 would be 2023-12-31,
    // which is refused.
    if (civil_from_days(days).year != *year) return unexpected(PatternFailure::OutOfRange);
  } else if (iso_year && p.iso_week && p.weekday_sun) {
    // January 4 lies in ISO week 1 of its year, so the Monday on or before it starts that week.
    const int64_t jan4 = days_of_civil(*iso_year, 1, 4);
    const int64_t monday = jan4 - floor_mod(jan4 + 3, 7);
    days = monday + (*p.iso_week - 1) * 7 + floor_mod(*p.weekday_sun + 6, 7);
    // Refuses week 53 in a year that has 52, since the day then belongs to the next ISO year.
    if (day_fields(days).iso_year != *iso_year) return unexpected(PatternFailure::OutOfRange);
  } else {
    return unexpected(PatternFailure::NotEnough);
  }
  // An ISO week date can fall in the calendar year before or after its ISO year, so the year check
  // above doesn't bound the day by itself.
  if (days < kMinDay || days > kMaxDay) return unexpected(PatternFailure::OutOfRange);
  MORVEL_TRY_VOID(verify_date(p, days));
  return days;
}

}  // namespace datetime_pattern

std::string translate_datetime_pattern(std::string_view pattern) {
  using namespace datetime_pattern;
  // Each step works on the result of the one before, so the order is part of the behavior.
  // "YYYY-MM-DD HH24:MI:SS" ends as "%Y-%m-%d %H:%M:%S". Matching is case-sensitive, and text
  // without these words comes back unchanged.
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"HH24", "%H"}, {"YYYY", "%Y"}, {"MI", "%M"}, {"SS", "%S"},
      {"US", "%6f"},  {"MM", "%m"},   {"DD", "%d"}};
  std::string text(pattern);
  std::string next;
  for (const auto& [from, to] : kSteps) {
    size_t p = text.find(from);
    if (p == std::string::npos) continue;
    next.clear();
    size_t pos = 0;
    for (; p != std::string::npos; p = text.find(from, pos)) {
      next.append(text, pos, p - pos);
      next += to;
      // Continues after the matched word, so a step doesn't look again at what it has just
      // inserted.
      pos = p + from.size();
    }
    next.append(text, pos);
    text.swap(next);
  }
  return text;
}

std::string_view pattern_failure_message(PatternFailure f) {
  using namespace datetime_pattern;
  switch (f) {
    case PatternFailure::BadFormat:
      return "bad or unsupported format string";
    case PatternFailure::OutOfRange:
      return "input is out of range";
    case PatternFailure::Impossible:
      return "no possible date and time matching input";
    case PatternFailure::NotEnough:
      return "input is not enough for unique date and time";
    case PatternFailure::Invalid:
      return "input contains invalid characters";
    case PatternFailure::TooShort:
      return "premature end of input";
    case PatternFailure::TooLong:
      return "trailing input";
    case PatternFailure::TimestampOutOfRange:
      return "timestamp is out of range";
  }
  return "";
}

bool is_valid_pattern(std::string_view pattern) {
  using namespace datetime_pattern;
  Items items;
  // Runs the same reader as formatting and parsing, so a pattern accepted here can't fail in
  // read_items there.
  return read_items(pattern, items);
}

Result<void, PatternFailure> append_with_pattern(int64_t micros, std::string_view pattern,
                                                 std::string& out) {
  using namespace datetime_pattern;
  // Items view the pattern, which outlives this call; the vector is reused per thread.
  thread_local Items items;
  items.clear();
  if (!read_items(pattern, items)) return unexpected(PatternFailure::BadFormat);
  // Floor division puts times before 1970 in the right day: -1 microsecond is day -1 with
  // 86399999999 microseconds into it, shown as 23:59:59.999999. Plain division would give day 0
  // and a negative time.
  const int64_t days = floor_div(micros, kMicrosPerDay);
  if (days < kMinDay || days > kMaxDay) return unexpected(PatternFailure::TimestampOutOfRange);
  const int64_t in_day = micros - days * kMicrosPerDay;
  Moment t;
  bool with_weeks = false;
  // The letters are those whose output uses ordinal, iso_year or iso_week. A new conversion that
  // reads one of these must be added, or it would print from zeros.
  for (const Item& it : items) {
    with_weeks = with_weeks || (it.kind == Item::Conv &&
                                std::string_view("GgVjUW").find(it.spec) != std::string_view::npos);
  }
  t.d = day_fields(days, with_weeks);
  t.second_of_day = in_day / 1000000;
  t.nanos = in_day % 1000000 * 1000;
  t.unix_seconds = floor_div(micros, 1000000);
  // Both failures return before this point, so `out` is untouched unless the call succeeds.
  render(items, t, out);
  return {};
}

Result<std::string, PatternFailure> format_with_pattern(int64_t micros, std::string_view pattern) {
  using namespace datetime_pattern;
  std::string out;
  auto r = append_with_pattern(micros, pattern, out);
  if (!r) return unexpected(r.error());
  return out;
}

Result<int32_t, PatternFailure> parse_date_with_pattern(std::string_view text,
                                                        std::string_view pattern) {
  using namespace datetime_pattern;
  Parsed p;
  MORVEL_TRY_VOID(parse_all(text, pattern, p));
  // Time fields in the pattern were range-checked while parsing but don't affect the date, and a
  // %s value can't stand in for date fields here.
  auto days = resolve_date(p);
  if (!days) return unexpected(days.error());
  return static_cast<int32_t>(*days);
}

Result<int64_t, PatternFailure> parse_timestamp_with_pattern(std::string_view text,
                                                             std::string_view pattern) {
  using namespace datetime_pattern;
  Parsed p;
  MORVEL_TRY_VOID(parse_all(text, pattern, p));
  const int64_t nanos = p.nanos.value_or(0);
  // A Unix timestamp fixes the moment by itself; other date and time fields are only checked
  // against it.
  if (p.timestamp) {
    const int64_t ts = *p.timestamp;
    const int64_t days = floor_div(ts, 86400);
    if (days < kMinDay || days > kMaxDay) return unexpected(PatternFailure::OutOfRange);
    const int64_t sod = ts - days * 86400;
    const bool has_date_fields = p.year || p.month || p.day || p.ordinal || p.weekday_sun ||
                                 p.iso_year || p.iso_week || p.week_from_sun || p.week_from_mon ||
                                 p.year_div_100 || p.year_mod_100 || p.iso_year_mod_100;
    // With no date field given there is nothing to compare, and the calendar work is skipped.
    if (has_date_fields) MORVEL_TRY_VOID(verify_date(p, days));
    const int64_t hour = sod / 3600;
    if ((p.hour_div_12 && *p.hour_div_12 != hour / 12) ||
        (p.hour_mod_12 && *p.hour_mod_12 != hour % 12) ||
        (p.minute && *p.minute != sod / 60 % 60) || (p.second && *p.second != sod % 60)) {
      return unexpected(PatternFailure::Impossible);
    }
    // The fraction counts forward from the whole second, also before 1970: "-1.5" under "%s%.f"
    // gives -1000000 + 500000 = -500000, which formats back as "-1.500". Digits below a
    // microsecond are dropped.
    int64_t micros;
    if (__builtin_mul_overflow(ts, int64_t{1000000}, &micros) ||
        __builtin_add_overflow(micros, nanos / 1000, &micros)) {
      return unexpected(PatternFailure::OutOfRange);
    }
    return micros;
  }
  auto days_r = resolve_date(p);
  if (!days_r) return unexpected(days_r.error());
  if (!p.hour_div_12 || !p.hour_mod_12 || !p.minute) {
    return unexpected(PatternFailure::NotEnough);
  }
  const int64_t sod =
      (*p.hour_div_12 * 12 + *p.hour_mod_12) * 3600 + *p.minute * 60 + p.second.value_or(0);
  return (*days_r * 86400 + sod) * 1000000 + nanos / 1000;
}

}  // namespace morvel::sql
