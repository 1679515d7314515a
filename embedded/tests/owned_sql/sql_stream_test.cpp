/*
 * Checks how a SELECT is opened as a stream and how its rows are produced. Opening turns the SQL
 * into a plan with table, predicate, slice and output columns, or refuses it with a coded error.
 * SqlStreamRows then pulls stored entries from a source one at a time and decodes, filters, slices
 * and projects them. The tests feed it from a list, which lets them count the entries read and
 * pass in keys that a real cursor would not give. The last part calls the preflight check directly
 * on plan trees built by hand.
 */
#include "embedded/owned_sql/sql_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/endian.h"
#include "core/kv/row_key.h"
#include "embedded/database.h"
#include "embedded/database_state.h"
#include "embedded/owned_session/transaction.h"
#include "embedded/tests/embedded_test_support.h"
#include "sql/tests/executor/sql_session.h"
#include "sql/values/row_codec.h"

namespace morvel::embedded {
namespace {

using testing::outcome;

// Gives each test a new in-memory database, since gtest builds the fixture again for every test.
// Table t holds three rows, u is empty and c uses columnar storage.
class SqlStreamOpen : public ::testing::Test {
 protected:
  // The assertion is fatal, so gtest skips the test body when one of these statements fails, and
  // the message names the statement.
  void SetUp() override {
    for (const char* sql : {"CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, x INTEGER)",
                            "INSERT INTO t VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3)",
                            "CREATE TABLE u (id INTEGER PRIMARY KEY)",
                            "CREATE TABLE c (a INTEGER, b INTEGER) WITH (storage = 'columnar')"}) {
      auto ran = db->execute_sql(sql);
      ASSERT_TRUE(ran) << sql << ": " << ran.error().message();
    }
  }
  std::shared_ptr<EmbeddedDatabase> db = EmbeddedDatabase::create(KvStore::in_memory(), true);
};

// The general refusal, shared by the query shapes that have no message of their own.
constexpr const char* kShape =
    "error[unsupported_streaming_sql]: streaming supports only SELECT with one table, row-local "
    "WHERE, projection, LIMIT, and OFFSET";

// Runs statements that cannot be streamed and compares the full message. When a query has several
// reasons, the one met first from the top of the plan is reported: WITH TIES sits above the
// ordering, so its message wins over the general one.
TEST_F(SqlStreamOpen, refusals_name_the_first_unstreamable_node) {
  struct Case {
    const char* sql;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM t ORDER BY id", kShape},
      // The slice above the ordering is looked at first.
      {"SELECT * FROM t ORDER BY id FETCH FIRST 3 ROWS WITH TIES",
       "error[unsupported_streaming_sql]: FETCH ... WITH TIES is not streamable"},
      {"SELECT 1; SELECT 2",
       "error[unsupported_streaming_sql]: exactly one SELECT statement is "
       "required"},
      {"", "error[unsupported_streaming_sql]: exactly one SELECT statement is required"},
      {"SELECT count(*) FROM t", kShape},
      {"SELECT t.id FROM t JOIN u ON t.id = u.id", kShape},
      {"SELECT DISTINCT s FROM t", kShape},
      {"SELECT id FROM t UNION SELECT id FROM u", kShape},
      {"INSERT INTO u VALUES (9)", kShape},
      {"SELECT * FROM (SELECT * FROM t LIMIT 2) q LIMIT 1", kShape},
      {"SELECT * FROM c",
       "error[unsupported_streaming_sql]: columnar tables require the "
       "LocalScan.columnar_segment streaming path"},
  };
  for (const Case& c : cases) {
    auto plan = db->open_sql_stream(c.sql);
    ASSERT_FALSE(plan) << c.sql;
    EXPECT_EQ(plan.error().message(), c.error) << c.sql;
  }
  // Nothing was written by a refused INSERT.
  auto rows = db->execute_sql("SELECT count(*) FROM u");
  ASSERT_TRUE(rows);
  // The list contains an INSERT of 9 into u. A count of 0 shows that opening a stream refuses the
  // statement before running it.
  EXPECT_EQ(testing::single_bigint(*rows), 0);
}

TEST_F(SqlStreamOpen, accepted_plan_records_filter_slice_and_output_columns) {
  auto plan = db->open_sql_stream("SELECT id AS k, s, x + 1 FROM t WHERE x > 1 LIMIT 5 OFFSET 2");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->limit, std::optional<uint64_t>(5));
  EXPECT_EQ(plan->offset, 2u);
  // The predicate is checked for presence alone here; what it lets through is covered by the
  // comparison with the query executor.
  EXPECT_TRUE(plan->predicate.has_value());
  ASSERT_TRUE(plan->table.has_value());
  EXPECT_EQ(plan->table->name, "t");
  std::vector<std::string> names;
  for (const auto& c : plan->columns) names.push_back(c.name);
  // The alias k replaces id, s keeps its own name, and the unnamed expression x + 1 gets
  // "?column?".
  EXPECT_EQ(names, (std::vector<std::string>{"k", "s", "?column?"}));

