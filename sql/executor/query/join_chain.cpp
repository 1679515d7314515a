#include "sql/executor/query/join_chain.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/calendar.h"
#include "common/prefetch.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/join.h"
#include "sql/executor/query/join_key_table.h"
#include "sql/executor/query/materialized_rows.h"
#include "sql/executor/query/query_memory.h"
#include "sql/executor/query/row_lists.h"
#include "sql/executor/query/value_size.h"
#include "sql/functions/comparison.h"
#include "sql/planner/optimizer/conjuncts.h"
#include "sql/planner/optimizer/join_rewrites.h"
#include "sql/storage/row_decode_kinds.h"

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

// How a chain row is made from one tuple of positions into the inputs' rows.
class RowMaker {
 public:
  // `cells`: where each value of a row comes from (a row of picks, or the wanted columns of a
  // whole chain row, `at` their positions in it); `width`: the chain row's width (0 with picks).
  RowMaker(std::vector<Cell> cells, std::vector<size_t> at, size_t width)
      : cells_(std::move(cells)), at_(std::move(at)), width_(width) {
    std::vector<bool> filled(width_, false);
    for (size_t a : at_) filled[a] = true;
    for (size_t c = 0; c < width_; ++c) {
      if (!filled[c]) unread_.push_back(c);
    }
  }

  Result<void, ExecutorError> make(const std::vector<ChainInput>& inputs, const uint32_t* tuple,
                                   Row& row) const {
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
      const std::vector<SqlValue>& values = inputs[cell.input].rows[tuple[cell.slot]].values;
      SqlValue& out = row.values[width_ == 0 ? k : at_[k]];
      if (cell.local < values.size()) {
        out = values[cell.local];
      } else if (width_ == 0) {
        return unexpected(ExecutorError(EvaluationError(
            EvaluationError::InvalidColumnReference{inputs[cell.input].offset + cell.local})));
      } else {
        out = SqlValue();
      }
    }
    return {};
  }

  // Where a row's value at `position` comes from; null for a column nobody reads (NULL) or a
  // pick past the chain row.
  const Cell* cell_at(size_t position) const {
    if (width_ == 0) {
      if (position >= cells_.size() || cells_[position].input == Cell::kPastRow) return nullptr;
      return &cells_[position];
    }
    for (size_t k = 0; k < at_.size(); ++k) {
      if (at_[k] == position) return &cells_[k];
    }
    return nullptr;
  }
  // Whether a value past a short input row is NULL (a whole chain row) rather than an error.
  bool pads_short_rows() const { return width_ != 0; }

  // make of the `k`-th tuple of `tuples` in output order (`sequence`'s, or as they lie).
  Result<void, ExecutorError> make_nth(const std::vector<ChainInput>& inputs,
                                       const std::vector<uint32_t>& tuples,
                                       const std::vector<size_t>& sequence, size_t k,
                                       Row& row) const {
    return make(inputs, tuples.data() + (sequence.empty() ? k : sequence[k]) * inputs.size(), row);
  }

 private:
  std::vector<Cell> cells_;
  std::vector<size_t> at_;
  size_t width_ = 0;
  std::vector<size_t> unread_;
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

ExecutorError bad_reference(uint64_t column) {
  return ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{column}));
}

using ChargeFn = std::function<Result<void, ExecutorError>(uint64_t bytes)>;

// A growing list's bytes, charged as they grow a batch at a time: `grew` charges once they
// passed what was charged by a batch, `settle` whatever they passed it by. What was charged is
// the most they ever held.
class GrowthCharge {
 public:
  explicit GrowthCharge(ChargeFn charge) : charge_(std::move(charge)) {}

  Result<void, ExecutorError> grew(uint64_t bytes) {
    if (bytes < charged_ + kBatch) return {};
    return settle(bytes);
  }
  Result<void, ExecutorError> settle(uint64_t bytes) {
    if (bytes <= charged_) return {};
    MORVEL_TRY_VOID(charge_(bytes - charged_));
    charged_ = bytes;
    return {};
  }

 private:
  static constexpr uint64_t kBatch = uint64_t{1} << 16;
  ChargeFn charge_;
  uint64_t charged_ = 0;
};

// One step of the chain: the input joined to the tuples of those bound before it, on the hash
// path over its rows where an equality joins it.
struct ChainStep {
  size_t next = 0;
  std::vector<std::pair<uint64_t, uint64_t>> equalities;  // column pairs, checked with `=`
  std::optional<std::pair<uint64_t, uint64_t>> key;       // (a bound column, next's column)
  uint64_t right_key = 0;                                 // next's key column, its own number
  // The next input's rows by the bucket of their key (NULL and values that equal nothing match
  // nothing); a bucket proves `=` only where KeyTable says so, else `=` decides.
  JoinKeys keys;
  std::vector<uint64_t> sealed;
  std::optional<ExecutorError> build_error;  // met while building, reported when the step runs
  std::unique_ptr<TypedExpr> residual_expr;
  std::optional<PreparedExpr> residual;  // borrows *residual_expr
  std::vector<uint64_t> residual_columns;
};

