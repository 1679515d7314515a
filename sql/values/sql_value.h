// SqlValue: the one runtime form of a SQL value, a tagged choice of 18 variants whose numbers are
// fixed (they are the row codec's tag bytes and index every per-type table). Also the decimal
// payload and the shared text forms of decimals, dates, times and intervals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/calendar.h"
#include "sql/values/json/json_value.h"

namespace morvel::sql {

// Variant numbers of SqlValue.
enum class SqlValueKind : uint8_t {
  Null = 0,
  Integer = 1,
  BigInt = 2,
  Float = 3,
  Double = 4,
  Text = 5,
  Blob = 6,
  Boolean = 7,
  Timestamp = 8,
  Vector = 9,
  Date = 10,
  Time = 11,
  Interval = 12,
  Decimal = 13,
  Json = 14,
  Array = 15,
  Map = 16,
  Struct = 17,
};

// coefficient × 10^(−scale); the scale belongs to the value (1.50 and 1.5 differ).
struct DecimalValue {
  __int128 coefficient = 0;
  uint8_t scale = 0;
  friend bool operator==(const DecimalValue&, const DecimalValue&) = default;
  // The coefficient at scale `to`: multiplied by a power of ten, or divided and rounded to
  // nearest with halves away from zero; none when it does not fit in 128 bits.
  static std::optional<__int128> rescale(__int128 coefficient, uint8_t from, uint8_t to);
};

// The three counts as given; no amount ever moves from one count into another.
struct IntervalValue {
  int32_t months = 0;
  int32_t days = 0;
  int64_t micros = 0;
  friend bool operator==(const IntervalValue&, const IntervalValue&) = default;
};

struct SqlMapEntry;
struct SqlStructField;

class SqlValue {
 public:
  using Array = std::vector<SqlValue>;
  using Map = std::vector<SqlMapEntry>;        // insertion order; equal keys are not merged
  using Struct = std::vector<SqlStructField>;  // field order
  // Alternative i holds the payload of variant number i.
  using Storage = std::variant<std::monostate, int32_t, int64_t, float, double, std::string, Bytes,
                               bool, int64_t, std::vector<float>, int32_t, int64_t, IntervalValue,
                               DecimalValue, JsonValue, Array, Map, Struct>;

  SqlValue() = default;  // NULL

  static SqlValue null() { return SqlValue(); }
  static SqlValue integer(int32_t v) { return make<SqlValueKind::Integer>(v); }
  static SqlValue big_int(int64_t v) { return make<SqlValueKind::BigInt>(v); }
  static SqlValue float32(float v) { return make<SqlValueKind::Float>(v); }
  static SqlValue float64(double v) { return make<SqlValueKind::Double>(v); }
  static SqlValue text(std::string v) { return make<SqlValueKind::Text>(std::move(v)); }
  static SqlValue blob(Bytes v) { return make<SqlValueKind::Blob>(std::move(v)); }
  static SqlValue boolean(bool v) { return make<SqlValueKind::Boolean>(v); }
  static SqlValue timestamp(int64_t micros) { return make<SqlValueKind::Timestamp>(micros); }
  static SqlValue vector(std::vector<float> v) { return make<SqlValueKind::Vector>(std::move(v)); }
  static SqlValue date(int32_t days) { return make<SqlValueKind::Date>(days); }
  static SqlValue time(int64_t micros) { return make<SqlValueKind::Time>(micros); }
  static SqlValue interval(IntervalValue v) { return make<SqlValueKind::Interval>(v); }
  static SqlValue decimal(__int128 coefficient, uint8_t scale) {
    return make<SqlValueKind::Decimal>(DecimalValue{coefficient, scale});
  }
  static SqlValue json(JsonValue v) { return make<SqlValueKind::Json>(std::move(v)); }
  static SqlValue array(Array v) { return make<SqlValueKind::Array>(std::move(v)); }
  static SqlValue map(Map v) { return make<SqlValueKind::Map>(std::move(v)); }
  static SqlValue structure(Struct v) { return make<SqlValueKind::Struct>(std::move(v)); }

  // Builds variant K from its payload: `SqlValue::make<SqlValueKind::Date>(19000)`.
  template <SqlValueKind K, class... A>
  static SqlValue make(A&&... args) {
    SqlValue v;
    v.v_.template emplace<static_cast<size_t>(K)>(std::forward<A>(args)...);
    return v;
  }

  // Replaces the value by variant K built in place from `args`; returns its payload.
  template <SqlValueKind K, class... A>
  auto& emplace(A&&... args) {
    return v_.template emplace<static_cast<size_t>(K)>(std::forward<A>(args)...);
  }

  SqlValueKind kind() const { return static_cast<SqlValueKind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }
  // The variant's type name ("Null" … "Struct"), as messages quote it.
  std::string_view type_name() const;

  // The payload of variant K; the value must hold K (checked: throws on a wrong kind).
  template <SqlValueKind K>
  const auto& get() const {
    return std::get<static_cast<size_t>(K)>(v_);
  }
  template <SqlValueKind K>
  auto& get() {
    return std::get<static_cast<size_t>(K)>(v_);
  }
  template <SqlValueKind K>
  const auto* get_if() const {
    return std::get_if<static_cast<size_t>(K)>(&v_);
  }
  template <SqlValueKind K>
  auto* get_if() {
    return std::get_if<static_cast<size_t>(K)>(&v_);
  }

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct SqlMapEntry {
  SqlValue key;
  SqlValue value;
};

struct SqlStructField {
  std::string name;
  SqlValue value;
};

// Type name of a variant number ("Null", "Integer", …, "Struct").
std::string_view sql_value_type_name(SqlValueKind kind);

// Appends the decimal text: "-" for a negative coefficient, the magnitude's digits, and a point
// before the last `scale` digits ("0." and zero padding when the digits are fewer). No exponent.
void format_decimal(__int128 coefficient, uint8_t scale, std::string& out);
std::string format_decimal(const DecimalValue& d);

// "YYYY-MM-DD" of days since 1970-01-01 (proleptic Gregorian); nothing when the year lies
// outside -262143..262142.
std::optional<std::string> date_text(int32_t days);
// "HH:MM:SS.ffffff" of microseconds since midnight; nothing outside 0..86399999999.
std::optional<std::string> time_text(int64_t micros);
// "<months> months <days> days <micros> microseconds", no normalisation.
std::string interval_text(const IntervalValue& v);

}  // namespace morvel::sql
