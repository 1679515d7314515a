// The catalog's records of tables, views, columns and indexes, and the qualified name of a
// table. Plain values; the committed catalog (sql_catalog.h) owns one copy of each.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/out_of_line_members.h"
#include "sql/ast/ddl.h"
#include "sql/values/resolved_type.h"

namespace morvel::sql {

// (catalog, namespace, name) of a table or view; equal when every part is byte-equal.
struct QualifiedName {
  std::string catalog;
  std::string ns;
  std::string name;

  static QualifiedName make(std::string_view catalog, std::string_view ns, std::string_view name) {
    return QualifiedName{std::string(catalog), std::string(ns), std::string(name)};
  }
  friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
  friend auto operator<=>(const QualifiedName&, const QualifiedName&) = default;
};

// (catalog, namespace, table, index) of an index; `table` is the indexed table's own name.
struct QualifiedIndexName {
  std::string catalog;
  std::string ns;
  std::string table;
  std::string name;

  static QualifiedIndexName make(std::string_view catalog, std::string_view ns,
                                 std::string_view table, std::string_view name) {
    return QualifiedIndexName{std::string(catalog), std::string(ns), std::string(table),
                              std::string(name)};
  }
  friend bool operator==(const QualifiedIndexName&, const QualifiedIndexName&) = default;
  friend auto operator<=>(const QualifiedIndexName&, const QualifiedIndexName&) = default;
};

enum class TableType : uint8_t { Managed = 0, External = 1, Temporary = 2, View = 3 };
enum class DataSourceFormat : uint8_t { Morvel = 0, Parquet = 1, Delta = 2 };
enum class StorageType : uint8_t { Row = 0, Columnar = 1 };
enum class CompressionType : uint8_t { None = 0, Lz4 = 1, Zstd = 2 };
enum class RowIdMode : uint8_t { None = 0, Direct = 1 };
// BTree 0, Hnsw 1, Fts 2: the numbers stored in index records.
using IndexMethod = ast::IndexMethod;

struct StorageOptions {
  StorageType storage_type = StorageType::Row;
  CompressionType compression = CompressionType::Lz4;
  uint32_t row_group_size = 100000;
  RowIdMode row_id_mode = RowIdMode::Direct;
  friend bool operator==(const StorageOptions&, const StorageOptions&) = default;
};

// The options with which a column's generated sequence is created.
using CatalogSequenceOptions = ast::SequenceOptions;

// One column. The DEFAULT expression is held in its stored text form (the JSON form of the
// syntax tree); the tree is built from it, and turned into it, by the registered tree codec
// (catalog_tree_codec.h), so the catalog keeps and persists the text unchanged.
struct ColumnMetadata {
  std::string name;
  ResolvedType data_type;
  bool not_null = false;
  bool primary_key = false;
  bool unique = false;
  std::optional<std::string> default_json;
  std::optional<std::string> generated_sequence;
  std::optional<CatalogSequenceOptions> generated_sequence_options;

  ColumnMetadata();
  MORVEL_DECLARE_COPY_AND_MOVE(ColumnMetadata);
  friend bool operator==(const ColumnMetadata&, const ColumnMetadata&) = default;
};

// One table or view. A column's position in `columns` is its position in every stored row.
struct TableMetadata {
  uint32_t table_id = 0;
  std::string name;
  std::string catalog_name = "default";
  std::string namespace_name = "default";
  TableType table_type = TableType::Managed;
  DataSourceFormat data_source_format = DataSourceFormat::Morvel;
  std::vector<ColumnMetadata> columns;
  std::optional<std::vector<std::string>> primary_key;
  // The table-level constraints as the JSON text of their list (an array); absent when the
  // table has none. Stored in the record's properties, never in `properties` itself.
  std::optional<std::string> constraints_json;
  StorageOptions storage_options;
  std::optional<std::string> storage_location;
  std::optional<std::string> comment;
  std::unordered_map<std::string, std::string> properties;

  TableMetadata();
  MORVEL_DECLARE_COPY_AND_MOVE(TableMetadata);
  friend bool operator==(const TableMetadata&, const TableMetadata&) = default;
  QualifiedName qualified_name() const { return QualifiedName{catalog_name, namespace_name, name}; }
};

using IndexOptionList = std::vector<std::pair<std::string, std::string>>;

// One secondary index; `column_indices` are the positions of `columns` in the table's rows.
struct IndexMetadata {
  uint32_t index_id = 0;
  std::string name;
  std::string catalog_name = "default";
  std::string namespace_name = "default";
  std::string table;
  std::vector<std::string> columns;
  std::vector<uint64_t> column_indices;
  bool unique = false;
  std::optional<IndexMethod> method;
  IndexOptionList options;

  IndexMetadata();
  MORVEL_DECLARE_COPY_AND_MOVE(IndexMetadata);
  friend bool operator==(const IndexMetadata&, const IndexMetadata&) = default;
  QualifiedIndexName qualified_name() const {
    return QualifiedIndexName{catalog_name, namespace_name, table, name};
  }

  // A new index over `table`: catalog and namespace "default", no column positions, not unique,
  // no method, no options.
  static IndexMetadata make(uint32_t index_id, std::string name, std::string table,
                            std::vector<std::string> columns);

  // Replaces the options (in the order CREATE INDEX wrote them) and returns the metadata.
  IndexMetadata with_options(IndexOptionList new_options) &&;
};

// The value of the first option named exactly "fts_format_version" (case-sensitive), if any.
std::optional<std::string_view> find_fts_format_version_option(const IndexOptionList& options);

}  // namespace morvel::sql

// Instantiated once, in catalog_metadata.cpp (as for the records' own special members).
extern template class std::vector<morvel::sql::ColumnMetadata>;
