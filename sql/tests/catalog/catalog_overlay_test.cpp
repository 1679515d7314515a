#include "sql/catalog/catalog_overlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "sql/catalog/stored_trees.h"
#include "sql/catalog/view_dependencies.h"

namespace morvel::sql {
namespace {

TableMetadata table(std::string name, uint32_t id, std::vector<std::string> columns = {"a"},
                    std::string ns = "default") {
  TableMetadata t;
  t.table_id = id;
  t.name = std::move(name);
  t.namespace_name = std::move(ns);
  for (auto& c : columns) {
    ColumnMetadata col;
    col.name = std::move(c);
    t.columns.push_back(std::move(col));
  }
  return t;
}

IndexMetadata index(std::string name, const TableMetadata& t, uint32_t id) {
  IndexMetadata i = IndexMetadata::make(id, std::move(name), t.name, {t.columns[0].name});
  i.column_indices = {0};
  i.catalog_name = t.catalog_name;
  i.namespace_name = t.namespace_name;
  return i;
}

TableMetadata view(std::string name, uint32_t id, std::string deps) {
  TableMetadata v = table(std::move(name), id);
  v.table_type = TableType::View;
  v.properties["morvel.view.dependencies"] = std::move(deps);
  return v;
}

std::vector<std::string> names(const std::vector<const IndexMetadata*>& v) {
  std::vector<std::string> out;
  for (auto* i : v) out.push_back(i->name);
  std::sort(out.begin(), out.end());
  return out;
}

struct CatalogOverlayTest : ::testing::Test {
  SqlCatalog committed;
  CatalogOverlay tx;
  CatalogOverlay other;  // another transaction
  void SetUp() override {
    TableMetadata t = table("t", 1, {"a", "b"});
    ASSERT_TRUE(committed.insert_table(t));
    committed.insert_index(index("__pk_t", t, 1));
    committed.insert_index(index("t_b", t, 2));
    committed.last_table_id = 1;
    committed.last_index_id = 2;
  }
  const TableMetadata* lookup(const CatalogOverlay& o, std::string_view n) {
    return CatalogOverlay::lookup_table(committed, n, o);
  }
};

TEST_F(CatalogOverlayTest, own_changes_are_seen_and_others_see_none_until_commit) {
  TableMetadata u = table("u", *committed.next_table_id());
  tx.put_table(u.qualified_name(), u);
  IndexMetadata ui = index("u_a", u, *committed.next_index_id());
  tx.put_index(ui.qualified_name(), ui);
  tx.drop_table(QualifiedName::make("default", "default", "t"), committed);

  EXPECT_NE(lookup(tx, "u"), nullptr);
  EXPECT_EQ(lookup(tx, "t"), nullptr);
  EXPECT_EQ(CatalogOverlay::lookup_index(committed, "__pk_t", tx), nullptr);
  EXPECT_EQ(names(CatalogOverlay::indexes_for_table(committed, tx, "u")),
            std::vector<std::string>{"u_a"});
  EXPECT_EQ(CatalogOverlay::list_tables(committed, tx).size(), 1u);

  EXPECT_EQ(lookup(other, "u"), nullptr);
  EXPECT_NE(lookup(other, "t"), nullptr);
  EXPECT_EQ(names(CatalogOverlay::indexes_for_table(committed, other, "t")),
            (std::vector<std::string>{"__pk_t", "t_b"}));

  apply_catalog_overlay(committed, tx);
  EXPECT_NE(lookup(other, "u"), nullptr);
  EXPECT_EQ(lookup(other, "t"), nullptr);
  EXPECT_EQ(committed.indexes().size(), 1u);
  EXPECT_NE(committed.find_index("u_a"), nullptr);
  // Ids handed out in the transaction stay spent.
  EXPECT_EQ(committed.last_table_id, 2u);
  EXPECT_EQ(committed.last_index_id, 3u);
}

TEST_F(CatalogOverlayTest, savepoint_copy_restores_the_overlay) {
  TableMetadata u = table("u", 5);
  tx.put_table(u.qualified_name(), u);
  const CatalogOverlay savepoint = tx;
  tx.drop_table(u.qualified_name(), committed);
  tx.drop_table(QualifiedName::make("default", "default", "t"), committed);
  EXPECT_EQ(lookup(tx, "u"), nullptr);
  tx = savepoint;
  EXPECT_NE(lookup(tx, "u"), nullptr);
  EXPECT_NE(lookup(tx, "t"), nullptr);
  EXPECT_EQ(names(CatalogOverlay::indexes_for_table(committed, tx, "t")),
            (std::vector<std::string>{"__pk_t", "t_b"}));
}

TEST_F(CatalogOverlayTest, ambiguous_names_are_not_found_and_alter_is_no_conflict) {
  // Pending t in another namespace beside the visible committed t.
  TableMetadata t_other = table("t", 9, {"a"}, "other");
  tx.put_table(t_other.qualified_name(), t_other);
  EXPECT_EQ(lookup(tx, "t"), nullptr);
  // Two pending v in different namespaces.
  CatalogOverlay two;
  two.put_table(QualifiedName::make("default", "n1", "v"), table("v", 10, {"a"}, "n1"));
  two.put_table(QualifiedName::make("default", "n2", "v"), table("v", 11, {"a"}, "n2"));
  EXPECT_EQ(lookup(two, "v"), nullptr);
  // An altered t (same qualified name) is found as its pending version.
  CatalogOverlay alter;
  TableMetadata t2 = *committed.find_table("t");
  t2.columns.push_back({});
  t2.columns.back().name = "c";
  alter.put_table(t2.qualified_name(), t2);
  ASSERT_NE(lookup(alter, "t"), nullptr);
  EXPECT_EQ(lookup(alter, "t")->columns.size(), 3u);
  // Dropped namespace hides committed tables.
  CatalogOverlay ns;
  ns.dropped_namespaces.insert({"default", "default"});
  EXPECT_EQ(lookup(ns, "t"), nullptr);
}

TEST_F(CatalogOverlayTest, update_operations_keep_pending_and_dropped_apart) {
  const QualifiedName q = QualifiedName::make("default", "default", "n");
  tx.put_table(q, table("n", 3));
  tx.put_table(q, table("n", 4));
  EXPECT_EQ(tx.pending_tables.at(q).table_id, 4u);
  TableMetadata n = table("n", 4);
  IndexMetadata ni = index("n_a", n, 7);
  tx.put_index(ni.qualified_name(), ni);
  tx.drop_table(q, committed);
  EXPECT_TRUE(tx.pending_tables.empty());
  EXPECT_TRUE(tx.pending_indexes.empty());
  EXPECT_TRUE(tx.dropped_tables.contains(q));
  tx.put_table(q, n);
  EXPECT_FALSE(tx.dropped_tables.contains(q));

  const QualifiedIndexName never = QualifiedIndexName::make("default", "default", "t", "zz");
  tx.drop_index(never, committed);
  EXPECT_TRUE(tx.dropped_indexes.contains(never));
  EXPECT_TRUE(tx.replaced_index_ids.empty());
}

TEST_F(CatalogOverlayTest, drop_then_create_of_one_name_drops_the_old_indexes) {
  const QualifiedName q = QualifiedName::make("default", "default", "t");
  tx.drop_table(q, committed);
  TableMetadata fresh = table("t", *committed.next_table_id(), {"z"});
  tx.put_table(q, fresh);
  IndexMetadata pk = index("__pk_t", fresh, *committed.next_index_id());
  tx.put_index(pk.qualified_name(), pk);

  ASSERT_NE(lookup(tx, "t"), nullptr);
  EXPECT_EQ(lookup(tx, "t")->table_id, 2u);
  // Only the new table's own index is visible; the old t_b went with the old table.
  auto visible = CatalogOverlay::indexes_for_table(committed, tx, "t");
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible[0]->index_id, 3u);
  EXPECT_EQ(CatalogOverlay::lookup_index(committed, "t_b", tx), nullptr);

