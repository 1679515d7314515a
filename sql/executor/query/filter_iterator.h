// FilterIterator: passes on the input rows whose predicate is TRUE, streaming. Used for
// predicates without subqueries when the query has no outer row; the other filters run eagerly
// in the operator tree under the same rule.
#pragma once

#include <memory>

#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// Owns the predicate and the input; prepares the predicate once. Not thread-safe.
class FilterIterator final : public RowIterator {
 public:
  FilterIterator(TypedExpr predicate, std::unique_ptr<RowIterator> input);

  // The next input row whose predicate is Boolean TRUE. FALSE, NULL and values of other kinds
  // drop the row. An input error or an evaluation error is returned for this pull (the row is
  // dropped); the next pull continues with the following input row.
  Result<std::optional<Row>, ExecutorError> next_row() override;
  // next_row into `row`, the input reading into it again for every row dropped.
  Result<bool, ExecutorError> next_row_into(Row& row) override;
  const std::vector<ColumnMetadata>& schema() const override { return input_->schema(); }

 private:
  std::unique_ptr<TypedExpr> predicate_;  // boxed so the prepared form's borrow stays valid
  PreparedExpr prepared_;
  std::unique_ptr<RowIterator> input_;
};

}  // namespace morvel::sql
