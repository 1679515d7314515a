// Builders of syntax-tree expressions and a small scope for the type checker's tests: trees are
// written as nested calls (move-only nodes, so lists are built from arguments, not braces).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/ast/expr.h"
#include "sql/ast/statement.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/type_checker/type_checker.h"

namespace morvel::sql::type_checker_testing {

using ast::BinaryOperator;
using ast::Expr;
using ast::ExprKind;

inline ast::Span span_at(uint64_t line, uint64_t column) {
  return {{line, column}, {line, column}};
}

template <class K>
Expr node(K k, ast::Span span = span_at(1, 1)) {
  return Expr{ExprKind{std::move(k)}, span};
}
inline ast::Box<Expr> box(Expr e) { return ast::make_box(std::move(e)); }

// Places a node at (line, column).
inline Expr at(uint64_t line, uint64_t column, Expr e) {
  e.span = span_at(line, column);
  return e;
}

template <class... E>
std::vector<Expr> list(E&&... e) {
  std::vector<Expr> out;
  (out.push_back(std::forward<E>(e)), ...);
  return out;
}

inline Expr literal(ast::Literal::Kind k, std::string text = {}, bool b = false) {
  return node(ExprKind::Literal{ast::Literal{k, std::move(text), b}});
}
inline Expr num(std::string text) { return literal(ast::Literal::Kind::Number, std::move(text)); }
inline Expr str(std::string text) { return literal(ast::Literal::Kind::String, std::move(text)); }
inline Expr boolean(bool b) { return literal(ast::Literal::Kind::Boolean, {}, b); }
inline Expr null_lit() { return literal(ast::Literal::Kind::Null); }
inline Expr interval(std::string text) {
  return literal(ast::Literal::Kind::Interval, std::move(text));
}
inline Expr col(std::string name) {
  return node(ExprKind::ColumnRef{std::nullopt, std::move(name)});
}
inline Expr qcol(std::string table, std::string name) {
  return node(ExprKind::ColumnRef{std::move(table), std::move(name)});
}
inline Expr bin(Expr l, BinaryOperator op, Expr r) {
  return node(ExprKind::BinaryOp{box(std::move(l)), op, box(std::move(r))});
}
inline Expr unary(ast::UnaryOperator op, Expr e) {
  return node(ExprKind::UnaryOp{op, box(std::move(e))});
}
template <class... E>
Expr row(E&&... items) {
  return node(ExprKind::Row{list(std::forward<E>(items)...)});
}
inline Expr between(Expr e, Expr lo, Expr hi, bool negated = false) {
  return node(
      ExprKind::Between{box(std::move(e)), box(std::move(lo)), box(std::move(hi)), negated});
}
inline Expr in_list(Expr e, std::vector<Expr> items, bool negated = false) {
  return node(ExprKind::InList{box(std::move(e)), std::move(items), negated});
}
inline Expr is_distinct(Expr l, Expr r, bool negated) {
  return node(ExprKind::IsDistinctFrom{box(std::move(l)), box(std::move(r)), negated});
}
inline Expr truth(Expr e, ast::TruthValue v, bool negated) {
  return node(ExprKind::TruthPredicate{box(std::move(e)), v, negated});
}
inline Expr like(Expr e, Expr pattern) {
  return node(ExprKind::Like{box(std::move(e)), box(std::move(pattern)), nullptr, false,
                             ast::LikeKind::Like});
}
inline Expr cast(Expr e, ast::DataType t) {
  return node(ExprKind::Cast{box(std::move(e)), std::move(t)});
}

inline ast::CaseWhen when(Expr w, Expr t) { return ast::CaseWhen{std::move(w), std::move(t)}; }
template <class... W>
Expr searched_case(Expr else_expr, W&&... branches) {
  ExprKind::Case c;
  (c.branches.push_back(std::forward<W>(branches)), ...);
  c.else_expr = box(std::move(else_expr));
  return node(std::move(c));
}
template <class... W>
Expr searched_case_no_else(W&&... branches) {
  ExprKind::Case c;
  (c.branches.push_back(std::forward<W>(branches)), ...);
  return node(std::move(c));
}

inline ast::OrderByExpr order(Expr e) {
  return ast::OrderByExpr{std::move(e), std::nullopt, std::nullopt, {}};
}

// A function call; further clauses are set on the returned record before node() wraps it.
inline ExprKind::FunctionCall call_of(std::string name, std::vector<Expr> args = {}) {
  ExprKind::FunctionCall c;
  c.name = std::move(name);
  c.args = std::move(args);
  return c;
}
inline Expr call(std::string name, std::vector<Expr> args = {}) {
  return node(call_of(std::move(name), std::move(args)));
}

inline ast::Statement subquery_statement(uint64_t line = 1, uint64_t column = 1) {
  return ast::Statement{ast::StatementKind{ast::StatementKind::Commit{}}, span_at(line, column)};
}

inline ColumnMetadata column(std::string name, ResolvedType type) {
  ColumnMetadata c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  return c;
}

inline std::shared_ptr<const TableMetadata> table(std::string name,
                                                  std::vector<ColumnMetadata> columns) {
  auto t = std::make_shared<TableMetadata>();
  t->name = std::move(name);
  t->columns = std::move(columns);
  return t;
}

// Table "t": one column per type the tests need.
inline std::shared_ptr<const TableMetadata> typed_table() {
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

// A subquery planner double: answers with a plan labelled "sub" and the given columns.
inline SubqueryPlanner planner_with_columns(std::vector<ColumnMetadata> columns) {
  return [columns = std::move(columns)](const ast::Statement&,
                                        Scope) -> Result<PlannedSubquery, PlannerError> {
    return PlannedSubquery{LogicalPlanBox(LogicalPlan{LogicalPlan::Scan{"sub", {}}}), columns};
  };
}

}  // namespace morvel::sql::type_checker_testing
