#include "sql/executor/query/join_chain.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <utility>

#include "common/calendar.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/join.h"
#include "sql/executor/query/row_lists.h"
#include "sql/planner/optimizer/conjuncts.h"
#include "sql/planner/optimizer/join_rewrites.h"

namespace morvel::sql {
namespace {

using JT = ast::JoinType;

constexpr size_t kUnbound = std::numeric_limits<size_t>::max();

bool inner_or_cross(const LogicalPlan& plan) {
  const auto* join = plan.as<LogicalPlan::Join>();
  return join && (join->join_type == JT::Inner || join->join_type == JT::Cross);
}

// A join condition of the chain and the first input of the join it belongs to (its column
// numbers count from that input's first column).
struct ChainCondition {
  TypedExpr expr;
  size_t first_input;
};

// The chain's inputs in the written order and its conditions, inner joins' first.
void flatten_chain(LogicalPlan& plan, std::vector<LogicalPlan*>& inputs,
                   std::vector<ChainCondition>* conditions) {
  if (!inner_or_cross(plan)) {
    inputs.push_back(&plan);
    return;
  }
  auto& join = *plan.as<LogicalPlan::Join>();
  const size_t first = inputs.size();
  flatten_chain(join.left.get_mut(), inputs, conditions);
  flatten_chain(join.right.get_mut(), inputs, conditions);
  if (conditions && join.condition) {
    conditions->push_back(ChainCondition{std::move(*join.condition), first});
    join.condition = TypedExprBox();
  }
}

size_t count_chain_inputs(const LogicalPlan& plan, bool& movable) {
  if (!inner_or_cross(plan)) return 1;
  const auto& join = *plan.as<LogicalPlan::Join>();
  if (join.condition && !movable_predicate(*join.condition)) movable = false;
  return count_chain_inputs(join.left.get(), movable) +
         count_chain_inputs(join.right.get(), movable);
}

struct ChainInput {
  std::vector<Row> rows;
  size_t offset = 0;  // where its values start in the chain's row
  size_t width = 0;
};

size_t input_of(const std::vector<ChainInput>& inputs, uint64_t column) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (column >= inputs[i].offset && column < inputs[i].offset + inputs[i].width) return i;
  }
  return inputs.size() - 1;  // past the row: the evaluation reports the bad reference
}

// A conjunct over two inputs or more, in chain column numbers.
struct Conjunct {
  TypedExpr expr;
  std::vector<size_t> inputs;  // ascending
  bool applied = false;
};

uint64_t rows_bytes(const std::vector<Row>& rows, size_t width) {
  return static_cast<uint64_t>(rows.size()) * (sizeof(Row) + width * sizeof(SqlValue));
}

}  // namespace

bool runs_as_join_chain(const LogicalPlan::Join& join) {
  if (!plan_rewrites_enabled() || (join.join_type != JT::Inner && join.join_type != JT::Cross)) {
    return false;
  }
  bool movable = true;
  const size_t n =
      count_chain_inputs(join.left.get(), movable) + count_chain_inputs(join.right.get(), movable);
  if (join.condition && !movable_predicate(*join.condition)) movable = false;
  return movable && n >= 3;
}

