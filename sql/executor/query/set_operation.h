// UNION, INTERSECT and EXCEPT, with and without ALL, over two materialised row lists. Rows are
// the same when their group keys are (group_key.h): NULL matches NULL, Integer 1 does not match
// BigInt 1, nor Decimal 1.0 1.00. Results keep input order: left rows first, first occurrences.
#pragma once

#include <memory>
#include <vector>

#include "common/result.h"
#include "sql/ast/query.h"
#include "sql/errors/executor_error.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

using ValueRows = std::vector<std::vector<SqlValue>>;

// Takes both sides over and moves their rows into the result (both have one column count).
// A key m times on the left and n times on the right occurs: UNION ALL m + n times; INTERSECT
// ALL min(m, n) times (its first occurrences on the left); EXCEPT ALL max(m - n, 0) times (its
// occurrences after the first n); UNION, INTERSECT and EXCEPT at most once. Fails only when a
// row's key cannot be built (a value of 2^32 bytes or more), with that error.
Result<ValueRows, ExecutorError> execute_set_operation(ast::SetOperator op, bool all,
                                                       ValueRows left, ValueRows right);

// One set operation fed its rows as they come: every left row in order, then every right row,
// then finish, which gives execute_set_operation's rows (or error) over the same two lists. The
// rows wait in a small batch before their keys are looked up: each call takes `row` and hands
// back in it the buffer of an earlier row the result did not keep (or an empty one), whose
// values are left to the caller to reuse or drop.
class SetOperationRows {
 public:
  SetOperationRows(ast::SetOperator op, bool all);
  ~SetOperationRows();
  SetOperationRows(SetOperationRows&&) noexcept;

  void add_left(std::vector<SqlValue>& row);
  void add_right(std::vector<SqlValue>& row);
  // Once, after the last row.
  Result<ValueRows, ExecutorError> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace morvel::sql