  apply_catalog_overlay(committed, tx);
  EXPECT_EQ(committed.find_table("t")->table_id, 2u);
  EXPECT_EQ(committed.find_index("t_b"), nullptr);
  ASSERT_NE(committed.find_index("__pk_t"), nullptr);
  EXPECT_EQ(committed.find_index("__pk_t")->index_id, 3u);
}

TEST_F(CatalogOverlayTest, index_of_a_dropped_table_is_hidden) {
  tx.drop_table(QualifiedName::make("default", "default", "t"), committed);
  const IndexMetadata& committed_index = *committed.find_index("t_b");
  EXPECT_TRUE(tx.is_index_hidden(committed, committed_index));
  EXPECT_FALSE(other.is_index_hidden(committed, committed_index));
}

TEST(ViewDependencies, dependents_block_drop_in_byte_order) {
  SqlCatalog c;
  ASSERT_TRUE(c.insert_table(table("t", 1)));
  ASSERT_TRUE(c.insert_table(view("vb", 2, R"(["t"])")));
  ASSERT_TRUE(c.insert_table(view("va", 3, " [\"x\", \"t\"]\n")));
  ASSERT_TRUE(c.insert_table(view("vc", 4, R"(["va"])")));
  ASSERT_TRUE(c.insert_table(view("upper", 8, R"(["T"])")));
  ASSERT_TRUE(c.insert_table(view("escaped", 9, R"(["\u0074x"])")));

  auto r = check_view_dependencies(c, "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "invalid operation: DependencyCheck - relation 't' is referenced by view(s): va, vb");

  EXPECT_EQ(check_view_dependencies(c, "va").error().message,
            "relation 'va' is referenced by view(s): vc");
  EXPECT_EQ(check_view_dependencies(c, "tx").error().message,
            "relation 'tx' is referenced by view(s): escaped");
  EXPECT_TRUE(check_view_dependencies(c, "vc"));

  // Inside a transaction: a view dropped there no longer blocks, one created there does.
  CatalogOverlay tx;
  tx.drop_table(QualifiedName::make("default", "default", "vc"), c);
  EXPECT_TRUE(check_view_dependencies(c, tx, "va"));
  TableMetadata vd = view("vd", 10, R"(["vc2"])");
  tx.put_table(vd.qualified_name(), vd);
  EXPECT_FALSE(check_view_dependencies(c, tx, "vc2"));
  EXPECT_TRUE(check_view_dependencies(c, "vc2"));
}

// A list that does not read might name the relation: the change is refused naming the view,
// which itself can still be dropped.
TEST(ViewDependencies, unreadable_lists_refuse_changes_naming_their_view) {
  struct Case {
    const char* list;
    const char* why;
  } cases[] = {
      {R"(["t")", "unterminated array at byte 4"},
      {R"({"t":1})", "not a JSON array of strings"},
      {R"(["t", 1])", "not a JSON array of strings"},
      {"", "unexpected end of input at byte 0"},
  };
  for (const Case& k : cases) {
    SqlCatalog c;
    ASSERT_TRUE(c.insert_table(table("t", 1)));
    ASSERT_TRUE(c.insert_table(view("good", 2, R"(["u"])")));
    ASSERT_TRUE(c.insert_table(view("bad", 3, k.list)));
    auto r = check_view_dependencies(c, "t");
    ASSERT_FALSE(r) << k.list;
    EXPECT_EQ(r.error().message,
              std::string("view 'bad' has an unreadable dependency list: ") + k.why);
    EXPECT_TRUE(check_view_dependencies(c, "bad")) << k.list;
  }
}

}  // namespace
}  // namespace morvel::sql

