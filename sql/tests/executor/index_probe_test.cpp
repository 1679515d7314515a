// Reads through B-tree indexes for filters over row tables: the probed road and the full scan
// give the same answers and errors over random tables, predicates and writes inside one
// transaction, and the road is taken exactly where it cannot change them.
#include "sql/executor/select/index_probe.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/test_support.h"
#include "sql/tests/executor/dml_test_support.h"
#include "sql/values/relational_keys.h"

namespace morvel::sql::index_probe_test {

using dml_testing::DmlRun;

// Two databases fed the same statements: one reads through the indexes, one scans.
class TwoRoads {
 public:
  std::pair<std::string, std::string> run(const std::string& sql) {
    set_index_probes_enabled(true);
    std::string probed = probed_.run(sql);
    set_index_probes_enabled(false);
    std::string scanned = scanned_.run(sql);
    set_index_probes_enabled(true);
    return {std::move(probed), std::move(scanned)};
  }
  DmlRun& probed() { return probed_; }
  DmlRun& scanned() { return scanned_; }

 private:
  DmlRun probed_;
  DmlRun scanned_;
};

class PredicateSource {
 public:
  explicit PredicateSource(uint32_t seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string num(int n) { return std::to_string(pick(n)); }

  std::string constant(const std::string& column) {
    if (column == "id") {
      static const char* forms[] = {"NULL", "-1", "1 + 2", "CAST('7' AS INTEGER)", "7.0"};
      return pick(3) ? num(45) : forms[pick(5)];
    }
    if (column == "a") {
      static const char* forms[] = {"NULL",  "-2",  "3000000000",          "CAST('4' AS BIGINT)",
                                    "2 + 3", "4.0", "CAST(NULL AS BIGINT)"};
      return pick(2) ? num(8) : forms[pick(7)];
    }
    if (column == "b") {
      static const char* forms[] = {"NULL", "'K1'", "'k1' || ''", "UPPER('k1')", "''"};
      return pick(2) ? "'k" + num(12) + "'" : forms[pick(5)];
    }
    if (column == "c") {
      static const char* forms[] = {"NULL", "3000000000", "-3000000000", "CAST(NULL AS INTEGER)"};
      return pick(3) ? num(6) : forms[pick(4)];
    }
    static const char* doubles[] = {"0.0", "-0.0", "1.5", "NULL"};
    return doubles[pick(4)];
  }

  std::string conjunct() {
    static const char* columns[] = {"id", "a", "b", "c", "d"};
    const std::string col = columns[pick(5)];
    switch (pick(11)) {
      case 0:
      case 1:
      case 2:
        return col + " = " + constant(col);
      case 3:
        return constant(col) + " = " + col;
      case 4:
        return col + " IN (" + constant(col) + ", " + constant(col) + ", " + constant(col) + ")";
      case 5:
        return col + (pick(2) ? " IS NULL" : " IS NOT NULL");
      case 6: {
        static const char* ops[] = {" > ", " >= ", " < ", " <= "};
        if (pick(4) == 0) return col + " BETWEEN " + constant(col) + " AND " + constant(col);
        return pick(3) ? col + ops[pick(4)] + constant(col) : constant(col) + ops[pick(4)] + col;
      }
      case 7:
        return pick(2) ? "f" : "NOT f";
      case 8:
        // Fails on the rows with c = 3 only.
        return pick(2) ? "1 / (c - 3) > 0" : "LENGTH(b) > 1";
      case 9:
        if (pick(2))
          return "(" + col + " = " + constant(col) + " OR " + col + " = " + constant(col) + ")";
        return "(" + conjunct() + " OR " + conjunct() + ")";
      default:
        return col + " NOT IN (" + constant(col) + ", " + constant(col) + ")";
    }
  }

  std::string predicate() {
    std::string p = conjunct();
    for (int n = pick(3); n > 0; --n) p += " AND " + conjunct();
    return p;
  }

  std::string statement() {
    const std::string p = predicate();
    switch (pick(9)) {
      case 0:
        return "SELECT id, b FROM t WHERE " + p + " LIMIT 2";
      case 1:
        return "SELECT COUNT(*), SUM(c) FROM t WHERE " + p;
      case 2:
        return "UPDATE t SET c = c + 1, a = " + constant("a") + " WHERE " + p;
      case 3:
        return "UPDATE t SET b = b || 'x' WHERE " + p;
      case 4:
        return "DELETE FROM t WHERE " + p;
      case 5:
        return "INSERT INTO t VALUES " + row(45 + pick(20));
      case 6:
        return "SELECT o.id FROM t AS o WHERE EXISTS (SELECT 1 FROM t AS i WHERE i.a = o.c AND "
               "i.id <> o.id)";
      default:
        return "SELECT * FROM t WHERE " + p;
    }
  }

  std::string row(int id) {
    static const char* doubles[] = {"0.0", "-0.0", "1.5", "NULL"};
    static const char* bools[] = {"TRUE", "FALSE", "NULL"};
    const std::string a = pick(6) ? num(8) : "NULL";
    const std::string b = pick(6) ? "'k" + num(12) + "'" : "NULL";
    const std::string c = pick(6) ? num(6) : "NULL";
    return "(" + std::to_string(id) + ", " + a + ", " + b + ", " + c + ", " + doubles[pick(4)] +
           ", " + bools[pick(3)] + ")";
  }

 private:
  std::mt19937 rng_;
};

// `b_unique`: a UNIQUE constraint on b (its own index).
void create_table(DmlRun& db, bool b_unique) {
  db.ok(std::string("CREATE TABLE t (id INTEGER PRIMARY KEY, a BIGINT, b TEXT") +
        (b_unique ? " UNIQUE" : "") + ", c INTEGER, d DOUBLE, f BOOLEAN)");
  db.ok("CREATE INDEX t_a ON t (a)");
  db.ok("CREATE INDEX t_d ON t (d)");
  // Two columns: only a table's key constraints declare such indexes in SQL.
  IndexMetadata cb = IndexMetadata::make(0, "t_cb", "t", {"c", "b"});
  cb.column_indices = {3, 2};
  db.add_index(std::move(cb));
}

TEST(IndexProbe, random_statements_give_the_scans_answers_and_errors) {
  testutil::SwitchOnAtExit restore{set_index_probes_enabled};
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    TwoRoads db;
    create_table(db.probed(), false);
    create_table(db.scanned(), false);
    PredicateSource source(seed);
    for (int id = 0; id < 45; ++id) db.run("INSERT INTO t VALUES " + source.row(id));
    int answered = 0;
    for (int step = 0; step < 400; ++step) {
      const std::string sql = source.statement();
      auto [probed, scanned] = db.run(sql);
      ASSERT_EQ(probed, scanned) << "seed " << seed << " step " << step << ": " << sql;
      answered += probed.rfind("error", 0) == 0 || probed.empty() ? 0 : 1;
      if (step % 25 == 0) {
        auto [p, s] = db.run("SELECT * FROM t ORDER BY id");
        ASSERT_EQ(p, s) << "seed " << seed << " step " << step;
      }
    }
    EXPECT_GT(answered, 150) << seed;
    EXPECT_EQ(db.probed().indexes_differ_from_rebuild("t"), "") << seed;
  }
}

// Key ranges wide enough to be read as range walks of the rows, over ids made sparse by deletes
// and out of order by an index whose values do not follow them, with the transaction's own
// writes in the range: the rows and sums are the scan's.
TEST(IndexProbe, wide_key_ranges_read_as_range_walks_give_the_scans_rows) {
  testutil::SwitchOnAtExit restore{set_index_probes_enabled};
  TwoRoads db;
  for (DmlRun* run : {&db.probed(), &db.scanned()}) {
    run->ok("CREATE TABLE w (id INTEGER PRIMARY KEY, a BIGINT, v DOUBLE)");
    run->ok("CREATE INDEX w_a ON w (a)");
  }
  const auto same = [&](const std::string& sql) {
    auto [probed, scanned] = db.run(sql);
    EXPECT_EQ(probed, scanned) << sql;
    EXPECT_EQ(probed.rfind("error", 0), std::string::npos) << sql << ": " << probed;
    return probed;
  };
  ASSERT_EQ(same("INSERT INTO w SELECT g.generate_series, (g.generate_series * 7919) % 3001, "
                 "g.generate_series * 0.5 FROM generate_series(1, 3000) g"),
            "rows 3000");
  // Every third row gone, a stretch gone, rows rewritten and added inside the range.
  same("DELETE FROM w WHERE id % 3 = 0");
  same("DELETE FROM w WHERE id BETWEEN 1200 AND 1500");
  same("UPDATE w SET v = -v WHERE id BETWEEN 100 AND 900");
  same("INSERT INTO w VALUES (1350, 5, 1.25), (5000, 7, 2.5)");
  std::mt19937 rng(7);
  for (int step = 0; step < 60; ++step) {
    const int low = std::uniform_int_distribution<int>(-10, 3000)(rng);
    const int high = low + std::uniform_int_distribution<int>(0, 2500)(rng);
    const std::string col = step % 3 == 2 ? "a" : "id";
    const std::string where =
        " WHERE " + col + " BETWEEN " + std::to_string(low) + " AND " + std::to_string(high);
    same("SELECT COUNT(*), SUM(v), MIN(id), MAX(id) FROM w" + where);
    if (step % 10 == 0) same("SELECT id, a, v FROM w" + where + " ORDER BY id");
    if (step % 15 == 0) same("UPDATE w SET v = v + 1" + where);
  }
  same("DELETE FROM w WHERE id BETWEEN 10 AND 2990");
  same("SELECT id, a, v FROM w ORDER BY id");
  EXPECT_EQ(db.probed().indexes_differ_from_rebuild("w"), "");
}

// A row whose bytes do not decode fails every full scan, so a statement that succeeds beside
// it read only the rows its index named.
TEST(IndexProbe, road_is_taken_only_where_it_keeps_the_answer) {
  testutil::SwitchOnAtExit restore{set_index_probes_enabled};
  DmlRun db;
  create_table(db, true);
  db.ok("CREATE TABLE child (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES t(id))");
  // The foreign-key checks of t's deletes find child rows through it, not by a scan.
  db.ok("CREATE INDEX child_pid ON child (pid)");
  ASSERT_EQ(db.run("INSERT INTO t VALUES (1, 4, 'k1', 1, 0.0, TRUE), (2, 4, 'k2', 3, -0.0, NULL), "
                   "(3, NULL, NULL, NULL, 1.5, FALSE)"),
            "rows 3");
  ASSERT_EQ(db.run("INSERT INTO child VALUES (1, 1), (2, 1)"), "rows 2");
  db.ok(
      "CREATE TABLE tree (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES tree(id) "
      "ON UPDATE CASCADE)");
  ASSERT_EQ(db.run("INSERT INTO tree VALUES (1, NULL), (2, NULL)"), "rows 2");
  for (const char* table : {"t", "child", "tree"}) {
    const TableMetadata meta = db.table(table);
    ASSERT_TRUE(db.txn().put(encode_row_key(meta.table_id, 1000), Bytes{0xFF, 0x00}));
  }
  struct Case {
    const char* sql;
    const char* expected;  // nullptr: the scan's decode error
  };
  const Case cases[] = {
      {"SELECT id FROM t WHERE id = 2", "2"},
      {"SELECT id FROM t WHERE 2 = id AND c > 0", "2"},
      {"SELECT id FROM t WHERE id = CAST('1' AS INTEGER) + 1", "2"},
      {"SELECT id FROM t WHERE a = 4", "1; 2"},
      {"SELECT id FROM t WHERE a = 4 LIMIT 1", "1"},
      {"SELECT id FROM t WHERE a IN (4, 9, NULL)", "1; 2"},
      {"SELECT id FROM t WHERE a = 3000000000", ""},
      {"SELECT id FROM t WHERE c = 3000000000", ""},
      {"SELECT id FROM t WHERE c = NULL", ""},
      {"SELECT id FROM t WHERE c = 3 AND b = 'k2'", "2"},
      {"SELECT id FROM t WHERE c = 1", "1"},
      {"SELECT id FROM t WHERE b = 'k2' AND (f OR f IS NULL)", "2"},
      {"SELECT id FROM t WHERE b = 'K2'", ""},
      {"SELECT id FROM t WHERE id > 1", "2; 3"},
      {"SELECT id FROM t WHERE 2 >= id AND id >= 2", "2"},
      {"SELECT id FROM t WHERE id BETWEEN 1 AND 2 AND a = 4", "1; 2"},
      {"SELECT id FROM t WHERE id BETWEEN 3 AND 1", ""},
      {"SELECT id FROM t WHERE c = 3 AND b > 'k'", "2"},
      {"SELECT id FROM t WHERE a < 3000000000 AND a > -3000000000", "1; 2"},
      // Open on both sides for an INTEGER column: nothing to narrow by.
      {"SELECT id FROM t WHERE c < 3000000000", nullptr},
      // TEXT ranges are left to the scan (the key encoding does not order them strictly).
      {"SELECT id FROM t WHERE b > 'k1'", nullptr},
      // Floats: -0.0 = 0.0, yet the index keeps them apart.
      {"SELECT id FROM t WHERE d = 0.0", nullptr},
      // The INTEGER column against a DOUBLE constant is compared as numbers.
      {"SELECT id FROM t WHERE id = 2.0", nullptr},
      // A function may be volatile; the filter must see every row.
      {"SELECT id FROM t WHERE b = UPPER('k2')", nullptr},
      // Would fail on a row the index passes over (c = 3 is row 2, but the scan meets it).
      {"SELECT id FROM t WHERE id = 1 AND 1 / (c - 3) > 0", nullptr},
      {"SELECT id FROM t WHERE a = 4 OR id = 3", nullptr},
      {"SELECT id FROM t WHERE id = 3 OR (id = 1 OR id IN (1, NULL))", "1; 3"},
      {"SELECT id FROM t WHERE id = 3 OR id > 2", nullptr},
      {"SELECT id FROM t WHERE b LIKE 'k%'", nullptr},
      {"UPDATE t SET c = c + 10 WHERE id = 1", "rows 1"},
      {"SELECT c FROM t WHERE id = 1", "11"},
      {"DELETE FROM t WHERE b = 'k2'", "rows 1"},
      {"SELECT id FROM t WHERE a = 4", "1"},
      // Rows deleted in the transaction are not read back through a stale entry.
      {"SELECT id FROM t WHERE c = 3 AND b = 'k2'", ""},
      {"INSERT INTO t VALUES (2, 5, 'k2', 3, NULL, NULL)", "rows 1"},
      {"SELECT a FROM t WHERE c = 3 AND b = 'k2'", "BigInt(5)"},
      // A foreign key to another table: no action of the statement comes back to child.
      {"UPDATE child SET pid = 2 WHERE id = 1", "rows 1"},
      {"SELECT pid FROM child WHERE id = 1", "2"},
      {"DELETE FROM child WHERE id = 2", "rows 1"},
      // A table referencing itself: a cascade could rewrite rows of later batches, so it scans.
      {"UPDATE tree SET parent = 1 WHERE id = 2", nullptr},
      {"SELECT parent FROM tree WHERE id = 2", "NULL"},
  };
  for (const Case& c : cases) {
    const std::string got = db.run(c.sql);
    if (c.expected) {
      EXPECT_EQ(got, c.expected) << c.sql;
    } else {
      EXPECT_EQ(got.rfind("error", 0), 0u) << c.sql << " -> " << got;
    }
  }
  // The same statements all fail when every filter scans.
  set_index_probes_enabled(false);
  EXPECT_EQ(db.run("SELECT id FROM t WHERE id = 2").rfind("error", 0), 0u);
  EXPECT_EQ(db.run("DELETE FROM t WHERE id = 2").rfind("error", 0), 0u);
}

}  // namespace morvel::sql::index_probe_test