// The chain's inputs (the first one possibly a batch of its rows at a time) and its steps, in
// the join order: tuples of positions, one per input bound so far, side by side in one list,
// grow a step at a time. Errors of a step come in tuple order.
class ChainJoiner {
 public:
  ChainJoiner(std::vector<ChainInput> inputs, std::vector<size_t> order, size_t width)
      : inputs_(std::move(inputs)), order_(std::move(order)), width_(width) {
    const size_t n = inputs_.size();
    place_.resize(n);
    for (size_t s = 0; s < n; ++s) place_[order_[s]] = static_cast<uint32_t>(s);
    input_at_.resize(width_);
    for (size_t i = 0; i < n; ++i) {
      for (size_t c = 0; c < inputs_[i].width; ++c) input_at_[inputs_[i].offset + c] = i;
    }
    scratch_.resize(width_);
  }

  // Splits the joining conjuncts among the steps, each going to the first step where all its
  // inputs are bound, and builds each step's key table, charging what it holds.
  Result<void, ExecutorError> plan_steps(std::vector<Conjunct>& joining, const ChargeFn& charge) {
    const size_t n = inputs_.size();
    std::vector<bool> bound(n, false);
    bound[order_[0]] = true;
    steps_.resize(n);
    for (size_t s = 1; s < n; ++s) {
      ChainStep& step = steps_[s];
      step.next = order_[s];
      const size_t next = step.next;
      std::vector<TypedExpr> others;
      for (Conjunct& c : joining) {
        if (c.applied) continue;
        const bool ready = std::all_of(c.inputs.begin(), c.inputs.end(),
                                       [&](size_t i) { return bound[i] || i == next; });
        if (!ready) continue;
        c.applied = true;
        uint64_t a = 0;
        uint64_t b = 0;
        if (column_equality(c.expr, a, b)) {
          const size_t ia = input_of(inputs_, a);
          const size_t ib = input_of(inputs_, b);
          if (!step.key && ia == next && ib != next) {
            step.key = std::pair{b, a};
            continue;
          }
          if (!step.key && ib == next && ia != next) {
            step.key = std::pair{a, b};
            continue;
          }
          step.equalities.emplace_back(a, b);
          continue;
        }
        others.push_back(std::move(c.expr));
      }
      bound[next] = true;
      if (!others.empty()) {
        std::set<uint64_t> columns;
        for (const TypedExpr& e : others) collect_column_numbers(e, columns);
        step.residual_columns.assign(columns.begin(), columns.end());
        step.residual_expr = std::make_unique<TypedExpr>(join_conjuncts(std::move(others)));
        step.residual.emplace(*step.residual_expr);
      }
      if (!step.key) continue;
      const std::vector<Row>& right = inputs_[next].rows;
      step.right_key = step.key->second - inputs_[next].offset;
      std::vector<const SqlValue*> keys(right.size());
      for (uint32_t p = 0; p < right.size() && !step.build_error; ++p) {
        if (step.right_key >= right[p].values.size()) {
          step.build_error = bad_reference(step.right_key);
        } else {
          keys[p] = &right[p].values[step.right_key];
        }
      }
      if (step.build_error) continue;  // the step fails before it probes
      step.keys = JoinKeys::build(keys, step.sealed);
      const uint64_t held = step.keys.held_bytes() + step.sealed.capacity() * sizeof(uint64_t);
      MORVEL_TRY_VOID(charge(held));
    }
    return {};
  }

  size_t inputs() const { return inputs_.size(); }
  const std::vector<ChainInput>& input_rows() const { return inputs_; }
  // The rows of the first input in the join order, for a chain that pulls them a batch at a time.
  std::vector<Row>& first_rows() { return inputs_[order_[0]].rows; }
  const std::vector<uint32_t>& place() const { return place_; }
  const std::vector<size_t>& order() const { return order_; }

  // The chain column `column`'s value in `tuple`, null when it names no value of the inputs
  // bound up to step `s`.
  const SqlValue* value_at(const uint32_t* tuple, uint64_t column, size_t s) const {
    if (column >= width_) return nullptr;
    const size_t i = input_at_[column];
    if (place_[i] > s) return nullptr;
    const std::vector<SqlValue>& values = inputs_[i].rows[tuple[place_[i]]].values;
    const uint64_t local = column - inputs_[i].offset;
    return local < values.size() ? &values[local] : nullptr;
  }

