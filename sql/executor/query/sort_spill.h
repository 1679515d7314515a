// The SQL side of spilling sorts: a sort buffer that outgrows its memory limit writes its rows
// as one sorted run (SortSpill::write_rows), and at the end of its input merges the runs
// (SortSpill::merge_runs, SpillMerge::next_into). Rows and keys travel through the row codec; the
// file layout and the merge are core/sql/spill's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "core/core_error.h"
#include "core/sql/spill/run_merge.h"
#include "sql/errors/executor_error.h"
#include "sql/errors/storage_error.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/executor/query/value_order.h"

namespace morvel::sql {

// One buffered row of a sort with its evaluated keys, one per sort key.
struct KeyedRow {
  Row row;
  std::vector<SqlValue> keys;
};

// Told after each run written: its bytes and the run count 1.
using SpillListener = std::function<void(uint64_t bytes, uint64_t runs)>;

// Where a sort may spill. Without a directory a sort that outgrows its limit fails instead.
struct SortSpillConfig {
  std::optional<std::filesystem::path> spill_dir;
  std::shared_ptr<const SpillListener> listener;
};

// The executor error a spill or sort-memory failure reaches the caller as: SpillFailed as
// invalid operation "sort spill" with its text, an I/O error likewise inside "spill failed: sort
// spill: ...", MemoryLimitExceeded as "query memory limit exceeded: {} bytes (limit {})".
ExecutorError sort_spill_error(const CoreError& e);

// The head of one run in a merge: the record (its buffers reused from record to record), its
// decoded keys and the first key's prefix.
struct SpillHead {
  spill::SortRunRecord record;
  std::vector<SqlValue> keys;
  std::vector<SqlValue> values;  // the row's, when the merge hands rows out
  uint64_t prefix_hi = 0;
  uint64_t prefix_lo = 0;
  bool prefix_exact = false;
};

// The key order of two heads under a sort's keys, prefixes first.
struct SpillHeadOrder {
  std::shared_ptr<const std::vector<SortKeySpec>> specs;
  int operator()(const SpillHead& a, const SpillHead& b) const;
};

// The merged rows of one spilled sort; owns its run files, removed when it goes.
class SpillMerge {
 public:
  // The next row in sorted order into `row`, whose storage is reused; false at the end, or an
  // error (final for the sort).
  Result<bool, ExecutorError> next_into(Row& row);
  size_t run_count() const { return merge_.run_count(); }

 private:
  friend struct SortSpill;
  explicit SpillMerge(spill::RunMerge<SpillHead, SpillHeadOrder> merge)
      : merge_(std::move(merge)) {}
  spill::RunMerge<SpillHead, SpillHeadOrder> merge_;
};

// The rows a run is written from, in any layout: row i's row word and its record's key and row
// bytes (encoded into `key` and `row` when not held as such).
class RunRows {
 public:
  virtual uint64_t row_word(uint32_t row) const = 0;
  virtual StorageResult<std::pair<ByteView, ByteView>> record(uint32_t row, Bytes& key,
                                                              Bytes& row_bytes) const = 0;

 protected:
  ~RunRows() = default;
};

struct SortSpill {
  // Writes rows[order[0]], rows[order[1]], ... as one new run in the spill directory and returns
  // its path. Fails with "sort spill: spill directory not configured" without a directory; on
  // any failure no file is left behind. Rows not held as bytes are encoded through two reused
  // buffers.
  static Result<std::filesystem::path, ExecutorError> write_rows(const RunRows& rows,
                                                                 std::span<const uint32_t> order,
                                                                 const SortSpillConfig& config);
  // Opens the runs (in the order written) for a k-way merge under `specs`; the merge owns the
  // files from here, and on failure they are removed.
  static Result<SpillMerge, ExecutorError> merge_runs(std::span<const SortKeySpec> specs,
                                                      std::vector<std::filesystem::path> paths);
  // Merges consecutive runs (in the order written) into one new run, so a sort never holds more
  // runs open than a merge can take; rows are copied as written, only keys are decoded. The
  // input runs are removed on every outcome, and the new one on failure.
  static Result<std::filesystem::path, ExecutorError> merge_into_run(
      std::span<const SortKeySpec> specs, std::vector<std::filesystem::path> paths,
      const SortSpillConfig& config);
};

}  // namespace morvel::sql
