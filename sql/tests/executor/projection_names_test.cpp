// Result column names and types, projected rows, and the small subquery and statement tests.
#include <gtest/gtest.h>

#include "sql/executor/query/projection_columns.h"
#include "sql/executor/query/subquery_tests.h"
#include "sql/parse/parse_sql.h"
#include "sql/tests/evaluator/typed_builders.h"
#include "sql/tests/planner/plan_builders.h"

namespace morvel::sql {
namespace {

using namespace eval_test;

// With no alias, the result name has to be derived from the expression, which is the path most of
// the naming cases take.
ProjectedColumn projected(TypedExpr e, std::optional<std::string> alias = std::nullopt) {
  return ProjectedColumn{std::move(e), std::move(alias)};
}

// Name and index are independent: output naming reads the name, while evaluation picks the value
// by index. A test can therefore pair a plausible name with an index that a row lacks.
TypedExpr named_col(std::string name, uint64_t index, ResolvedType t = ty(K::Integer)) {
  TypedExprKind::ColumnRef c{"t", std::move(name), index};
  return make(std::move(c), std::move(t));
}

// An alias wins, then a column reference gives its own name. A coalesce whose arguments are all
// the same column keeps that column's name, but one over two different columns falls back to col_
// and the position, as do the upper-case call, the empty call and a + 1.
TEST(ProjectionNames, output_names_of_projected_expressions) {
  const TypedExpr a = named_col("a", 0);
  const TypedExpr b = named_col("b", 1, ty(K::Text));
  const std::vector<std::pair<ProjectedColumn, std::string>> cases = {
      {projected(a, "x"), "x"},
      {projected(a), "a"},
      {projected(call("coalesce", {a, a}, ty(K::Integer))), "a"},
      {projected(call("coalesce", {a, b}, ty(K::Integer))), "col_1"},
      {projected(call("COALESCE", {a}, ty(K::Integer))), "col_1"},
      {projected(call("coalesce", {}, ty(K::Integer))), "col_1"},
      {projected(bin(ast::BinaryOperator::Add, a, num("1"), ty(K::Integer))), "col_1"},
  };
  for (const auto& [column, name] : cases) {
    // Every case is named as if it stood at position 1, hence col_1 for each fallback.
    const ResultColumn out = output_column_name(column, 1);
    EXPECT_EQ(out.name, name);
    // The type comes from the expression, whichever rule supplied the name.
    EXPECT_EQ(out.data_type, column.expr.resolved_type);
  }
}

TEST(ProjectionNames, all_projections_pair_by_position_or_by_name) {
  const std::vector<ColumnMetadata> two = {column_metadata("a", ty(K::Integer)),
                                           column_metadata("b", ty(K::Text))};
  const Row row{{I(1), T("x")}, 7};
  // As many names as columns: paired by position, the names not compared.
  auto swapped = projection_columns(Projection::all({"b", "a"}), two);
  ASSERT_TRUE(swapped);
  EXPECT_EQ((*swapped)[0].name, "b");
  // The name is "b" but the type is that of column a, the first column: with equal counts a name
  // only relabels the column at its position.
  EXPECT_EQ((*swapped)[0].data_type, ty(K::Integer));
  auto values = project_result_row(row, Projection::all({"b", "a"}), two);
  ASSERT_TRUE(values);
  // The value follows the same pairing as the type, so the first output is a's 1 and not b's text.
  EXPECT_EQ(show((*values)[0]), "Integer(1)");

  // Two names against three columns no longer match in count, so each name is looked up: "c"
  // resolves to index 2 and brings its DOUBLE type.
  const std::vector<ColumnMetadata> three = {two[0], two[1], column_metadata("c", ty(K::Double))};
  auto by_name = projection_columns(Projection::all({"c", "a"}), three);
  ASSERT_TRUE(by_name);
  EXPECT_EQ((*by_name)[0].data_type, ty(K::Double));
  EXPECT_EQ(projection_columns(Projection::all({"a", "zz"}), three).error().message(),
            "column not found: zz");
  // A row narrower than its columns.
  EXPECT_EQ(project_result_row(row, Projection::all({"c"}), three).error().message(),
            "invalid operation: project - row is missing projected column 'c'");

  // The second row holds NULL in b, which must come through as a value and not drop the row.
  auto result = project_result_rows(
      {row, Row{{I(2), N()}, 8}}, Projection::of({projected(named_col("b", 1, ty(K::Text)))}), two);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->rows.size(), 2u);
  EXPECT_EQ(show(result->rows[1][0]), "NULL");
}

// Plain column references move their values out of the rows; a column named twice, or one the
// row does not have, goes through evaluation: same values, same error.
TEST(ProjectionNames, column_projections_give_every_value_once_moved) {
  const std::vector<ColumnMetadata> two = {column_metadata("a", ty(K::Integer)),
                                           column_metadata("b", ty(K::Text))};
  const std::string long_text(40, 'x');  // beyond the short-string buffer
  // Built anew for each call, because the projection may move the values out of the rows it is
  // given.
  auto rows = [&] { return std::vector<Row>{Row{{I(1), T(long_text)}, 1}, Row{{I(2), N()}, 2}}; };
  struct Case {
    std::vector<uint64_t> columns;
    std::string first_row;
  };
  // The cases are a reordering, a column named twice, a single column and an empty list. In {1, 1}
  // the text must appear in full both times, which would fail if the first use had moved it away.
  const std::vector<Case> cases = {
      {{1, 0}, "Text(" + long_text + ") Integer(1)"},
      {{1, 1}, "Text(" + long_text + ") Text(" + long_text + ")"},
      {{0}, "Integer(1)"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::vector<ProjectedColumn> list;
    for (uint64_t at : c.columns) list.push_back(projected(named_col(two[at].name, at)));
    auto result = project_result_rows(rows(), Projection::of(std::move(list)), two);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->rows.size(), 2u);
    std::string first;
    for (const SqlValue& v : result->rows[0]) first += (first.empty() ? "" : " ") + show(v);
    EXPECT_EQ(first, c.first_row);
    // The empty projection still yields both rows, each with zero values.
    EXPECT_EQ(result->rows[1].size(), c.columns.size());
  }
  // Index 2 is past the end of these two-value rows. The expected message is built from the
  // evaluator's own error, so the moving path may not report it differently.
  auto missing = project_result_rows(rows(), Projection::of({projected(named_col("c", 2))}), two);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{2})).message());
}

