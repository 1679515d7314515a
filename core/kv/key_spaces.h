// The text-named key spaces the layers above keep in the store, one definition of each prefix:
// the SQL catalog's records, the sequences' states and the HNSW indexes' entries. The store
// itself gives them no meaning; the vector layer refuses user keys inside any of them.
#pragma once

#include <string_view>

namespace morvel {

// Every catalog record ("__catalog__/meta", "__catalog__/tables/…"; sql/catalog/catalog_keys.h).
inline constexpr std::string_view kCatalogKeySpace = "__catalog__/";
// One sequence's state per key: the prefix, then the sequence's name (sql/executor/ddl).
inline constexpr std::string_view kSequenceKeySpace = "__sequence__/";
// Every HNSW index entry: metadata, nodes and key map (core/vector/hnsw_persistence.h).
inline constexpr std::string_view kHnswKeySpace = "hnsw:";

}  // namespace morvel
