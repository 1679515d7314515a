/*
 * Checks that a row iterator over a VALUES list evaluates its expressions as rows are pulled and
 * keeps going after a row that fails. SQL text is parsed and planned into a VALUES node, whose
 * rows a test may then edit to plant column references or empty rows; the node's rows and schema
 * go into the iterator along with a list of outer values. Pulls are turned into short strings, and
 * since a pull moves the iterator on, the order of the expectations matters.
 */
#include "sql/executor/query/values_rows.h"

#include <gtest/gtest.h>

#include "sql/executor/evaluator/context.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"

namespace morvel::sql {
namespace {

// The empty catalog is enough because the statements name no table. A plan that is not a VALUES
// node fails the test and yields a node without rows.
LogicalPlan::Values vi_values(const std::string& sql) {
  auto parsed = parse_sql(sql);
  EXPECT_TRUE(parsed && parsed->size() == 1) << sql;
  const SqlCatalog empty;
  const Planner planner{PlannerCatalog(empty)};
  auto plan = plan_statement(planner, parsed->front());
  EXPECT_TRUE(plan) << sql << ": " << plan.error().message();
  auto* values = plan->as<LogicalPlan::Values>();
  EXPECT_NE(values, nullptr) << sql;
  return values ? std::move(*values) : LogicalPlan::Values{};
}

TypedExpr vi_column_ref(uint64_t index) {
  TypedExpr e;
  e.kind.value = TypedExprKind::ColumnRef{"outer", "c", index};
  e.resolved_type = ResolvedType::integer();
  return e;
}

// A pull has three outcomes: an error, an empty optional at the end, or a row. Row 0 holding 1 and
// 2 reads "0: 1 2", a row without values reads "1:", and a value that is not Integer shows as "?".
std::string vi_pull(ValuesRows& it) {
  auto row = it.next_row();
  if (!row) return "error: " + row.error().message();
  if (!*row) return "end";
  std::string out = std::to_string((*row)->row_id) + ":";
  for (const SqlValue& v : (*row)->values) {
    const auto* n = v.get_if<SqlValueKind::Integer>();
    out += n ? " " + std::to_string(*n) : " ?";
  }
  return out;
}

TEST(ValuesRowsPulls, rows_come_in_order_and_an_error_uses_up_only_its_row) {
  LogicalPlan::Values node = vi_values("VALUES (1, 2), (3, 4), (5, 6)");
  const std::vector<ColumnMetadata> schema = node.schema;
  // Row 1 fails in its second expression: the first one's value is dropped with the row.
  node.rows[1][1] = vi_column_ref(0);
  ValuesRows it(std::move(node.rows), node.schema, {});
  EXPECT_EQ(it.schema(), schema);
  EXPECT_EQ(vi_pull(it), "0: 1 2");
  EXPECT_EQ(vi_pull(it), "error: evaluation error: invalid column reference: index 0");
  EXPECT_EQ(vi_pull(it), "2: 5 6");
  EXPECT_EQ(vi_pull(it), "end");
  EXPECT_EQ(vi_pull(it), "end");
  EXPECT_EQ(it.schema(), schema);
}

TEST(ValuesRowsPulls, planned_rows_before_a_division_by_zero_come_out_first) {
  // The 1/0 passes planning and fails at the pull that reaches it, so the rows before it still
  // come out.
  LogicalPlan::Values node = vi_values("VALUES (1), (2), (1/0)");
  ValuesRows it(std::move(node.rows), node.schema, {});
  EXPECT_EQ(vi_pull(it), "0: 1");
  EXPECT_EQ(vi_pull(it), "1: 2");
  EXPECT_EQ(vi_pull(it), "error: evaluation error: division by zero");
  EXPECT_EQ(vi_pull(it), "end");
  LogicalPlan::Values three = vi_values("VALUES (7), (8), (9)");
  ValuesRows ids(std::move(three.rows), three.schema, {});
  EXPECT_EQ(vi_pull(ids), "0: 7");
  EXPECT_EQ(vi_pull(ids), "1: 8");
  EXPECT_EQ(vi_pull(ids), "2: 9");
}

TEST(ValuesRowsPulls, outer_values_feed_column_references_and_empty_rows_keep_their_word) {
  LogicalPlan::Values node = vi_values("VALUES (1), (2)");
  node.rows[0] = {vi_column_ref(1), vi_column_ref(0)};
  // The schema still has one column while the rows now have two and none: the width of a row
  // follows its expressions.
  node.rows[1].clear();
  ValuesRows it(std::move(node.rows), node.schema, {SqlValue::integer(10), SqlValue::integer(20)});
  EXPECT_EQ(vi_pull(it), "0: 20 10");
  EXPECT_EQ(vi_pull(it), "1:");
  EXPECT_EQ(vi_pull(it), "end");

  ValuesRows none({}, {column_metadata("x", ResolvedType::integer())}, {});
  EXPECT_EQ(vi_pull(none), "end");
  EXPECT_EQ(none.schema().size(), 1u);
}

TEST(ValuesRowsPulls, every_expression_of_a_row_sees_one_statement_time) {
  std::string sql = "VALUES (CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";
  // With 201 rows the clock has many chances to move between two evaluations. Times are compared
  // within a row, not across rows.
  for (int i = 0; i < 200; ++i)
    sql += ", (CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";
  LogicalPlan::Values node = vi_values(sql);
  ValuesRows it(std::move(node.rows), node.schema, {});
  for (;;) {
    auto row = it.next_row();
    ASSERT_TRUE(row) << row.error().message();
    if (!*row) break;
    ASSERT_EQ((*row)->values.size(), 3u);
    const auto* a = (*row)->values[0].get_if<SqlValueKind::Timestamp>();
    const auto* b = (*row)->values[1].get_if<SqlValueKind::Timestamp>();
    const auto* c = (*row)->values[2].get_if<SqlValueKind::Timestamp>();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*b, *c);
  }
}

}  // namespace
}  // namespace morvel::sql
