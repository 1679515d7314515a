/*
 * Translates storage refusals into the errors a user sees, and answers catalog questions for
 * data-changing statements: which table a name means, whether its rows can be changed here, and
 * how its indexes group. The two mappers named after violations pick out the refusals they know
 * and hand the rest to one shared fallback.
 */
#include "sql/executor/dml/dml_context.h"

#include <fmt/format.h>

namespace morvel::sql {
namespace {

ExecutorError map_other_storage_error(StorageError error) {
  // A conflict keeps its own error kind, so callers can tell it from other storage failures, which
  // are wrapped with their detail intact.
  if (error.is<StorageError::TransactionConflict>()) {
    return ExecutorError::TransactionConflict{};
  }
  return ExecutorError(std::move(error));
}

}  // namespace

ExecutorError map_not_null_violation(const TableMetadata& table, StorageError error) {
  if (const auto* null = error.get_if<StorageError::NullConstraintViolation>()) {
    return ConstraintViolation(ConstraintViolation::NotNull{null->column});
  }
  if (error.is<StorageError::PrimaryKeyViolation>()) {
    // A table recorded without a primary key gives an empty column list here.
    return ConstraintViolation(ConstraintViolation::PrimaryKey{
        table.primary_key.value_or(std::vector<std::string>{}), std::nullopt});
  }
  return map_other_storage_error(std::move(error));
}

ExecutorError map_unique_violation(const IndexMetadata& index, StorageError error) {
  if (error.is<StorageError::UniqueViolation>()) {
    if (index.name.starts_with("__pk_")) {
      return ConstraintViolation(ConstraintViolation::PrimaryKey{index.columns, std::nullopt});
    }
    return ConstraintViolation(
        ConstraintViolation::Unique{index.name, index.columns, std::nullopt});
  }
  return map_other_storage_error(std::move(error));
}

}  // namespace morvel::sql

namespace morvel::sql {

const TableMetadata* dml_lookup_table(const PlannerCatalog& catalog, std::string_view name) {
  if (catalog.overlay())
    return CatalogOverlay::lookup_table(catalog.committed(), name, *catalog.overlay());
  // Without an overlay the same lookup runs against an empty one, built once and shared by later
  // calls.
  static const CatalogOverlay kNoOverlay;
  return CatalogOverlay::lookup_table(catalog.committed(), name, kNoOverlay);
}

Result<void, ExecutorError> refuse_columnar_rows(const TableMetadata& table,
                                                 std::string_view statement) {
  if (table.storage_options.storage_type != StorageType::Columnar) return {};
  return unexpected(ExecutorError::UnsupportedOperation{
      fmt::format("{} is not supported on columnar tables", statement)});
}

TableIndexes table_indexes_by_method(const PlannerCatalog& catalog, const TableMetadata& table) {
  TableIndexes out;
  for (const IndexMetadata* index : catalog.indexes_for_table(table.name)) {
    // An index recorded without a method counts as a B-tree.
    switch (index->method.value_or(IndexMethod::BTree)) {
      case IndexMethod::BTree:
        out.btree.emplace_back(*index);
        break;
      case IndexMethod::Fts:
        out.fts.emplace_back(*index);
        break;
      case IndexMethod::Hnsw:
        out.hnsw.push_back(*index);
        break;
    }
  }
  return out;
}

bool index_key_has_null(const IndexMetadata& index, std::span<const SqlValue> values) {
  for (uint64_t c : index.column_indices) {
    // The bounds test must come first, since a short row has no value to read. With column_indices
    // {0, 3} and a row of three values, 3 >= 3 makes the key count as holding a NULL.
    if (c >= values.size() || values[c].is_null()) return true;
  }
  return false;
}

}  // namespace morvel::sql
