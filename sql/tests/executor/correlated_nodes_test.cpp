// Recursive CTE iteration limits, working-table references, LATERAL row ids and the subquery
// evaluator on plans the SQL planner does not build (limits other than its own, references
// outside their CTE, multi-column scalar subqueries). SQL-level behaviour is in
// cases/{subqueries,recursive_cte,lateral}.test.
#include <gtest/gtest.h>

#include "sql/executor/query/lateral_join.h"
#include "sql/executor/query/query_plan.h"
#include "sql/executor/query/recursive_cte.h"
#include "sql/executor/query/row_lists.h"
#include "sql/executor/query/subquery_eval.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/storage/table_storage.h"
#include "sql/tests/evaluator/typed_builders.h"
#include "sql/tests/executor/query_test_db.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql {
namespace {

// A store with table t(a INTEGER) holding 1, 2, 3 and one open transaction.
struct CorrelatedFixture : exec_testing::QueryTestDb {
  TableMetadata table;
  QueryContext ctx{context, catalog};

  CorrelatedFixture() {
    table.table_id = 1;
    table.name = "t";
    table.columns = {column_metadata("a", eval_test::ty(ResolvedType::Kind::Integer))};
    EXPECT_TRUE(catalog.add_table(table));
    TableStorage storage(txn, table);
    for (int32_t a : {1, 2, 3}) {
      EXPECT_TRUE(storage.insert(static_cast<uint64_t>(a), std::vector<SqlValue>{eval_test::I(a)}));
    }
  }
  LogicalPlan plan(const std::string& sql) {
    auto parsed = parse_sql(sql);
    EXPECT_TRUE(parsed && parsed->size() == 1);
    const Planner planner{PlannerCatalog(catalog)};
    auto p = plan_statement(planner, parsed->front());
    EXPECT_TRUE(p) << sql << ": " << (p ? "" : p.error().message());
    return std::move(*p);
  }
  // The result rows' first values, or the error text.
  std::string run(LogicalPlan p) {
    const WorkingTables none;
    auto r = execute_query(std::move(p), ctx, nullptr, none);
    if (!r) return r.error().message();
    std::string out;
    for (const auto& row : r->rows) out += (out.empty() ? "" : " ") + eval_test::show(row.at(0));
    return out;
  }
};

// The first node of `kind` in `plan`, depth first.
LogicalPlan* find_node(LogicalPlan& plan, LogicalPlan::Kind kind) {
  if (plan.kind() == kind) return &plan;
  for (const LogicalPlan* child : plan_children(plan)) {
    if (LogicalPlan* found = find_node(const_cast<LogicalPlan&>(*child), kind)) return found;
  }
  return nullptr;
}

constexpr const char* kCounting =
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < {}) SELECT n FROM r";

TEST(RecursiveCteLimits, limits_are_inclusive) {
  struct Case {
    int stop;  // the term adds rows while n < stop
    uint64_t max_iterations;
    uint64_t max_rows;
    std::string expected;
  };
  const Case cases[] = {
      // Three runs: the third adds nothing, so three iterations suffice.
      {3, 3, 100, "Integer(1) Integer(2) Integer(3)"},
      // The third run still adds 4, so a fourth would be needed.
      {4, 3, 100, "resource exhausted: recursive CTE 'r' reached iteration limit 3"},
      {5, 100, 5, "Integer(1) Integer(2) Integer(3) Integer(4) Integer(5)"},
      {5, 100, 4, "resource exhausted: recursive CTE 'r' reached row limit 4"},
      // The anchor alone passes the row limit.
      {5, 100, 0, "resource exhausted: recursive CTE 'r' reached row limit 0"},
      {1, 0, 100, "resource exhausted: recursive CTE 'r' reached iteration limit 0"},
  };
  for (const Case& c : cases) {
    CorrelatedFixture f;
    LogicalPlan p = f.plan(fmt::format(fmt::runtime(kCounting), c.stop));
    LogicalPlan* node = find_node(p, LogicalPlan::Kind::RecursiveCte);
    ASSERT_NE(node, nullptr);
    node->as<LogicalPlan::RecursiveCte>()->limits = {c.max_iterations, c.max_rows};
    EXPECT_EQ(f.run(std::move(p)), c.expected) << c.stop << " " << c.max_iterations;
  }
}

TEST(RecursiveCteLimits, union_keys_span_every_step) {
  // Every step yields 1 again (kept once, in the anchor) and n + 1 twice (kept once).
  CorrelatedFixture f;
  EXPECT_EQ(f.run(f.plan("WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT CASE WHEN a = 1 THEN 1 "
                         "ELSE n + 1 END FROM r, t WHERE n < 3) SELECT n FROM r")),
            "Integer(1) Integer(2) Integer(3)");
}

