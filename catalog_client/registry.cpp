/*
 * Keeps the catalog, namespace and table tree in memory and answers lookups from it, together with
 * a cache of resolved scan targets. A mutation steps the version counter, then passes a lambda to
 * mutate, which runs it under the tree's write lock and steps the counter again on success.
 * Listings and get_table copy entries out under the read lock. resolve_scan_table tries the cache
 * first and falls back to get_table; the shared counter tells it whether a cached entry may still
 * be used, so mutations never touch the cache.
 */
#include "catalog_client/registry.h"

#include <fmt/format.h>

#include <utility>

namespace morvel::catalog_client {
namespace {

using K = CatalogRegistryErrorKinds;

// Joins the names as they are, so "main", "sales", "orders" gives "main.sales.orders". A dot
// inside a name is not escaped, so the result serves as error text, while lookups use the three
// separate names.
std::string qualified_name(const std::string& catalog, const std::string& ns,
                           const std::string& table) {
  return fmt::format("{}.{}.{}", catalog, ns, table);
}

// Changes only the bytes a to z, independent of the locale; 'p' (112) becomes 112 - 97 + 65 = 80,
// 'P'. Other bytes, including those of multi-byte characters, pass through unchanged.
std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The lookups stop at the first missing level with that level's error.
template <class Tree>
auto find_catalog(Tree& tree, const std::string& catalog)
    -> CatalogResult<decltype(&tree.begin()->second)> {
  // The pointer returned leads into the map itself and is const when the tree is, so it may be
  // used only while the caller holds the tree's lock.
  auto it = tree.find(catalog);
  if (it == tree.end()) return unexpected(K::CatalogNotFound{catalog});
  return &it->second;
}

// Goes through find_catalog first, so a missing catalog is reported as such even if the namespace
// name is unknown too.
template <class Tree>
auto find_namespace(Tree& tree, const std::string& catalog, const std::string& ns)
    -> CatalogResult<decltype(&tree.begin()->second.namespaces.begin()->second)> {
  auto c = find_catalog(tree, catalog);
  if (!c) return unexpected(std::move(c).error());
  auto it = (*c)->namespaces.find(ns);
  if (it == (*c)->namespaces.end()) return unexpected(K::NamespaceNotFound{catalog, ns});
  return &it->second;
}

}  // namespace

size_t CatalogRegistry::CacheKeyHash::operator()(const CacheKey& k) const {
  std::hash<std::string> h;
  size_t v = h(k.catalog);
  // Multiplying before each xor makes the position of a name count, so swapping catalog and
  // namespace normally changes the hash. Collisions are harmless, as CacheKey's equality compares
  // all three names.
  v = v * 1000003u ^ h(k.ns);
  return v * 1000003u ^ h(k.table);
}

CatalogRegistry::CatalogRegistry()
    : tree_(LockMessage{"catalog lock poisoned"}), cache_(LockName{"scan resolution cache"}) {}

CatalogRegistry& CatalogRegistry::process() {
  static CatalogRegistry registry;
  return registry;
}

// Expects the caller to have stepped registry_version_ already; only the step after a successful
// change happens here. The change runs with the write lock held, so it must not call methods that
// take the tree's lock again.
template <class Change>
CatalogResult<void> CatalogRegistry::mutate(Change&& change) {
  if (hook_) hook_();
  auto guard = tree_.write();
  if (!guard) return unexpected(K::CatalogLockPoisoned{});
  auto applied = change(**guard);
  // Returning without the second step relies on a failing change leaving the tree as it was, so
  // each lambda finishes its checks before it modifies anything.
  if (!applied) return applied;
  // The step at the start alone is not enough: a resolution that read the counter after it
  // but looked the table up before this change would cache the old entry under the current
  // version. Stepping again while still holding the lock makes every such entry stale.
  registry_version_.fetch_add(1);
  return {};
}

CatalogResult<void> CatalogRegistry::create_catalog(const std::string& name) {
  registry_version_.fetch_add(1);
  return mutate([&](Tree& tree) -> CatalogResult<void> {
    if (tree.contains(name)) return unexpected(K::CatalogAlreadyExists{name});
    CatalogEntry entry;
    entry.name = name;
    tree.emplace(name, std::move(entry));
    return {};
  });
}

CatalogResult<void> CatalogRegistry::delete_catalog(const std::string& name) {
  registry_version_.fetch_add(1);
  return mutate([&](Tree& tree) -> CatalogResult<void> {
    // erase returns how many entries it removed, 0 or 1 here, so one call both tests for the name
    // and deletes it.
    if (tree.erase(name) == 0) return unexpected(K::CatalogNotFound{name});
    return {};
  });
}

CatalogResult<void> CatalogRegistry::create_namespace(const std::string& catalog,
                                                      const std::string& ns) {
  registry_version_.fetch_add(1);
  return mutate([&](Tree& tree) -> CatalogResult<void> {
    auto c = find_catalog(tree, catalog);
    if (!c) return unexpected(std::move(c).error());
    auto& namespaces = (*c)->namespaces;
    if (namespaces.contains(ns)) return unexpected(K::NamespaceAlreadyExists{catalog, ns});
    NamespaceEntry entry;
    entry.name = ns;
    entry.catalog_name = catalog;
    namespaces.emplace(ns, std::move(entry));
    return {};
  });
}

CatalogResult<void> CatalogRegistry::delete_namespace(const std::string& catalog,
                                                      const std::string& ns) {
  registry_version_.fetch_add(1);
  return mutate([&](Tree& tree) -> CatalogResult<void> {
    auto c = find_catalog(tree, catalog);
    if (!c) return unexpected(std::move(c).error());
    if ((*c)->namespaces.erase(ns) == 0) return unexpected(K::NamespaceNotFound{catalog, ns});
    return {};
  });
}

CatalogResult<void> CatalogRegistry::create_table(const std::string& catalog, const std::string& ns,
                                                  const std::string& table,
                                                  std::vector<CatalogColumn> columns,
                                                  std::optional<std::string> storage_location,
                                                  std::optional<std::string> data_source_format) {
  registry_version_.fetch_add(1);
  // The comparison is case-sensitive: "PARQUET" is refused, and an absent format passes. A refusal
  // returns before the lock is taken, but the version has already moved.
  if (data_source_format && *data_source_format != "parquet") {
    return unexpected(K::UnsupportedDataSourceFormat{*data_source_format});
  }
  return mutate([&](Tree& tree) -> CatalogResult<void> {
    auto n = find_namespace(tree, catalog, ns);
    if (!n) return unexpected(std::move(n).error());
    auto& tables = (*n)->tables;
    // Without this test emplace would leave an existing table in place and still look like a
    // success. It also comes before the arguments are moved into the new entry.
    if (tables.contains(table)) {
      return unexpected(K::TableAlreadyExists{qualified_name(catalog, ns, table)});
    }
    tables.emplace(table, TableEntry{.name = table,
                                     .catalog_name = catalog,
                                     .namespace_name = ns,
                                     .columns = std::move(columns),
                                     .storage_location = std::move(storage_location),
                                     .data_source_format = std::move(data_source_format)});
    return {};
  });
}

CatalogResult<void> CatalogRegistry::delete_table(const std::string& catalog, const std::string& ns,
                                                  const std::string& table) {
  registry_version_.fetch_add(1);
  return mutate([&](Tree& tree) -> CatalogResult<void> {
    auto n = find_namespace(tree, catalog, ns);
    if (!n) return unexpected(std::move(n).error());
    if ((*n)->tables.erase(table) == 0) {
      return unexpected(K::TableNotFound{qualified_name(catalog, ns, table)});
    }
    return {};
  });
}

CatalogResult<std::vector<CatalogSummary>> CatalogRegistry::list_catalogs() {
  auto guard = tree_.read();
  if (!guard) return unexpected(K::CatalogLockPoisoned{});
  std::vector<CatalogSummary> out;
  out.reserve((*guard)->size());
  // Builds each summary from the entry's own strings while the guard is alive; the map's order
  // makes the list ascending by name.
  for (const auto& [name, c] : **guard) out.push_back({c.name, c.comment, c.storage_root});
  return out;
}

CatalogResult<std::vector<NamespaceSummary>> CatalogRegistry::list_namespaces(
    const std::string& catalog) {
  auto guard = tree_.read();
  if (!guard) return unexpected(K::CatalogLockPoisoned{});
  auto c = find_catalog(**guard, catalog);
  if (!c) return unexpected(std::move(c).error());
  std::vector<NamespaceSummary> out;
  out.reserve((*c)->namespaces.size());
  for (const auto& [name, n] : (*c)->namespaces) {
    out.push_back({n.name, n.catalog_name, n.comment, n.storage_root});
  }
  return out;
}

CatalogResult<std::vector<TableEntry>> CatalogRegistry::list_tables(const std::string& catalog,
                                                                    const std::string& ns) {
  auto guard = tree_.read();
  if (!guard) return unexpected(K::CatalogLockPoisoned{});
  auto n = find_namespace(**guard, catalog, ns);
  if (!n) return unexpected(std::move(n).error());
  std::vector<TableEntry> out;
  out.reserve((*n)->tables.size());
  for (const auto& [name, t] : (*n)->tables) out.push_back(t);
  return out;
}

CatalogResult<TableEntry> CatalogRegistry::get_table(const std::string& catalog,
                                                     const std::string& ns,
                                                     const std::string& table) {
  auto guard = tree_.read();
  if (!guard) return unexpected(K::CatalogLockPoisoned{});
  auto n = find_namespace(**guard, catalog, ns);
  if (!n) return unexpected(std::move(n).error());
  auto it = (*n)->tables.find(table);
  if (it == (*n)->tables.end()) {
    return unexpected(K::TableNotFound{qualified_name(catalog, ns, table)});
  }
  // Copies the entry before the guard is released, so the caller's result is unaffected by later
  // mutations.
  return it->second;
}

CatalogResult<ScanTarget> CatalogRegistry::resolve_scan_table(const std::string& catalog,
                                                              const std::string& ns,
                                                              const std::string& table) {
  CacheKey key{catalog, ns, table};
  // Must be read before the table is looked up. Say it reads 5 after a deletion's first step and
  // still finds the table: the result is cached under 5, the applied deletion steps to 6, and the
  // next call sees the mismatch and looks again.
  const uint64_t version = registry_version_.load();
  {
    auto guard = cache_.read();
    if (guard) {
      auto it = (*guard)->find(key);
      // An entry from another version counts as a miss and stays until a successful lookup
      // overwrites it.
      if (it != (*guard)->end() && it->second.version == version) {
        return ScanTarget{it->second.data_source_format, it->second.storage_location};
      }
    }
  }
  auto entry = get_table(catalog, ns, table);
  if (!entry) return unexpected(std::move(entry).error());
  // A stored "parquet" and an absent format both come out as "PARQUET". Moving the location is
  // fine because entry is this call's own copy.
  ScanTarget target{ascii_upper(entry->data_source_format.value_or("PARQUET")),
                    std::move(entry->storage_location)};
  {
    // Stores the version read at the top rather than the current one, so a result overtaken by a
    // mutation is already stale when it lands. If the cache lock fails, the target is still
    // returned.
    auto guard = cache_.write();
    if (guard) {
      (**guard)[std::move(key)] =
          ScanResolution{target.data_source_format, target.storage_location, version};
    }
  }
  return target;
}

}  // namespace morvel::catalog_client
