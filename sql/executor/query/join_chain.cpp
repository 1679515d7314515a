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
#include "sql/executor/query/join_key_table.h"
#include "sql/executor/query/materialized_rows.h"
#include "sql/executor/query/query_memory.h"
#include "sql/executor/query/row_lists.h"
#include "sql/functions/comparison.h"
#include "sql/planner/optimizer/conjuncts.h"
#include "sql/planner/optimizer/join_rewrites.h"

namespace morvel::sql {
namespace {

using JT = ast::JoinType;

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

// Where one value of a chain row comes from: the input (and its slot in a tuple) and the
// column within that input's row.
struct Cell {
  static constexpr uint32_t kPastRow = UINT32_MAX;  // a pick past the chain row
  uint32_t input = 0;
  uint32_t slot = 0;
  uint64_t local = 0;
};

// The chain's rows, each made when it is pulled from the inputs' rows and one tuple of
// positions, so the joined rows are never all held at once.
class ChainRows final : public RowIterator {
 public:
  // `cells`: where each value of a row comes from (a row of `picks`, or the wanted columns of a
  // whole chain row, `at` their positions in it); `width`: the chain row's width (0 with picks).
  ChainRows(std::vector<ChainInput> inputs, std::vector<uint32_t> tuples,
            std::vector<size_t> sequence, std::vector<Cell> cells, std::vector<size_t> at,
            size_t width, std::vector<ColumnMetadata> schema)
      : inputs_(std::move(inputs)),
        tuples_(std::move(tuples)),
        sequence_(std::move(sequence)),
        cells_(std::move(cells)),
        at_(std::move(at)),
        width_(width),
        schema_(std::move(schema)) {
    std::vector<bool> filled(width_, false);
    for (size_t a : at_) filled[a] = true;
    for (size_t c = 0; c < width_; ++c) {
      if (!filled[c]) unread_.push_back(c);
    }
  }

  Result<std::optional<Row>, ExecutorError> next_row() override { return next_row_through_into(); }

  Result<bool, ExecutorError> next_row_into(Row& row) override {
    const size_t n = inputs_.size();
    if (next_ == (sequence_.empty() ? tuples_.size() / n : sequence_.size())) return false;
    const uint32_t* tuple = tuples_.data() + (sequence_.empty() ? next_ : sequence_[next_]) * n;
    row.row_id = next_++;
    // Assigned in place: the storage the consumer hands back (texts included) is reused. The
    // columns nobody reads stay NULL, as a scan leaves an unread column.
    const size_t size = width_ == 0 ? cells_.size() : width_;
    if (row.values.size() != size) {
      row.values.clear();
      row.values.resize(size);
    } else {
      for (size_t c : unread_) {
        if (!row.values[c].is_null()) row.values[c] = SqlValue();
      }
    }
    for (size_t k = 0; k < cells_.size(); ++k) {
      const Cell& cell = cells_[k];
      if (cell.input == Cell::kPastRow) {
        return unexpected(
            ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{cell.local})));
      }
      const std::vector<SqlValue>& values = inputs_[cell.input].rows[tuple[cell.slot]].values;
      SqlValue& out = row.values[width_ == 0 ? k : at_[k]];
      if (cell.local < values.size()) {
        out = values[cell.local];
      } else if (width_ == 0) {
        return unexpected(ExecutorError(EvaluationError(
            EvaluationError::InvalidColumnReference{inputs_[cell.input].offset + cell.local})));
      } else {
        out = SqlValue();
      }
    }
    return true;
  }

  const std::vector<ColumnMetadata>& schema() const override { return schema_; }

 private:
  std::vector<ChainInput> inputs_;
  std::vector<uint32_t> tuples_;
  std::vector<size_t> sequence_;  // the tuples in output order; empty: as they lie
  std::vector<Cell> cells_;
  std::vector<size_t> at_;
  size_t width_ = 0;
  std::vector<size_t> unread_;
  std::vector<ColumnMetadata> schema_;
  size_t next_ = 0;
};

// Whether `a` = `b` is TRUE; the usual integer keys are compared inline.
Result<bool, ExecutorError> equal_values(const SqlValue& a, const SqlValue& b) {
  const int32_t* x = a.get_if<SqlValueKind::Integer>();
  const int32_t* y = b.get_if<SqlValueKind::Integer>();
  if (x && y) return *x == *y;
  const SqlValue eq = MORVEL_TRY(evaluate_comparison(a, b, CompareOp::Eq));
  const bool* yes = eq.get_if<SqlValueKind::Boolean>();
  return yes != nullptr && *yes;
}

