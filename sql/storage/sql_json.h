// SQL values as JSON trees: the strict conversion of the JSON functions (every value becomes
// JSON or the call fails naming JSON) and the lenient one of the CSV export (a value without a
// JSON form gives nothing), with the shared number text of floating-point values.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/storage/executor_error.h"
#include "sql/storage/json_tree.h"
#include "sql/storage/sql_value.h"

namespace morvel::sql {

// Shortest round-trip digits of a finite binary64 value: plain notation with at least one digit
// each side of the point when the leading digit's power of ten lies in -5..15 (1.0, 0.00001,
// 1000000000000000.0), else scientific (1e+16, 2.5e-7).
std::string json_double_text(double v);
// The layout above for any shortest scientific text ("d[.ddd]e±X" as std::to_chars writes it),
// plain when the exponent lies in plain_low..plain_high.
std::string shortest_number_text(std::string_view scientific, int plain_low, int plain_high);

Result<JsonNode, ExecutorError> sql_value_to_json(const SqlValue& value);
Result<JsonNode, ExecutorError> sql_values_to_json_array(std::span<const SqlValue> values);
std::optional<JsonNode> sql_value_to_export_json(const SqlValue& value);

// The text of an object from (label, value) argument pairs, in argument order (repeated labels
// all stay); at most 1048576 bytes. Errors name `function`, value conversions name JSON.
Result<std::string, ExecutorError> json_object_from_pairs(std::span<const SqlValue> arguments,
                                                          std::string_view function);

}  // namespace morvel::sql
