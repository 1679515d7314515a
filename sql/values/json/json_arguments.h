// The checks the JSON functions and aggregates apply to their arguments and results: the
// 1048576-byte limits on JSON input and output text, the TEXT argument check, and the
// invalid-argument error that names the function in upper case.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/values/json/json_tree.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// JSON input given to a JSON function and JSON output of one: this many bytes are accepted,
// one more is refused.
inline constexpr size_t kJsonTextLimit = 1048576;

// ExecutorError::Evaluation holding EvaluationError::InvalidArgument; the function name's ASCII
// letters are upper-cased (other bytes unchanged).
ExecutorError invalid_function_argument(std::string_view function, std::string message);

// The tree of a JSON function's text argument, in document order. "JSON input exceeds 1048576
// bytes" (checked before reading) or "invalid JSON: <reader's description>".
Result<JsonNode, ExecutorError> parse_json_text(std::string_view function, std::string_view text);
// The same checks and errors, but only the node the steps lead to is built (none when they lead
// nowhere); for functions that read one part of a document.
Result<std::optional<JsonNode>, ExecutorError> parse_json_text_selected(
    std::string_view function, std::string_view text, std::span<const JsonSelectStep> steps);

// The number of nested array and object levels of `tree` (0 for a scalar). Not recursive.
size_t json_nesting_depth(const JsonNode& tree);

// The compact text of `tree` in its own member order; "JSON output exceeds 1048576 bytes" when
// longer than the limit, "JSON output exceeds 127 nesting levels" when deeper than any reader
// accepts.
Result<std::string, ExecutorError> json_text_limited(std::string_view function,
                                                     const JsonNode& tree);

// A JSON function's text argument: no text for NULL, the text of a Text or Json value (a view
// into `value`), else "expected TEXT, found <type name>".
Result<std::optional<std::string_view>, ExecutorError> require_text_argument(
    std::string_view function, const SqlValue& value);

}  // namespace morvel::sql
