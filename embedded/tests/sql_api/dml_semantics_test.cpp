// DML through execute_sql, checked on the committed store: value identity (NaN, decimal scale),
// INSERT's texts and its one statement time, UPDATE's and DELETE's 512-row batches, RESTRICT,
// a MERGE cascading onto the row it rewrites, and every index (B-tree, full-text, HNSW) equal
// to its rebuild after each statement.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "embedded/database.h"
#include "embedded/tests/sql_api/committed_indexes.h"
#include "sql/values/sql_value_eq.h"

namespace morvel::embedded {
namespace {

using sql::SqlValue;
using testing::committed_indexes_differ;

// Runs SQL texts against in-memory databases and compares each outcome, rendered as one string,
// with the exact text expected. The tests build their tables through semantics_run or through
// lists of steps, and the steps of one list share a database, so each works on the rows the
// earlier ones left and their order matters. Where a test is about stored data, it follows the
// writes with SELECTs, and the cascade and index tests also ask committed_indexes_differ whether
// the indexes still agree with the rows. A refused statement is an ordinary outcome here: its
// error text is the expected string.
std::string semantics_run(EmbeddedDatabase& db, const std::string& text) {
  return testing::sql_rows(db, text);
}

// The expected text has a few shapes: "ok" for DDL, "rows N" for a write, and "error " followed by
// the message for a refusal. A query gives its rows, joined by "; " between rows and " | " between
// columns, so row order is part of the check.
struct SemanticsStep {
  std::string sql;
  std::string expected;
};

// A mismatch is recorded with EXPECT_EQ and the list goes on, so one wrong step can make later
// ones fail too; the first reported statement is the one to look at.
void semantics_steps(EmbeddedDatabase& db, const std::vector<SemanticsStep>& steps) {
  for (const SemanticsStep& s : steps) EXPECT_EQ(semantics_run(db, s.sql), s.expected) << s.sql;
}

// Checks the comparison function directly, then the same rules through SQL, where they show up as
// row counts and constraint errors.
TEST(DmlSemantics, stored_values_are_identical_or_not) {
  const SqlValue nan = SqlValue::float64(std::nan(""));
  // The same number at two scales: 10 at scale 1 is 1.0 and 100 at scale 2 is 1.00. They compare
  // as different values, while 1.0 matches another 1.0 of scale 1.
  const SqlValue one_0 = SqlValue::decimal(10, 1), one_00 = SqlValue::decimal(100, 2);
  struct Case {
    SqlValue a, b;
    bool equal;
  } cases[] = {
      {nan, nan, false},
      {SqlValue::float32(std::nanf("")), SqlValue::float32(std::nanf("")), false},
      {SqlValue::float64(0.0), SqlValue::float64(-0.0), true},
      {one_0, one_00, false},
      {one_0, SqlValue::decimal(10, 1), true},
      {SqlValue::integer(1), SqlValue::big_int(1), false},
      {SqlValue::null(), SqlValue::null(), true},
      {SqlValue::vector({1.0f, std::nanf("")}), SqlValue::vector({1.0f, std::nanf("")}), false},
      {SqlValue::text("a"), SqlValue::text("a"), true},
  };
  // Only the type names are printed on failure, so the two NaN cases are told apart by float
  // width, and the cases sharing a type by the expected flag.
  for (const Case& c : cases) {
    EXPECT_EQ(sql::sql_value_eq(c.a, c.b), c.equal) << c.a.type_name() << " " << c.b.type_name();
  }

  // The same identity decides what UPDATE counts as changed, what ON CONFLICT and a foreign key
  // match: a NaN is never the same value, -0.0 is 0.0.
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  // pow(-1.0, 0.5) is how the SQL makes a NaN. SET d = d counts one row because only row 1, the
  // NaN, differs from itself. Setting row 3 from -0.0 to 0.0 counts none. In the ON CONFLICT
  // insert, row 4's NaN matches nothing and goes in, while row 5's 0.0 meets row 3's -0.0 and is
  // skipped, leaving ids 1 to 4. The foreign key agrees: 0.0 finds the parent -0.0, but a NaN
  // child finds no parent even though fp holds a NaN.
  semantics_steps(
      *db, {
               {"CREATE TABLE f (id INTEGER PRIMARY KEY, d DOUBLE)", "ok"},
               {"INSERT INTO f VALUES (1, pow(-1.0, 0.5)), (2, 1.5), (3, -0.0)", "rows 3"},
               {"UPDATE f SET d = d", "rows 1"},
               {"UPDATE f SET d = 0.0 WHERE id = 3", "rows 0"},
               {"INSERT INTO f VALUES (4, pow(-1.0, 0.5)), (5, 0.0) ON CONFLICT (d) DO NOTHING",
                "rows 1"},
               {"SELECT id FROM f", "1; 2; 3; 4"},
               {"CREATE TABLE fp (d DOUBLE PRIMARY KEY)", "ok"},
               {"CREATE TABLE fc (d DOUBLE REFERENCES fp(d))", "ok"},
               {"INSERT INTO fp VALUES (pow(-1.0, 0.5)), (-0.0)", "rows 2"},
               {"INSERT INTO fc VALUES (0.0)", "rows 1"},
               {"INSERT INTO fc VALUES (pow(-1.0, 0.5))",
                "error error[MORVEL-E999]: constraint violation: FOREIGN KEY constraint violated: "
                "fc(d)"},
           });
}

TEST(DmlSemantics, insert_texts_and_one_statement_time) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  // NULLIF(1, 1) yields NULL from an expression rather than a literal. In the two-row insert the
  // first row is valid and only the second breaks NOT NULL, so the final count of 0 shows that the
  // good row was not kept either.
  semantics_steps(*db, {
                           {"CREATE TABLE t (a INTEGER, b INTEGER NOT NULL, c INTEGER)", "ok"},
                           // The planner refuses a row of the wrong width before the executor.
                           {"INSERT INTO t (a, b) VALUES (1, 2), (3, 4, 5)",
                            "error error[MORVEL-T006]: column count (2) does not match value count "
                            "(3) at line 1, column 1"},
                           {"INSERT INTO t (a, b) SELECT 1, 2, 3",
                            "error error[MORVEL-T006]: column count (2) does not match value count "
                            "(3) at line 1, column 1"},
                           {"INSERT INTO t VALUES (1, NULLIF(1, 1), 3)",
                            "error error[MORVEL-E999]: constraint violation: NOT NULL constraint "
                            "violated on column: b"},
                           {"INSERT INTO t VALUES (1, 2, 3), (4, NULLIF(1, 1), 6)",
                            "error error[MORVEL-E999]: constraint violation: NOT NULL constraint "
                            "violated on column: b"},
                           {"SELECT count(*) FROM t", "BigInt(0)"},
                       });

