// A database on disk driven by SQL text alone: tables, rows, queries over them, and the same
// answers after the database is closed and opened again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "embedded/database.h"
#include "embedded/database_state.h"
#include "embedded/owned_session/transaction.h"
#include "embedded/tests/embedded_test_support.h"
#include "sql/values/sql_value.h"

namespace morvel::embedded {
namespace {

using testing::outcome;

// Turns one value into the text the expected strings are written in. Text comes back bare, so the
// text 'NULL' and a real NULL look the same, and a comma or semicolon inside a text would read as
// a separator. A double goes through std::to_string, which gives six decimals, so 1.5 reads
// "1.500000".
std::string e2e_cell(const sql::SqlValue& v) {
  using K = sql::SqlValueKind;
  switch (v.kind()) {
    case K::Null:
      return "NULL";
    case K::Integer:
      return std::to_string(*v.get_if<K::Integer>());
    case K::BigInt:
      return std::to_string(*v.get_if<K::BigInt>());
    case K::Text:
      return *v.get_if<K::Text>();
    case K::Boolean:
      return *v.get_if<K::Boolean>() ? "true" : "false";
    case K::Double:
      return std::to_string(*v.get_if<K::Double>());
    // A kind without a case above shows its type name instead of its value, so two different
    // values of such a kind compare equal here.
    default:
      return std::string(v.type_name());
  }
}

// Rows as "a,b;c,d", or the error's text.
std::string e2e_rows(const EmbeddedResult<sql::ExecutionResult>& r) {
  // This must come before r is dereferenced. The message is returned like ordinary rows, which
  // lets a test compare or search an expected failure through the same helper.
  if (!r) return r.error().message();
  const auto* q = r->as<sql::ExecutionResult::Query>();
  if (q == nullptr) return "not a query";
  std::string out;
  for (const auto& row : q->result.rows) {
    // The separator is written only once out holds text, so a query without rows gives an empty
    // string.
    if (!out.empty()) out += ';';
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + e2e_cell(row[i]);
  }
  return out;
}

// Gives each test its own directory and a way to open the database in it. Tests reopen by letting
// the first handle go out of scope and calling open() again, which uses the same path and so finds
// what the first handle stored.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests running at the same time in separate processes
    // out of each other's directories.
    dir = std::filesystem::temp_directory_path() /
          ("morvel-e2e-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run may have left under the same name; remove_all does not fail when
    // the path is missing.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::shared_ptr<EmbeddedDatabase> open() {
    auto db = EmbeddedDatabase::open(dir / "db.morvel");
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one. The error is read only on failure. Callers check the returned
    // pointer for null before using it.
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }

