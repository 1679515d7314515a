/*
 * Builds ExecutorError values for failures met while evaluating expressions. Each builder fills
 * one EvaluationError alternative and hands it to eval, which does the wrapping;
 * binary_type_mismatch gets there through type_mismatch. Text arrives by value and is moved into
 * the error, or arrives as a view and is copied into a string first. is_invalid_cast works the
 * other way and looks inside a finished error.
 */
#include "sql/functions/evaluation_errors.h"

#include "sql/functions/sql_type_name.h"

namespace morvel::sql {
namespace {
ExecutorError eval(EvaluationError e) { return ExecutorError(std::move(e)); }
}  // namespace

ExecutorError division_by_zero() { return eval(EvaluationError::DivisionByZero{}); }
ExecutorError integer_overflow() { return eval(EvaluationError::IntegerOverflow{}); }

ExecutorError type_mismatch(std::string expected, std::string found) {
  return eval(EvaluationError::TypeMismatch{std::move(expected), std::move(found)});
}

ExecutorError binary_type_mismatch(std::string expected, const SqlValue& left,
                                   const SqlValue& right) {
  std::string found(left.type_name());
  found += " vs ";
  found += right.type_name();
  return type_mismatch(std::move(expected), std::move(found));
}

ExecutorError unsupported_function(std::string name) {
  return eval(EvaluationError::UnsupportedFunction{std::move(name)});
}

ExecutorError unsupported_expression(std::string text) {
  return eval(EvaluationError::UnsupportedExpression{std::move(text)});
}

ExecutorError invalid_regex(std::string pattern, std::string message) {
  return eval(EvaluationError::InvalidRegex{std::move(pattern), std::move(message)});
}

ExecutorError invalid_argument_error(std::string_view function, std::string message) {
  return eval(EvaluationError::InvalidArgument{std::string(function), std::move(message)});
}

ExecutorError invalid_cast_error(std::string_view from, const ResolvedType& to,
                                 std::string_view reason) {
  return eval(
      EvaluationError::CastFailed{std::string(from), sql_type_name(to), std::string(reason)});
}

// Two layers are tested: the error must be an Evaluation, and the EvaluationError inside it must
// be CastFailed. An integer overflow passes the first test and fails the second, so the answer is
// false.
bool is_invalid_cast(const ExecutorError& e) {
  const auto* ev = e.get_if<ExecutorError::Evaluation>();
  return ev != nullptr && ev->error.is<EvaluationError::CastFailed>();
}

}  // namespace morvel::sql
