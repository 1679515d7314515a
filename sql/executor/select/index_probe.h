// Reading only the rows a filter can keep, through a B-tree index, where a full scan of a row
// table would read every row. The filter still runs over the rows read: the index only narrows
// which rows are read, so the answer stays the scan's. The road is taken only when it cannot
// change that answer or its errors: the predicate holds AND-ed `column = constant`,
// `column IN (constants)` or ORs of those over the leading columns of an index (then possibly a
// range on an integer or temporal column), the constant's index key is the one a matching row's
// value has, and nothing in the predicate can fail on a row the index passes over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "core/kv/kv_store.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/query/plan_output.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/executor/select/row_table_scan.h"
#include "sql/storage/table_storage.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// On by default; tests and benchmarks turn it off to compare against the full scan.
// Process-wide.
void set_index_probes_enabled(bool enabled);
bool index_probes_enabled();

// The ids, ascending and distinct, of every row of `table` for which `predicate` can be TRUE,
// read through one of `indexes` (the table's; only B-tree ones are used). Column references
// past the table's columns read `outer` (a correlated filter's outer row). None when the road
// does not apply: the caller scans. Reads through `txn`, the transaction's own writes included.
Result<std::optional<std::vector<uint64_t>>, ExecutorError> index_candidate_row_ids(
    KvTransaction& txn, const TableMetadata& table, std::span<const IndexMetadata* const> indexes,
    const TypedExpr& predicate, std::span<const SqlValue> outer = {});

// The span [first, last] of `ids` (ascending) when they lie close enough together that reading
// every row of the span costs no more than a few rows per id (a key range over row ids that
// follow the key); none otherwise. A filter over a scan of the span then gives the rows that
// reading the ids would.
std::optional<RowIdSpan> dense_row_id_span(std::span<const uint64_t> ids);

// The stored rows with the given ids, in the order given; ids without a row are passed over.
// With `kept`, each returned row's stored bytes are appended to it in the same order.
// Undecodable row bytes are ExecutorError::Storage.
Result<std::vector<StoredRow>, ExecutorError> read_rows_by_id(KvTransaction& txn,
                                                              const TableMetadata& table,
                                                              std::span<const uint64_t> ids,
                                                              KeptRowBytes* kept = nullptr);

// An operator over those rows, described by the table's columns, read a small batch at a time
// as it is pulled. Borrows `txn`.
std::unique_ptr<RowIterator> open_row_id_scan(KvTransaction& txn, const TableMetadata& table,
                                              std::vector<uint64_t> ids);

// The ids (ascending, distinct) of the rows a filter with `predicate` straight over the scan of
// `table` (a row table) needs, read through the table's indexes as the transaction sees them;
// none when the scan must run. `outer` is the correlated filter's outer row, if any.
Result<std::optional<std::vector<uint64_t>>, ExecutorError> index_probed_row_ids(
    const QueryContext& ctx, const TableMetadata& table, const TypedExpr& predicate,
    std::span<const SqlValue> outer);

// The rows a filter with `predicate` straight over the scan of `table` (a row table) needs, read
// through the table's indexes as the transaction sees them; null when the scan must run.
// `outer` is the correlated filter's outer row, if any.
Result<std::unique_ptr<RowIterator>, ExecutorError> open_index_probed_scan(
    const QueryContext& ctx, const TableMetadata& table, const TypedExpr& predicate,
    std::span<const SqlValue> outer);

}  // namespace morvel::sql
