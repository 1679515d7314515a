// SqlValue: the one runtime form of a SQL value, a tagged choice of 18 variants whose numbers are
// fixed (they are the row codec's tag bytes and index every per-type table). Also the decimal
// payload and the shared text forms of decimals, dates, times and intervals.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

  SqlValue() noexcept : kind_(SqlValueKind::Null) {}  // NULL

  // A tagged union rather than a std::variant: the variant's copy, move, assignment and
  // destruction were generated in every object that touched a value. Here the kinds without
  // owned memory are copied as plain bytes inline; the others (text, blob, vector, JSON and the
  // nested kinds) go through one out-of-line switch in sql_value.cpp.
  SqlValue(const SqlValue& o) : kind_(o.kind_) {
    if (plain(kind_)) {
      copy_bytes(o);
    } else {
      copy_construct(o);
    }
  }
  SqlValue(SqlValue&& o) noexcept : kind_(o.kind_) {
    if (plain(kind_)) {
      copy_bytes(o);
    } else {
      move_construct(o);
    }
  }
  SqlValue& operator=(const SqlValue& o) {
    if (plain(kind_) && plain(o.kind_)) {
      copy_bytes(o);
      kind_ = o.kind_;
    } else {
      copy_assign(o);
    }
    return *this;
  }
  SqlValue& operator=(SqlValue&& o) noexcept {
    if (plain(kind_) && plain(o.kind_)) {
      copy_bytes(o);
      kind_ = o.kind_;
    } else {
      move_assign(o);
    }
    return *this;
  }
  ~SqlValue() {
    if (!plain(kind_)) destroy();
  }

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
    v.construct<K>(std::forward<A>(args)...);
    return v;
  }

  // Replaces the value by variant K built in place from `args`; returns its payload. Should
  // building the payload throw, the value is left NULL.
  template <SqlValueKind K, class... A>
  auto& emplace(A&&... args) {
    if (!plain(kind_)) destroy();
    kind_ = SqlValueKind::Null;
    return construct<K>(std::forward<A>(args)...);
  }

  SqlValueKind kind() const { return kind_; }
  bool is_null() const { return kind_ == SqlValueKind::Null; }
  // The variant's type name ("Null" … "Struct"), as messages quote it.
  std::string_view type_name() const;

  // The payload of variant K; the value must hold K (checked: throws std::bad_variant_access on
  // a wrong kind).
  template <SqlValueKind K>
  const auto& get() const {
    if (kind_ != K) [[unlikely]]
      throw_wrong_kind();
    return slot<K>(p_);
  }
  template <SqlValueKind K>
  auto& get() {
    if (kind_ != K) [[unlikely]]
      throw_wrong_kind();
    return slot<K>(p_);
  }
  template <SqlValueKind K>
  const auto* get_if() const {
    return kind_ == K ? &slot<K>(p_) : nullptr;
  }
  template <SqlValueKind K>
  auto* get_if() {
    return kind_ == K ? &slot<K>(p_) : nullptr;
  }

 private:
  // One member per payload type; variant numbers sharing a type share its member.
  union Payload {
    Payload() noexcept : none() {}
    ~Payload() {}
    std::monostate none;
    int32_t i32;  // Integer, Date
    int64_t i64;  // BigInt, Timestamp, Time
    float f32;
    double f64;
    bool boolean;
    IntervalValue interval;
    DecimalValue decimal;
    std::string text;
    Bytes blob;
    std::vector<float> vector;
    JsonValue json;
    Array array;
    Map map;
    Struct structure;
  };

  // Kinds whose payload owns no memory and is copied as its bytes.
  static constexpr uint32_t kPlainKinds = ~(
      (1u << static_cast<int>(SqlValueKind::Text)) | (1u << static_cast<int>(SqlValueKind::Blob)) |
      (1u << static_cast<int>(SqlValueKind::Vector)) |
      (1u << static_cast<int>(SqlValueKind::Json)) | (1u << static_cast<int>(SqlValueKind::Array)) |
      (1u << static_cast<int>(SqlValueKind::Map)) | (1u << static_cast<int>(SqlValueKind::Struct)));
  static bool plain(SqlValueKind k) { return (kPlainKinds >> static_cast<int>(k)) & 1u; }

  template <SqlValueKind K, class P>
  static auto& slot(P& p) {
    using enum SqlValueKind;
    if constexpr (K == Null) {
      return p.none;
    } else if constexpr (K == Integer || K == Date) {
      return p.i32;
    } else if constexpr (K == BigInt || K == Timestamp || K == Time) {
      return p.i64;
    } else if constexpr (K == Float) {
      return p.f32;
    } else if constexpr (K == Double) {
      return p.f64;
    } else if constexpr (K == Boolean) {
      return p.boolean;
    } else if constexpr (K == Interval) {
      return p.interval;
    } else if constexpr (K == Decimal) {
      return p.decimal;
    } else if constexpr (K == Text) {
      return p.text;
    } else if constexpr (K == Blob) {
      return p.blob;
    } else if constexpr (K == Vector) {
      return p.vector;
    } else if constexpr (K == Json) {
      return p.json;
    } else if constexpr (K == Array) {
      return p.array;
    } else if constexpr (K == Map) {
      return p.map;
    } else {
      static_assert(K == Struct);
      return p.structure;
    }
  }

  // Builds payload K in place over a value that holds nothing to destroy.
  template <SqlValueKind K, class... A>
  auto& construct(A&&... args) {
    using T = std::remove_reference_t<decltype(slot<K>(p_))>;
    T* t = ::new (static_cast<void*>(std::addressof(slot<K>(p_)))) T(std::forward<A>(args)...);
    kind_ = K;
    return *t;
  }

  // memmove: a value may be assigned to itself.
  void copy_bytes(const SqlValue& o) noexcept {
    std::memmove(static_cast<void*>(&p_), static_cast<const void*>(&o.p_), sizeof(Payload));
  }
  // Out of line, for the kinds that own memory (sql_value.cpp).
  void copy_construct(const SqlValue& o);
  void move_construct(SqlValue& o) noexcept;
  void copy_assign(const SqlValue& o);
  void move_assign(SqlValue& o) noexcept;
  void destroy() noexcept;
  [[noreturn]] static void throw_wrong_kind();

  Payload p_;
  SqlValueKind kind_;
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

// Instantiated once, in sql_value.cpp: every object that held a list of values compiled the
// list's out-of-line members again.
extern template class std::vector<morvel::sql::SqlValue>;