  // Step `s` over `tuples` (of `s` positions each) into `joined` (of `s` + 1 each), in order,
  // `joined`'s bytes charged to `held` as they grow.
  Result<void, ExecutorError> run_step(size_t s, const std::vector<uint32_t>& tuples,
                                       std::vector<uint32_t>& joined, GrowthCharge& held) {
    ChainStep& step = steps_[s];
    if (step.build_error) return unexpected(*step.build_error);
    const size_t stride = s;
    const std::vector<Row>& right = inputs_[step.next].rows;
    joined.clear();
    candidate_.resize(stride + 1);
    // Whether the candidate passes the step's conditions beyond its key.
    auto passes = [&]() -> Result<bool, ExecutorError> {
      for (const auto& [a, b] : step.equalities) {
        const SqlValue* l = value_at(candidate_.data(), a, s);
        const SqlValue* r = value_at(candidate_.data(), b, s);
        if (l == nullptr || r == nullptr) return unexpected(bad_reference(l ? b : a));
        const bool eq = MORVEL_TRY(equal_values(*l, *r));
        if (!eq) return false;
      }
      if (!step.residual) return true;
      for (uint64_t g : step.residual_columns) {
        if (const SqlValue* v = value_at(candidate_.data(), g, s)) scratch_[g] = *v;
      }
      return step.residual->evaluate_predicate(RowContext{scratch_, now_});
    };
    const bool checks = !step.equalities.empty() || step.residual.has_value();
    const size_t count = tuples.size() / stride;
    // One joined tuple: the candidate's positions then `p`, appended without a range insert
    // (tuples hold a few positions each).
    auto append = [&](uint32_t p) {
      for (size_t k = 0; k < stride; ++k) joined.push_back(candidate_[k]);
      joined.push_back(p);
    };
    auto grew = [&] { return held.grew(joined.size() * sizeof(uint32_t)); };
    if (!step.key) {
      for (size_t t = 0; t < count; ++t) {
        const uint32_t* in = tuples.data() + t * stride;
        for (size_t k = 0; k < stride; ++k) candidate_[k] = in[k];
        for (uint32_t p = 0; p < right.size(); ++p) {
          candidate_[stride] = p;
          const bool keep = MORVEL_TRY(passes());
          if (keep) append(p);
        }
        MORVEL_TRY_VOID(grew());
      }
      return {};
    }
    // A block of tuples at a time: every key's slot load is started, then every found bucket's
    // first sealed position's, before any tuple is matched, so the block's cache misses overlap.
    for (size_t first = 0; first < count; first += kProbeBlock) {
      const size_t last = std::min(count, first + kProbeBlock);
      size_t end = last;  // a tuple whose key names no value fails, after those before it
      for (size_t t = first; t < last; ++t) {
        const SqlValue* v = value_at(tuples.data() + t * stride, step.key->first, s);
        values_[t - first] = v;
        if (v == nullptr) {
          end = t;
          break;
        }
        step.keys.start(*v, probes_[t - first]);
      }
      for (size_t t = first; t < end; ++t) {
        KeyProbe& probe = probes_[t - first];
        if (step.keys.find(values_[t - first], probe)) prefetch_line(&step.sealed[probe.rows]);
      }
      for (size_t t = first; t < end; ++t) {
        const KeyProbe& probe = probes_[t - first];
        const uint32_t* in = tuples.data() + t * stride;
        for (size_t k = 0; k < stride; ++k) candidate_[k] = in[k];
        for (uint64_t q = probe.rows; q < probe.rows + probe.count; ++q) {
          const auto p = static_cast<uint32_t>(step.sealed[q]);
          if (!probe.proved) {
            const bool eq =
                MORVEL_TRY(keys_equal(*values_[t - first], right[p].values[step.right_key]));
            if (!eq) continue;
          }
          if (checks) {
            candidate_[stride] = p;
            const bool keep = MORVEL_TRY(passes());
            if (!keep) continue;
          }
          append(p);
        }
        MORVEL_TRY_VOID(grew());
      }
      if (end < last) return unexpected(bad_reference(step.key->first));
    }
    return {};
  }

  // Whether every step can run over column batches of the input joined first: each joins by a
  // column of that input alone on an integer key table, with nothing else to check. `columns`
  // receives each step's key column in that input's own numbers (by step; the first unused).
  bool steps_take_batches(std::vector<uint64_t>& columns) const {
    const size_t lead = order_[0];
    columns.assign(steps_.size(), 0);
    for (size_t s = 1; s < steps_.size(); ++s) {
      const ChainStep& step = steps_[s];
      if (!step.key || !step.keys.ints || step.build_error || !step.equalities.empty() ||
          step.residual) {
        return false;
      }
      const uint64_t c = step.key->first;
      if (c >= width_ || input_at_[c] != lead) return false;
      columns[s] = c - inputs_[lead].offset;
    }
    return true;
  }

