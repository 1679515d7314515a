/*
 * Answers comparisons between two values for expressions, and orders values of one kind for other
 * callers. evaluate_comparison settles NULL first, then asks expression_ordering, which passes
 * equal kinds to compare_values and brings mixed numeric kinds to a common form. An order that
 * exists is turned into a BOOLEAN by result_of. When there is none, = and <> still have an answer
 * for JSON and for nested values, and nested_equal and element_equal call each other, and
 * evaluate_comparison for plain elements, to find it. Whatever remains is a type mismatch. No
 * state is kept between calls.
 */
#include "sql/functions/comparison.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sql/functions/evaluation_errors.h"

namespace morvel::sql {
namespace {

using VK = SqlValueKind;

// Needs only operator<, and treats two values as equal when neither is less. That is wrong for
// NaN, which would come out Equal to everything, so floats go through order_of_doubles.
template <class T>
Ordering order_of(const T& a, const T& b) {
  return a < b ? Ordering::Less : (b < a ? Ordering::Greater : Ordering::Equal);
}

Ordering order_of_doubles(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return Ordering::None;
  return order_of(a, b);
}

// The common prefix decides first and the length only breaks a tie: "ab" against "abc" ties on 2
// bytes, then 2 < 3 gives Less, while "b" against "abc" is Greater on the first byte.
Ordering order_of_bytes(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  // An empty BLOB's data pointer may be null, which memcmp may not be given even for 0 bytes.
  const size_t n = na < nb ? na : nb;
  const int c = n == 0 ? 0 : std::memcmp(a, b, n);
  if (c != 0) return c < 0 ? Ordering::Less : Ordering::Greater;
  return order_of(na, nb);
}

bool is_int(VK k) { return k == VK::Integer || k == VK::BigInt; }
bool is_float(VK k) { return k == VK::Float || k == VK::Double; }

// The kind must already be INTEGER or BIGINT: anything that is not INTEGER is read as BIGINT
// without a check. double_of makes the same assumption about FLOAT and DOUBLE.
int64_t int_of(const SqlValue& v) {
  return v.kind() == VK::Integer ? v.get<VK::Integer>() : v.get<VK::BigInt>();
}
double double_of(const SqlValue& v) {
  return v.kind() == VK::Float ? static_cast<double>(v.get<VK::Float>()) : v.get<VK::Double>();
}
// An integer becomes a coefficient with scale 0, so 7 is {7, 0} and can meet a decimal of any
// scale in compare_decimals without loss.
DecimalValue decimal_of(const SqlValue& v) {
  if (v.kind() == VK::Decimal) return v.get<VK::Decimal>();
  return DecimalValue{int_of(v), 0};
}
// Going through the text lets strtod round once from the exact decimal value. Converting the
// coefficient and dividing by a power of ten could round twice and miss the nearest double.
double decimal_as_double(const DecimalValue& d) {
  const std::string text = format_decimal(d);
  return std::strtod(text.c_str(), nullptr);
}

// The order must not be None. Three operators are written as negations, so None would make <>, <=
// and >= true; evaluate_comparison rules it out before calling.
bool result_of(Ordering o, CompareOp op) {
  switch (op) {
    case CompareOp::Eq:
      return o == Ordering::Equal;
    case CompareOp::Neq:
      return o != Ordering::Equal;
    case CompareOp::Lt:
      return o == Ordering::Less;
    case CompareOp::Gt:
      return o == Ordering::Greater;
    case CompareOp::LtEq:
      return o != Ordering::Greater;
    case CompareOp::GtEq:
      return o != Ordering::Less;
  }
  return false;
}

ExecutorError not_comparable(const SqlValue& a, const SqlValue& b) {
  return binary_type_mismatch("Comparable", a, b);
}

// Three-valued equality of nested values, position by position: a FALSE decides, a NULL is kept.
enum class Truth : uint8_t { False, True, Unknown };

Result<Truth, ExecutorError> nested_equal(const SqlValue& a, const SqlValue& b);

// Equality of one pair inside a nested value. Pairs of the same nested kind recurse, and other
// pairs use evaluate_comparison, so an INTEGER element can equal a DOUBLE one, while a TEXT
// element against an INTEGER is an error that ends the whole comparison.
Result<Truth, ExecutorError> element_equal(const SqlValue& a, const SqlValue& b) {
  if (a.is_null() || b.is_null()) return Truth::Unknown;
  if (a.kind() == b.kind() && (a.kind() == VK::Array || a.kind() == VK::Map ||
                               a.kind() == VK::Struct || a.kind() == VK::Vector)) {
    return nested_equal(a, b);
  }
  SqlValue r = MORVEL_TRY(evaluate_comparison(a, b, CompareOp::Eq));
  if (r.is_null()) return Truth::Unknown;
  return r.get<VK::Boolean>() ? Truth::True : Truth::False;
}

// Both values must have the same kind, because b is read as the kind of a. Differing sizes give
// False before an element is looked at, so no element can then raise a type mismatch.
Result<Truth, ExecutorError> nested_equal(const SqlValue& a, const SqlValue& b) {
  Truth acc = Truth::True;
  // Merges one result into acc and returns true once the answer is settled. Only False settles it:
  // an Unknown must not stop the loop, since a later False overrides it. [NULL, 1] against [NULL,
  // 2] goes Unknown, then False, whereas [NULL, 1] against [NULL, 1] stays Unknown.
  const auto fold = [&acc](Truth t) {
    if (t == Truth::False) acc = Truth::False;
    if (t == Truth::Unknown && acc == Truth::True) acc = Truth::Unknown;
    return acc == Truth::False;
  };
  switch (a.kind()) {
    case VK::Vector: {
      const auto& x = a.get<VK::Vector>();
      const auto& y = b.get<VK::Vector>();
      if (x.size() != y.size()) return Truth::False;
      for (size_t i = 0; i < x.size(); ++i) {
        // Vector elements are compared directly with ==, so a vector pair yields True or False and
        // never Unknown.
        if (!(x[i] == y[i])) return Truth::False;
      }
      return Truth::True;
    }
    case VK::Array: {
      const auto& x = a.get<VK::Array>();
      const auto& y = b.get<VK::Array>();
      if (x.size() != y.size()) return Truth::False;
      for (size_t i = 0; i < x.size(); ++i) {
        const Truth t = MORVEL_TRY(element_equal(x[i], y[i]));
        // Stopping here also means that later pairs are not compared: [1, 'a'] against [2, 3] is
        // False, although 'a' against 3 alone would be a type mismatch.
        if (fold(t)) break;
      }
      return acc;
    }
    case VK::Map: {
      const auto& x = a.get<VK::Map>();
      const auto& y = b.get<VK::Map>();
      if (x.size() != y.size()) return Truth::False;
      // Entries are paired by position, not looked up by key, so two maps with the same entries
      // stored in a different order are unequal.
      for (size_t i = 0; i < x.size(); ++i) {
        const Truth k = MORVEL_TRY(element_equal(x[i].key, y[i].key));
        if (fold(k)) break;
        const Truth v = MORVEL_TRY(element_equal(x[i].value, y[i].value));
        if (fold(v)) break;
      }
      return acc;
    }
    case VK::Struct: {
      const auto& x = a.get<VK::Struct>();
      const auto& y = b.get<VK::Struct>();
      if (x.size() != y.size()) return Truth::False;
      for (size_t i = 0; i < x.size(); ++i) {
        // Field names are part of the equality, and a differing name gives False even when an
        // earlier field was Unknown.
        if (x[i].name != y[i].name) return Truth::False;
        const Truth t = MORVEL_TRY(element_equal(x[i].value, y[i].value));
        if (fold(t)) break;
      }
      return acc;
    }
    default:
      return unexpected(not_comparable(a, b));
  }
}

}  // namespace

Ordering compare_decimals(__int128 a, uint8_t scale_a, __int128 b, uint8_t scale_b) {
  const int sa = a < 0 ? -1 : (a > 0 ? 1 : 0);
  const int sb = b < 0 ? -1 : (b > 0 ? 1 : 0);
  // Different signs, or two zeros, are decided without rescaling. It also leaves both numbers
  // nonzero and of one sign, which the overflow branches below rely on when they read the answer
  // from a single sign.
  if (sa != sb || sa == 0) return order_of(sa, sb);
  if (scale_a == scale_b) return order_of(a, b);
  // Bring the smaller scale up; when that overflows, its magnitude exceeds the other's.
  if (scale_a < scale_b) {
    // For 1.5 against 1.50, coefficient 15 at scale 1 becomes 150 at scale 2 and equals the other.
    // If 15 could not be scaled up, the positive sign would give Greater; for negative numbers the
    // larger magnitude is the lesser value.
    const auto up = DecimalValue::rescale(a, scale_a, scale_b);
    if (!up) return sa > 0 ? Ordering::Greater : Ordering::Less;
    return order_of(*up, b);
  }
  const auto up = DecimalValue::rescale(b, scale_b, scale_a);
  if (!up) return sb > 0 ? Ordering::Less : Ordering::Greater;
  return order_of(a, *up);
}

// Kinds must match exactly; INTEGER against BIGINT is None here and is handled by
// expression_ordering.
Ordering compare_values(const SqlValue& a, const SqlValue& b) {
  if (a.kind() != b.kind()) return Ordering::None;
  switch (a.kind()) {
    case VK::Integer:
      return order_of(a.get<VK::Integer>(), b.get<VK::Integer>());
    case VK::BigInt:
      return order_of(a.get<VK::BigInt>(), b.get<VK::BigInt>());
    case VK::Timestamp:
      return order_of(a.get<VK::Timestamp>(), b.get<VK::Timestamp>());
    case VK::Date:
      return order_of(a.get<VK::Date>(), b.get<VK::Date>());
    case VK::Time:
      return order_of(a.get<VK::Time>(), b.get<VK::Time>());
    case VK::Float:
      return order_of_doubles(a.get<VK::Float>(), b.get<VK::Float>());
    case VK::Double:
      return order_of_doubles(a.get<VK::Double>(), b.get<VK::Double>());
    case VK::Text: {
      const auto& x = a.get<VK::Text>();
      const auto& y = b.get<VK::Text>();
      return order_of_bytes(reinterpret_cast<const uint8_t*>(x.data()), x.size(),
                            reinterpret_cast<const uint8_t*>(y.data()), y.size());
    }
    case VK::Blob: {
      const auto& x = a.get<VK::Blob>();
      const auto& y = b.get<VK::Blob>();
      return order_of_bytes(x.data(), x.size(), y.data(), y.size());
    }
    case VK::Boolean:
      return order_of(a.get<VK::Boolean>(), b.get<VK::Boolean>());
    case VK::Interval: {
      const auto& x = a.get<VK::Interval>();
      const auto& y = b.get<VK::Interval>();
      // Months outrank days and days outrank micros, with no conversion between them: 1 month is
      // greater than 40 days.
      if (x.months != y.months) return order_of(x.months, y.months);
      if (x.days != y.days) return order_of(x.days, y.days);
      return order_of(x.micros, y.micros);
    }
    case VK::Decimal: {
      const auto& x = a.get<VK::Decimal>();
      const auto& y = b.get<VK::Decimal>();
      return compare_decimals(x.coefficient, x.scale, y.coefficient, y.scale);
    }
    case VK::Json:
      return a.get<VK::Json>().text() == b.get<VK::Json>().text() ? Ordering::Equal
                                                                  : Ordering::None;
    default:
      return Ordering::None;
  }
}

Ordering expression_ordering(const SqlValue& a, const SqlValue& b) {
  const VK ka = a.kind(), kb = b.kind();
  if (ka == kb) return compare_values(a, b);
  // At least one side is a DECIMAL and the other an integer, so no rounding is needed: 2 against
  // 2.0 compares {2, 0} with {20, 1}, and 2 is scaled to 20, giving Equal.
  if ((ka == VK::Decimal && (is_int(kb) || kb == VK::Decimal)) ||
      (kb == VK::Decimal && is_int(ka))) {
    const DecimalValue x = decimal_of(a), y = decimal_of(b);
    return compare_decimals(x.coefficient, x.scale, y.coefficient, y.scale);
  }
  if (is_int(ka) && is_int(kb)) return order_of(int_of(a), int_of(b));
  // An integer against a float compares as two doubles, the integer rounded to nearest.
  if (is_int(ka) && is_float(kb)) {
    return order_of_doubles(static_cast<double>(int_of(a)), double_of(b));
  }
  if (is_float(ka) && is_int(kb)) {
    return order_of_doubles(double_of(a), static_cast<double>(int_of(b)));
  }
  if (is_float(ka) && is_float(kb)) return order_of_doubles(double_of(a), double_of(b));
  if (ka == VK::Decimal && is_float(kb)) {
    return order_of_doubles(decimal_as_double(a.get<VK::Decimal>()), double_of(b));
  }
  if (kb == VK::Decimal && is_float(ka)) {
    return order_of_doubles(double_of(a), decimal_as_double(b.get<VK::Decimal>()));
  }
  return Ordering::None;
}

Result<SqlValue, ExecutorError> evaluate_comparison(const SqlValue& left, const SqlValue& right,
                                                    CompareOp op) {
  if (left.is_null() || right.is_null()) return SqlValue::null();
  const Ordering o = expression_ordering(left, right);
  if (o != Ordering::None) return SqlValue::boolean(result_of(o, op));
  // Reached when there is no order, which includes NaN on either side. NaN matches none of the
  // kinds below, so it ends in the type mismatch, as do <, >, <= and >= on nested values.
  if ((op == CompareOp::Eq || op == CompareOp::Neq) && left.kind() == right.kind()) {
    if (left.kind() == VK::Json) {
      // Canonical texts: different texts are different documents.
      return SqlValue::boolean(op == CompareOp::Neq);
    }
    if (left.kind() == VK::Vector || left.kind() == VK::Array || left.kind() == VK::Map ||
        left.kind() == VK::Struct) {
      const Truth t = MORVEL_TRY(nested_equal(left, right));
      if (t == Truth::Unknown) return SqlValue::null();
      // The answer is true when equality and the operator agree: False with <> gives false ==
      // false, hence TRUE.
      return SqlValue::boolean((t == Truth::True) == (op == CompareOp::Eq));
    }
  }
  return unexpected(not_comparable(left, right));
}

}  // namespace morvel::sql
