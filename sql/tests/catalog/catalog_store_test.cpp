// Catalog persistence and loading over the in-memory store: "reopening" loads a new catalog
// from the same store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "common/testing/test_support.h"
#include "core/lsm/store_open.h"
#include "sql/catalog/catalog_keys.h"
#include "sql/catalog/catalog_load.h"
#include "sql/catalog/catalog_persistence.h"

namespace morvel::sql {
namespace {

// Sets just the name and type; flags, default and sequence fields keep what ColumnMetadata starts
// with, so a test sets those it needs afterwards.
ColumnMetadata typed_column(std::string name, ResolvedType type = ResolvedType::integer()) {
  ColumnMetadata c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  return c;
}

// Returns "loaded" on success instead of failing here, so a test that expects an error shows that
// word in its mismatch.
std::string load_error(const KvStore& store) {
  auto r = load_persisted_catalog(store);
  return r ? std::string("loaded") : r.error().message();
}

// Writes one raw record in a transaction of its own, past the catalog's name checks and in-memory
// state, which lets tests plant legacy or damaged records. A failed ASSERT returns from this
// helper, not from the calling test.
void put(const KvStore& store, std::string_view key, Bytes value) {
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(txn.put(to_bytes(key), std::move(value)));
  ASSERT_TRUE(txn.commit());
}

// The empty prefix matches every key. Pairs stay in scan order, and callers compare them directly
// with lists written in ascending key order.
std::vector<KvPair> all_keys(const KvStore& store) {
  KvTransaction txn = store.begin(TxnMode::ReadOnly);
  auto it = txn.scan_prefix({});
  std::vector<KvPair> out;
  while (auto p = it->next()) out.push_back(std::move(*p));
  return out;
}

using testutil::TempDir;

// The DDL of the executor, reduced to its catalog steps.
struct Database {
  // Member order matters: the disk tests build this aggregate as Database{open(), {}}, store first
  // and an empty catalog second.
  KvStore store = KvStore::in_memory();
  SqlCatalog catalog;

