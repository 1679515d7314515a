// Reading DATE, TIME, TIMESTAMP and INTERVAL values from text and other kinds, and writing them
// as text: the CAST targets of these kinds, interval literals, and the readers the date-time
// functions share. Failures are cast failures naming the target; interval accumulation overflow
// is "integer overflow". Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// NULL stays NULL. INTEGER, BIGINT and TIMESTAMP are microseconds; an integral FLOAT or DOUBLE
// too; TEXT "YYYY-MM-DD HH:MM:SS[.fraction]" (a leap second :60 reads as the next second).
Result<SqlValue, ExecutorError> cast_to_timestamp(const SqlValue& value);
// NULL; DATE; the day of a TIMESTAMP; TEXT "YYYY-MM-DD" with blanks around.
Result<SqlValue, ExecutorError> cast_to_date(const SqlValue& value);
// NULL; TIME; the time of day of a TIMESTAMP; TEXT through parse_time_text.
Result<SqlValue, ExecutorError> cast_to_time(const SqlValue& value);
// "H:M:S[.ffffff]" with blanks around, 00:00:00 to 23:59:59.999999. "time precision exceeds
// microseconds" beyond six fraction digits; "invalid time text" otherwise, a leap second
// included (a TIME of 86400000000 could never be written back).
Result<int64_t, ExecutorError> parse_time_text(std::string_view text);
// Tokens "<number> <unit>" and "[-]H:M:S[.f]" in any order, units singular or plural in any case.
Result<IntervalValue, ExecutorError> cast_text_to_interval(std::string_view text);

// Days since 1970-01-01 of "YYYY-MM-DD" (no blanks allowed), or nothing.
std::optional<int64_t> parse_date_text(std::string_view text);

}  // namespace morvel::sql
