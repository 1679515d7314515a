// The type checker tests' expression builders, compiled once for every test that uses them.
#include "sql/tests/type_checker/expr_builders.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morvel::sql::type_checker_testing {

ast::Span span_at(uint64_t line, uint64_t column) { return {{line, column}, {line, column}}; }

ast::Box<Expr> box(Expr e) { return ast::make_box(std::move(e)); }

// Replaces the span of the outermost node only. In at(2, 3, unary(op, num("1"))) the operator
// moves to 2:3 and the number stays at 1:1, which lets a test tell whose position an error
// reports.
Expr at(uint64_t line, uint64_t column, Expr e) {
  e.span = span_at(line, column);
  return e;
}

// The text is stored as given and not validated, so tests can build numbers such as "" or "-".
Expr literal(ast::Literal::Kind k, std::string text, bool b) {
  return node(ExprKind::Literal{ast::Literal{k, std::move(text), b}});
}

Expr num(std::string text) { return literal(ast::Literal::Kind::Number, std::move(text)); }

Expr str(std::string text) { return literal(ast::Literal::Kind::String, std::move(text)); }

Expr boolean(bool b) { return literal(ast::Literal::Kind::Boolean, {}, b); }

Expr null_lit() { return literal(ast::Literal::Kind::Null); }

Expr interval(std::string text) { return literal(ast::Literal::Kind::Interval, std::move(text)); }

Expr col(std::string name) { return node(ExprKind::ColumnRef{std::nullopt, std::move(name)}); }

Expr qcol(std::string table, std::string name) {
  return node(ExprKind::ColumnRef{std::move(table), std::move(name)});
}

Expr bin(Expr l, BinaryOperator op, Expr r) {
  return node(ExprKind::BinaryOp{box(std::move(l)), op, box(std::move(r))});
}

Expr unary(ast::UnaryOperator op, Expr e) { return node(ExprKind::UnaryOp{op, box(std::move(e))}); }

Expr between(Expr e, Expr lo, Expr hi, bool negated) {
  return node(
      ExprKind::Between{box(std::move(e)), box(std::move(lo)), box(std::move(hi)), negated});
}

Expr in_list(Expr e, std::vector<Expr> items, bool negated) {
  return node(ExprKind::InList{box(std::move(e)), std::move(items), negated});
}

Expr is_distinct(Expr l, Expr r, bool negated) {
  return node(ExprKind::IsDistinctFrom{box(std::move(l)), box(std::move(r)), negated});
}

Expr truth(Expr e, ast::TruthValue v, bool negated) {
  return node(ExprKind::TruthPredicate{box(std::move(e)), v, negated});
}

Expr like(Expr e, Expr pattern) {
  return node(ExprKind::Like{box(std::move(e)), box(std::move(pattern)), nullptr, false,
                             ast::LikeKind::Like});
}

Expr cast(Expr e, ast::DataType t) { return node(ExprKind::Cast{box(std::move(e)), std::move(t)}); }

ast::CaseWhen when(Expr w, Expr t) { return ast::CaseWhen{std::move(w), std::move(t)}; }

// Direction and null placement stay unset, which leaves the defaults to the checker.
ast::OrderByExpr order(Expr e) {
  return ast::OrderByExpr{std::move(e), std::nullopt, std::nullopt, {}};
}

ExprKind::FunctionCall call_of(std::string name, std::vector<Expr> args) {
  ExprKind::FunctionCall c;
  c.name = std::move(name);
  c.args = std::move(args);
  return c;
}

Expr call(std::string name, std::vector<Expr> args) {
  return node(call_of(std::move(name), std::move(args)));
}

// The statement kind is irrelevant to planner_with_columns(), whose planner ignores the statement
// it is given.
ast::Statement subquery_statement(uint64_t line, uint64_t column) {
  return ast::Statement{ast::StatementKind{ast::StatementKind::Commit{}}, span_at(line, column)};
}

ColumnMetadata column(std::string name, ResolvedType type) {
  ColumnMetadata c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  return c;
}

std::shared_ptr<const TableMetadata> table(std::string name, std::vector<ColumnMetadata> columns) {
  auto t = std::make_shared<TableMetadata>();
  t->name = std::move(name);
  t->columns = std::move(columns);
  return t;
}

// Tests refer to these columns by name and depend on their exact types. The sum tests, for
// instance, expect precision 20 from dec and 38 from dec30, so changing a type here changes
// expected results elsewhere.
std::shared_ptr<const TableMetadata> typed_table() {
  using K = ResolvedType::Kind;
  return table(
      "t",
      {column("i", ResolvedType::integer()), column("bi", ResolvedType::big_int()),
       column("f", ResolvedType::simple(K::Float)), column("d", ResolvedType::simple(K::Double)),
       column("s", ResolvedType::text()), column("flag", ResolvedType::simple(K::Boolean)),
       column("ts", ResolvedType::simple(K::Timestamp)),
       column("dt", ResolvedType::simple(K::Date)), column("dec", ResolvedType::decimal(10, 2)),
       column("dec30", ResolvedType::decimal(30, 2)),
       column("v", ResolvedType::vector(3, VectorMetric::Cosine)),
       column("blob", ResolvedType::simple(K::Blob))});
}

SubqueryPlanner planner_with_columns(std::vector<ColumnMetadata> columns) {
  // The closure owns the columns and copies them into each answer, so one planner can serve many
  // subqueries.
  return [columns = std::move(columns)](const ast::Statement&,
                                        Scope) -> Result<PlannedSubquery, PlannerError> {
    return PlannedSubquery{LogicalPlanBox(LogicalPlan{LogicalPlan::Scan{"sub", {}}}), columns};
  };
}

}  // namespace morvel::sql::type_checker_testing
