// Group keys: the byte string that decides value identity for GROUP BY, the DISTINCT sets of
// aggregates and the row sets of UNION, INTERSECT and EXCEPT. Two values are one key exactly when
// their encodings are equal: NULL equals NULL, Integer 1 and BigInt 1 differ, Decimal 1.0 and
// 1.00 differ, -0.0 and 0.0 differ. The bytes live only inside one process run and are never
// stored, so they carry no version.
//
// Encoding of one value: its variant number as one byte, then a payload (little-endian; lengths
// and counts u32):
//   Null 0: nothing            Integer 1, Date 10: 4 bytes     BigInt 2, Timestamp 8, Time 11: 8
//   Float 3: 4-byte bit pattern  Double 4: 8-byte bit pattern  Boolean 7: 1 byte (0 or 1)
//   Text 5, Blob 6, Json 14: length, bytes                       Vector 9: count, 4-byte floats
//   Interval 12: months i32, days i32, micros i64               Decimal 13: i128 coefficient, scale
//   Array 15: count, each element encoded in full
//   Map 16: count, each key then value encoded in full
//   Struct 17: count, each field as name length, name bytes, value encoded in full
// A row key is the values' encodings back to back, no count in front.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/endian.h"
#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// Appends the encoding of `value` to `out`, which callers reuse across the values of a key. A
// Text, Blob, Json or Vector of 2^32 or more bytes (elements) fails with invalid operation
// "aggregate"; `out` then holds a partial key and is to be discarded.
Result<void, ExecutorError> encode_group_key(const SqlValue& value, Bytes& out);

// The most bytes encode_fixed_group_key writes.
inline constexpr size_t kFixedGroupKeyMax = 9;

// The encoding of a value of a fixed-width kind (Null, Integer, BigInt, Float, Double, Boolean,
// Timestamp, Date, Time), exactly as encode_group_key writes it, at `out` (room for
// kFixedGroupKeyMax bytes); its length. 0 for any other kind, written by encode_group_key alone.
// Inline, for the row keys of set operations, where a key is often one number.
inline size_t encode_fixed_group_key(const SqlValue& value, uint8_t* out) {
  using VK = SqlValueKind;
  const VK kind = value.kind();
  out[0] = static_cast<uint8_t>(kind);
  switch (kind) {
    case VK::Null:
      return 1;
    case VK::Integer:
      store_le(out + 1, value.get<VK::Integer>());
      return 5;
    case VK::Date:
      store_le(out + 1, value.get<VK::Date>());
      return 5;
    case VK::BigInt:
      store_le(out + 1, value.get<VK::BigInt>());
      return 9;
    case VK::Timestamp:
      store_le(out + 1, value.get<VK::Timestamp>());
      return 9;
    case VK::Time:
      store_le(out + 1, value.get<VK::Time>());
      return 9;
    case VK::Float:
      store_le(out + 1, std::bit_cast<uint32_t>(value.get<VK::Float>()));
      return 5;
    case VK::Double:
      store_le(out + 1, std::bit_cast<uint64_t>(value.get<VK::Double>()));
      return 9;
    case VK::Boolean:
      out[1] = value.get<VK::Boolean>() ? 1 : 0;
      return 2;
    default:
      return 0;
  }
}

// The encodings of `values` in order, as one key.
Result<Bytes, ExecutorError> encode_row_key(std::span<const SqlValue> values);

}  // namespace morvel::sql