  auto literal = db->open_sql_stream("SELECT 1");
  ASSERT_TRUE(literal) << literal.error().message();
  // A query without FROM is accepted and leaves the table empty, so code that uses a plan has to
  // check before reading plan->table.
  EXPECT_FALSE(literal->table.has_value());
  ASSERT_EQ(literal->columns.size(), 1u);
  EXPECT_EQ(literal->columns[0].name, "?column?");
  EXPECT_FALSE(literal->limit.has_value());
  EXPECT_EQ(literal->offset, 0u);
}

TEST_F(SqlStreamOpen, transaction_entry_sees_its_own_tables_and_the_database_does_not) {
  auto txn = db->begin(true);
  ASSERT_TRUE(txn);
  // The table is created but not committed. It resolves when the stream is opened through this
  // transaction and is unknown when opened through the database.
  ASSERT_EQ(outcome((*txn)->execute_sql("CREATE TABLE fresh (a INTEGER)")), "ok");
  EXPECT_EQ(outcome((*txn)->open_sql_stream("SELECT a FROM fresh")), "ok");
  EXPECT_NE(outcome(db->open_sql_stream("SELECT a FROM fresh")), "ok");
  // Opening begins no operation: the session stays usable.
  EXPECT_EQ((*txn)->session()->state(), OwnedTransactionSession::kIdle);
}

// Entries from a list, in order.
class ListedEntries final : public StreamEntrySource {
 public:
  explicit ListedEntries(std::vector<KvPair> entries) : entries_(std::move(entries)) {}
  // At the end it gives nullopt and leaves the position alone, so calling it again is harmless.
  // Entries are copied out rather than moved, and the list stays whole.
  std::optional<KvPair> next_entry() override {
    if (next_ == entries_.size()) return std::nullopt;
    return entries_[next_++];
  }
  // The number of entries handed out so far. Calls made after the end don't raise it, so it
  // measures how far a stream has really read.
  size_t taken() const { return next_; }

