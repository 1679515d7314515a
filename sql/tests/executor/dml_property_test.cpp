// Random INSERT, UPDATE, DELETE and ON CONFLICT sequences over a parent and a child table (a
// primary key, a UNIQUE column, a foreign key with cascades, a B-tree and a full-text index)
// against SQLite as the reference: every statement succeeds or fails in both, the rows agree
// after each one, and at the end every index equals its rebuild from the rows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/tests/executor/dml_test_support.h"
#include "sql/tests/executor/sqlite_reference.h"

namespace morvel::sql {
namespace {

using dml_testing::DmlRun;

// Statements are compared with SQLite by success only ("rows N" is not reproduced), tables by
// their rows.
using sqlite_testing::SqliteReference;

class StatementSource {
 public:
  explicit StatementSource(uint32_t seed) : rng_(seed) {}

  std::string next() {
    switch (pick(12)) {
      case 0:
        return "INSERT INTO p VALUES (" + num(15) + ", 'n" + num(5) + "')";
      case 1:
        return "INSERT INTO c VALUES " + child_row();
      case 2:
        return "INSERT INTO c VALUES " + child_row() + ", " + child_row();
      case 3:
        return "INSERT INTO c VALUES " + child_row() + " ON CONFLICT (id) DO NOTHING";
      case 4:
        return "INSERT INTO c VALUES " + child_row() +
               " ON CONFLICT (id) DO UPDATE SET n = n + 1, body = '" + body() + "'";
      case 5:
        return "UPDATE c SET u = " + maybe_null(25) + " WHERE id = " + num(40);
      case 6:
        return "UPDATE c SET pid = " + maybe_null(18) + " WHERE id = " + num(40);
      case 7:
        return "UPDATE c SET n = n + 1, body = '" + body() + "' WHERE pid = " + num(15);
      case 8:
        return "UPDATE p SET id = " + num(18) + " WHERE id = " + num(15);
      case 9:
        return "DELETE FROM p WHERE id = " + num(15);
      case 10:
        return "DELETE FROM c WHERE u > " + num(30);
      default:
        return "DELETE FROM c WHERE id = " + num(40);
    }
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string num(int n) { return std::to_string(pick(n)); }
  std::string maybe_null(int n) { return pick(5) == 0 ? "NULL" : num(n); }
  std::string body() {
    static const char* words[] = {"red", "green", "blue", "fox", "dog", "red fox"};
    return std::string(words[pick(6)]) + " " + words[pick(6)];
  }
  std::string child_row() {
    return "(" + num(40) + ", " + maybe_null(18) + ", " + maybe_null(25) + ", 0, '" + body() + "')";
  }
  std::mt19937 rng_;
};

TEST(DmlProperty, random_statements_agree_with_sqlite_and_leave_indexes_rebuilt) {
  const std::vector<std::string> schema = {
      "CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT)",
      "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE "
      "ON UPDATE CASCADE, u INTEGER UNIQUE, n INTEGER, body TEXT)",
  };
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    DmlRun ours;
    SqliteReference peer(/*foreign_keys=*/true);
    for (const std::string& sql : schema) {
      ours.ok(sql);
      ASSERT_TRUE(peer.exec(sql)) << sql;
    }
    ours.ok("CREATE INDEX c_pid ON c (pid)");
    ours.ok("CREATE INDEX c_body ON c (body) USING FTS");
    StatementSource source(seed);
    int failed = 0;
    for (int step = 0; step < 500; ++step) {
      const std::string sql = source.next();
      const std::string mine = ours.run(sql);
      const bool ours_ok = mine.rfind("error", 0) != 0;
      const bool peer_ok = peer.exec(sql);
      ASSERT_EQ(ours_ok, peer_ok) << "seed " << seed << " step " << step << ": " << sql << " -> "
                                  << mine;
      failed += ours_ok ? 0 : 1;
      for (const char* table : {"p", "c"}) {
        const std::string query = std::string("SELECT * FROM ") + table + " ORDER BY id";
        ASSERT_EQ(ours.run(query), peer.rows(query))
            << "seed " << seed << " step " << step << " after " << sql;
      }
    }
    // Both outcomes were exercised.
    EXPECT_GT(failed, 20) << seed;
    EXPECT_LT(failed, 300) << seed;
    for (const char* table : {"p", "c"}) {
      EXPECT_EQ(ours.indexes_differ_from_rebuild(table), "") << "seed " << seed << " " << table;
    }
  }
}

}  // namespace
}  // namespace morvel::sql
