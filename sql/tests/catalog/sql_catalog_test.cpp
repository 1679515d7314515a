/*
 * Exercises SqlCatalog purely in memory and reads the outcome back through its lookups, error
 * codes and exact message texts. Two ways in are set against each other: insert_table overwrites
 * an entry of the same name and namespace, and insert_index takes an index whose table is absent,
 * while add_table and add_index check first and refuse. Small helpers build the metadata, so a
 * test spells out just the names and ids it depends on. The last two tests leave the catalog aside
 * and pin index defaults, option lookup and the texts of CatalogPersistenceError.
 */
#include "sql/catalog/sql_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sql/catalog/catalog_persistence_error.h"

namespace morvel::sql {
namespace {

TableMetadata table(std::string name, std::vector<std::string> columns, uint32_t id = 1) {
  TableMetadata t;
  t.table_id = id;
  t.name = std::move(name);
  for (auto& c : columns) {
    ColumnMetadata col;
    col.name = std::move(c);
    t.columns.push_back(std::move(col));
  }
  return t;
}

IndexMetadata index(std::string name, std::string table, std::vector<std::string> columns) {
  return IndexMetadata::make(0, std::move(name), std::move(table), std::move(columns));
}

// Sorted, so that expectations do not depend on the order in which indexes_for_table yields the
// entries.
std::vector<std::string> index_names(const SqlCatalog& c, std::string_view t) {
  std::vector<std::string> out;
  for (const auto* i : c.indexes_for_table(t)) out.push_back(i->name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SqlCatalog, insert_replaces_same_name_and_remove_returns_entry) {
  SqlCatalog c;
  EXPECT_TRUE(c.list_table_names().empty());
  ASSERT_TRUE(c.insert_table(table("t", {"a"}, 1)));
  // The second insert has the same name and namespace, so it replaces the first: still one entry,
  // now with id 2 and two columns, which is what the removal below hands back.
  ASSERT_TRUE(c.insert_table(table("t", {"a", "b"}, 2)));
  ASSERT_EQ(c.tables().size(), 1u);
  EXPECT_EQ(c.tables().at("t").table_id, 2u);
  EXPECT_EQ(c.list_table_names(), std::vector<std::string_view>{"t"});
  auto removed = c.remove_table("t");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->columns.size(), 2u);
  EXPECT_FALSE(c.remove_table("t"));
  EXPECT_FALSE(c.remove_index("nothing"));
}

TEST(SqlCatalog, same_bare_name_in_other_namespace_is_refused_and_first_table_kept) {
  SqlCatalog c;
  TableMetadata first = table("orders", {"a"}, 1);
  ASSERT_TRUE(c.insert_table(first));
  TableMetadata second = table("orders", {"x", "y"}, 2);
  second.namespace_name = "sales";
  // Tables are keyed by their bare name, so 'sales' cannot have its own 'orders' beside the
  // default one. Replacing here would silently lose a different table, hence an error and an
  // untouched first entry.
  auto r = c.insert_table(second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error[MORVEL-C002]: table 'orders' already exists");
  EXPECT_EQ(c.tables().at("orders").table_id, 1u);
  EXPECT_EQ(c.tables().at("orders").namespace_name, "default");
}

TEST(SqlCatalog, create_table_and_index_checks_in_order) {
  SqlCatalog c;
  ASSERT_TRUE(c.add_table(table("t", {"a", "b"})));
  // Unlike insert_table, add_table refuses even within the same namespace; the two columns checked
  // below show that the one-column newcomer was not stored.
  auto dup = c.add_table(table("t", {"z"}, 9));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), "MORVEL-C002");
  EXPECT_EQ(c.tables().at("t").columns.size(), 2u);

