/*
 * Builds databases over a key-value store and keeps their committed catalog, the records beside it
 * and the caches drawn from it in step. The open functions go through create, which fills the
 * shared DatabaseState; open and open_in_memory then load the catalog from the store. Later
 * changes arrive through apply_overlay, which moves the statement cache's epoch on, and
 * journal_index_tables uses that epoch to tell whether its map is still current.
 */
#include "embedded/database.h"

#include <cstdlib>

#include "core/lsm/store_open.h"
#include "embedded/database_state.h"
#include "sql/catalog/catalog_load.h"
#include "sql/catalog/stored_trees.h"

namespace morvel::embedded {

EmbeddedDatabase::EmbeddedDatabase(KvStore store)
    : state_(std::make_unique<DatabaseState>(std::move(store))) {}

// Defaulted here, where database_state.h is included, because destroying state_ needs
// DatabaseState to be a complete type.
EmbeddedDatabase::~EmbeddedDatabase() = default;

const KvStore& EmbeddedDatabase::kv_store() const { return state_->store; }

bool EmbeddedDatabase::is_in_memory() const { return state_->in_memory; }

// Sets up state only and does not read the catalog; callers that need stored tables run
// load_catalog afterwards. The columnar state exists only when in_memory is true, which
// columnar_state relies on.
std::shared_ptr<EmbeddedDatabase> EmbeddedDatabase::create(KvStore store, bool in_memory,
                                                           std::optional<uint64_t> memory_limit,
                                                           OpenSettings settings) {
  auto db = std::make_shared<EmbeddedDatabase>(std::move(store));
  if (in_memory) db->state().columnar = std::make_unique<InMemoryColumnarState>(memory_limit);
  db->state().in_memory = in_memory;
  db->state().open_settings = settings;
  // The limit is not divided: a limit of 1000 gives 1000 to a sort and 1000 to the query's sorts.
  // Without one, the defaults of sort_options stay.
  if (memory_limit) {
    db->state().sort_options.memory_limit = *memory_limit;
    db->state().sort_options.query_memory_limit = *memory_limit;
  }
  db->state().copy_policy =
      sql::CopyPathPolicy::from_allowed_dirs(std::getenv("MORVEL_COPY_ALLOWED_DIRS"));
  return db;
}

EmbeddedResult<std::shared_ptr<EmbeddedDatabase>> EmbeddedDatabase::open(
    const std::filesystem::path& path) {
  KvStore store = MORVEL_TRY(open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{path, {}}}));
  std::shared_ptr<EmbeddedDatabase> db = create(std::move(store), false);
  db->state().sort_options.spill.spill_dir = path / "spill";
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

// The returned guard carries the lock, so the catalog stays locked until the caller lets the guard
// go.
EmbeddedResult<sql::SharedSqlCatalog::WriteGuard> write_catalog(EmbeddedDatabase& db) {
  auto guard = db.state().catalog.write();
  if (!guard) return unexpected(EmbeddedError::CatalogLockPoisoned{});
  return std::move(*guard);
}

EmbeddedResult<sql::SharedSqlCatalog::ReadGuard> read_catalog(EmbeddedDatabase& db) {
  auto guard = db.state().catalog.read();
  if (!guard) return unexpected(EmbeddedError::CatalogLockPoisoned{});
  return std::move(*guard);
}

// Loading finishes before the write lock is taken, so a failed load leaves the present catalog and
// records untouched.
EmbeddedResult<void> EmbeddedDatabase::load_catalog() {
  auto loaded = sql::load_catalog(state_->store, sql::ast::stored_tree_checks());
  if (!loaded) {
    return unexpected(sql::SqlError::from_catalog_persistence_error(std::move(loaded).error()));
  }
  auto guard = MORVEL_TRY(write_catalog(*this));
  *guard = std::move(loaded->catalog);
  // Done while the guard is still held, so no reader can pair the new catalog with the old epoch.
  state_->statement_cache.invalidate();
  state_->catalog_records.catalogs = std::move(loaded->catalogs);
  state_->catalog_records.namespaces = std::move(loaded->namespaces);
  return {};
}

void EmbeddedDatabase::apply_overlay(sql::SqlCatalog& committed, sql::CatalogOverlay overlay) {
  CatalogRecords& records = state_->catalog_records;
  for (auto& [name, meta] : overlay.pending_catalogs) records.catalogs.insert_or_assign(name, meta);
  // Drops come before inserts, so a namespace dropped and created again in one overlay survives.
  for (const auto& ns : overlay.dropped_namespaces) records.namespaces.erase(ns);
  for (auto& [ns, meta] : overlay.pending_namespaces) records.namespaces.insert_or_assign(ns, meta);
  for (const std::string& name : overlay.dropped_catalogs) {
    records.catalogs.erase(name);
    // Namespace keys are pairs led by the catalog name: dropping "a" removes ("a", "x") and leaves
    // ("b", "x").
    std::erase_if(records.namespaces, [&](const auto& entry) { return entry.first.first == name; });
  }
  // Tested before the overlay is moved from below; an empty overlay keeps the cached statements.
  if (!overlay.empty()) state_->statement_cache.invalidate();
  sql::apply_catalog_overlay(committed, std::move(overlay));
}

void EmbeddedDatabase::invalidate_table_info_cache() {
  state_->catalog_generation.fetch_add(1, std::memory_order_seq_cst);
  state_->statement_cache.invalidate();
  auto cache = state_->table_info_cache.write_or_throw();
  cache->clear();
}

std::shared_ptr<const std::map<uint32_t, uint32_t>> EmbeddedDatabase::journal_index_tables(
    const sql::SqlCatalog& committed) {
  // Every change of the committed catalog moves the epoch on while holding the catalog for
  // writing, and the caller holds it for reading: the epoch read here names this catalog.
  const uint64_t epoch = state_->statement_cache.epoch();
  {
    std::lock_guard lock(state_->index_tables_mutex);
    if (state_->index_tables && state_->index_tables_epoch == epoch) return state_->index_tables;
  }
  // Built without the mutex, so two callers may both build at one epoch; their maps are equal and
  // the later one is kept. Indexes whose table is not found are left out.
  auto made = std::make_shared<std::map<uint32_t, uint32_t>>();
  for (const auto& [name, index] : committed.indexes()) {
    if (const sql::TableMetadata* table = committed.find_table(index.table)) {
      made->emplace(index.index_id, table->table_id);
    }
  }
  std::lock_guard lock(state_->index_tables_mutex);
  state_->index_tables_epoch = epoch;
  // Replaces the pointer, not the map, so callers holding an earlier map can go on reading it.
  state_->index_tables = made;
  return made;
}

void EmbeddedDatabase::reset_vector_caches() {
  // hnsw_cache has its own lock; it is emptied before the vector cache is taken.
  state_->hnsw_cache.clear();
  auto vectors = state_->vector_cache.write_or_throw();
  vectors->reset();
}

// The pointer is borrowed from the database's state and must not outlive it; a database on disk
// gets the error.
EmbeddedResult<InMemoryColumnarState*> EmbeddedDatabase::columnar_state() {
  if (!state_->columnar) return unexpected(EmbeddedError::NotInMemoryColumnarMode{});
  return state_->columnar.get();
}

}  // namespace morvel::embedded
