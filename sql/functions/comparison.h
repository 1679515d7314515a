// Value comparison for expressions: the one comparison behind =, <>, <, >, <=, >=, CASE with an
// operand, IN lists, BETWEEN and the internal row-value and truth functions (__morvel_row_eq:2,
// __morvel_truth_true:0, ...) that the type checker writes. Also the same-kind ordering that
// grouping, sorting and the functions share. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

enum class CompareOp : uint8_t { Eq, Neq, Lt, Gt, LtEq, GtEq };
enum class Ordering : uint8_t { Less, Equal, Greater, None };

// The exact order of two decimals of any scales.
Ordering compare_decimals(__int128 a, uint8_t scale_a, __int128 b, uint8_t scale_b);

// Order of two values of the same variant: integers and temporal values as signed integers,
// floats numerically (NaN: None), TEXT and BLOB by unsigned bytes, FALSE before TRUE, INTERVAL
// field by field, DECIMAL exactly, JSON Equal when the texts are identical. Different variants,
// VECTOR, ARRAY, MAP, STRUCT and NULL: None. Never fails.
Ordering compare_values(const SqlValue& a, const SqlValue& b);

// The order evaluate_comparison uses for two non-NULL values: DECIMAL against DECIMAL, INTEGER
// or BIGINT exactly; INTEGER and BIGINT against each other exactly and against FLOAT or DOUBLE
// as two doubles (the integer rounded to nearest, so 2^53 + 1 equals 2^53 as a DOUBLE); DECIMAL
// against FLOAT or DOUBLE through the decimal's text read as a double; everything else as
// compare_values.
Ordering expression_ordering(const SqlValue& a, const SqlValue& b);

// BOOLEAN or NULL: NULL when either side is NULL. Values without an order fail with
// "type mismatch: expected Comparable, got <left kind> vs <right kind>". For = and <> only,
// two JSON values compare their canonical texts, and two VECTOR, ARRAY, MAP or STRUCT values are
// compared element by element (three-valued, as rows are).
Result<SqlValue, ExecutorError> evaluate_comparison(const SqlValue& left, const SqlValue& right,
                                                    CompareOp op);

// True when the part of `name` before its first colon is one of the twelve internal heads.
bool is_internal_function_name(std::string_view name);
// An internal row-value or truth function over its evaluated arguments (row arguments are the
// rows' values concatenated).
Result<SqlValue, ExecutorError> evaluate_internal_function(std::string_view name,
                                                           std::span<SqlValue> args);

}  // namespace morvel::sql
