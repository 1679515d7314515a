/*
 * Decides whether two SQL values are the same by comparing their variants first and then the one
 * payload that variant carries. Arrays, maps and structs call back into the same function for
 * their nested values, so the scalar rules hold at every depth and the first difference ends the
 * whole comparison.
 */
#include "sql/values/sql_value_eq.h"

#include <cstddef>

namespace morvel::sql {

bool sql_value_eq(const SqlValue& a, const SqlValue& b) {
  using K = SqlValueKind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    // There is no payload to compare. This also makes [NULL] equal to [NULL], unlike the SQL =
    // operator, where NULL yields unknown.
    case K::Null:
      return true;
    case K::Float:
      return a.get<K::Float>() == b.get<K::Float>();
    case K::Double:
      return a.get<K::Double>() == b.get<K::Double>();
    case K::Vector: {
      const auto& x = a.get<K::Vector>();
      const auto& y = b.get<K::Vector>();
      // Must precede the loop, which indexes y by the length of x.
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
      }
      return true;
    }
    case K::Array: {
      const auto& x = a.get<K::Array>();
      const auto& y = b.get<K::Array>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!sql_value_eq(x[i], y[i])) return false;
      }
      return true;
    }
    case K::Map: {
      const auto& x = a.get<K::Map>();
      const auto& y = b.get<K::Map>();
      if (x.size() != y.size()) return false;
      // Pairs are compared position by position, not looked up by key: {a: 1, b: 2} and {b: 2, a:
      // 1} already differ at index 0.
      for (size_t i = 0; i < x.size(); ++i) {
        if (!sql_value_eq(x[i].key, y[i].key) || !sql_value_eq(x[i].value, y[i].value)) {
          return false;
        }
      }
      return true;
    }
    case K::Struct: {
      const auto& x = a.get<K::Struct>();
      const auto& y = b.get<K::Struct>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].name != y[i].name || !sql_value_eq(x[i].value, y[i].value)) return false;
      }
      return true;
    }
    case K::Integer:
      return a.get<K::Integer>() == b.get<K::Integer>();
    case K::Date:
      return a.get<K::Date>() == b.get<K::Date>();
    case K::BigInt:
      return a.get<K::BigInt>() == b.get<K::BigInt>();
    case K::Timestamp:
      return a.get<K::Timestamp>() == b.get<K::Timestamp>();
    case K::Time:
      return a.get<K::Time>() == b.get<K::Time>();
    case K::Boolean:
      return a.get<K::Boolean>() == b.get<K::Boolean>();
    case K::Text:
      return a.get<K::Text>() == b.get<K::Text>();
    case K::Blob:
      return a.get<K::Blob>() == b.get<K::Blob>();
    case K::Interval:
      return a.get<K::Interval>() == b.get<K::Interval>();
    case K::Decimal:
      return a.get<K::Decimal>() == b.get<K::Decimal>();
    case K::Json:
      return a.get<K::Json>().text() == b.get<K::Json>().text();
  }
  // Reached only by a variant with no case above. Such a value would not even equal itself, so a
  // new variant needs its own case.
  return false;
}

}  // namespace morvel::sql
