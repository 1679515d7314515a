// RowContext: what one evaluation reads besides the expression: the current row's values and the
// statement time. Built by the operator that evaluates, handed unchanged to nested evaluations
// and to the scalar functions.
#pragma once

#include <cstdint>
#include <span>

#include "sql/values/sql_value.h"

namespace morvel::sql {

struct RowContext {
  // The current row; a column reference reads values[column_index]. Empty for evaluations
  // without a row (column defaults, constants). Borrowed: must outlive the evaluation.
  std::span<const SqlValue> values;
  // Microseconds since 1970-01-01 00:00:00 UTC; filled from current_statement_time() by whoever
  // builds the context, read by the functions of the statement clock.
  int64_t statement_time = 0;
};

}  // namespace morvel::sql
