// Select aliases by name in the clauses planned after the projection (ORDER BY, HAVING, QUALIFY,
// DISTINCT ON): the map of a block's aliases, and a copy of a clause's syntax tree with every
// unqualified name that is an alias replaced by the aliased expression, before it is typed.
// WHERE and GROUP BY are typed without it.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "sql/ast/expr.h"
#include "sql/ast/query.h"
#include "sql/errors/planner_error.h"

namespace morvel::sql {

// Alias text (byte for byte) -> the aliased expression, borrowed from the SELECT items, which
// must outlive the map. The first item with a given alias wins.
using SelectAliasMap = std::unordered_map<std::string, const ast::Expr*>;

SelectAliasMap build_select_alias_map(const std::vector<ast::SelectItem>& items);

// True when substitute_named_expressions would replace something in `e`.
bool refers_to_select_alias(const ast::Expr& e, const SelectAliasMap& map);

// A copy of `e` in which every unqualified column reference named by a key of `map` is a copy of
// the mapped expression carrying the reference's span; replacements are not substituted again,
// and nothing inside a subquery (nor the tested side of IN / a quantified comparison) is
// replaced. Fails only when a copied tree cannot be rebuilt (T007).
Result<ast::Expr, PlannerError> substitute_named_expressions(const ast::Expr& e,
                                                             const SelectAliasMap& map);

// A deep copy of `e`, spans included. Fails only when the tree cannot be rebuilt (T007).
Result<ast::Expr, PlannerError> copy_ast_expr(const ast::Expr& e);

}  // namespace morvel::sql
