// Syntax-only questions that decide whether a WITH RECURSIVE clause is one the planner supports:
// do its expressions refer to each other in a cycle, how often a query names a table (in
// total, and directly in a FROM list), and whether a query holds a subquery anywhere. Table
// names compare byte for byte; nothing here fails or changes the tree.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sql/ast/query.h"

namespace morvel::sql {

// Whether the expressions' references (CTE i names CTE j in its query, itself included) form a
// cycle; a self-reference is a cycle of one.
bool cte_graph_has_cycle(const std::vector<ast::CommonTableExpr>& ctes);

// Table items named `name` in the query's FROM lists (through joins and derived tables), its
// set-operation operands and the queries of its own WITH clause; references made from
// expressions are not counted, and a nested WITH of the same name does not hide it.
uint64_t count_query_references(const ast::QueryBody& query, std::string_view name);
uint64_t count_select_references(const ast::Select& select, std::string_view name);

// Table items named `name` in the list, through joins only (not into derived tables).
uint64_t count_direct_references(const std::vector<ast::FromItem>& from, std::string_view name);

// A subquery in a select item, FROM (a derived table or a table function counts as one), WHERE,
// GROUP BY, HAVING, a set-operation operand, ORDER BY, LIMIT, OFFSET or a CTE's query; QUALIFY,
// DISTINCT ON and WINDOW are not looked at.
bool select_contains_subquery(const ast::Select& select);
bool values_contains_subquery(const ast::Values& values);
bool from_item_contains_subquery(const ast::FromItem& item);

}  // namespace morvel::sql
