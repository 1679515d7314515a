// What one data-changing statement works in: the key-value transaction, the statement's HNSW
// state map, whether the context may write, and the change tracker of the journal (or null),
// together with the catalog view (the committed catalog and the transaction's overlay) that
// tables and indexes are looked up through. Borrowed from the dispatcher for one statement.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "core/kv/kv_store.h"
#include "sql/errors/executor_error.h"
#include "sql/planner/planner_catalog.h"
#include "sql/storage/index_upkeep.h"
#include "sql/storage/range_changes.h"

namespace morvel::sql {

class ForeignKeyReferences;

// Rows a statement has decided to rewrite but not written yet, by (table id, row id), pointing
// at their new values: a foreign-key cascade onto such a row lands on those values, so the
// statement's own write does not overwrite it.
using PendingRowWrites = std::map<std::pair<uint32_t, uint64_t>, std::vector<SqlValue>*>;

struct DmlContext {
  KvTransaction& txn;
  HnswStateMap& hnsw_states;
  bool writable = true;
  SqlDataSnapshot* changes = nullptr;
  // Set by a statement for its duration (null: none pending / nothing cached).
  PendingRowWrites* pending_writes = nullptr;
  ForeignKeyReferences* references = nullptr;

  IndexUpkeepContext upkeep() { return IndexUpkeepContext{&txn, &hnsw_states, writable}; }
};

// Storage refusals of a row write as the user sees them: NullConstraintViolation as NOT NULL on
// that column, a taken row key as PRIMARY KEY on `table`'s key columns, a transaction conflict
// as TransactionConflict, anything else as Storage.
ExecutorError map_not_null_violation(const TableMetadata& table, StorageError error);
// Storage refusals of an index entry: a duplicate in "__pk_…" as PRIMARY KEY, in any other
// unique index as UNIQUE with the index name, both with the index's columns and no value.
ExecutorError map_unique_violation(const IndexMetadata& index, StorageError error);

// A table's indexes as the catalog view lists them, by how each is kept up to date.
// B-tree and full-text indexes as the catalog's entries, which outlive the statement (no
// statement changes them); HNSW ones as copies, in the contiguous form their upkeep takes.
struct TableIndexes {
  std::vector<std::reference_wrapper<const IndexMetadata>> btree, fts;
  std::vector<IndexMetadata> hnsw;
};
TableIndexes table_indexes_by_method(const PlannerCatalog& catalog, const TableMetadata& table);

// True when one of the index's columns is NULL or missing from `values`: such a key has no entry
// in a unique index.
bool index_key_has_null(const IndexMetadata& index, std::span<const SqlValue> values);

}  // namespace morvel::sql

namespace morvel::sql {

// The table or view of that name visible through the view (the overlay when there is one).
const TableMetadata* dml_lookup_table(const PlannerCatalog& catalog, std::string_view name);

// Fails `statement` on a columnar table. Its rows live in segments that only COPY writes and
// that the row paths of INSERT, UPDATE, DELETE and MERGE neither read nor write: a row they
// stored would be found by no query, and rows they looked for would never be seen.
Result<void, ExecutorError> refuse_columnar_rows(const TableMetadata& table,
                                                 std::string_view statement);

}  // namespace morvel::sql
