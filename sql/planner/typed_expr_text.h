// Diagnostic text of resolved types and typed expressions: variant names, field names and field
// order as the types declare them. With the spans left out the text is the planner's identity
// key of an expression: two expressions with equal keys are the same expression.
#pragma once

#include <string>

#include "sql/planner/resolved_type.h"
#include "sql/planner/typed_expr.h"

namespace morvel::sql {

// "Integer", "Decimal { precision: 10, scale: 2 }", "Array(Integer)", ...
std::string resolved_type_debug_text(const ResolvedType& t);

// The whole tree, spans included.
std::string typed_expr_debug_text(const TypedExpr& e);

// The whole tree without any source position.
std::string typed_expr_key(const TypedExpr& e);

}  // namespace morvel::sql
