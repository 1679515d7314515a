// INSERTs that keep their target's lookups (table, column positions, constraint checker,
// indexes) between statements against a twin database that looks them up for every statement,
// with the catalog changed between them: indexes created and dropped, columns added, tables
// renamed, dropped and created again with other constraints, parents deleted after a child
// found them, and DDL inside transactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/debug_writer.h"
#include "embedded/database.h"
#include "embedded/database_state.h"
#include "embedded/sql_api/placeholders.h"
#include "embedded/tests/sql_api/committed_indexes.h"
#include "sql/executor/dml/insert.h"
#include "sql/values/sql_value_text.h"

namespace morvel::embedded {
namespace {

std::string target_test_text(const EmbeddedResult<sql::ExecutionResult>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->as<sql::ExecutionResult::Success>()) return "success";
  if (const auto* n = r->as<sql::ExecutionResult::RowsAffected>()) {
    return "rows " + std::to_string(n->count);
  }
  std::string out;
  for (const auto& row : r->as<sql::ExecutionResult::Query>()->result.rows) {
    out += "\n";
    for (const auto& v : row) out += debug_text(v) + "|";
  }
  return out;
}

struct KeepTargets {
  explicit KeepTargets(bool keep) { sql::set_insert_targets_kept(keep); }
  ~KeepTargets() { sql::set_insert_targets_kept(true); }
};

TEST(KeptInsertTargets, inserts_across_catalog_changes_match_looking_up_every_time) {
  auto kept = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto fresh = EmbeddedDatabase::create(KvStore::in_memory(), true);
  std::unique_ptr<EmbeddedTransaction> kept_txn, fresh_txn;
  // One text on both databases (in their open transactions when there are), the kept one
  // keeping targets, the other not; both outcomes, which must agree.
  auto both = [&](const std::string& text, const std::vector<std::string>& literals = {}) {
    auto run = [&](EmbeddedDatabase& db, EmbeddedTransaction* txn, bool keep) {
      const KeepTargets keeping(keep);
      if (literals.empty()) {
        return target_test_text(txn ? txn->execute_sql(text) : db.execute_sql(text));
      }
      auto spliced = splice_placeholder_literals_at(text, literals);
      EXPECT_TRUE(spliced);
      return target_test_text(
          txn ? txn->execute_spliced_sql(text, spliced->text, spliced->literal_at, literals)
              : db.execute_spliced_sql(text, spliced->text, spliced->literal_at, literals));
    };
    const std::string want = run(*fresh, fresh_txn.get(), false);
    const std::string got = run(*kept, kept_txn.get(), true);
    EXPECT_EQ(got, want) << text << (kept_txn ? " in a transaction" : "");
    return got;
  };
  both("CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT)");
  both("INSERT INTO p VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  const std::vector<std::string> tables = {
      "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER NOT NULL DEFAULT 7, "
      "pid INTEGER REFERENCES p (id), CHECK (v >= 0))",
      "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER UNIQUE, v INTEGER DEFAULT 1, "
      "pid INTEGER, CHECK (v < 100))",
      "CREATE TABLE t (pid INTEGER REFERENCES p (id) ON DELETE CASCADE, id INTEGER PRIMARY KEY, "
      "v INTEGER NOT NULL, k BIGINT)",
  };
  both(tables[0]);
  const std::vector<std::string> ddl = {
      "CREATE INDEX t_k ON t (k)",
      "DROP INDEX t_k",
      "CREATE INDEX t_v ON t (v)",
      "DROP INDEX t_v",
      "ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 3",
      "ALTER TABLE t RENAME TO t2",
      "ALTER TABLE t2 RENAME TO t",
      "DELETE FROM p WHERE id = 2",
      "INSERT INTO p VALUES (2, 'b')",
      "DELETE FROM p WHERE id = 3",
      "INSERT INTO p VALUES (3, 'c')",
  };
  const std::vector<std::string> inserts = {
      "INSERT INTO t (id, k, v, pid) VALUES (?, ?, ?, ?)",
      "INSERT INTO t (pid, id) VALUES (?, ?)",
      "INSERT INTO t (k, id, v) VALUES (?, ?, ?)",
      "INSERT INTO t VALUES (?, ?, ?, ?)",
      "INSERT INTO t2 (id) VALUES (?)",
  };
  std::mt19937 rng(7474);
  auto value = [&](int kind) -> std::string {
    switch (rng() % 8) {
      case 0:
        return "NULL";
      case 1:
        return "-" + std::to_string(rng() % 5);
      case 2:
        return kind == 2 ? "2147483648" : rng() % 3 ? "4" : "'x'";
      default:
        return std::to_string(kind == 3 || rng() % 2 ? rng() % 5 : rng() % 400);
    }
  };
  int id = 0;
  for (int step = 0; step < 600; ++step) {
    const unsigned pick = rng() % 20;
    if (pick == 0) {
      both("DROP TABLE t");
      both(tables[rng() % tables.size()]);
    } else if (pick < 4) {
      both(ddl[rng() % ddl.size()]);
    } else if (pick == 4 && !kept_txn) {
      // Transactions with and without catalog changes of their own.
      auto a = kept->begin(true);
      auto b = fresh->begin(true);
      ASSERT_TRUE(a && b);
      kept_txn = std::move(*a);
      fresh_txn = std::move(*b);
      if (rng() % 2) both(ddl[rng() % ddl.size()]);
    } else if (pick == 5 && kept_txn) {
      const bool commit = rng() % 3 != 0;
      auto a = commit ? kept_txn->commit() : kept_txn->rollback();
      auto b = commit ? fresh_txn->commit() : fresh_txn->rollback();
      EXPECT_EQ(a.has_value(), b.has_value());
      kept_txn.reset();
      fresh_txn.reset();
    } else {
      const std::string& text = inserts[rng() % inserts.size()];
      std::vector<std::string> literals;
      for (size_t i = 0, n = std::count(text.begin(), text.end(), '?'); i < n; ++i) {
        // The id mostly fresh; the parent among the few stored and one missing.
        literals.push_back(i == 0 && rng() % 4 ? std::to_string(++id) : value(int(rng() % 4)));
      }
      both(text, literals);
    }
  }
  if (kept_txn) {
    EXPECT_TRUE(kept_txn->commit());
    EXPECT_TRUE(fresh_txn->commit());
  }
  both("SELECT * FROM t ORDER BY id");
  // A parent found by one statement and deleted (by a cascade) before the next is missing
  // for the next.
  both("INSERT INTO p VALUES (10, 'z')");
  both("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) ON DELETE CASCADE)");
  const std::string child = "INSERT INTO c VALUES (?, ?)";
  EXPECT_EQ(both(child, {"1", "10"}), "rows 1");
  EXPECT_EQ(both("DELETE FROM p WHERE id = 10"), "rows 1");
  EXPECT_EQ(both(child, {"2", "10"}),
            "error: error[MORVEL-E999]: constraint violation: FOREIGN KEY constraint violated: "
            "c(pid)");
  EXPECT_TRUE(testing::stored_entries_but_journal(*kept) ==
              testing::stored_entries_but_journal(*fresh));
}

}  // namespace
}  // namespace morvel::embedded