// Group keys come first, then aggregates, and each group is numbered from 0 by its own position:
// the computed second key is group_1, while the first aggregate, third in the output, is count_0.
TEST(ProjectionNames, aggregate_output_columns) {
  std::vector<TypedExpr> keys = {
      named_col("a", 0), bin(ast::BinaryOperator::Add, named_col("a", 0), num("1"), ty(K::BigInt))};
  // The sample flag selects the _samp or _pop form of the name for variance, standard deviation
  // and covariance.
  auto agg = [](AggregateFunction::Kind kind, bool sample, K type) {
    AggregateExpr e;
    e.function.kind = kind;
    e.function.sample = sample;
    e.result_type = ty(type);
    return e;
  };
  using AK = AggregateFunction::Kind;
  const std::vector<AggregateExpr> aggs = {
      agg(AK::Count, false, K::BigInt),      agg(AK::Sum, false, K::BigInt),
      agg(AK::Variance, true, K::Double),    agg(AK::Stddev, false, K::Double),
      agg(AK::Covariance, false, K::Double), agg(AK::BoolOr, false, K::Boolean)};
  const std::vector<ColumnMetadata> out = aggregate_output_name(keys, aggs);
  std::vector<std::string> names;
  for (const auto& c : out) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "group_1", "count_0", "sum_1", "var_samp_2",
                                             "stddev_pop_3", "covar_pop_4", "bool_or_5"}));
  EXPECT_EQ(out[1].data_type, ty(K::BigInt));
  // Index 4 is two keys plus aggregate 2, the variance.
  EXPECT_EQ(out[4].data_type, ty(K::Double));
  EXPECT_FALSE(out[0].not_null || out[0].primary_key || out[0].default_json);
}

