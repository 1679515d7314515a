// The names and types of result columns, and projected rows: what a SELECT list, a RETURNING
// list and the aggregate operator show as their columns, and the values a projection computes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sql/catalog/catalog_metadata.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/mod/execution_result.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/planner/plan_records.h"

namespace morvel::sql {

// The column of one projected expression at `position` (0-based): its alias; else a column
// reference's column name; else coalesce over references that all name one column gives that
// name; else "col_<position>". The type is the expression's.
ResultColumn output_column_name(const ProjectedColumn& column, uint64_t position);

// The result columns of `projection` over `table_columns`. Columns: one per entry. All with as
// many names as there are table columns pairs them by position (names not compared); with
// another count each name takes the type of the first table column of that exact name, and a
// name without one fails with ColumnNotFound.
Result<std::vector<ResultColumn>, ExecutorError> projection_columns(
    const Projection& projection, std::span<const ColumnMetadata> table_columns);

// Where each name of an All projection reads from: by position when the counts agree, else the
// first table column of that exact name (ColumnNotFound when there is none).
Result<std::vector<size_t>, ExecutorError> all_positions(
    const Projection::All& all, std::span<const ColumnMetadata> table_columns);

// The projected values of one row (its row id is dropped). Columns: each expression in order
// with the statement time; the first evaluation error is returned. All: as projection_columns
// pairs names, a copy of the values; a row too short for a named column fails with
// InvalidOperation ("project", "row is missing projected column '<name>'").
Result<std::vector<SqlValue>, ExecutorError> project_result_row(
    const Row& row, const Projection& projection, std::span<const ColumnMetadata> table_columns);

// projection_columns and project_result_row of every row in order, the rows consumed; the
// expressions are prepared once for all rows. The first error is returned.
Result<ResultSet, ExecutorError> project_result_rows(std::vector<Row> rows,
                                                     const Projection& projection,
                                                     std::span<const ColumnMetadata> table_columns);

// project_result_rows one row at a time, for rows pulled as they come: the columns and the
// prepared expressions are made once. The row's values are taken (moved out where a plain
// column reference is all an output value is).
class ResultRowProjector {
 public:
  static Result<ResultRowProjector, ExecutorError> make(
      const Projection& projection, std::span<const ColumnMetadata> table_columns);
  Result<std::vector<SqlValue>, ExecutorError> project(Row& row);
  // project into `values`, whose storage is reused (on an error it holds what was made so far);
  // a row paired whole takes the buffer's storage in exchange for its values.
  Result<void, ExecutorError> project_into(Row& row, std::vector<SqlValue>& values);
  std::vector<ResultColumn> take_columns() { return std::move(columns_); }
  // The statement time the expressions see from now on (made with current_statement_time()):
  // a result stream evaluates each request at that request's time.
  void set_statement_time(int64_t micros) { ctx_.statement_time = micros; }

 private:
  std::vector<ResultColumn> columns_;
  const Projection* projection_ = nullptr;
  std::vector<PreparedExpr> prepared_;
  std::vector<size_t> moved_;  // the value each output takes, when move_columns_
  bool move_columns_ = false;
  size_t min_width_ = 0;  // rows narrower than this are evaluated (and fail as evaluation does)
  std::vector<size_t> positions_;  // All: where each name reads from
  bool whole_ = false;
  RowContext ctx_;
};

// The aggregate operator's output columns: one per group key (a column reference's name, else
// "group_<i>"), then one per aggregate j named after its function ("count_<j>", "var_samp_<j>",
// ...), with the key's and the aggregate's types.
std::vector<ColumnMetadata> aggregate_output_name(std::span<const TypedExpr> group_keys,
                                                  std::span<const AggregateExpr> aggregates);

}  // namespace morvel::sql
