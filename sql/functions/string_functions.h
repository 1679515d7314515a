// The string family: 29 text functions and the dispatch of the four regular-expression
// functions, behind evaluate_string_function. Positions and lengths count characters unless a
// function says bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sql/functions/function_values.h"

namespace morvel::sql {

// Largest text that repeat, lpad, rpad and replace build (16 MiB); a bigger result is refused
// with "result exceeds 16777216 bytes" before anything is allocated.
inline constexpr size_t kStringResultLimit = 16777216;

// The text of argument `index`, or TypeMismatch {"Text", type name or "missing"}.
Result<std::string_view, ExecutorError> text_argument(FunctionArgs args, size_t index);
// An Integer or BigInt widened to 64 bits, or TypeMismatch {"Integer", type name or "missing"}.
Result<int64_t, ExecutorError> integer_argument(const SqlValue* value);
ExecutorError argument_type_mismatch(std::string_view expected, const SqlValue* value);

// levenshtein's distance, or its InvalidArgument past the byte and cell limits.
Result<int64_t, ExecutorError> levenshtein_distance(std::string_view a, std::string_view b);

// `name` is the lower-case SQL name; arguments as evaluated, in call order.
FunctionResult evaluate_string_function(std::string_view name, FunctionArgs args);

}  // namespace morvel::sql
