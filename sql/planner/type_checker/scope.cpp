/*
 * Looks up table columns by name and holds the checks and refusals for subqueries. A table with
 * more columns than kNameIndexThreshold gets a name index in from_table, and find_column uses that
 * index or scans the columns. Both ways yield the first of several columns with the same name, so
 * the threshold does not affect the answer.
 */
#include "sql/planner/type_checker/scope.h"

#include <fmt/format.h>

namespace morvel::sql {

// A null table is accepted and gets no index. The index is built before table is moved into the
// result, as the loop still reads it.
ScopeRelation ScopeRelation::from_table(std::shared_ptr<const TableMetadata> table,
                                        uint64_t column_offset) {
  ScopeRelation r;
  if (table && table->columns.size() > kNameIndexThreshold) {
    ColumnNameIndex index;
    index.reserve(table->columns.size());
    for (size_t i = 0; i < table->columns.size(); ++i) {
      index.try_emplace(table->columns[i].name, i);  // keeps the first of repeated names
    }
    r.name_index = std::move(index);
  }
  r.table = std::move(table);
  r.column_offset = column_offset;
  return r;
}

// A null index means a linear scan. An index must have been built from this same table, since its
// values are positions in table.columns.
std::optional<size_t> find_column(const TableMetadata& table, const ColumnNameIndex* index,
                                  std::string_view name) {
  if (index != nullptr) {
    const auto it = index->find(name);
    if (it == index->end()) return std::nullopt;
    return it->second;
  }
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i].name == name) return i;
  }
  return std::nullopt;
}

PlannerError refuse_subquery(const ast::Statement& statement, std::string_view clause) {
  return PlannerError::unsupported_feature(fmt::format("subquery in {}", clause),
                                           "a future version", statement.span.start.line,
                                           statement.span.start.column);
}

// The returned function owns its copy of the clause, so it can outlive the caller's string. It
// ignores the scope and fails on every call.
SubqueryPlanner refusing_subquery_planner(std::string clause) {
  return [clause = std::move(clause)](const ast::Statement& statement,
                                      Scope) -> Result<PlannedSubquery, PlannerError> {
    return unexpected(refuse_subquery(statement, clause));
  };
}

// Zero columns are worded separately from several, which are reported by count, such as "3
// columns".
Result<ResolvedType, PlannerError> check_subquery_single_column(
    const std::vector<ColumnMetadata>& columns, uint64_t line, uint64_t column) {
  if (columns.size() == 1) return columns[0].data_type;
  std::string found = columns.empty() ? std::string("zero-column subquery")
                                      : fmt::format("{} columns", columns.size());
  return unexpected(
      PlannerError::type_mismatch("one-column subquery", std::move(found), line, column));
}

}  // namespace morvel::sql
