// INSERTs and UPDATEs that keep their target's lookups (table, column positions, constraint
// checker, indexes, the key index) between statements against a twin database that looks them
// up for every statement, with the catalog changed between them: indexes created and dropped,
// columns added, tables renamed, dropped and created again with other constraints, parents
// deleted after a child found them, and DDL inside transactions.
#include "sql/executor/dml/kept_targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/debug_writer.h"
#include "embedded/database.h"
#include "embedded/database_state.h"
#include "embedded/sql_api/placeholders.h"
#include "embedded/tests/sql_api/committed_indexes.h"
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
  explicit KeepTargets(bool keep) { sql::set_dml_targets_kept(keep); }
  ~KeepTargets() { sql::set_dml_targets_kept(true); }
};

// Two databases given the same texts (in their open transactions when there are): the kept one
// through the statement cache with targets kept, the other planning every bound text and
// looking everything up every time. Both start with a parent table p of ids 1 to 3.
class KeptTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    both("CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT)");
    both("INSERT INTO p VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  }

  std::shared_ptr<EmbeddedDatabase> kept = EmbeddedDatabase::create(KvStore::in_memory(), true);
  std::shared_ptr<EmbeddedDatabase> fresh = EmbeddedDatabase::create(KvStore::in_memory(), true);
  std::unique_ptr<EmbeddedTransaction> kept_txn, fresh_txn;

  // Both outcomes, which must agree.
  std::string both(const std::string& text, const std::vector<std::string>& literals = {}) {
    auto run = [&](EmbeddedDatabase& db, EmbeddedTransaction* txn, bool keep) {
      const KeepTargets keeping(keep);
      if (literals.empty()) {
        return target_test_text(txn ? txn->execute_sql(text) : db.execute_sql(text));
      }
      auto spliced = splice_placeholder_literals_at(text, literals);
      EXPECT_TRUE(spliced);
      if (!keep) {
        return target_test_text(txn ? txn->execute_sql(spliced->text)
                                    : db.execute_sql(spliced->text));
      }
      // Every other kept run binds its parameters as values, as the binder binds them.
      if (by_values_ = !by_values_; by_values_) {
        const std::vector<ParamValue> params = bound_of(literals);
        auto run_kept =
            txn ? txn->execute_kept_sql(text, params) : db.execute_kept_sql(text, params);
        if (run_kept) return target_test_text(*run_kept);
      }
      return target_test_text(
          txn ? txn->execute_spliced_sql(text, spliced->text, spliced->literal_at, literals)
              : db.execute_spliced_sql(text, spliced->text, spliced->literal_at, literals));
    };
    const std::string want = run(*fresh, fresh_txn.get(), false);
    const std::string got = run(*kept, kept_txn.get(), true);
    EXPECT_EQ(got, want) << text << (kept_txn ? " in a transaction" : "");
    return got;
  }

  // The literals these tests use as the values they are the literals of: integers whose
  // literal they are exactly, quoted texts; anything else (NULL) as its literal.
  static std::vector<ParamValue> bound_of(const std::vector<std::string>& literals) {
    std::vector<ParamValue> out;
    for (const std::string& lit : literals) {
      int64_t i = 0;
      const auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), i);
      if (ec == std::errc() && end == lit.data() + lit.size() && std::to_string(i) == lit) {
        out.push_back(ParamValue::of_integer(i));
      } else if (lit.size() >= 2 && lit.front() == '\'' && lit.back() == '\'' &&
                 lit.find('\'', 1) == lit.size() - 1) {
        out.push_back(ParamValue::of_text(lit.substr(1, lit.size() - 2)));
      } else {
        out.push_back(ParamValue::literal(lit));
      }
    }
    return out;
  }
  bool by_values_ = false;

  void begin() {
    auto a = kept->begin(true);
    auto b = fresh->begin(true);
    ASSERT_TRUE(a && b);
    kept_txn = std::move(*a);
    fresh_txn = std::move(*b);
  }

  // Whether the commit (or rollback) went through, the same on both.
  bool end(bool commit) {
    auto a = commit ? kept_txn->commit() : kept_txn->rollback();
    auto b = commit ? fresh_txn->commit() : fresh_txn->rollback();
    EXPECT_EQ(a.has_value(), b.has_value());
    kept_txn.reset();
    fresh_txn.reset();
    return a.has_value();
  }

  // The stored entries and the journal's records alike.
  bool stored_equal() {
    EXPECT_FALSE(testing::journal_records(*kept).empty());
    return testing::stored_entries_but_journal(*kept) ==
               testing::stored_entries_but_journal(*fresh) &&
           testing::journal_records(*kept) == testing::journal_records(*fresh);
  }
};

TEST_F(KeptTargets, inserts_across_catalog_changes_match_looking_up_every_time) {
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
      begin();
      if (rng() % 2) both(ddl[rng() % ddl.size()]);
    } else if (pick == 5 && kept_txn) {
      end(rng() % 3 != 0);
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
  if (kept_txn) end(true);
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
  EXPECT_TRUE(stored_equal());
}

