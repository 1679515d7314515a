// Builders of the evaluator's errors as ExecutorError values, so evaluation code and the function
// families return them in one expression: `return unexpected(integer_overflow());`.
#pragma once

#include <string>
#include <string_view>

#include "sql/errors/executor_error.h"
#include "sql/values/resolved_type.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

ExecutorError division_by_zero();
ExecutorError integer_overflow();
// "type mismatch: expected <expected>, got <found>".
ExecutorError type_mismatch(std::string expected, std::string found);
// The same with found "<left kind> vs <right kind>".
ExecutorError binary_type_mismatch(std::string expected, const SqlValue& left,
                                   const SqlValue& right);
// "unsupported function: <name>".
ExecutorError unsupported_function(std::string name);
// "unsupported expression: <text>".
ExecutorError unsupported_expression(std::string text);
// "invalid regular expression '<pattern>': <message>".
ExecutorError invalid_regex(std::string pattern, std::string message);
// "invalid argument for <function>: <message>", the function name kept exactly as given (the
// nested-value, JSON and text-search families pass upper case, the others lower case).
ExecutorError invalid_argument_error(std::string_view function, std::string message);
// "cannot cast <from> to <SQL form of to>: <reason>": the only error TRY_CAST turns into NULL.
ExecutorError invalid_cast_error(std::string_view from, const ResolvedType& to,
                                 std::string_view reason);
// True for ExecutorError::Evaluation carrying a cast failure.
bool is_invalid_cast(const ExecutorError& e);

}  // namespace morvel::sql
