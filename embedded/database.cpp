#include "embedded/database.h"

#include <cstdlib>

#include "core/lsm/store_open.h"
#include "sql/catalog/catalog_load.h"
#include "sql/catalog/stored_trees.h"

namespace morvel::embedded {

std::shared_ptr<EmbeddedDatabase> EmbeddedDatabase::create(KvStore store, bool in_memory,
                                                           std::optional<uint64_t> memory_limit,
                                                           OpenSettings settings) {
  auto db = std::make_shared<EmbeddedDatabase>(std::move(store));
  if (in_memory) db->columnar = std::make_unique<InMemoryColumnarState>(memory_limit);
  db->in_memory = in_memory;
  db->open_settings = settings;
  if (memory_limit) {
    db->sort_options.memory_limit = *memory_limit;
    db->sort_options.query_memory_limit = *memory_limit;
  }
  db->copy_policy = sql::CopyPathPolicy::from_allowed_dirs(std::getenv("MORVEL_COPY_ALLOWED_DIRS"));
  return db;
}

EmbeddedResult<std::shared_ptr<EmbeddedDatabase>> EmbeddedDatabase::open(
    const std::filesystem::path& path) {
  KvStore store = MORVEL_TRY(open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{path, {}}}));
  std::shared_ptr<EmbeddedDatabase> db = create(std::move(store), false);
  db->sort_options.spill.spill_dir = path / "spill";
  MORVEL_TRY_VOID(db->load_catalog());
  return db;
}

EmbeddedResult<std::shared_ptr<EmbeddedDatabase>> EmbeddedDatabase::open_in_memory() {
  std::shared_ptr<EmbeddedDatabase> db = create(KvStore::in_memory(), true);
  MORVEL_TRY_VOID(db->load_catalog());
  return db;
}

std::shared_ptr<EmbeddedDatabase> EmbeddedDatabase::open_with_config(
    std::optional<uint64_t> memory_limit) {
  return create(KvStore::in_memory(memory_limit), true, memory_limit);
}

EmbeddedResult<sql::SharedSqlCatalog::WriteGuard> write_catalog(EmbeddedDatabase& db) {
  auto guard = db.catalog.write();
  if (!guard) return unexpected(EmbeddedError::CatalogLockPoisoned{});
  return std::move(*guard);
}

EmbeddedResult<sql::SharedSqlCatalog::ReadGuard> read_catalog(EmbeddedDatabase& db) {
  auto guard = db.catalog.read();
  if (!guard) return unexpected(EmbeddedError::CatalogLockPoisoned{});
  return std::move(*guard);
}

EmbeddedResult<void> EmbeddedDatabase::load_catalog() {
  auto loaded = sql::load_catalog(store, sql::ast::stored_tree_checks());
  if (!loaded) {
    return unexpected(sql::SqlError::from_catalog_persistence_error(std::move(loaded).error()));
  }
  auto guard = MORVEL_TRY(write_catalog(*this));
  *guard = std::move(loaded->catalog);
  catalog_records.catalogs = std::move(loaded->catalogs);
  catalog_records.namespaces = std::move(loaded->namespaces);
  return {};
}

void EmbeddedDatabase::apply_overlay(sql::SqlCatalog& committed, sql::CatalogOverlay overlay) {
  CatalogRecords& records = catalog_records;
  for (auto& [name, meta] : overlay.pending_catalogs) records.catalogs.insert_or_assign(name, meta);
  for (const auto& ns : overlay.dropped_namespaces) records.namespaces.erase(ns);
  for (auto& [ns, meta] : overlay.pending_namespaces) records.namespaces.insert_or_assign(ns, meta);
  for (const std::string& name : overlay.dropped_catalogs) {
    records.catalogs.erase(name);
    std::erase_if(records.namespaces, [&](const auto& entry) { return entry.first.first == name; });
  }
  sql::apply_catalog_overlay(committed, std::move(overlay));
}

void EmbeddedDatabase::invalidate_table_info_cache() {
  catalog_generation.fetch_add(1, std::memory_order_seq_cst);
  auto cache = table_info_cache.write_or_throw();
  cache->clear();
}

void EmbeddedDatabase::reset_vector_caches() {
  // hnsw_cache has its own lock; it is emptied before the vector cache is taken.
  hnsw_cache.clear();
  auto vectors = vector_cache.write_or_throw();
  vectors->reset();
}

EmbeddedResult<InMemoryColumnarState*> EmbeddedDatabase::columnar_state() {
  if (!columnar) return unexpected(EmbeddedError::NotInMemoryColumnarMode{});
  return columnar.get();
}

}  // namespace morvel::embedded
