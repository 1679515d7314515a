// The JSON function family: reading a document (json, json_valid, json_type, json_extract,
// json_array_length, the jsonb_extract four) and building or changing one (json_object,
// json_array, the jsonb_build pair, json_insert/replace/set/remove, jsonb_set/insert). Each
// takes the evaluated arguments in call order; errors name the function in upper case.
#pragma once

#include <span>
#include <string_view>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/values/json/json_tree.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

using JsonFunctionResult = Result<SqlValue, ExecutorError>;

// A JSON value holding the tree's canonical text; "JSON output exceeds 1048576 bytes" (under
// `function`) when the text is too long.
JsonFunctionResult json_value_from_tree(std::string_view function, JsonNode tree);
// TEXT of a node: NULL for null, "true"/"false", a number's text, a string's characters, the
// compact text of an array or object.
JsonFunctionResult json_node_to_text(std::string_view function, const JsonNode& node);

JsonFunctionResult fn_json(std::span<const SqlValue> args);
JsonFunctionResult fn_json_valid(std::span<const SqlValue> args);
JsonFunctionResult fn_json_type(std::span<const SqlValue> args);
// With one path the node's SQL value (json_argument, json_argument.h), whatever the declared TEXT
// type says; with more, the TEXT of a JSON array of the found nodes (null for nothing found).
JsonFunctionResult fn_json_extract(std::span<const SqlValue> args);
JsonFunctionResult fn_json_array_length(std::span<const SqlValue> args);
JsonFunctionResult fn_jsonb_extract(std::span<const SqlValue> args);
JsonFunctionResult fn_jsonb_extract_text(std::span<const SqlValue> args);
JsonFunctionResult fn_jsonb_extract_path(std::span<const SqlValue> args);
JsonFunctionResult fn_jsonb_extract_path_text(std::span<const SqlValue> args);

JsonFunctionResult fn_json_object(std::span<const SqlValue> args);
JsonFunctionResult fn_json_array(std::span<const SqlValue> args);
JsonFunctionResult fn_jsonb_build_object(std::span<const SqlValue> args);
JsonFunctionResult fn_jsonb_build_array(std::span<const SqlValue> args);
JsonFunctionResult fn_json_insert(std::span<const SqlValue> args);
JsonFunctionResult fn_json_replace(std::span<const SqlValue> args);
JsonFunctionResult fn_json_set(std::span<const SqlValue> args);
JsonFunctionResult fn_json_remove(std::span<const SqlValue> args);
JsonFunctionResult fn_jsonb_set(std::span<const SqlValue> args);
JsonFunctionResult fn_jsonb_insert(std::span<const SqlValue> args);

}  // namespace morvel::sql
