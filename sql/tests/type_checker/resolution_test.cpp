// Column resolution against scopes (qualifiers, depths, hidden and merged columns, the name
// index) and the four subquery forms through a planner double.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sql/tests/type_checker/checker_fixture.h"

namespace morvel::sql::type_checker_testing {
namespace {

using K = ResolvedType::Kind;

// The offset is the index of the relation's first column in the combined row, so a column resolves
// to offset plus its position. The depth is set after construction and ranks the relation against
// others: a smaller depth is searched first.
ScopeRelation relation(std::string name, std::vector<ColumnMetadata> columns, uint64_t offset,
                       uint64_t depth = 0) {
  ScopeRelation r = ScopeRelation::from_table(table(std::move(name), std::move(columns)), offset);
  r.depth = depth;
  return r;
}

std::string resolve(Scope scope, std::optional<std::string> qualifier, std::string name) {
  auto r = TypeChecker::resolve_column(scope, qualifier, name, span_at(2, 5));
  return r ? typed_expr_key(*r) + " : " + resolved_type_debug_text(r->resolved_type)
           : r.error().message();
}

// Builds the text that resolve() returns on success, so the two formats must change together.
// Doubled braces are the fmt escape for single ones.
std::string ref_key(const char* table, const char* column, uint64_t index, const char* type) {
  return fmt::format("ColumnRef {{ table: \"{}\", column: \"{}\", column_index: {} }} : {}", table,
                     column, index, type);
}

TEST(ColumnResolution, qualifiers_ambiguity_and_missing_names) {
  // t fills indexes 0 and 1, so u starts at 2 and u.x resolves to 2.
  const std::vector<ScopeRelation> scope = {
      relation("t", {column("x", ResolvedType::integer()), column("y", ResolvedType::text())}, 0),
      relation("u", {column("x", ResolvedType::big_int())}, 2)};
  EXPECT_EQ(resolve(scope, std::nullopt, "x"),
            "error[MORVEL-C004]: ambiguous column 'x' found in tables: [\"t\", \"u\"] at line 2, "
            "column 5");
  EXPECT_EQ(resolve(scope, "t", "x"), ref_key("t", "x", 0, "Integer"));
  EXPECT_EQ(resolve(scope, "u", "x"), ref_key("u", "x", 2, "BigInt"));
  EXPECT_EQ(resolve(scope, std::nullopt, "y"), ref_key("t", "y", 1, "Text"));
  // An unknown qualifier is a table error, C001, while a known table without the column gives
  // C003. The next case shows that qualifiers match by exact letter case.
  EXPECT_EQ(resolve(scope, "w", "x"),
            "error[MORVEL-C001]: table 'w' not found at line 2, column 5");
  EXPECT_EQ(resolve(scope, "T", "x"),
            "error[MORVEL-C001]: table 'T' not found at line 2, column 5");
  EXPECT_EQ(resolve(scope, "u", "y"),
            "error[MORVEL-C003]: column 'y' not found in table 'u' at line 2, column 5");
  // Without a qualifier the message still has to name a table: it takes the first relation, or
  // 'unknown' when the scope is empty.
  EXPECT_EQ(resolve(scope, std::nullopt, "X"),
            "error[MORVEL-C003]: column 'X' not found in table 't' at line 2, column 5");
  EXPECT_EQ(resolve({}, std::nullopt, "x"),
            "error[MORVEL-C003]: column 'x' not found in table 'unknown' at line 2, column 5");

  // Two relations bearing one name: the qualifier is ambiguous before the column is looked up.
  const std::vector<ScopeRelation> twins = {
      relation("t", {column("a", ResolvedType::integer())}, 0),
      relation("t", {column("b", ResolvedType::integer())}, 1)};
  EXPECT_EQ(resolve(twins, "t", "zz"),
            "error[MORVEL-C004]: ambiguous column 'zz' found in tables: [\"t\", \"t\"] at line 2, "
            "column 5");
}

TEST(ColumnResolution, smaller_depths_hide_greater_ones) {
  // The outer relation is listed first, so list order cannot be the reason why the inner x wins.
  const std::vector<ScopeRelation> scope = {
      relation("outer",
               {column("x", ResolvedType::big_int()), column("only_outer", ResolvedType::text())},
               10, 1),
      relation("inner", {column("x", ResolvedType::integer())}, 0, 0)};
  // A match at depth 0 settles the name, so the x at depth 1 does not make it ambiguous. A name
  // missing at depth 0 is looked up further out: only_outer is at 10 + 1 = 11.
  EXPECT_EQ(resolve(scope, std::nullopt, "x"), ref_key("inner", "x", 0, "Integer"));
  EXPECT_EQ(resolve(scope, std::nullopt, "only_outer"), ref_key("outer", "only_outer", 11, "Text"));
  // A qualifier reaches the outer column even though an inner one has the same name.
  EXPECT_EQ(resolve(scope, "outer", "x"), ref_key("outer", "x", 10, "BigInt"));
  // Missing everywhere: named after the first relation of the smallest depth.
  EXPECT_EQ(resolve(scope, std::nullopt, "nope"),
            "error[MORVEL-C003]: column 'nope' not found in table 'inner' at line 2, column 5");
}

TEST(ColumnResolution, hidden_and_merged_columns) {
  std::vector<ScopeRelation> scope = {relation("l", {column("k", ResolvedType::integer())}, 0),
                                      relation("r", {column("k", ResolvedType::integer())}, 1)};
  // The two settings work as a pair. Hiding k in r leaves l to answer for the bare name, and the
  // merged entry in l lists index 1, which is r.k, as the further value to fall back on.
  scope[1].hidden_names.insert("k");
  scope[0].merged_columns["k"] = {1};
  auto merged = TypeChecker::resolve_column(scope, std::nullopt, "k", span_at(1, 1));
  ASSERT_TRUE(merged.has_value());
  const auto* call = merged->as<TypedExprKind::FunctionCall>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->name, "coalesce");
  ASSERT_EQ(call->args.size(), 2u);
  EXPECT_EQ(call->args[1].as<TypedExprKind::ColumnRef>()->column_index, 1u);
  // The second argument carries the table name l although index 1 belongs to r. The column index,
  // not the table name, tells which column is read.
  EXPECT_EQ(call->args[1].as<TypedExprKind::ColumnRef>()->table, "l");
  EXPECT_EQ(merged->resolved_type, ResolvedType::integer());
  // A qualified reference never merges, and may name a hidden column.
  EXPECT_EQ(resolve(scope, "l", "k"), ref_key("l", "k", 0, "Integer"));
  EXPECT_EQ(resolve(scope, "r", "k"), ref_key("r", "k", 1, "Integer"));
}

TEST(ColumnResolution, wide_relations_resolve_repeated_names_to_the_first_like_narrow_ones) {
  // The widths lie on either side of the limit of 32 columns above which a relation carries a name
  // index, so both lookup paths must give the same answers.
  for (const size_t width : {4, 40}) {
    std::vector<ColumnMetadata> columns;
    for (size_t i = 0; i < width; ++i) {
      // Positions 1 and 3 share the name c but differ in type. An index whose later entries
      // overwrote earlier ones would give column 3 and Integer instead of column 1 and Text.
      columns.push_back(column(i == 1 || i == 3 ? "c" : "c" + std::to_string(i),
                               i == 1 ? ResolvedType::text() : ResolvedType::integer()));
    }
    const std::vector<ScopeRelation> scope = {relation("t", std::move(columns), 0)};
    EXPECT_EQ(scope[0].name_index.has_value(), width > 32);
    EXPECT_EQ(resolve(scope, std::nullopt, "c"), ref_key("t", "c", 1, "Text")) << width;
    EXPECT_EQ(resolve(scope, std::nullopt, "c2"), ref_key("t", "c2", 2, "Integer")) << width;
  }
}

TEST_F(CheckerTest, subquery_forms_take_their_column_from_the_planner) {
  // Each expression owns its statement, so every use needs a newly made box.
  const auto sub = [] { return ast::make_box(subquery_statement()); };
  Expr scalar = at(3, 2, node(ExprKind::ScalarSubquery{sub()}));
  TypedExpr s = ok(scalar);
  EXPECT_EQ(s.resolved_type, ResolvedType::integer());
  EXPECT_EQ(typed_expr_key(s), "ScalarSubquery(Scan { table: \"sub\", projection: All([]) })");
  EXPECT_EQ(outcome(node(ExprKind::InSubquery{box(col("bi")), sub(), true})), "Boolean");
  EXPECT_EQ(outcome(node(ExprKind::Quantified{box(col("d")), ast::BinaryOperator::Lt,
                                              ast::Quantifier::All, sub()})),
            "Boolean");
  // The left operand's type is reported as expected and the subquery column's type as found.
  EXPECT_EQ(outcome(at(1, 9, node(ExprKind::InSubquery{box(col("s")), sub(), false}))),
            "error[MORVEL-T001]: type mismatch at line 1, column 9: expected Text, found Integer");
  // Text against Integer would not match under a comparison either, but the operator is what gets
  // reported: a quantified subquery needs a comparison, and Add is refused as arithmetic.
  EXPECT_EQ(outcome(node(ExprKind::Quantified{box(col("s")), ast::BinaryOperator::Add,
                                              ast::Quantifier::Any, sub()})),
            "error[MORVEL-T002]: invalid operator 'arithmetic' for type 'Text and Integer' at line "
            "1, column 1");

  // Replacing the fixture's planner changes what the later checks in this test see. Two columns
  // are too many for a scalar subquery, while EXISTS accepts them because it does not use their
  // values.
  planner_ = planner_with_columns(
      {column("a", ResolvedType::integer()), column("b", ResolvedType::text())});
  EXPECT_EQ(outcome(at(3, 2, node(ExprKind::ScalarSubquery{sub()}))),
            "error[MORVEL-T001]: type mismatch at line 3, column 2: expected one-column subquery, "
            "found 2 columns");
  EXPECT_EQ(outcome(node(ExprKind::Exists{sub(), false})), "Boolean");
  // Zero columns fail as well, with a wording of their own instead of a count.
  planner_ = planner_with_columns({});
  EXPECT_EQ(outcome(node(ExprKind::ScalarSubquery{sub()})),
            "error[MORVEL-T001]: type mismatch at line 1, column 1: expected one-column subquery, "
            "found zero-column subquery");

  // The planner's error passes through unchanged; the refusing planner names its clause.
  planner_ = refusing_subquery_planner("LIMIT");
  // The statement has position 4, 7, yet the expected message contains no position: nothing is
  // added to the planner's text on the way out.
  EXPECT_EQ(outcome(node(ExprKind::Exists{ast::make_box(subquery_statement(4, 7)), false})),
            "error[MORVEL-F001]: feature 'subquery in LIMIT' is not supported in this version. "
            "Expected in a future version");
}

TEST_F(CheckerTest, subqueries_receive_the_current_scope) {
  // Starting at 0 lets the final check prove two things: that the planner was called, and that it
  // was given a scope of one relation.
  size_t seen = 0;
  planner_ = [&](const ast::Statement&, Scope scope) -> Result<PlannedSubquery, PlannerError> {
    seen = scope.size();
    return PlannedSubquery{LogicalPlanBox(LogicalPlan{LogicalPlan::Scan{"p", {}}}),
                           {column("x", ResolvedType::text())}};
  };
  EXPECT_EQ(outcome(node(ExprKind::ScalarSubquery{ast::make_box(subquery_statement())})), "Text");
  EXPECT_EQ(seen, 1u);
}

TEST(TypeCheckerPlanSubquery, uses_the_installed_statement_planner) {
  // With no statement planner installed, planning a subquery is refused with an error value.
  TypeChecker refusing(nullptr);
  auto r = refusing.plan_subquery(subquery_statement());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "MORVEL-F001");

  // This planner takes the catalog and the statement but no scope. subquery_planner() supplies it
  // in the form that check_expr accepts. The null catalog is enough here because the lambda
  // ignores it.
  TypeChecker checker(
      nullptr, ScalarFunctionCatalog::builtin(),
      [](const PlannerCatalog*, const ast::Statement&) -> Result<PlannedSubquery, PlannerError> {
        return PlannedSubquery{LogicalPlanBox(LogicalPlan{LogicalPlan::Scan{"entry", {}}}),
                               {column("v", ResolvedType::big_int())}};
      });
  const std::vector<ScopeRelation> scope;
  auto e = checker.check_expr(node(ExprKind::ScalarSubquery{ast::make_box(subquery_statement())}),
                              scope, checker.subquery_planner());
  ASSERT_TRUE(e.has_value());
  // BigInt is the type of the column v that the lambda returns, so the result must have come from
  // the installed planner.
  EXPECT_EQ(e->resolved_type, ResolvedType::big_int());
}

}  // namespace
}  // namespace morvel::sql::type_checker_testing
