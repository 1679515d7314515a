/*
 * Walks parsed queries to answer three questions: how often a table name is referenced, whether a
 * list of CTEs refers to itself in a circle, and whether a subquery occurs anywhere. The reference
 * counts follow FROM items, set operation branches and WITH bodies, and do not look inside
 * expressions. The cycle test builds its graph from those counts. The subquery tests cover
 * expressions as well and stop at the first hit.
 */
#include "sql/planner/query/cte_shape.h"

#include "common/error_variant.h"
#include "sql/planner/expr_walkers.h"

namespace morvel::sql {
namespace {

// Adds up both sides of a join and goes into derived tables through count_query_references, so the
// two functions recurse into each other. For t JOIN (SELECT * FROM t) the count of t is 2, where
// count_direct_item gives 1.
uint64_t count_from_item(const ast::FromItem& item, std::string_view name) {
  using F = ast::FromItem;
  return std::visit(Overload{
                        [&](const F::Table& t) -> uint64_t { return t.name == name ? 1 : 0; },
                        [&](const F::Join& j) -> uint64_t {
                          return count_from_item(*j.left, name) + count_from_item(*j.right, name);
                        },
                        [&](const F::Derived& d) -> uint64_t {
                          return count_query_references(*d.subquery, name);
                        },
                        [](const F::Function&) -> uint64_t { return 0; },
                    },
                    item.value);
}

// Follows joins only: a derived table or a function falls through to 0, whatever it contains.
uint64_t count_direct_item(const ast::FromItem& item, std::string_view name) {
  if (const auto* t = std::get_if<ast::FromItem::Table>(&item.value)) return t->name == name;
  if (const auto* j = std::get_if<ast::FromItem::Join>(&item.value)) {
    return count_direct_item(*j->left, name) + count_direct_item(*j->right, name);
  }
  return 0;
}

// Covers what a SELECT and a VALUES body share. The first branch of a set operation is the body
// itself, so only the right-hand branches are listed in ops.
uint64_t count_tail(const std::vector<ast::SetOperation>& ops,
                    const ast::Box<ast::WithClause>& with, std::string_view name) {
  uint64_t n = 0;
  for (const auto& op : ops) n += count_query_references(*op.right, name);
  if (with) {
    for (const auto& cte : with->ctes) n += count_query_references(*cte.query, name);
  }
  return n;
}

bool box_has_subquery(const ast::Box<ast::Expr>& e) { return e && expr_contains_subquery(*e); }

bool body_has_subquery(const ast::QueryBody& q) {
  if (const auto* s = std::get_if<ast::Select>(&q.value)) return select_contains_subquery(*s);
  return values_contains_subquery(std::get<ast::Values>(q.value));
}

// A set operation or a WITH clause does not count as a subquery by itself; one must occur inside a
// branch or a CTE body.
bool tail_has_subquery(const std::vector<ast::SetOperation>& ops,
                       const std::vector<ast::OrderByExpr>& order_by,
                       const ast::Box<ast::Expr>& limit, const ast::Box<ast::Expr>& offset,
                       const ast::Box<ast::WithClause>& with) {
  for (const auto& op : ops) {
    if (body_has_subquery(*op.right)) return true;
  }
  for (const auto& o : order_by) {
    if (expr_contains_subquery(o.expr)) return true;
  }
  if (box_has_subquery(limit) || box_has_subquery(offset)) return true;
  if (with) {
    for (const auto& cte : with->ctes) {
      if (body_has_subquery(*cte.query)) return true;
    }
  }
  return false;
}

}  // namespace

uint64_t count_select_references(const ast::Select& select, std::string_view name) {
  uint64_t n = 0;
  for (const auto& item : select.from) n += count_from_item(item, name);
  return n + count_tail(select.set_operations, select.with, name);
}

uint64_t count_query_references(const ast::QueryBody& query, std::string_view name) {
  if (const auto* s = std::get_if<ast::Select>(&query.value)) {
    return count_select_references(*s, name);
  }
  const auto& v = std::get<ast::Values>(query.value);
  return count_tail(v.set_operations, v.with, name);
}

uint64_t count_direct_references(const std::vector<ast::FromItem>& from, std::string_view name) {
  uint64_t n = 0;
  for (const auto& item : from) n += count_direct_item(item, name);
  return n;
}

// An edge runs from i to j when the body of CTE i references the name of CTE j. A CTE that
// references itself has an edge to itself and so counts as a cycle; an empty list has none.
bool cte_graph_has_cycle(const std::vector<ast::CommonTableExpr>& ctes) {
  const size_t n = ctes.size();
  std::vector<std::vector<size_t>> next(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (count_query_references(*ctes[i].query, ctes[j].name) > 0) next[i].push_back(j);
    }
  }
  enum Mark : uint8_t { Unvisited, OnPath, Done };
  std::vector<Mark> mark(n, Unvisited);
  // Depth-first with an explicit stack of (position, next successor to try).
  std::vector<std::pair<size_t, size_t>> stack;
  for (size_t start = 0; start < n; ++start) {
    if (mark[start] != Unvisited) continue;
    mark[start] = OnPath;
    stack.push_back({start, 0});
    while (!stack.empty()) {
      // Both names refer into the top stack entry, so k++ below is remembered when the walk
      // returns to this node. They must not be used after pop_back or push_back, which can
      // invalidate them.
      auto& [at, k] = stack.back();
      if (k == next[at].size()) {
        mark[at] = Done;
        stack.pop_back();
        continue;
      }
      const size_t to = next[at][k++];
      // Only a node still on the current path closes a cycle. If a references b and c, and both
      // reference d, then d is Done by the time c reaches it and is passed over.
      if (mark[to] == OnPath) return true;
      if (mark[to] == Unvisited) {
        mark[to] = OnPath;
        stack.push_back({to, 0});
      }
    }
  }
  return false;
}

bool from_item_contains_subquery(const ast::FromItem& item) {
  using F = ast::FromItem;
  // A derived table or a function item answers true by itself, without a look at its contents; a
  // join also has its condition searched.
  return std::visit(Overload{
                        [](const F::Table&) { return false; },
                        [](const F::Derived&) { return true; },
                        [](const F::Function&) { return true; },
                        [](const F::Join& j) {
                          return from_item_contains_subquery(*j.left) ||
                                 from_item_contains_subquery(*j.right) ||
                                 box_has_subquery(j.condition);
                        },
                    },
                    item.value);
}

bool select_contains_subquery(const ast::Select& s) {
  for (const auto& item : s.projection) {
    // Items of another kind than Expr give null here and are skipped.
    const auto* e = std::get_if<ast::SelectItem::Expr>(&item.value);
    if (e != nullptr && expr_contains_subquery(e->expr)) return true;
  }
  for (const auto& item : s.from) {
    if (from_item_contains_subquery(item)) return true;
  }
  if (box_has_subquery(s.selection)) return true;
  if (s.group_by) {
    for (const auto& g : *s.group_by) {
      for (const auto& e : g.expressions()) {
        if (expr_contains_subquery(e)) return true;
      }
    }
  }
  if (box_has_subquery(s.having)) return true;
  return tail_has_subquery(s.set_operations, s.order_by, s.limit, s.offset, s.with);
}

bool values_contains_subquery(const ast::Values& v) {
  for (const auto& row : v.rows) {
    for (const auto& e : row) {
      if (expr_contains_subquery(e)) return true;
    }
  }
  return tail_has_subquery(v.set_operations, v.order_by, v.limit, v.offset, v.with);
}

}  // namespace morvel::sql