// The order the chain's inputs are joined in: the one the join rewrites planned when it names
// every input once, else the written order.
std::vector<size_t> planned_order(const LogicalPlan::Join& join, size_t n) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  if (join.join_order.size() != n) return order;
  std::vector<bool> seen(n, false);
  for (uint32_t i : join.join_order) {
    if (i >= n || seen[i]) return order;
    seen[i] = true;
  }
  order.assign(join.join_order.begin(), join.join_order.end());
  return order;
}

}  // namespace

bool runs_as_join_chain(const LogicalPlan::Join& join) {
  // A join order chosen when planning is followed whatever the switch says now.
  if ((!plan_rewrites_enabled() && join.join_order.empty()) ||
      (join.join_type != JT::Inner && join.join_type != JT::Cross)) {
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

  const std::vector<size_t> order = planned_order(join, n);

  // Each chain column's input, so a value is found in one step.
  std::vector<uint32_t> input_at(offset);
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < inputs[i].width; ++c) input_at[inputs[i].offset + c] = i;
  }
  // The joined rows as tuples of positions, one per input bound so far (in `order`), side by
  // side in one list: no value moves until the last step is done.
  std::vector<uint32_t> place(n, 0);  // input -> its slot in a tuple
  std::vector<bool> bound(n, false);
  auto value_at = [&](const uint32_t* tuple, uint64_t column) -> const SqlValue* {
    if (column >= offset) return nullptr;
    const uint32_t i = input_at[column];
    if (!bound[i]) return nullptr;
    const std::vector<SqlValue>& values = inputs[i].rows[tuple[place[i]]].values;
    const uint64_t local = column - inputs[i].offset;
    return local < values.size() ? &values[local] : nullptr;
  };
  auto bad_reference = [](uint64_t column) {
    return unexpected(
        ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{column})));
  };
  place[order[0]] = 0;
  std::vector<uint32_t> tuples(inputs[order[0]].rows.size());
  std::iota(tuples.begin(), tuples.end(), uint32_t{0});
  bound[order[0]] = true;
  std::vector<SqlValue> scratch(offset);
  // The tuples' bytes are charged as they grow, a batch at a time.
  constexpr uint64_t kChargeBatch = uint64_t{1} << 16;
  uint64_t uncharged = 0;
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
        if (!key && ia == next && ib != next) {
          key = std::pair{b, a};
          continue;
        }
        if (!key && ib == next && ia != next) {
          key = std::pair{a, b};
          continue;
        }
        equalities.emplace_back(a, b);
        continue;
      }
      others.push_back(std::move(c.expr));
    }
    place[next] = stride;
    const std::vector<Row>& right = inputs[next].rows;
    // The next input's rows by the bucket of their key (NULL and values that equal nothing
    // match nothing); a bucket proves `=` only where KeyTable says so, else `=` decides.
    std::optional<KeyTable> table;
    std::vector<uint64_t> sealed;
    KeyScratch key_scratch;
    KeyBucket bucket;
    uint64_t right_key = 0;
    if (key) {
      right_key = key->second - inputs[next].offset;
      table.emplace(right.size());
      for (uint32_t p = 0; p < right.size(); ++p) {
        if (right_key >= right[p].values.size()) return bad_reference(right_key);
        const SqlValue& v = right[p].values[right_key];
        if (v.is_null() || !bucket_of(v, key_scratch, bucket)) continue;
        table->add(bucket, p, v.kind(), bucket_is_exact(v));
      }
      sealed = table->seal();
    }
    std::optional<TypedExpr> residual_expr;
    std::optional<PreparedExpr> residual;  // borrows `residual_expr`
    std::set<uint64_t> residual_columns;
    if (!others.empty()) {
      for (const TypedExpr& e : others) collect_column_numbers(e, residual_columns);
      residual_expr = join_conjuncts(std::move(others));
      residual.emplace(*residual_expr);
    }
    std::vector<uint32_t> joined;
    joined.reserve(std::min<size_t>(tuples.size() / stride * (stride + 1), size_t{1} << 20));
    std::vector<uint32_t> candidate(stride + 1);
    // Whether the candidate passes the step's conditions beyond its key.
    auto passes = [&]() -> Result<bool, ExecutorError> {
      for (const auto& [a, b] : equalities) {
        const SqlValue* l = value_at(candidate.data(), a);
        const SqlValue* r = value_at(candidate.data(), b);
        if (l == nullptr || r == nullptr) return bad_reference(l ? b : a);
        const bool eq = MORVEL_TRY(equal_values(*l, *r));
        if (!eq) return false;
      }
      if (!residual) return true;
      for (uint64_t g : residual_columns) {
        if (const SqlValue* v = value_at(candidate.data(), g)) scratch[g] = *v;
      }
      return residual->evaluate_predicate(RowContext{scratch, now});
    };
    bound[next] = true;
    const size_t count = tuples.size() / stride;
    for (size_t t = 0; t < count; ++t) {
      std::copy_n(tuples.begin() + static_cast<ptrdiff_t>(t * stride), stride, candidate.begin());
      const size_t before = joined.size();
      if (key) {
        const SqlValue* v = value_at(candidate.data(), key->first);
        if (v == nullptr) return bad_reference(key->first);
        if (v->is_null() || !bucket_of(*v, key_scratch, bucket)) continue;
        const KeyTable::Slot* slot = table->find(bucket, table->hash(bucket));
        if (slot == nullptr) continue;
        const bool proved = KeyTable::all_equal_to(*slot, *v);
        for (uint64_t q = slot->rows; q < slot->rows + slot->count; ++q) {
          const auto p = static_cast<uint32_t>(sealed[q]);
          if (!proved) {
            const bool eq = MORVEL_TRY(keys_equal(*v, right[p].values[right_key]));
            if (!eq) continue;
          }
          candidate[stride] = p;
          if (!equalities.empty() || residual) {
            const bool keep = MORVEL_TRY(passes());
            if (!keep) continue;
          }
          joined.insert(joined.end(), candidate.begin(), candidate.end());
        }
      } else {
        for (uint32_t p = 0; p < right.size(); ++p) {
          candidate[stride] = p;
          const bool keep = MORVEL_TRY(passes());
          if (keep) joined.insert(joined.end(), candidate.begin(), candidate.end());
        }
      }
      uncharged += (joined.size() - before) * sizeof(uint32_t);
      if (uncharged >= kChargeBatch) {
        MORVEL_TRY_VOID(charge(uncharged));
        uncharged = 0;
      }
    }
    tuples = std::move(joined);
  }
  if (uncharged != 0) MORVEL_TRY_VOID(charge(uncharged));

  // Back to the written order when another was chosen: by each input's position, first input
  // first (a sort only when the tuples are not in that order already).
  const size_t count = tuples.size() / n;
  std::vector<size_t> sequence;
  bool reordered = false;
  for (size_t i = 0; i < n; ++i) reordered = reordered || order[i] != i;
  if (reordered) {
    auto before = [&](size_t a, size_t b) {
      for (size_t i = 0; i < n; ++i) {
        const uint32_t pa = tuples[a * n + place[i]];
        const uint32_t pb = tuples[b * n + place[i]];
        if (pa != pb) return pa < pb;
      }
      return false;
    };
    bool sorted = true;
    for (size_t t = 1; t < count && sorted; ++t) sorted = !before(t, t - 1);
    if (!sorted) {
      sequence.resize(count);
      std::iota(sequence.begin(), sequence.end(), size_t{0});
      std::stable_sort(sequence.begin(), sequence.end(), before);
    }
  }
  // Only what is read above comes out; the rest is NULL, as a scan leaves an unread column.
  std::vector<Cell> cells;
  std::vector<size_t> at;
  auto cell_of = [&](uint64_t g) {
    const uint32_t i = input_at[g];
    return Cell{i, place[i], g - inputs[i].offset};
  };
  if (!picks.empty()) {
    for (uint64_t g : picks) {
      cells.push_back(g < offset ? cell_of(g) : Cell{Cell::kPastRow, 0, g});
    }
  } else {
    std::vector<bool> wanted(offset, reads == nullptr);
    if (reads) {
      for (uint64_t g : *reads) {
        if (g < offset) wanted[g] = true;
      }
    }
    for (uint64_t g = 0; g < offset; ++g) {
      if (!wanted[g]) continue;
      cells.push_back(cell_of(g));
      at.push_back(g);
    }
  }
  std::vector<ColumnMetadata> schema = out.schema;
  if (count == 0) {
    out.rows = std::make_unique<MaterializedRows>(std::move(schema), std::vector<Row>{});
    return out;
  }
  out.rows = std::make_unique<ChainRows>(std::move(inputs), std::move(tuples), std::move(sequence),
                                         std::move(cells), std::move(at),
                                         picks.empty() ? offset : 0, std::move(schema));
  return out;
}

}  // namespace morvel::sql
