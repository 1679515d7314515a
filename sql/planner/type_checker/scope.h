// The scope an expression is typed in (the relations whose columns it may name) and the
// subquery planner that every nested subquery of the expression is handed to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "sql/ast/statement.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/catalog/sql_catalog.h"
#include "sql/errors/planner_error.h"
#include "sql/typed/plan_box.h"

namespace morvel::sql {

// Column name -> position of its first column; built for relations wider than this.
inline constexpr size_t kNameIndexThreshold = 32;
using ColumnNameIndex = std::unordered_map<std::string, size_t, NameHash, std::equal_to<>>;

// One relation visible to an expression. The metadata is shared read-only with the catalog.
struct ScopeRelation {
  std::shared_ptr<const TableMetadata> table;
  // Names that unqualified references must not find here (USING / NATURAL join columns).
  std::unordered_set<std::string, NameHash, std::equal_to<>> hidden_names;
  // Column name -> further row positions an unqualified reference also stands for.
  std::unordered_map<std::string, std::vector<uint64_t>, NameHash, std::equal_to<>> merged_columns;
  uint64_t column_offset = 0;  // position of the relation's first column in the scope's row
  uint64_t depth = 0;          // smaller depths hide greater ones
  std::optional<ColumnNameIndex> name_index;

  // A relation over `table` at `column_offset`: depth 0, nothing hidden or merged, and a name
  // index (first position per name) when the table has more than 32 columns.
  static ScopeRelation from_table(std::shared_ptr<const TableMetadata> table,
                                  uint64_t column_offset);
};

// Read-only, in the order the planner added the relations; ties go to the earlier one.
using Scope = std::span<const ScopeRelation>;

// Position of the first column named exactly `name` (byte for byte), through `index` when given.
std::optional<size_t> find_column(const TableMetadata& table, const ColumnNameIndex* index,
                                  std::string_view name);

// A planned nested statement with its output columns.
struct PlannedSubquery {
  LogicalPlanBox plan;
  std::vector<ColumnMetadata> columns;
};

// Plans a nested statement of an expression with the current scope.
using SubqueryPlanner =
    std::function<Result<PlannedSubquery, PlannerError>(const ast::Statement&, Scope)>;

// The planner for clauses that take no subquery (LIMIT, OFFSET): always F001
// "subquery in <clause>", expected in "a future version", at the statement's start.
PlannerError refuse_subquery(const ast::Statement& statement, std::string_view clause);
// A SubqueryPlanner that refuses every statement with refuse_subquery.
SubqueryPlanner refusing_subquery_planner(std::string clause);

// The type of the only column, or T001 "one-column subquery" at (line, column).
Result<ResolvedType, PlannerError> check_subquery_single_column(
    const std::vector<ColumnMetadata>& columns, uint64_t line, uint64_t column);

}  // namespace morvel::sql
