// The trees the catalog stores as JSON: view definitions with their dependency lists, table
// constraints and DEFAULT expressions; their exact texts, their survival across a reopen of the
// database, and a clear error for every damaged stored text.
#include "sql/catalog/stored_trees.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/test_support.h"
#include "core/lsm/store_open.h"
#include "gtest/gtest.h"
#include "sql/ast/ast_text.h"
#include "sql/catalog/catalog_load.h"
#include "sql/catalog/catalog_persistence.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/view_dependencies.h"
#include "sql/tests/ast/parse_one.h"

namespace morvel::sql::ast {
namespace stored_trees_test {

using json_test_support::parse_one;

// The query of CREATE VIEW v AS <query>, and the view's entry with its texts.
struct View {
  // Kept beside the entry so that a tree read back can be compared with the one that was parsed.
  Statement query;
  TableMetadata entry;
};

// Parses the whole CREATE VIEW statement, so the spans in the stored query count from the word
// CREATE and not from SELECT. store_view_definition then fills both properties of the entry, the
// definition and the dependency list. A failure is reported with EXPECT because ASSERT cannot be
// used in a function that returns a value.
View view_of(const std::string& query_sql) {
  View v;
  Statement create = parse_one("CREATE VIEW v AS " + query_sql);
  v.query = std::move(*std::get<CreateView>(create.kind.value).query);
  v.entry.name = "v";
  v.entry.table_type = TableType::View;
  auto stored = store_view_definition(v.query, v.entry);
  EXPECT_TRUE(stored) << query_sql << ": " << (stored ? "" : stored.error().message());
  return v;
}

std::string dependencies_of(const std::string& query_sql) {
  View v = view_of(query_sql);
  // A property that was not written would come back as an empty string, which differs from "[]",
  // the text for a view without dependencies.
  return v.entry.properties[std::string(kViewDependenciesProperty)];
}

TEST(StoredViews, definition_text_and_reading_it_back) {
  View v = view_of("SELECT * FROM users");
  const std::string& definition = v.entry.properties[std::string(kViewDefinitionProperty)];
  EXPECT_TRUE(
      definition.starts_with("{\"kind\":{\"variant\":\"Select\",\"with\":null,"
                             "\"distinct\":false,"))
      << definition;
  // Column 32 follows from the full statement: "CREATE VIEW v AS " takes 17 characters and "SELECT
  // * FROM " another 14, so 'users' starts at 17 + 14 + 1.
  EXPECT_NE(definition.find("\"from\":[{\"variant\":\"Table\",\"name\":\"users\",\"alias\":null,"
                            "\"columns\":[],\"span\":{\"start\":{\"line\":1,\"column\":32},"),
            std::string::npos)
      << definition;
  // The three braces close the end location, the span and the statement itself.
  EXPECT_TRUE(definition.ends_with("}}}")) << definition;
  EXPECT_EQ(v.entry.properties[std::string(kViewDependenciesProperty)], "[\"users\"]");
  auto back = read_view_definition(v.entry);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_text(*back, true), to_text(v.query, true));

