#include "sql/executor/dml/row_changes.h"

#include <vector>

#include "sql/executor/fts_bridge/fts_bridge.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/index_upkeep.h"
#include "sql/storage/range_changes.h"
#include "sql/values/relational_keys.h"

namespace morvel::sql {

Result<void, ExecutorError> delete_row_and_indexes(DmlContext& dml, const PlannerCatalog& catalog,
                                                   const TableMetadata& table,
                                                   std::span<const Row> rows,
                                                   std::span<Bytes> stored) {
  const bool noted = dml.changes && !stored.empty();
  if (noted) {
    // A write of one of these rows since it was read (a foreign-key action) noted its value
    // first, and the note kept then stays.
    for (size_t i = 0; i < rows.size(); ++i) {
      auto done = dml.changes->note_before(encode_row_key(table.table_id, rows[i].row_id),
                                           std::move(stored[i]));
      if (!done) {
        return unexpected(map_not_null_violation(table, StorageError(std::move(done).error())));
      }
    }
  }
  auto [btree, fts, hnsw] = table_indexes_by_method(catalog, table);
  for (const IndexMetadata& index : btree) {
    IndexStorage entries(dml.txn, index, table.table_id);
    entries.track_changes(dml.changes);
    for (const Row& row : rows) {
      // Unique indexes never held an entry for a key with a NULL.
      if (index.unique && index_key_has_null(index, row.values)) continue;
      // The rows were read by this transaction just before: their entries are there.
      if (auto removed = entries.remove_entry_of_read_row(row.values, row.row_id); !removed) {
        return unexpected(map_unique_violation(index, std::move(removed).error()));
      }
    }
  }
  for (const IndexMetadata& index : fts) {
    for (const Row& row : rows) {
      MORVEL_TRY_VOID(
          fts_postings_on_delete(dml.txn, index, table.table_id, row.row_id, row.values));
    }
  }
  IndexUpkeepContext upkeep = dml.upkeep();
  for (const IndexMetadata& index : hnsw) {
    for (const Row& row : rows) MORVEL_TRY_VOID(hnsw_on_row_delete(upkeep, index, row.row_id));
  }
  for (const Row& row : rows) {
    Bytes key = encode_row_key(table.table_id, row.row_id);
    if (dml.changes && !noted) {
      if (auto noted = dml.changes->note_write(dml.txn, key); !noted) {
        return unexpected(map_not_null_violation(table, StorageError(std::move(noted).error())));
      }
    }
    if (auto deleted = dml.txn.delete_key(std::move(key)); !deleted) {
      return unexpected(map_not_null_violation(table, StorageError(std::move(deleted).error())));
    }
  }
  return {};
}

}  // namespace morvel::sql
