// SQL values as JSON trees: the strict conversion of the JSON functions (every value becomes
// JSON or the call fails naming JSON) and the lenient one of the CSV export (a value without a
// JSON form gives nothing), with the shared number text of floating-point values.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/errors/executor_error.h"
#include "sql/values/json/json_number.h"
#include "sql/values/json/json_tree.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

Result<JsonNode, ExecutorError> sql_value_to_json(const SqlValue& value);
Result<JsonNode, ExecutorError> sql_values_to_json_array(std::span<const SqlValue> values);
std::optional<JsonNode> sql_value_to_export_json(const SqlValue& value);

// The text of an object from (label, value) argument pairs, in argument order (repeated labels
// all stay); at most 1048576 bytes. Errors name `function`, value conversions name JSON.
Result<std::string, ExecutorError> json_object_from_pairs(std::span<const SqlValue> arguments,
                                                          std::string_view function);

}  // namespace morvel::sql
