// Writing catalog changes into the key-value store: the table and index records, the header
// with the id counters, deletions, the sequence states of a dropped table, and what a commit
// (or an autocommit DDL statement) writes before the committed catalog changes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "core/kv/kv_store.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/catalog/catalog_overlay.h"
#include "sql/catalog/catalog_persistence_error.h"
#include "sql/catalog/sql_catalog.h"

namespace morvel::sql {

// Puts the 12-byte header (version 2 and the counters). Kv on failure.
Result<void, CatalogStoreError> write_catalog_meta(KvTransaction& txn, uint32_t last_table_id,
                                                   uint32_t last_index_id);
// The record under its key, then the header. Names that would not read back from the key
// (empty, holding "/" or a control character) are refused with InvalidKey before any write.
Result<void, CatalogStoreError> persist_table_meta(KvTransaction& txn, uint32_t last_table_id,
                                                   uint32_t last_index_id,
                                                   const TableMetadata& table);
Result<void, CatalogStoreError> persist_index_meta(KvTransaction& txn, uint32_t last_table_id,
                                                   uint32_t last_index_id,
                                                   const IndexMetadata& index);
// The record alone (ALTER TABLE), with the same name checks.
Result<void, CatalogStoreError> save_table_metadata(KvTransaction& txn, const TableMetadata& table);
Result<void, CatalogStoreError> save_index_metadata(KvTransaction& txn, const IndexMetadata& index);

Result<void, CatalogStoreError> delete_table_meta(KvTransaction& txn, const TableMetadata& table);
Result<void, CatalogStoreError> delete_index_meta(KvTransaction& txn,
                                                  const QualifiedIndexName& index);
// The table record, then every index record under the table's index prefix.
Result<void, CatalogStoreError> delete_table_index_metas(KvTransaction& txn,
                                                         const QualifiedName& table);

// Reads a stored sequence state and gives its OWNED BY text (nothing when it has none), or
// why the state cannot be read.
using SequenceOwnerReader =
    std::function<Result<std::optional<std::string>, std::string>(ByteView state)>;

// Deletes the states under "__sequence__/" that belong to `table`: those of the sequences its
// columns generate (`generated_sequence`, compared exactly), and those whose owner text is
// the table's name followed by "." and a column (compared exactly). A state that cannot be
// read is passed over unless its key names one of the table's own sequences.
Result<void, CatalogStoreError> delete_sequence_states(KvTransaction& txn,
                                                       const TableMetadata& table,
                                                       const SequenceOwnerReader& read_owner);

// The commit's name check: after the commit no two different tables (nor indexes) may carry
// one name (InvalidKey "table name '…' conflicts across namespaces: c.n vs c.n"), and a
// pending object may only replace a committed one of its qualified name that the transaction
// itself saw (changed or dropped); one created meanwhile by another commit, or a pending
// index whose table another commit dropped, is a transaction conflict (Kv TxnConflict).
Result<void, CatalogStoreError> check_commit_names(const SqlCatalog& catalog,
                                                   const CatalogOverlay& overlay);

// Writes the overlay's changes into `txn` in the fixed order: name check, dropped catalogs,
// namespaces, tables, indexes, then pending catalogs, namespaces, tables (with the header),
// indexes (with the header).
Result<void, CatalogStoreError> persist_catalog_changes(KvTransaction& txn,
                                                        const SqlCatalog& catalog,
                                                        const CatalogOverlay& overlay);

// A transaction's commit, and an autocommit DDL statement (whose change is an overlay of its
// own): persists the changes, commits `txn`, and only when that commit succeeded applies the
// overlay to `catalog`. On failure `txn` is rolled back and `catalog` is unchanged (its id
// counters excepted, which stay raised).
Result<void, CatalogStoreError> commit_catalog_changes(KvTransaction txn, SqlCatalog& catalog,
                                                       CatalogOverlay overlay);

}  // namespace morvel::sql