  // Every row of one INSERT sees one time, in a DEFAULT and in a value alike; the next statement
  // sees a later one.
  ASSERT_EQ(semantics_run(*db,
                          "CREATE TABLE ts (id INTEGER, at TIMESTAMP DEFAULT now(), v "
                          "TIMESTAMP)"),
            "ok");
  // Thousands of rows make the statement run long enough that a clock read per row would be likely
  // to give more than one distinct time.
  std::string values;
  for (int i = 0; i < 3000; ++i) {
    values += (i ? ", (" : "(") + std::to_string(i) + ", now())";
  }
  ASSERT_EQ(semantics_run(*db, "INSERT INTO ts (id, v) VALUES " + values), "rows 3000");
  // The filter at = v compares the DEFAULT with the written value row by row: all 3000 rows must
  // pass, with one distinct time in each column.
  EXPECT_EQ(semantics_run(*db,
                          "SELECT count(DISTINCT at), count(DISTINCT v), count(*) FROM ts "
                          "WHERE at = v"),
            "BigInt(1) | BigInt(1) | BigInt(3000)");
  // Lets the clock move on. Without the pause the next INSERT could get the same time as the
  // first, and the distinct counts below would stay at 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(semantics_run(*db, "INSERT INTO ts (id, v) VALUES (1, now()), (2, now())"), "rows 2");
  EXPECT_EQ(semantics_run(*db, "SELECT count(DISTINCT at), count(DISTINCT v) FROM ts"),
            "BigInt(2) | BigInt(2)");
}

TEST(DmlSemantics, update_and_delete_run_in_batches_of_512) {
  // Row i's manager is row i - 1. A manager rewritten in an earlier batch has cascaded into the
  // stored row before the row's own batch reads it; one in the same batch has not. So a note
  // reading the manager (UPDATE), or the manager as RETURNING sees it (DELETE, whose SET NULL
  // passes over rows of its own batch), shows where the batches end: 512, 512, 1.
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  ASSERT_EQ(semantics_run(*db,
                          "CREATE TABLE emp (id INTEGER PRIMARY KEY, mgr INTEGER "
                          "REFERENCES emp(id) ON UPDATE CASCADE ON DELETE SET NULL, note "
                          "INTEGER)"),
            "ok");
  // Row 1 has no manager, so the chain has a start; every later row points at the one listed just
  // before it in the same INSERT.
  std::string values = "(1, NULL, 0)";
  for (int id = 2; id <= 1025; ++id) {
    values += ", (" + std::to_string(id) + ", " + std::to_string(id - 1) + ", 0)";
  }
  ASSERT_EQ(semantics_run(*db, "INSERT INTO emp VALUES " + values), "rows 1025");
  // note = mgr records the manager as the row's batch read it. Row 513 opens the second batch,
  // after 512 became 10512 and cascaded, so its note is 10512; row 1025, alone in the third, notes
  // 11024.
  EXPECT_EQ(semantics_run(*db, "UPDATE emp SET id = id + 10000, note = mgr"), "rows 1025");
  EXPECT_EQ(semantics_run(*db, "SELECT id, mgr, note FROM emp WHERE note > 10000"),
            "10513 | 10512 | 10512; 11025 | 11024 | 11024");
  // The last rows of the first two batches: their managers were rewritten in their own batch, so
  // the notes keep the old ids 511 and 1023, while mgr itself still ends up cascaded to 10511 and
  // 11023.
  EXPECT_EQ(semantics_run(*db, "SELECT id, mgr, note FROM emp WHERE id IN (10512, 11024)"),
            "10512 | 10511 | 511; 11024 | 11023 | 1023");
  // All rows but the first, whose manager is NULL, must follow their manager to its new id,
  // whichever batch did the cascade: 1025 - 1 = 1024.
  EXPECT_EQ(semantics_run(*db, "SELECT count(*) FROM emp WHERE mgr = id - 1"), "BigInt(1024)");
  EXPECT_EQ(committed_indexes_differ(*db, "emp"), "");

  auto deleted = db->execute_sql("DELETE FROM emp RETURNING id, mgr");
  ASSERT_TRUE(deleted) << deleted.error().message();
  const auto* q = deleted->as<sql::ExecutionResult::Query>();
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(q->result.rows.size(), 1025u);
  // Collects the ids returned with a NULL manager. 10001 never had one; 10513 and 11025 lost
  // theirs because managers 10512 and 11024 went in the batch before. The other rows still return
  // the manager deleted alongside them.
  std::string orphaned;
  for (const auto& row : q->result.rows) {
    if (row[1].is_null()) orphaned += sql::dml_testing::dml_value_text(row[0]) + " ";
  }
  EXPECT_EQ(orphaned, "10001 10513 11025 ");
  EXPECT_EQ(semantics_run(*db, "SELECT count(*) FROM emp"), "BigInt(0)");
}

TEST(DmlSemantics, restrict_and_no_action_refuse_a_referenced_key_change) {
  for (const char* action :
       {"ON DELETE RESTRICT ON UPDATE RESTRICT", "ON DELETE NO ACTION ON UPDATE NO ACTION", ""}) {
    // Each clause gets its own database, since the steps create the same tables and end with
    // changed rows. Parent 1 is referenced by c and parent 2 is not, so the same kinds of
    // statement are refused for one and accepted for the other.
    auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
    semantics_steps(*db,
                    {
                        {"CREATE TABLE p (id INTEGER PRIMARY KEY, v INTEGER)", "ok"},
                        {std::string("CREATE TABLE c (id INTEGER, pid INTEGER REFERENCES p(id) ") +
                             action + ")",
                         "ok"},
                        {"INSERT INTO p VALUES (1, 0), (2, 0)", "rows 2"},
                        {"INSERT INTO c VALUES (10, 1)", "rows 1"},
                        {"UPDATE p SET id = 5 WHERE id = 1",
                         "error error[MORVEL-E999]: constraint violation: FOREIGN KEY constraint "
                         "violated: c(pid)"},
                        {"DELETE FROM p WHERE id = 1",
                         "error error[MORVEL-E999]: constraint violation: FOREIGN KEY constraint "
                         "violated: c(pid)"},
                        // Other columns of a referenced row, and unreferenced keys, change freely.
                        {"UPDATE p SET v = 1 WHERE id = 1", "rows 1"},
                        {"UPDATE p SET id = 3 WHERE id = 2", "rows 1"},
                        {"DELETE FROM p WHERE id = 3", "rows 1"},
                        {"SELECT * FROM p", "1 | 1"},
                        {"SELECT * FROM c", "10 | 1"},
                    });
  }
}

TEST(DmlSemantics, merge_cascading_onto_the_row_it_rewrites) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  // Row 1 is made its own manager, so rewriting its id to 10 also cascades into the mgr of the
  // very row being written. Building the new row from the values read before the cascade would
  // leave the old 1 there. Row 3 is changed twice as well: its mgr goes from 2 to 20 by cascade
  // and its id from 3 to 30 by its own match.
  semantics_steps(*db, {
                           {"CREATE TABLE emp (id INTEGER PRIMARY KEY, mgr INTEGER UNIQUE "
                            "REFERENCES emp(id) ON UPDATE CASCADE)",
                            "ok"},
                           {"CREATE TABLE moves (old INTEGER, new INTEGER)", "ok"},
                           {"INSERT INTO emp VALUES (1, NULL), (2, NULL), (3, 2)", "rows 3"},
                           {"UPDATE emp SET mgr = 1 WHERE id = 1", "rows 1"},
                           {"INSERT INTO moves VALUES (1, 10), (2, 20), (3, 30)", "rows 3"},
                           {"MERGE INTO emp USING moves ON emp.id = moves.old "
                            "WHEN MATCHED THEN UPDATE SET id = moves.new",
                            "rows 3"},
                           // (1, 1) became (10, 10), not (10, 1); 3's manager followed 2.
                           {"SELECT * FROM emp", "10 | 10; 20 | NULL; 30 | 20"},
                       });
  EXPECT_EQ(committed_indexes_differ(*db, "emp"), "");
}

