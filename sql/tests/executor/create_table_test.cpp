/*
 * Calls create_table directly on an in-memory store and checks the table, ids, index and keys it
 * leaves behind. CreateTableFixture holds one read-write transaction and one overlay for a whole
 * test, so a later create meets the tables of the earlier ones, while the id counters advance in
 * the fixture's catalog object. Outcomes are compared as text, either "ok" or the exact error
 * message. The round-trip test alone commits; the others read through the open transaction and the
 * overlay.
 */
#include "sql/executor/ddl/create_table.h"

#include <gtest/gtest.h>

#include "sql/catalog/catalog_load.h"
#include "sql/executor/ddl/sequences.h"
#include "sql/values/relational_keys.h"

namespace morvel::sql {
namespace {

ColumnMetadata ct_column(std::string name) {
  ColumnMetadata c;
  c.name = std::move(name);
  c.data_type = ResolvedType::integer();
  return c;
}

// Gives every column the INTEGER type. Without a primary key the table gets no index and takes no
// index id.
TableMetadata ct_table(std::string name, std::vector<std::string> columns,
                       std::optional<std::vector<std::string>> primary_key = std::nullopt) {
  TableMetadata t;
  t.name = std::move(name);
  for (auto& c : columns) t.columns.push_back(ct_column(std::move(c)));
  t.primary_key = std::move(primary_key);
  return t;
}

struct CreateTableFixture {
  KvStore store = KvStore::in_memory();
  SqlCatalog catalog;
  // Begun from the store above, so the store must be declared first; it is then also destroyed
  // after the transaction.
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  CatalogOverlay overlay;