namespace morvel::sql {
namespace {

// The visible tables of an overlay that changes no table are the committed entries in the order
// the general merge lists them, whether the overlay is empty (taken as it is) or not; a pending
// table joins them and a dropped one leaves.
TEST_F(CatalogOverlayTest, visible_tables_are_the_entries_in_the_listing_order) {
  for (uint32_t id = 2; id < 60; ++id) {
    ASSERT_TRUE(committed.insert_table(table("x" + std::to_string(id * 7919), id)));
  }
  auto names_of = [](const std::vector<const TableMetadata*>& tables) {
    std::vector<std::string> out;
    for (const TableMetadata* t : tables) out.push_back(t->name);
    return out;
  };
  const std::vector<const TableMetadata*> plain = CatalogOverlay::visible_tables(committed, tx);
  ASSERT_EQ(plain.size(), 59u);
  for (const TableMetadata* t : plain) EXPECT_EQ(t, committed.find_table(t->name));
  CatalogOverlay with_index;  // not empty, yet every table as committed
  with_index.put_index({"default", "default", "t", "t_c"},
                       index("t_c", *committed.find_table("t"), 9));
  ASSERT_FALSE(with_index.empty());
  EXPECT_EQ(names_of(CatalogOverlay::visible_tables(committed, with_index)), names_of(plain));
  std::vector<std::string> listed;
  for (const TableMetadata& t : CatalogOverlay::list_tables(committed, tx))
    listed.push_back(t.name);
  EXPECT_EQ(listed, names_of(plain));

  tx.put_table({"default", "default", "fresh"}, table("fresh", 100));
  tx.drop_table({"default", "default", "t"}, committed);
  std::vector<std::string> changed = names_of(CatalogOverlay::visible_tables(committed, tx));
  std::sort(changed.begin(), changed.end());
  std::vector<std::string> expected = names_of(plain);
  expected.erase(std::find(expected.begin(), expected.end(), "t"));
  expected.push_back("fresh");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(changed, expected);
}

// With nothing pending or dropped, a table's indexes are those the general merge gives (an
// overlay that only drops an unrelated namespace), in the same order: stray indexes naming the
// table from another namespace, or naming a table that is not there, stay out.
TEST(CatalogOverlayIndexes, an_empty_overlay_lists_what_the_general_merge_lists) {
  std::mt19937 rng(74);
  for (int round = 0; round < 50; ++round) {
    SqlCatalog committed;
    const std::vector<std::string> table_names = {"a", "b", "c", "d"};
    for (size_t t = 0; t < table_names.size(); ++t) {
      ASSERT_TRUE(committed.insert_table(
          table(table_names[t], uint32_t(t + 1), {"x"}, rng() % 3 == 0 ? "other" : "default")));
    }
    for (uint32_t id = 1; id <= 12; ++id) {
      const std::string on = rng() % 5 == 0 ? "gone" : table_names[rng() % table_names.size()];
      TableMetadata of = table(on, 0, {"x"}, rng() % 4 == 0 ? "other" : "default");
      if (const TableMetadata* t = committed.find_table(on); t && rng() % 2 == 0) of = *t;
      // Ids out of name order, so the listing's order is tested.
      committed.insert_index(index("i" + std::to_string((id * 7) % 13), of, (id * 5) % 17 + 1));
    }
    CatalogOverlay unrelated;
    unrelated.dropped_namespaces.insert({"default", "nowhere"});
    ASSERT_FALSE(unrelated.empty());
    std::vector<std::string> all = table_names;
    all.push_back("gone");
    for (const std::string& name : all) {
      auto ids = [](const std::vector<const IndexMetadata*>& v) {
        std::vector<uint32_t> out;
        for (const IndexMetadata* i : v) out.push_back(i->index_id);
        return out;
      };
      EXPECT_EQ(ids(CatalogOverlay::indexes_for_table(committed, CatalogOverlay{}, name)),
                ids(CatalogOverlay::indexes_for_table(committed, unrelated, name)))
          << "round " << round << " table " << name;
    }
  }
}

}  // namespace
}  // namespace morvel::sql

