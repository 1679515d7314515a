#include "sql/executor/query/join_chain.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/calendar.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/join.h"
#include "sql/executor/query/materialized_rows.h"
#include "sql/executor/query/query_memory.h"
#include "sql/executor/query/row_lists.h"
#include "sql/functions/comparison.h"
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

// The chain's rows, each made when it is pulled from the inputs' rows and one tuple of
// positions, so the joined rows are never all held at once.
class ChainRows final : public RowIterator {
 public:
  ChainRows(std::vector<ChainInput> inputs, std::vector<uint32_t> tuples,
            std::vector<size_t> sequence, std::vector<size_t> place, std::vector<bool> wanted,
            std::vector<uint64_t> picks, std::vector<ColumnMetadata> schema)
      : inputs_(std::move(inputs)),
        tuples_(std::move(tuples)),
        sequence_(std::move(sequence)),
        place_(std::move(place)),
        wanted_(std::move(wanted)),
        picks_(std::move(picks)),
        schema_(std::move(schema)) {
    for (const ChainInput& in : inputs_) width_ += in.width;
  }

  Result<std::optional<Row>, ExecutorError> next_row() override {
    Row row;
    const bool got = MORVEL_TRY(next_row_into(row));
    if (!got) return std::optional<Row>();
    return std::optional<Row>(std::move(row));
  }

