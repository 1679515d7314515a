// Predicate and projection push-down over LazyPlan trees.
#include "dataframe/lazy/optimizer.h"

#include <cstdlib>

#include "common/overload.h"

namespace morvel::dataframe {
namespace {

using P = LazyPlan;

ColumnSet columns_of(const FrameExpr& e) {
  ColumnSet out;
  e.collect_columns(out);
  return out;
}

// Flattens nested ANDs from left to right, however they are grouped: (a AND b) AND c and a AND (b
// AND c) both give a, b, c. Anything else, an OR included, is kept whole as one conjunct.
void split_into(FrameExpr expr, std::vector<FrameExpr>& out) {
  if (auto* b = expr.as<FrameExpr::BinaryOp>(); b && b->op == FrameBinaryOperator::And) {
    split_into(std::move(b->left).take(), out);
    split_into(std::move(b->right).take(), out);
    return;
  }
  out.push_back(std::move(expr));
}

bool concat_schemas_match(const std::optional<SchemaRef>& a, const std::optional<SchemaRef>& b) {
  // Two absent schemas count as equal, but an absent one never matches a present one.
  if (!a && !b) return true;
  if (!a || !b) return false;
  return schemas_equal(*a, *b);
}

// The required set plus `extra`, or none when the required set is none.
std::optional<ColumnSet> plus(const std::optional<ColumnSet>& required, const ColumnSet& extra) {
  // None stands for all columns, and all columns plus some more are still all. Returning only
  // `extra` here would drop columns that the nodes above need.
  if (!required) return std::nullopt;
  ColumnSet out = *required;
  union_columns(out, extra);
  return out;
}

ColumnSet names_set(const std::vector<std::string>& names) {
  return ColumnSet(names.begin(), names.end());
}

// The scan's own predicate may read columns that nobody above asks for, so they are added: with
// {a} required and a predicate on b, the scan reads a and b. This covers filters that
// push_down_predicates has already moved into the scan.
template <class Scan>
void narrow_scan(Scan& scan, const std::optional<ColumnSet>& required) {
  if (!required) return;
  ColumnSet needed = *required;
  if (scan.predicate) union_columns(needed, columns_of(*scan.predicate));
  scan.projection = merge_scan_projection(scan.projection, needed);
}

}  // namespace

void union_columns(ColumnSet& into, const ColumnSet& from) {
  into.insert(from.begin(), from.end());
}

std::vector<FrameExpr> split_conjunctions(FrameExpr expr) {
  std::vector<FrameExpr> out;
  split_into(std::move(expr), out);
  return out;
}

// Conjuncts of `existing` come before those of `added`, and the result is always nested to the
// right: a AND b with c gives a AND (b AND c).
FrameExpr build_and(FrameExpr existing, FrameExpr added) {
  std::vector<FrameExpr> c = split_conjunctions(std::move(existing));
  for (FrameExpr& e : split_conjunctions(std::move(added))) c.push_back(std::move(e));
  if (c.empty()) {
    // Each argument yields at least one conjunct.
    std::abort();  // build_and must be called with non-empty conjuncts
  }
  FrameExpr result = std::move(c.back());
  // Starts from the last conjunct and wraps the earlier ones around it. The test-then-decrement
  // form lets the unsigned index stop after 0 without wrapping into the loop body; with a single
  // conjunct the body never runs.
  for (size_t i = c.size() - 1; i-- > 0;)
    result = FrameExpr::and_(std::move(c[i]), std::move(result));
  return result;
}

bool predicate_passes_projection(const FrameExpr& predicate, const std::vector<FrameExpr>& exprs,
                                 bool with_columns) {
  const ColumnSet referenced = columns_of(predicate);
  if (with_columns) {
    // with_columns keeps the input's columns and adds or replaces some. A predicate that reads a
    // replaced name must stay above: after alias(a + 1, "a"), a filter on a means the new a, not
    // the one below.
    for (const FrameExpr& e : exprs) {
      const std::string* name = nullptr;
      if (auto* c = e.as<FrameExpr::Column>()) name = &c->name;
      if (auto* a = e.as<FrameExpr::Alias>()) name = &a->name;
      if (name && referenced.contains(*name)) return false;
    }
    return true;
  }
  // A selection lets a predicate through only if each column it reads is passed on as a plain
  // column and is not also an alias name. With a and alias(b + 1, "c") selected, a filter on a
  // passes and one on c does not. Any other unaliased expression, a wildcard included, blocks it.
  ColumnSet columns, aliases;
  for (const FrameExpr& e : exprs) {
    if (auto* c = e.as<FrameExpr::Column>()) {
      columns.insert(c->name);
    } else if (auto* a = e.as<FrameExpr::Alias>()) {
      aliases.insert(a->name);
    } else {
      return false;
    }
  }
  for (const std::string& r : referenced) {
    if (!columns.contains(r) || aliases.contains(r)) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> merge_scan_projection(
    const std::optional<std::vector<std::string>>& existing,
    const std::optional<ColumnSet>& needed) {
  // No needed set leaves the scan as it is, and that includes an absent projection.
  if (!needed) return existing;
  std::vector<std::string> out;
  ColumnSet seen;
  if (existing) {
    for (const std::string& n : *existing) {
      if (seen.insert(n).second) out.push_back(n);
    }
  }
  // Existing columns keep their order and are never removed; missing ones follow in the set's
  // unspecified order. [b, a] with {a, c} gives [b, a, c].
  for (const std::string& n : *needed) {
    if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

LazyPlan push_down_predicates(LazyPlan plan) {
  return std::visit(
      Overload{
          [&](P::DataFrameScan&) { return std::move(plan); },
          [&](P::CsvScan&) { return std::move(plan); },
          [&](P::ParquetScan&) { return std::move(plan); },
          [&](P::Concat& c) {
            std::vector<LazyPlan> inputs;
            inputs.reserve(c.inputs.size());
            for (LazyPlan& in : c.inputs) {
              // The input is rewritten before it is tested, so deeper concats are already flat.
              // Splicing their inputs in place keeps the row source order: Concat(Concat(x, y), z)
              // becomes Concat(x, y, z).
              LazyPlan rewritten = push_down_predicates(std::move(in));
              if (auto* inner = rewritten.as<P::Concat>();
                  inner && concat_schemas_match(inner->schema, c.schema)) {
                for (LazyPlan& x : inner->inputs) inputs.push_back(std::move(x));
              } else {
                inputs.push_back(std::move(rewritten));
              }
            }
            return LazyPlan{P::Concat{std::move(inputs), std::move(c.schema)}};
          },
          [&](P::Filter& f) {
            // The child goes first, because the cases below depend on what it has turned into. A
            // lower filter may already have vanished into its scan, for example.
            LazyPlan input = push_down_predicates(std::move(f.input).take());
            auto absorb = [&](auto& scan) {
              // The scan takes over the predicate and the Filter node disappears, since the caller
              // returns the scan alone. An earlier predicate is kept and ANDed in front.
              scan.predicate = scan.predicate
                                   ? build_and(std::move(*scan.predicate), std::move(f.predicate))
                                   : std::move(f.predicate);
            };
            if (auto* s = input.as<P::CsvScan>()) {
              absorb(*s);
              return input;
            }
            if (auto* s = input.as<P::ParquetScan>()) {
              absorb(*s);
              return input;
            }
            if (auto* proj = input.as<P::Projection>()) {
              // This test must come before the predicate is moved. Afterwards Filter over
              // Projection becomes Projection over Filter, and the pass runs again so that the
              // filter can sink further, possibly into a scan.
              if (predicate_passes_projection(f.predicate, proj->exprs, proj->with_columns)) {
                LazyPlan below =
                    LazyPlan::filter(std::move(proj->input).take(), std::move(f.predicate));
                return push_down_predicates(LazyPlan{
                    P::Projection{std::move(below), std::move(proj->exprs), proj->with_columns}});
              }
              return LazyPlan::filter(std::move(input), std::move(f.predicate));
            }
            if (auto* inner = input.as<P::Filter>()) {
              // The inner predicate comes first in the merged one. The second run ends, because
              // each merge leaves one Filter fewer, and the merged predicate from then on moves as
              // a whole.
              FrameExpr merged = build_and(std::move(inner->predicate), std::move(f.predicate));
              return push_down_predicates(
                  LazyPlan::filter(std::move(inner->input).take(), std::move(merged)));
            }
            // All other inputs, such as a join, sort, slice or in-memory frame, keep the filter
            // directly above them.
            return LazyPlan::filter(std::move(input), std::move(f.predicate));
          },
          [&](P::Join& j) {
            // `j` refers into `plan`, so both sides must be put back before the plan is moved out.
            j.left = push_down_predicates(std::move(j.left).take());
            j.right = push_down_predicates(std::move(j.right).take());
            return std::move(plan);
          },
          [&](auto& unary) {
            // Takes every remaining node type with a single `input`, Projection included. A new
            // node of that shape is handled here without a change, and filters stay above it.
            unary.input = push_down_predicates(std::move(unary.input).take());
            return std::move(plan);
          },
      },
      plan.node);
}

std::pair<LazyPlan, std::optional<ColumnSet>> push_down_projections(
    LazyPlan plan, const std::optional<ColumnSet>& required) {
  // What this node asks of its input, with none meaning all columns. It starts as none, so a case
  // that does not set it reads too much rather than too little.
  std::optional<ColumnSet> needed;
  auto rewrite_input = [&](Box<LazyPlan>& input, const std::optional<ColumnSet>& set) {
    input = push_down_projections(std::move(input).take(), set).first;
  };
  std::visit(Overload{
                 [&](P::DataFrameScan&) {},
                 [&](P::CsvScan& s) {
                   narrow_scan(s, required);
                   needed = required;
                 },
                 [&](P::ParquetScan& s) {
                   narrow_scan(s, required);
                   needed = required;
                 },
                 [&](P::Concat& c) {
                   // Concat inputs keep all their columns, whatever is required above.
                   for (LazyPlan& in : c.inputs)
                     in = push_down_projections(std::move(in), std::nullopt).first;
                 },
                 [&](P::Projection& p) {
                   if (!p.with_columns) {
                     ColumnSet cols;
                     bool wildcard = false;
                     for (const FrameExpr& e : p.exprs) {
                       if (e.as<FrameExpr::Wildcard>()) wildcard = true;
                       e.collect_columns(cols);
                     }
                     // A selection decides alone what it reads and ignores `required`. A wildcard
                     // stands for columns it does not name, so the need stays at all.
                     if (!wildcard) needed = std::move(cols);
                   } else if (required) {
                     // Names produced here are removed first and the expressions' inputs added
                     // second. With {x, y} required and alias(a + 1, "x") the input must supply y
                     // and a. The order matters for alias(x + 1, "x"), where x has to come back.
                     ColumnSet cols = *required;
                     for (const FrameExpr& e : p.exprs) {
                       if (auto* c = e.as<FrameExpr::Column>()) cols.erase(c->name);
                       if (auto* a = e.as<FrameExpr::Alias>()) cols.erase(a->name);
                     }
                     for (const FrameExpr& e : p.exprs) e.collect_columns(cols);
                     needed = std::move(cols);
                   }
                   rewrite_input(p.input, needed);
                 },
                 [&](P::Filter& f) {
                   needed = plus(required, columns_of(f.predicate));
                   rewrite_input(f.input, needed);
                 },
                 [&](P::Aggregate& a) {
                   // Only the columns in keys and aggregates are read, so `required` plays no
                   // part.
                   ColumnSet cols;
                   for (const FrameExpr& e : a.keys) e.collect_columns(cols);
                   for (const FrameExpr& e : a.aggs) e.collect_columns(cols);
                   needed = std::move(cols);
                   rewrite_input(a.input, needed);
                 },
                 [&](P::Join& j) {
                   // No requirement is split between the two sides, so each supplies all its
                   // columns.
                   rewrite_input(j.left, std::nullopt);
                   rewrite_input(j.right, std::nullopt);
                 },
                 [&](P::Sort& s) {
                   needed = plus(required, names_set(s.columns));
                   rewrite_input(s.input, needed);
                 },
                 [&](P::Unique& u) {
                   // Without a subset the need stays at all columns, since whole rows then decide.
                   // DropNulls follows the same rule.
                   if (u.subset) needed = plus(required, names_set(*u.subset));
                   rewrite_input(u.input, needed);
                 },
                 [&](P::DropNulls& d) {
                   if (d.subset) needed = plus(required, names_set(*d.subset));
                   rewrite_input(d.input, needed);
                 },
                 [&](P::Slice& s) {
                   needed = required;
                   rewrite_input(s.input, needed);
                 },
                 [&](P::FillNull& f) {
                   needed = required;
                   rewrite_input(f.input, needed);
                 },
                 [&](P::NullCount& n) { rewrite_input(n.input, std::nullopt); },
                 [&](P::Explode& e) { rewrite_input(e.input, std::nullopt); },
                 [&](P::Implode& i) { rewrite_input(i.input, std::nullopt); },
             },
             plan.node);
  return {std::move(plan), std::move(needed)};
}

LazyPlan optimize_plan(const LazyPlan& plan) {
  // Works on a copy and leaves the caller's plan unchanged. Predicates move first, so narrow_scan
  // sees them inside the scans; the root starts with none, as the result must keep all its
  // columns.
  LazyPlan copy = plan;
  return push_down_projections(push_down_predicates(std::move(copy)), std::nullopt).first;
}

}  // namespace morvel::dataframe