namespace morvel::sql {
namespace {

// One key of the map, or "" when it is empty.
template <class Map>
std::string random_key(std::mt19937& rng, const Map& map) {
  if (map.empty()) return "";
  auto it = map.begin();
  std::advance(it, rng() % map.size());
  return it->first;
}

// The catalog copied, moved, emptied and assigned back; `check` sees each copy on the way.
template <class Check>
void copy_round_trip(SqlCatalog& c, Check&& check) {
  SqlCatalog copy(c);
  check(copy);
  SqlCatalog moved(std::move(copy));
  check(moved);
  c = SqlCatalog{};
  c = moved;
}

// The per-table index lists kept by the catalog against a walk over every index, after random
// creates, drops, re-pointed indexes and renames, made directly, through committed overlays and
// through overlays rolled back; also through the overlay's own listing and in copies.
TEST(CatalogIndexLists, per_table_lists_match_the_walk_over_every_index) {
  std::mt19937 rng(7474);
  const std::vector<std::string> table_names = {"a", "b", "c", "d", "e", "gone"};
  auto ids = [](const std::vector<const IndexMetadata*>& v) {
    std::vector<uint32_t> out;
    for (const IndexMetadata* i : v) out.push_back(i->index_id);
    return out;
  };
  auto check = [&](const SqlCatalog& c, const CatalogOverlay& overlay, int step) {
    for (const std::string& name : table_names) {
      ASSERT_EQ(ids(c.indexes_for_table(name)), ids(c.indexes_for_table_by_walk(name)))
          << "step " << step << " table " << name;
      // The overlay's merge over the old walk, spelled out as it was.
      std::vector<uint32_t> expected;
      if (const TableMetadata* found = CatalogOverlay::lookup_table(c, name, overlay)) {
        auto belongs = [&](const IndexMetadata& i) {
          return i.catalog_name == found->catalog_name &&
                 i.namespace_name == found->namespace_name && !overlay.is_index_hidden(c, i);
        };
        for (const IndexMetadata* i : c.indexes_for_table_by_walk(name)) {
          if (belongs(*i) && !overlay.pending_indexes.contains(i->qualified_name())) {
            expected.push_back(i->index_id);
          }
        }
        for (const auto& [_, i] : overlay.pending_indexes) {
          if (i.table == name && belongs(i)) expected.push_back(i.index_id);
        }
      }
      ASSERT_EQ(ids(CatalogOverlay::indexes_for_table(c, overlay, name)), expected)
          << "step " << step << " table " << name << " through the overlay";
    }
  };
  auto pick = [&](const auto& map) { return random_key(rng, map); };
  for (int round = 0; round < 20; ++round) {
    SqlCatalog c;
    uint32_t next_id = 100;
    for (int step = 0; step < 120; ++step) {
      // Ids out of creation order now and then, so the lists' order is tested.
      const uint32_t id = rng() % 4 == 0 ? uint32_t(rng() % 90 + 1) : next_id++;
      const std::string on = table_names[rng() % table_names.size()];
      const std::string index_name = "i" + std::to_string(rng() % 30);
      switch (rng() % 9) {
        case 0:
          (void)c.insert_table(table(on, id, {"x"}, rng() % 4 == 0 ? "other" : "default"));
          break;
        case 1:
        case 2: {
          // A new index, or a new version of one that may name another table or id.
          TableMetadata of = table(on, 0, {"x"});
          if (const TableMetadata* t = c.find_table(on)) of = *t;
          if (rng() % 2 == 0) {
            c.insert_index(index(index_name, of, id));
          } else {
            (void)c.add_index(index(index_name, of, id));
          }
          break;
        }
        case 3:
          c.remove_index(pick(c.indexes()));
          break;
        case 4:
          (void)c.remove_table_with_indexes(on);
          break;
        case 5:
          (void)c.remove_table(on);
          break;
        case 6:
        case 7: {
          // A transaction: rename a table with its indexes, rename an index, create and drop
          // some; then commit or roll back.
          CatalogOverlay tx;
          const std::string from = pick(c.tables());
          const std::string to = table_names[rng() % table_names.size()];
          if (const TableMetadata* t = c.find_table(from); t && !c.find_table(to)) {
            TableMetadata renamed = *t;
            std::vector<IndexMetadata> moved;
            for (const IndexMetadata* i : c.indexes_for_table(from)) moved.push_back(*i);
            tx.drop_table(t->qualified_name(), c);
            renamed.name = to;
            tx.put_table(renamed.qualified_name(), renamed);
            for (IndexMetadata i : moved) {
              i.table = to;
              tx.put_index(i.qualified_name(), i);
            }
          }
          if (const IndexMetadata* i = c.find_index(pick(c.indexes())); i && rng() % 2 == 0) {
            IndexMetadata renamed = *i;
            tx.drop_index(i->qualified_name(), c);
            renamed.name = "r" + std::to_string(rng() % 30);
            if (!c.find_index(renamed.name)) tx.put_index(renamed.qualified_name(), renamed);
          }
          if (const TableMetadata* t = c.find_table(pick(c.tables()))) {
            IndexMetadata fresh = index("p" + std::to_string(rng() % 30), *t, next_id++);
            if (!c.find_index(fresh.name)) tx.put_index(fresh.qualified_name(), fresh);
          }
          check(c, tx, step);
          if (rng() % 3 != 0) apply_catalog_overlay(c, std::move(tx));
          break;
        }
        case 8:
          copy_round_trip(c, [&](const SqlCatalog& copy) { check(copy, CatalogOverlay{}, step); });
          break;
      }
      check(c, CatalogOverlay{}, step);
    }
  }
}

}  // namespace
}  // namespace morvel::sql