  Result<bool, ExecutorError> next_row_into(Row& row) override {
    if (next_ == sequence_.size()) return false;
    const size_t n = inputs_.size();
    const uint32_t* tuple = tuples_.data() + sequence_[next_] * n;
    row.row_id = next_++;
    // Assigned in place: the storage the consumer hands back (texts included) is reused.
    size_t k = 0;
    if (!picks_.empty()) {
      row.values.resize(picks_.size());
      for (uint64_t g : picks_) {
        const size_t i = input_of(inputs_, g);
        const uint64_t local = g - inputs_[i].offset;
        const std::vector<SqlValue>& values = inputs_[i].rows[tuple[place_[i]]].values;
        if (g >= inputs_[i].offset + inputs_[i].width || local >= values.size()) {
          return unexpected(
              ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{g})));
        }
        row.values[k++] = values[local];
      }
      return true;
    }
    row.values.resize(width_);
    for (size_t i = 0; i < n; ++i) {
      const std::vector<SqlValue>& values = inputs_[i].rows[tuple[place_[i]]].values;
      for (size_t c = 0; c < inputs_[i].width; ++c) {
        if (wanted_[inputs_[i].offset + c] && c < values.size()) {
          row.values[k++] = values[c];
        } else {
          row.values[k++] = SqlValue();
        }
      }
    }
    return true;
  }

  const std::vector<ColumnMetadata>& schema() const override { return schema_; }

 private:
  std::vector<ChainInput> inputs_;
  std::vector<uint32_t> tuples_;
  std::vector<size_t> sequence_;
  std::vector<size_t> place_;
  std::vector<bool> wanted_;
  std::vector<uint64_t> picks_;
  std::vector<ColumnMetadata> schema_;
  size_t width_ = 0;
  size_t next_ = 0;
};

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
    const TypedExpr conjunction = join_conjuncts(std::move(filters[i]));
    const PreparedExpr predicate(conjunction);  // borrows `conjunction`
    std::vector<Row> kept;
    for (Row& row : inputs[i].rows) {
      const bool keep = MORVEL_TRY(predicate.evaluate_predicate(RowContext{row.values, now}));
      if (keep) kept.push_back(std::move(row));
    }
    inputs[i].rows = std::move(kept);
  }
  bool empty = false;
  for (const ChainInput& in : inputs) empty = empty || in.rows.empty();
  if (empty) {
    out.rows = std::make_unique<MaterializedRows>(out.schema, std::vector<Row>{});
    return out;
  }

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

  // The joined rows as tuples of positions, one per input bound so far (in `order`), side by
  // side in one list: no value moves until the last step is done.
  std::vector<size_t> place(n, kUnbound);  // input -> its slot in a tuple
  auto value_at = [&](std::span<const uint32_t> tuple, uint64_t column) -> const SqlValue* {
    const size_t i = input_of(inputs, column);
    if (place[i] == kUnbound || place[i] >= tuple.size()) return nullptr;
    const std::vector<SqlValue>& values = inputs[i].rows[tuple[place[i]]].values;
    const uint64_t local = column - inputs[i].offset;
    return local < values.size() ? &values[local] : nullptr;
  };
  place[order[0]] = 0;
  std::vector<uint32_t> tuples(inputs[order[0]].rows.size());
  std::iota(tuples.begin(), tuples.end(), uint32_t{0});
  std::fill(bound.begin(), bound.end(), false);
  bound[order[0]] = true;
  std::vector<SqlValue> scratch(offset);
  for (size_t step = 1; step < n; ++step) {
    const size_t next = order[step];
    const size_t stride = step;
    std::vector<std::pair<uint64_t, uint64_t>> equalities;  // column pairs, checked with `=`
    std::vector<TypedExpr> others;                          // evaluated over the chain row
    std::optional<std::pair<uint64_t, uint64_t>> key;       // (a bound column, next's column)
    for (Conjunct& c : joining) {
      if (c.applied) continue;
      const bool ready = std::all_of(c.inputs.begin(), c.inputs.end(),
                                     [&](size_t i) { return bound[i] || i == next; });
      if (!ready) continue;
      c.applied = true;
      uint64_t a = 0;
      uint64_t b = 0;
      if (column_equality(c.expr, a, b)) {
        const size_t ia = input_of(inputs, a);
        const size_t ib = input_of(inputs, b);
        if (!key && ia == next && ib != next) key = std::pair{b, a};
        if (!key && ib == next && ia != next) key = std::pair{a, b};
        equalities.emplace_back(a, b);
        continue;
      }
      others.push_back(std::move(c.expr));
    }
    place[next] = stride;
    const std::vector<Row>& right = inputs[next].rows;
    // The next input's rows by the bucket of their key (NULL and NaN keys match nothing);
    // the bucket alone proves nothing, `=` decides.
    std::unordered_map<std::string, std::vector<uint32_t>> buckets;
    std::string text;
    if (key) {
      const uint64_t local = key->second - inputs[next].offset;
      for (uint32_t p = 0; p < right.size(); ++p) {
        if (local >= right[p].values.size()) {
          return unexpected(
              ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{local})));
        }
        const SqlValue& v = right[p].values[local];
        text.clear();
        if (v.is_null() || !join_hash_key(v, text)) continue;
        buckets[text].push_back(p);
      }
    }
    std::optional<TypedExpr> residual_expr;
    std::optional<PreparedExpr> residual;  // borrows `residual_expr`
    std::set<uint64_t> residual_columns;
    if (!others.empty()) {
      for (const TypedExpr& e : others) collect_column_numbers(e, residual_columns);
      residual_expr = join_conjuncts(std::move(others));
      residual.emplace(*residual_expr);
    }
    std::vector<uint32_t> all_right;
    if (!key) {
      all_right.resize(right.size());
      std::iota(all_right.begin(), all_right.end(), uint32_t{0});
    }
    std::vector<uint32_t> joined;
    std::vector<uint32_t> candidate(stride + 1);
    for (size_t t = 0; t * stride < tuples.size(); ++t) {
      std::copy_n(tuples.begin() + static_cast<ptrdiff_t>(t * stride), stride, candidate.begin());
      const std::vector<uint32_t>* matches = &all_right;
      if (key) {
        const SqlValue* v =
            value_at(std::span<const uint32_t>(candidate).first(stride), key->first);
        if (v == nullptr) {
          return unexpected(
              ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{key->first})));
        }
        text.clear();
        if (v->is_null() || !join_hash_key(*v, text)) continue;
        auto found = buckets.find(text);
        if (found == buckets.end()) continue;
        matches = &found->second;
      }
      for (uint32_t p : *matches) {
        candidate[stride] = p;
        bool keep = true;
        for (const auto& [a, b] : equalities) {
          const SqlValue* l = value_at(candidate, a);
          const SqlValue* r = value_at(candidate, b);
          if (l == nullptr || r == nullptr) {
            return unexpected(
                ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{l ? b : a})));
          }
          const SqlValue eq = MORVEL_TRY(evaluate_comparison(*l, *r, CompareOp::Eq));
          const bool* yes = eq.get_if<SqlValueKind::Boolean>();
          if (yes == nullptr || !*yes) {
            keep = false;
            break;
          }
        }
        if (keep && residual) {
          for (uint64_t g : residual_columns) {
            if (const SqlValue* v = g < offset ? value_at(candidate, g) : nullptr) scratch[g] = *v;
          }
          keep = MORVEL_TRY(residual->evaluate_predicate(RowContext{scratch, now}));
        }
        if (!keep) continue;
        joined.insert(joined.end(), candidate.begin(), candidate.end());
        MORVEL_TRY_VOID(charge(candidate.size() * sizeof(uint32_t)));
      }
    }
    tuples = std::move(joined);
    bound[next] = true;
    MORVEL_TRY_VOID(charge(tuples.size() * sizeof(uint32_t)));
  }

  // Back to the written order when another was chosen: by each input's position, first input
  // first.
  const size_t count = tuples.size() / n;
  std::vector<size_t> sequence(count);
  std::iota(sequence.begin(), sequence.end(), size_t{0});
  bool reordered = false;
  for (size_t i = 0; i < n; ++i) reordered = reordered || order[i] != i;
  if (reordered) {
    std::sort(sequence.begin(), sequence.end(), [&](size_t a, size_t b) {
      for (size_t i = 0; i < n; ++i) {
        const uint32_t pa = tuples[a * n + place[i]];
        const uint32_t pb = tuples[b * n + place[i]];
        if (pa != pb) return pa < pb;
      }
      return false;
    });
  }
  // Only what is read above comes out; the rest is NULL, as a scan leaves an unread column.
  std::vector<bool> wanted(offset, reads == nullptr);
  if (reads) {
    for (uint64_t g : *reads) {
      if (g < offset) wanted[g] = true;
    }
  }
  std::vector<ColumnMetadata> schema = out.schema;
  out.rows = std::make_unique<ChainRows>(
      std::move(inputs), std::move(tuples), std::move(sequence), std::move(place),
      std::move(wanted), std::vector<uint64_t>(picks.begin(), picks.end()), std::move(schema));
  return out;
}

}  // namespace morvel::sql
