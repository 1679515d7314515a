#include "embedded/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "embedded/database_state.h"
#include "embedded/owned_session/transaction.h"

namespace morvel::embedded {
namespace {

sql::PersistedNamespaceMeta ns_record(std::string catalog, std::string ns, std::string comment) {
  return {std::move(ns), std::move(catalog), std::move(comment), std::nullopt};
}

TEST(DatabaseUpkeep, overlay_merge_orders_catalog_and_namespace_changes) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  db->state().catalog_records.catalogs["old"] = {"old", std::nullopt, std::nullopt};
  db->state().catalog_records.namespaces[{"old", "a"}] = ns_record("old", "a", "first");
  db->state().catalog_records.namespaces[{"main", "x"}] = ns_record("main", "x", "first");

  sql::CatalogOverlay overlay;
  // Dropping a catalog removes its namespaces, those created in the same transaction too.
  overlay.dropped_catalogs.insert("old");
  overlay.pending_namespaces[{"old", "b"}] = ns_record("old", "b", "new");
  // A namespace dropped and created again is present with its new record.
  overlay.dropped_namespaces.insert({"main", "x"});
  overlay.pending_namespaces[{"main", "x"}] = ns_record("main", "x", "second");
  overlay.pending_catalogs["fresh"] = {"fresh", std::nullopt, std::nullopt};
  {
    auto guard = *write_catalog(*db);
    db->apply_overlay(*guard, std::move(overlay));
  }
  const CatalogRecords& r = db->state().catalog_records;
  EXPECT_FALSE(r.catalogs.contains("old"));
  EXPECT_TRUE(r.catalogs.contains("fresh"));
  EXPECT_FALSE(r.namespaces.contains({"old", "a"}));
  EXPECT_FALSE(r.namespaces.contains({"old", "b"}));
  ASSERT_TRUE(r.namespaces.contains({"main", "x"}));
  EXPECT_EQ(r.namespaces.at({"main", "x"}).comment, "second");
}

TEST(DatabaseUpkeep, cache_resets_and_invalidations) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), false);
  db->invalidate_table_info_cache();
  db->invalidate_table_info_cache();
  EXPECT_EQ(db->state().catalog_generation.load(), 2u);
  // An absent vector cache stays absent; the HNSW cache is emptied.
  db->state().hnsw_cache.insert("i", std::make_shared<HnswIndex>(*HnswIndex::create(
                                         to_bytes("i"), HnswConfig{2, Metric::L2, 8, 32})));
  db->reset_vector_caches();
  EXPECT_EQ(db->state().hnsw_cache.get("i"), nullptr);
  EXPECT_FALSE(db->state().vector_cache.read_or_throw()->has_value());
  EXPECT_EQ(db->state().columnar, nullptr);
}

TEST(DatabaseUpkeep, every_name_map_hashes_under_its_own_seed) {
  // Seeds come from the system random source, one per map: equal seeds among these six maps
  // of two handles would mean a shared or fixed seed (chance 2^-64 per pair otherwise).
  std::vector<uint64_t> seeds;
  for (int i = 0; i < 2; ++i) {
    auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
    {
      auto guard = *read_catalog(*db);
      seeds.push_back(guard->tables().hash_function().seed);
      seeds.push_back(guard->indexes().hash_function().seed);
    }
    seeds.push_back(db->state().table_info_cache.read_or_throw()->hash_function().seed);
    db->state().vector_cache.write_or_throw()->emplace();
    seeds.push_back((*db->state().vector_cache.read_or_throw())->hash_function().seed);
    auto columnar = db->columnar_state();
    ASSERT_TRUE(columnar);
    seeds.push_back((*columnar)->tables.read_or_throw()->hash_function().seed);
  }
  std::sort(seeds.begin(), seeds.end());
  EXPECT_EQ(std::adjacent_find(seeds.begin(), seeds.end()), seeds.end());

  // A copy keeps its seed, so lookups in a copied catalog still find every name.
  const SeededTextHash h;
  const SeededTextHash copy = h;
  EXPECT_EQ(h("orders"), copy("orders"));
  SeededTextMap<int> m;
  m.emplace("orders", 1);
  const SeededTextMap<int> copied = m;
  EXPECT_EQ(copied.find(std::string_view("orders"))->second, 1);
}

TEST(DatabaseUpkeep, a_transaction_keeps_its_database_alive) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  std::weak_ptr<EmbeddedDatabase> weak = db;
  auto txn = db->begin(true);
  ASSERT_TRUE(txn);
  db.reset();
  EXPECT_FALSE(weak.expired());
  txn->reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace morvel::embedded