  // CREATE TABLE (with its primary-key index when `pk` names a column) into `overlay`.
  TableMetadata create_table(CatalogOverlay& overlay, std::string name,
                             std::vector<ColumnMetadata> columns, std::optional<std::string> pk) {
    TableMetadata t;
    // The id comes from the committed catalog at once, not from the overlay, so it is spent even
    // if the overlay is never committed or its commit fails.
    t.table_id = *catalog.next_table_id();
    t.name = std::move(name);
    t.columns = std::move(columns);
    if (pk) t.primary_key = std::vector<std::string>{*pk};
    overlay.put_table(t.qualified_name(), t);
    if (pk) {
      IndexMetadata i =
          IndexMetadata::make(*catalog.next_index_id(), "__pk_" + t.name, t.name, {*pk});
      // Turns the key column's name into its position: for columns {id, qty, v} and pk "id" this
      // gives {0}. A pk that matches no column leaves the positions empty.
      for (size_t c = 0; c < t.columns.size(); ++c) {
        if (t.columns[c].name == *pk) i.column_indices.push_back(c);
      }
      i.unique = true;
      overlay.put_index(i.qualified_name(), i);
    }
    return t;
  }
  // The transaction begins right at the commit, so in single-threaded use nothing can land between
  // its snapshot and its writes. Tests that need a stale snapshot call commit_catalog_changes
  // themselves with a transaction begun earlier.
  Result<void, CatalogStoreError> autocommit(CatalogOverlay change) {
    return commit_catalog_changes(store.begin(TxnMode::ReadWrite), catalog, std::move(change));
  }
  // Reads from the store alone and leaves this object's own catalog untouched, so the two can be
  // compared.
  LoadedCatalog reopen() {
    auto loaded = load_catalog(store);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return std::move(*loaded);
  }
};

// The counters are compared as well as the maps, because an id spent on a dropped table or a
// failed commit shows up nowhere else.
void expect_same_catalog(const SqlCatalog& a, const SqlCatalog& b) {
  EXPECT_EQ(a.tables(), b.tables());
  EXPECT_EQ(a.indexes(), b.indexes());
  EXPECT_EQ(a.last_table_id, b.last_table_id);
  EXPECT_EQ(a.last_index_id, b.last_index_id);
}

// Creates orders (with its key index, a DEFAULT, constraints, sequence options), items with a
// full-text index and a view in one transaction; then in autocommit alters items and creates
// and drops a scratch table, the table with the highest ids.
void run_ddl(Database& db) {
  {  // One transaction: two tables, an index, a view.
    CatalogOverlay tx;
    ColumnMetadata id = typed_column("id", ResolvedType::big_int());
    id.not_null = id.primary_key = true;
    id.generated_sequence = "__morvel_auto__orders__id";
    id.generated_sequence_options = CatalogSequenceOptions{};
    id.generated_sequence_options->start = 10;
    id.generated_sequence_options->owned_by = "orders.id";
    ColumnMetadata qty = typed_column("qty");
    qty.default_json = R"({"kind":{"variant":"Literal","value":{"variant":"Integer","value":1}}})";
    ColumnMetadata v = typed_column("v", ResolvedType::vector(3, VectorMetric::L2));
    TableMetadata orders = db.create_table(tx, "orders", {id, qty, v}, "id");
    orders.constraints_json = R"([{"variant":"Check","name":"c","expression":{}}])";
    orders.storage_options.compression = CompressionType::Zstd;
    // create_table already put orders into the overlay without the constraints and compression.
    // Those were set on the returned copy, so it has to be put again under the same name to take
    // effect.
    tx.put_table(orders.qualified_name(), orders);
    db.create_table(tx, "items", {typed_column("a"), typed_column("b", ResolvedType::text())},
                    std::nullopt);
    // Takes index id 2, since the key index of orders took 1. Position 1 below is that of column b
    // in items.
    IndexMetadata ib = IndexMetadata::make(*db.catalog.next_index_id(), "items_b", "items", {"b"});
    ib.column_indices = {1};
    ib.method = IndexMethod::Fts;
    ib.options = {{"tokenizer", "simple"}};
    tx.put_index(ib.qualified_name(), ib);
    TableMetadata view;
    // Views draw from the same id counter as tables: orders is 1, items 2, this view 3, and
    // scratch later gets 4.
    view.table_id = *db.catalog.next_table_id();
    view.name = "big_orders";
    view.table_type = TableType::View;
    view.properties = {{"morvel.view.definition", "{}"},
                       {"morvel.view.dependencies", R"(["orders"])"}};
    tx.put_table(view.qualified_name(), view);
    // The overlay, with its tables, index and view, goes to the store in one transaction. ASSERT
    // leaves run_ddl only, so a caller has to check HasFatalFailure itself if it wants to stop.
    ASSERT_TRUE(commit_catalog_changes(db.store.begin(TxnMode::ReadWrite), db.catalog, tx));
  }
  {  // Autocommit: alter items (add a column), create and drop a scratch table.
    CatalogOverlay alter;
    // Works on a copy of the committed metadata, which keeps its table_id. The alteration
    // therefore spends no new id, and the committed catalog does not change before the commit.
    TableMetadata items = *db.catalog.find_table("items");
    items.columns.push_back(typed_column("c", ResolvedType::decimal(10, 2)));
    alter.put_table(items.qualified_name(), items);
    ASSERT_TRUE(db.autocommit(alter));
    CatalogOverlay create;
    db.create_table(create, "scratch", {typed_column("x")}, "x");
    ASSERT_TRUE(db.autocommit(create));
    CatalogOverlay drop;
    drop.drop_table(QualifiedName::make("default", "default", "scratch"), db.catalog);
    ASSERT_TRUE(db.autocommit(drop));
  }
  // The view counts as a table, so orders, items and big_orders remain. The counters stay at 4 and
  // 3 although scratch, which held those ids along with its key index, is gone.
  ASSERT_EQ(db.catalog.tables().size(), 3u);
  EXPECT_EQ(db.catalog.last_table_id, 4u);
  EXPECT_EQ(db.catalog.last_index_id, 3u);
}

TEST(CatalogStore, create_alter_drop_then_reopen_gives_the_same_catalog) {
  Database db;
  run_ddl(db);
  // A fatal failure inside run_ddl merely returns from it; without this check the test would go on
  // with a half-built catalog.
  if (HasFatalFailure()) return;

  LoadedCatalog loaded = db.reopen();
  expect_same_catalog(loaded.catalog, db.catalog);
  EXPECT_TRUE(loaded.catalog.find_table("orders")->columns[1].default_json);
  // Legacy-free stores written by this code carry no catalog or namespace records.
  EXPECT_TRUE(loaded.catalogs.empty());

  // Ids continue above every id ever handed out, the dropped table's included.
  SqlCatalog reopened = std::move(loaded.catalog);
  // The highest surviving ids are 3 (the view) and 2 (items_b). Deriving the counters from
  // surviving records would hand out 4 and 3 again, so this shows that the stored header is used.
  EXPECT_EQ(reopened.next_table_id(), 5u);
  EXPECT_EQ(reopened.next_index_id(), 4u);
}

TEST(CatalogStore, lsm_store_reopen_gives_the_same_catalog) {
  TempDir tmp;
  const std::filesystem::path& dir = tmp.path;
  // Opens the same directory at each call. It uses EXPECT because ASSERT needs a function
  // returning void.
  auto open = [&] {
    auto store = open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{dir / "data", {}}});
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  };
  // Declared outside the blocks below, as it carries the expected catalog across them. Each block
  // ends with its Database destroyed before the directory is opened again.
  SqlCatalog before;
  {
    Database db{open(), {}};
    run_ddl(db);
    before = db.catalog;
  }
  {
    // This catalog starts empty, so whatever the reload finds can come from the disk store alone.
    Database db{open(), {}};
    LoadedCatalog loaded = db.reopen();
    expect_same_catalog(loaded.catalog, before);
    // And once more after DDL on the reopened store.
    db.catalog = std::move(loaded.catalog);
    // The loaded catalog was moved into db first, so its counters carry on: later gets table id 5,
    // after the dropped scratch's 4.
    CatalogOverlay create;
    db.create_table(create, "later", {typed_column("z")}, "z");
    ASSERT_TRUE(db.autocommit(create));
    EXPECT_EQ(db.catalog.find_table("later")->table_id, 5u);
    before = db.catalog;
  }
  Database db{open(), {}};
  expect_same_catalog(db.reopen().catalog, before);
}

