// Date-time patterns of to_char, strftime, to_date and to_timestamp: the token translation
// (YYYY, MM, DD, HH24, MI, SS, US) and the strftime-style conversions, both for formatting a
// timestamp and for parsing text back into a date or a timestamp. Formatting is UTC
// wall-clock time on the proleptic Gregorian calendar of years -262143..262142.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace morvel::sql {

// The seven replace-all steps, in order: HH24, YYYY, MI, SS, US, MM, DD.
std::string translate_datetime_pattern(std::string_view pattern);

// Why a pattern could not be used or a text did not parse.
enum class PatternFailure {
  BadFormat,            // an invalid conversion in the pattern
  OutOfRange,           // a field outside its range, a date that does not exist
  Impossible,           // fields that contradict each other
  NotEnough,            // fields that do not determine the value
  Invalid,              // text that does not match the pattern
  TooShort,             // text that ends before the pattern
  TooLong,              // text left over after the pattern
  TimestampOutOfRange,  // formatting: the timestamp's day lies outside the calendar
};
// The message of a failure ("input is out of range", ...).
std::string_view pattern_failure_message(PatternFailure f);

// Renders `micros` (since 1970-01-01 00:00:00) under the conversions of `pattern`.
Result<std::string, PatternFailure> format_with_pattern(int64_t micros, std::string_view pattern);
// Appends, for callers that reuse one buffer.
Result<void, PatternFailure> append_with_pattern(int64_t micros, std::string_view pattern,
                                                 std::string& out);

// True when every conversion of the pattern is valid.
bool is_valid_pattern(std::string_view pattern);

// A calendar date as days since 1970-01-01; time fields are read but not used.
Result<int32_t, PatternFailure> parse_date_with_pattern(std::string_view text,
                                                        std::string_view pattern);
// A timestamp in microseconds; the hour (with AM/PM for a 12-hour hour) and the minute are
// needed unless %s gives the instant. Digits beyond the microsecond are dropped.
Result<int64_t, PatternFailure> parse_timestamp_with_pattern(std::string_view text,
                                                             std::string_view pattern);

}  // namespace morvel::sql
