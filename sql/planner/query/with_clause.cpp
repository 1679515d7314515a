/*
 * Plans the common table expressions of a WITH clause into an environment that maps names to
 * planned relations. Ordinary ones are planned in order, and a clause that is marked recursive and
 * has a reference cycle takes a separate path. That path first checks the shape of the syntax
 * tree, then plans the anchor, then plans the recursive term against a placeholder with the
 * anchor's columns. The caller's environment is not changed; additions go into copies.
 */
#include "sql/planner/query/with_clause.h"

#include <fmt/format.h>

#include <unordered_set>

#include "common/error_variant.h"
#include "sql/planner/planner.h"
#include "sql/planner/query/cte_shape.h"
#include "sql/planner/query/query_block.h"
#include "sql/planner/query/query_body.h"
#include "sql/planner/relation_metadata.h"

namespace morvel::sql {
namespace {

PlannerError cte_refusal(std::string feature, ast::Span at) {
  return PlannerError::unsupported_feature(std::move(feature), "a future version", at.start.line,
                                           at.start.column);
}

// Names are compared byte for byte and the first one seen a second time is reported: for a, b, b,
// a that is b. The set holds views into `names`, which outlives it.
Result<void, PlannerError> first_repeated_column(const ast::CommonTableExpr& cte,
                                                 const std::vector<std::string>& names) {
  std::unordered_set<std::string_view> seen;
  for (const auto& n : names) {
    if (!seen.insert(n).second) {
      return unexpected(PlannerError::DuplicateCteColumn{cte.name, n, cte.span.start.line,
                                                         cte.span.start.column});
    }
  }
  return {};
}

// Without a declared list the body's own names stay, and they are not checked for repeats here.
// The count is compared before the renaming loop, which indexes both lists with one counter.
Result<void, PlannerError> take_declared_names(const ast::CommonTableExpr& cte,
                                               std::vector<ColumnMetadata>& columns) {
  if (cte.columns.empty()) return {};
  if (cte.columns.size() != columns.size()) {
    return unexpected(PlannerError::CteColumnCountMismatch{
        cte.name, cte.columns.size(), columns.size(), cte.span.start.line, cte.span.start.column});
  }
  MORVEL_TRY_VOID(first_repeated_column(cte, cte.columns));
  for (size_t i = 0; i < columns.size(); ++i) columns[i].name = cte.columns[i];
  return {};
}

std::shared_ptr<const PlannedRelation> entry(LogicalPlan plan, std::vector<ColumnMetadata> columns,
                                             std::string_view name) {
  auto out = std::make_shared<PlannedRelation>();
  out->plan = std::move(plan);
  // The table metadata is built from `columns` before the move below empties it. The relation
  // stands alone, hence offset 0.
  out->relations.push_back(ScopeRelation::from_table(
      std::make_shared<const TableMetadata>(relation_table_metadata(std::string(name), columns)),
      0));
  out->columns = std::move(columns);
  return out;
}

// The refusals need only the syntax tree and come before any planning, so a query of an
// unsupported shape gets a message about that shape and not some error from planning one of its
// parts.
Result<CteEnvironment, PlannerError> plan_recursive(const Planner& planner,
                                                    const ast::WithClause& with,
                                                    const CteEnvironment& ctes,
                                                    const StatementContext& context) {
  if (with.ctes.size() != 1) {
    return unexpected(cte_refusal(
        "recursive WITH containing anything other than exactly one common table expression",
        with.span));
  }
  const ast::CommonTableExpr& cte = with.ctes[0];
  MORVEL_TRY_VOID(first_repeated_column(cte, cte.columns));
  // The left side of the UNION is this block itself and the right side hangs off its single set
  // operation, so both must be plain SELECTs.
  const auto* block = std::get_if<ast::Select>(&cte.query->value);
  if (block == nullptr) {
    return unexpected(
        cte_refusal("recursive common table expression whose outer body is not SELECT", cte.span));
  }
  if (block->set_operations.size() != 1) {
    return unexpected(cte_refusal(
        "recursive common table expression without exactly one UNION or UNION ALL", cte.span));
  }
  if (!block->order_by.empty() || block->limit || block->offset || block->limit_with_ties) {
    return unexpected(
        cte_refusal("ORDER BY, LIMIT, OFFSET, or FETCH inside a recursive common table expression",
                    block->span));
  }
  const ast::SetOperation& op = block->set_operations[0];
  if (op.op != ast::SetOperator::Union) {
    return unexpected(cte_refusal(
        "recursive common table expression using an operator other than UNION or UNION ALL",
        op.span));
  }
  // The anchor is planned before the name is bound to anything recursive, so a reference here
  // could not mean the expression itself.
  if (count_direct_references(block->from, cte.name) != 0) {
    return unexpected(cte_refusal(
        "recursive common table expression without an anchor term that does not reference "
        "itself",
        block->span));
  }
  const auto* term = std::get_if<ast::Select>(&op.right->value);
  if (term == nullptr) {
    return unexpected(cte_refusal(
        "recursive common table expression whose recursive term is not SELECT", op.span));
  }
  if (select_contains_subquery(*term)) {
    return unexpected(cte_refusal("subquery in a recursive term", term->span));
  }
  // The first count covers the whole term and the second only its FROM. Requiring 1 from both puts
  // the single self-reference directly in FROM; joining the expression to itself counts 2 and is
  // refused.
  if (count_select_references(*term, cte.name) != 1 ||
      count_direct_references(term->from, cte.name) != 1) {
    return unexpected(
        cte_refusal("recursive term without exactly one direct self-reference", term->span));
  }
  if (term->with || !term->set_operations.empty()) {
    return unexpected(cte_refusal("nested WITH or set operation in a recursive term", term->span));
  }

  // The anchor: the block without its WITH clause and its set operation.
  PlannedRelation anchor = MORVEL_TRY(plan_select_core_only(planner, *block, ctes, context));
  // Column names must be settled before the term is planned, since the term refers to them.
  // Declared names replace the anchor's; otherwise the anchor's own names have to be distinct.
  if (!cte.columns.empty()) {
    MORVEL_TRY_VOID(take_declared_names(cte, anchor.columns));
  } else {
    std::vector<std::string> names;
    for (const auto& c : anchor.columns) names.push_back(c.name);
    MORVEL_TRY_VOID(first_repeated_column(cte, names));
  }

  // Only the recursive term sees this copy. In it the name stands for a RecursiveReference leaf,
  // replacing an outer expression of the same name.
  CteEnvironment working = ctes;
  LogicalPlan reference;
  reference.value = LogicalPlan::RecursiveReference{cte.name, anchor.columns};
  working.insert_or_assign(cte.name, entry(std::move(reference), anchor.columns, cte.name));
  PlannedRelation recursive = MORVEL_TRY(plan_query(planner, *term, {}, working, context));
  // The sizes are compared first because the loop below indexes both column lists.
  if (recursive.columns.size() != anchor.columns.size()) {
    return unexpected(PlannerError::SetOperationColumnCountMismatch{
        anchor.columns.size(), recursive.columns.size(), op.span.start.line, op.span.start.column});
  }
  for (size_t i = 0; i < anchor.columns.size(); ++i) {
    // Types must be equal; nothing is widened as it is for VALUES. An INTEGER anchor with a BIGINT
    // term is refused, and the query has to cast one side.
    if (!(anchor.columns[i].data_type == recursive.columns[i].data_type)) {
      return unexpected(
          PlannerError::type_mismatch(std::string(anchor.columns[i].data_type.type_name()),
                                      std::string(recursive.columns[i].data_type.type_name()),
                                      op.span.start.line, op.span.start.column));
    }
  }
  LogicalPlan plan;
  // The node gets a copy of the anchor's columns because they are moved into the environment entry
  // afterwards. `op.all` tells UNION ALL from UNION.
  plan.value = LogicalPlan::RecursiveCte{cte.name,
                                         LogicalPlanBox(std::move(anchor.plan)),
                                         LogicalPlanBox(std::move(recursive.plan)),
                                         op.all,
                                         anchor.columns,
                                         RecursiveCteLimits{1000, 100000}};
  // Starting again from `ctes` and not from `working` keeps the placeholder leaf out of the rest
  // of the query, which sees the finished RecursiveCte plan under that name.
  CteEnvironment out = ctes;
  out.insert_or_assign(cte.name, entry(std::move(plan), std::move(anchor.columns), cte.name));
  return out;
}

}  // namespace

// The RECURSIVE keyword alone does not lead to plan_recursive: without a cycle such a clause is
// planned like an ordinary one and may hold several expressions. Repeated names are refused before
// either path is chosen.
Result<CteEnvironment, PlannerError> validate_recursive_cte(const Planner& planner,
                                                            const ast::WithClause* with,
                                                            const CteEnvironment& ctes,
                                                            const StatementContext& context) {
  if (with == nullptr) return ctes;
  std::unordered_set<std::string_view> names;
  for (const auto& cte : with->ctes) {
    if (!names.insert(cte.name).second) {
      return unexpected(PlannerError::InvalidExpression{
          fmt::format("common table expression '{}' is defined more than once", cte.name)});
    }
  }
  if (with->recursive && cte_graph_has_cycle(with->ctes)) {
    return plan_recursive(planner, *with, ctes, context);
  }
  CteEnvironment out = ctes;
  // Each body is planned against `out` as it stands, so it sees the expressions before it but
  // neither itself nor later ones. With a, then b, the body of b can read a, not the reverse.
  for (const auto& cte : with->ctes) {
    PlannedRelation body = MORVEL_TRY(plan_query_body_of(planner, *cte.query, {}, out, context));
    MORVEL_TRY_VOID(take_declared_names(cte, body.columns));
    // Assigning replaces an outer expression of the same name from here on. The body just planned
    // could still read the outer one, because the replacement comes after it.
    out.insert_or_assign(cte.name, entry(std::move(body.plan), std::move(body.columns), cte.name));
  }
  return out;
}

}  // namespace morvel::sql
