// Catalog costs: a table record encoded and decoded, the whole catalog loaded at open from a
// store holding N tables (each with 8 columns and a primary-key index), and one CREATE TABLE
// committed into a catalog of N tables (which should not grow with N).
#include <benchmark/benchmark.h>

#include "sql/catalog/catalog_load.h"
#include "sql/catalog/catalog_persistence.h"
#include "sql/catalog/catalog_tree_codec.h"

namespace morvel::sql {
namespace {

// Builds synthetic table metadata and times it through the record codec, the catalog loader and
// the commit path. The load and create benchmarks fill a fresh in-memory store and catalog through
// add_table before their timed loops; the codec benchmarks need no store. The store and the
// catalog must stay paired, since ids are drawn from the catalog while the commit's transaction
// comes from the store.
TableMetadata make_table(uint32_t id, std::string name) {
  TableMetadata t;
  t.table_id = id;
  t.name = std::move(name);
  const ResolvedType types[] = {ResolvedType::big_int(), ResolvedType::text(),
                                ResolvedType::decimal(12, 2),
                                ResolvedType::simple(ResolvedType::Kind::Timestamp)};
  for (int c = 0; c < 8; ++c) {
    ColumnMetadata col;
    col.name = "column_" + std::to_string(c);
    // Four types cycle over eight columns, so columns 0 and 4 are big integers and 3 and 7
    // timestamps.
    col.data_type = types[c % 4];
    col.not_null = c == 0;
    col.primary_key = c == 0;
    t.columns.push_back(std::move(col));
  }
  t.primary_key = std::vector<std::string>{"column_0"};
  return t;
}

void add_table(KvStore& store, SqlCatalog& catalog, const std::string& name) {
  CatalogOverlay tx;
  TableMetadata t = make_table(*catalog.next_table_id(), name);
  IndexMetadata pk =
      IndexMetadata::make(*catalog.next_index_id(), "__pk_" + name, name, {"column_0"});
  // Position of column_0 in the table's column list; it must agree with the key name given above.
  pk.column_indices = {0};
  pk.unique = true;
  tx.put_table(t.qualified_name(), std::move(t));
  tx.put_index(pk.qualified_name(), std::move(pk));
  // Table and index go into one overlay and one transaction. A failed commit aborts, as later
  // figures would otherwise count tables that do not exist.
  if (!commit_catalog_changes(store.begin(TxnMode::ReadWrite), catalog, std::move(tx))) {
    std::abort();
  }
}

void BM_TableRecordEncode(benchmark::State& state) {
  // Conversion to the persisted form stays outside the loop, so only encode is timed.
  const PersistedTableMeta record = constraints_to_json(make_table(1, "orders"));
  for (auto _ : state) {
    Bytes b = record.encode();
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_TableRecordEncode);

void BM_TableRecordDecode(benchmark::State& state) {
  const Bytes b = constraints_to_json(make_table(1, "orders")).encode();
  for (auto _ : state) {
    auto r = PersistedTableMeta::decode(b);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TableRecordDecode);

void BM_LoadCatalog(benchmark::State& state) {
  KvStore store = KvStore::in_memory();
  SqlCatalog catalog;
  for (int64_t i = 0; i < state.range(0); ++i) add_table(store, catalog, "t" + std::to_string(i));
  for (auto _ : state) {
    auto loaded = load_catalog(store);
    if (!loaded) std::abort();
    benchmark::DoNotOptimize(loaded);
  }
  // Counts tables, not loads: 5 iterations over 1000 tables report 5000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadCatalog)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CreateTableCommit(benchmark::State& state) {
  KvStore store = KvStore::in_memory();
  SqlCatalog catalog;
  for (int64_t i = 0; i < state.range(0); ++i) add_table(store, catalog, "t" + std::to_string(i));
  int64_t n = 0;
  // Each iteration leaves its table behind, so iteration k commits into N + k tables. The "new"
  // prefix keeps these names distinct from the "t" ones, and building the metadata is timed too.
  for (auto _ : state) add_table(store, catalog, "new" + std::to_string(n++));
}
BENCHMARK(BM_CreateTableCommit)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvel::sql

BENCHMARK_MAIN();
