// CatalogRegistry: the process-wide, in-memory tree of catalogs, namespaces and tables behind
// the static Catalog methods, and the cache that turns a table's three names into the format
// and storage location a scan or write needs. Nothing here is ever persisted, touches a file or
// the database engine, or calls into Python; the Python layer validates names before calling.
//
// Locks: the registry lock ("catalog lock poisoned" once a writer failed inside it) guards the
// whole tree; the scan-resolution cache has its own lock. The two are never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog_client/registry_error.h"
#include "common/poison_lock.h"
#include "common/writer_preferring_lock.h"

namespace morvel::catalog_client {

// One column of a table definition, stored as given and never interpreted.
struct CatalogColumn {
  std::string name;
  std::string type_name;
  uint64_t position = 0;
  bool nullable = true;
  std::optional<std::string> comment;
  bool operator==(const CatalogColumn&) const = default;
};

struct TableEntry {
  std::string name;
  std::string catalog_name;
  std::string namespace_name;
  std::vector<CatalogColumn> columns;
  std::optional<std::string> storage_location;
  std::optional<std::string> data_source_format;
};

// Maps are keyed by the names' bytes: std::string orders byte-wise (unsigned), a proper prefix
// first, so "A" < "B" < "a" < "a_1" < "b".
struct NamespaceEntry {
  std::string name;
  std::string catalog_name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
  std::map<std::string, TableEntry> tables;
};

struct CatalogEntry {
  std::string name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
  std::map<std::string, NamespaceEntry> namespaces;
};

// Listing copies: the entries' own fields, never their children.
struct CatalogSummary {
  std::string name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
};
struct NamespaceSummary {
  std::string name;
  std::string catalog_name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
};

// What a scan or write of a table reads: the format in upper case ("PARQUET" when the table
// has none) and the storage location, which may be absent.
struct ScanTarget {
  std::string data_source_format;
  std::optional<std::string> storage_location;
  bool operator==(const ScanTarget&) const = default;
};

// All methods are thread-safe and hand out deep copies owned by the caller. Errors are checked
// in a fixed order (format, lock, catalog, namespace, table) and the first failure decides.
class CatalogRegistry {
 public:
  CatalogRegistry();
  CatalogRegistry(const CatalogRegistry&) = delete;
  CatalogRegistry& operator=(const CatalogRegistry&) = delete;

  // The one registry of the process, created empty on first use (concurrent first callers
  // wait for it) and never torn down.
  static CatalogRegistry& process();

  // Mutations. Each counts as a change for the resolution cache even when it fails.
  CatalogResult<void> create_catalog(const std::string& name);
  // Removes the catalog with everything in it; no emptiness check.
  CatalogResult<void> delete_catalog(const std::string& name);
  CatalogResult<void> create_namespace(const std::string& catalog, const std::string& ns);
  // Removes the namespace with its tables; no emptiness check.
  CatalogResult<void> delete_namespace(const std::string& catalog, const std::string& ns);
  // A format, when given, must be exactly "parquet"; that check runs before any other.
  CatalogResult<void> create_table(const std::string& catalog, const std::string& ns,
                                   const std::string& table, std::vector<CatalogColumn> columns,
                                   std::optional<std::string> storage_location,
                                   std::optional<std::string> data_source_format);
  CatalogResult<void> delete_table(const std::string& catalog, const std::string& ns,
                                   const std::string& table);

  // Reads, ascending by name.
  CatalogResult<std::vector<CatalogSummary>> list_catalogs();
  CatalogResult<std::vector<NamespaceSummary>> list_namespaces(const std::string& catalog);
  CatalogResult<std::vector<TableEntry>> list_tables(const std::string& catalog,
                                                     const std::string& ns);
  CatalogResult<TableEntry> get_table(const std::string& catalog, const std::string& ns,
                                      const std::string& table);

  // The table's scan target, served from the cache while no mutation has started since the
  // entry was computed. A failed lookup is returned unchanged and cached nowhere. A poisoned
  // cache is bypassed silently. Takes at most one of the two locks at a time.
  CatalogResult<ScanTarget> resolve_scan_table(const std::string& catalog, const std::string& ns,
                                               const std::string& table);

  // Only grows: one step as every mutation starts, one more once a change is applied.
  uint64_t registry_version() const { return registry_version_.load(); }

  // Tests only: runs inside every mutation after its first version step, before the registry
  // lock is taken. Set while no other thread uses the registry.
  void set_before_write_lock_hook(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  struct CacheKey {
    std::string catalog, ns, table;
    bool operator==(const CacheKey&) const = default;
  };
  struct CacheKeyHash {
    size_t operator()(const CacheKey& k) const;
  };
  struct ScanResolution {
    std::string data_source_format;
    std::optional<std::string> storage_location;
    uint64_t version = 0;
  };
  using Tree = std::map<std::string, CatalogEntry>;
  using Cache = std::unordered_map<CacheKey, ScanResolution, CacheKeyHash>;

  // The steps every mutation shares: version step, hook, write lock, `change` (which returns
  // whether it applied a change), then a second version step under the lock when it did.
  template <class Change>
  CatalogResult<void> mutate(Change&& change);

  std::atomic<uint64_t> registry_version_{0};
  // Listings and copies run with the interpreter lock released, so reads can be steady; a
  // waiting mutation goes in before readers that come after it.
  RwLock<Tree, WriterPreferringLock> tree_;
  RwLock<Cache> cache_;
  std::function<void()> hook_;
};

}  // namespace morvel::catalog_client
