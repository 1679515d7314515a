/*
 * Turns a parsed node into a SQL value by testing its kind in turn, numbers first as an integer
 * and then as a double; arrays and objects are what remains for the text form.
 */
#include "sql/functions/json_argument.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "sql/functions/cast.h"
#include "sql/values/json/json_arguments.h"

namespace morvel::sql {

Result<SqlValue, ExecutorError> json_argument(const JsonNode& node) {
  if (node.is_null()) return SqlValue::null();
  if (const bool* b = node.get_if<bool>()) return SqlValue::boolean(*b);
  if (const std::string* s = node.get_if<std::string>()) return SqlValue::text(*s);
  if (const auto* n = node.get_if<JsonNode::Number>()) {
    const std::string& lit = n->literal;
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    // The whole literal must be used up: 1.0 stops at the point, so it becomes a double, as does
    // an integer beyond int64.
    if (ec == std::errc() && p == lit.data() + lit.size()) {
      // 2147483647 is INTEGER, 2147483648 BIGINT.
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
        return SqlValue::integer(static_cast<int32_t>(v));
      }
      return SqlValue::big_int(v);
    }
    const auto d = parse_float_text(lit);
    if (!d || !std::isfinite(*d)) {
      return unexpected(invalid_function_argument("JSON", "number is outside supported precision"));
    }
    return SqlValue::float64(*d);
  }
  std::string text = MORVEL_TRY(json_text_limited("JSON", node));
  return SqlValue::text(std::move(text));
}

}  // namespace morvel::sql
