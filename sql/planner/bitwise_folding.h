// Constant folding of bitwise operators over two integer literals, so that masks and shifts
// written as constants reach the evaluator as one literal.
#pragma once

#include <optional>

#include "sql/ast/expr.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/resolved_type.h"

namespace morvel::sql {

// The folded Number literal (typed `result_type`, carrying `span`) when `op` is a bitwise
// operator, both operands are integer literals within 64 bits and the result fits the result
// type; nothing otherwise. Operands are only read.
std::optional<TypedExpr> fold_bitwise_literals(const TypedExpr& left, ast::BinaryOperator op,
                                               const TypedExpr& right,
                                               const ResolvedType& result_type, ast::Span span);

}  // namespace morvel::sql
