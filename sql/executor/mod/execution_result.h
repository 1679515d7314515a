// ExecutionResult: what every statement returns (success, a count of changed rows, or a result
// set), and ResultSet, the columns and rows a query hands back. Results own their values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "sql/values/resolved_type.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

struct ResultColumn {
  std::string name;
  ResolvedType data_type;
};

// Rows hold one value per column, in column order, and no row identifier.
struct ResultSet {
  std::vector<ResultColumn> columns;
  std::vector<std::vector<SqlValue>> rows;
};

class ExecutionResult {
 public:
  // DDL, PRAGMA memory_limit and cache_size.
  struct Success {};
  // DML and COPY.
  struct RowsAffected {
    uint64_t count = 0;
  };
  // Queries, EXPLAIN, sequence and diagnostic calls, PRAGMA io_stats.
  struct Query {
    ResultSet result;
  };
  using Value = std::variant<Success, RowsAffected, Query>;

  ExecutionResult() = default;
  ExecutionResult(Success s) : value(s) {}
  ExecutionResult(RowsAffected r) : value(r) {}
  ExecutionResult(Query q) : value(std::move(q)) {}

  // One column and one row holding `value`.
  static ExecutionResult single_value(std::string column, ResolvedType type, SqlValue value);

  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  V* as() {
    return std::get_if<V>(&value);
  }

  // What EXPLAIN ANALYZE reports: 0 for Success, the count, or the number of rows.
  uint64_t row_count() const;

  Value value;
};

}  // namespace morvel::sql
