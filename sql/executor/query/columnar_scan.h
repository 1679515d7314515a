// The scan of a columnar table: its segments in list order, each segment's row groups in order,
// row groups whose statistics exclude the pushed predicate passed over undecoded, only the
// requested columns decoded and converted to the table columns' SQL types, the pushed predicate
// applied to each decoded row. The segment records and statistics are decoded by their own
// codecs (core/columnar/stored_segment.h, sql/storage/columnar_segment_store.h), which bound
// every count by the bytes present.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/columnar/segment_format.h"
#include "core/kv/kv_store.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/executor/select/scan_request.h"
#include "sql/storage/columnar_segment_store.h"

namespace morvel::sql {

class PreparedExpr;

// What one scan decoded and passed over; for tests and EXPLAIN-like diagnostics.
struct ColumnarScanCounters {
  uint64_t row_groups_read = 0;
  uint64_t row_groups_skipped = 0;
};

// An operator over the table's rows, one row group decoded per refill as the operators above
// pull. Each row holds one value per table column (unrequested columns NULL) and its row id:
// in row-id mode None (and Direct without stored ids or a row_id column) 0, 1, 2, ... over the
// rows returned; in Direct mode the segment's stored ids, else the row_id column's value (that
// column is then always decoded, whatever the request names). Nothing is read before the first
// pull. Errors (ColumnarEngine with the decoder's or reader's text, Storage for a key-value
// read, the predicate's evaluation error) come on the pull that reaches them, after the rows
// before them. Borrows `txn` and `counters` (may be null); copies the table and the request.
std::unique_ptr<RowIterator> open_columnar_scan(KvTransaction& txn, const TableMetadata& table,
                                                ColumnarScanRequest request,
                                                ColumnarScanCounters* counters = nullptr);

// The whole scan as a list; the first error ends it and nothing else is returned.
Result<std::vector<Row>, ExecutorError> columnar_scan(KvTransaction& txn,
                                                      const TableMetadata& table,
                                                      const ColumnarScanRequest& request,
                                                      ColumnarScanCounters* counters = nullptr);

// How the rows of one row group get their ids: `stored` are the segment's ids of the group's
// rows (empty when the segment has none); `counter` numbers rows otherwise and lives for the
// whole scan.
struct ColumnarRowIds {
  bool direct = false;
  std::span<const uint64_t> stored;
  std::optional<uint64_t> row_id_column;
  uint64_t* counter = nullptr;
};

// The pushed predicate, prepared once per scan, and the table columns it reads. `prefilter`
// (its row-group form, when it has one) is tested first on the raw integer values of each
// row group: a row it rejects cannot satisfy the predicate, which then runs only on the rest.
// `exact`, when set, is the predicate itself as ranges of integer columns (a conjunction of
// comparisons of plain INTEGER or BIGINT columns with integer literals): a row satisfies it
// exactly when each term's column holds a value in [low, high], so on the raw values of a row
// group where those columns convert without fail the predicate need not run.
struct ColumnarIntegerTerm {
  uint64_t column = 0;
  int64_t low = 0;
  int64_t high = 0;
};
struct ColumnarRowFilter {
  const PreparedExpr* predicate = nullptr;
  const std::set<uint64_t>* columns = nullptr;
  const RowGroupPredicate* prefilter = nullptr;
  const std::vector<ColumnarIntegerTerm>* exact = nullptr;
};

// The predicate as integer ranges of `columns` (see ColumnarRowFilter), or none.
std::optional<std::vector<ColumnarIntegerTerm>> columnar_integer_terms(
    const TypedExpr& predicate, const std::vector<ColumnMetadata>& columns);

// Appends the rows of one decoded row group whose decoded column j holds table column
// `positions[j]`: every value converted (columnar_value), the rows the predicate does not keep
// dropped (they take no id), each kept row given its id. "projected column count mismatch:
// requested {}, got {}", "column index out of bounds", the row-id failures ("row_id missing for
// row in row_id_mode=direct", "row_id column missing in projected values", "row_id column must
// be non-negative integer, got <type>") and the predicate's error end it.
Result<void, ExecutorError> decode_row_group_rows(std::vector<Row>& rows,
                                                  const columnar::ColumnarBatch& batch,
                                                  const std::vector<ColumnMetadata>& columns,
                                                  std::span<const uint64_t> positions,
                                                  const ColumnarRowFilter& filter,
                                                  const ColumnarRowIds& ids);

// One decoded row group: its columns (decoded column j holds table column `positions[j]`) and
// how its rows get their ids.
struct ColumnarGroup {
  columnar::ColumnarBatch batch;
  std::vector<uint64_t> positions;
  ColumnarRowIds ids;
};

// The walk behind open_columnar_scan for consumers that read columns instead of rows: the same
// segments, skipped row groups and decoded columns, one row group per call, nothing converted.
// The consumer picks the kept rows with select_group_rows and check_selected_rows. Borrows
// `txn` and `counters`; copies the table and the request. A segment's record is read in place
// through a scan of its key that stays open while the segment is read (for a memory store,
// with the store's committed read lock held): nothing may write to or commit `txn` while the
// scan lives, and it must be released on the thread that made it.
class ColumnarGroupScan {
 public:
  ColumnarGroupScan(KvTransaction& txn, const TableMetadata& table, ColumnarScanRequest request,
                    ColumnarScanCounters* counters = nullptr);
  ~ColumnarGroupScan();
  ColumnarGroupScan(const ColumnarGroupScan&) = delete;
  ColumnarGroupScan& operator=(const ColumnarGroupScan&) = delete;

