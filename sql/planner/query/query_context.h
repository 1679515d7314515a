// What the query planner hands between its stages: a planned relation (plan, output columns,
// the scope relations a reference over it can name), the common table expressions in force, and
// the per-statement context every block of a statement shares. `plan_query` (query_block.h) is
// the driver that uses them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/planner_error.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/type_checker/scope.h"

namespace morvel::sql {

class Planner;

// A planned FROM item, query block or query body. Owns its plan; its relations share their table
// metadata read-only.
struct PlannedRelation {
  LogicalPlan plan;
  std::vector<ColumnMetadata> columns;   // output columns in order, after aliasing
  std::vector<ScopeRelation> relations;  // what a column reference over it can name
};

// Common table expressions in force: name (byte for byte) -> the planned expression. Entries are
// shared read-only; every reference copies the plan it reads. A block extends a copy of its
// enclosing environment; nothing changes an environment once built.
using CteEnvironment = std::map<std::string, std::shared_ptr<const PlannedRelation>, std::less<>>;

// Per statement: how deep views are expanded around the block being planned. Constant clauses
// (LIMIT, OFFSET) fold at current_statement_time(), which the caller pins before planning.
struct StatementContext {
  uint32_t view_depth = 0;
};

// The deepest nesting of views expanded into one another.
inline constexpr uint32_t kMaxViewDepth = 64;

// The subquery planner the type checker receives: plans every nested SELECT with plan_query
// and every VALUES with plan_values, against the scope it is typed in as the outer scope and
// with `ctes`; any other statement is F001 "non-query subquery". Borrows all three arguments.
SubqueryPlanner query_subquery_planner(const Planner& planner, const CteEnvironment& ctes,
                                       const StatementContext& context);

// A subquery's result as the type checker takes it.
PlannedSubquery to_planned_subquery(PlannedRelation relation);

// The output relation of a block or body: "__literal__" over `columns`, at offset 0.
std::vector<ScopeRelation> literal_output_scope(const std::vector<ColumnMetadata>& columns);

}  // namespace morvel::sql
