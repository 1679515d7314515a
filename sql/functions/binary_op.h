// Binary operators over two evaluated values: integer, floating-point and 128-bit decimal
// arithmetic, date-time arithmetic with intervals, three-valued AND and OR, ||, bit operations
// and shifts; the comparison operators go to evaluate_comparison. Pure; thread-safe.
#pragma once

#include "common/result.h"
#include "sql/ast/expr.h"
#include "sql/errors/executor_error.h"
#include "sql/functions/comparison.h"
#include "sql/values/resolved_type.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// `result_type` is the expression's type when evaluating a BinaryOp (DECIMAL arithmetic needs
// it: the result has its precision and scale); other callers pass null. Overflow of any kind is
// "integer overflow", division or modulo by zero "division by zero"; operand kinds the operator
// does not take are "type mismatch: expected <Numeric|Integer/BigInt|Boolean|Text|...>, got
// <left kind> vs <right kind>".
Result<SqlValue, ExecutorError> evaluate_binary_op(ast::BinaryOperator op, SqlValue left,
                                                   SqlValue right,
                                                   const ResolvedType* result_type = nullptr);

// The comparison of one of the six comparison operators (Eq .. GtEq).
CompareOp comparison_of(ast::BinaryOperator op);

// Calendar arithmetic shared with the date-time functions. Months move the civil date (the day
// clamped to the month's end), then days and micros are exact durations. "integer overflow"
// when the result leaves the calendar or 64 bits.
Result<int64_t, ExecutorError> add_interval_to_timestamp(int64_t t, const IntervalValue& iv);
// The interval's micros must be whole days: else "type mismatch: expected DATE with whole-day
// INTERVAL, got Date vs Interval".
Result<int32_t, ExecutorError> add_interval_to_date(int32_t d, const IntervalValue& iv);
// Modulo one day, toward minus infinity.
Result<int64_t, ExecutorError> add_interval_to_time(int64_t t, int32_t days, int64_t micros);

}  // namespace morvel::sql