  // Damaged or missing definitions.
  TableMetadata missing = v.entry;
  missing.properties.erase(std::string(kViewDefinitionProperty));
  EXPECT_EQ(read_view_definition(missing).error().short_message(),
            "view 'v' has no stored definition");
  TableMetadata values = v.entry;
  std::string values_text;
  // A well-formed statement of the wrong kind: it reads back without trouble and is refused
  // afterwards for not being a SELECT, with a different message from text that cannot be read.
  ASSERT_TRUE(write_ast_json(parse_one("VALUES (1)"), values_text));
  values.properties[std::string(kViewDefinitionProperty)] = values_text;
  EXPECT_EQ(read_view_definition(values).error().short_message(), "view 'v' is not a SELECT");
  TableMetadata invalid = v.entry;
  invalid.properties[std::string(kViewDefinitionProperty)] = "{\"kind\":{\"variant\":\"Select\"}}";
  EXPECT_EQ(read_view_definition(invalid).error().short_message(),
            "view 'v' definition is invalid: missing field `distinct`");
}

// Each list is sorted by bytes, so 'Zeta' comes before 'a', and holds a name once however often
// the query uses it: orders joined to itself gives one entry. 'Users' and 'users' differ in case
// and both stay.
TEST(StoredViews, dependency_lists) {
  // A name bound by WITH is left out just where that binding is visible. A plain CTE does not see
  // itself, so the inner t of "WITH t AS (SELECT * FROM t)" is a stored table; with RECURSIVE it
  // is the CTE and the list is empty. A CTE does not see later ones either, so b is listed
  // although a b follows. The x bound inside a derived table ends there, and the outer x is
  // listed.
  struct Case {
    const char* query;
    const char* list;
  } cases[] = {
      {"SELECT o.a FROM orders o JOIN users u ON o.u = u.id JOIN orders p ON p.a = o.a",
       "[\"orders\",\"users\"]"},
      {"SELECT * FROM alpha, Zeta, ab, a", "[\"Zeta\",\"a\",\"ab\",\"alpha\"]"},
      {"SELECT * FROM Users, users", "[\"Users\",\"users\"]"},
      {"WITH t AS (SELECT * FROM base) SELECT * FROM t", "[\"base\"]"},
      {"WITH t AS (SELECT * FROM t) SELECT * FROM t", "[\"t\"]"},
      {"WITH RECURSIVE t AS (SELECT 1 UNION ALL SELECT n FROM t) SELECT * FROM t", "[]"},
      {"WITH a AS (SELECT * FROM b), b AS (SELECT 1) SELECT * FROM a", "[\"b\"]"},
      {"SELECT * FROM (WITH x AS (SELECT 1) SELECT * FROM x) d, x", "[\"x\"]"},
      {"SELECT (SELECT max(a) FROM s1) FROM t1 WHERE a IN (SELECT a FROM s2) AND EXISTS "
       "(SELECT 1 FROM s3) GROUP BY a HAVING count(*) > (SELECT count(*) FROM s4)",
       "[\"s1\",\"s2\",\"s3\",\"s4\",\"t1\"]"},
      {"SELECT * FROM (SELECT * FROM inner_t) d UNION SELECT * FROM other_t",
       "[\"inner_t\",\"other_t\"]"},
      {"SELECT 1", "[]"},
      {"SELECT * FROM generate_series(1, 3)", "[]"},
      {"SELECT * FROM \"we\"\"ird\"", "[\"we\\\"ird\"]"},
  };
  // The comparison is on exact JSON text, so the quote inside the name we"ird must appear escaped.
  // Table functions such as generate_series add nothing to a list.
  for (const Case& c : cases) EXPECT_EQ(dependencies_of(c.query), c.list) << c.query;
}

TEST(StoredViews, refusals_at_creation) {
  TableMetadata entry;
  entry.name = "v";
  auto not_select = store_view_definition(parse_one("VALUES (1)"), entry);
  ASSERT_FALSE(not_select);
  EXPECT_EQ(not_select.error().code(), "MORVEL-F001");
  EXPECT_NE(not_select.error().short_message().find("non-SELECT view definition"),
            std::string::npos);

  // A NaN vector element has no JSON number: the view could never be read back.
  Statement query = parse_one("SELECT [1.0, 2.0]");
  auto& select = std::get<Select>(query.kind.value);
  auto& item = std::get<SelectItem::Expr>(select.projection.at(0).value).expr;
  auto* vector = std::get_if<ExprKind::VectorLiteral>(&item.kind.value);
  ASSERT_NE(vector, nullptr);
  // The NaN is put straight into the parsed tree, since the query text itself holds two ordinary
  // numbers.
  vector->values[1] = std::nan("");
  auto refused = store_view_definition(query, entry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().short_message(),
            "cannot serialize view definition: vector element NaN has no JSON number");
  // Both refusals were given this same entry; it must stay free of properties, so that a refused
  // view does not leave a definition or a dependency list behind.
  EXPECT_TRUE(entry.properties.empty());
}

// One statement covers what the stored texts need: a DEFAULT that is an expression, a named CHECK,
// an unnamed UNIQUE and a FOREIGN KEY with an action. The PRIMARY KEY written on the column id
// stays with that column, so the table's own list has three constraints and not four.
const char* kTable =
    "CREATE TABLE orders (id BIGINT PRIMARY KEY, qty INTEGER DEFAULT 1 + 2, email TEXT, "
    "CONSTRAINT pos CHECK (qty > 0 AND qty < 1000), UNIQUE (email), "
    "FOREIGN KEY (id) REFERENCES users (id) ON DELETE CASCADE)";

// The table of kTable with its constraints and the DEFAULT of qty in their stored texts.
TableMetadata orders_table() {
  const Statement create = parse_one(kTable);
  const auto& def = std::get<CreateTable>(create.kind.value);
  TableMetadata t;
  t.table_id = 1;
  t.name = "orders";
  for (const ColumnDef& c : def.columns) {
    ColumnMetadata column;
    column.name = c.name;
    // Each column is made an integer whatever its declared type, because the constraint and
    // DEFAULT texts do not depend on it.
    column.data_type = ResolvedType::integer();
    for (const ColumnConstraint& k : c.constraints) {
      // Other column constraints, here the PRIMARY KEY of id, are passed over; among the three
      // columns, qty at index 1 is the one that gets a default text.
      if (const auto* d = std::get_if<ColumnConstraint::Default>(&k.value)) {
        auto text = column_default_json(d->value);
        EXPECT_TRUE(text);
        column.default_json = *text;
      }
    }
    t.columns.push_back(std::move(column));
  }
  EXPECT_TRUE(set_table_constraints(t, def.constraints));
  return t;
}

TEST(StoredConstraints, texts_and_round_trip) {
  const Statement create = parse_one(kTable);
  const auto& def = std::get<CreateTable>(create.kind.value);
  ASSERT_EQ(def.constraints.size(), 3u);
  const TableMetadata t = orders_table();
  ASSERT_TRUE(t.constraints_json);
  const std::string& text = *t.constraints_json;
  EXPECT_TRUE(text.starts_with("[{\"variant\":\"Check\",\"name\":\"pos\",\"expression\":{"))
      << text;
  EXPECT_NE(text.find("},{\"variant\":\"Unique\",\"name\":null,\"columns\":[\"email\"],\"span\":{"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("}}}]"));
  auto back = table_constraints(t);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 3u);
  // The trees are compared through their JSON, which includes names and spans, so a constraint
  // that came back with a shifted position would fail too.
  for (size_t i = 0; i < 3; ++i) {
    std::string a, b;
    ASSERT_TRUE(write_ast_json((*back)[i], a));
    ASSERT_TRUE(write_ast_json(def.constraints[i], b));
    EXPECT_EQ(a, b);
  }
  // No constraints means no text at all, not "[]".
  EXPECT_EQ(table_constraints_json({}).value(), std::nullopt);
  auto qty = column_default(t.columns[1]);
  // Two levels to test: the outer one says the text was readable, the inner one that the column
  // has a DEFAULT.
  ASSERT_TRUE(qty && *qty);
  // The stored default is the expression 1 + 2 as written, not its value 3.
  EXPECT_EQ(to_text(**qty),
            "BinaryOp{left=Literal{literal=Number(\"1\")} op=Add "
            "right=Literal{literal=Number(\"2\")}}");
}

// A CHECK whose stored text would nest deeper than the reader reads is refused when it is
// stored, so a stored constraint never disappears on reading.
TEST(StoredConstraints, nesting_limit_agrees_with_the_reader) {
  // Wraps a column reference in the given number of NOTs, from the inside out. The tree is built
  // by hand so that its height is not bound by what the parser accepts.
  auto check_of = [](int nots) {
    Expr e;
    e.kind.value = ExprKind::ColumnRef{std::nullopt, "a"};
    for (int i = 0; i < nots; ++i) {
      Expr outer;
      outer.kind.value = ExprKind::UnaryOp{UnaryOperator::Not, make_box(std::move(e))};
      e = std::move(outer);
    }
    std::vector<TableConstraint> list;
    list.push_back(TableConstraint{TableConstraint::Check{std::nullopt, std::move(e), Span{}}});
    return list;
  };
  // The array, the constraint, then n NOTs of two levels; the innermost span's locations sit at
  // level 2n + 5.
  constexpr int kDeepest = (kStoredTreeMaxDepth - 5) / 2;
  // With the limit of 4096, (4096 - 5) / 2 rounds down to 2045 NOTs, which reach level 2 * 2045 +
  // 5 = 4095. One more NOT adds two levels and reaches 4097, so writer and reader are tested on
  // both sides of the limit.
  auto deepest = table_constraints_json(check_of(kDeepest));
  ASSERT_TRUE(deepest) << deepest.error().message;
  // The first star takes the result, the second the optional text, which is present because the
  // list is not empty.
  auto read = read_table_constraints_json(**deepest);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), 1u);
  auto refused = table_constraints_json(check_of(kDeepest + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the tree nests deeper than 4096 levels of JSON arrays and objects");
}

// Turns success into the word "loaded", so that a damaged text that loads after all shows up as a
// plain mismatch of messages.
std::string load_message(const PersistedTableMeta& record) {
  auto r = constraints_from_json(record, stored_tree_checks());
  return r ? "loaded" : r.error().message();
}

TEST(StoredConstraints, damaged_stored_texts_fail_the_load_naming_the_table) {
  // The undamaged record has both properties, because the table has constraints and a default. It
  // is shown to load first, so each failure below is due to the one text that was replaced.
  const PersistedTableMeta good = constraints_to_json(orders_table());
  EXPECT_EQ(load_message(good), "loaded");
  const std::string prefix = "serialize error: table 'orders': ";
  // A complete span, so that the case with a string for "columns" fails on that field and not on a
  // missing span.
  const std::string span =
      "\"span\":{\"start\":{\"line\":1,\"column\":1},\"end\":{\"line\":1,\"column\":2}}";
  // The message is the beginning of what is expected after the common prefix. In the first case
  // the text is 32 bytes long, so "byte 32" is the point where it breaks off; the case with 4097
  // brackets goes one level past the limit.
  struct Case {
    std::string key;
    std::string text;
    std::string message;
  } cases[] = {
      {std::string(kConstraintsProperty), "[{\"variant\":\"Unique\",\"name\":null",
       "unreadable constraints: invalid JSON: unterminated object at byte 32"},
      {std::string(kConstraintsProperty), "", "unreadable constraints: invalid JSON: "},
      {std::string(kConstraintsProperty), "{}",
       "unreadable constraints: not a JSON array of table constraints"},
      {std::string(kConstraintsProperty), "[] x",
       "unreadable constraints: invalid JSON: trailing characters"},
      {std::string(kConstraintsProperty),
       "[{\"variant\":\"Unique\",\"name\":null,\"columns\":\"email\"," + span + "}]",
       "unreadable constraints: invalid type: string \"email\", expected a sequence"},
      {std::string(kConstraintsProperty), "[{\"variant\":\"Bogus\"}]",
       "unreadable constraints: unknown variant `Bogus`"},
      {std::string(kConstraintsProperty), "[{\"variant\":\"Unique\",\"name\":7}]",
       "unreadable constraints: invalid type: integer `7`, expected a string"},
      {std::string(kConstraintsProperty), std::string(4097, '[') + std::string(4097, ']'),
       "unreadable constraints: invalid JSON: nesting exceeds 4096 levels"},
      {std::string(kColumnDefaultsProperty), "{\"qty\":{\"kind\":1}}",
       "unreadable DEFAULT of column 'qty': invalid type: integer `1`"},
      {std::string(kColumnDefaultsProperty), "{\"qty\":[", "unreadable column defaults"},
  };
  for (const Case& c : cases) {
    PersistedTableMeta damaged = good;
    for (auto& [k, v] : damaged.properties) {
      // Overwrites the value under an existing key. Were the key absent, the record would stay
      // good and the case would fail with "loaded".
      if (k == c.key) v = c.text;
    }
    const std::string message = load_message(damaged);
    // Cut to the expected length, so details that follow it, such as a byte position, are not
    // pinned.
    EXPECT_EQ(message.substr(0, prefix.size() + c.message.size()), prefix + c.message)
        << c.text << "\n"
        << message;
  }
}

// The view and the table keep their exact texts across a reopen of an on-disk database, and
// read back to the trees that were stored.
TEST(StoredTrees, texts_survive_a_reopen) {
  testutil::TempDir tmp;
  // Each call opens the same directory, which is what makes the second call a reopen of the first
  // database.
  auto open = [&] {
    auto store = open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{tmp.path / "data", {}}});
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  };
  TableMetadata table = orders_table();
  View v = view_of(
      "SELECT o.id, sum(o.qty) OVER (PARTITION BY o.email ORDER BY o.id ROWS "
      "BETWEEN 3 PRECEDING AND CURRENT ROW) FROM orders o WHERE o.qty > 1");
  v.entry.table_id = 2;
  {
    // The inner block ends the life of this store and of the catalog that wrote to it, so the load
    // further down has just the files on disk to go by.
    KvStore store = open();
    SqlCatalog catalog;
    CatalogOverlay tx;
    // Changes are gathered in the overlay under the qualified name and reach the store when
    // commit_catalog_changes runs.
    tx.put_table(table.qualified_name(), table);
    tx.put_table(v.entry.qualified_name(), v.entry);
    (void)catalog.next_table_id();
    (void)catalog.next_table_id();
    // The ids 1 and 2 were set by hand, so next_table_id was called once for each beforehand to
    // move the catalog's counter along with them.
    auto committed = commit_catalog_changes(store.begin(TxnMode::ReadWrite), catalog, tx);
    ASSERT_TRUE(committed) << committed.error().message();
  }
  KvStore store = open();
  auto loaded = load_catalog(store, stored_tree_checks());
  ASSERT_TRUE(loaded) << loaded.error().message();
  const TableMetadata* t = loaded->catalog.find_table("orders");
  const TableMetadata* view = loaded->catalog.find_table("v");
  ASSERT_TRUE(t && view);
  // Stored texts are compared byte for byte, before any is parsed: a reload that rewrote them into
  // an equal tree would still fail here.
  EXPECT_EQ(t->constraints_json, table.constraints_json);
  EXPECT_EQ(t->columns[1].default_json, table.columns[1].default_json);
  EXPECT_EQ(view->properties, v.entry.properties);
  auto query = read_view_definition(*view);
  ASSERT_TRUE(query);
  EXPECT_EQ(to_text(*query, true), to_text(v.query, true));
  EXPECT_EQ(table_constraints(*t)->size(), 3u);
  // The dependency list works after the reload as well: the view reads orders under the alias o,
  // and the drop is refused by the table's real name.
  auto dropped = check_view_dependencies(loaded->catalog, "orders");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message, "relation 'orders' is referenced by view(s): v");
}

