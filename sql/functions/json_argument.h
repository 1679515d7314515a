// One node of a JSON document as the SQL value the JSON functions hand on: null as NULL, booleans,
// integral numbers as INTEGER or BIGINT, other numbers as DOUBLE, strings as TEXT, and arrays and
// objects as TEXT holding their compact JSON text.
#pragma once

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/values/json/json_tree.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// "invalid argument for JSON: number is outside supported precision" for a number that is not a
// finite double (1e400); "JSON output exceeds 1048576 bytes" for a nested value too long to write.
Result<SqlValue, ExecutorError> json_argument(const JsonNode& node);

}  // namespace morvel::sql
