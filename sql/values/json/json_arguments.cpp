/*
 * Guards the JSON functions on both sides: an SQL argument becomes text, text becomes a tree, and
 * a tree becomes text again, with a refusal wherever a limit is broken. require_text_argument
 * yields the view the two parsers take, and json_text_limited checks a finished tree. Failures are
 * built by invalid_function_argument, so they share one form. No state is kept between calls.
 */
#include "sql/values/json/json_arguments.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace morvel::sql {

ExecutorError invalid_function_argument(std::string_view function, std::string message) {
  std::string name(function);
  // Only the bytes a to z change, without regard to locale, so multi-byte UTF-8 characters pass
  // through whole.
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return EvaluationError(EvaluationError::InvalidArgument{std::move(name), std::move(message)});
}

Result<std::optional<JsonNode>, ExecutorError> parse_json_text_selected(
    std::string_view function, std::string_view text, std::span<const JsonSelectStep> steps) {
  if (text.size() > kJsonTextLimit) {
    return unexpected(invalid_function_argument(function, "JSON input exceeds 1048576 bytes"));
  }
  auto node = read_json_selected(text, steps);
  if (!node) {
    return unexpected(
        invalid_function_argument(function, "invalid JSON: " + node.error().description()));
  }
  // A success may still hold an empty optional: the text was valid but the steps led nowhere.
  return std::move(*node);
}

Result<JsonNode, ExecutorError> parse_json_text(std::string_view function, std::string_view text) {
  if (text.size() > kJsonTextLimit) {
    return unexpected(invalid_function_argument(function, "JSON input exceeds 1048576 bytes"));
  }
  auto tree = read_json(text);
  if (!tree) {
    return unexpected(
        invalid_function_argument(function, "invalid JSON: " + tree.error().description()));
  }
  return std::move(*tree);
}

size_t json_nesting_depth(const JsonNode& tree) {
  // Each entry pairs a node with the number of containers around it. For [[1]] the outer array is
  // taken at 0 and the inner at 1, giving 2; the scalar adds nothing.
  std::vector<std::pair<const JsonNode*, size_t>> stack{{&tree, 0}};
  size_t deepest = 0;
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (const auto* array = node->get_if<JsonNode::Array>()) {
      deepest = std::max(deepest, depth + 1);
      for (const JsonNode& child : *array) stack.emplace_back(&child, depth + 1);
    } else if (const auto* object = node->get_if<JsonObject>()) {
      deepest = std::max(deepest, depth + 1);
      for (const JsonMember& m : object->members()) stack.emplace_back(&m.node, depth + 1);
    }
  }
  return deepest;
}

Result<std::string, ExecutorError> json_text_limited(std::string_view function,
                                                     const JsonNode& tree) {
  // Depth is checked before any text is built; a 128th level would make output that read_json
  // refuses by default.
  if (json_nesting_depth(tree) > kJsonMaxDepth) {
    return unexpected(
        invalid_function_argument(function, "JSON output exceeds 127 nesting levels"));
  }
  std::string text = write_json(tree);
  if (text.size() > kJsonTextLimit) {
    return unexpected(invalid_function_argument(function, "JSON output exceeds 1048576 bytes"));
  }
  return text;
}

Result<std::optional<std::string_view>, ExecutorError> require_text_argument(
    std::string_view function, const SqlValue& value) {
  switch (value.kind()) {
    case SqlValueKind::Null:
      // NULL is an empty optional, distinct from the empty string, which is a present view of
      // length 0.
      return std::optional<std::string_view>();
    case SqlValueKind::Text:
      return std::optional<std::string_view>(value.get<SqlValueKind::Text>());
    case SqlValueKind::Json:
      return std::optional<std::string_view>(value.get<SqlValueKind::Json>().text());
    default:
      return unexpected(invalid_function_argument(
          function, "expected TEXT, found " + std::string(value.type_name())));
  }
}

}  // namespace morvel::sql
