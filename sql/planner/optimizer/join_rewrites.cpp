/*
 * Moves the conjuncts of filters and join conditions to the lowest place in a chain of inner and
 * cross joins where they can run, and records an order for joining the chain's inputs.
 * rewrite_joins walks the plan with an explicit stack, hands each chain to rewrite_chain, then
 * goes on into the chain's inputs. The order is kept on the chain's outermost join as indexes into
 * its inputs as written; chain_inputs_in_join_order checks and resolves them, and show_join_order
 * rebuilds the tree from the result. The only shared state is a process-wide switch that turns the
 * rewriting off.
 */
#include "sql/planner/optimizer/join_rewrites.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "sql/planner/optimizer/conjuncts.h"
#include "sql/planner/optimizer/row_order.h"

namespace morvel::sql {
namespace {

using Kind = LogicalPlan::Kind;
using JT = ast::JoinType;

bool rewrites_from_environment() {
  const char* v = std::getenv("MORVEL_PLAN_REWRITES");
  // Only the exact text "0" turns the rewrites off; an unset variable or other text leaves them
  // on.
  return v == nullptr || std::strcmp(v, "0") != 0;
}

std::atomic<bool>& rewrites_switch() {
  // The environment is read once, on the first call, and later changes to it go unseen.
  // Initialization of a local static is thread-safe, so concurrent first callers are fine.
  static std::atomic<bool> on{rewrites_from_environment()};
  return on;
}

// Outer joins are left out because they null-extend unmatched rows, so moving a condition across
// one could change the result. Such a join becomes an input of the chain instead.
bool chain_join(const LogicalPlan& plan) {
  const auto* join = plan.as<LogicalPlan::Join>();
  return join && (join->join_type == JT::Inner || join->join_type == JT::Cross);
}

// One input of a chain and where its values start in the chain's row.
struct ChainLeaf {
  // Points into the plan tree, which keeps ownership, so the node must stay at this address while
  // the chain is in use.
  LogicalPlan* plan;
  size_t offset;
  size_t width;
};

// One join of a chain: where its row starts and which leaves it covers.
struct ChainJoin {
  LogicalPlan::Join* join;
  size_t offset;
  // The leaves form the half-open range [first_leaf, end_leaf), which works because leaves are
  // collected left to right.
  size_t first_leaf;
  size_t end_leaf;
};

struct Chain {
  std::vector<ChainLeaf> leaves;
  std::vector<ChainJoin> joins;  // outermost first
};

// Collects the inner and cross joins under `plan` (itself one) and their inputs; false when an
// input's width is unknown.
bool flatten_join_chain(LogicalPlan& plan, size_t offset, const TableWidth& width, Chain& chain,
                        size_t& out_width) {
  if (!chain_join(plan)) {
    std::optional<size_t> w = plan_row_width(plan, width);
    if (!w) return false;
    chain.leaves.push_back(ChainLeaf{&plan, offset, *w});
    out_width = *w;
    return true;
  }
  auto& join = *plan.as<LogicalPlan::Join>();
  // An index rather than a reference, because the recursive calls append to chain.joins and may
  // reallocate it.
  const size_t at = chain.joins.size();
  chain.joins.push_back(ChainJoin{&join, offset, chain.leaves.size(), 0});
  size_t lw = 0;
  size_t rw = 0;
  // Left goes first, as its width is where the right side starts. For (A JOIN B) JOIN C with
  // widths 2, 3 and 4 the leaves start at 0, 2 and 5, the outer join covers leaves 0 to 2, the
  // inner one 0 to 1, and the total is 9.
  if (!flatten_join_chain(join.left.get_mut(), offset, width, chain, lw)) return false;
  if (!flatten_join_chain(join.right.get_mut(), offset + lw, width, chain, rw)) return false;
  chain.joins[at].end_leaf = chain.leaves.size();
  out_width = lw + rw;
  return true;
}

// The leaf whose values hold chain column `column` (which is below the chain's width).
size_t leaf_of(const Chain& chain, uint64_t column) {
  for (size_t i = 0; i < chain.leaves.size(); ++i) {
    const ChainLeaf& leaf = chain.leaves[i];
    if (column >= leaf.offset && column < leaf.offset + leaf.width) return i;
  }
  return chain.leaves.size() - 1;
}

// Puts `conjuncts` into a filter straight over `leaf` (into its predicate when it is a filter).
void filter_leaf(LogicalPlan& leaf, std::vector<TypedExpr> conjuncts) {
  if (auto* filter = leaf.as<LogicalPlan::Filter>()) {
    // The existing predicate goes in front, so its conjuncts stay ahead of the new ones.
    conjuncts.insert(conjuncts.begin(), std::move(filter->predicate));
    filter->predicate = join_conjuncts(std::move(conjuncts));
    return;
  }
  // The node is moved out and a filter built at the same address, so the parent's box and the
  // chain's pointer to this leaf still hold.
  LogicalPlan input = std::move(leaf);
  leaf = LogicalPlan{
      LogicalPlan::Filter{LogicalPlanBox(std::move(input)), join_conjuncts(std::move(conjuncts))}};
}

// Redistributes the conjuncts of `where` (the predicate of a filter straight over the chain, or
// none) and of the chain's join conditions. Returns what stays in the filter.
std::vector<TypedExpr> rewrite_chain(LogicalPlan& top, std::vector<TypedExpr> where,
                                     const TableWidth& width, const TableRows& rows) {
  Chain chain;
  size_t total = 0;
  // An unknown width means columns cannot be matched to leaves. Nothing has been moved at this
  // point, so the caller gets its conjuncts back whole.
  if (!flatten_join_chain(top, 0, width, chain, total)) return where;
  std::vector<std::vector<TypedExpr>> at_leaf(chain.leaves.size());
  std::vector<std::vector<TypedExpr>> at_join(chain.joins.size());
  std::vector<TypedExpr> kept;
  const size_t n = chain.leaves.size();
  std::vector<std::vector<bool>> linked(n, std::vector<bool>(n, false));
  // Only join conditions can clear this. An unmovable WHERE conjunct stays in the filter above the
  // chain and does not prevent reordering below it.
  bool all_movable = true;
  // `origin`: the join the conjunct came from, or none for WHERE; `global` is in chain numbers.
  auto place = [&](TypedExpr global, std::optional<size_t> origin) {
    std::set<uint64_t> cols;
    collect_column_numbers(global, cols);
    // A predicate that reads no column, such as 1 = 0, has no leaf to go to and stays put like an
    // unmovable one. The bound on the highest column keeps leaf_of within the chain.
    const bool movable = movable_predicate(global) && !cols.empty() && *cols.rbegin() < total;
    if (!movable) {
      if (origin) all_movable = false;
      if (!origin) {
        kept.push_back(std::move(global));
        return;
      }
      // Undoes the shift to chain numbering done before place() was called, so the conjunct
      // returns to its own join unchanged.
      shift_column_numbers(global, -static_cast<int64_t>(chain.joins[*origin].offset));
      at_join[*origin].push_back(std::move(global));
      return;
    }
    // Leaves are in offset order, so the lowest and highest column bracket all others. With widths
    // 2, 3 and 4, columns 3 and 4 both fall in leaf 1, and the conjunct moves there renumbered to
    // 1 and 2.
    const size_t lo = leaf_of(chain, *cols.begin());
    const size_t hi = leaf_of(chain, *cols.rbegin());
    if (lo == hi) {
      shift_column_numbers(global, -static_cast<int64_t>(chain.leaves[lo].offset));
      at_leaf[lo].push_back(std::move(global));
      return;
    }
    if (uint64_t a = 0, b = 0; column_equality(global, a, b)) {
      // Set in both directions, as choose_join_order looks a pair up from either side.
      linked[leaf_of(chain, a)][leaf_of(chain, b)] = linked[leaf_of(chain, b)][leaf_of(chain, a)] =
          true;
    }
    // The innermost join that covers both ends (joins are listed outermost first).
    size_t best = 0;
    // Joins that cover the same two leaves are nested in one another, so the last match is the
    // innermost. Join 0 covers the whole chain, which makes it a valid start.
    for (size_t j = 0; j < chain.joins.size(); ++j) {
      if (chain.joins[j].first_leaf <= lo && hi < chain.joins[j].end_leaf) best = j;
    }
    shift_column_numbers(global, -static_cast<int64_t>(chain.joins[best].offset));
    at_join[best].push_back(std::move(global));
  };
  for (size_t j = 0; j < chain.joins.size(); ++j) {
    LogicalPlan::Join& join = *chain.joins[j].join;
    if (!join.condition) continue;
    TypedExpr condition = std::move(*join.condition);
    // Cleared here and filled again below only if conjuncts land on this join, so an inner join
    // may end up with no condition.
    join.condition = TypedExprBox();
    for (TypedExpr& c : split_conjuncts(std::move(condition))) {
      shift_column_numbers(c, static_cast<int64_t>(chain.joins[j].offset));
      place(std::move(c), j);
    }
  }
  for (TypedExpr& c : where) place(std::move(c), std::nullopt);
  for (size_t j = 0; j < chain.joins.size(); ++j) {
    if (at_join[j].empty()) continue;
    LogicalPlan::Join& join = *chain.joins[j].join;
    join.condition = TypedExprBox(join_conjuncts(std::move(at_join[j])));
    // A cross join that received a condition has to become an inner join for the condition to
    // belong to it.
    if (join.join_type == JT::Cross) join.join_type = JT::Inner;
  }
  for (size_t i = 0; i < chain.leaves.size(); ++i) {
    if (!at_leaf[i].empty()) filter_leaf(*chain.leaves[i].plan, std::move(at_leaf[i]));
  }
  // A chain of three inputs or more runs as one operator (when every condition in it may
  // move), which joins its inputs in the order chosen here. So does a join of two whose right
  // input an equality joins and is estimated to be more than twice the left's size: the
  // operator then probes with the right input's rows rather than build over them.
  if (n >= 2 && all_movable) {
    std::vector<double> sizes(n);
    // Runs after the leaf filters are in place so that they count: a 10,000-row table that just
    // received `c = 5` is sized at 1,000.
    for (size_t i = 0; i < n; ++i) sizes[i] = estimate_plan_rows(*chain.leaves[i].plan, rows);
    if (n >= 3) {
      chain.joins[0].join->join_order = choose_join_order(sizes, linked);
    } else if (linked[0][1] && sizes[1] > 2 * sizes[0]) {
      // Sizes 100 and 250 with an equality between them swap the inputs; 100 and 200 do not, since
      // the test is strict.
      chain.joins[0].join->join_order = {1, 0};
    }
  }
  return kept;
}

}  // namespace

void push_plan_children(LogicalPlan& plan, std::vector<LogicalPlan*>& stack) {
  auto push = [&](LogicalPlanBox& b) {
    // Unset children are skipped, so callers can dereference whatever is on the stack.
    if (b) stack.push_back(&b.get_mut());
  };
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, LogicalPlan::Join> ||
                      std::is_same_v<N, LogicalPlan::LateralJoin> ||
                      std::is_same_v<N, LogicalPlan::SetOperation>) {
          push(n.left);
          push(n.right);
        } else if constexpr (std::is_same_v<N, LogicalPlan::RecursiveCte>) {
          push(n.anchor);
          push(n.recursive_term);
        } else if constexpr (std::is_same_v<N, LogicalPlan::InsertSelect>) {
          push(n.source);
        } else if constexpr (std::is_same_v<N, LogicalPlan::Copy>) {
          push(n.query);
        } else if constexpr (requires { n.input; }) {
          // Catches the other node types that have a member called input, so a new single-input
          // node is walked without a change here. A node with several children needs its own
          // branch above.
          push(n.input);
        }
      },
      plan.value);
}

