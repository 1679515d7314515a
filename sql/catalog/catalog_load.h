// Loading the catalog when a database opens, and the one-time migration of the legacy
// layout (table and index keys without catalog and namespace parts).
#pragma once

#include <map>
#include <string>

#include "common/result.h"
#include "core/kv/kv_store.h"
#include "sql/catalog/catalog_overlay.h"
#include "sql/catalog/catalog_persistence_error.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/catalog_tree_codec.h"
#include "sql/catalog/sql_catalog.h"

namespace morvel::sql {

struct LoadedCatalog {
  SqlCatalog catalog;
  std::map<std::string, PersistedCatalogMeta> catalogs;
  std::map<NamespaceName, PersistedNamespaceMeta> namespaces;
};

// Reads the whole catalog through one read transaction (rolled back at the end). A legacy
// layout, or stored tables without a header, is migrated first and the load starts again.
// Every record that cannot be read fails the load; only temporary tables and indexes of
// tables that are not loaded are left out, and their ids still count.
Result<LoadedCatalog, CatalogStoreError> load_persisted_catalog(
    const KvStore& store, const CatalogTextChecks& checks = CatalogTextChecks::json_syntax());

// The catalog a database opens with. Every failure of the load is the open's failure; only a
// store holding no catalog entry at all opens with an empty catalog when the load reports a
// missing key (a store with tables never opens empty with its id counters at 0).
Result<LoadedCatalog, CatalogStoreError> load_catalog(
    const KvStore& store, const CatalogTextChecks& checks = CatalogTextChecks::json_syntax());

// Rewrites legacy table and index keys under their catalog and namespace (kinds kept), adds
// the default catalog and namespace records and writes a version-2 header whose counters are
// at least every stored id, all in one read-write transaction; on failure nothing changes.
Result<void, CatalogStoreError> migrate_legacy_catalog(const KvStore& store);

}  // namespace morvel::sql
