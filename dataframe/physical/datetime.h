// The Datetime family of evaluate_function over Timestamp(Microsecond) columns: civil fields in
// UTC (proleptic Gregorian, floor division before 1970), the UTC text form, and the shift
// between two fixed UTC offsets. The column's time-zone annotation is never applied.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "core/core_error.h"
#include "dataframe/frame.h"
#include "dataframe/lazy/expr.h"

namespace morvel::dataframe {

// "Z", "+HH:MM" or "-HH:MM" (hours 0-23, minutes 0-59) as seconds east of UTC; otherwise
// CoreError::InvalidParameter named "dt.convert_time_zone" with the reason.
Result<int32_t, CoreError> parse_utc_offset(std::string_view text);

// The civil date of day `days` (0 = 1970-01-01).
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(int64_t days);

// The text of one timestamp: 1969-12-31T23:59:59.999999Z, 1970-01-01T00:00:01.5Z, ...
std::string timestamp_text(int64_t micros);

// The member `f` over `input`; a wrong input type is TypeMismatch expected
// "Timestamp(Microsecond, _)"; offset and overflow failures are InvalidOperation.
DfResult<ArrayRef> evaluate_datetime_function(const ArrayRef& input,
                                              const FrameDatetimeFunction& f);

}  // namespace morvel::dataframe