// Relaxed order is enough because the flag guards no other data.
bool plan_rewrites_enabled() { return rewrites_switch().load(std::memory_order_relaxed); }

void set_plan_rewrites_enabled(bool enabled) {
  rewrites_switch().store(enabled, std::memory_order_relaxed);
}

// Follows single-input nodes down in a loop until one fixes the width, and recurses only for the
// two sides of a join.
std::optional<size_t> plan_row_width(const LogicalPlan& plan, const TableWidth& width) {
  const LogicalPlan* at = &plan;
  size_t extra = 0;
  while (true) {
    switch (at->kind()) {
      case Kind::Filter:
        at = &at->as<LogicalPlan::Filter>()->input.get();
        continue;
      case Kind::Sort:
        at = &at->as<LogicalPlan::Sort>()->input.get();
        continue;
      case Kind::DistinctOn:
        at = &at->as<LogicalPlan::DistinctOn>()->input.get();
        continue;
      case Kind::Limit:
        at = &at->as<LogicalPlan::Limit>()->input.get();
        continue;
      case Kind::Window: {
        const auto* w = at->as<LogicalPlan::Window>();
        // Each window adds a column to the row: two windows over a filter over a 5-column scan
        // give 7.
        extra += w->windows.size();
        at = &w->input.get();
        continue;
      }
      case Kind::Scan: {
        const auto* scan = at->as<LogicalPlan::Scan>();
        // This scan contributes no columns, so only window columns found above it count.
        if (scan->table == "__literal__") return extra;
        std::optional<size_t> w = width(scan->table);
        if (!w) return std::nullopt;
        return *w + extra;
      }
      case Kind::Project: {
        const Projection& p = at->as<LogicalPlan::Project>()->projection;
        if (const auto* all = p.as_all()) return all->columns.size() + extra;
        return p.as_columns()->columns.size() + extra;
      }
      case Kind::Values:
        return at->as<LogicalPlan::Values>()->schema.size() + extra;
      case Kind::TableFunction:
        return at->as<LogicalPlan::TableFunction>()->schema.size() + extra;
      case Kind::RecursiveReference:
        return at->as<LogicalPlan::RecursiveReference>()->schema.size() + extra;
      case Kind::RecursiveCte:
        return at->as<LogicalPlan::RecursiveCte>()->schema.size() + extra;
      case Kind::Join: {
        const auto* j = at->as<LogicalPlan::Join>();
        std::optional<size_t> l = plan_row_width(j->left.get(), width);
        std::optional<size_t> r = l ? plan_row_width(j->right.get(), width) : std::nullopt;
        if (!r) return std::nullopt;
        return *l + *r + extra;
      }
      case Kind::LateralJoin: {
        const auto* j = at->as<LogicalPlan::LateralJoin>();
        std::optional<size_t> l = plan_row_width(j->left.get(), width);
        if (!l) return std::nullopt;
        return *l + j->right_schema.size() + extra;
      }
      default:
        // Without a known width, flatten_join_chain fails and the chain above this node is left as
        // written.
        return std::nullopt;
    }
  }
}

