// The statement planner's entry: one decoded Statement in, one LogicalPlan or one PlannerError
// out. `Planner` is the planning context of a call (the catalog view and the type checker over
// it); `plan_statement` wraps EXPLAIN and sends every other statement kind to the step that
// plans it (statement_steps.h). Planning reads the catalog view and never writes; a failed call
// leaves nothing behind.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "sql/ast/statement.h"
#include "sql/errors/planner_error.h"
#include "sql/functions/scalar_function_catalog.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/planner_catalog.h"
#include "sql/planner/type_checker/type_checker.h"

namespace morvel::sql {

// The line and column of the start of a statement's span; every error of the entry carries it.
struct StatementPosition {
  uint64_t line = 0;
  uint64_t column = 0;
  static StatementPosition of(const ast::Statement& s) {
    return {s.span.start.line, s.span.start.column};
  }
};

// The context of one planning call. Borrows the catalog view's catalog and overlay and the
// function catalogue, which must outlive it; keeps nothing from one statement to the next.
// Const use is thread-safe while the catalog stays unchanged.
class Planner {
 public:
  explicit Planner(PlannerCatalog catalog,
                   const ScalarFunctionCatalog& functions = ScalarFunctionCatalog::builtin());
  Planner(const Planner&) = delete;
  Planner& operator=(const Planner&) = delete;

  const PlannerCatalog& catalog() const { return catalog_; }
  const ScalarFunctionCatalog& functions() const { return functions_; }
  // Types expressions against this planner's catalog view; a statement it plans on its own
  // (plan_subquery) is planned by plan_subquery_statement over the same view.
  const TypeChecker& type_checker() const { return checker_; }

 private:
  PlannerCatalog catalog_;
  const ScalarFunctionCatalog& functions_;
  TypeChecker checker_;
};

// The entry. EXPLAIN plans its statement with plan_statement itself (so EXPLAIN EXPLAIN wraps
// twice) and returns Explain {analyze, format, input}, or the nested error unchanged (carrying
// the nested statement's position). Every other kind goes to plan_statement_kind.
Result<LogicalPlan, PlannerError> plan_statement(const Planner& planner,
                                                 const ast::Statement& statement);

// The dispatch table: each statement kind to its step. The sequence statements are planned here
// without the catalog (the executor tests existence): the plan holds a copy of the statement's
// record, span included. Transaction control and CREATE CONTINUOUS AGGREGATE are refused with
// F001 "statement kind for the generic SQL planner", expected in "a statement-specific planner",
// at `position`.
Result<LogicalPlan, PlannerError> plan_statement_kind(const Planner& planner,
                                                      StatementPosition position,
                                                      const ast::StatementKind& kind);

// The F001 of a statement kind the generic planner does not plan, at `position`.
PlannerError refused_statement_kind(StatementPosition position);

}  // namespace morvel::sql
