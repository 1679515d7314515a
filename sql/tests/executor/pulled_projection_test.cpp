// Row-table queries read as rows are pulled (only the columns read above a scan decoded, the
// projection applied as each row arrives) against collecting every full row first: the same
// answers and errors over random tables and queries, in memory and on disk, with committed rows,
// rows in table files and the transaction's own writes.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/testing/test_support.h"
#include "core/lsm/store_open.h"
#include "sql/executor/mod/dispatch.h"
#include "sql/executor/query/query_plan.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/tests/executor/dml_test_support.h"
#include "sql/values/relational_keys.h"
#include "sql/values/row_codec.h"

namespace morvel::sql::pulled_projection_test {

// A store with its catalog; statements run in a transaction the caller holds.
class Db {
 public:
  // Takes the store over by move, so the caller sets up memory or disk first and reaches it
  // afterwards through store().
  explicit Db(KvStore store) : store_(std::move(store)) {}

  KvStore& store() { return store_; }

  // "ok", "rows N", the result rows, or "error " and the message.
  std::string run(KvTransaction& txn, const std::string& sql) {
    // Each statement gets the same overlay_ and hnsw_, so what one statement leaves there is
    // visible to the next one run on this Db.
    TransactionContext context{txn, overlay_, hnsw_, true};
    auto statements = parse_sql(sql);
    // The parser's own message is dropped here, but the text still begins with "error", which is
    // what callers test when they count failures.
    if (!statements || statements->size() != 1) return "error parse";
    // Planning sits in a lambda so that the catalog read guard is released before catalog_ is
    // handed to execution below. Planner looks names up through that guard, so it must not outlive
    // it.
    Result<LogicalPlan, PlannerError> plan = [&] {
      auto guard = catalog_.read();
      const Planner planner{PlannerCatalog(**guard, overlay_)};
      return plan_statement(planner, (*statements)[0]);
    }();
    if (!plan) return "error " + plan.error().message();
    auto result = execute_plan_in_transaction(catalog_, std::move(*plan), context);
    if (!result) return "error " + result.error().message();
    if (const auto* n = result->as<ExecutionResult::RowsAffected>()) {
      return "rows " + std::to_string(n->count);
    }
    const auto* q = result->as<ExecutionResult::Query>();
    if (!q) return "ok";
    std::string out;
    // Every column name is followed by a comma and every row is led by "; ". Two rows of column a
    // print as "a,; 1; 2", and an empty result prints just "a,".
    for (const auto& c : q->result.columns) out += c.name + ",";
    for (const auto& row : q->result.rows) {
      out += "; ";
      for (size_t i = 0; i < row.size(); ++i) {
        out += (i ? " | " : "") + dml_testing::dml_value_text(row[i]);
      }
    }
    return out;
  }

  // Runs `sql` on both roads; fails the test when they differ.
  std::string both(KvTransaction& txn, const std::string& sql) {
    // The switch is reached through a free function and is not part of Db, so the guard puts it
    // back when this scope ends, whichever way it is left.
    testutil::SwitchOnAtExit restore{set_query_shortcuts_enabled};
    set_query_shortcuts_enabled(false);
    // Both runs share one transaction, so `sql` must not write: the second run would see what the
    // first one changed. The whole text is compared, so column names, error messages and row order
    // must match, even for queries without ORDER BY.
    const std::string collected = run(txn, sql);
    set_query_shortcuts_enabled(true);
    const std::string pulled = run(txn, sql);
    EXPECT_EQ(pulled, collected) << sql;
    return pulled;
  }

  // Looks through the overlay as well as the catalog and returns a copy, since the pointer found
  // is only used while the guard is held. An unknown name gives a default TableMetadata, not an
  // error.
  TableMetadata table(const std::string& name) {
    auto guard = catalog_.read();
    const TableMetadata* t = CatalogOverlay::lookup_table(**guard, name, overlay_);
    return t ? *t : TableMetadata{};
  }

