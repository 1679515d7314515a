// SQL result streams, engine side: opening a streamable SELECT (parse, plan, the streaming
// preflight, the table and its output columns) as a SqlStreamPlan, the table's row-key prefix
// scan, and SqlStreamCursor, which turns one stored entry into one output row (decode, the
// row-local filter, OFFSET, the projection). The Python stream objects own the plan, the session
// and the cursor and enforce their own limits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "core/kv/owned_transaction.h"
#include "embedded/embedded_error.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/sql_error.h"
#include "sql/planner/logical_plan.h"
#include "sql/values/sql_value.h"

namespace morvel::embedded {

struct SqlStreamColumn {
  std::string name;
  sql::ResolvedType type;
};

// A planned stream; owned by the stream. Its expressions never change after opening.
struct SqlStreamPlan {
  // The scan's select list: typed expressions, or stored columns passed through by name.
  sql::Projection projection;
  std::optional<uint64_t> limit;
  std::optional<sql::TypedExpr> predicate;
  std::vector<SqlStreamColumn> columns;
  // A copy taken at opening, so later DDL does not change an open stream; absent for a SELECT
  // without FROM.
  std::optional<sql::TableMetadata> table;
  uint64_t offset = 0;
  // For a pass-through projection: the stored position of each output column.
  std::vector<size_t> stored_positions;
};

// Walks `plan` from the top: Filter fills `predicate` (a second one is refused), Limit fills
// `limit` and `offset` (WITH TIES refused; a second slice node refused unless the first set
// neither a limit nor an offset), Scan is returned; every other node is refused. Refusals are
// SqlError::streaming_refusal. The pointers view into `plan`.
Result<const sql::LogicalPlan::Scan*, sql::SqlError> preflight_streaming_plan(
    const sql::LogicalPlan& plan, const sql::TypedExpr*& predicate, std::optional<uint64_t>& limit,
    uint64_t& offset);

// The row cursor of `table`'s stored rows: `txn.scan_prefix` over 0x01 + table id (u32 big
// endian); without a table, a cursor yielding one empty key and value, then the end. The
// transaction's core error when the scan cannot open.
CoreResult<std::unique_ptr<OwnedScanCursor>> with_table_row_prefix(
    const std::optional<sql::TableMetadata>& table, OwnedTransaction& txn);

// One stored entry to one output row, for one plan (borrowed; it must outlive the cursor).
// Holds the prepared filter and projection. Not thread-safe; one stream uses it at a time.
class SqlStreamCursor {
 public:
  explicit SqlStreamCursor(const SqlStreamPlan& plan);

  // The stored values of the entry: a 13-byte row key of the plan's table (else the storage
  // error "invalid key format", or MORVEL-E020 "owned table cursor yielded a row from another
  // table") and its decoded row; the empty row without a table.
  Result<std::vector<sql::SqlValue>, sql::SqlError> decode(ByteView key, ByteView value) const;
  // Whether the row passes the WHERE condition (true only for a TRUE result); evaluation
  // failures as SqlError::from_executor_error.
  Result<bool, sql::SqlError> passes(std::span<const sql::SqlValue> row,
                                     int64_t statement_time) const;
  // The output values: the projection expressions in order (the first failure stops it), or
  // the stored columns, whose count must still be the table's (else MORVEL-E020 "owned stream
  // projection no longer matches the table schema").
  Result<std::vector<sql::SqlValue>, sql::SqlError> next_row(std::vector<sql::SqlValue> row,
                                                             int64_t statement_time) const;

 private:
  const SqlStreamPlan& plan_;
  std::optional<sql::PreparedExpr> filter_;
  std::vector<sql::PreparedExpr> projection_;
  // Set when every projection expression is a plain reference to a distinct column: the
  // values are then moved out of the decoded row instead of copied.
  std::optional<std::vector<size_t>> moved_columns_;
};

}  // namespace morvel::embedded
