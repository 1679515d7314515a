// COUNT, SUM, TOTAL and AVG.
#include <fmt/format.h>

#include "sql/executor/query/aggregate/accumulator_kinds.h"
#include "sql/executor/query/value_size.h"
#include "sql/functions/evaluation_errors.h"

namespace morvel::sql {
namespace {

using VK = SqlValueKind;
using RK = ResolvedType::Kind;

// Counts the digits of the magnitude, without the sign, and zero counts as one digit. For c =
// -1234 the loop takes u through 1234, 123, 12 and 1, so n ends at 4. RunningSum::add compares the
// result with a DECIMAL's precision.
uint32_t decimal_digits(__int128 c) {
  // The negation is done unsigned because the most negative __int128 has no positive counterpart,
  // and negating it as a signed value would be undefined.
  auto u = c < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(c)
                 : static_cast<unsigned __int128>(c);
  uint32_t n = 1;
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

// The wording for type mismatch errors. Kinds outside the three named ones give Double, in line
// with RunningSum, whose default branches sum in a double.
std::string_view sum_variant_name(RK kind) {
  switch (kind) {
    case RK::Integer:
      return "Integer";
    case RK::BigInt:
      return "BigInt";
    case RK::Decimal:
      return "Decimal";
    default:
      return "Double";
  }
}

// The running value of SUM (and AVG's inner sum) in the variant its result type calls for.
// A failing addition leaves it unchanged.
class RunningSum {
 public:
  explicit RunningSum(const ResolvedType& result_type) : type_(result_type) {}

  // Empty until the first add succeeds, which keeps "nothing summed" apart from a sum of zero: SUM
  // then yields NULL, and AVG's partial state sends a zero instead.
  const std::optional<SqlValue>& value() const { return value_; }
  const ResolvedType& type() const { return type_; }

  // add for the usual step of a running sum: a DOUBLE into a float sum, or an INTEGER or BIGINT
  // into a BIGINT sum that does not overflow, once the sum holds a value of its own kind. False
  // (nothing changed) when add must take the value: its result is the same.
  [[gnu::always_inline]] bool add_in_place(const SqlValue& v) {
    // The first value has to go through add, which creates the variant that later steps write in
    // place.
    if (!value_) return false;
    switch (type_.kind()) {
      // These two need add's 32-bit overflow check, or its rescaling and precision check.
      case RK::Integer:
      case RK::Decimal:
        return false;
      case RK::BigInt: {
        int64_t* sum = value_->get_if<VK::BigInt>();
        int64_t x, r;
        if (sum == nullptr || !whole_number(v, x)) return false;
        // The result goes to r, so on overflow the sum is still intact. The caller then repeats
        // the step through add, which meets the same overflow and returns the error.
        if (__builtin_add_overflow(*sum, x, &r)) return false;
        *sum = r;
        return true;
      }
      default: {
        double* sum = value_->get_if<VK::Double>();
        const double* x = v.get_if<VK::Double>();
        // An integer meant for a double sum also ends here, because add converts it with
        // value_to_f64.
        if (sum == nullptr || x == nullptr) return false;
        *sum += *x;
        return true;
      }
    }
  }

  // Callers drop NULL beforehand, since the integer and decimal branches would report it as a type
  // mismatch. Each branch finishes its checks on locals before it writes value_, which is what
  // keeps the sum unchanged on failure.
  Result<void, ExecutorError> add(const SqlValue& v) {
    const RK kind = type_.kind();
    if (value_ && !holds_own_variant(*value_)) {
      return unexpected(
          type_mismatch(std::string(sum_variant_name(kind)), std::string(value_->type_name())));
    }
    switch (kind) {
      case RK::Integer: {
        const int32_t* x = v.get_if<VK::Integer>();
        if (!x) return unexpected(type_mismatch("Integer", std::string(v.type_name())));
        if (!value_) {
          // v is known to be an INTEGER here, so a plain copy already has the right variant.
          value_ = v;
          return {};
        }
        int32_t r;
        // The sum stays 32 bits wide: 2147483647 + 1 is an overflow error, not a step up to
        // BIGINT.
        if (__builtin_add_overflow(value_->get<VK::Integer>(), *x, &r)) {
          return unexpected(integer_overflow());
        }
        value_->get<VK::Integer>() = r;
        return {};
      }
      case RK::BigInt: {
        int64_t x;
        if (!whole_number(v, x)) {
          return unexpected(type_mismatch("BigInt", std::string(v.type_name())));
        }
        if (!value_) {
          // Stored as BIGINT even when v is an INTEGER. A copy of v would keep the narrower
          // variant and fail the holds_own_variant check at the next add.
          value_ = SqlValue::big_int(x);
          return {};
        }
        int64_t r;
        if (__builtin_add_overflow(value_->get<VK::BigInt>(), x, &r)) {
          return unexpected(integer_overflow());
        }
        value_->get<VK::BigInt>() = r;
        return {};
      }
      case RK::Decimal: {
        // AVG sums integers exactly in a DECIMAL of scale 0.
        DecimalValue whole;
        // d points either into v or at whole, which is declared outside the ifs so that it is
        // still alive when d is read below.
        const DecimalValue* d = v.get_if<VK::Decimal>();
        if (const int32_t* i = v.get_if<VK::Integer>()) {
          whole = DecimalValue{*i, 0};
          d = &whole;
        } else if (const int64_t* b = v.get_if<VK::BigInt>()) {
          whole = DecimalValue{*b, 0};
          d = &whole;
        }
        if (!d) return unexpected(type_mismatch("Decimal", std::string(v.type_name())));
        const ResolvedType::Decimal* p = type_.decimal_payload();
        const uint8_t scale = p ? p->scale : d->scale;
        // Coefficients can be added directly only at one scale. With a declared scale of 2, 1.5
        // (coefficient 15, scale 1) becomes 150, and adding 2.25 gives 375, that is 3.75.
        const std::optional<__int128> c = DecimalValue::rescale(d->coefficient, d->scale, scale);
        if (!c) return unexpected(integer_overflow());
        // For the first value r stays as set here, because the empty value_ skips the addition.
        // Later the builtin overwrites it with the new total.
        __int128 r = *c;
        if (value_ && __builtin_add_overflow(value_->get<VK::Decimal>().coefficient, *c, &r)) {
          return unexpected(integer_overflow());
        }
        // The limit applies to the total, not just to each input. In a DECIMAL(4,2), 99.99 has
        // coefficient 9999 and fits, but adding 0.01 makes 10000, five digits, and fails.
        if (p && decimal_digits(r) > p->precision) return unexpected(integer_overflow());
        value_ = SqlValue::decimal(r, scale);
        return {};
      }
      default: {
        const double x = MORVEL_TRY(value_to_f64(v));
        if (!value_) {
          value_ = SqlValue::float64(x);
        } else {
          value_->get<VK::Double>() += x;
        }
        return {};
      }
    }
  }

 private:
  // The value of an INTEGER or BIGINT in `out`; false for another kind.
  [[gnu::always_inline]] static bool whole_number(const SqlValue& v, int64_t& out) {
    if (const int32_t* i = v.get_if<VK::Integer>()) {
      out = *i;
      return true;
    }
    if (const int64_t* b = v.get_if<VK::BigInt>()) {
      out = *b;
      return true;
    }
    return false;
  }

  // Must agree with the variants add stores for each kind, because the unchecked get calls there
  // rely on this test having passed.
  bool holds_own_variant(const SqlValue& v) const {
    switch (type_.kind()) {
      case RK::Integer:
        return v.kind() == VK::Integer;
      case RK::BigInt:
        return v.kind() == VK::BigInt;
      case RK::Decimal:
        return v.kind() == VK::Decimal;
      default:
        return v.kind() == VK::Double;
    }
  }

  ResolvedType type_;
  std::optional<SqlValue> value_;
};

SqlValue count_value(uint64_t n) {
  // A BigInt cannot show counts past its range; saturate there rather than wrap negative.
  return SqlValue::big_int(n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                : static_cast<int64_t>(n));
}

// Reads back what count_value wrote. Negative numbers are refused before the cast, which would
// turn -1 into 18446744073709551615.
Result<uint64_t, ExecutorError> state_count(std::string_view name, const SqlValue& v,
                                            size_t index) {
  const int64_t n = MORVEL_TRY(state_bigint_value(name, v, index));
  if (n < 0) {
    return unexpected(
        invalid_operation_error(std::string(name), "state count must be non-negative"));
  }
  return static_cast<uint64_t>(n);
}

class CountAccumulator final : public Accumulator {
 public:
  explicit CountAccumulator(std::optional<DistinctSet> distinct) : distinct_(std::move(distinct)) {}

  Result<void, ExecutorError> update_ref(std::span<const SqlValue> args) override {
    // A call without an argument counts the row unconditionally. With an argument, the answer of
    // distinct_filter alone decides.
    if (!args.empty()) {
      const bool admit = MORVEL_TRY(distinct_filter(distinct_, args[0]));
      if (!admit) return {};
    }
    count_ = saturating_add(count_, 1);
    return {};
  }
  Result<std::vector<SqlValue>, ExecutorError> partial_state() const override {
    return std::vector<SqlValue>{count_value(count_)};
  }
  Result<void, ExecutorError> merge_partial_state(std::span<const SqlValue> state) override {
    // The arity is checked first because state[0] is read right after.
    MORVEL_TRY_VOID(check_state_arity("count", 1, state.size()));
    const uint64_t n = MORVEL_TRY(state_count("count", state[0], 0));
    count_ = saturating_add(count_, n);
    return {};
  }
  Result<SqlValue, ExecutorError> finalize() const override { return count_value(count_); }
  std::unique_ptr<Accumulator> box_clone() const override {
    return std::make_unique<CountAccumulator>(*this);
  }
  uint64_t heap_size() const override { return distinct_set_bytes(distinct_); }

 private:
  std::optional<DistinctSet> distinct_;
  uint64_t count_ = 0;
};

// The partial state is the sum itself, or NULL when nothing was added. The merge skips NULL, so an
// empty partial changes nothing.
class SumAccumulator final : public Accumulator {
 public:
  SumAccumulator(const ResolvedType& type, std::optional<DistinctSet> distinct)
      : sum_(type), distinct_(std::move(distinct)) {}

  Result<void, ExecutorError> update_ref(std::span<const SqlValue> args) override {
    if (args.empty() || args[0].is_null()) return {};
    // Tried only without DISTINCT, since otherwise a duplicate would be added before the filter
    // saw it. A false result has changed nothing, so the add below does not count the value twice.
    if (!distinct_ && sum_.add_in_place(args[0])) return {};
    const bool admit = MORVEL_TRY(distinct_filter(distinct_, args[0]));
    if (!admit) return {};
    return sum_.add(args[0]);
  }
  Result<std::vector<SqlValue>, ExecutorError> partial_state() const override {
    return std::vector<SqlValue>{sum_.value().value_or(SqlValue())};
  }
  Result<void, ExecutorError> merge_partial_state(std::span<const SqlValue> state) override {
    MORVEL_TRY_VOID(check_state_arity("sum", 1, state.size()));
    if (state[0].is_null()) return {};
    return sum_.add(state[0]);
  }
  Result<SqlValue, ExecutorError> finalize() const override {
    return sum_.value().value_or(SqlValue());
  }
  std::unique_ptr<Accumulator> box_clone() const override {
    return std::make_unique<SumAccumulator>(*this);
  }
  uint64_t heap_size() const override {
    uint64_t n = distinct_set_bytes(distinct_);
    if (sum_.value()) n = saturating_add(n, estimate_value_bytes(*sum_.value()));
    return n;
  }

 private:
  RunningSum sum_;
  std::optional<DistinctSet> distinct_;
};

// Adds in double whatever the input kind, so the addition has no overflow error, unlike SUM over
// integers.
class TotalAccumulator final : public Accumulator {
 public:
  Result<void, ExecutorError> update_ref(std::span<const SqlValue> args) override {
    if (args.empty() || args[0].is_null()) return {};
    const double x = MORVEL_TRY(value_to_f64(args[0]));
    // The first value is stored rather than added to 0.0, so a lone -0.0 keeps its sign.
    sum_ = sum_ ? *sum_ + x : x;
    return {};
  }
  Result<std::vector<SqlValue>, ExecutorError> partial_state() const override {
    return std::vector<SqlValue>{SqlValue::float64(sum_.value_or(0.0))};
  }
  Result<void, ExecutorError> merge_partial_state(std::span<const SqlValue> state) override {
    MORVEL_TRY_VOID(check_state_arity("total", 1, state.size()));
    const double x = MORVEL_TRY(state_double_value("total", state[0], 0));
    sum_ = sum_ ? *sum_ + x : x;
    return {};
  }
  // TOTAL of no rows is 0.0, never NULL.
  Result<SqlValue, ExecutorError> finalize() const override {
    return SqlValue::float64(sum_.value_or(0.0));
  }
  std::unique_ptr<Accumulator> box_clone() const override {
    return std::make_unique<TotalAccumulator>(*this);
  }
  uint64_t heap_size() const override { return 0; }

 private:
  std::optional<double> sum_;
};

}  // namespace

// Divides the coefficient by count times ten to the scale: coefficient 375, scale 2 and count 2
// give 375 / 200 = 1.875. The count must not be zero; AvgAccumulator::finalize returns NULL before
// that can happen.
double exact_sum_average(__int128 coefficient, uint8_t scale, uint64_t count) {
  // In extended precision, so that the quotient is the same whatever sum and count it came
  // from (a sum rounded to a double first would be rounded differently for each count).
  long double unit = 1;
  for (uint8_t i = 0; i < scale; ++i) unit *= 10;
  return static_cast<double>(static_cast<long double>(coefficient) /
                             (static_cast<long double>(count) * unit));
}

namespace {

// Sum and count are kept apart and divided only in finalize, because averages cannot be merged: 1
// over one row and 4 over three rows make 13 / 4 = 3.25, not 2.5.
class AvgAccumulator final : public Accumulator {
 public:
  AvgAccumulator(const ResolvedType& type, const ResolvedType& sum_type,
                 std::optional<DistinctSet> distinct)
      : sum_(sum_type),
        double_result_(type.kind() != RK::Decimal),
        distinct_(std::move(distinct)) {}

