/*
 * Builds, copies, names and compares semantic SQL types. The factories set kind and payload
 * together, and equality relies on that pairing when it dereferences the payload matching the
 * kind. Nested types hang off boxes that copy what they own, so copying or comparing an outer type
 * recurses down to the payload-free leaves.
 */
#include "sql/values/resolved_type.h"

#include <array>

namespace morvel::sql {

ResolvedTypeBox::ResolvedTypeBox(ResolvedType t)
    : p_(std::make_unique<ResolvedType>(std::move(t))) {}
// Dereferences the source, so a moved-from box may be assigned to or destroyed but not copied.
ResolvedTypeBox::ResolvedTypeBox(const ResolvedTypeBox& other)
    : p_(std::make_unique<ResolvedType>(*other.p_)) {}
ResolvedTypeBox& ResolvedTypeBox::operator=(const ResolvedTypeBox& other) {
  // The copy is complete before the old type is released, so a source nested inside this box's own
  // type stays readable.
  if (this != &other) p_ = std::make_unique<ResolvedType>(*other.p_);
  return *this;
}
// Defined here because ResolvedType is still incomplete where the header declares the box, and
// unique_ptr needs the full type to delete it.
ResolvedTypeBox::~ResolvedTypeBox() = default;

std::unique_ptr<ResolvedType::Nested> ResolvedType::clone(const Nested& n) {
  return std::make_unique<Nested>(n);
}

ResolvedType ResolvedType::simple(Kind k) { return ResolvedType(k, Payload::None); }
ResolvedType ResolvedType::decimal(uint8_t precision, uint8_t scale) {
  ResolvedType t(Kind::Decimal, Payload::Decimal);
  t.decimal_ = Decimal{precision, scale};
  return t;
}
ResolvedType ResolvedType::array(ResolvedType element) {
  ResolvedType t(Kind::Array, Payload::Nested);
  t.nested_ = std::make_unique<Nested>(Nested{Array{ResolvedTypeBox(std::move(element))}});
  return t;
}
ResolvedType ResolvedType::map(ResolvedType key, ResolvedType value) {
  ResolvedType t(Kind::Map, Payload::Nested);
  t.nested_ = std::make_unique<Nested>(
      Nested{Map{ResolvedTypeBox(std::move(key)), ResolvedTypeBox(std::move(value))}});
  return t;
}
ResolvedType ResolvedType::structure(std::vector<StructField> fields) {
  ResolvedType t(Kind::Struct, Payload::Nested);
  t.nested_ = std::make_unique<Nested>(Nested{Struct{std::move(fields)}});
  return t;
}
ResolvedType ResolvedType::vector(uint32_t dimension, VectorMetric metric) {
  ResolvedType t(Kind::Vector, Payload::Vector);
  t.vector_ = Vector{dimension, metric};
  return t;
}

std::string_view resolved_type_name(ResolvedType::Kind k) {
  // Indexed by the numeric Kind, so the order must match the enum: Decimal is 11 and reads
  // kNames[11].
  static constexpr std::array<std::string_view, 18> kNames = {
      "Integer", "BigInt",   "Float",   "Double", "Text",  "Blob", "Boolean", "Timestamp", "Date",
      "Time",    "Interval", "Decimal", "Json",   "Array", "Map",  "Struct",  "Vector",    "Null"};
  return kNames[static_cast<size_t>(k)];
}

std::string_view ResolvedType::type_name() const { return resolved_type_name(kind_); }

// Kinds are compared first, so each case may read both payloads as the same type. DECIMAL(10,2)
// and DECIMAL(10,4) differ.
bool operator==(const ResolvedType& a, const ResolvedType& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ResolvedType::Kind::Decimal: {
      const auto& x = *a.decimal_payload();
      const auto& y = *b.decimal_payload();
      return x.precision == y.precision && x.scale == y.scale;
    }
    case ResolvedType::Kind::Vector: {
      const auto& x = *a.vector_payload();
      const auto& y = *b.vector_payload();
      return x.dimension == y.dimension && x.metric == y.metric;
    }
    case ResolvedType::Kind::Array:
      return *a.array_payload()->element == *b.array_payload()->element;
    case ResolvedType::Kind::Map:
      return *a.map_payload()->key == *b.map_payload()->key &&
             *a.map_payload()->value == *b.map_payload()->value;
    case ResolvedType::Kind::Struct: {
      const auto& x = a.struct_payload()->fields;
      const auto& y = b.struct_payload()->fields;
      // Equal sizes keep y[i] in range below.
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].name != y[i].name || !(x[i].type == y[i].type)) return false;
      }
      return true;
    }
    // The remaining kinds carry no payload, so equal kinds suffice.
    default:
      return true;
  }
}

}  // namespace morvel::sql
