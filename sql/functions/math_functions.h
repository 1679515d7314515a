// The math family: 36 functions behind evaluate_math_function. Floating-point work uses the C
// math library; abs, floor, ceil, trunc, round and mod of INTEGER and BIGINT are exact, and a
// result outside the kind's range is "integer overflow".
#pragma once

#include <string_view>

#include "sql/functions/function_values.h"

namespace morvel::sql {

// The kind two numeric kinds widen to (FLOAT with FLOAT stays FLOAT, any other float mix is
// DOUBLE, INTEGER with INTEGER stays INTEGER, other integer mixes are BIGINT).
SqlValueKind widen_numeric_kind(SqlValueKind a, SqlValueKind b);

// `name` is the lower-case SQL name.
FunctionResult evaluate_math_function(std::string_view name, FunctionArgs args);

// A DOUBLE uniform in [0, 1) in steps of 2^-53, from the calling thread's generator.
double random_unit_double();

}  // namespace morvel::sql