 private:
  KvStore store_;
  SharedSqlCatalog catalog_ = make_shared_sql_catalog();
  CatalogOverlay overlay_;
  HnswStateMap hnsw_;
};

class QuerySource {
 public:
  // The seed fixes the sequence of draws, so a failing seed can be run again with the same build.
  // Adding, removing or reordering a draw changes all the SQL that follows it.
  explicit QuerySource(uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1, so n must be at least 1. pick(2) serves as a coin toss, and pick(6)
  // == 0 is true one time in six.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string num(int n) { return std::to_string(pick(n)); }

  // Chooses the kind of literal by the column's first letter; anything other than a, b or c gets
  // the values for d.
  std::string value(const char* column) {
    if (pick(6) == 0) return "NULL";
    switch (column[0]) {
      case 'a':
        // Gives -5 to 15. The range includes 0, which makes 10 / a and d / a fail, and 7 and 8,
        // which the CASE expressions below single out for a cast.
        return std::to_string(pick(21) - 5);
      case 'b':
        // Gives 's0' to 's29'. None of these is a number, so CAST(b AS INTEGER) fails on every
        // non-null value made here.
        return "'s" + num(30) + "'";
      case 'c':
        return std::to_string(pick(1000) / 100.0);
      default:
        // Gives -3000000000 to 6900000000 in steps of 100000000, passing the 32-bit range at both
        // ends. The int64_t must be applied before the multiplication, because 99 * 100000000 does
        // not fit a 32-bit int.
        return std::to_string(int64_t{pick(100)} * 100000000 - 3000000000);
    }
  }
  std::string insert() {
    return "INSERT INTO t VALUES (" + value("a") + ", " + value("b") + ", " + value("c") + ", " +
           value("d") + ")";
  }
  // Column a is not unique, so an UPDATE or DELETE can touch no row, one or several. Rows with a
  // negative or NULL a are never matched by either.
  std::string change() {
    switch (pick(3)) {
      case 0:
        return "UPDATE t SET b = " + value("b") + ", c = " + value("c") + " WHERE a = " + num(12);
      case 1:
        return "DELETE FROM t WHERE a = " + num(15);
      default:
        return insert();
    }
  }

  std::string item() {
    // The bound in pick(18) is the length of this list, so the two change together. "b AS d" gives
    // an output column the name of a table column, which an ORDER BY d key then has to resolve. An
    // item must print the same on both runs, so random() appears only inside a comparison meant to
    // have a constant result.
    static const char* items[] = {"a",
                                  "b",
                                  "c",
                                  "d",
                                  "a + d",
                                  "d / a",
                                  "length(b)",
                                  "upper(b) || 'x'",
                                  "coalesce(b, 'z')",
                                  "CASE WHEN a > 3 THEN b ELSE NULL END",
                                  "c * 2",
                                  "1",
                                  "b AS d",
                                  "a IN (1, 2, 3)",
                                  "(SELECT max(a) FROM t)",
                                  "(SELECT count(*) FROM t AS i WHERE i.a = t.a)",
                                  "random() < 2",
                                  "CASE WHEN a = 7 THEN CAST(b AS INTEGER) ELSE 0 END"};
    return items[pick(18)];
  }
  std::string predicate() {
    // Not static, unlike the other lists, because the numbers inside are drawn anew on each call.
    // Both num() draws happen whichever predicate is then picked. "10 / a > 1" fails on a row
    // where a is 0, and the CASE fails where a is 8 and b is not null.
    const std::string preds[] = {"a > " + num(10),
                                 "b LIKE 's1%'",
                                 "c < 0.5",
                                 "d % 3 = 0",
                                 "a IS NULL",
                                 "10 / a > 1",
                                 "b = 's" + num(30) + "'",
                                 "a IN (SELECT a FROM t WHERE c > 5)",
                                 "c > a AND b IS NOT NULL",
                                 "NOT (a < 4) OR d > 0",
                                 "CASE WHEN a = 8 THEN CAST(b AS INTEGER) > 0 ELSE a > 2 END"};
    return preds[pick(11)];
  }
  std::string key() {
    static const char* keys[] = {
        "a", "b DESC", "c", "d DESC NULLS FIRST", "length(b)", "a + c NULLS FIRST", "10 / a"};
    return keys[pick(7)];
  }

  std::string query() {
    std::string where = pick(2) ? " WHERE " + predicate() : "";
    // Half of the draws (4 to 7) fall through to the general SELECT below; the other half take one
    // of four fixed shapes.
    switch (pick(8)) {
      case 0:
        return "SELECT b, count(*), sum(a), max(c) FROM t" + where + " GROUP BY b ORDER BY b";
      case 1:
        if (pick(3) == 0) {
          // The HAVING can reject the only row of an ungrouped count, so this shape also covers an
          // empty aggregate result.
          return "SELECT count(*), 2 * count(*) FROM t" + where + " HAVING count(*) > " + num(40);
        }
        return "SELECT count(*) FROM t" + where;
      case 2:
        // The sort covers all four columns, so the row kept for each value of a does not depend on
        // the order in which rows were read.
        return "SELECT DISTINCT ON (a) a, b, c FROM t" + where + " ORDER BY a, c, b, d";
      case 3:
        // LIMIT without ORDER BY holds both roads to the same scan order. LIMIT 0 can come up too.
        return "SELECT * FROM t" + where + (pick(2) ? " LIMIT " + num(5) : "");
      default:
        break;
    }
    std::string sql = "SELECT ";
    for (int n = pick(3) + 1, i = 0; i < n; ++i) sql += (i ? ", " : "") + item();
    sql += " FROM t" + where;
    // Remembered for the row limit below: WITH TIES is added only when there is an ORDER BY to
    // define the ties.
    const bool ordered = pick(2);
    if (ordered) {
      sql += " ORDER BY ";
      for (int n = pick(2) + 1, i = 0; i < n; ++i) sql += (i ? ", " : "") + key();
    }
    switch (pick(4)) {
      case 0:
        sql += " LIMIT " + num(6);
        break;
      case 1:
        sql += " LIMIT " + num(6) + " OFFSET " + num(8);
        break;
      case 2:
        if (ordered) sql += " FETCH FIRST " + std::to_string(pick(4) + 1) + " ROWS WITH TIES";
        break;
      default:
        break;
    }
    return sql;
  }

 private:
  std::mt19937 rng_;
};

// Tallies outcomes so a test can require enough of both kinds. Otherwise a generator whose queries
// all failed alike would still pass the comparison.
struct Counts {
  size_t answered = 0, failed = 0;
};

// Needs a Db without a table t. Each call compares 12 * 25 = 300 queries. A failed ASSERT leaves
// only this function, so the calling test goes on with its next seed.
void run_rounds(Db& db, uint32_t seed, Counts& counts) {
  QuerySource source(seed);
  {
    KvTransaction txn = db.store().begin(TxnMode::ReadWrite);
    ASSERT_EQ(db.run(txn, "CREATE TABLE t (a INTEGER, b TEXT, c DOUBLE, d BIGINT)"), "ok");
    // Inserts 0 to 59 rows, so a seed may leave the table empty.
    for (int i = source.pick(60); i > 0; --i) ASSERT_EQ(db.run(txn, source.insert()), "rows 1");
    ASSERT_TRUE(txn.commit());
  }
  // Comes after the first commit and before the next changes, so that those changes lie on top of
  // the checkpointed rows instead of being part of them.
  ASSERT_TRUE(db.store().checkpoint());
  {
    KvTransaction txn = db.store().begin(TxnMode::ReadWrite);
    // The outcome is ignored because the number of rows a change affects depends on the random
    // data.
    for (int i = source.pick(20); i > 0; --i) (void)db.run(txn, source.change());
    ASSERT_TRUE(txn.commit());
  }
  for (int round = 0; round < 12; ++round) {
    // Own writes not yet committed, over committed rows in memory tables and table files.
    KvTransaction txn = db.store().begin(TxnMode::ReadWrite);
    for (int i = source.pick(4); i > 0; --i) (void)db.run(txn, source.change());
    for (int q = 0; q < 25; ++q) {
      const std::string answer = db.both(txn, source.query());
      (answer.starts_with("error") ? counts.failed : counts.answered) += 1;
    }
    // A commit carries this round's writes into the rounds after it, while a rollback drops them,
    // so later rounds start from varying states.
    if (source.pick(2)) {
      ASSERT_TRUE(txn.commit());
    } else {
      txn.rollback();
    }
  }
}

TEST(PulledProjection, answers_and_errors_equal_collecting_first_in_memory) {
  Counts counts;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    Db db(KvStore::in_memory());
    run_rounds(db, seed, counts);
  }
  // Six seeds make 1800 queries. The bounds are loose floors, not exact counts.
  EXPECT_GT(counts.answered, 1000u);
  EXPECT_GT(counts.failed, 30u);
}

TEST(PulledProjection, answers_and_errors_equal_collecting_first_on_disk) {
  Counts counts;
  for (uint32_t seed = 11; seed <= 14; ++seed) {
    // Declared before the store and the Db, so it is destroyed after them and the directory
    // outlasts the open store.
    testutil::TempDir dir("pulled-projection");
    auto store = open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{dir.path / "db", {}}});
    ASSERT_TRUE(store) << store.error().message();
    Db db(std::move(*store));
    run_rounds(db, seed, counts);
  }
  // Four seeds make 1200 queries, hence lower floors than in memory.
  EXPECT_GT(counts.answered, 700u);
  EXPECT_GT(counts.failed, 20u);
}