  // The next row group that is not skipped, or false at the end. Errors as open_columnar_scan's
  // reads and decodes give them; the walk ends after one. `group` stays valid until the next
  // call.
  Result<bool, ExecutorError> next(ColumnarGroup& group);
  const TableMetadata& table() const;
  // The pushed predicate; valid while the scan lives.
  ColumnarRowFilter filter() const;

 private:
  struct Walk;
  std::unique_ptr<Walk> walk_;
};

// The rows of a row group the scan keeps, ascending, and the first failure the row scan would
// report for the group; `rows` then holds only the kept rows before it.
struct ColumnarSelection {
  std::vector<uint32_t> rows;
  std::optional<ExecutorError> error;
  // `rows` is every row of the group (kept for the next group of the same size).
  bool all = false;
};

// The rows the filter keeps, as decode_row_group_rows keeps them (every row without a
// predicate), ending at the group's first error of the predicate or its columns' conversion
// (and the count mismatch and column index errors, which come before every row).
void select_group_rows(const ColumnarGroup& group, const std::vector<ColumnMetadata>& columns,
                       const ColumnarRowFilter& filter, ColumnarSelection& selection);

// Cuts the selection at the first kept row that decode_row_group_rows would fail on after the
// predicate: a value of a decoded column the predicate does not read that does not convert, or
// a row id that cannot be formed (the counter is not advanced). A failure there comes before
// an error of the predicate at a later row, which is what the row scan reports.
void check_selected_rows(const ColumnarGroup& group, const std::vector<ColumnMetadata>& columns,
                         const ColumnarRowFilter& filter, ColumnarSelection& selection);

// Whether the statistics of one row group prove that no row can satisfy the predicate the
// row-group predicate came from (row_group_may_skip over the stored statistics).
bool row_group_can_skip(const RowGroupPredicate& predicate, const RowGroupStats& stats);

// The position of the table's row_id column (name "row_id", ASCII case-insensitive) when the
// table is in row-id mode Direct; none otherwise.
std::optional<uint64_t> columnar_row_id_column(const TableMetadata& table);

// Value `row` of a decoded column as the SQL value of a column of type `type` (NULL when the
// bitmap says so). ColumnarEngine errors: "row index out of bounds", "integer is out of
// range", "date is out of range", "unsupported column type for columnar read", the UTF-8,
// JSON and nested-value texts, "invalid interval byte length", "invalid decimal byte length",
// "invalid vector byte length in columnar segment".
Result<SqlValue, ExecutorError> columnar_value(const columnar::ColumnData& data,
                                               const std::optional<columnar::NullBitmap>& nulls,
                                               size_t row, const ResolvedType& type);

}  // namespace morvel::sql
