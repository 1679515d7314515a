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

// The non-template builders are defined in expr_builders.cpp (test support), compiled once.

ast::Span span_at(uint64_t line, uint64_t column);

template <class K>
Expr node(K k, ast::Span span = span_at(1, 1)) {
  return Expr{ExprKind{std::move(k)}, span};
}
ast::Box<Expr> box(Expr e);

// Places a node at (line, column).
Expr at(uint64_t line, uint64_t column, Expr e);

template <class... E>
std::vector<Expr> list(E&&... e) {
  std::vector<Expr> out;
  (out.push_back(std::forward<E>(e)), ...);
  return out;
}

Expr literal(ast::Literal::Kind k, std::string text = {}, bool b = false);
Expr num(std::string text);
Expr str(std::string text);
Expr boolean(bool b);
Expr null_lit();
Expr interval(std::string text);
Expr col(std::string name);
Expr qcol(std::string table, std::string name);
Expr bin(Expr l, BinaryOperator op, Expr r);
Expr unary(ast::UnaryOperator op, Expr e);
template <class... E>
Expr row(E&&... items) {
  return node(ExprKind::Row{list(std::forward<E>(items)...)});
}
Expr between(Expr e, Expr lo, Expr hi, bool negated = false);
Expr in_list(Expr e, std::vector<Expr> items, bool negated = false);
Expr is_distinct(Expr l, Expr r, bool negated);
Expr truth(Expr e, ast::TruthValue v, bool negated);
Expr like(Expr e, Expr pattern);
Expr cast(Expr e, ast::DataType t);

ast::CaseWhen when(Expr w, Expr t);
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

ast::OrderByExpr order(Expr e);

// A function call; further clauses are set on the returned record before node() wraps it.
ExprKind::FunctionCall call_of(std::string name, std::vector<Expr> args = {});
Expr call(std::string name, std::vector<Expr> args = {});

ast::Statement subquery_statement(uint64_t line = 1, uint64_t column = 1);

ColumnMetadata column(std::string name, ResolvedType type);

std::shared_ptr<const TableMetadata> table(std::string name, std::vector<ColumnMetadata> columns);

// Table "t": one column per type the tests need.
std::shared_ptr<const TableMetadata> typed_table();

// A subquery planner double: answers with a plan labelled "sub" and the given columns.
SubqueryPlanner planner_with_columns(std::vector<ColumnMetadata> columns);

}  // namespace morvel::sql::type_checker_testing