TEST(CatalogStore, header_counters_and_versions) {
  // Builds a store with one table of the given id and, if given, a raw header. The header is put
  // after the table record in the same transaction, so these exact bytes are what the load reads.
  auto store_with = [](std::optional<Bytes> header, uint32_t table_id) {
    KvStore store = KvStore::in_memory();
    TableMetadata t;
    t.table_id = table_id;
    t.name = "t";
    KvTransaction txn = store.begin(TxnMode::ReadWrite);
    EXPECT_TRUE(save_table_metadata(txn, t));
    if (header) {
      EXPECT_TRUE(txn.put(to_bytes(kCatalogHeaderKey), *header));
    }
    EXPECT_TRUE(txn.commit());
    return store;
  };
  auto header = [](std::string_view hex) {
    Bytes b;
    EXPECT_TRUE(from_hex(hex, b));
    return b;
  };
  // The header holds three little-endian 32-bit numbers: version 2, last table id 10, last index
  // id 3. The loaded counter is the larger of the header's value and the ids found: table 7 leaves
  // it at 10, while table 12 below raises it to 12.
  auto over7 = load_persisted_catalog(store_with(header("020000000a00000003000000"), 7));
  ASSERT_TRUE(over7);
  EXPECT_EQ(over7->catalog.last_table_id, 10u);
  EXPECT_EQ(over7->catalog.last_index_id, 3u);
  auto over12 = load_persisted_catalog(store_with(header("020000000a00000003000000"), 12));
  ASSERT_TRUE(over12);
  EXPECT_EQ(over12->catalog.last_table_id, 12u);
  // Four extra bytes after the 12 that are read are ignored, not rejected.
  auto long_header =
      load_persisted_catalog(store_with(header("020000000a00000003000000ffffffff"), 7));
  ASSERT_TRUE(long_header);
  EXPECT_EQ(long_header->catalog.last_table_id, 10u);

  // Eleven bytes, one short of the three numbers, so decoding the last one runs out of input.
  EXPECT_EQ(load_error(store_with(header("020000000a000000030000"), 7)),
            "serialize error: io error: unexpected end of file");
  // Full length and decodable, so the refusal rests on the version number alone.
  auto v3 = load_persisted_catalog(store_with(header("030000000000000000000000"), 7));
  ASSERT_FALSE(v3);
  EXPECT_EQ(v3.error().message(), "invalid catalog key: unsupported catalog version: 3");
}

