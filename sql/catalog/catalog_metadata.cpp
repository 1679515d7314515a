/*
 * Holds the out-of-line special members of the catalog records, the small builders and lookups for
 * index metadata, and the single instantiation of the column vector.
 */
#include "sql/catalog/catalog_metadata.h"

namespace morvel::sql {

ColumnMetadata::ColumnMetadata() = default;
MORVEL_DEFINE_COPY_AND_MOVE(ColumnMetadata);

TableMetadata::TableMetadata() = default;
MORVEL_DEFINE_COPY_AND_MOVE(TableMetadata);

IndexMetadata::IndexMetadata() = default;
MORVEL_DEFINE_COPY_AND_MOVE(IndexMetadata);

IndexMetadata IndexMetadata::make(uint32_t index_id, std::string name, std::string table,
                                  std::vector<std::string> columns) {
  IndexMetadata m;
  m.index_id = index_id;
  m.name = std::move(name);
  m.table = std::move(table);
  m.columns = std::move(columns);
  return m;
}

// Callable on an rvalue only, because it moves the object's own contents into the result.
IndexMetadata IndexMetadata::with_options(IndexOptionList new_options) && {
  options = std::move(new_options);
  return std::move(*this);
}

// The returned view points into `options` and must not outlive it.
std::optional<std::string_view> find_fts_format_version_option(const IndexOptionList& options) {
  for (const auto& [name, value] : options) {
    if (name == "fts_format_version") return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace morvel::sql

template class std::vector<morvel::sql::ColumnMetadata>;
