// One window function call over one partition: ranking, NTILE, aggregates over the default and
// explicit frames, FIRST/LAST/NTH_VALUE, LAG and LEAD. The operator evaluates every key once and
// hands a partition over as positions into its input rows in ORDER BY order, so nothing here
// copies a row; each result goes to the output slot of the row's input position (its row word).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/aggregate/accumulator.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/executor/query/subquery_eval.h"
#include "sql/executor/query/value_order.h"
#include "sql/executor/query/window/window_memory.h"
#include "sql/planner/plan_records.h"

namespace morvel::sql {

inline constexpr uint64_t kWindowFrameWorkLimit = 1000000;

// The two work counters of one window function call, kept across its partitions.
struct WindowFrameBudget {
  uint64_t aggregate_input_visits = 0;
  uint64_t range_boundary_probes = 0;
};

// The rows of one partition in ORDER BY order, as input positions: a row's position in `rows`
// is its row word and its slot in the output column. `order_keys` holds the ORDER BY values of
// the operator's rows in sorted order, `key_count` per row; the partition's first row is at
// `key_offset`, so a partition walks its keys in sequence.
struct WindowPartition {
  std::span<const Row> rows;
  std::span<const size_t> order;
  std::span<const SqlValue> order_keys;
  size_t key_count = 0;
  size_t key_offset = 0;
  // When not empty: per sorted row (from `key_offset`), 1 where a new peer group starts. It
  // stands in for comparing the ORDER BY values, which are then left out unless a RANGE frame
  // reads them.
  std::span<const uint8_t> peer_breaks;
  int64_t statement_time = 0;

  size_t size() const { return order.size(); }
  const Row& row(size_t p) const { return rows[order[p]]; }
  uint64_t word(size_t p) const { return order[p]; }
  std::span<const SqlValue> keys(size_t p) const {
    return order_keys.subspan((key_offset + p) * key_count, key_count);
  }
};

// One key or argument expression of a window call, prepared once; one that holds a subquery
// runs it through the operator tree (only when a query context is given). Borrows both.
class WindowExprEval {
 public:
  WindowExprEval(const TypedExpr& e, const QueryContext* ctx);
  Result<SqlValue, ExecutorError> evaluate(const RowContext& row) const;

 private:
  PreparedExpr prepared_;
  std::unique_ptr<SubqueryExpr> subquery_;
};

// The argument expressions of one WindowExpr, prepared once; borrows the expression.
struct PreparedWindowArgs {
  explicit PreparedWindowArgs(const WindowExpr& w, const QueryContext* ctx = nullptr);
  // NTILE: the bucket count; aggregate: `arg` when given, then `extra_args`; value functions:
  // the value, then NTH_VALUE's position; LAG and LEAD: the value, then offset and default
  // when given, at `offset_at` and `default_at` (0 when absent).
  std::vector<WindowExprEval> exprs;
  std::vector<std::optional<size_t>> columns;  // the input column of a plain reference
  size_t offset_at = 0;
  size_t default_at = 0;
};

// A frame: an inclusive pair of partition positions; none is an empty frame.
using WindowFrameRange = std::optional<std::pair<size_t, size_t>>;

Result<void, ExecutorError> evaluate_window_functions(
    const WindowExpr& w, const PreparedWindowArgs& args, const WindowPartition& part,
    std::vector<SqlValue>& out, WindowFrameBudget& budget, WindowMemoryTracker& tracker);

// Argument k of the call over the row at partition position p; a plain column is read without
// evaluation.
Result<SqlValue, ExecutorError> window_argument_at(const PreparedWindowArgs& args, size_t k,
                                                   const WindowPartition& part, size_t p);

// An explicit-frame aggregate over the frames already computed and charged, without a fresh
// accumulator per row, where that gives the same values; false, before storing anything that
// stays, where it does not.
Result<bool, ExecutorError> sliding_frame_aggregate(const AggregateExpr& a,
                                                    const PreparedWindowArgs& args,
                                                    const WindowPartition& part,
                                                    std::span<const WindowFrameRange> frames,
                                                    std::vector<SqlValue>& out,
                                                    WindowMemoryTracker& tracker);

// Integer or BigInt above 0, else "<name> window function" / "argument must be a positive
// INTEGER".
Result<uint64_t, ExecutorError> positive_integer_argument(std::string_view name,
                                                          const SqlValue& value);

Result<void, ExecutorError> store_window_value(std::vector<SqlValue>& out, uint64_t word,
                                               SqlValue value, WindowMemoryTracker& tracker);

// A frame's default form: absent, or RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW.
bool is_default_window_frame(const std::optional<ast::WindowFrame>& frame);

// InvalidOperation ("window frame", "window frame offset or resource count overflow").
ExecutorError frame_overflow_error();

Result<WindowFrameRange, ExecutorError> rows_frame_bounds(size_t p, size_t n,
                                                          const ast::WindowFrame& frame);
Result<WindowFrameRange, ExecutorError> range_frame_bounds(size_t p, const WindowPartition& part,
                                                           const ast::WindowFrame& frame,
                                                           std::span<const SortExpr> order_by);
// Adds n * n * 3 to the RANGE budget; above 1,000,000 it is exhausted.
Result<void, ExecutorError> charge_range_probes(size_t n, WindowFrameBudget& budget);

}  // namespace morvel::sql
