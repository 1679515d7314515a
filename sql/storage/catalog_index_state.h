// Index state that DDL creates or removes beside the catalog records: the stored graph of a
// dropped vector index, and the entries of a new full-text index filled from existing rows.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/kv/kv_store.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/catalog/catalog_overlay.h"
#include "sql/catalog/commit_ledger.h"
#include "sql/errors/executor_error.h"
#include "sql/storage/range_changes.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// DROP INDEX of a vector index: deletes its node entries, key entries and metadata entry.
// Refused in a read-only transaction; with `if_exists`, an index without stored metadata is
// nothing to do. Store failures are returned as they came.
Result<void, ExecutorError> remove_hnsw_index_state(KvTransaction& txn, bool read_write,
                                                    std::string_view index_name, bool if_exists);

// Adds one existing row to a new index, the way an insert does.
using IndexRowAdder = std::function<Result<void, ExecutorError>(
    KvTransaction& txn, const IndexMetadata& index, uint64_t row_id,
    const std::vector<SqlValue>& values)>;

inline constexpr size_t kBackfillBatchRows = 2048;

// Fills a new full-text index from the table's rows, reading them in batches of 2048 in row-id
// order and adding each through `add_row`. A scan failure is the storage error; the first
// failure of `add_row` is returned as it came.
Result<void, ExecutorError> backfill_index(KvTransaction& txn, const TableMetadata& table,
                                           const IndexMetadata& index,
                                           const IndexRowAdder& add_row);

// The ids of the tables whose rows the tracked transaction wrote, ascending and distinct: what
// its commit is checked against catalog changes of those tables.
std::vector<uint32_t> tables_written(const SqlDataSnapshot& changes);

// What a commit tells the commit ledger, read before its overlay is applied: the tables whose
// rows it writes and what it changes of the catalog. Checked against the commits after the
// transaction's stamp before anything is stored, and numbered once the commit took effect.
struct CommitMarks {
  std::vector<uint32_t> rows_of;
  CatalogChangeIds catalog;

  // The marks of a commit of `changes` (none: no rows written) and `overlay` over `committed`.
  static CommitMarks of(const SqlDataSnapshot* changes, const SqlCatalog& committed,
                        const CatalogOverlay& overlay) {
    return CommitMarks{changes ? tables_written(*changes) : std::vector<uint32_t>{},
                       catalog_change_ids(committed, overlay)};
  }
  bool meets_later_commit(const CommitLedger& ledger, uint64_t stamp) const {
    return ledger.meets_later_commit(stamp, rows_of, catalog.tables);
  }
  void record(CommitLedger& ledger) const {
    ledger.record(rows_of, catalog.tables, catalog.created_indexes);
  }
};

}  // namespace morvel::sql
