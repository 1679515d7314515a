// Small tests on types and syntax-tree nodes that several typing rules share.
#pragma once

#include <variant>

#include "sql/ast/expr.h"
#include "sql/values/resolved_type.h"

namespace morvel::sql {

// Integer, BigInt, Float or Double.
inline bool is_numeric_kind(ResolvedType::Kind k) {
  using K = ResolvedType::Kind;
  return k == K::Integer || k == K::BigInt || k == K::Float || k == K::Double;
}

// The numeric kinds and Decimal.
inline bool is_numeric_group_kind(ResolvedType::Kind k) {
  return is_numeric_kind(k) || k == ResolvedType::Kind::Decimal;
}

inline bool is_row_constructor(const ast::Expr& e) {
  return std::holds_alternative<ast::ExprKind::Row>(e.kind.value);
}

}  // namespace morvel::sql