// Loading can write to the store, as the migration and missing-header tests show. With nothing
// stored it must not leave even a header behind.
TEST(CatalogStore, empty_store_loads_empty_and_writes_nothing) {
  KvStore store = KvStore::in_memory();
  auto loaded = load_persisted_catalog(store);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->catalog.tables().empty());
  EXPECT_EQ(loaded->catalog.last_table_id, 0u);
  EXPECT_TRUE(all_keys(store).empty());
}

TEST(CatalogStore, key_names_win_and_left_out_records_keep_their_ids) {
  KvStore store = KvStore::in_memory();
  PersistedTableMeta orders;
  orders.table_id = 2;
  // Disagrees with the key on purpose. The table must be found as orders, the last part of its
  // key, not under the name in the record.
  orders.name = "something_else";
  put(store, "__catalog__/tables/default/default/orders", orders.encode());
  PersistedTableMeta temp;
  temp.table_id = 9;
  temp.name = "tmp";
  // Temporary tables are left out of the loaded catalog, and so is an index on one. Their ids
  // still count: with a header of 0 and 0, the counters must come out as 9 and 30, or those ids
  // could be handed out again.
  temp.table_type = TableType::Temporary;
  put(store, "__catalog__/tables/default/default/tmp", temp.encode());
  PersistedIndexMeta on_temp;
  on_temp.index_id = 30;
  on_temp.name = "i";
  on_temp.table = "tmp";
  put(store, "__catalog__/indexes/default/default/tmp/i", on_temp.encode());
  put(store, std::string(kCatalogHeaderKey), encode_catalog_header(2, 0, 0));

  auto loaded = load_persisted_catalog(store);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_NE(loaded->catalog.find_table("orders"), nullptr);
  EXPECT_EQ(loaded->catalog.find_table("tmp"), nullptr);
  EXPECT_TRUE(loaded->catalog.indexes().empty());
  EXPECT_EQ(loaded->catalog.last_table_id, 9u);
  EXPECT_EQ(loaded->catalog.last_index_id, 30u);
}

TEST(CatalogStore, legacy_layout_is_migrated_keeping_kinds) {
  KvStore store = KvStore::in_memory();
  PersistedTableMeta orders;
  orders.table_id = 4;
  orders.name = "orders";
  orders.catalog_name = "";
  orders.columns.push_back({"a", ResolvedType::integer(), false, false, false, {}, {}});
  // A legacy key has just the object's name after the kind, without catalog and namespace parts.
  // No header is stored either.
  put(store, "__catalog__/tables/orders", orders.encode());
  PersistedTableMeta view;
  view.table_id = 5;
  view.name = "v";
  view.table_type = TableType::View;
  view.properties = {{"morvel.view.dependencies", R"(["orders"])"}};
  put(store, "__catalog__/tables/v", view.encode());
  PersistedIndexMeta index;
  index.index_id = 6;
  index.name = "oa";
  index.table = "orders";
  index.columns = {"a"};
  index.column_indices = {0};
  // The legacy index key does not name its table. The migrated key gains the part "orders" from
  // the record's table field.
  put(store, "__catalog__/indexes/oa", index.encode());

  auto loaded = load_persisted_catalog(store);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The complete key list is compared, so it proves that the legacy keys are gone as well as that
  // the new ones exist. Migration also adds the header and the default catalog and namespace
  // records.
  std::vector<std::string> keys;
  for (auto& [k, _] : all_keys(store)) keys.push_back(to_string(k));
  EXPECT_EQ(
      keys,
      (std::vector<std::string>{
          "__catalog__/catalogs/default", "__catalog__/indexes/default/default/orders/oa",
          "__catalog__/meta", "__catalog__/namespaces/default/default",
          "__catalog__/tables/default/default/orders", "__catalog__/tables/default/default/v"}));
  EXPECT_EQ(loaded->catalog.find_table("v")->table_type, TableType::View);
  // The record was stored with an empty catalog name; migration fills in the default one.
  EXPECT_EQ(loaded->catalog.find_table("orders")->catalog_name, "default");
  EXPECT_NE(loaded->catalog.find_index("oa"), nullptr);
  EXPECT_EQ(loaded->catalog.last_table_id, 5u);
  EXPECT_EQ(loaded->catalog.last_index_id, 6u);
  EXPECT_EQ(loaded->catalogs.size(), 1u);
  EXPECT_EQ(loaded->namespaces.count({"default", "default"}), 1u);

  // An undecodable legacy record fails the open and changes nothing.
  KvStore broken = KvStore::in_memory();
  // orders is a good record whose key sorts before the broken zzz. The unchanged key list below
  // shows that a migration which fails on one record does not leave another one converted.
  put(broken, "__catalog__/tables/orders", orders.encode());
  put(broken, "__catalog__/tables/zzz", Bytes{1, 2});
  const auto before = all_keys(broken);
  EXPECT_EQ(load_error(broken), "serialize error: io error: unexpected end of file");
  EXPECT_EQ(all_keys(broken), before);
}

