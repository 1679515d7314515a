// FunctionArity: how many arguments a scalar function accepts, and the check the type checker
// applies to every scalar function call before its argument rules run.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "sql/errors/planner_error.h"

namespace morvel::sql {

struct FunctionArity {
  // Kind codes 0, 1 and 2.
  enum class Kind : uint8_t { Exact = 0, Range = 1, Variadic = 2 };

  Kind kind = Kind::Exact;
  uint64_t min = 0;  // Exact: n; Range and Variadic: the lower bound
  uint64_t max = 0;  // Range: the upper bound (inclusive); unused otherwise

  static constexpr FunctionArity exact(uint64_t n) { return {Kind::Exact, n, n}; }
  static constexpr FunctionArity range(uint64_t lo, uint64_t hi) { return {Kind::Range, lo, hi}; }
  static constexpr FunctionArity variadic(uint64_t lo) { return {Kind::Variadic, lo, 0}; }

  bool accepts(uint64_t count) const;
};

// Nothing when `count` fits; otherwise PlannerError::InvalidExpression
// "function '<name>' expects <n | min..=max | min or more> argument(s), got <count>", with the
// name as the call wrote it.
Result<void, PlannerError> check_function_arity(const FunctionArity& arity,
                                                std::string_view function_name, uint64_t count);

}  // namespace morvel::sql
