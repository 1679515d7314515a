// SQL result streams, engine side: opening a streamable SELECT (parse, plan, the streaming
// preflight, the table and its output columns) as a SqlStreamPlan, the table's row-key prefix
// scan, and SqlStreamRows, which runs a plan's stored entries through the executor's operators
// (decode, the row-local filter, OFFSET and LIMIT, the projection). The stream handles own the
// plan, the session and the cursor and enforce their own limits.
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

// Where a stream's stored entries come from: the next entry, or nothing when there is none to
// give (the end of the rows, or the stream stopped; the source knows which). Called from
// SqlStreamRows::next on its thread.
class StreamEntrySource {
 public:
  virtual ~StreamEntrySource() = default;
  virtual std::optional<KvPair> next_entry() = 0;
};

// The output rows of one plan, pulled through the executor's operators: the entries decoded as
// rows of the plan's table (the empty row without one), a FilterIterator for the WHERE
// condition, a LimitIterator for OFFSET and LIMIT, then the executor's projection. Borrows the
// plan and the source, which must outlive it. Not thread-safe; one stream uses it at a time.
class SqlStreamRows {
 public:
  SqlStreamRows(const SqlStreamPlan& plan, StreamEntrySource& entries);
  ~SqlStreamRows();
  SqlStreamRows(const SqlStreamRows&) = delete;
  SqlStreamRows& operator=(const SqlStreamRows&) = delete;

  // The next output row, every expression evaluated at the time current_statement_time() gives
  // now; nothing when the source gives no more entries or LIMIT rows have been handed out. The
  // first failure of the row that failed: a key that is not a 13-byte row key of the plan's
  // table (the storage error "invalid key format", or MORVEL-E020 "owned table cursor yielded a
  // row from another table"), a value that does not decode, a filter or projection evaluation
  // (SqlError::from_executor_error), and for a stored-column projection a row whose width is no
  // longer the table's (MORVEL-E020 "owned stream projection no longer matches the table
  // schema").
  Result<std::optional<std::vector<sql::SqlValue>>, sql::SqlError> next();
  // True once LIMIT rows have been handed out (from the start for LIMIT 0): next reads no more
  // entries.
  bool limit_reached() const;

  struct Pipeline;

 private:
  const SqlStreamPlan& plan_;
  std::unique_ptr<Pipeline> pipeline_;
  uint64_t handed_out_ = 0;
};

}  // namespace morvel::embedded
