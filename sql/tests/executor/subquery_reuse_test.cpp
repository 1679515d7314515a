// Reuse of a subquery's rows across the rows of one operator: only subqueries that read nothing
// of their outer row and call nothing volatile are kept, and kept rows answer as a fresh run.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/executor/query/query_plan.h"
#include "sql/executor/query/subquery_eval.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/storage/table_storage.h"
#include "sql/tests/evaluator/typed_builders.h"
#include "sql/tests/executor/query_test_db.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql {
namespace {

// t(a INTEGER) holding 1, 2, 3; s(v INTEGER) empty; one open transaction.
struct ReuseFixture : exec_testing::QueryTestDb {
  TableMetadata t, s;
  QueryContext ctx{context, catalog};
  uint64_t next_id = 100;

  ReuseFixture() {
    t.table_id = 1;
    t.name = "t";
    t.columns = {column_metadata("a", eval_test::ty(ResolvedType::Kind::Integer))};
    s.table_id = 2;
    s.name = "s";
    s.columns = {column_metadata("v", eval_test::ty(ResolvedType::Kind::Integer))};
    EXPECT_TRUE(catalog.add_table(t));
    EXPECT_TRUE(catalog.add_table(s));
    for (int32_t a : {1, 2, 3}) insert(t, eval_test::I(a));
  }
  void insert(const TableMetadata& table, SqlValue v) {
    TableStorage storage(txn, table);
    EXPECT_TRUE(storage.insert(next_id++, std::vector<SqlValue>{std::move(v)}));
  }
  // The first projected expression of `SELECT <expr> FROM t AS o`.
  LogicalPlan plan(const std::string& expr) {
    auto parsed = parse_sql("SELECT " + expr + " FROM t AS o");
    EXPECT_TRUE(parsed && parsed->size() == 1);
    const Planner planner{PlannerCatalog(catalog)};
    auto p = plan_statement(planner, parsed->front());
    EXPECT_TRUE(p) << expr << ": " << (p ? "" : p.error().message());
    return std::move(*p);
  }
  static const TypedExpr& first_column(const LogicalPlan& p) {
    return p.as<LogicalPlan::Scan>()->projection.as_columns()->columns.at(0).expr;
  }
};

std::string reuse_shown(const Result<SqlValue, ExecutorError>& r) {
  return r ? eval_test::show(*r) : "error: " + r.error().message();
}

TEST(SubqueryReuse, only_subqueries_that_read_no_outer_column_and_call_nothing_volatile_are_kept) {
  // Each expression is evaluated over the outer row (0), a row a = 0 is added to t, and it is
  // evaluated again: a kept subquery answers as before, a fresh one sees the new row.
  struct Case {
    const char* expr;
    bool kept;
  };
  const Case cases[] = {
      {"(SELECT count(*) FROM t)", true},
      {"(SELECT count(*) FROM t AS i WHERE i.a IN (SELECT a FROM t))", true},
      {"(SELECT count(*) FROM t AS i JOIN t AS j ON i.a = j.a)", true},
      {"(SELECT count(*) FROM t AS i WHERE i.a >= 0 AND now() IS NOT NULL)", true},
      {"(SELECT min(x) FROM (SELECT a AS x FROM t) AS d)", true},
      {"EXISTS (SELECT 1 FROM t WHERE a = 0)", true},
      {"0 IN (SELECT a FROM t)", true},
      {"0 = ANY (SELECT a FROM t)", true},
      {"o.a IN (SELECT a FROM t)", true},  // the tested side may read the row
      {"(SELECT count(*) FROM t AS i WHERE i.a >= o.a)", false},
      {"(SELECT i.a FROM t AS i ORDER BY abs(i.a - o.a) LIMIT 1)", false},
      {"(SELECT count(*) FROM t AS i WHERE EXISTS (SELECT 1 FROM t AS j WHERE j.a = o.a))", false},
      {"(SELECT count(*) FROM t AS i, LATERAL (SELECT i.a + o.a AS z) AS l WHERE l.z <= 0)", false},
      {"(SELECT i.a FROM t AS i ORDER BY i.a + o.a * 0 FETCH FIRST 1 ROWS WITH TIES)", false},
      {"(SELECT i.a FROM t AS i WHERE i.a = 0 UNION ALL SELECT o.a + 5 FROM t ORDER BY 1 LIMIT 1)",
       false},
      {"(SELECT min(i.a + o.a) FROM t AS i)", false},
      {"(SELECT count(*) FROM t WHERE random() >= 0)", false},
      {"EXISTS (SELECT 1 FROM t AS i WHERE i.a = o.a)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    ReuseFixture f;
    const LogicalPlan p = f.plan(c.expr);
    SubqueryExpr e(ReuseFixture::first_column(p), f.ctx);
    const std::vector<SqlValue> row{eval_test::I(0)};
    const std::string before = reuse_shown(e.evaluate(RowContext{row, 0}));
    f.insert(f.t, eval_test::I(0));
    const std::string again = reuse_shown(e.evaluate(RowContext{row, 0}));
    const std::string fresh =
        reuse_shown(evaluate_with_subqueries(f.ctx, ReuseFixture::first_column(p), row));
    ASSERT_NE(before, fresh) << "the added row must change a fresh answer";
    EXPECT_EQ(again, c.kept ? before : fresh);
  }
}

TEST(SubqueryReuse, kept_rows_answer_like_a_fresh_run_for_values_of_every_kind) {
  // Random subquery rows and tested values, of mixed kinds (stored as given), NULLs included:
  // a kept subquery evaluated over many rows gives what a fresh run gives for each row, errors
  // included.
  std::mt19937 rng(20261218);
  const auto value = [&rng]() -> SqlValue {
    const int k = static_cast<int>(rng() % 5);
    switch (rng() % 6) {
      case 0:
        return eval_test::N();
      case 1:
        return eval_test::B(k);
      case 2:
        return eval_test::D(k + ((rng() % 2) ? 0.5 : 0.0));
      case 3:
        return eval_test::T(std::to_string(k));
      default:
        return eval_test::I(k);
    }
  };
  const char* exprs[] = {
      "o.a IN (SELECT v FROM s)",
      "o.a NOT IN (SELECT v FROM s)",
      "o.a = ANY (SELECT v FROM s)",
      "o.a < ALL (SELECT v FROM s)",
      "o.a >= ANY (SELECT v FROM s)",
      "(SELECT max(v) FROM s)",
      "EXISTS (SELECT v FROM s)",
      "o.a IN (SELECT v FROM s WHERE v IS NOT NULL)",
      "(SELECT v FROM s) IN (SELECT v FROM s)",
  };
  for (int round = 0; round < 150; ++round) {
    ReuseFixture f;
    const bool one_kind = round % 3 == 0;  // the set path needs one kind throughout
    const size_t n = rng() % 7;
    for (size_t i = 0; i < n; ++i) {
      f.insert(f.s, one_kind ? ((rng() % 4) ? eval_test::I(static_cast<int32_t>(rng() % 5))
                                            : eval_test::N())
                             : value());
    }
    for (const char* expr : exprs) {
      SCOPED_TRACE(std::string(expr) + " round " + std::to_string(round));
      const LogicalPlan p = f.plan(expr);
      const TypedExpr& e = ReuseFixture::first_column(p);
      SubqueryExpr kept(e, f.ctx);
      for (int probe = 0; probe < 12; ++probe) {
        const std::vector<SqlValue> row{
            one_kind && probe % 2 ? eval_test::I(static_cast<int32_t>(rng() % 6)) : value()};
        EXPECT_EQ(reuse_shown(kept.evaluate(RowContext{row, 0})),
                  reuse_shown(evaluate_with_subqueries(f.ctx, e, row)))
            << "tested " << eval_test::show(row[0]);
      }
    }
  }
}

TEST(SubqueryReuse, errors_repeat_at_every_evaluation) {
  // A run that fails keeps nothing; rows that make the answer fail are kept and fail again.
  const char* cases[][2] = {
      {"o.a + (SELECT a FROM t)",
       "error: invalid operation: execute_scalar_subquery - scalar subquery returned multiple "
       "rows"},
      {"(SELECT count(*) FROM t WHERE CAST(CAST(a AS TEXT) || 'x' AS INTEGER) > 0)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    ReuseFixture f;
    const LogicalPlan p = f.plan(c[0]);
    SubqueryExpr e(ReuseFixture::first_column(p), f.ctx);
    const std::vector<SqlValue> row{eval_test::I(0)};
    const std::string first = reuse_shown(e.evaluate(RowContext{row, 0}));
    if (*c[1] != 0) {
      EXPECT_EQ(first, c[1]);
    }
    EXPECT_TRUE(first.starts_with("error: "));
    EXPECT_EQ(reuse_shown(e.evaluate(RowContext{row, 0})), first);
  }
}

}  // namespace
}  // namespace morvel::sql