Result<JoinChainRows, ExecutorError> execute_join_chain(
    LogicalPlan::Join& join, const ChainInputRunner& run_input, const std::vector<uint64_t>* reads,
    std::span<const uint64_t> picks,
    const std::function<Result<void, ExecutorError>(uint64_t bytes)>& charge) {
  std::vector<LogicalPlan*> plans;
  std::vector<ChainCondition> conditions;
  flatten_chain(join.left.get_mut(), plans, &conditions);
  flatten_chain(join.right.get_mut(), plans, &conditions);
  if (join.condition) {
    conditions.push_back(ChainCondition{std::move(*join.condition), 0});
    join.condition = TypedExprBox();
  }

  // Every input runs in the written order; a condition's columns become chain columns once the
  // offset of its join's first input is known, which is before any input it reads runs.
  const size_t n = plans.size();
  std::vector<ChainInput> inputs(n);
  JoinChainRows out;
  std::vector<bool> global(conditions.size(), false);
  size_t offset = 0;
  for (size_t i = 0; i < n; ++i) {
    std::set<uint64_t> wanted;
    for (size_t c = 0; c < conditions.size(); ++c) {
      if (conditions[c].first_input == i && !global[c]) {
        shift_column_numbers(conditions[c].expr, static_cast<int64_t>(offset));
        global[c] = true;
      }
      if (global[c] && reads) collect_column_numbers(conditions[c].expr, wanted);
    }
    std::vector<uint64_t> local;
    if (reads) {
      wanted.insert(reads->begin(), reads->end());
      for (uint64_t g : wanted) {
        if (g >= offset) local.push_back(g - offset);
      }
    }
    PlanOutput output = MORVEL_TRY(run_input(std::move(*plans[i]), reads ? &local : nullptr));
    inputs[i].rows = MORVEL_TRY(collect_rows(std::move(output.rows)));
    inputs[i].offset = offset;
    inputs[i].width = output.schema.size();
    offset += inputs[i].width;
    MORVEL_TRY_VOID(charge(rows_bytes(inputs[i].rows, inputs[i].width)));
    out.schema.insert(out.schema.end(), std::make_move_iterator(output.schema.begin()),
                      std::make_move_iterator(output.schema.end()));
  }

  // Conjuncts over one input (or none) filter that input; the rest join.
  std::vector<std::vector<TypedExpr>> filters(n);
  std::vector<Conjunct> joining;
  for (ChainCondition& c : conditions) {
    for (TypedExpr& e : split_conjuncts(std::move(c.expr))) {
      std::set<uint64_t> cols;
      collect_column_numbers(e, cols);
      std::set<size_t> at;
      for (uint64_t col : cols) at.insert(input_of(inputs, col));
      if (at.size() <= 1) {
        const size_t i = at.empty() ? 0 : *at.begin();
        shift_column_numbers(e, -static_cast<int64_t>(inputs[i].offset));
        filters[i].push_back(std::move(e));
      } else {
        joining.push_back(Conjunct{std::move(e), {at.begin(), at.end()}, false});
      }
    }
  }
  const int64_t now = current_statement_time();
  for (size_t i = 0; i < n; ++i) {
    if (filters[i].empty()) continue;
    const PreparedExpr predicate(join_conjuncts(std::move(filters[i])));
    std::vector<Row> kept;
    for (Row& row : inputs[i].rows) {
      const bool keep = MORVEL_TRY(predicate.evaluate_predicate(RowContext{row.values, now}));
      if (keep) kept.push_back(std::move(row));
    }
    inputs[i].rows = std::move(kept);
  }
  bool empty = false;
  for (const ChainInput& in : inputs) empty = empty || in.rows.empty();
  if (empty) return out;

  // The order: the smallest input with an equality to another first, then always the smallest
  // input an equality joins to those bound, or the smallest left when none does.
  std::vector<std::vector<bool>> linked(n, std::vector<bool>(n, false));
  for (const Conjunct& c : joining) {
    uint64_t a = 0;
    uint64_t b = 0;
    if (!column_equality(c.expr, a, b)) continue;
    const size_t ia = input_of(inputs, a);
    const size_t ib = input_of(inputs, b);
    if (ia != ib) linked[ia][ib] = linked[ib][ia] = true;
  }
  auto smallest = [&](auto&& eligible) {
    size_t best = kUnbound;
    for (size_t i = 0; i < n; ++i) {
      if (eligible(i) && (best == kUnbound || inputs[i].rows.size() < inputs[best].rows.size())) {
        best = i;
      }
    }
    return best;
  };
  std::vector<bool> bound(n, false);
  std::vector<size_t> order;
  size_t first = smallest([&](size_t i) {
    return std::find(linked[i].begin(), linked[i].end(), true) != linked[i].end();
  });
  if (first == kUnbound) first = smallest([](size_t) { return true; });
  order.push_back(first);
  bound[first] = true;
  while (order.size() < n) {
    size_t next = smallest([&](size_t i) {
      if (bound[i]) return false;
      for (size_t b : order) {
        if (linked[i][b]) return true;
      }
      return false;
    });
    if (next == kUnbound) next = smallest([&](size_t i) { return !bound[i]; });
    order.push_back(next);
    bound[next] = true;
  }

  // Each input's rows carry their position in it as one more value, so the written order can
  // be restored; `start[i]` is where input i's values lie in the rows joined so far.
  auto with_positions = [](std::vector<Row> rows) {
    for (size_t p = 0; p < rows.size(); ++p) rows[p].values.push_back(SqlValue::big_int(p));
    return rows;
  };
  std::vector<size_t> start(n, kUnbound);
  std::vector<Row> rows = with_positions(std::move(inputs[order[0]].rows));
  start[order[0]] = 0;
  size_t width = inputs[order[0]].width + 1;
  std::fill(bound.begin(), bound.end(), false);
  bound[order[0]] = true;
  for (size_t step = 1; step < n; ++step) {
    const size_t next = order[step];
    std::vector<TypedExpr> on;
    // Equalities first, so the hash path keys on one of them.
    for (int pass = 0; pass < 2; ++pass) {
      for (Conjunct& c : joining) {
        if (c.applied) continue;
        const bool ready = std::all_of(c.inputs.begin(), c.inputs.end(),
                                       [&](size_t i) { return bound[i] || i == next; });
        if (!ready) continue;
        uint64_t a = 0;
        uint64_t b = 0;
        if ((pass == 0) != column_equality(c.expr, a, b)) continue;
        c.applied = true;
        TypedExpr e = std::move(c.expr);
        map_column_numbers(e, [&](uint64_t g) -> uint64_t {
          const size_t i = input_of(inputs, g);
          const uint64_t local = g - inputs[i].offset;
          return i == next ? width + local : start[i] + local;
        });
        on.push_back(std::move(e));
      }
    }
    const size_t right_width = inputs[next].width + 1;
    std::vector<Row> right = with_positions(std::move(inputs[next].rows));
    std::optional<TypedExpr> condition;
    if (!on.empty()) condition = join_conjuncts(std::move(on));
    rows = MORVEL_TRY(execute_join(std::move(rows), std::move(right),
                                   condition ? JT::Inner : JT::Cross,
                                   condition ? &*condition : nullptr, width, right_width));
    start[next] = width;
    width += right_width;
    bound[next] = true;
    MORVEL_TRY_VOID(charge(rows_bytes(rows, width)));
  }

  // Back to the written order when another was chosen: by each input's position, first input
  // first.
  std::vector<size_t> sequence(rows.size());
  std::iota(sequence.begin(), sequence.end(), size_t{0});
  bool reordered = false;
  for (size_t i = 0; i < n; ++i) reordered = reordered || order[i] != i;
  if (reordered) {
    std::vector<uint64_t> keys(rows.size() * n);
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t i = 0; i < n; ++i) {
        keys[r * n + i] = static_cast<uint64_t>(
            rows[r].values[start[i] + inputs[i].width].get<SqlValueKind::BigInt>());
      }
    }
    std::sort(sequence.begin(), sequence.end(), [&](size_t a, size_t b) {
      return std::lexicographical_compare(keys.begin() + a * n, keys.begin() + (a + 1) * n,
                                          keys.begin() + b * n, keys.begin() + (b + 1) * n);
    });
  }
  out.rows.reserve(rows.size());
  for (size_t r = 0; r < sequence.size(); ++r) {
    std::vector<SqlValue>& from = rows[sequence[r]].values;
    Row row;
    row.row_id = r;
    if (!picks.empty()) {
      row.values.reserve(picks.size());
      for (uint64_t g : picks) {
        const size_t i = input_of(inputs, g);
        if (g >= inputs[i].offset + inputs[i].width) {
          return unexpected(
              ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{g})));
        }
        row.values.push_back(from[start[i] + (g - inputs[i].offset)]);
      }
    } else {
      row.values.reserve(offset);
      for (size_t i = 0; i < n; ++i) {
        auto first_value = from.begin() + static_cast<ptrdiff_t>(start[i]);
        row.values.insert(
            row.values.end(), std::make_move_iterator(first_value),
            std::make_move_iterator(first_value + static_cast<ptrdiff_t>(inputs[i].width)));
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace morvel::sql