void rewrite_joins(LogicalPlan& root, const TableWidth& width, const TableRows& rows) {
  if (!plan_rewrites_enabled()) return;
  std::vector<LogicalPlan*> stack{&root};
  while (!stack.empty()) {
    LogicalPlan& plan = *stack.back();
    stack.pop_back();
    LogicalPlan* chain_top = nullptr;
    if (auto* filter = plan.as<LogicalPlan::Filter>(); filter && chain_join(filter->input.get())) {
      std::vector<TypedExpr> kept = rewrite_chain(
          filter->input.get_mut(), split_conjuncts(std::move(filter->predicate)), width, rows);
      if (kept.empty()) {
        // Moved through a local because the filter being overwritten owns this input; assigning
        // directly would destroy the source during the assignment.
        LogicalPlan input = std::move(filter->input.get_mut());
        plan = std::move(input);
        chain_top = &plan;
      } else {
        // Also restores the full predicate when the chain could not be flattened, since it was
        // moved out for the call.
        filter->predicate = join_conjuncts(std::move(kept));
        chain_top = &filter->input.get_mut();
      }
    } else if (chain_join(plan)) {
      // The result can be dropped: with no WHERE conjuncts passed in, nothing is kept.
      rewrite_chain(plan, {}, width, rows);
      chain_top = &plan;
    }
    if (!chain_top) {
      push_plan_children(plan, stack);
      continue;
    }
    // Past the chain's joins, into its inputs.
    std::vector<LogicalPlan*> joins{chain_top};
    // The chain's inner joins stay off the main stack. There they would be taken for chains of
    // their own and be given their own join_order.
    while (!joins.empty()) {
      LogicalPlan& j = *joins.back();
      joins.pop_back();
      auto& join = *j.as<LogicalPlan::Join>();
      for (LogicalPlanBox* side : {&join.left, &join.right}) {
        LogicalPlan& child = side->get_mut();
        if (chain_join(child)) {
          joins.push_back(&child);
        } else {
          stack.push_back(&child);
        }
      }
    }
  }
  // Runs once the walk is over, so it sees the plan with its final conditions and join orders.
  mark_unordered_joins(root);
}