TEST(RecursiveReference, reads_only_an_active_matching_working_table) {
  CorrelatedFixture f;
  const std::vector<ColumnMetadata> schema{
      column_metadata("n", eval_test::ty(ResolvedType::Kind::Integer))};
  const LogicalPlan::RecursiveReference ref{"r", schema};
  WorkingTables working;
  auto inactive = recursive_reference_output(ref, working);
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().message(),
            "invalid operation: recursive common table expression - working table 'r' is not "
            "active");

  const std::string changed =
      "invalid operation: recursive common table expression - working table 'r' schema changed "
      "during evaluation";
  const std::vector<std::vector<ColumnMetadata>> differing{
      {column_metadata("m", eval_test::ty(ResolvedType::Kind::Integer))},
      {column_metadata("n", eval_test::ty(ResolvedType::Kind::BigInt))},
      {column_metadata("n", eval_test::ty(ResolvedType::Kind::Integer)),
       column_metadata("x", eval_test::ty(ResolvedType::Kind::Integer))},
  };
  for (const auto& other : differing) {
    working["r"] = WorkingTable{{{eval_test::I(1)}}, other};
    auto r = recursive_reference_output(ref, working);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), changed);
  }

  working["r"] = WorkingTable{{{eval_test::I(7)}, {eval_test::I(8)}}, schema};
  auto ok = recursive_reference_output(ref, working);
  ASSERT_TRUE(ok);
  auto rows = collect_rows(std::move(ok->rows));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].row_id, 1u);
  EXPECT_EQ(eval_test::show((*rows)[1].values[0]), "Integer(8)");
  EXPECT_EQ(working["r"].rows.size(), 2u);  // the working table stays

  // A reference outside its CTE's recursive term, reached through the operator tree.
  EXPECT_EQ(f.run(LogicalPlan{ref}),
            "invalid operation: recursive common table expression - working table 'r' is not "
            "active");
}

TEST(LateralJoinRows, left_pads_once_and_numbers_rows_in_output_order) {
  CorrelatedFixture f;
  // Right side: the rows of t above the left row's value (outer position 0).
  LogicalPlan q = f.plan(
      "SELECT x.a, y.a FROM t AS x LEFT JOIN LATERAL (SELECT a FROM t AS z "
      "WHERE z.a > x.a) AS y ON true");
  LogicalPlan* node = find_node(q, LogicalPlan::Kind::LateralJoin);
  ASSERT_NE(node, nullptr);
  const auto& lateral = *node->as<LogicalPlan::LateralJoin>();
  std::vector<Row> left{{{eval_test::I(1)}, 10}, {{eval_test::I(3)}, 11}, {{eval_test::I(2)}, 12}};
  const WorkingTables none;
  auto rows = execute_lateral_join(f.ctx, std::move(left), lateral.right.get(), ast::JoinType::Left,
                                   nullptr, 1, nullptr, none);
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> seen;
  for (const Row& r : *rows) {
    seen.push_back(fmt::format("{}:{},{}", r.row_id, eval_test::show(r.values[0]),
                               eval_test::show(r.values[1])));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0:Integer(1),Integer(2)", "1:Integer(1),Integer(3)",
                                            "2:Integer(3),NULL", "3:Integer(2),Integer(3)"}));

  // An inner LATERAL join drops the left row without matches.
  std::vector<Row> left2{{{eval_test::I(3)}, 0}, {{eval_test::I(2)}, 1}};
  auto inner = execute_lateral_join(f.ctx, std::move(left2), lateral.right.get(),
                                    ast::JoinType::Inner, nullptr, 1, nullptr, none);
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ(inner->front().row_id, 0u);
}

TEST(SubqueryEvaluation, scalar_subquery_of_several_columns_fails) {
  CorrelatedFixture f;
  LogicalPlan two = f.plan("SELECT a, a FROM t WHERE a = 1");
  const TypedExpr scalar =
      eval_test::make(TypedExprKind::ScalarSubquery{LogicalPlanBox(std::move(two))},
                      eval_test::ty(ResolvedType::Kind::Integer));
  auto r = evaluate_with_subqueries(f.ctx, scalar, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid operation: execute_scalar_subquery - scalar subquery returned 2 columns");
}

TEST(SubqueryEvaluation, runs_once_per_evaluated_row_with_that_row_as_outer_row) {
  // (SELECT count(*) FROM t WHERE a <= outer.0) over rows 0..4: the outer value decides.
  CorrelatedFixture f;
  LogicalPlan q = f.plan("SELECT (SELECT count(*) FROM t AS i WHERE i.a <= o.a) FROM t AS o");
  const auto* scan = q.as<LogicalPlan::Scan>();
  ASSERT_NE(scan, nullptr);
  const auto* cols = scan->projection.as_columns();
  ASSERT_NE(cols, nullptr);
  SubqueryExpr e(cols->columns[0].expr, f.ctx);
  EXPECT_TRUE(e.has_subquery());
  std::string out;
  for (int32_t v : {0, 1, 2, 3, 4}) {
    const std::vector<SqlValue> row{eval_test::I(v)};
    auto r = e.evaluate(RowContext{row, 0});
    ASSERT_TRUE(r) << r.error().message();
    out += eval_test::show(*r) + " ";
  }
  EXPECT_EQ(out, "BigInt(0) BigInt(1) BigInt(2) BigInt(3) BigInt(3) ");
}

TEST(SubqueryEvaluation, subquery_at_the_bottom_of_a_deep_expression) {
  // Each level around the subquery is prepared once over its operands' values.
  CorrelatedFixture f;
  std::string sql = "SELECT (SELECT a FROM t WHERE a = 2)";
  for (int i = 0; i < 900; ++i) sql += " + 1";
  EXPECT_EQ(f.run(f.plan(sql)), "Integer(902)");
}

}  // namespace
}  // namespace morvel::sql
