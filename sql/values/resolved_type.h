// ResolvedType: the semantic type of a column or an expression, as the type checker resolves it
// and the catalog stores it for every column. A plain value that owns its nested types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morvel::sql {

// Distance metric of a VECTOR column as written in SQL; one byte.
enum class VectorMetric : uint8_t { Cosine = 0, L2 = 1, Inner = 2 };

class ResolvedType;

// Owning box that copies deeply, so nested types behave as plain values.
class ResolvedTypeBox {
 public:
  explicit ResolvedTypeBox(ResolvedType t);
  ResolvedTypeBox(const ResolvedTypeBox& other);
  ResolvedTypeBox& operator=(const ResolvedTypeBox& other);
  ResolvedTypeBox(ResolvedTypeBox&&) noexcept = default;
  ResolvedTypeBox& operator=(ResolvedTypeBox&&) noexcept = default;
  ~ResolvedTypeBox();

  const ResolvedType& get() const { return *p_; }
  const ResolvedType& operator*() const { return *p_; }
  const ResolvedType* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<ResolvedType> p_;
};

// 18 variants; the variant index is the number every table indexed by type relies on.
class ResolvedType {
 public:
  enum class Kind : uint8_t {
    Integer,
    BigInt,
    Float,
    Double,
    Text,
    Blob,
    Boolean,
    Timestamp,
    Date,
    Time,
    Interval,
    Decimal,
    Json,
    Array,
    Map,
    Struct,
    Vector,
    Null,
  };
  struct Decimal {
    uint8_t precision = 0;
    uint8_t scale = 0;
  };
  struct Array {
    ResolvedTypeBox element;
  };
  struct Map {
    ResolvedTypeBox key;
    ResolvedTypeBox value;
  };
  struct StructField;
  struct Struct {
    std::vector<StructField> fields;
  };
  struct Vector {
    uint32_t dimension = 0;
    VectorMetric metric = VectorMetric::Cosine;
  };

  // A type without payload (every kind but Decimal, Array, Map, Struct and Vector).
  static ResolvedType simple(Kind k);
  static ResolvedType integer() { return simple(Kind::Integer); }
  static ResolvedType big_int() { return simple(Kind::BigInt); }
  static ResolvedType text() { return simple(Kind::Text); }
  static ResolvedType null() { return simple(Kind::Null); }
  static ResolvedType decimal(uint8_t precision, uint8_t scale);
  static ResolvedType array(ResolvedType element);
  static ResolvedType map(ResolvedType key, ResolvedType value);
  static ResolvedType structure(std::vector<StructField> fields);
  static ResolvedType vector(uint32_t dimension, VectorMetric metric);

  ResolvedType() = default;  // Null
  ResolvedType(const ResolvedType& other);
  ResolvedType& operator=(const ResolvedType& other);
  ResolvedType(ResolvedType&&) noexcept = default;
  ResolvedType& operator=(ResolvedType&&) noexcept = default;
  ~ResolvedType();

  Kind kind() const { return kind_; }
  // Payload of a Decimal, Array, Map, Struct or Vector type; null for other kinds.
  const Decimal* decimal_payload() const {
    return payload_ == Payload::Decimal ? &decimal_ : nullptr;
  }
  const Vector* vector_payload() const { return payload_ == Payload::Vector ? &vector_ : nullptr; }
  const Array* array_payload() const;
  const Map* map_payload() const;
  const Struct* struct_payload() const;

  // The variant name ("Integer" … "Null"); payloads never appear in it.
  std::string_view type_name() const;

  // Structural equality: payloads compared, struct fields pairwise in order, names exactly.
  friend bool operator==(const ResolvedType& a, const ResolvedType& b);

 private:
  // Types are copied and moved on every typed node, so the common payload-free and small
  // payloads sit inline and only nested types (Array, Map, Struct) live out of line.
  enum class Payload : uint8_t { None, Decimal, Vector, Nested };
  struct Nested;
  ResolvedType(Kind k, Payload p) : kind_(k), payload_(p) {}
  static std::unique_ptr<Nested> clone(const Nested& n);

  Kind kind_ = Kind::Null;
  Payload payload_ = Payload::None;
  Decimal decimal_;
  Vector vector_;
  std::unique_ptr<Nested> nested_;
};

struct ResolvedType::StructField {
  std::string name;
  ResolvedType type;
};

struct ResolvedType::Nested {
  std::variant<Array, Map, Struct> value;
};

inline ResolvedType::ResolvedType(const ResolvedType& other)
    : kind_(other.kind_),
      payload_(other.payload_),
      decimal_(other.decimal_),
      vector_(other.vector_),
      nested_(other.nested_ ? clone(*other.nested_) : nullptr) {}
inline ResolvedType& ResolvedType::operator=(const ResolvedType& other) {
  if (this != &other) *this = ResolvedType(other);
  return *this;
}
inline ResolvedType::~ResolvedType() = default;

inline const ResolvedType::Array* ResolvedType::array_payload() const {
  return nested_ ? std::get_if<Array>(&nested_->value) : nullptr;
}
inline const ResolvedType::Map* ResolvedType::map_payload() const {
  return nested_ ? std::get_if<Map>(&nested_->value) : nullptr;
}
inline const ResolvedType::Struct* ResolvedType::struct_payload() const {
  return nested_ ? std::get_if<Struct>(&nested_->value) : nullptr;
}

// Type name of a kind, as messages quote it.
std::string_view resolved_type_name(ResolvedType::Kind k);

}  // namespace morvel::sql