  // Step `s` over `tuples` of a batch of the input joined first (slot 0: the row's position in
  // the batch's vectors), whose key column is `keys`, into `joined`, in order, as run_step
  // joins rows. Integers that are their own bucket are looked up together; any other value
  // takes its own probe. `joined`'s bytes are charged to `held` as they grow.
  Result<void, ExecutorError> run_step_over_batch(size_t s, const BatchVector& keys,
                                                  const std::vector<uint32_t>& tuples,
                                                  std::vector<uint32_t>& joined,
                                                  GrowthCharge& held) {
    const ChainStep& step = steps_[s];
    const std::vector<Row>& right = inputs_[step.next].rows;
    const size_t stride = s;
    const size_t count = tuples.size() / stride;
    step.keys.find_batch(
        keys, count, [&](size_t t) { return tuples[t * stride]; }, finds_);
    joined.clear();
    // While every key matches one proved row at most (a dimension's ids), the tuples are
    // written straight into `joined`, made room (and charged) for each tuple matching once;
    // from a key that matches more, or needs `=`, on they are appended as they join.
    MORVEL_TRY_VOID(held.settle(count * (stride + 1) * sizeof(uint32_t)));
    joined.resize(count * (stride + 1));
    uint32_t* const out = joined.data();
    size_t size = 0;
    size_t t = 0;
    for (; t < count; ++t) {
      const uint32_t matches = finds_.counts[t];
      if (matches == 0) continue;
      if (matches != 1 || finds_.proved[t] == 0) break;
      const uint32_t* in = tuples.data() + t * stride;
      for (size_t j = 0; j < stride; ++j) out[size++] = in[j];
      out[size++] = static_cast<uint32_t>(step.sealed[finds_.rows[t]]);
    }
    joined.resize(size);
    for (; t < count; ++t) {
      const bool sure = finds_.proved[t] != 0;
      const uint32_t* in = tuples.data() + t * stride;
      const uint64_t first = finds_.rows[t];
      for (uint64_t q = first; q < first + finds_.counts[t]; ++q) {
        const auto p = static_cast<uint32_t>(step.sealed[q]);
        if (!sure) {
          const bool eq =
              MORVEL_TRY(keys_equal(keys.value_at(in[0]), right[p].values[step.right_key]));
          if (!eq) continue;
        }
        for (size_t j = 0; j < stride; ++j) joined.push_back(in[j]);
        joined.push_back(p);
      }
      MORVEL_TRY_VOID(held.grew(joined.size() * sizeof(uint32_t)));
    }
    return {};
  }

  // The positions into `tuples` (of every input) that put them in the written order: by each
  // input's position, first input first; empty when they are in that order already.
  std::vector<size_t> written_sequence(const std::vector<uint32_t>& tuples) const {
    const size_t n = inputs_.size();
    const size_t count = tuples.size() / n;
    bool reordered = false;
    for (size_t i = 0; i < n; ++i) reordered = reordered || order_[i] != i;
    if (!reordered) return {};
    auto before = [&](size_t a, size_t b) {
      for (size_t i = 0; i < n; ++i) {
        const uint32_t pa = tuples[a * n + place_[i]];
        const uint32_t pb = tuples[b * n + place_[i]];
        if (pa != pb) return pa < pb;
      }
      return false;
    };
    bool sorted = true;
    for (size_t t = 1; t < count && sorted; ++t) sorted = !before(t, t - 1);
    if (sorted) return {};
    std::vector<size_t> sequence(count);
    std::iota(sequence.begin(), sequence.end(), size_t{0});
    std::stable_sort(sequence.begin(), sequence.end(), before);
    return sequence;
  }

 private:
  std::vector<ChainInput> inputs_;
  std::vector<size_t> order_;
  size_t width_ = 0;                // the chain row's
  std::vector<uint32_t> place_;     // input -> its slot in a tuple (its step)
  std::vector<uint32_t> input_at_;  // chain column -> its input
  std::vector<ChainStep> steps_;    // by step; the first unused
  std::vector<SqlValue> scratch_;   // a chain row for residuals, filled where they read
  std::vector<uint32_t> candidate_;
  BatchFinds finds_;  // a batch step's buckets
  // One block of a step's tuples being probed, and each tuple's key value.
  static constexpr size_t kProbeBlock = 64;
  std::vector<KeyProbe> probes_ = std::vector<KeyProbe>(kProbeBlock);
  std::vector<const SqlValue*> values_ = std::vector<const SqlValue*>(kProbeBlock);
  int64_t now_ = current_statement_time();
};

// The chain's rows, each made when it is pulled from the inputs' rows and one tuple of
// positions, so the joined rows are never all held at once.
class ChainRows final : public RowIterator {
 public:
  ChainRows(std::unique_ptr<ChainJoiner> joiner, std::vector<uint32_t> tuples,
            std::vector<size_t> sequence, RowMaker maker, std::vector<ColumnMetadata> schema)
      : joiner_(std::move(joiner)),
        tuples_(std::move(tuples)),
        sequence_(std::move(sequence)),
        maker_(std::move(maker)),
        schema_(std::move(schema)) {}

  Result<std::optional<Row>, ExecutorError> next_row() override { return next_row_through_into(); }

  Result<bool, ExecutorError> next_row_into(Row& row) override {
    const size_t n = joiner_->inputs();
    if (next_ == (sequence_.empty() ? tuples_.size() / n : sequence_.size())) return false;
    row.row_id = next_;
    MORVEL_TRY_VOID(maker_.make_nth(joiner_->input_rows(), tuples_, sequence_, next_++, row));
    return true;
  }

  const std::vector<ColumnMetadata>& schema() const override { return schema_; }

 private:
  std::unique_ptr<ChainJoiner> joiner_;
  std::vector<uint32_t> tuples_;
  std::vector<size_t> sequence_;  // the tuples in output order; empty: as they lie
  RowMaker maker_;
  std::vector<ColumnMetadata> schema_;
  size_t next_ = 0;
};