// Joins read as above: only the columns the projection, the condition and the operators above
// read are decoded below a join, and plain columns are picked while the joined rows are built.
TEST(PulledProjection, joins_answer_as_collecting_first) {
  Counts counts;
  for (uint32_t seed = 21; seed <= 24; ++seed) {
    Db db(KvStore::in_memory());
    QuerySource source(seed);
    // Stays open for the whole seed, so every joined row is the transaction's own uncommitted
    // write.
    KvTransaction txn = db.store().begin(TxnMode::ReadWrite);
    ASSERT_EQ(db.run(txn, "CREATE TABLE t (a INTEGER, b TEXT, c DOUBLE, d BIGINT)"), "ok");
    ASSERT_EQ(db.run(txn, "CREATE TABLE u (k INTEGER, v TEXT, w DOUBLE)"), "ok");
    for (int i = 20 + source.pick(20); i > 0; --i) {
      ASSERT_EQ(db.run(txn, source.insert()), "rows 1");
    }
    for (int i = 10 + source.pick(20); i > 0; --i) {
      // k runs from 0 to 13 and is NULL one time in six, so it overlaps t.a while both sides keep
      // rows without a partner for the outer joins.
      const std::string k = source.pick(6) ? source.num(14) : "NULL";
      // w runs from 0 to 5.5 in halves. Whole values such as 2.0 can meet an integer t.a in "t.a =
      // u.w", which compares two different types.
      const std::string w = source.pick(5) ? std::to_string(source.pick(12) / 2.0) : "NULL";
      ASSERT_EQ(
          db.run(txn, "INSERT INTO u VALUES (" + k + ", 's" + source.num(30) + "', " + w + ")"),
          "rows 1");
    }
    const char* kinds[] = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
    // The picks below use the lengths of these lists: 4 kinds, 9 conditions and 11 items.
    const char* conditions[] = {"t.a = u.k", "u.k = t.a", "t.c = u.w",
                                "t.a = u.w", "t.d = u.k", "t.a = u.k AND u.w > 2",
                                "t.b = u.v", "t.a < u.k", "t.a = (SELECT max(k) FROM u)"};
    const char* items[] = {
        "t.a", "t.b", "u.v",       "u.k",         "t.a + u.k",           "10 / t.a",
        "u.w", "t.d", "u.v AS b2", "length(u.v)", "CAST(u.v AS INTEGER)"};
    for (int q = 0; q < 60; ++q) {
      std::string from =
          std::string("t ") + kinds[source.pick(4)] + " u ON " + conditions[source.pick(9)];
      // One query in four joins u a second time under another name, so the first join's output
      // becomes the input of another join.
      if (source.pick(4) == 0) from += " JOIN u AS u2 ON u2.k = t.a";
      std::string sql;
      switch (source.pick(6)) {
        case 0:
          sql = "SELECT * FROM " + from;
          break;
        case 1:
          sql = "SELECT count(*), sum(u.w), max(t.b) FROM " + from;
          break;
        case 2:
          sql = "SELECT t.b, count(u.v) FROM " + from + " GROUP BY t.b ORDER BY t.b";
          break;
        default: {
          sql = "SELECT ";
          for (int n = source.pick(3) + 1, i = 0; i < n; ++i) {
            sql += (i ? ", " : "") + std::string(items[source.pick(11)]);
          }
          sql += " FROM " + from;
          // Either side of the OR can be NULL on a row an outer join has padded, so some padded
          // rows pass this filter and others do not.
          if (source.pick(3) == 0) sql += " WHERE u.w IS NOT NULL OR t.a > 3";
          // Sorting by the first item alone leaves ties, and the limit cuts through them, so both
          // roads must also order equal keys alike.
          if (source.pick(3) == 0) sql += " ORDER BY 1 LIMIT 5";
          break;
        }
      }
      const std::string answer = db.both(txn, sql);
      (answer.starts_with("error") ? counts.failed : counts.answered) += 1;
    }
  }
  // Out of 4 * 60 = 240 queries.
  EXPECT_GT(counts.answered, 150u);
  EXPECT_GT(counts.failed, 5u);
}

