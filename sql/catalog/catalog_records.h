// The binary records stored under the catalog keys: the 12-byte header, catalog, namespace,
// table and index records, with the older table and index layouts still read (never
// written). Decoders never reserve memory for a stored count as such.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/binary_records.h"
#include "common/bytes.h"
#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/catalog/catalog_persistence_error.h"

namespace morvel::sql {

inline constexpr uint32_t kCatalogLayoutVersion = 2;
// Deepest column type a record may hold (arrays of maps of structs …).
inline constexpr int kMaxPersistedTypeDepth = 256;

// The record's properties that carry metadata fields rather than user properties.
inline constexpr std::string_view kConstraintsProperty = "morvel.relational.constraints";
// The DEFAULT expressions, a JSON object from column name to the expression's JSON form.
inline constexpr std::string_view kColumnDefaultsProperty = "morvel.column.defaults";
inline constexpr std::string_view kViewDefinitionProperty = "morvel.view.definition";
inline constexpr std::string_view kViewDependenciesProperty = "morvel.view.dependencies";

struct PersistedCatalogHeader {
  uint32_t version = kCatalogLayoutVersion;
  uint32_t last_table_id = 0;
  uint32_t last_index_id = 0;
};

struct PersistedCatalogMeta {
  std::string name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
  friend bool operator==(const PersistedCatalogMeta&, const PersistedCatalogMeta&) = default;
};

struct PersistedNamespaceMeta {
  std::string name;
  std::string catalog_name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
  friend bool operator==(const PersistedNamespaceMeta&, const PersistedNamespaceMeta&) = default;

  Bytes encode() const;
  static Result<PersistedNamespaceMeta, CatalogStoreError> decode(ByteView bytes);
};

struct PersistedColumnMeta {
  std::string name;
  ResolvedType data_type;
  bool not_null = false;
  bool primary_key = false;
  bool unique = false;
  std::optional<std::string> generated_sequence;
  std::optional<CatalogSequenceOptions> generated_sequence_options;
  friend bool operator==(const PersistedColumnMeta&, const PersistedColumnMeta&) = default;
};

struct PersistedTableMeta {
  uint32_t table_id = 0;
  std::string name;
  std::string catalog_name = "default";
  std::string namespace_name = "default";
  TableType table_type = TableType::Managed;
  DataSourceFormat data_source_format = DataSourceFormat::Morvel;
  std::vector<PersistedColumnMeta> columns;
  std::optional<std::vector<std::string>> primary_key;
  StorageOptions storage_options;
  std::optional<std::string> storage_location;
  std::optional<std::string> comment;
  // Written in this order; on reading a repeated key replaces the earlier entry.
  std::vector<std::pair<std::string, std::string>> properties;

  size_t encoded_size() const;
  Bytes encode() const;
  // The current layout, or the older five-field one when the current ends early.
  static Result<PersistedTableMeta, CatalogStoreError> decode(ByteView bytes);
};

struct PersistedIndexMeta {
  uint32_t index_id = 0;
  std::string name;
  std::string table;
  std::vector<std::string> columns;
  std::vector<uint64_t> column_indices;
  bool unique = false;
  std::optional<IndexMethod> method;
  IndexOptionList options;
  std::string catalog_name = "default";
  std::string namespace_name = "default";

  static PersistedIndexMeta from_index(const IndexMetadata& index);
  IndexMetadata to_index() &&;
  size_t encoded_size() const;
  Bytes encode() const;
  // The current layout, or the older eight-field one when the current ends early.
  static Result<PersistedIndexMeta, CatalogStoreError> decode(ByteView bytes);
};

Bytes encode_catalog_header(uint32_t version, uint32_t last_table_id, uint32_t last_index_id);
// Serialize "io error: unexpected end of file" below 12 bytes; bytes after 12 are ignored.
Result<PersistedCatalogHeader, CatalogStoreError> decode_catalog_header(ByteView bytes);

Bytes encode_catalog_record(const PersistedCatalogMeta& meta);
Result<PersistedCatalogMeta, CatalogStoreError> decode_catalog_record(ByteView bytes);

// PersistedType: the column type under its stored variant numbers.
size_t persisted_type_encoded_size(const ResolvedType& type);
void encode_persisted_type(BinaryWriter& w, const ResolvedType& type);
BinaryResult<ResolvedType> decode_persisted_type(BinaryReader& r, int depth = 0);

}  // namespace morvel::sql