// A false result does not prove that an expression is free of subqueries, since one inside a
// call's FILTER goes unreported.
TEST(SubqueryTests, contains_subquery_walks_operands_not_call_clauses) {
  using namespace plan_testing;
  const TypedExpr sub = plan_testing::scalar_subquery(scan("__literal__"));
  TypedExprKind::Case case_node;
  case_node.branches.push_back(TypedCaseWhen{eval_test::col(0), eval_test::num("1")});
  // The subquery sits only in the ELSE, so the walk has to go beyond the WHEN branches to find it.
  case_node.else_expr = TypedExprBox(sub);
  TypedExprKind::FunctionCall filtered;
  filtered.name = "count";
  // count(*) has no arguments, which leaves the FILTER as the one place holding the subquery.
  filtered.star = true;
  filtered.filter = TypedExprBox(sub);
  TypedExprKind::InList in_list;
  in_list.expr = TypedExprBox(eval_test::col(0));
  in_list.list.push_back(eval_test::num("1"));
  // Placed second in the list, so a search that stopped at the tested expression or the first item
  // would miss it.
  in_list.list.push_back(sub);

  EXPECT_TRUE(contains_subquery(bin(ast::BinaryOperator::Add, eval_test::num("1"), sub)));
  EXPECT_TRUE(contains_subquery(make(std::move(case_node), ty(K::Integer))));
  EXPECT_TRUE(contains_subquery(make(std::move(in_list), ty(K::Boolean))));
  EXPECT_TRUE(contains_subquery(eval_test::call("abs", {sub})));
  // The FILTER is not searched.
  EXPECT_FALSE(contains_subquery(make(std::move(filtered), ty(K::BigInt))));
  EXPECT_FALSE(
      contains_subquery(bin(ast::BinaryOperator::Eq, eval_test::col(0), eval_test::num("1"))));
}

// The result is a plain bool with no room for SQL's unknown, so a comparison with NULL is an error
// here and not false. Add is evaluated too, and fails because 1 + 1 gives an Integer.
TEST(SubqueryTests, compare_with_operator_insists_on_a_truth_value) {
  EXPECT_EQ(compare_with_operator(ast::BinaryOperator::Eq, I(1), I(1)).value(), true);
  EXPECT_EQ(compare_with_operator(ast::BinaryOperator::Lt, I(2), I(1)).value(), false);
  EXPECT_EQ(compare_with_operator(ast::BinaryOperator::Eq, I(1), N()).error().message(),
            "evaluation error: type mismatch: expected Boolean, got Null");
  EXPECT_EQ(compare_with_operator(ast::BinaryOperator::Add, I(1), I(1)).error().message(),
            "evaluation error: type mismatch: expected Boolean, got Integer");
}

// Plain EXPLAIN counts as a query even over an INSERT, as it only shows the plan. EXPLAIN ANALYZE
// runs its statement, so the answer follows the inner one: false for SELECT, true for INSERT.
TEST(SubqueryTests, non_query_statements) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SELECT 1", false},
      {"VALUES (1)", false},
      {"EXPLAIN SELECT 1", false},
      {"EXPLAIN ANALYZE SELECT 1", false},
      {"EXPLAIN INSERT INTO t VALUES (1)", false},
      {"EXPLAIN ANALYZE INSERT INTO t VALUES (1)", true},
      {"DESCRIBE t", false},
      {"SHOW TABLES", false},
      {"INSERT INTO t VALUES (1)", true},
      {"PRAGMA memory_limit = 100", true},
      {"BEGIN", true},
      {"COPY t TO 'x.csv'", true},
      {"CREATE TABLE t (a INTEGER)", true},
  };
  for (const auto& [sql, expected] : cases) {
    auto parsed = parse_sql(sql);
    // Exactly one statement must come out of the parse before front() is read; the SQL text is
    // printed to tell which case failed.
    ASSERT_TRUE(parsed && parsed->size() == 1) << sql;
    EXPECT_EQ(is_non_query_statement(parsed->front()), expected) << sql;
  }
}

}  // namespace
}  // namespace morvel::sql