// The first error the input `rows` gives while pulled to its end, or else `e`: what collecting
// it before anything else ran would have met first.
ExecutorError first_error_or(RowIterator& rows, ExecutorError e) {
  Row row;
  while (true) {
    Result<bool, ExecutorError> got = rows.next_row_into(row);
    if (!got) return std::move(got).error();
    if (!*got) return e;
  }
}

// The streamed input (the one joined first) pulled a batch at a time, each batch's rows put in
// the joiner and run through every step. Its errors are those of collecting the input first
// and then running each step over all of it: the input's error wins; a step's error is kept
// while the later batches run through the steps before it only, whose own error wins.
class StreamedBatches {
 public:
  static constexpr size_t kBatch = 1024;

  StreamedBatches(ChainJoiner& joiner, std::unique_ptr<RowIterator> rows, ChargeFn charge)
      : joiner_(joiner),
        rows_(std::move(rows)),
        held_(std::move(charge)),
        steps_(joiner.inputs()) {}

  RowIterator& rows() { return *rows_; }
  // The account holds the most the batches' tuples ever held.
  GrowthCharge& held() { return held_; }

  // The next batch's joined tuples into `tuples` (not empty); false at the input's end.
  Result<bool, ExecutorError> next(std::vector<uint32_t>& tuples) {
    std::vector<Row>& batch = joiner_.first_rows();
    while (true) {
      if (batch.size() != kBatch) batch.resize(kBatch);
      const size_t got = MORVEL_TRY(rows_->next_rows_into(batch));
      if (got == 0) {
        if (kept_) return unexpected(std::move(*kept_));
        return false;
      }
      tuples.resize(got);
      std::iota(tuples.begin(), tuples.end(), uint32_t{0});
      for (size_t s = 1; s < steps_; ++s) {
        Result<void, ExecutorError> ran = joiner_.run_step(s, tuples, joined_, held_);
        if (!ran) {
          kept_ = std::move(ran).error();
          steps_ = s;
          break;
        }
        std::swap(tuples, joined_);
      }
      if (kept_) continue;  // the later rows run only to find an earlier error
      MORVEL_TRY_VOID(held_.settle(tuples.size() * sizeof(uint32_t)));
      if (!tuples.empty()) return true;
    }
  }

 private:
  ChainJoiner& joiner_;
  std::unique_ptr<RowIterator> rows_;
  GrowthCharge held_;
  size_t steps_;  // the steps a batch runs through: all, or those before a kept error's
  std::optional<ExecutorError> kept_;
  std::vector<uint32_t> joined_;
};

// The bytes `value` takes as a row of a batch vector for values of `kind`: its state, its slot
// and, held as a value, the value and its payload.
uint64_t held_batch_bytes(SqlValueKind kind, const SqlValue& value) {
  const BatchVectorKind form = batch_vector_kind(kind);
  if (form == BatchVectorKind::Values) return 1 + sizeof(SqlValue) + estimate_value_bytes(value);
  uint64_t bytes = 1 + (form == BatchVectorKind::Bool ? 1 : sizeof(int64_t));
  if (!value.is_null() && value.kind() != kind) {
    bytes += sizeof(std::pair<uint32_t, SqlValue>) + estimate_value_bytes(value);
  }
  return bytes;
}

// The chain's rows when the input joined first is streamed and never kept whole, its rows made
// as they are pulled: when that input is also written first, each batch's tuples are put in the
// written order among themselves (the batch's rows are in order); else the consumer reads them
// in no particular order and they come as joined.
class ChainStream final : public RowIterator {
 public:
  ChainStream(std::unique_ptr<ChainJoiner> joiner, std::unique_ptr<RowIterator> first,
              RowMaker maker, std::vector<ColumnMetadata> schema, ChargeFn charge,
              std::function<bool(uint64_t bytes)> fits, bool in_order)
      : joiner_(std::move(joiner)),
        batches_(*joiner_, std::move(first), charge),
        charge_(std::move(charge)),
        fits_(std::move(fits)),
        maker_(std::move(maker)),
        schema_(std::move(schema)),
        in_order_(in_order) {}

  Result<std::optional<Row>, ExecutorError> next_row() override { return next_row_through_into(); }

  Result<bool, ExecutorError> next_row_into(Row& row) override {
    const size_t n = joiner_->inputs();
    if (next_ == count_) {
      next_ = count_ = 0;
      const bool more = MORVEL_TRY(batches_.next(tuples_));
      if (!more) return false;
      if (in_order_) sequence_ = joiner_->written_sequence(tuples_);
      count_ = tuples_.size() / n;
    }
    row.row_id = next_id_++;
    MORVEL_TRY_VOID(maker_.make_nth(joiner_->input_rows(), tuples_, sequence_, next_++, row));
    return true;
  }

  const std::vector<ColumnMetadata>& schema() const override { return schema_; }

