// What every scalar function family shares: the result type of an implementation and the
// builders of the errors that name the function.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/storage/executor_error.h"
#include "sql/storage/sql_value.h"

namespace morvel::sql {

using FunctionResult = Result<SqlValue, ExecutorError>;
using FunctionArgs = std::span<const SqlValue>;

inline ExecutorError invalid_argument_error(std::string_view function, std::string message) {
  return EvaluationError(
      EvaluationError::InvalidArgument{std::string(function), std::move(message)});
}
inline ExecutorError type_mismatch(std::string expected, std::string found) {
  return EvaluationError(EvaluationError::TypeMismatch{std::move(expected), std::move(found)});
}
inline ExecutorError integer_overflow() {
  return EvaluationError(EvaluationError::IntegerOverflow{});
}
inline ExecutorError unsupported_function(std::string name) {
  return EvaluationError(EvaluationError::UnsupportedFunction{std::move(name)});
}
inline ExecutorError invalid_regex(std::string pattern, std::string message) {
  return EvaluationError(EvaluationError::InvalidRegex{std::move(pattern), std::move(message)});
}

}  // namespace morvel::sql
