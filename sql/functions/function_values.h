// The argument view the function families' evaluators take: the values of one call, in
// argument order, read-only. Registry entries pass their span of values through.
#pragma once

#include <span>

#include "sql/functions/evaluation_errors.h"
#include "sql/functions/function_registry.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

using FunctionResult = ScalarResult;
using FunctionArgs = std::span<const SqlValue>;

}  // namespace morvel::sql
