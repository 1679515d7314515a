/*
 * Turns SQL function arguments into JSON trees and trees back into text, with each failure
 * reported as an InvalidArgument error that carries the function's name in upper case.
 */
#include "sql/storage/json_arguments.h"

namespace morvel::sql {

ExecutorError invalid_function_argument(std::string_view function, std::string message) {
  std::string name(function);
  for (char& c : name) {
    // Only ASCII a to z change, whatever the locale: "json_set2" becomes "JSON_SET2".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return EvaluationError(EvaluationError::InvalidArgument{std::move(name), std::move(message)});
}

Result<JsonNode, ExecutorError> parse_json_text(std::string_view function, std::string_view text) {
  // Counted in bytes before parsing, so oversized input costs no tree; a text of exactly the limit
  // passes. The messages spell the number out and must change with kJsonTextLimit.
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

Result<std::string, ExecutorError> json_text_limited(std::string_view function,
                                                     const JsonNode& tree) {
  std::string text = write_json(tree);
  if (text.size() > kJsonTextLimit) {
    return unexpected(invalid_function_argument(function, "JSON output exceeds 1048576 bytes"));
  }
  return text;
}

// SQL NULL is a success holding an empty optional, distinct from an error. The view owns no bytes,
// so `value` must outlive it.
Result<std::optional<std::string_view>, ExecutorError> require_text_argument(
    std::string_view function, const SqlValue& value) {
  switch (value.kind()) {
    case SqlValueKind::Null:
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