// A damaged column no expression reads no longer fails the query; one that is read, or a row
// that cannot be walked, fails with the same error as before.
TEST(PulledProjection, a_damaged_column_fails_only_the_queries_that_read_it) {
  Db db(KvStore::in_memory());
  KvTransaction txn = db.store().begin(TxnMode::ReadWrite);
  ASSERT_EQ(db.run(txn, "CREATE TABLE t (a INTEGER, b TEXT)"), "ok");
  ASSERT_EQ(db.run(txn, "INSERT INTO t VALUES (1, 'x')"), "rows 1");
  const TableMetadata t = db.table("t");
  struct Case {
    const char* row;     // row 2's bytes
    bool a_alone_reads;  // SELECT a succeeds on the pulled road
    const char* error;   // what reading b (and the old road) gives
  };
  // The flag is true where the row can still be walked and only the content of b is bad, and false
  // where the row's structure is broken, so that even a query on a alone must fail.
  const Case cases[] = {
      {"0200 00 01 02000000 05 01000000 ff", true, "invalid UTF-8 in Text"},
      {"0200 00 01 02000000 07 05", true, "invalid boolean value: 5"},
      {"0200 00 01 02000000 07", false, "truncated Boolean"},
      {"0200 00 01 02000000 05 01000000", false, "truncated Text payload"},
      {"0200 00 01 02000000 05 01000000 61 00", false, "trailing bytes after decoding row"},
      {"0200 00 01 02000000 0e 02000000 7b7b", true, "invalid JSON payload"},
  };
  for (const Case& c : cases) {
    // Writes the bytes straight to the key of row 2, past the SQL encoder. Each case replaces the
    // one before it, while row 1 stays intact.
    ASSERT_TRUE(txn.put(encode_row_key(t.table_id, 2), testutil::hex(c.row)));
    const std::string error = std::string("error storage error: corrupted data: ") + c.error;
    testutil::SwitchOnAtExit restore{set_query_shortcuts_enabled};
    set_query_shortcuts_enabled(false);
    // With the shortcuts off the full row is decoded, so the query fails although it never names
    // b.
    EXPECT_EQ(db.run(txn, "SELECT a FROM t"), error) << c.row;
    set_query_shortcuts_enabled(true);
    EXPECT_EQ(db.run(txn, "SELECT a FROM t"), c.a_alone_reads ? "a,; 1; 2" : error) << c.row;
    // Only row 2 has a > 1, so a count of 1 shows that the damaged row itself was counted without
    // its b being decoded.
    EXPECT_EQ(db.run(txn, "SELECT count(*) FROM t WHERE a > 1"),
              c.a_alone_reads ? "count_0,; BigInt(1)" : error)
        << c.row;
    EXPECT_EQ(db.run(txn, "SELECT a FROM t ORDER BY b"), error) << c.row;
    EXPECT_EQ(db.run(txn, "SELECT a FROM t WHERE b IS NULL"), error) << c.row;
    // A projected column the filter does not read is checked on the rows it drops too.
    EXPECT_EQ(db.run(txn, "SELECT b FROM t WHERE a > 5"), error) << c.row;
    // Row 2 has a = 2 and is dropped by this filter, yet its b still has to raise the error.
    EXPECT_EQ(db.run(txn, "SELECT b, a FROM t WHERE a < 2"), error) << c.row;
  }
  ASSERT_TRUE(txn.put(encode_row_key(t.table_id, 2), testutil::hex("0200 00 01 02000000 05 "
                                                                   "02000000 797a")));
  // With a sound b in row 2 the same kind of query answers, and the values follow the order of the
  // select list, not that of the table.
  EXPECT_EQ(db.run(txn, "SELECT b, a FROM t WHERE a > 1"), "b,a,; 'yz' | 2");
}