// Puts the separator before each item except the first: three of "x" with " OR " give "x OR x OR
// x", and n = 0 gives an empty string.
std::string repeated(const std::string& item, int n, const std::string& between) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? between : "") + item;
  return out;
}

// The tallest trees the parser accepts (its tree-height limit) are stored at CREATE and read
// back the same after a reopen: views, a CHECK and a DEFAULT.
TEST(StoredTrees, the_tallest_trees_survive_a_reopen) {
  testutil::TempDir tmp;
  auto open = [&] {
    auto store = open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{tmp.path / "data", {}}});
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  };
  // The counts differ so that the heights agree. 997 operands need 996 ORs; 996 comparisons need
  // 995 ANDs, and the comparison below them adds the missing level. The subscripts and arrows have
  // no separator and each one wraps what stands before it, 996 times.
  const std::string queries[] = {
      "SELECT a FROM t WHERE " + repeated("x", 997, " OR "),
      "SELECT a FROM t WHERE " + repeated("x = 1", 996, " AND "),
      "SELECT a" + repeated("[1]", 996, "") + " FROM t",
      "SELECT a" + repeated("->'k'", 996, "") + " FROM t",
  };
  std::vector<View> views;
  for (const std::string& q : queries) {
    views.push_back(view_of(q));
    // view_of names each view v, so the names are replaced by v1 to v4 to keep them apart in one
    // catalog. The ids run from 2 to 5, which leaves 1 for the table.
    views.back().entry.name = "v" + std::to_string(views.size());
    views.back().entry.table_id = views.size() + 1;
  }
  const Statement create =
      parse_one("CREATE TABLE deep (a INTEGER DEFAULT " + repeated("a", 996, " || ") + ", CHECK (" +
                repeated("a = 1", 996, " OR ") + "))");
  const auto& def = std::get<CreateTable>(create.kind.value);
  TableMetadata table;
  table.table_id = 1;
  table.name = "deep";
  ColumnMetadata column;
  column.name = "a";
  column.data_type = ResolvedType::integer();
  // The DEFAULT is the first constraint of the column. The CHECK follows a comma and so belongs to
  // the table's list, where it is the one entry.
  const auto& dflt = std::get<ColumnConstraint::Default>(def.columns.at(0).constraints.at(0).value);
  auto default_text = column_default_json(dflt.value);
  ASSERT_TRUE(default_text) << default_text.error().message;
  column.default_json = *default_text;
  table.columns.push_back(column);
  auto constraints = set_table_constraints(table, def.constraints);
  ASSERT_TRUE(constraints) << constraints.error().message;
  {
    KvStore store = open();
    SqlCatalog catalog;
    CatalogOverlay tx;
    tx.put_table(table.qualified_name(), table);
    for (const View& v : views) tx.put_table(v.entry.qualified_name(), v.entry);
    // One call more than there are views, five for ids 1 to 5, because the table uses an id too.
    for (size_t i = 0; i <= views.size(); ++i) (void)catalog.next_table_id();
    auto committed = commit_catalog_changes(store.begin(TxnMode::ReadWrite), catalog, tx);
    ASSERT_TRUE(committed) << committed.error().message();
  }
  KvStore store = open();
  // The load checks the stored trees as it goes, so text that was accepted at CREATE but is too
  // deep to read would already fail here.
  auto loaded = load_catalog(store, stored_tree_checks());
  ASSERT_TRUE(loaded) << loaded.error().message();
  for (const View& v : views) {
    const TableMetadata* view = loaded->catalog.find_table(v.entry.name);
    ASSERT_TRUE(view) << v.entry.name;
    // Equal properties cover both the definition and the dependency list; the comparison of trees
    // after it shows that the text is also readable at this height.
    EXPECT_EQ(view->properties, v.entry.properties);
    auto query = read_view_definition(*view);
    ASSERT_TRUE(query) << query.error().message();
    EXPECT_EQ(to_text(*query, true), to_text(v.query, true)) << v.entry.name;
  }
  const TableMetadata* t = loaded->catalog.find_table("deep");
  ASSERT_TRUE(t);
  auto check = table_constraints(*t);
  ASSERT_TRUE(check) << check.error().message;
  ASSERT_EQ(check->size(), 1u);
  std::string read_back, written;
  // The trees are written out again and compared as text, which covers the full height of the
  // CHECK.
  ASSERT_TRUE(write_ast_json(check->front(), read_back));
  ASSERT_TRUE(write_ast_json(def.constraints.front(), written));
  EXPECT_EQ(read_back, written);
  auto read_default = column_default(t->columns.at(0));
  ASSERT_TRUE(read_default && *read_default);
  EXPECT_EQ(to_text(**read_default, true), to_text(dflt.value, true));
}

}  // namespace stored_trees_test
}  // namespace morvel::sql::ast