  Result<void, ExecutorError> update_ref(std::span<const SqlValue> args) override {
    if (args.empty() || args[0].is_null()) return {};
    const bool admit = MORVEL_TRY(distinct_filter(distinct_, args[0]));
    if (!admit) return {};
    // The sum goes first because it can fail, and a count raised before it would include a value
    // the sum lacks.
    MORVEL_TRY_VOID(sum_.add(args[0]));
    count_ = saturating_add(count_, 1);
    return {};
  }
  Result<std::vector<SqlValue>, ExecutorError> partial_state() const override {
    std::vector<SqlValue> out;
    // Sum first, count second, the positions merge_partial_state reads. An empty sum is sent as a
    // zero of the sum's own kind, which the receiver's add accepts.
    out.push_back(sum_.value() ? *sum_.value() : zero());
    out.push_back(count_value(count_));
    return out;
  }
  Result<void, ExecutorError> merge_partial_state(std::span<const SqlValue> state) override {
    MORVEL_TRY_VOID(check_state_arity("avg", 2, state.size()));
    // The count is validated before the sum is touched, so a bad count leaves both as they were.
    const uint64_t n = MORVEL_TRY(state_count("avg", state[1], 1));
    if (!state[0].is_null()) MORVEL_TRY_VOID(sum_.add(state[0]));
    count_ = saturating_add(count_, n);
    return {};
  }
  Result<SqlValue, ExecutorError> finalize() const override {
    // Besides giving NULL for a group without values, this keeps the divisions below from dividing
    // by zero.
    if (count_ == 0) return SqlValue();
    const std::optional<SqlValue>& s = sum_.value();
    if (s) {
      if (const double* d = s->get_if<VK::Double>()) {
        return SqlValue::float64(*d / static_cast<double>(count_));
      }
      if (const DecimalValue* d = s->get_if<VK::Decimal>(); d && double_result_) {
        return SqlValue::float64(exact_sum_average(d->coefficient, d->scale, count_));
      }
      if (const DecimalValue* d = s->get_if<VK::Decimal>()) {
        const auto n = static_cast<__int128>(count_);
        // Integer division truncates toward zero and the remainder takes the coefficient's sign,
        // so the rounding is done by hand below.
        __int128 q = d->coefficient / n;
        const __int128 r = d->coefficient % n;
        const auto abs_r = static_cast<unsigned __int128>(r < 0 ? -r : r);
        // Moves q one away from zero when the remainder is at least half the count. 10.01 over 2
        // rows is 1001 / 2: q = 500, r = 1, and 2 >= 2 gives 501, or 5.01. For 1000 / 3, r = 1 and
        // 2 < 3, so 333 stays.
        if (2 * abs_r >= static_cast<unsigned __int128>(count_)) {
          // The direction comes from the coefficient, as q may be 0 and carry no sign: -1 / 2 has
          // q = 0 and r = -1, and must round to -1.
          if (__builtin_add_overflow(q, d->coefficient < 0 ? -1 : 1, &q)) {
            return unexpected(integer_overflow());
          }
        }
        return SqlValue::decimal(q, d->scale);
      }
    }
    // Reached when the count is positive but the sum is empty, as after merging a state with a
    // NULL sum, or is neither DOUBLE nor DECIMAL.
    return unexpected(type_mismatch(std::string(sum_.type().type_name()),
                                    s ? std::string(s->type_name()) : std::string("Null")));
  }
  std::unique_ptr<Accumulator> box_clone() const override {
    return std::make_unique<AvgAccumulator>(*this);
  }
  uint64_t heap_size() const override { return distinct_set_bytes(distinct_); }

