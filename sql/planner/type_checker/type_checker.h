// TypeChecker: turns syntax-tree expressions into typed expressions, or rejects them with a
// coded PlannerError. It resolves column names against the scope handed in with each call,
// plans nested subqueries through the caller's subquery planner, and rewrites predicates that
// have no typed node of their own into calls of internal functions. Stateless between calls.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/ast/expr.h"
#include "sql/ast/statement.h"
#include "sql/catalog/sql_catalog.h"
#include "sql/errors/planner_error.h"
#include "sql/functions/scalar_function_catalog.h"
#include "sql/planner/planner_catalog.h"
#include "sql/planner/type_checker/scope.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// The type a literal takes as written: a number by its text (Integer within 32 bits, Double
// with a point or exponent, else BigInt), Text, Boolean, Null or Interval.
ResolvedType literal_type(const ast::Literal& l);

// Result of the CASE typing step that merges one more THEN / ELSE type into the CASE's type.
Result<ResolvedType, PlannerError> unify_case_result_type(const ResolvedType& current,
                                                          const ResolvedType& next, uint64_t line,
                                                          uint64_t column);

// common_operand_type over the pairs a[i], b[i] in order (the lists are equally long).
Result<void, PlannerError> check_row_field_types(const std::vector<TypedExpr>& a,
                                                 const std::vector<TypedExpr>& b, uint64_t line,
                                                 uint64_t column);

class TypeChecker {
 public:
  // Plans a whole statement with the planner's entry over `catalog`; the query planner installs
  // it. Without one, plan_subquery refuses every statement.
  using StatementPlanner = std::function<Result<PlannedSubquery, PlannerError>(
      const PlannerCatalog* catalog, const ast::Statement& statement)>;

  // `catalog` (the committed catalog, or a transaction's overlay over it) may be null
  // (expressions that name no relation of the catalog); both it and `functions` must outlive
  // the checker.
  explicit TypeChecker(const PlannerCatalog* catalog,
                       const ScalarFunctionCatalog& functions = ScalarFunctionCatalog::builtin(),
                       StatementPlanner statement_planner = {});

  // Types `expr` (only read) against `scope`; nested subqueries go to `planner` with the same
  // scope. The result owns every node; on error nothing typed survives. Thread-safe for
  // concurrent calls.
  Result<TypedExpr, PlannerError> check_expr(const ast::Expr& expr, Scope scope,
                                             const SubqueryPlanner& planner) const;

  // Resolves one column reference against `scope` (C001, C003 or C004 when it does not).
  static Result<TypedExpr, PlannerError> resolve_column(Scope scope,
                                                        const std::optional<std::string>& qualifier,
                                                        std::string_view column, ast::Span span);

  // Plans `statement` with the planner's entry over this checker's catalog, without the outer
  // scope: the subquery planner for statement, DML and column-default planning.
  Result<PlannedSubquery, PlannerError> plan_subquery(const ast::Statement& statement) const;
  // plan_subquery as a SubqueryPlanner (the scope is ignored). Valid while the checker lives.
  SubqueryPlanner subquery_planner() const;

 private:
  struct Ctx {
    Scope scope;
    const SubqueryPlanner& planner;
  };
  using TypedResult = Result<TypedExpr, PlannerError>;
  using Status = Result<void, PlannerError>;
  using Fields = std::vector<TypedExpr>;

  // Types `e` into `out`, a default node already in the place its parent keeps it: children are
  // built where they stay instead of being moved up through every level's return value. On
  // error `out` holds a partial node that the caller drops.
  Status check_into(const ast::Expr& e, TypedExpr& out, const Ctx& ctx) const;
  TypedResult check(const ast::Expr& e, const Ctx& ctx) const;
  Result<TypedExprBox, PlannerError> check_boxed(const ast::Expr& e, const Ctx& ctx) const;
  // Types `e` into a new last element of `list`.
  Status check_append(const ast::Expr& e, Fields& list, const Ctx& ctx) const;
  static Status resolve_column_into(Scope scope, const std::optional<std::string>& qualifier,
                                    std::string_view column, ast::Span span, TypedExpr& out);

