// The pull interface of the query operators and the row they hand out. Every operator of a
// query owns its input; releasing the top operator releases the tree down to the scans.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/query/column_batch.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// One row between operators: its values, one per column of the producer's schema, and a 64-bit
// word carried along. Rows of a row table carry their stored row id (DML builds keys from it);
// rows of a materialised result carry their 0-based position. Never part of a result set.
struct Row {
  std::vector<SqlValue> values;
  uint64_t row_id = 0;
};

// What a consumer can tell of a row from a few of its columns: a bounded sort drops the rows whose
// keys sort after its cutoff, so a scan can decode those columns first and the rest of the row
// only for the rows the consumer keeps.
class RowGate {
 public:
  virtual ~RowGate() = default;
  // The positions admits reads.
  virtual std::span<const size_t> gate_columns() const = 0;
  // False when the consumer would drop the row: only the gate columns of `values` are read.
  virtual bool admits(std::span<const SqlValue> values) = 0;
};

class RowIterator {
 public:
  virtual ~RowIterator() = default;
  // The next row, none at the end (and on every later call), or an error, final for the
  // statement.
  virtual Result<std::optional<Row>, ExecutorError> next_row() = 0;
  // next_row into `row` (false at the end): a producer may reuse the storage `row` holds, so a
  // consumer that keeps few of the rows, or moves the values out, passes the same row again.
  virtual Result<bool, ExecutorError> next_row_into(Row& row) {
    Result<std::optional<Row>, ExecutorError> next = next_row();
    if (!next) return unexpected(std::move(next).error());
    if (!*next) return false;
    row = std::move(**next);
    return true;
  }
  // The next rows into `rows` (each row's storage reused, as next_row_into does), in order: how
  // many were filled, fewer than rows.size() only at the end (0 then and on every later call).
  // An error is final as next_row's is, and the rows filled before it are not handed out. By
  // default one next_row_into per row; a producer that makes rows a batch at a time (a scan)
  // fills them in one pass. The joins that pull their probe side take their rows through it.
  virtual Result<size_t, ExecutorError> next_rows_into(std::span<Row> rows) {
    size_t filled = 0;
    while (filled < rows.size()) {
      Result<bool, ExecutorError> got = next_row_into(rows[filled]);
      if (!got) return unexpected(std::move(got).error());
      if (!*got) break;
      ++filled;
    }
    return filled;
  }
  // Asks the producer to hand out only the rows `gate` admits, asked after everything else the
  // producer does with a row (its errors come first); true when it will. `gate` must outlive the
  // pulls. By default a producer declines and the consumer drops the rows itself.
  virtual bool set_gate(RowGate& gate) {
    (void)gate;
    return false;
  }
  // Asks the producer to hand out its rows as column batches of `columns` (positions in its
  // schema, each at most once) through next_batch, in place of every row call; asked before
  // the first pull. False when it cannot (the default): the consumer pulls rows instead.
  virtual bool open_batches(std::span<const uint64_t> columns) {
    (void)columns;
    return false;
  }
  // The next batch into `batch` (its storage reused): false at the end (and on every later
  // call). Its rows and their values, row ids and order are those the row calls would hand out;
  // a batch may hand out no row (all of its rows filtered out) and is no end then.
  // The rows before a failing row come out first, in this batch, and the error on the next call,
  // so a consumer meets it at the same row as on the row path; an error is final. Only after
  // open_batches returned true.
  virtual Result<bool, ExecutorError> next_batch(ColumnBatch& batch) {
    (void)batch;
    return false;
  }
  // The output columns of every row handed out, in order; valid while the iterator lives.
  virtual const std::vector<ColumnMetadata>& schema() const = 0;

 protected:
  // next_row for a producer that writes next_row_into.
  Result<std::optional<Row>, ExecutorError> next_row_through_into() {
    Row row;
    Result<bool, ExecutorError> got = next_row_into(row);
    if (!got) return unexpected(std::move(got).error());
    if (!*got) return std::optional<Row>();
    return std::optional<Row>(std::move(row));
  }
};

// A column with only a name and a type (no default, no sequence, no constraint flags), as
// derived output columns carry them.
inline ColumnMetadata column_metadata(std::string name, ResolvedType type) {
  ColumnMetadata c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  return c;
}

}  // namespace morvel::sql