  std::string create(TableMetadata table, TableWithOptions with = {}, bool if_not_exists = false) {
    auto done = create_table(catalog, txn, true, overlay, std::move(table), with, if_not_exists);
    return done ? "ok" : done.error().message();
  }
  // Null when neither the overlay nor the catalog has the name.
  const TableMetadata* table(std::string_view name) const {
    return CatalogOverlay::lookup_table(catalog, name, overlay);
  }
};

TEST(CreateTable, primary_key_index_and_records_round_trip) {
  CreateTableFixture f;
  // The key lists b before a, against the column order a, b, c, so that a mix-up of the two orders
  // shows below.
  ASSERT_EQ(f.create(ct_table("t", {"a", "b", "c"}, std::vector<std::string>{"b", "a"}),
                     {{"storage", "columnar"}}),
            "ok");
  const TableMetadata* t = f.table("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->table_id, 1u);
  EXPECT_EQ(t->storage_options.storage_type, StorageType::Columnar);
  auto indexes = CatalogOverlay::indexes_for_table(f.catalog, f.overlay, "t");
  ASSERT_EQ(indexes.size(), 1u);
  const IndexMetadata& pk = *indexes[0];
  EXPECT_EQ(pk.name, "__pk_t");
  EXPECT_EQ(pk.index_id, 1u);
  EXPECT_EQ(pk.columns, (std::vector<std::string>{"b", "a"}));
  // Positions in the table's columns, in key order: b is column 1 and a is column 0.
  EXPECT_EQ(pk.column_indices, (std::vector<uint64_t>{1, 0}));
  EXPECT_TRUE(pk.unique);
  EXPECT_EQ(pk.method, std::nullopt);

  // What was written reads back as the same catalog once committed.
  ASSERT_TRUE(f.txn.commit());
  // Loaded from the store rather than from the fixture's catalog, so the comparisons cover what
  // was encoded and decoded.
  auto loaded = load_persisted_catalog(f.store);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_NE(loaded->catalog.find_table("t"), nullptr);
  EXPECT_EQ(*loaded->catalog.find_table("t"), *t);
  ASSERT_NE(loaded->catalog.find_index("__pk_t"), nullptr);
  EXPECT_EQ(*loaded->catalog.find_index("__pk_t"), pk);
  // The counters are persisted too; a reload that lost them would hand out id 1 again.
  EXPECT_EQ(loaded->catalog.last_table_id, 1u);
  EXPECT_EQ(loaded->catalog.last_index_id, 1u);
}

TEST(CreateTable, identifiers_are_consecutive_and_failures_leave_gaps) {
  CreateTableFixture f;
  ASSERT_EQ(f.create(ct_table("a", {"x"})), "ok");
  ASSERT_EQ(f.create(ct_table("b", {"x"})), "ok");
  EXPECT_EQ(f.table("a")->table_id, 1u);
  EXPECT_EQ(f.table("b")->table_id, 2u);
  EXPECT_EQ(f.catalog.last_index_id, 0u);  // no primary key, no index id

  // A missing primary-key column is found before any id is taken.
  EXPECT_EQ(f.create(ct_table("c", {"x"}, std::vector<std::string>{"y"})), "column not found: y");
  EXPECT_EQ(f.catalog.last_table_id, 2u);
  EXPECT_EQ(f.catalog.last_index_id, 0u);

  // A serial column whose sequence exists fails after the ids were taken.
  ast::CreateSequence seq;
  seq.name = "taken";
  ASSERT_TRUE(create_sequence(f.txn, true, seq));
  // This table passes the column check, so it takes table id 3 before its sequence turns out to
  // exist.
  TableMetadata d = ct_table("d", {"id"}, std::vector<std::string>{"id"});
  d.columns[0].generated_sequence = "taken";
  EXPECT_EQ(f.create(d), "invalid operation: CREATE SEQUENCE - sequence already exists: taken");
  EXPECT_EQ(f.table("d"), nullptr);
  ASSERT_EQ(f.create(ct_table("e", {"x"})), "ok");
  // a and b hold 1 and 2, and the failed d used up 3. Ids are not given back, so e gets 4.
  EXPECT_EQ(f.table("e")->table_id, 4u);
}

TEST(CreateTable, existence_and_if_not_exists) {
  CreateTableFixture f;
  ASSERT_EQ(f.create(ct_table("t", {"x"})), "ok");
  EXPECT_EQ(f.create(ct_table("t", {"y"})), "table already exists: t");
  // Views and tables share one set of names, so a view cannot take the name of a table either.
  TableMetadata view = ct_table("t", {"y"});
  view.table_type = TableType::View;
  EXPECT_EQ(f.create(view), "table already exists: t");
  // The WITH clause is not read when the name is taken.
  EXPECT_EQ(f.create(ct_table("t", {"y"}), {{"row_id_mode", "none"}}, true), "ok");
  // The answer was "ok", but the first definition stands: its column is x, not y.
  EXPECT_EQ(f.table("t")->columns[0].name, "x");
  EXPECT_EQ(f.catalog.last_table_id, 1u);
  // Option errors come before any id is taken.
  EXPECT_EQ(f.create(ct_table("u", {"x"}), {{"row_id_mode", "none"}}),
            "unknown table option: row_id_mode");
  EXPECT_EQ(f.catalog.last_table_id, 1u);
}

TEST(CreateTable, serial_column_sequence_is_owned_by_the_column) {
  CreateTableFixture f;
  TableMetadata t = ct_table("t", {"id", "v"});
  t.columns[0].generated_sequence = "t_id_seq";
  t.columns[0].generated_sequence_options = ast::SequenceOptions{};
  t.columns[0].generated_sequence_options->start = 10;
  // An owner given in the options does not count: the creation overwrites it with the table and
  // column, here "t.id".
  t.columns[0].generated_sequence_options->owned_by = "elsewhere.col";
  ASSERT_EQ(f.create(t), "ok");
  auto stored = f.txn.get(sequence_state_key("t_id_seq"));
  // Two checks: the read succeeded, and the key exists.
  ASSERT_TRUE(stored && *stored);
  const SequenceState s = *SequenceState::decode(**stored);
  EXPECT_EQ(s.owned_by, "t.id");
  // No value has been drawn yet, so the next one is the start value itself.
  EXPECT_EQ(s.next_value, 10);
}

TEST(CreateTable, stale_rows_under_the_new_id_are_cleared) {
  CreateTableFixture f;
  // Planted before any table exists. The first table gets id 1, so a row left under that id would
  // otherwise show up as its own.
  ASSERT_TRUE(f.txn.put(encode_row_key(1, 5), {1}));
  ASSERT_TRUE(f.txn.put(row_id_counter_key(1), {9}));
  ASSERT_TRUE(f.txn.put(encode_row_key(2, 5), {1}));  // another table's row stays
  ASSERT_EQ(f.create(ct_table("t", {"x"})), "ok");
  // The star unwraps the read's result; what is left is false when the key is absent.
  EXPECT_FALSE(*f.txn.get(encode_row_key(1, 5)));
  EXPECT_FALSE(*f.txn.get(row_id_counter_key(1)));
  EXPECT_TRUE(*f.txn.get(encode_row_key(2, 5)));
}

TEST(CreateTable, identifier_spaces_end_with_an_error_instead_of_wrapping) {
  CreateTableFixture f;
  // The counter holds the last id given, so at the maximum there is no next one, and adding 1
  // would wrap to 0.
  f.catalog.last_table_id = UINT32_MAX;
  EXPECT_EQ(f.create(ct_table("t", {"x"})), "resource exhausted: table identifier space exhausted");
  // Table ids are available again, with 8 as the next, so only the index id can fail.
  f.catalog.last_table_id = 7;
  f.catalog.last_index_id = UINT32_MAX;
  EXPECT_EQ(f.create(ct_table("t", {"x"}, std::vector<std::string>{"x"})),
            "resource exhausted: index identifier space exhausted");
  // Still 7: running out of index ids is noticed before the table id is taken, unlike the sequence
  // failure, which leaves a gap.
  EXPECT_EQ(f.catalog.last_table_id, 7u);
  EXPECT_EQ(f.table("t"), nullptr);
}

TEST(CreateTable, view_gets_default_options_and_no_index) {
  CreateTableFixture f;
  TableMetadata v = ct_table("v", {"x"});
  v.table_type = TableType::View;
  v.properties["morvel.view.definition"] = "{}";
  ASSERT_EQ(f.create(v), "ok");
  EXPECT_EQ(f.table("v")->storage_options, StorageOptions{});
  EXPECT_EQ(f.table("v")->properties.at("morvel.view.definition"), "{}");
  EXPECT_TRUE(CatalogOverlay::indexes_for_table(f.catalog, f.overlay, "v").empty());
}

}  // namespace
}  // namespace morvel::sql
