// Checking values read back from columnar segments against their columns' declared types, the
// type a value carries, and the column types under their stored variant numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/errors/storage_error.h"
#include "sql/values/resolved_type.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// The value as the declared type wants it: decimals brought to the declared scale, nested
// values checked recursively. No cast: another variant is TypeMismatch.
StorageResult<SqlValue> conform_value_to_type(SqlValue value, const ResolvedType& type);
StorageResult<SqlValue::Struct> conform_struct_fields(
    SqlValue::Struct fields, const std::vector<ResolvedType::StructField>& types);
// Digits of |coefficient| at most `precision` (zero has one digit; −2^127 has 39).
bool decimal_fits_precision(__int128 coefficient, uint8_t precision);

// 10^0 .. 10^38, the powers a signed 128-bit decimal coefficient is scaled by (all of them fit
// the signed type).
inline constexpr auto kDecimalPowersOfTen = [] {
  std::array<unsigned __int128, 39> p{};
  p[0] = 1;
  for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// The type of a value: a vector says cosine, a decimal precision 38, nested types from the
// first non-NULL element (Null when there is none).
ResolvedType resolved_type_of_value(const SqlValue& value);

// A column type under the variant numbers the catalog's table records store: 0 Integer,
// 1 BigInt, 2 Float, 3 Double, 4 Text, 5 Blob, 6 Boolean, 7 Timestamp, 8 Vector, 9 Null,
// 10 Date, 11 Time, 12 Interval, 13 Decimal, 14 Json, 15 Array, 16 Map, 17 Struct.
struct PersistedType {
  struct Field;
  uint8_t number = 9;
  uint32_t dimension = 0;               // Vector
  uint8_t metric = 0;                   // Vector
  uint8_t precision = 0;                // Decimal
  uint8_t scale = 0;                    // Decimal
  std::vector<PersistedType> children;  // Array: element; Map: key, value
  std::vector<Field> fields;            // Struct

  static PersistedType from_resolved(ResolvedType type);
  friend bool operator==(const PersistedType&, const PersistedType&);
};
struct PersistedType::Field {
  std::string name;
  PersistedType type;
  friend bool operator==(const Field&, const Field&) = default;
};

ResolvedType resolved_from_persisted(PersistedType type);

}  // namespace morvel::sql