  std::filesystem::path dir;
};

TEST_F(EndToEnd, rows_written_by_sql_answer_queries_before_and_after_a_reopen) {
  // One list serves both passes, so an answer that changes with the reopen fails by name. In the
  // window query, customer 1 has orders 10 (total 10) and 11 (total 5): ordered by total, order 11
  // is number 1 and order 10 number 2, and both show the sum 15.
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"SELECT id, name FROM customers ORDER BY id", "1,ada;2,bob;3,cy"},
      {"SELECT name FROM customers WHERE id > 1 ORDER BY name DESC", "cy;bob"},
      {"SELECT c.name, o.total FROM customers c JOIN orders o ON o.customer_id = c.id "
       "ORDER BY o.id",
       "ada,10;ada,5;bob,7"},
      {"SELECT customer_id, count(*), sum(total) FROM orders GROUP BY customer_id "
       "ORDER BY customer_id",
       "1,2,15;2,1,7"},
      {"SELECT name FROM customers ORDER BY id LIMIT 1 OFFSET 1", "bob"},
      {"SELECT id, row_number() OVER (PARTITION BY customer_id ORDER BY total), "
       "sum(total) OVER (PARTITION BY customer_id) FROM orders ORDER BY id",
       "10,2,15;11,1,15;12,1,7"},
  };
  {
    // Declared in an inner block so that this handle is gone before the second open() below.
    auto db = open();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(outcome(db->execute_sql_batch(
                  "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
                  "CREATE TABLE orders (id INTEGER PRIMARY KEY, "
                  "customer_id INTEGER REFERENCES customers(id), total INTEGER)")),
              "ok");
    ASSERT_EQ(
        outcome(db->execute_sql("INSERT INTO customers VALUES (1, 'ada'), (2, 'bob'), (3, 'cy')")),
        "ok");
    ASSERT_EQ(
        outcome(db->execute_sql("INSERT INTO orders VALUES (10, 1, 10), (11, 1, 5), (12, 2, 7)")),
        "ok");
    // Refused rows change nothing.
    EXPECT_NE(outcome(db->execute_sql("INSERT INTO orders VALUES (13, 99, 1)")), "ok");
    // The NULL breaks the NOT NULL on name, and the insert before it names customer 99, who does
    // not exist. Had either row stayed, the queries below would show it, as a fourth customer or
    // as a group "99,1,1".
    EXPECT_NE(outcome(db->execute_sql("INSERT INTO customers VALUES (4, NULL)")), "ok");
    for (const auto& [sql_text, want] : queries) {
      EXPECT_EQ(e2e_rows(db->execute_sql(sql_text)), want) << sql_text;
    }
  }
  auto db = open();
  ASSERT_NE(db, nullptr);
  for (const auto& [sql_text, want] : queries) {
    EXPECT_EQ(e2e_rows(db->execute_sql(sql_text)), want) << "after reopen: " << sql_text;
  }
}

TEST_F(EndToEnd, updates_and_deletes_last_across_a_reopen_and_a_failed_text_leaves_nothing) {
  {
    auto db = open();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(outcome(db->execute_sql_batch(
                  "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, s TEXT);"
                  "INSERT INTO t VALUES (1, 10, 'a'), (2, 20, 'b'), (3, 30, 'c'), (4, 40, 'd')")),
              "ok");
    // Takes v from 30 to 31 and from 40 to 41; rows 1 and 2 keep theirs.
    ASSERT_EQ(outcome(db->execute_sql("UPDATE t SET v = v + 1 WHERE id >= 3")), "ok");
    ASSERT_EQ(outcome(db->execute_sql("DELETE FROM t WHERE s = 'b'")), "ok");
    // A failing statement of a text undoes the whole text.
    EXPECT_NE(
        outcome(db->execute_sql_batch("UPDATE t SET v = 0; INSERT INTO t VALUES (1, 1, 'x')")),
        "ok");
    // The failed text first set every v to 0 and then hit the existing id 1. Seeing 10, 31 and 41
    // here shows that the update was undone along with the insert.
    EXPECT_EQ(e2e_rows(db->execute_sql("SELECT id, v, s FROM t ORDER BY id")),
              "1,10,a;3,31,c;4,41,d");
  }
  auto db = open();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(e2e_rows(db->execute_sql("SELECT id, v, s FROM t ORDER BY id")),
            "1,10,a;3,31,c;4,41,d");
  // 10 + 31 + 41 = 82 over the three rows left.
  EXPECT_EQ(e2e_rows(db->execute_sql("SELECT count(*), sum(v) FROM t")), "3,82");
}