  Status check_unary(const ast::ExprKind::UnaryOp& n, TypedExpr& out, const Ctx& ctx) const;
  TypedResult check_truth(const ast::ExprKind::TruthPredicate& n, ast::Span span,
                          const Ctx& ctx) const;
  TypedResult check_distinct_from(const ast::ExprKind::IsDistinctFrom& n, ast::Span span,
                                  const Ctx& ctx) const;

  Status check_binary_op(const ast::Expr& left, ast::BinaryOperator op, const ast::Expr& right,
                         TypedExpr& out, const Ctx& ctx) const;
  TypedResult check_row_comparison(const ast::Expr& left, ast::BinaryOperator op,
                                   const ast::Expr& right, ast::Span span, const Ctx& ctx) const;
  Status check_like(const ast::ExprKind::Like& n, TypedExpr& out, const Ctx& ctx) const;

  Status check_case(const ast::ExprKind::Case& n, TypedExpr& out, const Ctx& ctx) const;
  Status check_between(const ast::ExprKind::Between& n, TypedExpr& out, const Ctx& ctx) const;
  TypedResult check_row_between(const ast::ExprKind::Between& n, ast::Span span,
                                const Ctx& ctx) const;
  Status check_in_list(const ast::ExprKind::InList& n, TypedExpr& out, const Ctx& ctx) const;
  TypedResult check_row_in_list(const ast::ExprKind::InList& n, ast::Span span,
                                const Ctx& ctx) const;
  Result<Fields, PlannerError> check_row_items(const ast::Expr& e, const Ctx& ctx) const;
  struct RowOperands {
    Fields left;
    Fields right;
    size_t n = 0;
  };
  Result<RowOperands, PlannerError> check_row_comparison_operands(const ast::Expr& left,
                                                                  const ast::Expr& right,
                                                                  uint64_t line, uint64_t column,
                                                                  const Ctx& ctx) const;

  TypedResult check_scalar_subquery(const ast::ExprKind::ScalarSubquery& n, ast::Span span,
                                    const Ctx& ctx) const;
  TypedResult check_in_subquery(const ast::ExprKind::InSubquery& n, ast::Span span,
                                const Ctx& ctx) const;
  TypedResult check_exists(const ast::ExprKind::Exists& n, ast::Span span, const Ctx& ctx) const;
  TypedResult check_quantified(const ast::ExprKind::Quantified& n, ast::Span span,
                               const Ctx& ctx) const;

  Status check_function_call(const ast::ExprKind::FunctionCall& n, TypedExpr& out,
                             const Ctx& ctx) const;
  Result<std::vector<SortExpr>, PlannerError> check_aggregate_order_by(
      const std::vector<ast::OrderByExpr>& items, const Ctx& ctx) const;
  Result<ResolvedType, PlannerError> check_ordered_set_aggregate(std::string_view lower_name,
                                                                 const Fields& args,
                                                                 const std::vector<SortExpr>& sorts,
                                                                 uint64_t line,
                                                                 uint64_t column) const;
  // `lname` is `name` lower-cased.
  Result<ResolvedType, PlannerError> check_aggregate_call(std::string_view name,
                                                          std::string_view lname,
                                                          const Fields& args, bool distinct,
                                                          bool star, uint64_t line,
                                                          uint64_t column) const;
  Result<ResolvedType, PlannerError> check_scalar_call(std::string_view name, const Fields& args,
                                                       bool distinct, bool star, uint64_t line,
                                                       uint64_t column) const;
  Result<void, PlannerError> check_window_shape(std::string_view name, std::string_view lname,
                                                const ast::ExprKind::FunctionCall& n) const;
  Result<ResolvedType, PlannerError> check_window_result(std::string_view name,
                                                         std::string_view lname, Fields& args,
                                                         bool distinct, bool star, uint64_t line,
                                                         uint64_t column) const;
  Result<ResolvedType, PlannerError> check_offset_window_arguments(Fields& args) const;
  Result<TypedWindowSpec, PlannerError> check_window_spec(const ast::WindowSpec& over,
                                                          std::string_view lname,
                                                          const Ctx& ctx) const;

  const PlannerCatalog* catalog_;
  const ScalarFunctionCatalog& functions_;
  StatementPlanner statement_planner_;
};

}  // namespace morvel::sql