  // Batches when every step can run over the streamed input's column batches (see
  // steps_take_batches) and that input makes them: its key and asked columns are read from its
  // vectors, the other inputs' asked columns from vectors of their rows made here (declined when
  // a row is too short where the row calls would fail).
  bool open_batches(std::span<const uint64_t> columns) override {
    std::vector<uint64_t> keys;
    if (!joiner_->steps_take_batches(keys)) return false;
    const std::vector<ChainInput>& inputs = joiner_->input_rows();
    const size_t lead = joiner_->order()[0];
    std::vector<uint64_t> lead_columns(keys.begin() + 1, keys.end());
    std::vector<const Cell*> cells;
    for (uint64_t position : columns) {
      const Cell* cell = maker_.cell_at(position);
      if (cell == nullptr || position >= schema_.size()) return false;
      if (cell->input == lead) lead_columns.push_back(cell->local);
      cells.push_back(cell);
    }
    std::sort(lead_columns.begin(), lead_columns.end());
    lead_columns.erase(std::unique(lead_columns.begin(), lead_columns.end()), lead_columns.end());
    // The other inputs' asked columns go into vectors of their rows' values: the rows must be
    // long enough, and the vectors are charged what they will hold (texts included) before
    // they are made; when that would pass the limit the rows are made one at a time instead,
    // which holds no copy of those columns.
    uint64_t bytes = 0;
    for (size_t k = 0; k < cells.size(); ++k) {
      if (cells[k]->input == lead) continue;
      const SqlValueKind kind = row_decode_kind(schema_[columns[k]].data_type);
      for (const Row& row : inputs[cells[k]->input].rows) {
        if (cells[k]->local < row.values.size()) {
          bytes += held_batch_bytes(kind, row.values[cells[k]->local]);
        } else if (maker_.pads_short_rows()) {
          bytes += held_batch_bytes(kind, SqlValue());
        } else {
          return false;
        }
      }
    }
    if (!fits_(bytes) || !batches_.rows().open_batches(lead_columns)) return false;
    // Past here the consumer reads batches: a charge that fails (the streamed input charged
    // while it opened) is the first batch's error.
    if (Result<void, ExecutorError> charged = charge_(bytes); !charged) {
      pending_ = std::move(charged).error();
      return true;
    }
    std::vector<BatchVector> held(cells.size());
    for (size_t k = 0; k < cells.size(); ++k) {
      if (cells[k]->input == lead) continue;
      const std::vector<Row>& rows = inputs[cells[k]->input].rows;
      reset_batch_vector(held[k], columns[k], row_decode_kind(schema_[columns[k]].data_type),
                         rows.size());
      for (size_t p = 0; p < rows.size(); ++p) {
        const std::vector<SqlValue>& values = rows[p].values;
        store_batch_value(held[k], p,
                          cells[k]->local < values.size() ? values[cells[k]->local] : SqlValue());
      }
    }
    auto vector_of = [&](uint64_t local) {
      return static_cast<size_t>(std::lower_bound(lead_columns.begin(), lead_columns.end(), local) -
                                 lead_columns.begin());
    };
    key_vectors_.assign(keys.size(), 0);
    for (size_t s = 1; s < keys.size(); ++s) key_vectors_[s] = vector_of(keys[s]);
    for (size_t k = 0; k < cells.size(); ++k) {
      const bool from_lead = cells[k]->input == lead;
      out_.push_back(
          {columns[k], from_lead ? vector_of(cells[k]->local) : 0, cells[k]->slot, from_lead});
    }
    held_ = std::move(held);
    return true;
  }

  // The joined rows of the streamed input's batches, at most a batch of rows at a time: the rows
  // the row calls give, in their order.
  Result<bool, ExecutorError> next_batch(ColumnBatch& batch) override {
    if (pending_) {
      ExecutorError e = std::move(*pending_);
      pending_.reset();
      return unexpected(std::move(e));
    }
    const size_t n = joiner_->inputs();
    while (next_ == count_) {
      next_ = count_ = 0;
      const bool more = MORVEL_TRY(batches_.rows().next_batch(lead_));
      if (!more) return false;
      tuples_.resize(lead_.count());
      for (size_t i = 0; i < tuples_.size(); ++i)
        tuples_[i] = static_cast<uint32_t>(lead_.row_at(i));
      for (size_t s = 1; s < n && !tuples_.empty(); ++s) {
        MORVEL_TRY_VOID(joiner_->run_step_over_batch(s, lead_.vectors[key_vectors_[s]], tuples_,
                                                     joined_, batches_.held()));
        std::swap(tuples_, joined_);
      }
      MORVEL_TRY_VOID(batches_.held().settle(tuples_.size() * sizeof(uint32_t)));
      if (in_order_) sequence_ = joiner_->written_sequence(tuples_);
      count_ = tuples_.size() / n;
    }
    const size_t m = std::min(kColumnBatchRows, count_ - next_);
    start_column_batch(batch, m, out_.size(), next_id_);
    positions_.resize(m);
    for (size_t k = 0; k < out_.size(); ++k) {
      const Output& o = out_[k];
      for (size_t i = 0; i < m; ++i) {
        const size_t t = sequence_.empty() ? next_ + i : sequence_[next_ + i];
        positions_[i] = tuples_[t * n + o.slot];
      }
      gather_batch_vector(batch.vectors[k], o.column,
                          o.from_lead ? lead_.vectors[o.vector] : held_[k], positions_.data(), m);
    }
    next_ += m;
    return true;
  }