// A sort key's subquery reads a column nothing else reads: the scan below must still decode it.
TEST(PulledProjection, a_column_read_only_by_a_subquery_key_is_decoded) {
  for (const char* storage : {"row"}) {
    Db db(KvStore::in_memory());
    KvTransaction txn = db.store().begin(TxnMode::ReadWrite);
    ASSERT_EQ(db.run(txn, std::string("CREATE TABLE c (a INTEGER, b INTEGER) WITH (storage = '") +
                              storage + "')"),
              "ok");
    ASSERT_EQ(db.run(txn, "CREATE TABLE u (k INTEGER, v INTEGER)"), "ok");
    ASSERT_EQ(db.run(txn, "INSERT INTO c VALUES (1, 3), (2, 1), (3, 2)"), "rows 3");
    ASSERT_EQ(db.run(txn, "INSERT INTO u VALUES (1, 10), (2, 30), (3, 20)"), "rows 3");
    // Commits and starts again, so the queries below read committed rows and not pending writes.
    ASSERT_TRUE(txn.commit());
    txn = db.store().begin(TxnMode::ReadWrite);
    EXPECT_EQ(db.run(txn, "SELECT a FROM c"), "a,; 1; 2; 3") << storage;
    // The keys looked up in u are 20 for a = 1 (b = 3), 10 for a = 2 (b = 1) and 30 for a = 3 (b =
    // 2), which gives the order 2, 1, 3. Column b appears only inside the subquery.
    EXPECT_EQ(db.both(txn, "SELECT a FROM c ORDER BY (SELECT v FROM u WHERE u.k = c.b)"),
              "a,; 2; 1; 3")
        << storage;
    // Descending, the largest key is 30, from a = 3. No other row shares it, so WITH TIES adds
    // nothing.
    EXPECT_EQ(db.both(txn,
                      "SELECT a FROM c ORDER BY (SELECT v FROM u WHERE u.k = c.b) DESC "
                      "FETCH FIRST 1 ROWS WITH TIES"),
              "a,; 3")
        << storage;
  }
}