TEST(CatalogStore, stored_tables_without_a_header_get_one) {
  KvStore store = KvStore::in_memory();
  PersistedTableMeta t;
  t.table_id = 8;
  t.name = "t";
  put(store, "__catalog__/tables/default/default/t", t.encode());
  auto loaded = load_persisted_catalog(store);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->catalog.last_table_id, 8u);
  ASSERT_NE(loaded->catalog.find_table("t"), nullptr);
  KvTransaction txn = store.begin(TxnMode::ReadOnly);
  auto header = txn.get(as_bytes(kCatalogHeaderKey));
  // The outer check is for a read without error, the inner one for a key that exists. Both must
  // hold before the double dereference below.
  ASSERT_TRUE(header && *header);
  // The load itself wrote this header: version 2, last table id 8 taken from the stored record,
  // and index id 0 because there are no indexes.
  EXPECT_EQ(**header, encode_catalog_header(2, 8, 0));
}

TEST(CatalogStore, damaged_catalogs_fail_the_load_with_their_errors) {
  PersistedTableMeta good;
  good.table_id = 1;
  good.name = "t";
  good.columns.push_back({"a", ResolvedType::integer(), false, false, false, {}, {}});
  const Bytes good_bytes = good.encode();
  PersistedIndexMeta index;
  index.index_id = 1;
  index.name = "i";
  index.table = "t";
  index.columns = {"a"};
  // The table has a single column, so position 0 is the only valid one.
  index.column_indices = {3};
  Bytes bad_type = good_bytes;
  // Offset 4 + 9 + 15 + 15 = 43 holds a variant index that must be below 4, so 4 is the smallest
  // value the decoder rejects. The sum depends on the encoded name "t" and has to be redone if the
  // fields before it change.
  bad_type[4 + 9 + 15 + 15] = 4;
  Bytes constraints;
  {
    PersistedTableMeta c = good;
    // The record itself decodes; the unfinished JSON inside the property is what must fail, with
    // an error that names the table.
    c.properties = {{"morvel.relational.constraints", "[{oops"}};
    constraints = c.encode();
  }
  struct Case {
    std::string key;
    Bytes value;
    std::string text;
  };
  // The text is the expected start of the error. It is empty for the key ending in byte 0xff,
  // which is not valid UTF-8 and is checked separately below.
  const std::vector<Case> cases = {
      {"__catalog__/tables/default/default/t", Bytes(good_bytes.begin(), good_bytes.begin() + 20),
       "serialize error: io error: "},
      {"__catalog__/tables/default/default/t", bad_type,
       "serialize error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"__catalog__/tables/default/t", good_bytes, "invalid catalog key: default/t"},
      {"__catalog__/tables/default/default/t\xff", good_bytes, ""},
      {"__catalog__/tables/default/default/t", constraints,
       "serialize error: table 't': unreadable constraints: "},
      {"__catalog__/indexes/default/default/t/i", index.encode(),
       "serialize error: index 'i' of table 't': column position 3 is out of range (1 columns)"},
      {"__catalog__/namespaces/default", PersistedNamespaceMeta{"d", "d", {}, {}}.encode(),
       "invalid catalog key: default"},
      {"__catalog__/catalogs/default", Bytes{1},
       "serialize error: io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    KvStore store = KvStore::in_memory();
    // Each case gets a valid header, so the error comes from the planted record and not from the
    // header.
    put(store, std::string(kCatalogHeaderKey), encode_catalog_header(2, 1, 1));
    // An index position is checked against its table's columns, so index cases need the intact
    // table; without it the out-of-range error could not state the column count.
    if (c.key.find("/indexes/") != std::string::npos) {
      put(store, "__catalog__/tables/default/default/t", good_bytes);
    }
    put(store, c.key, c.value);
    const std::string error = load_error(store);
    if (c.text.empty()) {
      // A key that is not UTF-8 is reported as a list of byte values: 95, 95, 99 are the "__c"
      // that starts "__catalog__".
      EXPECT_EQ(error.rfind("invalid catalog key: [95, 95, 99", 0), 0u) << error;
    } else {
      // Compares just the first part, so cases may leave out the decoder's own wording at the end
      // of a message.
      EXPECT_EQ(error.substr(0, c.text.size()), c.text) << c.key;
    }
  }
}

TEST(CatalogStore, failed_writes_and_commits_leave_no_ghost_tables) {
  Database db;
  // Autocommit in a read-only transaction: the write fails, the catalog stays empty.
  CatalogOverlay create;
  db.create_table(create, "ghost", {typed_column("a")}, std::nullopt);
  // The overlay is passed as a copy, so the same one can be committed again below.
  auto r = commit_catalog_changes(db.store.begin(TxnMode::ReadOnly), db.catalog, create);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kv error: transaction is read-only");
  EXPECT_TRUE(db.catalog.tables().empty());
  EXPECT_EQ(db.catalog.last_table_id, 1u);  // the id stays spent

  // A commit that fails in the store leaves the committed catalog unchanged.
  KvTransaction txn = db.store.begin(TxnMode::ReadWrite);
  (void)txn.get(as_bytes(kCatalogHeaderKey));
  put(db.store, std::string(kCatalogHeaderKey), encode_catalog_header(2, 50, 50));
  r = commit_catalog_changes(std::move(txn), db.catalog, create);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kv error: transaction conflict");
  // The in-memory catalog takes the change only once the store has committed, so readers never see
  // a table that was not stored.
  EXPECT_TRUE(db.catalog.tables().empty());
}

TEST(CatalogStore, concurrent_creates_of_one_name_conflict) {
  Database db;
  CatalogOverlay a, b;
  // Both overlays are built while x does not exist, and both transactions begin before either
  // commit, so neither side can see the other's table.
  db.create_table(a, "x", {typed_column("a")}, std::nullopt);
  db.create_table(b, "x", {typed_column("b")}, std::nullopt);
  KvTransaction ta = db.store.begin(TxnMode::ReadWrite);
  KvTransaction tb = db.store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(commit_catalog_changes(std::move(ta), db.catalog, a));
  // The name check alone refuses it (whatever the store would say).
  auto check = check_commit_names(db.catalog, b);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "kv error: transaction conflict");
  // The loser gets the same conflict error from the full commit. The checks below show that the
  // winner's column a is still in place.
  auto r = commit_catalog_changes(std::move(tb), db.catalog, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kv error: transaction conflict");
  EXPECT_EQ(db.catalog.find_table("x")->columns[0].name, "a");
  EXPECT_EQ(db.catalog.tables().size(), 1u);

  // An index on x whose table another commit dropped meanwhile.
  CatalogOverlay with_index;
  IndexMetadata xi = IndexMetadata::make(*db.catalog.next_index_id(), "xi", "x", {"a"});
  xi.column_indices = {0};
  with_index.put_index(xi.qualified_name(), xi);
  CatalogOverlay drop_x;
  drop_x.drop_table(QualifiedName::make("default", "default", "x"), db.catalog);
  // A copy with x still present. The same overlay passes against it and conflicts against the
  // catalog after the drop, so the missing table is the sole cause.
  const SqlCatalog before_drop = db.catalog;
  ASSERT_TRUE(db.autocommit(drop_x));
  EXPECT_EQ(check_commit_names(db.catalog, with_index).error().message(),
            "kv error: transaction conflict");
  EXPECT_TRUE(check_commit_names(before_drop, with_index));
  CatalogOverlay recreate;
  db.create_table(recreate, "x", {typed_column("a")}, std::nullopt);
  ASSERT_TRUE(db.autocommit(recreate));

  // Dropping x and creating it again in one transaction is a replacement, not a conflict.
  CatalogOverlay again;
  // The drop is recorded before the new x is put into the same overlay. Without it this would be a
  // second create of an existing name, which conflicts as above.
  again.drop_table(QualifiedName::make("default", "default", "x"), db.catalog);
  db.create_table(again, "x", {typed_column("c")}, std::nullopt);
  ASSERT_TRUE(db.autocommit(again));
  EXPECT_EQ(db.catalog.find_table("x")->columns[0].name, "c");

  // The same name in another namespace: the cross-namespace error.
  CatalogOverlay other;
  TableMetadata x2 = db.catalog.find_table("x") ? *db.catalog.find_table("x") : TableMetadata{};
  // Only the namespace and id differ from the committed x. The name must be unique across
  // namespaces, and the error lists the committed table's place before the new one's.
  x2.namespace_name = "n2";
  x2.table_id = 99;
  other.put_table(x2.qualified_name(), x2);
  auto cross = db.autocommit(other);
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().message(),
            "invalid catalog key: table name 'x' conflicts across namespaces: default.default vs "
            "default.n2");
}

TEST(CatalogStore, drop_table_removes_its_records_and_exactly_its_sequence_states) {
  Database db;
  CatalogOverlay create;
  ColumnMetadata id = typed_column("id");
  id.generated_sequence = "__morvel_auto__t__id";
  TableMetadata t = db.create_table(create, "t", {id, typed_column("c")}, "id");
  ColumnMetadata y = typed_column("y");
  // This name belongs to column y of table t__x, yet it starts with "__morvel_auto__t__" just like
  // t's own sequence. Deleting by that prefix when t is dropped would wrongly take it too.
  y.generated_sequence = "__morvel_auto__t__x__y";
  db.create_table(create, "t__x", {y}, std::nullopt);
  ASSERT_TRUE(db.autocommit(create));

  // Test states: "owner:<text>", "none", anything else unreadable.
  auto state = [](std::string s) { return to_bytes(s); };
  // Of these six, two must go: s1, because its owner is t.c, and __morvel_auto__t__id, because
  // column id names it, even though its state is unreadable. s2 differs in case, s3 names another
  // table, s4 cannot be read and the last has no owner, so they stay.
  put(db.store, "__sequence__/s1", state("owner:t.c"));
  put(db.store, "__sequence__/s2", state("owner:T.c"));
  put(db.store, "__sequence__/s3", state("owner:t2.c"));
  put(db.store, "__sequence__/s4", state("garbage"));
  put(db.store, "__sequence__/__morvel_auto__t__id", state("garbage"));
  put(db.store, "__sequence__/__morvel_auto__t__x__y", state("none"));
  // Three outcomes are kept apart: no owner, an owner, and an unreadable state as an error. The
  // owner is the text after the six characters of "owner:", so "owner:t.c" gives "t.c".
  SequenceOwnerReader reader = [](ByteView v) -> Result<std::optional<std::string>, std::string> {
    std::string s = to_string(v);
    if (s == "none") return std::optional<std::string>{};
    if (s.rfind("owner:", 0) == 0) return std::optional<std::string>(s.substr(6));
    return unexpected(std::string("not a sequence state"));
  };

  // The sequence states are deleted in the transaction that then commits the drop, so the table
  // and its sequences vanish together or not at all.
  KvTransaction txn = db.store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(delete_sequence_states(txn, t, reader));
  CatalogOverlay drop;
  drop.drop_table(t.qualified_name(), db.catalog);
  ASSERT_TRUE(commit_catalog_changes(std::move(txn), db.catalog, drop));

  std::vector<std::string> left;
  for (auto& [k, _] : all_keys(db.store)) left.push_back(to_string(k));
  // The exact list also shows that t's key index record is gone, while the header stays.
  EXPECT_EQ(left,
            (std::vector<std::string>{"__catalog__/meta", "__catalog__/tables/default/default/t__x",
                                      "__sequence__/__morvel_auto__t__x__y", "__sequence__/s2",
                                      "__sequence__/s3", "__sequence__/s4"}));
}

TEST(CatalogStore, names_that_would_not_read_back_are_refused_at_ddl) {
  Database db;
  TableMetadata t;
  // The slash separates the parts of a catalog key, so this name would read back as two parts and
  // make the key invalid at the next load. It is refused before anything is stored.
  t.name = "a/b";
  KvTransaction txn = db.store.begin(TxnMode::ReadWrite);
  auto r = save_table_metadata(txn, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid catalog key: invalid table name 'a/b': names must not contain '/'");
  IndexMetadata i = IndexMetadata::make(1, "x", "a/b", {"c"});
  EXPECT_FALSE(persist_index_meta(txn, 1, 1, i));
  // With the table name valid again, the control character in the index name is what must be
  // refused.
  i.table = "ok";
  i.name = "bad\x01";
  EXPECT_FALSE(persist_index_meta(txn, 1, 1, i));

  // A stored index key whose name is not UTF-8 stops the deletion of a table's indexes.
  ASSERT_TRUE(txn.put(to_bytes("__catalog__/indexes/default/default/t/\xff"), Bytes{}));
  auto del = delete_table_index_metas(txn, QualifiedName::make("default", "default", "t"));
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message().rfind("invalid catalog key: [95, 95, 99", 0), 0u);
}

// Threads commit DDL transactions under a shared catalog lock, each begun before the lock so
// that other commits land between its snapshot and its commit; conflicts are retried.
void concurrent_ddl(Database& db) {
  std::mutex catalog_lock;
  constexpr int kThreads = 4, kTables = 12;
  std::vector<std::thread> threads;
  std::atomic<int> conflicts{0};
  for (int th = 0; th < kThreads; ++th) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // rest is captured by reference, which holds because the threads are joined before this
    // function returns.
    threads.emplace_back([&, th] {
      for (int n = 0; n < kTables; ++n) {
        while (true) {
          // Begun before taking the lock, and anew on each retry: a conflicted transaction keeps
          // its old snapshot and could not succeed later.
          KvTransaction txn = db.store.begin(TxnMode::ReadWrite);
          std::lock_guard lock(catalog_lock);
          CatalogOverlay tx;
          // Must run under the lock, since it advances the shared id counters. Each attempt builds
          // a fresh overlay with fresh ids, so a conflict leaves gaps in the numbering.
          db.create_table(tx, "t" + std::to_string(th) + "_" + std::to_string(n),
                          {typed_column("k"), typed_column("v")}, "k");
          // At n = 2, 5, 8 and 11 the transaction also drops table n - 1. This thread has already
          // committed that table, so it is in the catalog by now.
          if (n % 3 == 2) {
            tx.drop_table(
                QualifiedName::make("default", "default",
                                    "t" + std::to_string(th) + "_" + std::to_string(n - 1)),
                db.catalog);
          }
          auto r = commit_catalog_changes(std::move(txn), db.catalog, std::move(tx));
          if (r) break;
          // A conflict is the one error worth retrying. Any other fails the test and ends this
          // thread, because ASSERT returns from the lambda.
          ASSERT_EQ(r.error().message(), "kv error: transaction conflict");
          ++conflicts;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each thread creates 12 tables and drops 4, leaving 8, so 4 threads leave 32.
  EXPECT_EQ(db.catalog.tables().size(), size_t{kThreads * (kTables - kTables / 3)});
  LoadedCatalog loaded = db.reopen();
  EXPECT_EQ(loaded.catalog.tables(), db.catalog.tables());
  EXPECT_EQ(loaded.catalog.indexes(), db.catalog.indexes());
  // Ids spent on conflicted attempts must be in the stored header too. They are, because a thread
  // retries until it succeeds, so the last attempt under the lock is a commit that stores the
  // final counters.
  EXPECT_EQ(loaded.catalog.last_table_id, db.catalog.last_table_id);
  EXPECT_EQ(loaded.catalog.last_index_id, db.catalog.last_index_id);
}

TEST(CatalogStore, concurrent_ddl_transactions_keep_store_and_catalog_equal) {
  Database db;
  concurrent_ddl(db);
}

TEST(CatalogStore, concurrent_ddl_transactions_on_the_lsm_store) {
  TempDir tmp;
  const std::filesystem::path& dir = tmp.path;
  {
    auto store = open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{dir / "data", {}}});
    ASSERT_TRUE(store) << store.error().message();
    // The reload inside concurrent_ddl reads through this still-open store; closing and opening
    // the directory again is covered by lsm_store_reopen_gives_the_same_catalog.
    Database db{std::move(*store), {}};
    concurrent_ddl(db);
  }
}

}  // namespace
}  // namespace morvel::sql
