/*
 * Takes predicates apart into AND-ed conjuncts, tests and renumbers the pieces, and chains them
 * together again. Callers split a predicate, ask which columns a piece reads and whether it may
 * move, shift its column numbers to the row of its new place, and join the pieces left there.
 * Splitting and joining consume their input by moving expressions, while renumbering edits them in
 * place. No state is kept between calls.
 */
#include "sql/planner/optimizer/conjuncts.h"

#include <type_traits>
#include <utility>

#include "sql/functions/scalar_function_catalog.h"
#include "sql/planner/aggregate/typed_child_rewrite.h"

namespace morvel::sql {
namespace {

using K = TypedExprKind;

// Both operands must be present, because split_conjuncts dereferences them without a further test.
bool is_and_node(const TypedExpr& e) {
  const auto* op = e.as<K::BinaryOp>();
  return op && op->op == ast::BinaryOperator::And && op->left && op->right;
}

// True when `e` or something inside it must stay where it was written.
bool pinned_in_place(const TypedExpr& e) {
  const bool here = std::visit(
      [](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, K::ScalarSubquery> || std::is_same_v<N, K::InSubquery> ||
                      std::is_same_v<N, K::Exists> || std::is_same_v<N, K::Quantified>) {
          return true;
        } else if constexpr (std::is_same_v<N, K::FunctionCall>) {
          // Aggregate and window syntax ties a call to its group or row set, so it is pinned
          // before the name is even looked up.
          if (n.filter || n.over || !n.order_by.empty() || n.distinct || n.star) return true;
          const ScalarFunctionSignature* fn =
              lookup_scalar_function(ScalarFunctionCatalog::builtin(), n.name);
          // A name missing from the built-in catalog counts as pinned; the null test has to come
          // first because the flags are read through fn.
          return fn == nullptr || fn->flags[1] != 0 || fn->flags[0] == 0;
        } else {
          return false;
        }
      },
      e.kind.value);
  if (here) return true;
  return for_each_typed_child(e, [](const TypedExpr& c) { return pinned_in_place(c); });
}

}  // namespace

std::vector<TypedExpr> split_conjuncts(TypedExpr e) {
  std::vector<TypedExpr> out;
  // Left-deep chains are the usual shape: walk down the left spine with an explicit stack of
  // right operands so that a long chain takes no frame per AND.
  std::vector<TypedExpr> pending{std::move(e)};
  while (!pending.empty()) {
    TypedExpr top = std::move(pending.back());
    pending.pop_back();
    if (!is_and_node(top)) {
      out.push_back(std::move(top));
      continue;
    }
    auto& op = *top.as<K::BinaryOp>();
    // Right goes on first so that left is popped first. For (a AND b) AND c the stack holds c,
    // then c and (a AND b), then c, b, a from the bottom up, which yields a, b, c.
    pending.push_back(std::move(*op.right));
    pending.push_back(std::move(*op.left));
  }
  return out;
}

TypedExpr join_conjuncts(std::vector<TypedExpr> conjuncts) {
  TypedExpr acc = std::move(conjuncts.front());
  for (size_t i = 1; i < conjuncts.size(); ++i) {
    TypedExpr e;
    // Read before acc is moved into the new node. Each new AND takes the span of its left side, so
    // the result carries the span of the first conjunct.
    const ast::Span span = acc.span;
    e.kind.value = K::BinaryOp{TypedExprBox(std::move(acc)), ast::BinaryOperator::And,
                               TypedExprBox(std::move(conjuncts[i]))};
    e.resolved_type = ResolvedType::simple(ResolvedType::Kind::Boolean);
    e.span = span;
    acc = std::move(e);
  }
  return acc;
}

void collect_column_numbers(const TypedExpr& e, std::set<uint64_t>& out) {
  if (const auto* ref = e.as<K::ColumnRef>()) {
    out.insert(ref->column_index);
    return;
  }
  // Returning false keeps the walk going through the remaining children; returning true would
  // leave columns out.
  for_each_typed_child(e, [&](const TypedExpr& c) {
    collect_column_numbers(c, out);
    return false;
  });
}

bool movable_predicate(const TypedExpr& e) { return !pinned_in_place(e); }

void shift_column_numbers(TypedExpr& e, int64_t delta) {
  // The sum is taken in signed arithmetic: column 7 with delta -5 becomes 2. The caller must keep
  // the result at zero or above, or the cast back gives a huge column number.
  map_column_numbers(
      e, [delta](uint64_t c) { return static_cast<uint64_t>(static_cast<int64_t>(c) + delta); });
}

void map_column_numbers(TypedExpr& e, const std::function<uint64_t(uint64_t)>& map) {
  if (auto* ref = e.as<K::ColumnRef>()) {
    ref->column_index = map(ref->column_index);
    return;
  }
  for_each_typed_child(e, [&](TypedExpr& c) {
    map_column_numbers(c, map);
    return false;
  });
}

bool column_equality(const TypedExpr& e, uint64_t& a, uint64_t& b) {
  const auto* op = e.as<K::BinaryOp>();
  if (!op || op->op != ast::BinaryOperator::Eq || !op->left || !op->right) return false;
  const auto* l = op->left->as<K::ColumnRef>();
  const auto* r = op->right->as<K::ColumnRef>();
  if (!l || !r) return false;
  // a is the left column and b the right; both stay untouched when the result is false.
  a = l->column_index;
  b = r->column_index;
  return true;
}

}  // namespace morvel::sql
