#include "embedded/owned_sql/sql_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/endian.h"
#include "core/kv/row_key.h"
#include "embedded/database.h"
#include "embedded/owned_session/transaction.h"
#include "embedded/tests/embedded_test_support.h"
#include "sql/values/row_codec.h"

namespace morvel::embedded {
namespace {

using testing::outcome;

std::string text_of(const sql::SqlValue& v) {
  const auto* t = v.get_if<sql::SqlValueKind::Text>();
  return t ? *t : std::string(v.type_name());
}

class SqlStreamOpen : public ::testing::Test {
 protected:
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

constexpr const char* kShape =
    "error[unsupported_streaming_sql]: streaming supports only SELECT with one table, row-local "
    "WHERE, projection, LIMIT, and OFFSET";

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
  EXPECT_EQ(testing::single_bigint(*rows), 0);
}

TEST_F(SqlStreamOpen, accepted_plan_records_filter_slice_and_output_columns) {
  auto plan = db->open_sql_stream("SELECT id AS k, s, x + 1 FROM t WHERE x > 1 LIMIT 5 OFFSET 2");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->limit, std::optional<uint64_t>(5));
  EXPECT_EQ(plan->offset, 2u);
  EXPECT_TRUE(plan->predicate.has_value());
  ASSERT_TRUE(plan->table.has_value());
  EXPECT_EQ(plan->table->name, "t");
  std::vector<std::string> names;
  for (const auto& c : plan->columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"k", "s", "?column?"}));

  auto literal = db->open_sql_stream("SELECT 1");
  ASSERT_TRUE(literal) << literal.error().message();
  EXPECT_FALSE(literal->table.has_value());
  ASSERT_EQ(literal->columns.size(), 1u);
  EXPECT_EQ(literal->columns[0].name, "?column?");
  EXPECT_FALSE(literal->limit.has_value());
  EXPECT_EQ(literal->offset, 0u);
}

TEST_F(SqlStreamOpen, transaction_entry_sees_its_own_tables_and_the_database_does_not) {
  auto txn = db->begin(true);
  ASSERT_TRUE(txn);
  ASSERT_EQ(outcome((*txn)->execute_sql("CREATE TABLE fresh (a INTEGER)")), "ok");
  EXPECT_EQ(outcome((*txn)->open_sql_stream("SELECT a FROM fresh")), "ok");
  EXPECT_NE(outcome(db->open_sql_stream("SELECT a FROM fresh")), "ok");
  // Opening begins no operation: the session stays usable.
  EXPECT_EQ((*txn)->session()->state(), OwnedTransactionSession::kIdle);
}

// Every row of the table through the cursor, as the stream objects pull them.
std::vector<std::vector<sql::SqlValue>> pull_all(EmbeddedDatabase& db, const SqlStreamPlan& plan) {
  auto txn = db.store.begin_owned_transaction(TxnMode::ReadOnly);
  EXPECT_TRUE(txn);
  auto cursor = with_table_row_prefix(plan.table, **txn);
  EXPECT_TRUE(cursor);
  SqlStreamCursor rows(plan);
  std::vector<std::vector<sql::SqlValue>> out;
  uint64_t skip = plan.offset;
  for (;;) {
    auto next = (*cursor)->next();
    EXPECT_TRUE(next);
    if (!next || !*next) break;
    auto row = rows.decode((*next)->first, (*next)->second);
    EXPECT_TRUE(row) << row.error().to_string();
    auto pass = rows.passes(*row, 0);
    EXPECT_TRUE(pass);
    if (!*pass) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    auto projected = rows.next_row(std::move(*row), 0);
    EXPECT_TRUE(projected) << projected.error().to_string();
    out.push_back(std::move(*projected));
  }
  return out;
}

TEST_F(SqlStreamOpen, cursor_filters_skips_and_projects_in_key_order) {
  auto plan = db->open_sql_stream("SELECT s, x * 10 AS y FROM t WHERE x >= 2");
  ASSERT_TRUE(plan) << plan.error().message();
  auto rows = pull_all(*db, *plan);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text_of(rows[0][0]), "b");
  EXPECT_EQ(text_of(rows[1][0]), "c");
  ASSERT_EQ(rows[1][1].kind(), sql::SqlValueKind::Integer);
  EXPECT_EQ(rows[1][1].get<sql::SqlValueKind::Integer>(), 30);

  auto star = db->open_sql_stream("SELECT * FROM t");
  ASSERT_TRUE(star);
  auto all = pull_all(*db, *star);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(text_of(all[2][1]), "c");

  auto literal = db->open_sql_stream("SELECT 'x' AS v");
  ASSERT_TRUE(literal);
  auto one = pull_all(*db, *literal);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(text_of(one[0][0]), "x");
}

TEST_F(SqlStreamOpen, cursor_refuses_foreign_and_malformed_keys) {
  auto plan = db->open_sql_stream("SELECT * FROM t");
  ASSERT_TRUE(plan);
  SqlStreamCursor rows(*plan);
  auto value = sql::encode_row(std::vector<sql::SqlValue>{sql::SqlValue::integer(1)});
  ASSERT_TRUE(value);
  const Bytes other = RowKey::encode(plan->table->table_id + 1, 7);
  auto foreign = rows.decode(other, *value);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(),
            "error[MORVEL-E020]: owned table cursor yielded a row from another table");
  const Bytes own = RowKey::encode(plan->table->table_id, 7);
  for (Bytes bad :
       {Bytes(own.begin(), own.end() - 1), Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    auto r = rows.decode(bad, *value);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("invalid key format"), std::string::npos);
  }
  // A stored row whose width no longer matches the plan's table.
  auto decoded = rows.decode(own, *value);
  ASSERT_TRUE(decoded);
  auto projected = rows.next_row(std::move(*decoded), 0);
  ASSERT_FALSE(projected);
  EXPECT_EQ(projected.error().to_string(),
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
  cases.push_back({"offset then limit",
                   slice_over(slice_over(scan_node(), {}, 0), {}, 3),
                   "multiple slice nodes are not streamable",
                   {},
                   0});
  cases.push_back(
      {"empty slice above a limit", slice_over(slice_over(scan_node(), 4, 1), {}, 0), "", 4, 1});
  cases.push_back({"limit over filter", slice_over(filter_over(scan_node()), 5, 2), "", 5, 2});
  for (Case& c : cases) {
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
