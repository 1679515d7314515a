// Integer arithmetic over column batches: an expression of `+`, `-` and `*` over INTEGER and
// BIGINT columns and integer literals (an aggregate's argument such as `sum(f.v + d.w)`),
// evaluated a vector at a time instead of a value object per row. Rows the vectors cannot tell
// (a value of another kind than its column's) are evaluated as the row path evaluates them, so
// every row's value or error is the one evaluate_expr gives.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/column_batch.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

class BatchIntExpr {
 public:
  // The vector form of `expr` over rows of `schema`, or none for any other shape. The columns
  // it reads are added to `asked` (the columns a batch is opened with, each once); the batch
  // handed to evaluate holds them in that order. `expr` must outlive the result.
  static std::optional<BatchIntExpr> plan(const TypedExpr& expr,
                                          const std::vector<ColumnMetadata>& schema,
                                          std::vector<uint64_t>& asked);

  // Evaluates the expression over the first `upto` handed-out rows of `batch` into `out`, at
  // the rows' vector positions (an Int64 vector of the expression's type; a value of another
  // kind is kept as the vector's other values). Returns the handed-out position of the first
  // row whose evaluation fails, its error in `error`; `upto` when none fails. Rows after a
  // failing one are not evaluated.
  size_t evaluate(const ColumnBatch& batch, size_t upto, BatchVector& out,
                  std::optional<ExecutorError>& error);

  BatchIntExpr(BatchIntExpr&&) = default;
  BatchIntExpr& operator=(BatchIntExpr&&) = default;

 private:
  // One step of the postfix program: push a column's or a constant's values, or combine the
  // two topmost entries.
  struct Step {
    enum class Kind : uint8_t { Column, Constant, Add, Sub, Mul } kind = Kind::Column;
    size_t vector = 0;     // Column: the batch vector
    uint64_t column = 0;   // Column: the position in the input's rows
    int64_t constant = 0;  // Constant
    bool wide = false;     // Constant: a BIGINT
  };
  // A stack entry: per vector position its state (kSlot* below) and value, and whether its
  // values are BIGINT (else INTEGER).
  struct Slot {
    std::vector<uint8_t> state;
    std::vector<int64_t> ints;
    bool wide = false;
  };

  BatchIntExpr(const TypedExpr& expr, std::vector<Step> steps, SqlValueKind kind, size_t width)
      : expr_(&expr), steps_(std::move(steps)), kind_(kind), width_(width) {}

  // `x` op `y` into `out`, as BIGINT when `wide`, else INTEGER; true when it overflows.
  static bool apply(Step::Kind op, bool wide, int64_t x, int64_t y, int64_t& out);
  void run_steps(const ColumnBatch& batch, size_t upto);
  // evaluate for a program of one operator over two operands, none when it is not one over
  // integer vectors and constants; evaluate_binary its loop over operands `a` and `b`.
  std::optional<size_t> evaluate_lone_operator(const ColumnBatch& batch, size_t upto,
                                               BatchVector& out,
                                               std::optional<ExecutorError>& error);
  template <class A, class B>
  size_t evaluate_binary(const ColumnBatch& batch, size_t upto, const A& a, const B& b, bool wide,
                         BatchVector& out, std::optional<ExecutorError>& error);
  // The row path's value or error of the row at vector position `r`.
  Result<SqlValue, ExecutorError> evaluate_row(const ColumnBatch& batch, size_t r);

  const TypedExpr* expr_;
  std::vector<Step> steps_;
  SqlValueKind kind_;  // the expression's type's value kind
  size_t width_;       // the input's row width
  std::vector<Slot> stack_;
  std::optional<PreparedExpr> prepared_;  // for the rows only the row path can tell
  std::vector<SqlValue> row_;
};

}  // namespace morvel::sql
