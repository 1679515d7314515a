#include "sql/executor/ddl/create_table.h"

#include "sql/catalog/catalog_ddl_errors.h"
#include "sql/catalog/catalog_persistence.h"
#include "sql/executor/ddl/prefix_delete.h"
#include "sql/executor/ddl/sequences.h"
#include "sql/values/relational_keys.h"

namespace morvel::sql {

std::string primary_key_index_name(std::string_view table) { return "__pk_" + std::string(table); }

Result<void, ExecutorError> create_table(SqlCatalog& catalog, KvTransaction& txn, bool writable,
                                         CatalogOverlay& overlay, TableMetadata table,
                                         const TableWithOptions& with_options, bool if_not_exists) {
  if (CatalogOverlay::table_exists(catalog, table.name, overlay)) {
    if (if_not_exists) return {};
    return unexpected(ExecutorError::TableAlreadyExists{table.name});
  }
  table.storage_options = MORVEL_TRY(parse_storage_options(with_options));

  std::optional<IndexMetadata> pk_index;
  if (table.primary_key) {
    std::vector<uint64_t> positions;
    positions.reserve(table.primary_key->size());
    for (const std::string& name : *table.primary_key) {
      size_t i = 0;
      while (i < table.columns.size() && table.columns[i].name != name) ++i;
      if (i == table.columns.size()) return unexpected(ExecutorError::ColumnNotFound{name});
      positions.push_back(i);
    }
    const auto index_id = catalog.next_index_id();
    if (!index_id) {
      return unexpected(ExecutorError::ResourceExhausted{"index identifier space exhausted"});
    }
    IndexMetadata index = IndexMetadata::make(*index_id, primary_key_index_name(table.name),
                                              table.name, *table.primary_key);
    index.catalog_name = table.catalog_name;
    index.namespace_name = table.namespace_name;
    index.column_indices = std::move(positions);
    index.unique = true;
    pk_index = std::move(index);
  }

  const auto table_id = catalog.next_table_id();
  if (!table_id) {
    return unexpected(ExecutorError::ResourceExhausted{"table identifier space exhausted"});
  }
  table.table_id = *table_id;

  // Ids are never reused, but a store written by an older build may hold keys under this one.
  MORVEL_TRY_VOID(delete_keys_with_prefix(txn, row_key_prefix(table.table_id)));
  MORVEL_TRY_VOID(delete_keys_with_prefix(txn, row_id_counter_key(table.table_id)));

  if (auto done = persist_table_meta(txn, table.table_id, catalog.last_index_id, table); !done) {
    return unexpected(catalog_persistence_error(std::move(done).error()));
  }

  for (const ColumnMetadata& column : table.columns) {
    if (!column.generated_sequence) continue;
    ast::CreateSequence request;
    request.name = *column.generated_sequence;
    if (column.generated_sequence_options) request.options = *column.generated_sequence_options;
    request.options.owned_by = table.name + "." + column.name;
    MORVEL_TRY_VOID(create_sequence(txn, writable, request));
  }

  if (pk_index) {
    if (auto done = persist_index_meta(txn, table.table_id, catalog.last_index_id, *pk_index);
        !done) {
      return unexpected(catalog_persistence_error(std::move(done).error()));
    }
  }

  const QualifiedName name = table.qualified_name();
  overlay.put_table(name, std::move(table));
  if (pk_index) {
    const QualifiedIndexName key = pk_index->qualified_name();
    overlay.put_index(key, std::move(*pk_index));
  }
  return {};
}

}  // namespace morvel::sql
