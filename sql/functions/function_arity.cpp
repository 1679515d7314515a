/*
 * Decides whether an argument count fits a function's arity and, when it does not, words the
 * planner error that says what was expected.
 */
#include "sql/functions/function_arity.h"

#include <fmt/format.h>

namespace morvel::sql {

bool FunctionArity::accepts(uint64_t count) const {
  switch (kind) {
    case Kind::Exact:
      return count == min;
    case Kind::Range:
      return count >= min && count <= max;
    case Kind::Variadic:
      return count >= min;
  }
  // Reached only when kind holds a value outside the three enumerators; such an arity accepts no
  // count.
  return false;
}

Result<void, PlannerError> check_function_arity(const FunctionArity& arity,
                                                std::string_view function_name, uint64_t count) {
  if (arity.accepts(count)) return {};
  std::string expected;
  switch (arity.kind) {
    case FunctionArity::Kind::Exact:
      expected = fmt::format("{}", arity.min);
      break;
    case FunctionArity::Kind::Range:
      // Both bounds are inclusive: range(1, 3) called with 4 arguments reads "expects 1..=3
      // argument(s), got 4".
      expected = fmt::format("{}..={}", arity.min, arity.max);
      break;
    case FunctionArity::Kind::Variadic:
      expected = fmt::format("{} or more", arity.min);
      break;
  }
  return unexpected(PlannerError::InvalidExpression{
      fmt::format("function '{}' expects {} argument(s), got {}", function_name, expected, count)});
}

}  // namespace morvel::sql