 private:
  SqlValue zero() const {
    switch (sum_.type().kind()) {
      case RK::Decimal: {
        const ResolvedType::Decimal* p = sum_.type().decimal_payload();
        return SqlValue::decimal(0, p ? p->scale : 0);
      }
      case RK::Integer:
        return SqlValue::integer(0);
      case RK::BigInt:
        return SqlValue::big_int(0);
      default:
        return SqlValue::float64(0.0);
    }
  }

  RunningSum sum_;
  bool double_result_;  // else DECIMAL at the sum's scale, rounded half away from zero
  std::optional<DistinctSet> distinct_;
  uint64_t count_ = 0;
};

}  // namespace

// The accumulator classes have internal linkage, so other translation units create them through
// these factory functions.
std::unique_ptr<Accumulator> make_count_accumulator(std::optional<DistinctSet> distinct) {
  return std::make_unique<CountAccumulator>(std::move(distinct));
}
std::unique_ptr<Accumulator> make_sum_accumulator(const ResolvedType& result_type,
                                                  std::optional<DistinctSet> distinct) {
  return std::make_unique<SumAccumulator>(result_type, std::move(distinct));
}
std::unique_ptr<Accumulator> make_total_accumulator() {
  return std::make_unique<TotalAccumulator>();
}
// result_type only decides between a DOUBLE and a DECIMAL answer, while sum_type sets how the
// inner sum adds and overflows. Both have the same C++ type, so swapped arguments would still
// compile.
std::unique_ptr<Accumulator> make_avg_accumulator(const ResolvedType& result_type,
                                                  const ResolvedType& sum_type,
                                                  std::optional<DistinctSet> distinct) {
  return std::make_unique<AvgAccumulator>(result_type, sum_type, std::move(distinct));
}

}  // namespace morvel::sql