 private:
  std::vector<KvPair> entries_;
  size_t next_ = 0;
};

// Every stored entry the plan's scan reads, as the stream objects' cursor hands them out.
std::vector<KvPair> stored_entries(EmbeddedDatabase& db, const SqlStreamPlan& plan) {
  std::vector<KvPair> out;
  auto txn = db.state().store.begin_owned_transaction(TxnMode::ReadOnly);
  EXPECT_TRUE(txn);
  // The table may be absent, as for SELECT 'x'. The cursor is opened in the same way then, so
  // callers need no special case.
  auto cursor = with_table_row_prefix(plan.table, **txn);
  EXPECT_TRUE(cursor);
  for (;;) {
    auto next = (*cursor)->next();
    EXPECT_TRUE(next);
    // An error and the end of the data both stop the loop here. The error has already been
    // recorded by the expectation above, so a short list does not pass unnoticed.
    if (!next || !*next) return out;
    out.push_back(std::move(**next));
  }
}

// Every row the plan's stream hands out, as text; the first error's text ends it.
std::string pull_all(EmbeddedDatabase& db, const SqlStreamPlan& plan) {
  // The stream reads from this object and does not copy it, as taken() shows in the limit test. It
  // therefore has to be declared before the rows and outlive them.
  ListedEntries entries(stored_entries(db, plan));
  SqlStreamRows rows(plan, entries);
  sql::ResultSet set;
  for (;;) {
    // There are three outcomes: a failed result is an error, a result holding nullopt is the end,
    // and anything else is a row.
    auto next = rows.next();
    // Rows collected before the error are dropped, and the error's text alone is returned.
    if (!next) return next.error().to_string();
    if (!*next) break;
    set.rows.push_back(std::move(**next));
  }
  return sql::exec_testing::rows_text(set, sql::exec_testing::cell_text, ",", ";");
}

TEST_F(SqlStreamOpen, rows_are_those_the_query_executor_returns) {
  // Adds a row with a NULL text and a row with a NULL integer. A comparison with NULL is not true,
  // so x >= 2 must keep ids 2, 3 and 4 and leave out 5.
  ASSERT_EQ(outcome(db->execute_sql("INSERT INTO t VALUES (4, NULL, 4), (5, 'e', NULL)")), "ok");
  // Each query runs both as a stream and through the executor, so no expected rows are written
  // down. For the LIMIT 2 OFFSET 1 query, ids 1, 2, 3 and 5 pass the filter, 1 is skipped, and 2
  // and 3 remain.
  const char* const queries[] = {
      "SELECT s, x * 10 AS y FROM t WHERE x >= 2",
      "SELECT * FROM t",
      "SELECT 'x' AS v",
      "SELECT 1 + 1 AS two WHERE 1 = 0",
      "SELECT id FROM t WHERE s IS NOT NULL LIMIT 2 OFFSET 1",
      "SELECT id, s FROM t OFFSET 3",
      "SELECT id FROM t LIMIT 0",
      "SELECT x, id FROM t WHERE x < 4 LIMIT 10",
      "SELECT id FROM t WHERE x > 100",
      "SELECT s || '!' AS s FROM t OFFSET 9",
  };
  for (const char* sql : queries) {
    auto plan = db->open_sql_stream(sql);
    ASSERT_TRUE(plan) << sql << ": " << plan.error().message();
    auto ran = db->execute_sql(sql);
    ASSERT_TRUE(ran) << sql;
    // The pointer is null when the result is of another kind, so it is checked before the rows are
    // compared.
    const auto* query = ran->as<sql::ExecutionResult::Query>();
    ASSERT_NE(query, nullptr) << sql;
    EXPECT_EQ(pull_all(*db, *plan),
              sql::exec_testing::rows_text(query->result, sql::exec_testing::cell_text, ",", ";"))
        << sql;
  }
}

TEST_F(SqlStreamOpen, limit_reads_no_entry_past_its_last_row_and_errors_end_the_row) {
  auto plan = db->open_sql_stream("SELECT id FROM t LIMIT 1");
  ASSERT_TRUE(plan);
  ListedEntries entries(stored_entries(*db, *plan));
  SqlStreamRows rows(*plan, entries);
  EXPECT_FALSE(rows.limit_reached());
  ASSERT_TRUE(rows.next().value().has_value());
  // The limit is known to be reached as soon as the last row is handed out, without a further call
  // to next.
  EXPECT_TRUE(rows.limit_reached());
  EXPECT_FALSE(rows.next().value().has_value());
  // The second call to next has to answer without touching the source. A count of 2 would mean
  // that an entry was read and thrown away.
  EXPECT_EQ(entries.taken(), 1u);

  auto none = db->open_sql_stream("SELECT id FROM t LIMIT 0");
  ASSERT_TRUE(none);
  ListedEntries unread(stored_entries(*db, *none));
  SqlStreamRows nothing(*none, unread);
  // With LIMIT 0 the stream is finished before the first call, and nothing may be read at all.
  EXPECT_TRUE(nothing.limit_reached());
  EXPECT_FALSE(nothing.next().value().has_value());
  EXPECT_EQ(unread.taken(), 0u);

  // Opening succeeds because the division depends on row values. The row with x = 1 gives 10 / -1
  // = -10, and the row with x = 2 then divides by zero, which ends the stream with the error.
  auto failing = db->open_sql_stream("SELECT 10 / (x - 2) AS q FROM t");
  ASSERT_TRUE(failing);
  EXPECT_NE(pull_all(*db, *failing).find("division by zero"), std::string::npos)
      << pull_all(*db, *failing);
}

TEST_F(SqlStreamOpen, rows_refuse_foreign_and_malformed_keys) {
  auto plan = db->open_sql_stream("SELECT * FROM t");
  ASSERT_TRUE(plan);
  // One encoded column, while t has three. The value is wrong for every key below, so the message
  // that comes back shows which check runs first.
  auto value = sql::encode_row(std::vector<sql::SqlValue>{sql::SqlValue::integer(1)});
  ASSERT_TRUE(value);
  auto first_error = [&](Bytes key) {
    ListedEntries entries({KvPair{std::move(key), *value}});
    SqlStreamRows rows(*plan, entries);
    auto next = rows.next();
    return next ? std::string("ok") : next.error().to_string();
  };
  const Bytes own = RowKey::encode(plan->table->table_id, 7);
  // The key is well formed but carries the next table's id. The table is compared before the row
  // is decoded; otherwise the width error would appear here.
  EXPECT_EQ(first_error(RowKey::encode(plan->table->table_id + 1, 7)),
            "error[MORVEL-E020]: owned table cursor yielded a row from another table");
  // The first key lacks its last byte and the second is put together by hand. Both must fail as
  // keys, before the table id is compared.
  for (Bytes bad :
       {Bytes(own.begin(), own.end() - 1), Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    EXPECT_NE(first_error(bad).find("invalid key format"), std::string::npos);
  }
  // A stored row whose width no longer matches the plan's table.
  EXPECT_EQ(first_error(own),
            "error[MORVEL-E020]: owned stream projection no longer matches the table schema");
}

}  // namespace
}  // namespace morvel::embedded

