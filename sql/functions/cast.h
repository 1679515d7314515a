// CAST: the one conversion of a value to a declared type, used by CAST and TRY_CAST, by typed
// function results, by INSERT and UPDATE conversions and by COPY FROM. Refusals are
// "cannot cast <from kind> to <SQL type>: <reason>" (ExecutorError::Evaluation with a cast
// failure), the only error TRY_CAST turns into NULL. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/values/resolved_type.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

inline constexpr unsigned kCastDepthLimit = 16;
inline constexpr size_t kCastCollectionLimit = 100000;

// `depth` is 0 at every outside call; nested elements are cast at depth + 1 and a depth above 16
// fails with "nested value exceeds depth 16".
Result<SqlValue, ExecutorError> cast_value(SqlValue value, const ResolvedType& target,
                                           unsigned depth = 0);

// cast_value of a value read in place (a row's column): converts without copying it first.
Result<SqlValue, ExecutorError> cast_value_of(const SqlValue& value, const ResolvedType& target);

// "[+-]digits[.digits]" with blanks around; at most 38 fraction digits; the digits must fit a
// signed 128-bit coefficient.
std::optional<DecimalValue> parse_decimal_text(std::string_view text);

// "[+-]digits[.digits][e[+-]digits]" or inf, infinity, nan in any case; not trimmed. Beyond the
// double range: an infinity (or zero).
std::optional<double> parse_float_text(std::string_view text);

// The shortest decimal text that reads back as the same double (float: the same float), plain
// notation without exponent: 1.5, 3, 100000000000000000000, 0.0000001, -0, NaN, inf, -inf.
std::string double_to_text(double v);
std::string float_to_text(float v);

// Leading and trailing Unicode white space removed.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace morvel::sql
