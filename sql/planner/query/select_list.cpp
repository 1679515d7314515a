/*
 * Types the items of a SELECT list and reads the result back as names and types. A lone `*`
 * becomes a list of visible column names without any type checking; other lists go item by item
 * into typed columns that carry positions in the FROM row. The DISTINCT path runs the same
 * expansion, then rewrites a name list as column references. Deriving output columns accepts both
 * forms, and the last step copies a projection onto the scan under a chain of filters.
 */
#include "sql/planner/query/select_list.h"

#include <fmt/format.h>

#include "common/error_variant.h"
#include "sql/planner/planner.h"
#include "sql/planner/relation_metadata.h"

namespace morvel::sql {
namespace {

// The reference index is the position in the whole FROM row, not in the table: the column at i = 1
// of a relation with offset 3 gets index 4. Hidden names are not consulted here, so `t.*` still
// shows a join column that a lone `*` leaves out.
void expand_relation(const ScopeRelation& r, ast::Span span, std::vector<ProjectedColumn>& out) {
  const auto& cols = r.table->columns;
  for (size_t i = 0; i < cols.size(); ++i) {
    TypedExpr e;
    e.kind.value = TypedExprKind::ColumnRef{r.table->name, cols[i].name, r.column_offset + i};
    e.resolved_type = cols[i].data_type;
    e.span = span;
    out.push_back(ProjectedColumn{std::move(e), std::nullopt});
  }
}

bool is_lone_star(const std::vector<ast::SelectItem>& items) {
  return items.size() == 1 && std::holds_alternative<ast::SelectItem::Wildcard>(items[0].value);
}

}  // namespace

// Hiding depends on position as well as name. A relation with offset 2 and three columns covers
// positions 2 to 4, so its hidden name `id` drops an `id` at position 2 but leaves one at position
// 0, which belongs to another relation.
std::vector<std::string> visible_wildcard_columns(const std::vector<ColumnMetadata>& from_columns,
                                                  Scope block_scope) {
  std::vector<std::string> out;
  for (size_t p = 0; p < from_columns.size(); ++p) {
    bool hidden = false;
    for (const auto& r : block_scope) {
      if (r.hidden_names.empty() || p < r.column_offset ||
          p >= r.column_offset + r.table->columns.size()) {
        continue;
      }
      if (r.hidden_names.contains(from_columns[p].name)) {
        hidden = true;
        break;
      }
    }
    if (!hidden) out.push_back(from_columns[p].name);
  }
  return out;
}

Result<Projection, PlannerError> expand_wildcard(const Planner& planner,
                                                 const std::vector<ast::SelectItem>& items,
                                                 const std::vector<ColumnMetadata>& from_columns,
                                                 Scope block_scope,
                                                 const SubqueryPlanner& subqueries) {
  if (is_lone_star(items)) {
    return Projection::all(visible_wildcard_columns(from_columns, block_scope));
  }
  std::vector<ProjectedColumn> out;
  for (const auto& item : items) {
    if (const auto* w = std::get_if<ast::SelectItem::Wildcard>(&item.value)) {
      // The block's own relations only: an enclosing query's columns are not this block's rows.
      for (const auto& r : block_scope) {
        if (r.depth == 0) expand_relation(r, w->span, out);
      }
    } else if (const auto* q = std::get_if<ast::SelectItem::QualifiedWildcard>(&item.value)) {
      const ScopeRelation* found = nullptr;
      std::vector<std::string> names;
      // The search goes on after the first match so that a second relation of the same name is
      // noticed. `names` gets one entry per match and doubles as the counter and the candidate
      // list of the error.
      for (const auto& r : block_scope) {
        if (r.table->name != q->table) continue;
        if (found == nullptr) found = &r;
        names.push_back(r.table->name);
      }
      if (found == nullptr) {
        return unexpected(PlannerError::InvalidExpression{
            fmt::format("table '{}' is not available for wildcard projection", q->table)});
      }
      if (names.size() > 1) {
        return unexpected(PlannerError::AmbiguousColumn{q->table, std::move(names),
                                                        q->span.start.line, q->span.start.column});
      }
      expand_relation(*found, q->span, out);
    } else {
      // The first item that fails to type ends the expansion, and the columns gathered so far are
      // dropped with it.
      const auto& e = std::get<ast::SelectItem::Expr>(item.value);
      TypedExpr typed =
          MORVEL_TRY(planner.type_checker().check_expr(e.expr, block_scope, subqueries));
      out.push_back(ProjectedColumn{std::move(typed), e.alias});
    }
  }
  return Projection::of(std::move(out));
}

Result<std::vector<ProjectedColumn>, PlannerError> plan_distinct_projection(
    const Planner& planner, const std::vector<ast::SelectItem>& items,
    const std::vector<ColumnMetadata>& from_columns, Scope block_scope,
    const SubqueryPlanner& subqueries) {
  Projection p = MORVEL_TRY(expand_wildcard(planner, items, from_columns, block_scope, subqueries));
  if (auto* cols = std::get_if<Projection::Columns>(&p.value)) return std::move(cols->columns);
  std::vector<ProjectedColumn> out;
  const auto visible = visible_wildcard_columns(from_columns, block_scope);
  size_t v = 0;
  // Both lists keep FROM order, so one pass pairs names with positions. For columns id, a, id, b
  // with the second id hidden, visible is id, a, b and the references get indexes 0, 1 and 3. `v`
  // moves only on a match.
  for (size_t i = 0; i < from_columns.size() && v < visible.size(); ++i) {
    if (from_columns[i].name != visible[v]) continue;
    TypedExpr e;
    e.kind.value =
        TypedExprKind::ColumnRef{std::string(kLiteralTableName), from_columns[i].name, i};
    e.resolved_type = from_columns[i].data_type;
    out.push_back(ProjectedColumn{std::move(e), std::nullopt});
    ++v;
  }
  return out;
}

std::vector<TypedExpr> projection_expressions(const std::vector<ProjectedColumn>& items) {
  std::vector<TypedExpr> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(i.expr);
  return out;
}

std::vector<ColumnMetadata> projection_output_columns(const Projection& projection,
                                                      const std::vector<ColumnMetadata>& visible) {
  std::vector<ColumnMetadata> out;
  if (const auto* all = projection.as_all()) {
    for (size_t i = 0; i < all->columns.size(); ++i) {
      ColumnMetadata c;
      c.name = all->columns[i];
      // Equal sizes mean nothing was hidden, so types are taken by position; two columns both
      // named `id` then keep their own types. With differing sizes the name decides and the first
      // match wins. A name found nowhere keeps the default type.
      if (all->columns.size() == visible.size()) {
        c.data_type = visible[i].data_type;
      } else {
        for (const auto& v : visible) {
          if (v.name == c.name) {
            c.data_type = v.data_type;
            break;
          }
        }
      }
      out.push_back(std::move(c));
    }
    return out;
  }
  const auto& items = projection.as_columns()->columns;
  for (size_t i = 0; i < items.size(); ++i) {
    ColumnMetadata c;
    c.data_type = items[i].expr.resolved_type;
    if (items[i].alias) {
      c.name = *items[i].alias;
    } else if (const auto* ref = items[i].expr.as<TypedExprKind::ColumnRef>()) {
      c.name = ref->column;
    } else if (const auto* call = items[i].expr.as<TypedExprKind::FunctionCall>();
               call != nullptr && call->name == "coalesce" && !call->args.empty()) {
      // coalesce(a.id, b.id) is named `id`, since its arguments are all references to one column
      // name. A single argument of another form or name, as in coalesce(a.id, 0) at position 2,
      // gives `col_2`. An alias has already taken precedence above.
      const auto* first = call->args[0].as<TypedExprKind::ColumnRef>();
      bool same = first != nullptr;
      for (const auto& a : call->args) {
        const auto* r = a.as<TypedExprKind::ColumnRef>();
        same = same && r != nullptr && r->column == first->column;
      }
      c.name = same ? first->column : fmt::format("col_{}", i);
    } else {
      c.name = fmt::format("col_{}", i);
    }
    out.push_back(std::move(c));
  }
  return out;
}

void set_scan_projection(LogicalPlan& plan, const Projection& projection) {
  // The walk edits the plan in place, so the filters above the scan stay as they are.
  LogicalPlan* node = &plan;
  while (auto* f = node->as<LogicalPlan::Filter>()) node = &f->input.get_mut();
  if (auto* scan = node->as<LogicalPlan::Scan>()) scan->projection = projection;
}

}  // namespace morvel::sql