TEST_F(EndToEnd, unique_constraints_refuse_duplicates_before_and_after_a_reopen) {
  // Column-level, table-level over two columns, and named; NULL keys never collide.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"INSERT INTO u VALUES (9, 'a@x', 9, 9, 9)",
       "error[MORVEL-E999]: constraint violation: UNIQUE constraint violated on index: "
       "__uq_u_email, columns: "
       "[\"email\"], value: None"},
      {"INSERT INTO u VALUES (9, 'z@x', 1, 2, 9)",
       "error[MORVEL-E999]: constraint violation: UNIQUE constraint violated on index: __uq_u_p_q, "
       "columns: "
       "[\"p\", \"q\"], value: None"},
      {"INSERT INTO u VALUES (9, 'z@x', 9, 9, 7)",
       "error[MORVEL-E999]: constraint violation: UNIQUE constraint violated on index: u_code, "
       "columns: "
       "[\"code\"], value: None"},
      {"UPDATE u SET email = 'a@x' WHERE id = 2",
       "error[MORVEL-E999]: constraint violation: UNIQUE constraint violated on index: "
       "__uq_u_email, columns: "
       "[\"email\"], value: None"},
      // Two new rows of one statement collide with each other.
      {"INSERT INTO u VALUES (8, 'n@x', 8, 8, 8), (9, 'n@x', 9, 9, 9)",
       "error[MORVEL-E999]: constraint violation: UNIQUE constraint violated on index: "
       "__uq_u_email, columns: "
       "[\"email\"], value: None"},
  };
  // Rows 1 and 2 share p = 1 but differ in q, so the pair is unique. Rows 3 and 4 repeat the key
  // (NULL, 2), which is allowed because it contains a NULL.
  const std::string rows = "1,a@x,1,2,7;2,b@x,1,3,NULL;3,NULL,NULL,2,NULL;4,NULL,NULL,2,NULL";
  {
    auto db = open();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(
        outcome(db->execute_sql_batch(
            "CREATE TABLE u (id INTEGER PRIMARY KEY, email TEXT UNIQUE, p INTEGER, q INTEGER, "
            "code INTEGER, UNIQUE (p, q), CONSTRAINT u_code UNIQUE (code), UNIQUE (id));"
            "INSERT INTO u VALUES (1, 'a@x', 1, 2, 7), (2, 'b@x', 1, 3, NULL), "
            "(3, NULL, NULL, 2, NULL), (4, NULL, NULL, 2, NULL)")),
        "ok");
    for (const auto& [sql_text, want] : refused) {
      // The whole message is compared, so the index name counts too: built from table and columns
      // for an unnamed constraint, taken as given for u_code.
      EXPECT_EQ(outcome(db->execute_sql(sql_text)), want) << sql_text;
    }
    EXPECT_EQ(e2e_rows(db->execute_sql("SELECT * FROM u ORDER BY id")), rows);
    // A key freed by an update or a delete may be taken again.
    ASSERT_EQ(outcome(db->execute_sql_batch("UPDATE u SET email = 'c@x' WHERE id = 2;"
                                            "INSERT INTO u VALUES (5, 'b@x', 5, 5, 5);"
                                            "DELETE FROM u WHERE id = 5")),
              "ok");
  }
  auto db = open();
  ASSERT_NE(db, nullptr);
  // The same statements must still fail after the changes above: row 1 still holds 'a@x', (1, 2)
  // and 7, and row 2 still exists for the UPDATE to find.
  for (const auto& [sql_text, want] : refused) {
    EXPECT_EQ(outcome(db->execute_sql(sql_text)), want) << "after reopen: " << sql_text;
  }
  // 'b@x' is free because row 2 moved to 'c@x' and row 5, which took it next, was deleted. Success
  // here shows that the freed key stayed free on disk.
  EXPECT_EQ(outcome(db->execute_sql("INSERT INTO u VALUES (6, 'b@x', 6, 6, 6)")), "ok");
  // A second table may not give its constraint a name another index holds.
  EXPECT_EQ(outcome(db->execute_sql("CREATE TABLE w (c INTEGER, CONSTRAINT u_code UNIQUE (c))")),
            "error[MORVEL-C005]: index 'u_code' already exists");
}

