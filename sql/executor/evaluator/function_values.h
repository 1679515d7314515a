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

// EvaluationError::InvalidArgument {function, message}; the name is kept as given.
inline EvaluationError invalid_argument_error(std::string_view function, std::string message) {
  return EvaluationError::InvalidArgument{std::string(function), std::move(message)};
}

inline EvaluationError type_mismatch(std::string_view expected, std::string_view got) {
  return EvaluationError::TypeMismatch{std::string(expected), std::string(got)};
}

inline EvaluationError integer_overflow_error() { return EvaluationError::IntegerOverflow{}; }

inline EvaluationError unsupported_function_error(std::string name) {
  return EvaluationError::UnsupportedFunction{std::move(name)};
}

}  // namespace morvel::sql
