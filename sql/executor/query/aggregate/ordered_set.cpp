// PERCENTILE_DISC, PERCENTILE_CONT (also QUANTILE_CONT and MEDIAN) and MODE: every admitted row
// of the group is kept and the answer is picked from the sorted rows at finalize. They need the
// whole group at once, so they have no partial state and never run in parallel aggregation.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "sql/executor/query/aggregate/accumulator_kinds.h"
#include "sql/executor/query/value_size.h"

namespace morvel::sql {
namespace {

// A float converted to an unsigned count with saturation: negative and NaN give 0.
uint64_t saturating_count(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

// The IEEE-754 total order as signed integers: -NaN, -inf, ..., -0.0, +0.0, ..., +inf, +NaN.
int64_t total_order_key(double d) {
  const auto bits = std::bit_cast<int64_t>(d);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

std::unexpected<ExecutorError> no_partial_state(std::string_view name, bool ordered_set,
                                                bool merge) {
  const char* what = ordered_set ? "ordered-set aggregation" : "ordered aggregation";
  return unexpected(invalid_operation_error(
      std::string(name),
      fmt::format("{} cannot {} partial state", what, merge ? "merge" : "produce")));
}

// The rows PERCENTILE_DISC and MODE keep: each non-NULL value with its sort keys.
class EntryList {
 public:
  explicit EntryList(std::vector<SortKeySpec> specs) : specs_(std::move(specs)) {}

  void add(std::span<const SqlValue> args, std::span<const SqlValue> keys) {
    if (args.empty() || args[0].is_null()) return;
    entries_.push_back(OrderedEntry{{keys.begin(), keys.end()}, args[0]});
  }
  // A value that is its own sort key.
  void add(std::span<const SqlValue> args) {
    if (args.empty()) return;
    add(args, args.first(1));
  }
  // A stably sorted copy; the kept list stays as it arrived, so updates may continue.
  std::vector<const OrderedEntry*> sorted() const {
    std::vector<const OrderedEntry*> out;
    out.reserve(entries_.size());
    for (const OrderedEntry& e : entries_) out.push_back(&e);
    std::stable_sort(out.begin(), out.end(), [&](const OrderedEntry* a, const OrderedEntry* b) {
      return compare_ordered_entries(a->keys, b->keys, specs_) == Ordering::Less;
    });
    return out;
  }
  bool equal_keys(const OrderedEntry& a, const OrderedEntry& b) const {
    return compare_ordered_entries(a.keys, b.keys, specs_) == Ordering::Equal;
  }
  uint64_t heap_size() const {
    uint64_t n = 0;
    for (const OrderedEntry& e : entries_) {
      n = saturating_add(n, estimate_value_bytes(e.value));
      for (const SqlValue& k : e.keys) n = saturating_add(n, estimate_value_bytes(k));
    }
    return n;
  }

 private:
  std::vector<SortKeySpec> specs_;
  std::vector<OrderedEntry> entries_;
};

// PERCENTILE_DISC and MODE: the admitted rows kept in an EntryList; each picks its answer from
// the sorted list at finalize.
class EntryListAccumulator : public Accumulator {
 public:
  EntryListAccumulator(std::vector<SortKeySpec> specs, std::string_view name, bool ordered_set)
      : entries_(std::move(specs)), name_(name), ordered_set_(ordered_set) {}

  Result<void, ExecutorError> update_ref(std::span<const SqlValue> args) override {
    entries_.add(args);
    return {};
  }
  Result<void, ExecutorError> update_ref_ordered(std::span<const SqlValue> args,
                                                 std::span<const SqlValue> keys) override {
    entries_.add(args, keys);
    return {};
  }
  Result<std::vector<SqlValue>, ExecutorError> partial_state() const override {
    return no_partial_state(name_, ordered_set_, false);
  }
  Result<void, ExecutorError> merge_partial_state(std::span<const SqlValue>) override {
    return no_partial_state(name_, ordered_set_, true);
  }
  uint64_t heap_size() const override { return entries_.heap_size(); }

 protected:
  EntryList entries_;

 private:
  std::string_view name_;  // a literal
  bool ordered_set_;
};

class PercentileDiscAccumulator final : public EntryListAccumulator {
 public:
  PercentileDiscAccumulator(std::vector<SortKeySpec> specs, double fraction)
      : EntryListAccumulator(std::move(specs), "percentile_disc", true), fraction_(fraction) {}

  Result<SqlValue, ExecutorError> finalize() const override {
    const std::vector<const OrderedEntry*> sorted = entries_.sorted();
    if (sorted.empty()) return SqlValue::null();
    const uint64_t n = sorted.size();
    const uint64_t k = saturating_count(std::ceil(static_cast<double>(n) * fraction_));
    const uint64_t at = std::min(k >= 1 ? k - 1 : 0, n - 1);
    return sorted[at]->value;
  }
  std::unique_ptr<Accumulator> box_clone() const override {
    return std::make_unique<PercentileDiscAccumulator>(*this);
  }

 private:
  double fraction_;
};

class PercentileContAccumulator final : public Accumulator {
 public:
  PercentileContAccumulator(double fraction, bool ascending)
      : fraction_(fraction), ascending_(ascending) {}

  Result<void, ExecutorError> update_ref(std::span<const SqlValue> args) override {
    if (args.empty() || args[0].is_null()) return {};
    const double d = MORVEL_TRY(value_to_f64(args[0]));
    numbers_.push_back(d);
    return {};
  }
  Result<std::vector<SqlValue>, ExecutorError> partial_state() const override {
    return no_partial_state("percentile_cont", false, false);
  }
  Result<void, ExecutorError> merge_partial_state(std::span<const SqlValue>) override {
    return no_partial_state("percentile_cont", false, true);
  }
  Result<SqlValue, ExecutorError> finalize() const override {
    if (numbers_.empty()) return SqlValue::null();
    std::vector<double> v = numbers_;
    std::sort(v.begin(), v.end(),
              [](double a, double b) { return total_order_key(a) < total_order_key(b); });
    if (!ascending_) std::reverse(v.begin(), v.end());
    const double p = static_cast<double>(v.size() - 1) * fraction_;
    // Fractions outside [0, 1] never come from the planner; they are held to the ends.
    const uint64_t last = v.size() - 1;
    const uint64_t lo = std::min(saturating_count(std::floor(p)), last);
    const uint64_t hi = std::min(saturating_count(std::ceil(p)), last);
    if (lo == hi) return SqlValue::float64(v[lo]);
    return SqlValue::float64(v[lo] + (v[hi] - v[lo]) * (p - static_cast<double>(lo)));
  }
  std::unique_ptr<Accumulator> box_clone() const override {
    return std::make_unique<PercentileContAccumulator>(*this);
  }
  uint64_t heap_size() const override {
    const uint64_t cap = numbers_.capacity();
    return cap > UINT64_MAX / 8 ? UINT64_MAX : cap * 8;
  }

 private:
  std::vector<double> numbers_;
  double fraction_;
  bool ascending_;
};

class OrderedValueAccumulator final : public EntryListAccumulator {
 public:
  explicit OrderedValueAccumulator(std::vector<SortKeySpec> specs)
      : EntryListAccumulator(std::move(specs), "mode", false) {}

  Result<SqlValue, ExecutorError> finalize() const override {
    const std::vector<const OrderedEntry*> sorted = entries_.sorted();
    if (sorted.empty()) return SqlValue::null();
    size_t best = 0, best_len = 0;
    for (size_t start = 0; start < sorted.size();) {
      size_t end = start + 1;
      while (end < sorted.size() && entries_.equal_keys(*sorted[start], *sorted[end])) ++end;
      // Only a strictly longer run replaces the best: ties go to the first in sort order.
      if (end - start > best_len) {
        best = start;
        best_len = end - start;
      }
      start = end;
    }
    return sorted[best]->value;
  }
  std::unique_ptr<Accumulator> box_clone() const override {
    return std::make_unique<OrderedValueAccumulator>(*this);
  }
};

// The call's sort specs, or the single ascending one of a call without ORDER BY.
std::vector<SortKeySpec> specs_or_default(std::vector<SortKeySpec> specs) {
  if (specs.empty()) specs.push_back(SortKeySpec{true, false});
  return specs;
}

}  // namespace

std::unique_ptr<Accumulator> make_percentile_disc_accumulator(std::vector<SortKeySpec> specs,
                                                              double fraction) {
  return std::make_unique<PercentileDiscAccumulator>(specs_or_default(std::move(specs)), fraction);
}

std::unique_ptr<Accumulator> make_percentile_cont_accumulator(double fraction, bool ascending) {
  return std::make_unique<PercentileContAccumulator>(fraction, ascending);
}

std::unique_ptr<Accumulator> make_mode_accumulator(std::vector<SortKeySpec> specs) {
  return std::make_unique<OrderedValueAccumulator>(specs_or_default(std::move(specs)));
}

}  // namespace morvel::sql