// Rows of (id, k UNIQUE, tag with an index, body with full-text postings, v with an HNSW graph).
TEST(DmlSemantics, every_index_equals_its_rebuild_after_each_statement) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  for (const char* ddl :
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER UNIQUE, tag INTEGER, "
        "body TEXT, v VECTOR(3, l2))",
        "CREATE INDEX t_tag ON t (tag)", "CREATE INDEX t_body ON t (body) USING FTS",
        "CREATE INDEX t_v ON t (v) USING HNSW", "CREATE TABLE s (id INTEGER, v VECTOR(3, l2))"}) {
    ASSERT_EQ(semantics_run(*db, ddl), "ok") << ddl;
  }
  // Row 7, for example, is (7, 70, 3, 'w2 x1', [7.0, 0.0, 0.0]). Tags and words repeat across
  // rows, so their index entries cover several rows each, while k and the vectors start out
  // distinct.
  std::string values;
  for (int i = 1; i <= 60; ++i) {
    values += std::string(i > 1 ? ", " : "") + "(" + std::to_string(i) + ", " +
              std::to_string(i * 10) + ", " + std::to_string(i % 4) + ", 'w" +
              std::to_string(i % 5) + " x" + std::to_string(i % 3) + "', [" + std::to_string(i) +
              ".0, 0.0, 0.0])";
  }
  ASSERT_EQ(semantics_run(*db, "INSERT INTO t VALUES " + values), "rows 60");
  ASSERT_EQ(
      semantics_run(*db, "INSERT INTO s VALUES (5, [0.0, 500.0, 0.0]), (6, [0.0, 600.0, 0.0])"),
      "rows 2");
  // The counts depend on the earlier steps. The conflicting insert hits k = 20 and rewrites row 2,
  // yet reports 0 rows. The MERGE looks for ids 15 and 16: 15 went with id % 7 = 1, so row 105 is
  // inserted, and 16 is updated. The last DELETE then removes 56, 58, 59, 60 and 105, as 57 was
  // already gone.
  const std::vector<SemanticsStep> steps = {
      {"UPDATE t SET v = [0.0, 0.0, 100.0] WHERE id = 7", "rows 1"},
      // A vector the graph cannot hold fails the statement and changes nothing.
      {"UPDATE t SET v = NULL WHERE id = 8",
       "error error[MORVEL-E999]: invalid operation: HNSW index - テーブル t の HNSW "
       "インデックス対象カラム v に NULL が含まれています (RowID=8)"},
      {"UPDATE t SET v = [-1.0, 0.0, 0.0], k = k + 1, tag = tag + 1, body = 'moved' "
       "WHERE id % 9 = 0",
       "rows 6"},
      {"UPDATE t SET tag = 7 WHERE id < 30", "rows 29"},
      {"DELETE FROM t WHERE id % 7 = 1", "rows 9"},
      {"UPDATE t SET v = s.v FROM s WHERE s.id = t.id", "rows 2"},
      {"DELETE FROM t USING s WHERE s.id = t.id - 40", "rows 2"},
      {"INSERT INTO t VALUES (61, 20, 0, 'x', [9.0, 9.0, 9.0]) ON CONFLICT (k) DO UPDATE SET "
       "v = [0.0, 9.0, 0.0], body = 'conflict'",
       "rows 0"},
      {"MERGE INTO t USING s ON t.id = s.id + 10 WHEN MATCHED THEN UPDATE SET v = [7.0, 7.0, 7.0] "
       "WHEN NOT MATCHED THEN INSERT (id, k, v) VALUES (s.id + 100, s.id + 100, s.v)",
       "rows 2"},
      {"DELETE FROM t WHERE id > 55", "rows 5"},
  };
  // A wrong result stops the test, because later counts build on it; an index difference is only
  // recorded. The index check also follows the refused NULL vector, where a half-applied update
  // would show.
  for (const SemanticsStep& s : steps) {
    ASSERT_EQ(semantics_run(*db, s.sql), s.expected) << s.sql;
    EXPECT_EQ(committed_indexes_differ(*db, "t"), "") << s.sql;
  }
  // Searches follow the rows: the moved vector is found where it went, deleted rows are gone.
  EXPECT_EQ(semantics_run(*db,
                          "SELECT id FROM t ORDER BY vector_distance(v, [0.0, 0.0, 100.0], "
                          "'l2') LIMIT 1"),
            "7");
  // Row 105 was inserted by the MERGE with this same vector and deleted afterwards, so 5 is the
  // answer only if the graph no longer returns 105.
  EXPECT_EQ(semantics_run(*db,
                          "SELECT id FROM t ORDER BY vector_distance(v, [0.0, 500.0, 0.0], "
                          "'l2') LIMIT 1"),
            "5");
  // Row 2 started at this point but moved to [0.0, 9.0, 0.0] in the conflict update, and row 1, at
  // distance 1, was deleted. That leaves row 3, also at distance 1, as the nearest.
  EXPECT_EQ(semantics_run(*db,
                          "SELECT id FROM t ORDER BY vector_distance(v, [2.0, 0.0, 0.0], "
                          "'l2') LIMIT 1"),
            "3");
}

}  // namespace
}  // namespace morvel::embedded