  ASSERT_TRUE(c.add_index(index("i", "t", {"a"})));
  // The name is tested before the table.
  auto name_taken = c.add_index(index("i", "missing_table", {"a"}));
  // Both checks would fail here, since 'i' is taken and the table is absent; C005 instead of C001
  // is what proves the order.
  ASSERT_FALSE(name_taken);
  EXPECT_EQ(name_taken.error().code(), "MORVEL-C005");
  auto no_table = c.add_index(index("j", "u", {"a"}));
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error().message(),
            "error[MORVEL-C001]: table 'u' not found at line 0, column 0");
  // 'a' exists, so the refusal must come from the second column: looking at the leading one is not
  // enough.
  auto no_column = c.add_index(index("k", "t", {"a", "missing"}));
  ASSERT_FALSE(no_column);
  ASSERT_TRUE(no_column.error().is<PlannerError::ColumnNotFound>());
  EXPECT_EQ(no_column.error().short_message(), "column 'missing' not found in table 't'");
  EXPECT_EQ(c.indexes().size(), 1u);
  // Letter case matters.
  auto wrong_case = c.add_index(index("k", "t", {"A"}));
  EXPECT_FALSE(wrong_case);
  // An empty column list has nothing to look up and is accepted.
  EXPECT_TRUE(c.add_index(index("none", "t", {})));
}

TEST(SqlCatalog, drop_table_removes_its_indexes_only) {
  SqlCatalog c;
  ASSERT_TRUE(c.add_table(table("t", {"a"})));
  ASSERT_TRUE(c.add_table(table("u", {"a"})));
  ASSERT_TRUE(c.add_index(index("__pk_t", "t", {"a"})));
  ASSERT_TRUE(c.add_index(index("t_other_name", "t", {"a"})));
  ASSERT_TRUE(c.add_index(index("u_a", "u", {"a"})));
  // Indexes are matched by the table they name, not by a pattern in their own name.
  EXPECT_EQ(index_names(c, "t"), (std::vector<std::string>{"__pk_t", "t_other_name"}));
  EXPECT_TRUE(index_names(c, "T").empty());

  auto absent = c.remove_table_with_indexes("missing");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code(), "MORVEL-C001");
  // The failed drop took no index with it.
  EXPECT_EQ(c.indexes().size(), 3u);

  ASSERT_TRUE(c.remove_table_with_indexes("t"));
  EXPECT_FALSE(c.contains_table("t"));
  EXPECT_TRUE(index_names(c, "t").empty());
  EXPECT_EQ(index_names(c, "u"), std::vector<std::string>{"u_a"});

  EXPECT_FALSE(c.remove_index("__pk_t"));
  ASSERT_TRUE(c.remove_index("u_a"));
  EXPECT_EQ(c.find_index("u_a"), nullptr);
}

TEST(SqlCatalog, dropping_absent_table_leaves_indexes_naming_it) {
  SqlCatalog c;
  // insert_index does not ask for the table, which is how an orphan can exist at all; the failed
  // drop must return before it touches indexes.
  c.insert_index(index("orphan", "gone", {"a"}));
  EXPECT_FALSE(c.remove_table_with_indexes("gone"));
  EXPECT_NE(c.find_index("orphan"), nullptr);
}

TEST(IndexMetadata, new_index_defaults_options_and_fts_lookup) {
  IndexMetadata m = IndexMetadata::make(0, "i", "t", {"a"});
  EXPECT_EQ(m.catalog_name, "default");
  EXPECT_EQ(m.namespace_name, "default");
  EXPECT_TRUE(m.column_indices.empty());
  EXPECT_FALSE(m.unique);
  EXPECT_FALSE(m.method);
  EXPECT_TRUE(m.options.empty());
  // With a repeated option the first entry wins, so the lookup gives "1"; option names are matched
  // with their letter case.
  m = std::move(m).with_options({{"fts_format_version", "1"}, {"fts_format_version", "2"}});
  EXPECT_EQ(find_fts_format_version_option(m.options), "1");
  EXPECT_FALSE(find_fts_format_version_option({{"FTS_FORMAT_VERSION", "1"}}));
  EXPECT_FALSE(find_fts_format_version_option({}));
}

TEST(CatalogPersistenceError, texts) {
  EXPECT_EQ(CatalogPersistenceError(CatalogPersistenceError::InvalidKey{"k"}).message(),
            "invalid catalog key: k");
  EXPECT_EQ(CatalogPersistenceError(BinaryError::eof()).message(),
            "serialize error: io error: unexpected end of file");
  EXPECT_EQ(CatalogPersistenceError(CoreError(CoreError::KeyNotFound{})).message(),
            "kv error: key not found");
}

}  // namespace
}  // namespace morvel::sql
