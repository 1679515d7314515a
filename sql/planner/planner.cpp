/*
 * Turns a parsed statement into a logical plan in two stages. plan_statement first peels off
 * nested EXPLAIN layers, then plan_statement_kind visits the statement variant and hands the
 * innermost statement to its planning step, and the EXPLAIN nodes are put back around the result.
 * A failure at either stage comes back as an error value with no partial plan. The Planner passed
 * along holds the catalog view, the functions and a type checker that calls back into planning for
 * subqueries.
 */
#include "sql/planner/planner.h"

#include "common/overload.h"
#include "sql/planner/statement_steps.h"

namespace morvel::sql {

// The checker is given the address of the member catalog_, not of the parameter, so the pointer
// stays good as long as the Planner does. This relies on catalog_ being declared before checker_,
// and on the class not being copyable: a copied checker would still point into the old object. The
// callback captures only the function catalogue, by reference, and not this.
Planner::Planner(PlannerCatalog catalog, const ScalarFunctionCatalog& functions)
    : catalog_(catalog),
      functions_(functions),
      checker_(
          &catalog_, functions,
          [&functions](const PlannerCatalog* view,
                       const ast::Statement& statement) -> Result<PlannedSubquery, PlannerError> {
            // A subquery gets a Planner of its own, built from the view handed to the callback, so
            // it resolves names against the same overlay. It lives only until this call returns.
            const Planner nested(*view, functions);
            return plan_subquery_statement(nested, statement);
          }) {}

PlannerError refused_statement_kind(StatementPosition position) {
  return PlannerError::unsupported_feature("statement kind for the generic SQL planner",
                                           "a statement-specific planner", position.line,
                                           position.column);
}

Result<LogicalPlan, PlannerError> plan_statement(const Planner& planner,
                                                 const ast::Statement& statement) {
  // EXPLAIN chains are unwound by a loop, then wrapped from the inside out.
  std::vector<const ast::StatementKind::Explain*> explains;
  const ast::Statement* s = &statement;
  while (const auto* e = std::get_if<ast::StatementKind::Explain>(&s->kind.value)) {
    // An EXPLAIN with no statement is refused at its own position, since s has not moved on yet.
    if (!e->statement) return unexpected(refused_statement_kind(StatementPosition::of(*s)));
    explains.push_back(e);
    s = e->statement.get();
  }
  // By now s is the innermost statement, so errors carry its position and not that of the EXPLAIN
  // around it.
  auto plan = plan_statement_kind(planner, StatementPosition::of(*s), s->kind);
  if (!plan) return plan;
  // Going backwards puts the innermost EXPLAIN on first. For EXPLAIN ANALYZE EXPLAIN SELECT the
  // vector holds the ANALYZE one, then the plain one; the plain one wraps the SELECT plan and the
  // ANALYZE one ends up as the root.
  for (auto it = explains.rbegin(); it != explains.rend(); ++it) {
    // The node is built in a local first because its input is moved out of *plan, which is then
    // overwritten with the wrapper.
    LogicalPlan wrapped{
        LogicalPlan::Explain{(*it)->analyze, (*it)->format, LogicalPlanBox(std::move(*plan))}};
    *plan = std::move(wrapped);
  }
  return plan;
}

Result<LogicalPlan, PlannerError> plan_statement_kind(const Planner& planner,
                                                      StatementPosition position,
                                                      const ast::StatementKind& kind) {
  using K = ast::StatementKind;
  using Out = Result<LogicalPlan, PlannerError>;
  const Planner& p = planner;
  // A lambda that names its type is preferred to the generic one at the end, whatever their order.
  // A kind newly added to the variant therefore still compiles without a lambda here and is
  // refused at run time.
  return std::visit(
      Overload{
          [&](const K::Explain&) -> Out {
            // plan_statement unwinds EXPLAIN; reached only through a direct call.
            return unexpected(refused_statement_kind(position));
          },
          [&](const ast::Select& n) -> Out { return plan_select_statement(p, n, position); },
          [&](const ast::Values& n) -> Out { return plan_values_statement(p, n, position); },
          [&](const ast::Insert& n) -> Out { return plan_insert(p, n, position); },
          [&](const ast::Update& n) -> Out { return plan_update(p, n, position); },
          [&](const ast::Delete& n) -> Out { return plan_delete(p, n, position); },
          [&](const ast::Merge& n) -> Out { return plan_merge(p, n, position); },
          [&](const ast::CopyStatement& n) -> Out { return plan_copy(p, n, position); },
          [&](const K::Pragma& n) -> Out { return plan_pragma(p, n, position); },
          [&](const ast::CreateTable& n) -> Out { return plan_create_table(p, n, position); },
          [&](const ast::DropTable& n) -> Out { return plan_drop_table(p, n, position); },
          [&](const ast::AlterTable& n) -> Out { return plan_alter_table(p, n, position); },
          [&](const ast::Truncate& n) -> Out { return plan_truncate(p, n, position); },
          [&](const ast::CreateIndex& n) -> Out { return plan_create_index(p, n, position); },
          [&](const ast::DropIndex& n) -> Out { return plan_drop_index(p, n, position); },
          [&](const ast::CreateView& n) -> Out { return plan_create_view(p, n, position); },
          [&](const ast::DropView& n) -> Out { return plan_drop_view(p, n, position); },
          [&](const ast::CreateSequence& n) -> Out {
            return LogicalPlan{LogicalPlan::CreateSequence{n}};
          },
          [&](const ast::AlterSequence& n) -> Out {
            return LogicalPlan{LogicalPlan::AlterSequence{n}};
          },
          [&](const ast::DropSequence& n) -> Out {
            return LogicalPlan{LogicalPlan::DropSequence{n}};
          },
          // CREATE CONTINUOUS AGGREGATE and transaction control.
          [&](const auto&) -> Out { return unexpected(refused_statement_kind(position)); },
      },
      kind.value);
}

}  // namespace morvel::sql
