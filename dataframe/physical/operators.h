// The batch-at-a-time operators and the expression evaluation they share. Each input batch
// gives exactly one output batch, in order, so the streaming executor can run them one batch at
// a time. Kernels are the columnar library's whole-array compute functions.
#pragma once

#include <arrow/type_fwd.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dataframe/frame.h"
#include "dataframe/lazy/expr.h"

namespace morvel::dataframe {

// The evaluation state of one operator over one batch: the keys of the outermost
// subexpressions repeated among the operator's expressions, and their computed arrays.
// Belongs to one thread; lives while its batch is processed.
class FrameEvalContext {
 public:
  // Counts the keys of `exprs` against the batch schema and keeps the shared ones.
  FrameEvalContext(const arrow::RecordBatch& batch, const std::vector<const FrameExpr*>& exprs);

  const arrow::RecordBatch& batch() const { return batch_; }
  const std::unordered_set<std::string>& shared_keys() const { return shared_; }

 private:
  friend DfResult<ArrayRef> evaluate_frame_expr_cached(FrameEvalContext& ctx,
                                                       const FrameExpr& expr);
  const arrow::RecordBatch& batch_;
  // The keys of the nodes of the trees the context was made for.
  CacheKeyMemo keys_;
  std::unordered_set<std::string> shared_;
  std::unordered_map<std::string, ArrayRef> cache_;
};

// The array of `expr` over the context's batch (the batch's row count), computed once per batch
// when its key is shared. Errors of evaluation, kernels and functions are returned unchanged.
DfResult<ArrayRef> evaluate_frame_expr_cached(FrameEvalContext& ctx, const FrameExpr& expr);

// The same without looking at the cache for `expr` itself (its operands still go through it).
DfResult<ArrayRef> evaluate_frame_expr(FrameEvalContext& ctx, const FrameExpr& expr);

// The element-wise result of `op` over two arrays of equal length; no operand is converted.
DfResult<ArrayRef> evaluate_frame_binary_op(FrameBinaryOperator op, const ArrayRef& left,
                                            const ArrayRef& right);

// A string, date-time or list function over one evaluated input.
DfResult<ArrayRef> evaluate_function(const ArrayRef& input, const FrameFunction& function);

// select (with_columns false): the columns are the expressions, a wildcard expanding to the
// batch's fields; with_columns: the expressions (columns or aliases) replace or append columns.
DfResult<Batches> execute_projection(Batches input, const std::vector<FrameExpr>& exprs,
                                     bool with_columns);

// Keeps the rows of each batch where `predicate` is true; a batch keeping no rows stays.
DfResult<Batches> execute_filter(Batches input, const FrameExpr& predicate);

}  // namespace morvel::dataframe
