/*
 * Checks values against declared column types, derives a type from a value, and converts types to
 * and from their stored numbers. Conforming rebuilds nested values by recursion between the value
 * and struct functions; decimals are the only leaves it may change, and the first error abandons
 * the whole value. The two stored-number conversions share one table, one indexing it by kind and
 * the other searching it by number, so they stay inverse to each other.
 */
#include "sql/values/value_conformance.h"

#include <fmt/format.h>

#include <limits>

namespace morvel::sql {
namespace {

using K = SqlValueKind;
using TK = ResolvedType::Kind;

StorageError mismatch(std::string expected, std::string actual) {
  return StorageError::TypeMismatch{std::move(expected), std::move(actual)};
}

// The type kind of the same name as a plain value variant.
std::optional<TK> plain_kind(K k) {
  switch (k) {
    case K::Integer:
      return TK::Integer;
    case K::BigInt:
      return TK::BigInt;
    case K::Float:
      return TK::Float;
    case K::Double:
      return TK::Double;
    case K::Text:
      return TK::Text;
    case K::Blob:
      return TK::Blob;
    case K::Boolean:
      return TK::Boolean;
    case K::Timestamp:
      return TK::Timestamp;
    case K::Date:
      return TK::Date;
    case K::Time:
      return TK::Time;
    case K::Interval:
      return TK::Interval;
    case K::Json:
      return TK::Json;
    // Null, Vector, Decimal, Array, Map and Struct end here: Null fits no single type, and the
    // others need parameters or nested types that the kind alone does not give.
    default:
      return std::nullopt;
  }
}

// Negates in unsigned arithmetic because -(-2^127) does not fit the signed type. For -5 the cast
// gives 2^128 - 5, its complement is 4, and adding 1 gives 5.
unsigned __int128 magnitude(__int128 v) {
  return v < 0 ? ~static_cast<unsigned __int128>(v) + 1 : static_cast<unsigned __int128>(v);
}

// The position is the numeric value of the type kind and the entry is its stored number: position
// 8 holds 10, position 16 holds 8. Reordering the kinds means reordering this table, while the
// numbers must keep their meaning for existing records. Each number occurs once, so the reverse
// search has one answer.
constexpr uint8_t kNumbers[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17, 8, 9};

}  // namespace

// Rescaling up multiplies and gives nullopt on overflow; rescaling down rounds half away from
// zero. From scale 2 to 1, 12345 splits into 1234 remainder 5, and twice 5 reaches the divisor 10,
// so the result is 1235; -12345 gives -1235 and 12344 gives 1234.
std::optional<__int128> DecimalValue::rescale(__int128 coefficient, uint8_t from, uint8_t to) {
  if (from == to) return coefficient;
  if (to > from) {
    const int steps = to - from;
    if (steps > 38) return std::nullopt;
    __int128 v;
    if (__builtin_mul_overflow(coefficient, static_cast<__int128>(kDecimalPowersOfTen[steps]),
                               &v)) {
      return std::nullopt;
    }
    return v;
  }
  const int steps = from - to;
  if (steps > 38) return __int128(0);  // |coefficient| < 10^39 / 2 rounds to zero
  const auto divisor = static_cast<__int128>(kDecimalPowersOfTen[steps]);
  const __int128 q = coefficient / divisor;
  const __int128 r = coefficient % divisor;
  // The remainder can be just under 10^38, and twice that exceeds the signed maximum of about 1.7
  // * 10^38, so the doubling is done unsigned.
  const unsigned __int128 twice = magnitude(r) * 2;
  // The sign comes from the coefficient because q may be 0: -7 with one digit dropped has q = 0
  // and must become -1.
  if (twice >= static_cast<unsigned __int128>(divisor)) return coefficient < 0 ? q - 1 : q + 1;
  return q;
}

bool decimal_fits_precision(__int128 coefficient, uint8_t precision) {
  // |c| has at most p digits exactly when |c| < 10^p (zero has one digit).
  if (precision == 0) return false;
  // The power table ends at 10^38, and no 128-bit coefficient has more than 39 digits, so a
  // precision of 39 or more always fits.
  if (precision > 38) return true;
  return magnitude(coefficient) < kDecimalPowersOfTen[precision];
}

// NULL conforms to any type, at any depth except as a map key. A plain value of the wrong kind
// skips the other branches and reaches the mismatch at the end.
StorageResult<SqlValue> conform_value_to_type(SqlValue value, const ResolvedType& type) {
  const K k = value.kind();
  if (k == K::Null) return value;
  if (auto plain = plain_kind(k)) {
    if (type.kind() == *plain) return value;
  } else if (k == K::Vector && type.kind() == TK::Vector) {
    // Only the dimension is checked; the declared metric plays no part.
    const uint32_t declared = type.vector_payload()->dimension;
    const size_t count = value.get<K::Vector>().size();
    if (count != declared) {
      return unexpected(
          mismatch(fmt::format("Vector(dim={})", declared), fmt::format("Vector(dim={})", count)));
    }
    return value;
  } else if (k == K::Decimal && type.kind() == TK::Decimal) {
    const auto [p, s] = *type.decimal_payload();
    const DecimalValue d = value.get<K::Decimal>();
    const std::string expected = fmt::format("Decimal({},{})", p, s);
    const std::optional<__int128> c = DecimalValue::rescale(d.coefficient, d.scale, s);
    if (!c) return unexpected(mismatch(expected, "Decimal overflow"));
    // Checked after rescaling because rounding can add a digit. For Decimal(3,2), 9.995 is 9995 at
    // scale 3 and rounds to 1000, which is not below 10^3 and is rejected, while 9.994 becomes 999
    // and fits.
    if (!decimal_fits_precision(*c, p)) {
      return unexpected(mismatch(expected, format_decimal(DecimalValue{*c, s})));
    }
    return SqlValue::decimal(*c, s);
  } else if (k == K::Array && type.kind() == TK::Array) {
    const ResolvedType& element = *type.array_payload()->element;
    SqlValue::Array out;
    SqlValue::Array& in = value.get<K::Array>();
    out.reserve(in.size());
    for (SqlValue& e : in) {
      SqlValue x = MORVEL_TRY(conform_value_to_type(std::move(e), element));
      out.push_back(std::move(x));
    }
    return SqlValue::array(std::move(out));
  } else if (k == K::Map && type.kind() == TK::Map) {
    const auto& m = *type.map_payload();
    SqlValue::Map out;
    SqlValue::Map& in = value.get<K::Map>();
    out.reserve(in.size());
    for (SqlMapEntry& e : in) {
      // Needs its own check, since the recursive call below would accept NULL.
      if (e.key.is_null()) return unexpected(mismatch("non-NULL map key", "Null"));
      SqlValue key = MORVEL_TRY(conform_value_to_type(std::move(e.key), *m.key));
      SqlValue v = MORVEL_TRY(conform_value_to_type(std::move(e.value), *m.value));
      out.push_back(SqlMapEntry{std::move(key), std::move(v)});
    }
    return SqlValue::map(std::move(out));
  } else if (k == K::Struct && type.kind() == TK::Struct) {
    const auto& fields = type.struct_payload()->fields;
    SqlValue::Struct& in = value.get<K::Struct>();
    // The counts must match before the call, because conform_struct_fields stops at the shorter
    // list and would drop surplus fields without an error.
    if (in.size() != fields.size()) return unexpected(mismatch("Struct", "Struct"));
    SqlValue::Struct conformed = MORVEL_TRY(conform_struct_fields(std::move(in), fields));
    return SqlValue::structure(std::move(conformed));
  }
  return unexpected(mismatch(std::string(type.type_name()), std::string(value.type_name())));
}

StorageResult<SqlValue::Struct> conform_struct_fields(
    SqlValue::Struct fields, const std::vector<ResolvedType::StructField>& types) {
  SqlValue::Struct out;
  out.reserve(fields.size());
  for (size_t i = 0; i < fields.size() && i < types.size(); ++i) {
    // Fields are matched by position, so the same names in another order are a mismatch.
    if (fields[i].name != types[i].name) return unexpected(mismatch(types[i].name, fields[i].name));
    SqlValue v = MORVEL_TRY(conform_value_to_type(std::move(fields[i].value), types[i].type));
    out.push_back(SqlStructField{std::move(fields[i].name), std::move(v)});
  }
  return out;
}

ResolvedType resolved_type_of_value(const SqlValue& value) {
  const K k = value.kind();
  if (auto plain = plain_kind(k)) return ResolvedType::simple(*plain);
  switch (k) {
    case K::Vector:
      return ResolvedType::vector(uint32_t(value.get<K::Vector>().size()), VectorMetric::Cosine);
    case K::Decimal:
      return ResolvedType::decimal(38, value.get<K::Decimal>().scale);
    case K::Array: {
      // The first non-NULL element decides alone and later ones are not looked at: [[NULL], [1]]
      // gives an array of arrays of Null, because [NULL] itself is not NULL.
      for (const SqlValue& e : value.get<K::Array>()) {
        if (!e.is_null()) return ResolvedType::array(resolved_type_of_value(e));
      }
      return ResolvedType::array(ResolvedType::null());
    }
    case K::Map: {
      // Key and value types are found independently and may come from different entries: {1: NULL,
      // 2: 'x'} takes Integer from the first and Text from the second.
      std::optional<ResolvedType> key, val;
      for (const SqlMapEntry& e : value.get<K::Map>()) {
        if (!key && !e.key.is_null()) key = resolved_type_of_value(e.key);
        if (!val && !e.value.is_null()) val = resolved_type_of_value(e.value);
      }
      return ResolvedType::map(key ? std::move(*key) : ResolvedType::null(),
                               val ? std::move(*val) : ResolvedType::null());
    }
    case K::Struct: {
      std::vector<ResolvedType::StructField> fields;
      for (const SqlStructField& f : value.get<K::Struct>()) {
        fields.push_back({f.name, resolved_type_of_value(f.value)});
      }
      return ResolvedType::structure(std::move(fields));
    }
    default:
      return ResolvedType::null();
  }
}

// Members that do not apply to the kind keep their defaults, which matters because operator==
// compares all of them whatever the number is.
PersistedType PersistedType::from_resolved(ResolvedType type) {
  PersistedType out;
  out.number = kNumbers[size_t(type.kind())];
  switch (type.kind()) {
    case TK::Vector:
      out.dimension = type.vector_payload()->dimension;
      out.metric = uint8_t(type.vector_payload()->metric);
      break;
    case TK::Decimal:
      out.precision = type.decimal_payload()->precision;
      out.scale = type.decimal_payload()->scale;
      break;
    case TK::Array:
      out.children.push_back(from_resolved(*type.array_payload()->element));
      break;
    case TK::Map:
      // The key goes first; resolved_from_persisted reads the children by these positions.
      out.children.push_back(from_resolved(*type.map_payload()->key));
      out.children.push_back(from_resolved(*type.map_payload()->value));
      break;
    case TK::Struct:
      for (const auto& f : type.struct_payload()->fields) {
        out.fields.push_back(Field{f.name, from_resolved(f.type)});
      }
      break;
    default:
      break;
  }
  return out;
}

bool operator==(const PersistedType& a, const PersistedType& b) {
  return a.number == b.number && a.dimension == b.dimension && a.metric == b.metric &&
         a.precision == b.precision && a.scale == b.scale && a.children == b.children &&
         a.fields == b.fields;
}

// Finds the kind whose table entry equals the stored number, so 8 is found at position 16. An
// Array or Map record with too few children makes at() throw std::out_of_range.
ResolvedType resolved_from_persisted(PersistedType type) {
  for (size_t kind = 0; kind < std::size(kNumbers); ++kind) {
    if (kNumbers[kind] != type.number) continue;
    switch (TK(kind)) {
      case TK::Vector:
        return ResolvedType::vector(type.dimension, VectorMetric(type.metric));
      case TK::Decimal:
        return ResolvedType::decimal(type.precision, type.scale);
      case TK::Array:
        return ResolvedType::array(resolved_from_persisted(std::move(type.children.at(0))));
      case TK::Map:
        return ResolvedType::map(resolved_from_persisted(std::move(type.children.at(0))),
                                 resolved_from_persisted(std::move(type.children.at(1))));
      case TK::Struct: {
        std::vector<ResolvedType::StructField> fields;
        for (PersistedType::Field& f : type.fields) {
          fields.push_back({std::move(f.name), resolved_from_persisted(std::move(f.type))});
        }
        return ResolvedType::structure(std::move(fields));
      }
      default:
        return ResolvedType::simple(TK(kind));
    }
  }
  // A number not in the table, such as 18, becomes the Null type rather than an error.
  return ResolvedType::null();
}

}  // namespace morvel::sql