namespace morvel::sql {
namespace {

// A table whose foreign keys reference `parents` in order (repeats allowed); `unreadable`
// stores a constraint list that does not read.
TableMetadata referencing_table(std::string name, uint32_t id,
                                const std::vector<std::string>& parents, bool unreadable) {
  TableMetadata t = table(std::move(name), id, {"x"});
  if (unreadable) {
    t.constraints_json = "[{\"not\": a list";
    return t;
  }
  std::vector<ast::TableConstraint> constraints;
  ast::TableConstraint::Unique unique;
  unique.columns = {"x"};
  constraints.push_back(ast::TableConstraint{std::move(unique)});
  for (const std::string& parent : parents) {
    ast::TableConstraint::ForeignKey fk;
    fk.columns = {"x"};
    fk.referenced_table = parent;
    fk.referenced_columns = {"x"};
    constraints.push_back(ast::TableConstraint{std::move(fk)});
  }
  EXPECT_TRUE(ast::set_table_constraints(t, constraints));
  return t;
}

// The lists of referencing tables kept by the catalog against reading every visible table's
// constraints, after random creates, replacements with other foreign keys, drops, renames,
// unreadable constraint lists and copies, directly and through overlays committed or rolled
// back.
TEST(CatalogReferenceLists, referencing_tables_match_the_walk_over_every_table) {
  std::mt19937 rng(7475);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "gone"};
  auto ids = [](const std::vector<const TableMetadata*>& v) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (const TableMetadata* t : v) out.emplace_back(t->table_id, t->name);
    return out;
  };
  auto random_table = [&](const std::string& name, uint32_t id) {
    std::vector<std::string> parents;
    for (size_t n = rng() % 4; n > 0; --n) parents.push_back(names[rng() % names.size()]);
    return referencing_table(name, id, parents, rng() % 12 == 0);
  };
  auto check = [&](const SqlCatalog& c, const CatalogOverlay& overlay, int step) {
    for (const std::string& name : names) {
      ASSERT_EQ(ids(c.tables_referencing(name)), ids(c.tables_referencing_by_walk(name)))
          << "step " << step << " table " << name;
      std::vector<const TableMetadata*> expected;
      for (const TableMetadata* t : CatalogOverlay::visible_tables(c, overlay)) {
        if (may_reference(*t, name)) expected.push_back(t);
      }
      std::sort(expected.begin(), expected.end(), [](auto* a, auto* b) {
        return std::pair(a->table_id, a->name) < std::pair(b->table_id, b->name);
      });
      ASSERT_EQ(ids(CatalogOverlay::tables_referencing(c, overlay, name)), ids(expected))
          << "step " << step << " table " << name << " through the overlay";
    }
  };
  auto pick = [&](const auto& map) { return random_key(rng, map); };
  for (int round = 0; round < 20; ++round) {
    SqlCatalog c;
    uint32_t next_id = 100;
    for (int step = 0; step < 120; ++step) {
      const uint32_t id = rng() % 4 == 0 ? uint32_t(rng() % 90 + 1) : next_id++;
      const std::string on = names[rng() % names.size()];
      switch (rng() % 7) {
        case 0:
        case 1:
          // A new table, or a new version of one with other foreign keys.
          (void)c.insert_table(random_table(on, id));
          break;
        case 2:
          (void)c.add_table(random_table(on, id));
          break;
        case 3:
          if (rng() % 2) {
            (void)c.remove_table(on);
          } else {
            (void)c.remove_table_with_indexes(on);
          }
          break;
        case 4:
        case 5: {
          // A transaction: rename a table, alter another's foreign keys, create and drop;
          // then commit or roll back.
          CatalogOverlay tx;
          const std::string from = pick(c.tables());
          const std::string to = names[rng() % names.size()];
          if (const TableMetadata* t = c.find_table(from); t && !c.find_table(to)) {
            TableMetadata renamed = *t;
            tx.drop_table(t->qualified_name(), c);
            renamed.name = to;
            tx.put_table(renamed.qualified_name(), renamed);
          }
          if (const TableMetadata* t = c.find_table(pick(c.tables())); t && rng() % 2) {
            TableMetadata altered = random_table(t->name, t->table_id);
            tx.put_table(altered.qualified_name(), altered);
          }
          const std::string fresh = names[rng() % names.size()];
          if (!c.find_table(fresh)) {
            TableMetadata t = random_table(fresh, next_id++);
            tx.put_table(t.qualified_name(), t);
          }
          if (const TableMetadata* t = c.find_table(pick(c.tables())); t && rng() % 3 == 0) {
            tx.drop_table(t->qualified_name(), c);
          }
          check(c, tx, step);
          if (rng() % 3 != 0) apply_catalog_overlay(c, std::move(tx));
          break;
        }
        case 6:
          copy_round_trip(c, [&](const SqlCatalog& copy) { check(copy, CatalogOverlay{}, step); });
          break;
      }
      check(c, CatalogOverlay{}, step);
    }
  }
}

}  // namespace
}  // namespace morvel::sql