TEST_F(KeptTargets, updates_by_key_across_catalog_changes_match_planning_every_text) {
  // t again as created after a drop: its key BIGINT, its columns in another order.
  const std::vector<std::string> ts = {
      "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER UNIQUE, "
      "v INTEGER NOT NULL CHECK (v >= 0), pid INTEGER REFERENCES p (id), b BIGINT)",
      "CREATE TABLE t (b BIGINT, pid INTEGER REFERENCES p (id), v INTEGER NOT NULL CHECK (v < 50), "
      "k INTEGER UNIQUE, id BIGINT PRIMARY KEY)",
  };
  const std::string& t = ts[0];
  // ON UPDATE actions from t to c; s references itself, so its updates read every row.
  const std::string c =
      "CREATE TABLE c (id INTEGER PRIMARY KEY, tid INTEGER REFERENCES t (id) ON UPDATE CASCADE, "
      "tk INTEGER REFERENCES t (k) ON UPDATE SET NULL)";
  const std::string fill_t =
      "INSERT INTO t (id, k, v, pid, b) SELECT i, i * 10, i, 1 + i % 3, i * 3000000000 "
      "FROM generate_series(1, 20) AS r(i)";
  const std::string fill_c = "INSERT INTO c SELECT i, i, i * 20 FROM generate_series(1, 8) AS r(i)";
  both(t);
  both(fill_t);
  both(c);
  both(fill_c);
  both(
      "CREATE TABLE s (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES s (id) ON UPDATE "
      "CASCADE, v INTEGER)");
  both(
      "INSERT INTO s SELECT i, CASE WHEN i > 1 THEN i - 1 END, i FROM generate_series(1, 10) AS "
      "r(i)");
  both("CREATE TABLE u (id BIGINT PRIMARY KEY, v INTEGER)");
  both("INSERT INTO u VALUES (1, 1), (2147483648, 2), (-2147483649, 3), (-5, 4)");
  const std::vector<std::string> ddl = {
      "CREATE INDEX t_b ON t (b)",
      "DROP INDEX t_b",
      "CREATE INDEX t_id ON t (id)",
      "DROP INDEX t_id",
      "CREATE INDEX t_k ON t (k)",
      "DROP INDEX t_k",
      "ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 3",
      "ALTER TABLE t RENAME TO t2",
      "ALTER TABLE t2 RENAME TO t",
      "DELETE FROM p WHERE id = 2",
      "INSERT INTO p VALUES (2, 'b')",
      "DROP TABLE c",
      c,
  };
  const std::vector<std::string> updates = {
      "UPDATE t SET v = ? WHERE id = ?",
      "UPDATE t SET v = v + ? WHERE id = ?",
      "UPDATE t SET k = ? WHERE id = ?",
      "UPDATE t SET id = ? WHERE id = ?",
      "UPDATE t SET pid = ? WHERE ? = id",
      "UPDATE t SET v = ?, k = ? WHERE id = ?",
      "UPDATE t SET b = ? WHERE k = ?",
      "UPDATE t SET v = ? WHERE b = ?",
      "UPDATE t SET v = ? WHERE id = ? RETURNING id, v, k",
      "UPDATE t2 SET v = ? WHERE id = ?",
      "UPDATE s SET parent = ? WHERE id = ?",
      "UPDATE s SET id = ? WHERE id = ?",
      "UPDATE u SET v = ? WHERE id = ?",
      "UPDATE u SET id = ? WHERE id = ?",
  };
  std::mt19937 rng(7475);
  // Mostly keys that are stored; then missing ones, negated ones, ones past 32 bits, NULL and
  // values of the wrong type.
  auto value = [&]() -> std::string {
    switch (rng() % 12) {
      case 0:
        return "NULL";
      case 1:
        return "-" + std::to_string(rng() % 6);
      case 2:
        return rng() % 2 ? "2147483648" : "-2147483649";
      case 3:
        return "2147483647";
      case 4:
        return "'x'";
      case 5:
        return std::to_string(10 * (rng() % 22));
      default:
        return std::to_string(rng() % 24);
    }
  };
  for (int step = 0; step < 700; ++step) {
    const unsigned pick = rng() % 24;
    if (pick == 0) {
      both("DROP TABLE c");
      both("DROP TABLE t");
      both(ts[rng() % ts.size()]);
      both(fill_t);
      both(c);
      both(fill_c);
    } else if (pick < 4) {
      both(ddl[rng() % ddl.size()]);
    } else if (pick == 4 && !kept_txn) {
      begin();
      if (rng() % 3 == 0) both(ddl[rng() % ddl.size()]);
    } else if (pick == 5 && kept_txn) {
      end(rng() % 3 != 0);
    } else {
      const std::string& text = updates[rng() % updates.size()];
      std::vector<std::string> literals;
      for (size_t i = 0, n = std::count(text.begin(), text.end(), '?'); i < n; ++i) {
        literals.push_back(value());
      }
      both(text, literals);
    }
  }
  if (kept_txn) end(true);
  // The key's entry and row are read as the general probe reads them: a row rewritten, or a
  // missing key inserted, by another commit meanwhile ends the commit alike (the rewrite in a
  // conflict).
  both("DELETE FROM u");
  both("INSERT INTO u VALUES (1, 1)");
  for (const std::string other :
       {"UPDATE u SET v = 9 WHERE id = 1", "INSERT INTO u VALUES (7, 7)"}) {
    begin();
    EXPECT_EQ(both("UPDATE u SET v = ? WHERE id = ?", {"5", "1"}), "rows 1");
    EXPECT_EQ(both("UPDATE u SET v = ? WHERE id = ?", {"5", "7"}), "rows 0");
    auto a = kept->execute_sql(other);
    auto b = fresh->execute_sql(other);
    ASSERT_TRUE(a && b);
    const bool committed = end(true);
    if (other.starts_with("UPDATE")) {
      EXPECT_FALSE(committed);
    }
  }
  // A row set back to its value before the transaction leaves no change in the journal: the
  // value noted before the first write is the stored one.
  begin();
  EXPECT_EQ(both("UPDATE u SET v = ? WHERE id = ?", {"8", "1"}), "rows 1");
  EXPECT_EQ(both("UPDATE u SET v = ? WHERE id = ?", {"5", "1"}), "rows 1");
  EXPECT_EQ(both("UPDATE u SET v = ? WHERE id = ?", {"6", "7"}), "rows 1");
  end(true);
  for (const char* table : {"t", "c", "s", "u"}) {
    both(std::string("SELECT * FROM ") + table + " ORDER BY id");
  }
  EXPECT_TRUE(stored_equal());
}

