/*
 * Converts SQL values to JSON trees by switching on the value's kind and recursing into
 * containers. The strict path, sql_value_to_json with sql_values_to_json_array, stops at the first
 * value it cannot express and returns an error; the export path, sql_value_to_export_json, covers
 * more kinds and returns nothing instead. Both share the small node builders at the top, so
 * numbers look alike on either path. json_object_from_pairs builds on the strict path but writes
 * its object straight to text, checking the limits after each pair.
 */
#include "sql/values/json/sql_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "sql/values/json/json_arguments.h"

namespace morvel::sql {
namespace {

using K = SqlValueKind;

// Value conversions do not know which SQL function called them, so their errors carry the fixed
// name JSON.
ExecutorError json_error(std::string message) {
  return invalid_function_argument("JSON", std::move(message));
}

JsonNode int_node(int64_t v) { return JsonNode::number(std::to_string(v)); }

std::optional<JsonNode> float_node(double v) {
  // JSON has no literal for infinity or NaN. The caller decides what the empty result means: an
  // error on the strict path, no value at all on the export path.
  if (!std::isfinite(v)) return std::nullopt;
  return JsonNode::number(json_double_text(v));
}

JsonNode decimal_node(const DecimalValue& d) {
  // format_decimal's text is always a valid JSON number.
  return JsonNode::number(format_decimal(d));
}

JsonNode json_tree_of(const JsonValue& v) {
  auto tree = read_json(v.text());
  if (!tree) std::abort();  // JsonValue is validated on construction
  return std::move(*tree);
}

}  // namespace

// Kinds without a case here, such as Blob, Date or Timestamp, end in the default error, although
// the export conversion below has cases for them.
Result<JsonNode, ExecutorError> sql_value_to_json(const SqlValue& value) {
  switch (value.kind()) {
    case K::Null:
      return JsonNode();
    case K::Integer:
      return int_node(value.get<K::Integer>());
    case K::BigInt:
      return int_node(value.get<K::BigInt>());
    case K::Float:
    case K::Double: {
      // A Float is widened first and then printed with the digits a double needs, so 0.1f comes
      // out as 0.10000000149011612.
      const double d =
          value.kind() == K::Float ? double(value.get<K::Float>()) : value.get<K::Double>();
      std::optional<JsonNode> n = float_node(d);
      if (!n) return unexpected(json_error("non-finite floating-point value"));
      return std::move(*n);
    }
    case K::Text:
      return JsonNode(value.get<K::Text>());
    case K::Boolean:
      return JsonNode(value.get<K::Boolean>());
    case K::Decimal:
      return decimal_node(value.get<K::Decimal>());
    case K::Json:
      return json_tree_of(value.get<K::Json>());
    case K::Array:
      return sql_values_to_json_array(value.get<K::Array>());
    case K::Map: {
      JsonObject obj;
      for (const SqlMapEntry& e : value.get<K::Map>()) {
        // get_if gives null for a key of another kind, so a NULL or integer key is refused rather
        // than turned into text.
        const std::string* key = e.key.get_if<K::Text>();
        if (!key) return unexpected(json_error("JSON object keys must be TEXT"));
        JsonNode node = MORVEL_TRY(sql_value_to_json(e.value));
        obj.insert(*key, std::move(node));
      }
      return JsonNode(std::move(obj));
    }
    case K::Struct: {
      JsonObject obj;
      for (const SqlStructField& f : value.get<K::Struct>()) {
        JsonNode node = MORVEL_TRY(sql_value_to_json(f.value));
        // Field names may repeat in a struct, but not in a JsonObject: fields a=1, b=2, a=3 become
        // {"a":3,"b":2}.
        obj.insert(f.name, std::move(node));
      }
      return JsonNode(std::move(obj));
    }
    default:
      return unexpected(json_error("unsupported SQL type " + std::string(value.type_name())));
  }
}

// Calls back into sql_value_to_json for each element, so nested arrays recurse through both
// functions. The first element that fails ends the conversion with its error.
Result<JsonNode, ExecutorError> sql_values_to_json_array(std::span<const SqlValue> values) {
  JsonNode::Array out;
  out.reserve(values.size());
  for (const SqlValue& v : values) {
    JsonNode node = MORVEL_TRY(sql_value_to_json(v));
    out.push_back(std::move(node));
  }
  return JsonNode(std::move(out));
}

// An empty result covers the whole value: one Blob or non-finite number deep inside an array, map
// or struct leaves the outer value without JSON too. It differs from SQL NULL, which gives a JSON
// null node.
std::optional<JsonNode> sql_value_to_export_json(const SqlValue& value) {
  switch (value.kind()) {
    case K::Null:
      return JsonNode();
    case K::Integer:
      return int_node(value.get<K::Integer>());
    case K::BigInt:
      return int_node(value.get<K::BigInt>());
    case K::Timestamp:
      // Written as the bare stored integer, not as a calendar text like Date and Time.
      return int_node(value.get<K::Timestamp>());
    case K::Float:
      return float_node(double(value.get<K::Float>()));
    case K::Double:
      return float_node(value.get<K::Double>());
    case K::Text:
      return JsonNode(value.get<K::Text>());
    case K::Blob:
      return std::nullopt;
    case K::Boolean:
      return JsonNode(value.get<K::Boolean>());
    case K::Vector: {
      JsonNode::Array out;
      for (float f : value.get<K::Vector>()) {
        std::optional<JsonNode> n = float_node(double(f));
        if (!n) return std::nullopt;
        out.push_back(std::move(*n));
      }
      return JsonNode(std::move(out));
    }
    case K::Date: {
      const int32_t days = value.get<K::Date>();
      // date_text may give nothing for a day count; the count itself is then written in words, so
      // the export still has a value. Time does the same below.
      std::optional<std::string> t = date_text(days);
      return JsonNode(t ? *t : std::to_string(days) + " days since 1970-01-01");
    }
    case K::Time: {
      const int64_t micros = value.get<K::Time>();
      std::optional<std::string> t = time_text(micros);
      return JsonNode(t ? *t : std::to_string(micros) + " microseconds after midnight");
    }
    case K::Interval:
      return JsonNode(interval_text(value.get<K::Interval>()));
    case K::Decimal:
      return decimal_node(value.get<K::Decimal>());
    case K::Json:
      return json_tree_of(value.get<K::Json>());
    case K::Array: {
      JsonNode::Array out;
      for (const SqlValue& e : value.get<K::Array>()) {
        std::optional<JsonNode> n = sql_value_to_export_json(e);
        if (!n) return std::nullopt;
        out.push_back(std::move(*n));
      }
      return JsonNode(std::move(out));
    }
    case K::Map: {
      const SqlValue::Map& map = value.get<K::Map>();
      // The keys are all looked at before anything is built, because the shape depends on them:
      // one non-text key turns the whole map into pairs. An empty map keeps true and becomes {}.
      bool text_keys = true;
      for (const SqlMapEntry& e : map) text_keys = text_keys && e.key.kind() == K::Text;
      if (text_keys) {
        JsonObject obj;
        for (const SqlMapEntry& e : map) {
          std::optional<JsonNode> n = sql_value_to_export_json(e.value);
          if (!n) return std::nullopt;
          obj.insert(e.key.get<K::Text>(), std::move(*n));
        }
        return JsonNode(std::move(obj));
      }
      // JSON object keys can only be strings, so a map from 1 to 'x' is written as [[1,"x"]],
      // which keeps the key's own type.
      JsonNode::Array pairs;
      for (const SqlMapEntry& e : map) {
        std::optional<JsonNode> k = sql_value_to_export_json(e.key);
        std::optional<JsonNode> v = sql_value_to_export_json(e.value);
        if (!k || !v) return std::nullopt;
        JsonNode::Array pair;
        pair.push_back(std::move(*k));
        pair.push_back(std::move(*v));
        pairs.push_back(JsonNode(std::move(pair)));
      }
      return JsonNode(std::move(pairs));
    }
    case K::Struct: {
      JsonObject obj;
      for (const SqlStructField& f : value.get<K::Struct>()) {
        std::optional<JsonNode> n = sql_value_to_export_json(f.value);
        if (!n) return std::nullopt;
        obj.insert(f.name, std::move(*n));
      }
      return JsonNode(std::move(obj));
    }
  }
  return std::nullopt;
}

// The text is appended directly instead of going through JsonObject, whose insert would merge
// repeated labels: 'a', 1, 'a', 2 gives {"a":1,"a":2}. With no arguments the result is {}.
Result<std::string, ExecutorError> json_object_from_pairs(std::span<const SqlValue> arguments,
                                                          std::string_view function) {
  std::string out = "{";
  for (size_t i = 0; i + 1 < arguments.size(); i += 2) {
    std::optional<std::string_view> label =
        MORVEL_TRY(require_text_argument(function, arguments[i]));
    // Only NULL is refused here; an empty string is a valid label.
    if (!label) {
      return unexpected(invalid_function_argument(function, "object label must not be NULL"));
    }
    if (i > 0) out += ',';
    write_json_string(*label, out);
    out += ':';
    const JsonNode node = MORVEL_TRY(sql_value_to_json(arguments[i + 1]));
    // Inside the object the value sits one level deeper than on its own.
    if (json_nesting_depth(node) >= kJsonMaxDepth) {
      return unexpected(
          invalid_function_argument(function, "JSON output exceeds 127 nesting levels"));
    }
    // Bounds the value's own text, so a single oversized value is refused before it is appended.
    const std::string text = MORVEL_TRY(json_text_limited(function, node));
    out += text;
    // Stop as soon as the object can no longer fit, not after building all of it.
    if (out.size() >= kJsonTextLimit) {
      return unexpected(invalid_function_argument(function, "JSON output exceeds 1048576 bytes"));
    }
  }
  if (out.size() >= kJsonTextLimit) {
    return unexpected(invalid_function_argument(function, "JSON output exceeds 1048576 bytes"));
  }
  // The size checks use >= because this brace is still to come: 1048575 bytes plus the brace is
  // exactly the limit.
  out += '}';
  return out;
}

}  // namespace morvel::sql
