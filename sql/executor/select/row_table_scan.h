// The scan of a row-storage table: its stored rows in row-id order, each carrying its row id.
// The scan streams: rows are decoded from the store's scan in small batches as the operators
// above pull, so a LIMIT or an early error stops the reading.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/kv/kv_store.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// An operator over `table`'s rows in ascending row-id order, described by a copy of its columns.
// Nothing is read before the first pull. A scan that cannot be opened, a key under the table's
// prefix that is not a row key and row bytes that do not decode are ExecutorError::Storage on
// the pull that reaches them; rows before them are handed out first. Borrows `txn`: release the
// operator before the transaction ends.
// `columns` (ascending positions), when given, are the only columns decoded: the others are NULL
// in every row and their stored bytes are stepped over unchecked.
std::unique_ptr<RowIterator> open_row_table_scan(
    KvTransaction& txn, const TableMetadata& table,
    std::optional<std::vector<uint64_t>> columns = std::nullopt);

// The row ids [first, last] a scan reads (both inclusive; no last: to the table's end).
struct RowIdSpan {
  uint64_t first = 0;
  std::optional<uint64_t> last;
};

// open_row_table_scan handing out only the rows whose `predicate` (no subquery, no outer row;
// its columns among `columns`) is Boolean TRUE, as a FilterIterator above the scan would: an
// evaluation error is returned for its row's pull and the next pull goes on after that row.
// A row the predicate drops is decoded into a reused buffer, so it allocates nothing. Only the
// rows of `span` are read.
std::unique_ptr<RowIterator> open_filtered_row_table_scan(
    KvTransaction& txn, const TableMetadata& table, std::optional<std::vector<uint64_t>> columns,
    TypedExpr predicate, RowIdSpan span = {});

// How many rows open_row_table_scan with no column decoded would hand out, or the error its
// pull would give; nothing is decoded or allocated per row.
Result<uint64_t, ExecutorError> count_row_table_rows(KvTransaction& txn,
                                                     const TableMetadata& table);

// The whole scan as a list, for callers that need every row at once; the first error ends it.
Result<std::vector<Row>, ExecutorError> scan_row_table(KvTransaction& txn,
                                                       const TableMetadata& table);

}  // namespace morvel::sql