void show_join_order(LogicalPlan& root) {
  std::vector<LogicalPlan*> stack{&root};
  while (!stack.empty()) {
    LogicalPlan& plan = *stack.back();
    stack.pop_back();
    // Empty when this node has no usable join order; the walk then simply continues into its
    // children.
    const std::vector<const LogicalPlan*> ordered = chain_inputs_in_join_order(plan);
    if (ordered.empty()) {
      push_plan_children(plan, stack);
      continue;
    }
    std::vector<LogicalPlan> inputs;
    inputs.reserve(ordered.size());
    for (const LogicalPlan* input : ordered) {
      // Leaves the old joins with moved-from inputs until `plan` is overwritten below. The
      // pointers in `ordered` must not be used after that.
      inputs.push_back(std::move(const_cast<LogicalPlan&>(*input)));  // `plan` owns it
    }
    LogicalPlan joined = std::move(inputs[0]);
    for (size_t k = 1; k < inputs.size(); ++k) {
      LogicalPlan left = std::move(joined);
      // The new joins carry no conditions, and column numbers are not remapped to the new order,
      // so the tree shows the order rather than computing the same rows. Order {1, 2, 0} becomes
      // (1 JOIN 2) JOIN 0.
      joined = LogicalPlan{LogicalPlan::Join{LogicalPlanBox(std::move(left)),
                                             LogicalPlanBox(std::move(inputs[k])),
                                             JT::Inner,
                                             TypedExprBox(),
                                             std::nullopt,
                                             {},
                                             false}};
    }
    plan = std::move(joined);
    // Into the inputs, which may hold chains of their own.
    LogicalPlan* at = &plan;
    // Follows the left spine just built. It stops at the first joined input, because an input of a
    // chain is by definition not a chain join itself.
    while (chain_join(*at)) {
      auto& join = *at->as<LogicalPlan::Join>();
      stack.push_back(&join.right.get_mut());
      at = &join.left.get_mut();
    }
    stack.push_back(at);
  }
}