namespace morvel::sql {
namespace {

// Every change of the tables or indexes gives the catalog a version no other state had; a copy
// has its own, a move hands its version on and the emptied catalog takes a new one.
TEST(CatalogVersion, every_change_and_copy_takes_a_new_version) {
  SqlCatalog c;
  std::set<uint64_t> seen{c.version()};
  const TableMetadata t = table("t", 1, {"a"});
  const auto changes = std::vector<std::function<void()>>{
      [&] { ASSERT_TRUE(c.add_table(t)); },
      [&] {
        ASSERT_TRUE(c.insert_table(table("t", 1, {"a", "b"})));
      },
      [&] { ASSERT_TRUE(c.add_index(index("i", t, 1))); },
      [&] { c.insert_index(index("i", t, 2)); },
      [&] { ASSERT_TRUE(c.remove_index("i")); },
      [&] { c.insert_index(index("j", t, 3)); },
      [&] { ASSERT_TRUE(c.remove_table_with_indexes("t")); },
      [&] { ASSERT_TRUE(c.insert_table(t)); },
      [&] { ASSERT_TRUE(c.remove_table("t")); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    EXPECT_TRUE(seen.insert(c.version()).second) << "change " << i;
  }
  ASSERT_TRUE(c.add_table(t));
  const uint64_t before = c.version();
  SqlCatalog copy(c);
  EXPECT_TRUE(seen.insert(copy.version()).second);
  SqlCatalog assigned;
  assigned = c;
  EXPECT_TRUE(seen.insert(assigned.version()).second);
  SqlCatalog moved(std::move(c));
  EXPECT_EQ(moved.version(), before);
  ASSERT_NE(moved.find_table("t"), nullptr);
  EXPECT_EQ(c.find_table("t"), nullptr);
  EXPECT_TRUE(seen.insert(c.version()).second);
  SqlCatalog target;
  target = std::move(moved);
  EXPECT_EQ(target.version(), before);
  EXPECT_TRUE(seen.insert(moved.version()).second);
  EXPECT_EQ(target.tables_referencing("p"), std::vector<const TableMetadata*>{});
}

}  // namespace
}  // namespace morvel::sql
