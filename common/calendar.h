// The proleptic Gregorian calendar without time zones over years -262143..262142, in 64-bit
// integer arithmetic: day counts since 1970-01-01 to and from civil dates, and timestamps
// (microseconds since 1970-01-01 00:00:00) split into a day and a time of day. Shared by the
// SQL value texts, CAST, date-time arithmetic and the date-time functions. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace morvel {

inline constexpr int64_t kCalendarMinYear = -262143;
inline constexpr int64_t kCalendarMaxYear = 262142;
inline constexpr int64_t kMicrosPerSecond = 1000000;
inline constexpr int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

bool is_leap_year(int64_t year);
// 28..31; `month` must be 1..12.
unsigned days_in_month(int64_t year, unsigned month);
// True when the year lies in the calendar range and month and day name a real date.
bool is_valid_civil_date(int64_t year, unsigned month, unsigned day);

// Days since 1970-01-01 of any proleptic date (no range check; exact for |year| < 2^40).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
// The date `days` after 1970-01-01 (any 64-bit count whose year fits; no range check).
CivilDate civil_from_days(int64_t days);

// Day counts of the calendar's first and last dates (-262143-01-01 and 262142-12-31).
inline constexpr int64_t kCalendarMinDay = -96465292;
inline constexpr int64_t kCalendarMaxDay = 95026236;
inline bool day_in_calendar(int64_t days) {
  return days >= kCalendarMinDay && days <= kCalendarMaxDay;
}

// Floor division and its non-negative remainder, for splitting instants before 1970.
inline int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
inline int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// The day a timestamp falls on and its microseconds since midnight (0..86399999999).
struct DayAndTime {
  int64_t days;
  int64_t micros;
};
inline DayAndTime split_timestamp(int64_t micros) {
  return {floor_div(micros, kMicrosPerDay), floor_mod(micros, kMicrosPerDay)};
}
// days × 86400000000 + micros, or nothing outside signed 64 bits.
std::optional<int64_t> join_timestamp(int64_t days, int64_t micros_of_day);

// `date` moved by `months` calendar months, the day clamped to the new month's last day
// (2024-01-31 + 1 = 2024-02-29); nothing when the year leaves the calendar.
std::optional<CivilDate> add_months(const CivilDate& date, int64_t months);

// The statement clock: microseconds since 1970-01-01 00:00:00 UTC. The statement dispatchers pin
// one time per statement on their thread (a stack, so nested statements restore the outer time);
// without a pinned time it reads the wall clock. Thread-local; never fails.
int64_t current_statement_time();
void push_statement_time(int64_t micros);
void pop_statement_time();
// Whether this thread has a time pinned.
bool statement_time_pinned();

// Pins `micros` for the lifetime of the guard on this thread.
class StatementTimeGuard {
 public:
  explicit StatementTimeGuard(int64_t micros) { push_statement_time(micros); }
  ~StatementTimeGuard() { pop_statement_time(); }
  StatementTimeGuard(const StatementTimeGuard&) = delete;
  StatementTimeGuard& operator=(const StatementTimeGuard&) = delete;
};

}  // namespace morvel
