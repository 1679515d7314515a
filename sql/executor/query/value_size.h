// Payload-size estimates of values: what accumulators, window estimates and sort buffers count
// for the values they hold.
#pragma once

#include <cstdint>

#include "sql/values/sql_value.h"

namespace morvel::sql {

// The widths where estimates differ: result streams count a NULL as 1 byte and an Integer as 8.
struct ScalarWidths {
  uint8_t null = 0;
  uint8_t integer = 4;
};
inline constexpr ScalarWidths kStreamScalarWidths{1, 8};

// The payload bytes of `value`: `widths.null` for NULL (0 by default), the fixed width of
// scalars (Boolean 1, Integer `widths.integer` (4 by default), Float and Date 4, BigInt, Double,
// Timestamp and Time 8, Interval 16, Decimal 17), the byte length of Text, Blob and Json, 4 per
// Vector element, and the sums over the parts of Array, Map and Struct (field names counted).
// Not the allocation: a caller that bounds real memory adds its own per-value overhead.
uint64_t estimate_value_bytes(const SqlValue& value, ScalarWidths widths = {});

}  // namespace morvel::sql
