/*
 * Builds one-cell result sets and reads a result's row count by testing which alternative its
 * variant holds.
 */
#include "sql/executor/mod/execution_result.h"

namespace morvel::sql {

ExecutionResult ExecutionResult::single_value(std::string column, ResolvedType type,
                                              SqlValue value) {
  ResultSet set;
  set.columns.push_back(ResultColumn{std::move(column), std::move(type)});
  // emplace_back returns the new row, so the value lands in it, matching the single column.
  set.rows.emplace_back().push_back(std::move(value));
  return Query{std::move(set)};
}

uint64_t ExecutionResult::row_count() const {
  if (const auto* r = as<RowsAffected>()) return r->count;
  if (const auto* q = as<Query>()) return q->result.rows.size();
  return 0;
}

}  // namespace morvel::sql
