// SortedRows: the blocking sort behind ORDER BY, DISTINCT ON and the window stage. It consumes
// its whole input when built, evaluating each sort key once per row, and hands the rows out in
// the stable order of compare_rows_by_sort_keys. Its buffer has a real memory limit: past it the
// rows go to sorted runs in the spill directory and come back through a k-way merge, or, with no
// spill directory, the sort fails instead of exhausting memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/executor/query/sort_spill.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

inline constexpr uint64_t kDefaultSortMemoryLimit = 256ull << 20;

// The memory a sort's buffer may hold and where it spills beyond that.
struct SortOptions {
  uint64_t memory_limit = kDefaultSortMemoryLimit;
  SortSpillConfig spill;
  // The database's memory limit, which bounds each query's materialising operators
  // (query_memory.h); none: unbounded.
  std::optional<uint64_t> query_memory_limit;
};

// The bytes a buffered row is counted at: the value payloads plus the row's and each value's
// own footprint, so the limit bounds the memory the buffer really takes.
uint64_t keyed_row_bytes(const KeyedRow& row);

// A sort's buffered rows, their values held flat in a few large blocks.
class SortBuffer;

class SortedRows final : public RowIterator {
 public:
  // Copies the input's schema, drains the input (then releases it), evaluates the keys and
  // sorts. `sort_exprs` is only read during the call. The first error of the input or of a key
  // evaluation fails the sort; nothing of it survives, run files included. Past the memory
  // limit without a spill directory: "query memory limit exceeded: {} bytes (limit {})".
  // With `first_rows` (ORDER BY ... LIMIT) only that many leading rows of the same order are
  // handed out, and the buffer keeps little more than those: every key is still evaluated and
  // the limit and spill apply to what is kept. `with_ties` (FETCH ... WITH TIES) also keeps
  // every row whose keys equal those of the last of the first rows; rows after them may follow.
  static Result<std::unique_ptr<SortedRows>, ExecutorError> from_input(
      std::unique_ptr<RowIterator> input, std::span<const SortExpr> sort_exprs,
      const SortOptions& options = {}, std::optional<uint64_t> first_rows = {},
      bool with_ties = false);
  // The same over rows already collected, consumed in list order.
  static Result<std::unique_ptr<SortedRows>, ExecutorError> from_rows(
      std::vector<ColumnMetadata> columns, std::vector<Row> rows,
      std::span<const SortExpr> sort_exprs, const SortOptions& options = {},
      std::optional<uint64_t> first_rows = {}, bool with_ties = false);
  ~SortedRows() override;

  // The next row in sorted order, then none on every later call. Only a spilled sort can fail
  // here (a run that cannot be read back).
  Result<std::optional<Row>, ExecutorError> next_row() override;
  // The same into `row`, whose storage is reused.
  Result<bool, ExecutorError> next_row_into(Row& row) override;
  const std::vector<ColumnMetadata>& schema() const override { return columns_; }

  // Runs written while sorting (0 when the sort stayed in memory).
  size_t spilled_runs() const { return runs_; }

 private:
  class Builder;
  explicit SortedRows(std::vector<ColumnMetadata> columns);

  std::vector<ColumnMetadata> columns_;
  std::unique_ptr<SortBuffer> rows_;  // an in-memory sort's rows, in output order
  size_t next_ = 0;
  std::optional<SpillMerge> merge_;  // a spilled sort's runs, removed once it ends
  uint64_t merge_left_ = 0;          // rows the merge may still hand out
  size_t runs_ = 0;
  bool done_ = false;
};

// SortExpr copies of `exprs`, ascending with NULLs last (the window stage's partition keys).
std::vector<SortExpr> sort_keys_from_exprs(std::span<const TypedExpr> exprs);

}  // namespace morvel::sql
