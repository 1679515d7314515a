// Keys of the catalog's entries in the key-value store: a fixed prefix, then the names as
// their UTF-8 bytes joined by "/". The layout has no escaping, so DDL refuses names that
// would not read back (check_catalog_name).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "core/kv/key_spaces.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/catalog/catalog_persistence_error.h"

namespace morvel::sql {

inline constexpr std::string_view kCatalogHeaderKey = "__catalog__/meta";
inline constexpr std::string_view kCatalogsPrefix = "__catalog__/catalogs/";
inline constexpr std::string_view kNamespacesPrefix = "__catalog__/namespaces/";
inline constexpr std::string_view kTablesPrefix = "__catalog__/tables/";
inline constexpr std::string_view kIndexesPrefix = "__catalog__/indexes/";
inline constexpr std::string_view kSequencePrefix = kSequenceKeySpace;

Bytes catalog_key(std::string_view catalog);
Bytes namespace_key(std::string_view catalog, std::string_view ns);
Bytes table_meta_key(std::string_view catalog, std::string_view ns, std::string_view table);
Bytes index_meta_key(std::string_view catalog, std::string_view ns, std::string_view table,
                     std::string_view index);
inline Bytes table_meta_key(const QualifiedName& q) {
  return table_meta_key(q.catalog, q.ns, q.name);
}
inline Bytes index_meta_key(const QualifiedIndexName& q) {
  return index_meta_key(q.catalog, q.ns, q.table, q.name);
}
// The prefix of every index key of one table ("…/indexes/c/n/t/").
Bytes table_index_prefix(std::string_view catalog, std::string_view ns, std::string_view table);

// The key's bytes after `prefix` as text. InvalidKey with the whole key as its decimal byte
// list ("[95, 255]") when the key lacks the prefix or the rest is not UTF-8.
Result<std::string, CatalogStoreError> strip_catalog_key_prefix(ByteView prefix, ByteView key);
Result<std::array<std::string, 2>, CatalogStoreError> parse_namespace_key(std::string_view rest);
Result<QualifiedName, CatalogStoreError> parse_table_meta_key(std::string_view rest);
Result<QualifiedIndexName, CatalogStoreError> parse_index_meta_key(std::string_view rest);

// "[b0, b1, …]" in decimal.
std::string decimal_byte_list(ByteView bytes);

// Why `name` cannot name a catalog object (empty, holding "/" or a control character), as
// "invalid catalog name '…': …"; nothing when it can. `what` is "table", "index", ….
std::optional<std::string> check_catalog_name(std::string_view what, std::string_view name);

}  // namespace morvel::sql
