// The join operator: both inputs arrive fully collected, and the joined rows leave as one list
// (the operator tree serves them through MaterializedRows). A single equality between a left and
// a right column takes the hash path; every other condition, no condition and every CROSS join
// take the nested loop. Both paths give the same rows in the same order: left rows in input
// order, each followed by its matches in right-input order (or padded with NULLs under LEFT and
// FULL), then under RIGHT and FULL the unmatched right rows in right-input order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/ast/query.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// Joins `left` and `right` (consumed) under `join_type` and the optional ON `condition`, whose
// column indexes address the left values followed by the right values. Output rows are the left
// values then the right values (the missing side as NULLs) with row ids 0, 1, 2, ... With
// `picks`, an output row holds only the joined row's values at those positions, in that order
// (a projection of plain columns made while the rows are built). A row too short for a hash key
// column, or a joined row too short for a pick, fails with "invalid column reference: index
// {}"; a condition's evaluation error is returned as it is. No partial result on failure.
Result<std::vector<Row>, ExecutorError> execute_join(std::vector<Row> left, std::vector<Row> right,
                                                     ast::JoinType join_type,
                                                     const TypedExpr* condition, size_t left_width,
                                                     size_t right_width,
                                                     std::span<const uint64_t> picks = {});

// execute_join with the left rows pulled from `left` while the joined rows are built, none of
// them kept (the right rows are collected first). With `wanted` (one flag per joined position,
// no picks), a joined row holds values only at the positions flagged and NULL elsewhere, for a
// consumer that reads no other. The rows and errors are those of collecting
// `left` and then `right` and calling execute_join: an error of the left input wins over one of
// the right input and over the join's own, wherever they arise.
Result<std::vector<Row>, ExecutorError> execute_join_pulled(RowIterator& left, RowIterator& right,
                                                            ast::JoinType join_type,
                                                            const TypedExpr* condition,
                                                            size_t left_width, size_t right_width,
                                                            std::span<const uint64_t> picks = {},
                                                            std::span<const bool> wanted = {});

// Whether execute_join_stream runs the join: an inner join whose condition is one `l = r`
// between a column of each side.
bool joins_as_stream(ast::JoinType join_type, const TypedExpr* condition, size_t left_width);

// execute_join_pulled of such a join with `picks` (not empty), whose rows are made as they are
// pulled rather than kept: the right rows are collected first (charged to the statement), then
// `left` (owned by the result) is pulled a row at a time. The same rows in the same order with
// row ids 0, 1, 2, ...; `schema` is what the iterator reports. The first error is the left
// input's, wherever the join's own arises, as execute_join_pulled gives it.
Result<std::unique_ptr<RowIterator>, ExecutorError> execute_join_stream(
    std::unique_ptr<RowIterator> left, RowIterator& right, const TypedExpr& condition,
    size_t left_width, std::vector<uint64_t> picks, std::vector<ColumnMetadata> schema);

// The nested-loop path of execute_join, taken for any condition; exposed so that the two paths
// can be checked against each other.
Result<std::vector<Row>, ExecutorError> nested_loop_join(std::vector<Row> left,
                                                         std::vector<Row> right,
                                                         ast::JoinType join_type,
                                                         const TypedExpr* condition,
                                                         size_t left_width, size_t right_width);

// A row of copies of `left` then `right`, carrying `row_id`.
Row concat_row_values(std::span<const SqlValue> left, std::span<const SqlValue> right,
                      uint64_t row_id);

// The values of `exprs` over one row, in order, at the current statement time; the first error
// ends the call. An empty list evaluates nothing.
Result<std::vector<SqlValue>, ExecutorError> evaluate_expression_list(
    std::span<const SqlValue> row, std::span<const TypedExpr> exprs);

}  // namespace morvel::sql
