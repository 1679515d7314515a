// The scalar function tests' helpers, compiled once for every test that uses them.
#include "sql/tests/evaluator/function_test_util.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvel::sql::fn_test {

SqlValue T(std::string s) { return SqlValue::text(std::move(s)); }
SqlValue I(int32_t v) { return SqlValue::integer(v); }
SqlValue B(int64_t v) { return SqlValue::big_int(v); }
SqlValue D(double v) { return SqlValue::float64(v); }
SqlValue J(std::string canonical) {
  return SqlValue::json(JsonValue::from_canonical(std::move(canonical)));
}
SqlValue V(std::vector<float> v) { return SqlValue::vector(std::move(v)); }
SqlValue A(std::vector<SqlValue> v) { return SqlValue::array(std::move(v)); }

std::string show(const SqlValue& v) {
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

std::string err(std::string_view function, std::string_view message) {
  return "evaluation error: invalid argument for " + std::string(function) + ": " +
         std::string(message);
}

}  // namespace morvel::sql::fn_test