namespace morvel::embedded {
namespace {

using sql::LogicalPlan;

LogicalPlan scan_node() {
  LogicalPlan p;
  p.value = LogicalPlan::Scan{"t", sql::Projection::all({"a"})};
  return p;
}
// The predicate is a default expression. The preflight looks at the kinds of nodes and their
// order, so its content plays no part here.
LogicalPlan filter_over(LogicalPlan input) {
  sql::TypedExpr truth;
  LogicalPlan p;
  p.value = LogicalPlan::Filter{sql::LogicalPlanBox(std::move(input)), std::move(truth)};
  return p;
}
LogicalPlan slice_over(LogicalPlan input, std::optional<uint64_t> limit,
                       std::optional<uint64_t> offset) {
  LogicalPlan p;
  p.value = LogicalPlan::Limit{sql::LogicalPlanBox(std::move(input)), limit, offset, {}};
  return p;
}

// The nodes are visited from the top down. A slice counts as taken once it has a limit or a
// non-zero offset, and any further slice is then refused. An empty one leaves room for the next.
TEST(StreamingPreflight, second_filter_or_slice_is_refused_unless_the_first_slice_was_empty) {
  struct Case {
    const char* name;
    LogicalPlan plan;
    std::string error;  // empty: accepted
    std::optional<uint64_t> limit;
    uint64_t offset;
  };
  std::vector<Case> cases;
  cases.push_back({"two filters",
                   filter_over(filter_over(scan_node())),
                   "multiple filter nodes are not streamable",
                   {},
                   0});
  cases.push_back({"two limits",
                   slice_over(slice_over(scan_node(), 2, {}), 1, {}),
                   "multiple slice nodes are not streamable",
                   {},
                   0});
  // The outer slice has offset 3, so it is taken first. The inner one has no limit and offset 0,
  // yet it is still refused: being empty helps only the slice on top.
  cases.push_back({"offset then limit",
                   slice_over(slice_over(scan_node(), {}, 0), {}, 3),
                   "multiple slice nodes are not streamable",
                   {},
                   0});
  // The outer slice has no limit and offset 0, so it is passed over and the inner one supplies
  // limit 4 and offset 1.
  cases.push_back(
      {"empty slice above a limit", slice_over(slice_over(scan_node(), 4, 1), {}, 0), "", 4, 1});
  cases.push_back({"limit over filter", slice_over(filter_over(scan_node()), 5, 2), "", 5, 2});
  for (Case& c : cases) {
    // The preflight fills these three, so they start afresh for each case and cannot carry a value
    // over from the one before.
    const sql::TypedExpr* predicate = nullptr;
    std::optional<uint64_t> limit;
    uint64_t offset = 0;
    auto scan = preflight_streaming_plan(c.plan, predicate, limit, offset);
    if (!c.error.empty()) {
      ASSERT_FALSE(scan) << c.name;
      EXPECT_EQ(scan.error().message(), c.error) << c.name;
      EXPECT_EQ(scan.error().code(), "unsupported_streaming_sql") << c.name;
      continue;
    }
    ASSERT_TRUE(scan) << c.name << ": " << scan.error().to_string();
    EXPECT_EQ((*scan)->table, "t") << c.name;
    EXPECT_EQ(limit, c.limit) << c.name;
    EXPECT_EQ(offset, c.offset) << c.name;
  }
}

}  // namespace
}  // namespace morvel::embedded
