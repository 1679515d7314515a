// Which operand types each binary operator accepts and what it yields, and when two types may
// be compared. Pure functions of types; positions are the caller's.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "sql/ast/expr.h"
#include "sql/errors/planner_error.h"
#include "sql/values/resolved_type.h"

namespace morvel::sql {

// The result type of `left op right`, or T001/T002 at (line, column).
Result<ResolvedType, PlannerError> binary_operator_result_type(ast::BinaryOperator op,
                                                               const ResolvedType& left,
                                                               const ResolvedType& right,
                                                               uint64_t line, uint64_t column);

// Widening of Integer, BigInt, Float and Double (Null wins); T002 "arithmetic" otherwise.
Result<ResolvedType, PlannerError> numeric_arithmetic_type(const ResolvedType& left,
                                                           const ResolvedType& right, uint64_t line,
                                                           uint64_t column);

// Success when the two may be compared (Null, equal types, two numeric-group types, vectors of
// one dimension); T001 expected left, found right otherwise. Symmetric.
Result<void, PlannerError> common_operand_type(const ResolvedType& left, const ResolvedType& right,
                                               uint64_t line, uint64_t column);

// The member name of an operator ("Add" ... "ShiftRight").
std::string_view binary_operator_name(ast::BinaryOperator op);

}  // namespace morvel::sql