// An ORDER BY past the database's sort limit spills its runs under the database's directory
// (autocommit and inside a transaction alike) and removes them when the query ends.
TEST_F(EndToEnd, a_sort_past_the_memory_limit_spills_inside_the_database_directory) {
  auto db = open();
  ASSERT_NE(db, nullptr);
  std::string insert = "INSERT INTO t VALUES ";
  constexpr int kRows = 3000;
  for (int i = 0; i < kRows; ++i) {
    // Each s is one letter repeated 40 times, chosen by i % 26. Ids divisible by 26 get 'a', and
    // the largest below 3000 is 26 * 115 = 2990, the first row when sorting by s and then by id
    // descending.
    insert += (i ? ", (" : "(") + std::to_string(i) + ", '" + std::string(40, 'a' + i % 26) + "')";
  }
  ASSERT_EQ(
      outcome(db->execute_sql_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT);" + insert)),
      "ok");
  // 32768 bytes, under 11 for each of the 3000 rows. It is set on the open database after the
  // insert, so it applies to the sorts below.
  db->state().sort_options.memory_limit = 32 << 10;
  std::string want;
  for (int i = kRows - 1; i >= kRows - 5; --i)
    want += (want.empty() ? "" : ";") + std::to_string(i);
  // A LIMIT keeps only its leading rows in the sort, so these stay within the limit.
  EXPECT_EQ(e2e_rows(db->execute_sql("SELECT id FROM t ORDER BY s, id DESC LIMIT 1")), "2990");
  EXPECT_EQ(e2e_rows(db->execute_sql("SELECT id FROM t ORDER BY id DESC LIMIT 5")), want);
  // A whole sort of the table spills.
  std::string all;
  for (int i = kRows - 1; i >= 0; --i) all += (all.empty() ? "" : ";") + std::to_string(i);
  EXPECT_EQ(e2e_rows(db->execute_sql("SELECT id FROM t ORDER BY id DESC")), all);
  auto txn = db->begin(false);
  ASSERT_TRUE(txn) << txn.error().message();
  // The transaction is still open when the spill directory is checked, so the runs have to be gone
  // at the end of the query, not of the transaction.
  EXPECT_EQ(e2e_rows((*txn)->execute_sql("SELECT id FROM t ORDER BY id DESC")), all);
  const auto spill = dir / "db.morvel" / "spill";
  // Has to hold before the next check, as is_empty throws on a path that does not exist.
  ASSERT_TRUE(std::filesystem::is_directory(spill));
  EXPECT_TRUE(std::filesystem::is_empty(spill));

  // Without a spill directory the same sort fails with the limit's text.
  db->state().sort_options.spill.spill_dir.reset();
  // e2e_rows hands back the error's text, so finding the phrase proves that the sort failed
  // instead of returning rows.
  EXPECT_NE(e2e_rows(db->execute_sql("SELECT id FROM t ORDER BY id DESC"))
                .find("query memory limit exceeded"),
            std::string::npos);
}

// The memory_limit open option is the sort's limit; a database in memory has nowhere to spill.
TEST_F(EndToEnd, the_memory_limit_open_option_bounds_sorts_in_memory) {
  auto db = EmbeddedDatabase::open_with_config(uint64_t{1} << 20);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->state().sort_options.memory_limit, uint64_t{1} << 20);
  EXPECT_FALSE(db->state().sort_options.spill.spill_dir.has_value());
  // 100000 values against 1048576 bytes leaves about 10 bytes a value, too little for the whole
  // sort.
  const std::string sorted = "SELECT x FROM generate_series(1, 100000) AS g(x) ORDER BY x DESC";
  const std::string failed = e2e_rows(db->execute_sql(sorted));
  // The byte count between the two phrases is not pinned down, so the text on either side of it is
  // searched for separately.
  EXPECT_NE(failed.find("query memory limit exceeded: "), std::string::npos) << failed;
  EXPECT_NE(failed.find(" bytes (limit 1048576)"), std::string::npos) << failed;
  // The same query succeeds with a LIMIT, since only the leading rows are kept, so the limit
  // bounds what the sort holds and not what it reads.
  EXPECT_EQ(e2e_rows(db->execute_sql(sorted + " LIMIT 2")), "100000;99999");
}

}  // namespace
}  // namespace morvel::embedded
