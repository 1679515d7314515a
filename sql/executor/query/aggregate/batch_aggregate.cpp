#include "sql/executor/query/aggregate/batch_aggregate.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include "sql/executor/query/aggregate/accumulator.h"
#include "sql/executor/query/aggregate/aggregate_iterator.h"
#include "sql/executor/query/batch_int_expr.h"
#include "sql/executor/query/group_key.h"
#include "sql/executor/query/query_memory.h"
#include "sql/storage/row_decode_kinds.h"

namespace morvel::sql {

namespace {
std::atomic<bool> batch_aggregation{true};
}  // namespace

void set_batch_aggregation_enabled(bool enabled) { batch_aggregation.store(enabled); }

namespace {

using VK = SqlValueKind;
using RK = ResolvedType::Kind;
using AK = AggregateFunction::Kind;

// What one call does with a row's value.
enum class Fold : uint8_t {
  CountAll,
  CountValues,
  SumBigInt,   // INTEGER or BIGINT values into a BIGINT sum
  SumInteger,  // INTEGER values into an INTEGER sum
  SumDouble,
  AvgExact,  // integers into the exact sum of a DOUBLE average
  AvgDouble,
  MinInt,
  MaxInt,
  MinDouble,
  MaxDouble,
};

struct CallPlan {
  Fold fold = Fold::CountAll;
  size_t vector = 0;  // the batch vector of its argument
  int computed = -1;  // else its argument's vector is computed by this expression of `exprs`
  SqlValueKind kind = SqlValueKind::Null;  // its column's values' kind (MIN and MAX keep it)
  const AggregateExpr* call = nullptr;
};

// One call's running state in one group, as the row path's accumulator holds it: `has` once a
// value was taken (the sum or the kept value is in `i`, `d` or `wide`, by the fold), `count` the
// values counted. `boxed` names the accumulator that holds the state instead, once the flat form
// met a value it does not hold.
struct FlatState {
  union {  // one of them per fold
    __int128 wide = 0;
    int64_t i;
    double d;
  };
  uint64_t count = 0;
  int32_t boxed = -1;
  bool has = false;
};
static_assert(sizeof(FlatState) == 32);

bool is_int_kind(RK k) { return k == RK::Integer || k == RK::BigInt; }

// The plan of `c` over columns of `schema`, its argument's column added to `asked`; none for a
// call this path does not run.
std::optional<CallPlan> plan_call(const AggregateExpr& c, const std::vector<ColumnMetadata>& schema,
                                  std::vector<uint64_t>& asked, std::vector<BatchIntExpr>& exprs) {
  if (c.distinct || c.filter || !c.order_by.empty() || !c.extra_args.empty()) return std::nullopt;
  CallPlan p;
  p.call = &c;
  if (!c.arg) {
    if (c.function.kind != AK::Count) return std::nullopt;
    p.fold = Fold::CountAll;
    return p;
  }
  const auto* ref = c.arg->as<TypedExprKind::ColumnRef>();
  std::optional<BatchIntExpr> expr;
  if (!ref) {
    // An integer expression of columns is computed on the vectors.
    std::vector<uint64_t> reads = asked;
    expr = BatchIntExpr::plan(*c.arg, schema, reads);
    if (!expr) return std::nullopt;
    asked = std::move(reads);
  } else if (ref->column_index >= schema.size()) {
    return std::nullopt;
  }
  const ResolvedType& type = ref ? schema[ref->column_index].data_type : c.arg->resolved_type;
  const RK column = type.kind();
  p.kind = row_decode_kind(type);
  const RK result = c.result_type.kind();
  const bool ints = is_int_kind(column);
  const bool doubles = column == RK::Double;
  switch (c.function.kind) {
    case AK::Count:
      p.fold = Fold::CountValues;
      break;
    case AK::Sum:
      if (ints && result == RK::BigInt) {
        p.fold = Fold::SumBigInt;
      } else if (column == RK::Integer && result == RK::Integer) {
        p.fold = Fold::SumInteger;
      } else if (doubles && result == RK::Double) {
        p.fold = Fold::SumDouble;
      } else {
        return std::nullopt;
      }
      break;
    case AK::Avg: {
      if (result != RK::Double) return std::nullopt;
      const ResolvedType sum = avg_sum_type(c);
      const ResolvedType::Decimal* d = sum.decimal_payload();
      if (ints && sum.kind() == RK::Decimal && d && d->scale == 0) {
        p.fold = Fold::AvgExact;
      } else if (doubles && sum.kind() == RK::Double) {
        p.fold = Fold::AvgDouble;
      } else {
        return std::nullopt;
      }
      break;
    }
    case AK::Min:
    case AK::Max: {
      const bool min = c.function.kind == AK::Min;
      if (ints) {
        p.fold = min ? Fold::MinInt : Fold::MaxInt;
      } else if (doubles) {
        p.fold = min ? Fold::MinDouble : Fold::MaxDouble;
      } else {
        return std::nullopt;
      }
      break;
    }
    default:
      return std::nullopt;
  }
  if (expr) {
    p.computed = static_cast<int>(exprs.size());
    exprs.push_back(std::move(*expr));
    return p;
  }
  size_t at = 0;
  while (at < asked.size() && asked[at] != ref->column_index) ++at;
  if (at == asked.size()) asked.push_back(ref->column_index);
  p.vector = at;
  return p;
}

// Group numbers by an integer key: open addressing over (key, group) slots, at most half used.
class IntGroupMap {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  // The group of `key`, or kNone.
  uint32_t find(int64_t key) const {
    if (slots_.empty()) return kNone;
    for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.group == kNone || s.key == key) return s.group;
    }
  }
  // Starts loading the slot where a search for `key` begins.
  void prefetch(int64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(key)]);
  }
  void add(int64_t key, uint32_t group) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    place(key, group);
    ++used_;
  }

 private:
  struct Slot {
    int64_t key = 0;
    uint32_t group = kNone;
  };
  size_t slot_of(int64_t key) const {
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  void place(int64_t key, uint32_t group) {
    size_t i = slot_of(key);
    while (slots_[i].group != kNone) i = (i + 1) & mask_;
    slots_[i] = Slot{key, group};
  }
  void grow() {
    std::vector<Slot> old =
        std::exchange(slots_, std::vector<Slot>(std::max<size_t>(64, slots_.size() * 2)));
    mask_ = slots_.size() - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    for (const Slot& s : old) {
      if (s.group != kNone) place(s.key, s.group);
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t used_ = 0;
};

SqlValue count_result(uint64_t n) {
  return SqlValue::big_int(n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                : static_cast<int64_t>(n));
}

SqlValue int_value(VK kind, int64_t x) {
  return kind == VK::Integer ? SqlValue::integer(static_cast<int32_t>(x)) : SqlValue::big_int(x);
}

class BatchAggregation {
 public:
  BatchAggregation(std::vector<CallPlan> plans, std::vector<BatchIntExpr> exprs,
                   std::optional<size_t> key_vector, uint64_t group_limit)
      : plans_(std::move(plans)),
        exprs_(std::move(exprs)),
        computed_(exprs_.size()),
        failed_at_(exprs_.size()),
        failed_(exprs_.size()),
        key_vector_(key_vector),
        group_limit_(group_limit) {}

  Result<std::vector<Row>, ExecutorError> run(RowIterator& input) {
    ColumnBatch batch;
    while (true) {
      const bool got = MORVEL_TRY(input.next_batch(batch));
      if (!got) break;
      if (batch.count() == 0) continue;
      MORVEL_TRY_VOID(batch.selected ? fold_batch<true>(batch) : fold_batch<false>(batch));
    }
    // No rows and no key: the one group of no rows still gives its row.
    if (!key_vector_ && group_keys_.empty()) add_group(SqlValue::null());
    return finish();
  }

 private:
  template <bool Selected>
  Result<void, ExecutorError> fold_batch(const ColumnBatch& batch) {
    const size_t n = batch.count();
    // The groups of the rows first: a row's group is found (or made, which may fail) before any
    // call takes its value, as on the row path; the rows after a failing one are not folded.
    size_t upto = n;
    std::optional<ExecutorError> error;
    groups_.resize(n);
    if (!key_vector_) {
      if (group_keys_.empty()) {
        auto made = new_group(SqlValue::null(), 0);
        if (!made) {
          upto = 0;
          error = std::move(made).error();
        }
      }
      std::fill(groups_.begin(), groups_.end(), 0u);
    } else {
      const BatchVector& keys = batch.vectors[*key_vector_];
      // The searches of a batch miss the cache each: their slots are loaded together first.
      for (size_t i = 0; i < n; ++i) {
        const size_t r = Selected ? batch.selection[i] : i;
        if (keys.state[r] == kBatchValue) int_groups_.prefetch(keys.ints[r]);
      }
      for (size_t i = 0; i < n; ++i) {
        const size_t r = Selected ? batch.selection[i] : i;
        auto g = group_of(keys, r);
        if (!g) {
          upto = i;
          error = std::move(g).error();
          break;
        }
        groups_[i] = *g;
      }
    }
    // So are the rows' states, a group's calls side by side.
    if (key_vector_) {
      const size_t width = plans_.size();
      for (size_t i = 0; i < upto; ++i) {
        const char* at = reinterpret_cast<const char*>(&states_[groups_[i] * width]);
        __builtin_prefetch(at);
        if (width > 1) __builtin_prefetch(at + 64);
      }
    }
    // The one group of no key folds a lone operator's values as they are computed while its
    // state is flat, where every row goes (else it starts over the usual way).
    folded_.assign(plans_.size(), 0);
    if (!key_vector_ && !states_.empty()) {
      for (size_t j = 0; j < plans_.size(); ++j) {
        const CallPlan& p = plans_[j];
        FlatState& s = states_[j];
        if (p.computed < 0 || s.boxed >= 0 || !int_fold(p.fold)) continue;
        const FlatState before = s;
        const BatchIntExpr& expr = exprs_[p.computed];
        const bool all = with_fixed_fold(
            p.fold,
            [&]<Fold F>() {
              return expr.fold_lone_operator(batch, upto,
                                             [&](int64_t x) { return fold_int(F, s, x); });
            },
            [&] {
              return expr.fold_lone_operator(batch, upto,
                                             [&](int64_t x) { return fold_int(p.fold, s, x); });
            });
        if (all) {
          folded_[j] = 1;
        } else {
          s = before;
        }
      }
    }
    // Computed arguments over the rows that reach the calls; a row whose argument fails is where
    // its call fails, as the row path evaluates each call's argument just before feeding it.
    for (size_t e = 0; e < exprs_.size(); ++e) {
      std::optional<ExecutorError>& failed = failed_[e];
      failed.reset();
      failed_at_[e] = upto;
      if (!computed_by_fold(e))
        failed_at_[e] = exprs_[e].evaluate(batch, upto, computed_[e], failed);
    }
    // Each call folds its rows up to its first error; the error of the earliest row wins, and
    // of two calls failing at one row the first call's, as the row path feeds the calls in order.
    size_t error_row = upto;
    for (size_t j = 0; j < plans_.size(); ++j) {
      if (folded_[j]) continue;
      std::optional<ExecutorError> failed;
      const size_t limit = std::min(upto, error_row);
      const int e = plans_[j].computed;
      const size_t stop = e >= 0 ? std::min(limit, failed_at_[e]) : limit;
      size_t at = fold_call<Selected>(j, batch, stop, failed);
      if (!failed && e >= 0 && failed_at_[e] < limit) {
        at = failed_at_[e];
        failed = *failed_[e];
      }
      if (failed && at < error_row) {
        error_row = at;
        error = std::move(failed);
      }
    }
    if (error) return unexpected(std::move(*error));
    return {};
  }

  // Folds rows [0, upto) of the batch into call j's states; the row of its first error (in
  // `failed`), else upto.
  template <bool Selected>
  size_t fold_call(size_t j, const ColumnBatch& batch, size_t upto,
                   std::optional<ExecutorError>& failed) {
    const CallPlan& p = plans_[j];
    const size_t width = plans_.size();
    FlatState* const states = states_.data();
    const uint32_t* const groups = groups_.data();
    // The one group of no key, while its state is flat, takes the batch in one tight loop.
    const bool flat = !key_vector_ && states[j].boxed < 0;
    if (p.fold == Fold::CountAll) {
      if (flat) {
        states[j].count += upto;
        return upto;
      }
      for (size_t i = 0; i < upto; ++i) {
        FlatState& s = states[groups[i] * width + j];
        if (s.boxed >= 0) {
          if (auto r = boxes_[s.boxed]->update_ref({}); !r) {
            failed = std::move(r).error();
            return i;
          }
          continue;
        }
        ++s.count;
      }
      return upto;
    }
    const BatchVector& v = p.computed >= 0 ? computed_[p.computed] : batch.vectors[p.vector];
    const uint8_t* const state = v.state.data();
    const size_t from = flat ? fold_flat<Selected>(p.fold, states[j], v, batch, upto) : 0;
    for (size_t i = from; i < upto; ++i) {
      const size_t r = Selected ? batch.selection[i] : i;
      const uint8_t st = state[r];
      if (st == kBatchNull) continue;
      FlatState& s = states[groups[i] * width + j];
      if (st == kBatchValue && s.boxed < 0 && fold_value(p.fold, s, v, r)) continue;
      // The row path's accumulator takes the value from here on.
      auto r2 = boxed_update(j, s, v.value_at(r));
      if (!r2) {
        failed = std::move(r2).error();
        return i;
      }
    }
    return upto;
  }

  // fold_call's rows [0, upto) into the flat state `s` with the fold known, up to the first row
  // that needs more (a value of another kind, or one the flat state cannot take); returns it.
  template <bool Selected, Fold F>
  static size_t fold_flat_as(FlatState& s, const BatchVector& v, const ColumnBatch& batch,
                             size_t upto) {
    const uint8_t* const state = v.state.data();
    for (size_t i = 0; i < upto; ++i) {
      const size_t r = Selected ? batch.selection[i] : i;
      const uint8_t st = state[r];
      if (st == kBatchNull) continue;
      if (st != kBatchValue || !fold_value(F, s, v, r)) return i;
    }
    return upto;
  }
  template <bool Selected>
  static size_t fold_flat(Fold fold, FlatState& s, const BatchVector& v, const ColumnBatch& batch,
                          size_t upto) {
    return with_fixed_fold(
        fold, [&]<Fold F>() { return fold_flat_as<Selected, F>(s, v, batch, upto); },
        [] { return size_t{0}; });
  }
  // `fixed.template operator()<F>()` for the folds whose loops are made with the fold fixed
  // (count and the integer sums, minimum and maximum), else `otherwise()`.
  template <class Fixed, class Otherwise>
  static auto with_fixed_fold(Fold fold, Fixed&& fixed, Otherwise&& otherwise) {
    switch (fold) {
      case Fold::CountValues:
        return fixed.template operator()<Fold::CountValues>();
      case Fold::SumBigInt:
        return fixed.template operator()<Fold::SumBigInt>();
      case Fold::SumInteger:
        return fixed.template operator()<Fold::SumInteger>();
      case Fold::MinInt:
        return fixed.template operator()<Fold::MinInt>();
      case Fold::MaxInt:
        return fixed.template operator()<Fold::MaxInt>();
      default:
        return otherwise();
    }
  }

  // Whether expression e's values went to its call's fold as they were computed.
  bool computed_by_fold(size_t e) const {
    for (size_t j = 0; j < plans_.size(); ++j) {
      if (plans_[j].computed == static_cast<int>(e)) return folded_[j] != 0;
    }
    return false;
  }

  static bool int_fold(Fold fold) {
    return fold == Fold::CountValues || fold == Fold::SumBigInt || fold == Fold::SumInteger ||
           fold == Fold::AvgExact || fold == Fold::MinInt || fold == Fold::MaxInt;
  }
  // fold_value for the integer folds (int_fold), of the integer `x`.
  [[gnu::always_inline]] static bool fold_int(Fold fold, FlatState& s, int64_t x) {
    switch (fold) {
      case Fold::CountValues:
        ++s.count;
        return true;
      case Fold::SumBigInt: {
        if (!s.has) {
          s.i = x;
          s.has = true;
          return true;
        }
        int64_t sum;
        if (__builtin_add_overflow(s.i, x, &sum)) return false;
        s.i = sum;
        return true;
      }
      case Fold::SumInteger: {
        int32_t sum;
        if (!s.has) {
          s.i = x;
          s.has = true;
          return true;
        }
        if (__builtin_add_overflow(static_cast<int32_t>(s.i), static_cast<int32_t>(x), &sum)) {
          return false;
        }
        s.i = sum;
        return true;
      }
      case Fold::AvgExact:
        s.wide += x;
        ++s.count;
        return true;
      case Fold::MinInt:
      case Fold::MaxInt:
        if (!s.has || (fold == Fold::MinInt ? x < s.i : x > s.i)) s.i = x;
        s.has = true;
        return true;
      default:
        return false;
    }
  }

  // Folds row r's value (of the vector's kind) into `s`; false, with `s` unchanged, when only the
  // accumulator can tell the outcome.
  [[gnu::always_inline]] static bool fold_value(Fold fold, FlatState& s, const BatchVector& v,
                                                size_t r) {
    switch (fold) {
      case Fold::CountValues:
        ++s.count;
        return true;
      case Fold::SumBigInt:
      case Fold::SumInteger:
      case Fold::AvgExact:
      case Fold::MinInt:
      case Fold::MaxInt:
        return fold_int(fold, s, v.ints[r]);
      case Fold::SumDouble:
        s.d = s.has ? s.d + v.doubles[r] : v.doubles[r];
        s.has = true;
        return true;
      case Fold::AvgDouble:
        s.d = s.count != 0 ? s.d + v.doubles[r] : v.doubles[r];
        ++s.count;
        return true;
      case Fold::MinDouble:
      case Fold::MaxDouble: {
        const double x = v.doubles[r];
        if (!s.has) {
          s.d = x;
          s.has = true;
          return true;
        }
        // NaN orders against nothing: the accumulator's error.
        if (std::isnan(x) || std::isnan(s.d)) return false;
        if (fold == Fold::MinDouble ? x < s.d : x > s.d) s.d = x;
        return true;
      }
      default:
        return false;
    }
  }

  // The value of call j's flat state `s`, as partial_state lays it out.
  std::vector<SqlValue> partial_of(size_t j, const FlatState& s) const {
    const CallPlan& p = plans_[j];
    switch (p.fold) {
      case Fold::CountAll:
      case Fold::CountValues:
        return {count_result(s.count)};
      case Fold::SumBigInt:
        return {s.has ? SqlValue::big_int(s.i) : SqlValue()};
      case Fold::SumInteger:
        return {s.has ? SqlValue::integer(static_cast<int32_t>(s.i)) : SqlValue()};
      case Fold::SumDouble:
        return {s.has ? SqlValue::float64(s.d) : SqlValue()};
      case Fold::AvgExact:
        return {SqlValue::decimal(s.wide, 0), count_result(s.count)};
      case Fold::AvgDouble:
        return {SqlValue::float64(s.d), count_result(s.count)};
      case Fold::MinInt:
      case Fold::MaxInt:
        return {s.has ? int_value(p.kind, s.i) : SqlValue()};
      default:
        return {s.has ? SqlValue::float64(s.d) : SqlValue()};
    }
  }

  // Moves call j's state `s` into an accumulator of the row path (once) and feeds it `value`.
  Result<void, ExecutorError> boxed_update(size_t j, FlatState& s, const SqlValue& value) {
    if (s.boxed < 0) {
      std::unique_ptr<Accumulator> acc = create_accumulator(*plans_[j].call);
      const bool avg = plans_[j].fold == Fold::AvgExact || plans_[j].fold == Fold::AvgDouble;
      // An average of no values has no sum to carry.
      if (!avg || s.count != 0) {
        const std::vector<SqlValue> partial = partial_of(j, s);
        MORVEL_TRY_VOID(acc->merge_partial_state(partial));
      }
      s.boxed = static_cast<int32_t>(boxes_.size());
      boxes_.push_back(std::move(acc));
    }
    if (plans_[j].fold == Fold::CountAll) return boxes_[s.boxed]->update_ref({});
    return boxes_[s.boxed]->update_ref(std::span<const SqlValue>(&value, 1));
  }

  // The group of row r's key, made when new.
  Result<uint32_t, ExecutorError> group_of(const BatchVector& keys, size_t r) {
    const uint8_t st = keys.state[r];
    if (st == kBatchValue) {
      const int64_t x = keys.ints[r];
      const uint32_t g = int_groups_.find(x);
      if (g != IntGroupMap::kNone) return g;
      const uint32_t made = MORVEL_TRY(new_group(int_value(keys.value_kind, x), 0));
      int_groups_.add(x, made);
      return made;
    }
    if (st == kBatchNull) {
      if (null_group_ != IntGroupMap::kNone) return null_group_;
      null_group_ = MORVEL_TRY(new_group(SqlValue::null(), 0));
      return null_group_;
    }
    // A key of another kind is told apart by its group-key bytes, as the row path does.
    const SqlValue& value = keys.other_at(r);
    Bytes bytes;
    MORVEL_TRY_VOID(encode_group_key(value, bytes));
    auto found = other_groups_.find(bytes);
    if (found != other_groups_.end()) return found->second;
    const uint32_t made = MORVEL_TRY(new_group(value, bytes.size()));
    other_groups_.emplace(std::move(bytes), made);
    return made;
  }

  // A new group of key `key` (ignored without a key) after the row path's checks: the group
  // limit, then the memory account for its key bytes and key values. `key_bytes`: the key's
  // encoded size when known (0: computed here).
  Result<uint32_t, ExecutorError> new_group(const SqlValue& key, size_t key_bytes) {
    const uint64_t count = group_keys_.size();
    if (count >= group_limit_) {
      return unexpected(ExecutorError::ResourceExhausted{
          fmt::format("GROUP BY result exceeds memory limit (max groups: {})", group_limit_)});
    }
    std::span<const SqlValue> values;
    if (key_vector_) {
      if (key_bytes == 0) {
        uint8_t buf[kFixedGroupKeyMax];
        key_bytes = encode_fixed_group_key(key, buf);
      }
      values = std::span<const SqlValue>(&key, 1);
    }
    MORVEL_TRY_VOID(charge_query_memory(key_bytes + row_holding_bytes(values)));
    group_keys_.push_back(key);
    states_.resize(states_.size() + plans_.size());
    return static_cast<uint32_t>(count);
  }
  void add_group(const SqlValue& key) {
    group_keys_.push_back(key);
    states_.resize(states_.size() + plans_.size());
  }

  // The output rows: each group's key (with a key), then each call's final value.
  Result<std::vector<Row>, ExecutorError> finish() {
    std::vector<Row> out;
    out.reserve(group_keys_.size());
    const size_t width = plans_.size();
    for (size_t g = 0; g < group_keys_.size(); ++g) {
      Row row;
      row.values.reserve(width + (key_vector_ ? 1 : 0));
      if (key_vector_) row.values.push_back(std::move(group_keys_[g]));
      for (size_t j = 0; j < width; ++j) {
        const FlatState& s = states_[g * width + j];
        if (s.boxed >= 0) {
          SqlValue v = MORVEL_TRY(boxes_[s.boxed]->finalize());
          row.values.push_back(std::move(v));
        } else {
          row.values.push_back(final_of(j, s));
        }
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  // What the accumulator's finalize gives for the flat state `s` of call j.
  SqlValue final_of(size_t j, const FlatState& s) const {
    switch (plans_[j].fold) {
      case Fold::AvgExact:
        return s.count == 0 ? SqlValue() : SqlValue::float64(exact_sum_average(s.wide, 0, s.count));
      case Fold::AvgDouble:
        return s.count == 0 ? SqlValue() : SqlValue::float64(s.d / static_cast<double>(s.count));
      default:
        return partial_of(j, s)[0];
    }
  }

  std::vector<CallPlan> plans_;
  std::vector<BatchIntExpr> exprs_;
  std::vector<BatchVector> computed_;  // per expression: its values over the current batch
  std::vector<size_t> failed_at_;      // per expression: the handed-out row it failed at
  std::vector<uint8_t> folded_;        // per call: its batch went to its fold as computed
  std::vector<std::optional<ExecutorError>> failed_;  // per expression: that row's error
  std::optional<size_t> key_vector_;
  uint64_t group_limit_;
  std::vector<SqlValue> group_keys_;  // per group (NULL without a key)
  std::vector<FlatState> states_;     // per group, one per call
  std::vector<std::unique_ptr<Accumulator>> boxes_;
  std::vector<uint32_t> groups_;  // the group of each handed-out row of the batch
  IntGroupMap int_groups_;
  uint32_t null_group_ = IntGroupMap::kNone;
  std::unordered_map<Bytes, uint32_t, GroupKeyHash> other_groups_;
};

}  // namespace

std::optional<Result<std::vector<Row>, ExecutorError>> aggregate_batches(
    RowIterator& input, std::span<const TypedExpr> keys, std::span<const AggregateExpr> calls,
    uint64_t group_limit) {
  if (keys.size() > 1) return std::nullopt;
  const std::vector<ColumnMetadata>& schema = input.schema();
  std::vector<uint64_t> asked;
  std::optional<size_t> key_vector;
  if (keys.size() == 1) {
    const auto* ref = keys[0].as<TypedExprKind::ColumnRef>();
    if (!ref || ref->column_index >= schema.size() ||
        !is_int_kind(schema[ref->column_index].data_type.kind())) {
      return std::nullopt;
    }
    asked.push_back(ref->column_index);
    key_vector = 0;
  }
  std::vector<CallPlan> plans;
  std::vector<BatchIntExpr> exprs;
  for (const AggregateExpr& c : calls) {
    std::optional<CallPlan> p = plan_call(c, schema, asked, exprs);
    if (!p) return std::nullopt;
    plans.push_back(*p);
  }
  if (!batch_aggregation.load(std::memory_order_relaxed) || !input.open_batches(asked)) {
    return std::nullopt;
  }
  BatchAggregation run(std::move(plans), std::move(exprs), key_vector, group_limit);
  return run.run(input);
}

}  // namespace morvel::sql