 private:
  std::unique_ptr<ChainJoiner> joiner_;
  StreamedBatches batches_;  // over *joiner_
  // Handing out batches: the streamed input's batch and each step's key vector in it, and per
  // output vector its column, its source (a vector of that batch, or held_) and its tuple slot.
  ColumnBatch lead_;
  std::vector<size_t> key_vectors_;
  struct Output {
    uint64_t column;
    size_t vector;
    uint32_t slot;
    bool from_lead;
  };
  std::vector<Output> out_;
  std::vector<BatchVector> held_;
  std::optional<ExecutorError> pending_;  // the charge for held_ failed
  std::vector<uint32_t> joined_;
  std::vector<uint32_t> positions_;
  ChargeFn charge_;
  std::function<bool(uint64_t bytes)> fits_;
  RowMaker maker_;
  std::vector<ColumnMetadata> schema_;
  std::vector<uint32_t> tuples_;
  std::vector<size_t> sequence_;
  size_t next_ = 0;
  size_t count_ = 0;
  uint64_t next_id_ = 0;
  bool in_order_;  // each batch's rows put in the written order (the input written first leads)
};

// Every tuple of the streamed input joined first, as if it had been collected: of its rows only
// those some tuple holds are kept (in order, each charged), the tuples renumbered to them.
Result<std::vector<uint32_t>, ExecutorError> join_streamed(ChainJoiner& joiner,
                                                           std::unique_ptr<RowIterator> rows,
                                                           const ChargeFn& charge) {
  StreamedBatches batches(joiner, std::move(rows), charge);
  const size_t n = joiner.inputs();
  std::vector<Row> kept;
  std::vector<uint32_t> all;
  std::vector<uint32_t> tuples;
  std::vector<uint32_t> renumbered;
  GrowthCharge held(charge);
  while (MORVEL_TRY(batches.next(tuples))) {
    std::vector<Row>& batch = joiner.first_rows();
    renumbered.assign(batch.size(), UINT32_MAX);
    const uint64_t before = kept.size();
    // A batch's tuples hold its rows in ascending order (slot 0: the streamed input's).
    for (size_t t = 0; t < tuples.size(); t += n) {
      uint32_t& p = renumbered[tuples[t]];
      if (p == UINT32_MAX) {
        p = static_cast<uint32_t>(kept.size());
        kept.push_back(std::move(batch[tuples[t]]));
      }
      tuples[t] = p;
    }
    all.insert(all.end(), tuples.begin(), tuples.end());
    const size_t width = kept.empty() ? 0 : kept.back().values.size();
    MORVEL_TRY_VOID(charge((kept.size() - before) * (sizeof(Row) + width * sizeof(SqlValue))));
    MORVEL_TRY_VOID(held.grew(all.size() * sizeof(uint32_t)));
  }
  MORVEL_TRY_VOID(held.settle(all.size() * sizeof(uint32_t)));
  joiner.first_rows() = std::move(kept);
  return all;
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
  // Two inputs only when the rewrites chose to join the right one first.
  return movable && (n >= 3 || (n == 2 && !join.join_order.empty()));
}

