// Helpers of the scalar function tests: call a family function on literal values and show the
// result (kind and payload) or the error text in one string, so cases fit in tables.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "sql/errors/executor_error.h"
#include "sql/values/sql_value.h"

namespace morvel::sql::fn_test {

inline SqlValue T(std::string s) { return SqlValue::text(std::move(s)); }
inline SqlValue I(int32_t v) { return SqlValue::integer(v); }
inline SqlValue B(int64_t v) { return SqlValue::big_int(v); }
inline SqlValue D(double v) { return SqlValue::float64(v); }
inline SqlValue J(std::string canonical) {
  return SqlValue::json(JsonValue::from_canonical(std::move(canonical)));
}
inline SqlValue V(std::vector<float> v) { return SqlValue::vector(std::move(v)); }
inline SqlValue A(std::vector<SqlValue> v) { return SqlValue::array(std::move(v)); }
inline const SqlValue N;

// "NULL", "Integer 20", "Text {\"a\":1}", "Json [1]", "Double 0.5", "Boolean true",
// "Array [Integer 1, Null]", …; errors as their message text.
inline std::string show(const SqlValue& v) {
  switch (v.kind()) {
    case SqlValueKind::Null:
      return "NULL";
    case SqlValueKind::Integer:
      return fmt::format("Integer {}", v.get<SqlValueKind::Integer>());
    case SqlValueKind::BigInt:
      return fmt::format("BigInt {}", v.get<SqlValueKind::BigInt>());
    case SqlValueKind::Double:
      return fmt::format("Double {}", v.get<SqlValueKind::Double>());
    case SqlValueKind::Text:
      return "Text " + v.get<SqlValueKind::Text>();
    case SqlValueKind::Boolean:
      return v.get<SqlValueKind::Boolean>() ? "Boolean true" : "Boolean false";
    case SqlValueKind::Json:
      return "Json " + v.get<SqlValueKind::Json>().text();
    case SqlValueKind::Array: {
      std::string out = "Array [";
      const auto& a = v.get<SqlValueKind::Array>();
      for (size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + show(a[i]);
      return out + "]";
    }
    case SqlValueKind::Map: {
      std::string out = "Map {";
      const auto& m = v.get<SqlValueKind::Map>();
      for (size_t i = 0; i < m.size(); ++i) {
        out += (i ? ", " : "") + show(m[i].key) + ": " + show(m[i].value);
      }
      return out + "}";
    }
    case SqlValueKind::Struct: {
      std::string out = "Struct {";
      const auto& s = v.get<SqlValueKind::Struct>();
      for (size_t i = 0; i < s.size(); ++i)
        out += (i ? ", " : "") + s[i].name + ": " + show(s[i].value);
      return out + "}";
    }
    default:
      return std::string(v.type_name());
  }
}

// The text of an invalid-argument evaluation error.
inline std::string err(std::string_view function, std::string_view message) {
  return "evaluation error: invalid argument for " + std::string(function) + ": " +
         std::string(message);
}

template <class Fn>
std::string call(Fn fn, std::vector<SqlValue> args) {
  auto r = fn(std::span<const SqlValue>(args));
  return r ? show(*r) : r.error().message();
}

}  // namespace morvel::sql::fn_test
