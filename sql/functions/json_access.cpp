/*
 * Reads JSON documents passed as text: checks them, names a node's type, counts array elements and
 * extracts nodes. The entry points take the document argument first and answer NULL when it is
 * NULL. Most then parse the text, look a node up by path and turn it into a TEXT or JSON value,
 * through bodies shared in json_access_detail. No state is kept between calls, so each call parses
 * its document afresh.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "sql/functions/json_functions.h"
#include "sql/functions/json_path.h"
#include "sql/values/json/json_arguments.h"

namespace morvel::sql {
namespace json_access_detail {

// The end pointer must reach the end of the text, because from_chars stops without an error at the
// first character it can't use: "1.0" and "1e2" both read 1 and are turned down here. Values
// outside int64 give none through the error code.
std::optional<int64_t> signed_integer_text(std::string_view s) {
  int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Extends the integer test to values above the int64 maximum, 9223372036854775808 to
// 18446744073709551615. The value itself is dropped, as the caller needs just the answer.
bool unsigned_integer_text(std::string_view s) {
  uint64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

Result<JsonNode, ExecutorError> read_document(std::string_view function, std::string_view text) {
  return parse_json_text(function, text);
}

// The node `path` leads to in the document, or none. Paths of keys and positions from the start
// build only that node; the others read the whole tree and look the path up in it.
Result<std::optional<JsonNode>, ExecutorError> find_in_document(std::string_view function,
                                                                std::string_view text,
                                                                const JsonPath& path) {
  std::vector<JsonSelectStep> steps;
  steps.reserve(path.size());
  bool streamable = true;
  for (const JsonPathSegment& s : path) {
    if (s.kind == JsonPathSegment::Kind::Key) {
      steps.push_back({s.key, 0, false});
    } else if (s.kind == JsonPathSegment::Kind::Index) {
      steps.push_back({{}, s.n, true});
    } else {
      // The steps now lack this segment and no longer describe the path, so they must not reach
      // the selective parser.
      streamable = false;
    }
  }
  if (streamable) return parse_json_text_selected(function, text, steps);
  const JsonNode tree = MORVEL_TRY(read_document(function, text));
  const JsonNode* node = lookup_json_path(tree, path);
  if (!node) return std::optional<JsonNode>();
  // Copies the node, because the tree it points into ends with this function.
  return std::optional<JsonNode>(*node);
}

// The text of a path argument, or none for NULL.
Result<std::optional<JsonPath>, ExecutorError> path_argument(std::string_view function,
                                                             const SqlValue& value) {
  std::optional<std::string_view> text = MORVEL_TRY(require_text_argument(function, value));
  if (!text) return std::optional<JsonPath>();
  JsonPath path = MORVEL_TRY(parse_json_path(function, *text));
  return std::optional<JsonPath>(std::move(path));
}

// The body of json_type and json_array_length: `f` of the root, or of the node an optional path
// argument leads to; NULL for a NULL document or path and for a path that finds nothing.
template <class F>
JsonFunctionResult on_document_node(std::string_view function, std::span<const SqlValue> args,
                                    F&& f) {
  std::optional<std::string_view> doc = MORVEL_TRY(require_text_argument(function, args[0]));
  if (!doc) return SqlValue();
  // The document is parsed before the path argument is looked at, so a malformed document is an
  // error even when the path is NULL.
  const JsonNode tree = MORVEL_TRY(read_document(function, *doc));
  const JsonNode* node = &tree;
  if (args.size() > 1) {
    std::optional<JsonPath> path = MORVEL_TRY(path_argument(function, args[1]));
    if (!path) return SqlValue();
    node = lookup_json_path(tree, *path);
    if (!node) return SqlValue();
  }
  // The node points into the local tree, so f has to build its result before returning and must
  // not keep the reference.
  return f(*node);
}

const char* type_name_of(const JsonNode& node) {
  if (node.is_null()) return "null";
  if (const bool* b = node.get_if<bool>()) return *b ? "true" : "false";
  if (const auto* n = node.get_if<JsonNode::Number>()) {
    // The choice rests on how the number is written, not on its value: 10 is "integer", while 10.0
    // and 1e1 are "real". 18446744073709551615 is still "integer"; one more is "real".
    return signed_integer_text(n->literal) || unsigned_integer_text(n->literal) ? "integer"
                                                                                : "real";
  }
  if (node.get_if<std::string>()) return "text";
  if (node.get_if<JsonNode::Array>()) return "array";
  return "object";
}

// The body of the jsonb_extract four: a path selector or a key/position selector, a JSON or a
// TEXT result.
JsonFunctionResult jsonb_extract_common(std::string_view function, std::span<const SqlValue> args,
                                        bool path_selector, bool text_result) {
  std::optional<std::string_view> doc = MORVEL_TRY(require_text_argument(function, args[0]));
  // Unlike on_document_node, a NULL selector returns before the document is parsed, so it gives
  // NULL even beside malformed JSON.
  if (!doc || args[1].is_null()) return SqlValue();
  const JsonNode tree = MORVEL_TRY(read_document(function, *doc));
  JsonPath path;
  const SqlValue& selector = args[1];
  if (path_selector) {
    std::optional<std::string_view> text = MORVEL_TRY(require_text_argument(function, selector));
    // The NULL selector has already returned, which is why text is read without a test.
    path = MORVEL_TRY(parse_jsonb_path(function, *text));
  } else {
    // Stays -1 unless an integer selector sets it, so a negative selector and an unset one fail
    // the same range test below.
    int64_t position = -1;
    switch (selector.kind()) {
      case SqlValueKind::Integer:
        position = selector.get<SqlValueKind::Integer>();
        break;
      case SqlValueKind::BigInt:
        position = selector.get<SqlValueKind::BigInt>();
        break;
      case SqlValueKind::Text:
        // Text is taken as one literal key: '0' looks for a key named 0, not for the first
        // element.
        path.push_back({JsonPathSegment::Kind::Key, selector.get<SqlValueKind::Text>(), 0});
        break;
      default:
        return unexpected(invalid_function_argument(
            function, "expected TEXT or non-negative INTEGER selector, found " +
                          std::string(selector.type_name())));
    }
    // The Text case has pushed its segment, even for an empty key, so an empty path means the
    // selector was an integer.
    if (path.empty()) {
      if (position < 0) {
        return unexpected(invalid_function_argument(
            function, "expected TEXT or non-negative INTEGER selector, found " +
                          std::string(selector.type_name())));
      }
      path.push_back({JsonPathSegment::Kind::Index, {}, uint64_t(position)});
    }
  }
  const JsonNode* found = lookup_json_path(tree, path);
  if (!found) return SqlValue();
  // A stored JSON null differs from a missing node in the JSON result alone: there it is the JSON
  // value null, while json_node_to_text turns it into SQL NULL.
  if (text_result) return json_node_to_text(function, *found);
  return json_value_from_tree(function, *found);
}

}  // namespace json_access_detail

JsonFunctionResult json_value_from_tree(std::string_view function, JsonNode tree) {
  using namespace json_access_detail;
  // Sorting must precede writing, since from_canonical is handed the text as already canonical:
  // {"b":1,"a":2} is written with a first. The tree is taken by value, so the caller's copy keeps
  // its order.
  sort_json_object_keys(tree);
  std::string text = MORVEL_TRY(json_text_limited(function, tree));
  return SqlValue::json(JsonValue::from_canonical(std::move(text)));
}

JsonFunctionResult json_node_to_text(std::string_view function, const JsonNode& node) {
  using namespace json_access_detail;
  if (node.is_null()) return SqlValue();
  if (const bool* b = node.get_if<bool>()) return SqlValue::text(*b ? "true" : "false");
  // Hands on the literal without going through a double, so long numbers lose no digits.
  if (const auto* n = node.get_if<JsonNode::Number>()) return SqlValue::text(n->literal);
  // A string at the top comes out without quotes; one inside an array or object keeps them, as it
  // is written as part of the JSON text below.
  if (const std::string* s = node.get_if<std::string>()) return SqlValue::text(*s);
  std::string text = MORVEL_TRY(json_text_limited(function, node));
  return SqlValue::text(std::move(text));
}

JsonFunctionResult fn_json(std::span<const SqlValue> args) {
  using namespace json_access_detail;
  std::optional<std::string_view> doc = MORVEL_TRY(require_text_argument("JSON", args[0]));
  if (!doc) return SqlValue();
  const JsonNode tree = MORVEL_TRY(read_document("JSON", *doc));
  // Keys are not sorted here, unlike in json_value_from_tree.
  std::string text = MORVEL_TRY(json_text_limited("JSON", tree));
  return SqlValue::text(std::move(text));
}

JsonFunctionResult fn_json_valid(std::span<const SqlValue> args) {
  using namespace json_access_detail;
  std::optional<std::string_view> doc = MORVEL_TRY(require_text_argument("JSON_VALID", args[0]));
  if (!doc) return SqlValue();
  // Text over the limit counts as invalid rather than as an error, and the size test runs first so
  // that such text is not parsed.
  return SqlValue::boolean(doc->size() <= kJsonTextLimit && read_json(*doc).has_value());
}

JsonFunctionResult fn_json_type(std::span<const SqlValue> args) {
  using namespace json_access_detail;
  return on_document_node("JSON_TYPE", args, [](const JsonNode& node) -> JsonFunctionResult {
    return SqlValue::text(type_name_of(node));
  });
}

JsonFunctionResult fn_json_extract(std::span<const SqlValue> args) {
  using namespace json_access_detail;
  constexpr std::string_view kName = "JSON_EXTRACT";
  std::optional<std::string_view> doc = MORVEL_TRY(require_text_argument(kName, args[0]));
  if (!doc) return SqlValue();
  if (args.size() == 2) {
    // A fault of the document is reported before one of the path, as a full read would.
    auto path_text = require_text_argument(kName, args[1]);
    // Empty when the path argument is NULL or failed the text check; holding an error when its
    // text didn't parse. The branch below needs to tell these apart.
    std::optional<Result<JsonPath, ExecutorError>> path;
    if (path_text && *path_text) path = parse_json_path(kName, **path_text);
    if (!path || !*path) {
      auto tree = read_document(kName, *doc);
      if (!tree) return unexpected(std::move(tree.error()));
      // Once the document has parsed, the order is: wrong argument type, then NULL, then path
      // syntax.
      if (!path_text) return unexpected(std::move(path_text.error()));
      if (!path) return SqlValue();
      return unexpected(std::move(path->error()));
    }
    const std::optional<JsonNode> node = MORVEL_TRY(find_in_document(kName, *doc, **path));
    if (!node) return SqlValue();
    // The declared type is TEXT, so a number or truth value comes out as its JSON text, as
    // result schemas and the operators over the call expect.
    return json_node_to_text(kName, *node);
  }
  // With several paths the document is parsed once and every path is looked up in the same tree.
  const JsonNode tree = MORVEL_TRY(read_document(kName, *doc));
  JsonNode::Array found;
  found.reserve(args.size() - 1);
  for (size_t i = 1; i < args.size(); ++i) {
    std::optional<JsonPath> path = MORVEL_TRY(path_argument(kName, args[i]));
    const JsonNode* node = path ? lookup_json_path(tree, *path) : nullptr;
    // A NULL path or a missing node adds a null, so results stay in line with the arguments:
    // {"a":1} with paths to a and to an absent b gives [1,null].
    found.push_back(node ? *node : JsonNode());
  }
  std::string text = MORVEL_TRY(json_text_limited(kName, JsonNode(std::move(found))));
  return SqlValue::text(std::move(text));
}

JsonFunctionResult fn_json_array_length(std::span<const SqlValue> args) {
  using namespace json_access_detail;
  return on_document_node(
      "JSON_ARRAY_LENGTH", args, [](const JsonNode& node) -> JsonFunctionResult {
        const auto* array = node.get_if<JsonNode::Array>();
        // A node that isn't an array counts as 0, while a path that finds nothing has already
        // given NULL.
        const size_t count = array ? array->size() : 0;
        return SqlValue::integer(
            int32_t(std::min<size_t>(count, std::numeric_limits<int32_t>::max())));
      });
}

JsonFunctionResult fn_jsonb_extract(std::span<const SqlValue> args) {
  using namespace json_access_detail;
  // The two flags are path_selector, then text_result; the four functions here are their four
  // combinations.
  return jsonb_extract_common("JSONB_EXTRACT", args, false, false);
}

JsonFunctionResult fn_jsonb_extract_text(std::span<const SqlValue> args) {
  using namespace json_access_detail;
  return jsonb_extract_common("JSONB_EXTRACT_TEXT", args, false, true);
}

JsonFunctionResult fn_jsonb_extract_path(std::span<const SqlValue> args) {
  using namespace json_access_detail;
  return jsonb_extract_common("JSONB_EXTRACT_PATH", args, true, false);
}

JsonFunctionResult fn_jsonb_extract_path_text(std::span<const SqlValue> args) {
  using namespace json_access_detail;
  // For a found string x this gives the bare x, where JSONB_EXTRACT_PATH gives JSON text with the
  // quotes.
  return jsonb_extract_common("JSONB_EXTRACT_PATH_TEXT", args, true, true);
}

}  // namespace morvel::sql
