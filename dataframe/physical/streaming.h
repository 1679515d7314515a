// The common ground of a bounded stream: the caller's limits, the context every source keeps,
// the pull interface of a source and its reserved batch; and the engine-side DataFrameStream
// with its terminal, which hands out one batch at a time and ends in exactly one final state
// (the first one reached wins).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "dataframe/frame.h"
#include "dataframe/physical/budget.h"

namespace morvel::dataframe {

struct StreamLimits {
  uint64_t batch_limit = 1;           // most batches in flight
  uint64_t batch_rows = 8192;         // most rows a leaf source puts into one batch
  uint64_t byte_limit = 64ull << 20;  // memory limit in bytes
};

struct PipelineContext {
  uint64_t batch_limit = 0;
  uint64_t batch_rows = 0;
  uint64_t byte_limit = 0;
  ResourceBudget budget;

  static PipelineContext of(const StreamLimits& limits, ResourceBudget budget) {
    return {limits.batch_limit, limits.batch_rows, limits.byte_limit, std::move(budget)};
  }
};

// One delivered batch and the reservation that accounts for it; dropping it releases that.
struct ReservedBatch {
  BatchRef batch;
  BudgetReservation reservation;
};

// A pull source of reserved batches. Finished at most once, then only dropped; dropping an
// unfinished source releases everything it holds.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  virtual SchemaRef schema() const = 0;
  // A batch, nothing at the end of input, or an error.
  virtual DfResult<std::optional<ReservedBatch>> next_batch() = 0;
  virtual DfResult<void> finish() = 0;
};

// The shared terminal of a stream. state: 0..7 failed with that StreamErrorKind, 8 open,
// 9 exhausted, 10 closed, 11 cancelled.
class FrameStreamTerminal {
 public:
  static constexpr uint8_t kOpen = 8;
  static constexpr uint8_t kExhausted = 9;
  static constexpr uint8_t kClosed = 10;
  static constexpr uint8_t kCancelled = 11;

  struct Snapshot {
    std::string_view code;  // failed states only
    uint8_t state = kOpen;
  };

  Snapshot snapshot();
  // Stores (code, state) when still open; returns what holds afterwards.
  Snapshot settle(std::string_view code, uint8_t state);

 private:
  Mutex<Snapshot> cell_{LockMessage{"stream terminal mutex poisoned"}};
};

class DataFrameStream {
 public:
  // The stream over `source` (its schema taken now), open, with the stream's budget handle.
  static DataFrameStream create(std::unique_ptr<BatchSource> source, ResourceBudget budget);

  DataFrameStream(DataFrameStream&&) noexcept = default;
  DataFrameStream& operator=(DataFrameStream&&) = delete;
  // Still open: finishes the source (an error is dropped) and settles closed.
  ~DataFrameStream();

  // A one-batch frame, nothing at the end, or the error of the stream's final state.
  DfResult<std::optional<DataFrame>> next_batch();
  DfResult<void> close();
  DfResult<void> cancel();

  const SchemaRef& schema() const { return schema_; }
  const ResourceBudget& budget() const { return budget_; }
  FrameStreamTerminal::Snapshot terminal() const { return terminal_->snapshot(); }

 private:
  DataFrameStream(SchemaRef schema, std::unique_ptr<BatchSource> source, ResourceBudget budget);
  DfResult<void> finish_source();
  // Records `error` as the failure (finishing the source) and returns what the caller reports.
  DataFrameError fail(const DataFrameError& error);

  SchemaRef schema_;
  std::shared_ptr<FrameStreamTerminal> terminal_;
  ResourceBudget budget_;
  std::unique_ptr<BatchSource> source_;
};

// The answer of a final state: StreamClosed, StreamCancelled or StreamFailed (none for open or
// exhausted).
std::optional<DataFrameError> terminal_error(const FrameStreamTerminal::Snapshot& s);

// The sum of the buffer sizes of a batch's columns (a slice's shared buffers counted whole).
uint64_t batch_memory_size(const arrow::RecordBatch& batch);

}  // namespace morvel::dataframe