Result<JoinChainRows, ExecutorError> execute_join_chain(
    LogicalPlan::Join& join, const ChainInputRunner& run_input, const std::vector<uint64_t>* reads,
    std::span<const uint64_t> picks,
    const std::function<Result<void, ExecutorError>(uint64_t bytes)>& charge,
    const std::function<bool(uint64_t bytes)>& fits,
    const std::function<bool(const LogicalPlan&)>& pulls_alike, bool drained) {
  std::vector<LogicalPlan*> plans;
  std::vector<ChainCondition> conditions;
  flatten_chain(join.left.get_mut(), plans, &conditions);
  flatten_chain(join.right.get_mut(), plans, &conditions);
  if (join.condition) {
    conditions.push_back(ChainCondition{std::move(*join.condition), 0});
    join.condition = TypedExprBox();
  }
  const size_t n = plans.size();
  const std::vector<size_t> order = planned_order(join, n);
  // The input joined first is streamed (pulled a batch at a time once the others are collected)
  // when its rows are the same whenever it runs; made as they are pulled when it is also
  // written first and the consumer drains them.
  const size_t lead = order[0];
  std::unique_ptr<RowIterator> first;
  const bool may_stream = pulls_alike && pulls_alike(*plans[lead]);

  // Every input runs in the written order; a condition's columns become chain columns once the
  // offset of its join's first input is known, which is before any input it reads runs.
  std::vector<ChainInput> inputs(n);
  JoinChainRows out;
  std::vector<bool> global(conditions.size(), false);
  size_t offset = 0;
  // An error once the streamed input was left to pull: its own first error wins.
  auto fail = [&](ExecutorError e) {
    return unexpected(first ? first_error_or(*first, std::move(e)) : std::move(e));
  };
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
    Result<PlanOutput, ExecutorError> output =
        run_input(std::move(*plans[i]), reads ? &local : nullptr);
    if (!output) return fail(std::move(output).error());
    if (i == lead && may_stream) {
      first = std::move(output->rows);
    } else {
      Result<std::vector<Row>, ExecutorError> rows = collect_rows(std::move(output->rows));
      if (!rows) return fail(std::move(rows).error());
      inputs[i].rows = std::move(*rows);
      Result<void, ExecutorError> held = charge(rows_bytes(inputs[i].rows, inputs[i].width));
      if (!held) return fail(std::move(held).error());
    }
    inputs[i].offset = offset;
    inputs[i].width = output->schema.size();
    offset += inputs[i].width;
    out.schema.insert(out.schema.end(), std::make_move_iterator(output->schema.begin()),
                      std::make_move_iterator(output->schema.end()));
  }

  // The rows' own columns: with picks, those picked (a consumer reading batches types them).
  auto rows_schema = [&] {
    if (picks.empty()) return out.schema;
    std::vector<ColumnMetadata> picked;
    for (uint64_t g : picks) picked.push_back(g < offset ? out.schema[g] : ColumnMetadata{});
    return picked;
  };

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
  // The streamed input's own filters run over it collected, in the input order.
  if (first && !filters[lead].empty()) {
    Result<std::vector<Row>, ExecutorError> rows = collect_rows(std::move(first));
    if (!rows) return unexpected(std::move(rows).error());
    inputs[lead].rows = std::move(*rows);
    MORVEL_TRY_VOID(charge(rows_bytes(inputs[lead].rows, inputs[lead].width)));
  }
  const int64_t now = current_statement_time();
  for (size_t i = 0; i < n; ++i) {
    if (filters[i].empty()) continue;
    const TypedExpr conjunction = join_conjuncts(std::move(filters[i]));
    const PreparedExpr predicate(conjunction);  // borrows `conjunction`
    std::vector<Row> kept;
    for (Row& row : inputs[i].rows) {
      Result<bool, ExecutorError> keep = predicate.evaluate_predicate(RowContext{row.values, now});
      if (!keep) return fail(std::move(keep).error());
      if (*keep) kept.push_back(std::move(row));
    }
    inputs[i].rows = std::move(kept);
  }
  bool empty = false;
  for (size_t i = 0; i < n; ++i) empty = empty || ((!first || i != lead) && inputs[i].rows.empty());
  if (empty) {
    if (first) {
      Row row;
      while (true) {
        const bool more = MORVEL_TRY(first->next_row_into(row));
        if (!more) break;
      }
    }
    out.rows = std::make_unique<MaterializedRows>(rows_schema(), std::vector<Row>{});
    return out;
  }

  auto joiner = std::make_unique<ChainJoiner>(std::move(inputs), order, offset);
  MORVEL_TRY_VOID(joiner->plan_steps(joining, charge));

  // Only what is read above comes out; the rest is NULL, as a scan leaves an unread column.
  std::vector<Cell> cells;
  std::vector<size_t> at;
  auto cell_of = [&](uint64_t g) {
    const size_t i = input_of(joiner->input_rows(), g);
    return Cell{static_cast<uint32_t>(i), joiner->place()[i], g - joiner->input_rows()[i].offset};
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
  RowMaker maker(std::move(cells), std::move(at), picks.empty() ? offset : 0);
  std::vector<ColumnMetadata> schema = rows_schema();
  // A consumer that reads the rows in no particular order takes them as they are joined,
  // whichever input leads.
  if (first && drained && (lead == 0 || join.unordered)) {
    out.rows = std::make_unique<ChainStream>(std::move(joiner), std::move(first), std::move(maker),
                                             std::move(schema), charge, fits, lead == 0);
    return out;
  }

  std::vector<uint32_t> tuples;
  const bool streamed = first != nullptr;  // every step run as the input streamed
  if (streamed) {
    tuples = MORVEL_TRY(join_streamed(*joiner, std::move(first), charge));
  } else {
    tuples.resize(joiner->input_rows()[lead].rows.size());
    std::iota(tuples.begin(), tuples.end(), uint32_t{0});
  }
  std::vector<uint32_t> joined;
  for (size_t step = streamed ? n : 1; step < n; ++step) {
    GrowthCharge held(charge);
    MORVEL_TRY_VOID(joiner->run_step(step, tuples, joined, held));
    MORVEL_TRY_VOID(held.settle(joined.size() * sizeof(uint32_t)));
    std::swap(tuples, joined);
  }

  // Back to the written order when another was chosen (a sort only when the tuples are not in
  // that order already).
  std::vector<size_t> sequence = joiner->written_sequence(tuples);
  if (tuples.empty()) {
    out.rows = std::make_unique<MaterializedRows>(std::move(schema), std::vector<Row>{});
    return out;
  }
  out.rows = std::make_unique<ChainRows>(std::move(joiner), std::move(tuples), std::move(sequence),
                                         std::move(maker), std::move(schema));
  return out;
}

}  // namespace morvel::sql
