// Reading a table's rows in row-id order, a bounded batch at a time, for UPDATE and DELETE. Each
// read covers a window of row ids sized to the batch (widened over sparse stretches), because a
// scan of an explicit transaction gathers its whole range before the first row comes back: a
// scan to the table's end per batch would cost the rest of the table every time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/kv/kv_store.h"
#include "core/kv/memory_charge.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/planner/planner_catalog.h"
#include "sql/storage/table_storage.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// Borrows `txn` and `table` for the reader's life. Every call reads through the transaction
// afresh, so a batch sees the writes made since the previous one. Not thread-safe.
class RowBatchReader {
 public:
  RowBatchReader(KvTransaction& txn, const TableMetadata& table, size_t batch_rows)
      : txn_(txn), table_(table), batch_rows_(batch_rows), window_(batch_rows) {}

  // The next at most `batch_rows` rows after those already returned, in row-id order; empty at
  // the end of the table. Storage errors of the scan are returned.
  Result<std::vector<StoredRow>, ExecutorError> next();

  // Before the first next(): only the rows of the statement's WHERE `filter` that an index of
  // the table names are read, when the filter pins indexed columns (see index_probe.h) and no
  // write of the statement can change which rows match (no FROM table, no chain of foreign keys
  // along which the statement's actions could come back to the table's own rows). Otherwise
  // every row is read as before.
  Result<void, ExecutorError> narrow_by_index(const PlannerCatalog& catalog,
                                              const TypedExpr* filter, bool joined);

  // Before the first next(): only the rows with these ids (ascending, distinct) are read, as
  // narrow_by_index would have them read.
  void read_only(std::vector<uint64_t> ids) { only_ids_ = std::move(ids); }

  // Before the first next(): a batch also ends at the row that brings what its rows hold (values
  // and kept bytes) to `bytes`. Without `charge`, for a statement whose batch boundaries nothing
  // can observe. With it, a batch keeps its rows and charges what they hold past `bytes` as they
  // are read (MemoryLimitExceeded as a storage error), given back at the next batch.
  void bound_batch_bytes(uint64_t bytes, std::shared_ptr<MemoryKv> charge_to);
  // The bound of a write statement's batches: where nothing observes a batch's boundaries it
  // ends at `bytes`; where they show it keeps its rows, charged past `bytes` to the store's
  // memory account if it has one.
  void bound_write_batches(uint64_t bytes, bool boundaries_show);

  // Counts `values`, held by the caller beside the last batch until the next (an UPDATE's new
  // values), as the batch's rows are counted: charged past the bound where the batch is charged
  // (MemoryLimitExceeded as a storage error), given back at the next batch. Returns the bytes
  // they hold.
  Result<uint64_t, ExecutorError> hold_beside(std::span<const SqlValue> values);

  // Before the first next(): also keep each row's stored bytes as the scan read them.
  void keep_row_bytes() { keep_bytes_ = true; }
  // The stored bytes of the rows the last next() returned, in the same order, handed over; empty
  // when not kept.
  KeptRowBytes take_row_bytes() { return std::exchange(bytes_, {}); }

 private:
  // Appends the rows with ids in [first, last] (none = to the end) until the batch is full;
  // returns how many were appended.
  Result<size_t, ExecutorError> read_range(uint64_t first, std::optional<uint64_t> last,
                                           std::vector<StoredRow>& out);
  // Counts what `row` and its kept bytes hold; charges it when past the bound, if charged.
  Result<void, ExecutorError> hold(const StoredRow& row, size_t kept_bytes);
  // Adds `bytes` to what the batch holds, charging what passes the bound, if charged.
  Result<void, ExecutorError> hold_bytes(uint64_t bytes);
  bool full(const std::vector<StoredRow>& batch) const {
    return batch.size() >= batch_rows_ || (!charged_ && held_ >= bound_bytes_);
  }

  KvTransaction& txn_;
  const TableMetadata& table_;
  size_t batch_rows_;
  uint64_t window_;
  uint64_t position_ = 0;
  bool done_ = false;
  std::optional<std::vector<uint64_t>> only_ids_;  // ascending; set by narrow_by_index
  size_t next_id_ = 0;
  bool keep_bytes_ = false;
  KeptRowBytes bytes_;  // of the last batch, when kept
  uint64_t bound_bytes_ = UINT64_MAX;
  bool charged_ = false;
  MemoryCharge charge_;
  uint64_t held_ = 0;  // by the batch being read
};

// Whether the foreign-key actions of a change to `table`'s rows can come back to rewrite rows of
// `table` (a chain of referencing tables leading back to it, or a constraint list that does not
// read). A statement that may meet its own actions reads every row: its later batches see what
// the actions wrote.
bool foreign_key_actions_may_reach(const PlannerCatalog& catalog, const TableMetadata& table);

}  // namespace morvel::sql
