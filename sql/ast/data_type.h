// DataType: an SQL column type as the statement spelled it (the type of a column definition,
// of ALTER COLUMN ... TYPE, and the target of CAST / TRY_CAST). Synonyms stay distinct
// variants (Int and Integer, Bool and Boolean); what they mean is decided by the consumers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/ast/box.h"

namespace morvel::sql::ast {

enum class VectorMetric : uint8_t { Cosine, L2, Inner };

struct StructField;

// The variants of DataType, used by their names DataType::...; they live outside it so that
// their member defaults are usable inside it.
namespace data_type {

struct Integer {};
struct Int {};
struct BigInt {};
struct SmallSerial {};
struct Serial {};
struct BigSerial {};
struct Float {};
struct Double {};
struct Text {};
struct Blob {};
struct Boolean {};
struct Bool {};
struct Timestamp {};
struct Date {};
struct Time {};
struct Interval {};
struct Decimal {
  uint8_t precision = 0;
  uint8_t scale = 0;
};
struct Json {};
struct Array {
  Box<DataType> element;  // never null once decoded
};
struct Map {
  Box<DataType> key;    // never null once decoded
  Box<DataType> value;  // never null once decoded
};
struct Struct {
  std::vector<StructField> fields;  // may be empty
};
struct Vector {
  uint32_t dimension = 0;
  std::optional<VectorMetric> metric;
};

}  // namespace data_type

struct DataType {
  using Integer = data_type::Integer;
  using Int = data_type::Int;
  using BigInt = data_type::BigInt;
  using SmallSerial = data_type::SmallSerial;
  using Serial = data_type::Serial;
  using BigSerial = data_type::BigSerial;
  using Float = data_type::Float;
  using Double = data_type::Double;
  using Text = data_type::Text;
  using Blob = data_type::Blob;
  using Boolean = data_type::Boolean;
  using Bool = data_type::Bool;
  using Timestamp = data_type::Timestamp;
  using Date = data_type::Date;
  using Time = data_type::Time;
  using Interval = data_type::Interval;
  using Decimal = data_type::Decimal;
  using Json = data_type::Json;
  using Array = data_type::Array;
  using Map = data_type::Map;
  using Struct = data_type::Struct;
  using Vector = data_type::Vector;

  // The variant order is the wire order: the position is the variant's index.
  enum class Kind : uint8_t {
    Integer,
    Int,
    BigInt,
    SmallSerial,
    Serial,
    BigSerial,
    Float,
    Double,
    Text,
    Blob,
    Boolean,
    Bool,
    Timestamp,
    Date,
    Time,
    Interval,
    Decimal,
    Json,
    Array,
    Map,
    Struct,
    Vector
  };
  using Value = std::variant<Integer, Int, BigInt, SmallSerial, Serial, BigSerial, Float, Double,
                             Text, Blob, Boolean, Bool, Timestamp, Date, Time, Interval, Decimal,
                             Json, Array, Map, Struct, Vector>;

  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
};

struct StructField {
  std::string name;
  DataType data_type;
};

}  // namespace morvel::sql::ast