// The bytes of texts the thread's kept scratch holds: bound values, and the literal nodes of its
// plan and rows.
size_t scratch_text_bytes() {
  const sql::KeptRowScratch& scratch = sql::thread_kept_state().rows;
  size_t n = 0;
  auto add = [&](const sql::SqlValue& v) {
    if (const auto* t = v.get_if<sql::SqlValueKind::Text>()) n += t->capacity();
  };
  auto add_node = [&](const sql::TypedExpr& e) {
    const sql::TypedExpr* node = &e;
    if (const auto* u = e.as<sql::TypedExprKind::UnaryOp>()) node = &*u->operand;
    if (const auto* l = node->as<sql::TypedExprKind::Literal>()) n += l->literal.text.capacity();
  };
  for (const sql::SqlValue& v : scratch.plan_values) add(v);
  for (const auto& row : scratch.values) {
    for (const sql::SqlValue& v : row) add(v);
  }
  for (const sql::TypedExpr* e : scratch.plan_literals) add_node(*e);
  for (const auto& row : scratch.rows) {
    for (const sql::TypedExpr& e : row) add_node(e);
  }
  return n;
}

// The one row an UPDATE by key changes is read and written through vectors the thread keeps
// between statements, and a kept UPDATE's or INSERT's bound values and literals through a scratch
// it keeps: a long text written or replaced stays in none of them once its statement ends,
// refused or not, and the rows are those the twin writes.
TEST_F(KeptTargets, an_update_by_key_keeps_no_value_of_its_row) {
  // Within the twin's limit on a text's size.
  both("CREATE TABLE w (id INTEGER PRIMARY KEY, s TEXT CHECK (length(s) < 950000), n INTEGER)");
  both("INSERT INTO w VALUES (1, 'a', 1), (2, 'b', 2)");
  const std::string long_text = "'" + std::string(900000, 'y') + "'";
  const std::string too_long = "'" + std::string(1000000, 'z') + "'";
  const std::vector<std::vector<std::string>> steps = {
      {long_text, "1"}, {"'short'", "1"}, {too_long, "2"}, {long_text, "2"}, {"NULL", "2"}};
  for (const auto& literals : steps) {
    both("UPDATE w SET s = ? WHERE id = ?", literals);
    const sql::KeptUpdateRow& row = sql::thread_kept_state().update_row;
    EXPECT_FALSE(row.in_use);
    EXPECT_TRUE(row.change.old_values.empty()) << literals[0].size();
    EXPECT_TRUE(row.change.new_values.empty()) << literals[0].size();
    EXPECT_LT(scratch_text_bytes(), 64u * 1024) << literals[0].size();
  }
  int id = 10;
  for (const auto& literals : steps) {
    both("INSERT INTO w VALUES (?, ?, ?)", {std::to_string(id++), literals[0], "1"});
    EXPECT_LT(scratch_text_bytes(), 64u * 1024) << literals[0].size();
    both("INSERT INTO w VALUES (?, ?, 1), (?, 'c', 2)",
         {std::to_string(id++), literals[0], std::to_string(id++)});
    EXPECT_LT(scratch_text_bytes(), 64u * 1024) << literals[0].size();
  }
  // Short texts after long ones keep their storage from statement to statement as before.
  for (int i = 0; i < 3; ++i) both("UPDATE w SET s = ? WHERE id = ?", {"'short'", "1"});
  EXPECT_GT(scratch_text_bytes(), 0u);
  both("SELECT id, length(s), n FROM w ORDER BY id");
  EXPECT_TRUE(stored_equal());
}

}  // namespace
}  // namespace morvel::embedded