std::vector<const LogicalPlan*> join_chain_inputs(const LogicalPlan& top) {
  std::vector<const LogicalPlan*> inputs;
  std::vector<const LogicalPlan*> stack{&top};
  while (!stack.empty()) {
    const LogicalPlan* at = stack.back();
    stack.pop_back();
    if (!chain_join(*at)) {
      inputs.push_back(at);
      continue;
    }
    const auto* join = at->as<LogicalPlan::Join>();
    // Right goes on first so that left is popped first. This gives the order in which
    // flatten_join_chain numbers the leaves, which the indexes in join_order rely on.
    stack.push_back(&join->right.get());
    stack.push_back(&join->left.get());
  }
  return inputs;
}

std::vector<const LogicalPlan*> chain_inputs_in_join_order(const LogicalPlan& join) {
  const auto* top = join.as<LogicalPlan::Join>();
  if (!top || top->join_order.empty() || !chain_join(join)) return {};
  const std::vector<const LogicalPlan*> written = join_chain_inputs(join);
  // An order whose length no longer fits the chain is ignored as a whole rather than applied in
  // part.
  if (written.size() != top->join_order.size()) return {};
  std::vector<bool> seen(written.size(), false);
  std::vector<const LogicalPlan*> out;
  for (uint32_t i : top->join_order) {
    // Rejecting out-of-range and repeated indexes, together with the equal lengths, makes the
    // result a permutation: no input is lost or listed twice. show_join_order depends on this, as
    // it moves each listed input out once.
    if (i >= written.size() || seen[i]) return {};
    seen[i] = true;
    out.push_back(written[i]);
  }
  return out;
}

}  // namespace morvel::sql