// count(*) over a filter counts what the filter's own road hands out, an index probe included.
TEST(PulledProjection, a_counted_filter_counts_the_rows_of_its_own_road) {
  Db db(KvStore::in_memory());
  KvTransaction txn = db.store().begin(TxnMode::ReadWrite);
  ASSERT_EQ(db.run(txn, "CREATE TABLE t (a INTEGER, b INTEGER)"), "ok");
  // Created before the rows go in, so the inserts themselves have to fill it, including the one
  // whose a is NULL.
  ASSERT_EQ(db.run(txn, "CREATE INDEX t_a ON t (a)"), "ok");
  ASSERT_EQ(db.run(txn, "INSERT INTO t VALUES (5, 1), (6, 0), (5, 20), (NULL, 3)"), "rows 4");
  EXPECT_EQ(db.both(txn, "SELECT count(*) FROM t WHERE a = 5"), "count_0,; BigInt(2)");
  // The row (6, 0) matches the IN list but fails b > 0, so the index condition alone would count 3
  // instead of 2.
  EXPECT_EQ(db.both(txn, "SELECT count(*), count(*) FROM t WHERE a IN (5, 6) AND b > 0"),
            "count_0,count_0,; BigInt(2) | BigInt(2)");
  // Nothing matches, so the count is 0 and HAVING drops that row, leaving only the column header.
  EXPECT_EQ(db.both(txn, "SELECT count(*) FROM t WHERE a = 7 HAVING count(*) > 0"), "count_0,");
  // The row with b = 0 must still raise its error, although a count needs none of the row's
  // values.
  EXPECT_EQ(db.both(txn, "SELECT count(*) FROM t WHERE 10 / b > 1"),
            "error evaluation error: division by zero");
}

}  // namespace morvel::sql::pulled_projection_test
