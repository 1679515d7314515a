// Explicit-frame COUNT, SUM, TOTAL, AVG, MIN and MAX without a fresh accumulator per row. Each
// shortcut gives exactly what an accumulator fed the frame's rows in order gives, or declines:
// integer sums come from prefix sums once no partial sum of any frame can overflow, float sums
// only where every addend is an integer and every partial sum stays exact in a double, and
// MIN/MAX from a monotonic queue that keeps the first of equal values. Anything else (DISTINCT,
// other kinds, an enabled tracker, mixed or unordered values, an argument that fails) declines
// before storing a value, and the caller recomputes every frame.
#include <algorithm>
#include <cmath>
#include <deque>

#include "sql/executor/query/aggregate/accumulator.h"
#include "sql/executor/query/window/window_functions.h"
#include "sql/functions/comparison.h"

namespace morvel::sql {
namespace {

using AK = AggregateFunction::Kind;
using RK = ResolvedType::Kind;
using VK = SqlValueKind;

// Exact integer partial sums of doubles stay below this magnitude.
constexpr __int128 kExactDoubleLimit = __int128{1} << 53;

// How the numeric shortcut reads its addends and forms the result.
enum class SlidingSum : uint8_t { Integer, BigInt, Decimal, Double };

std::optional<SlidingSum> sliding_sum_kind(const AggregateExpr& a) {
  if (a.function.kind == AK::Total) return SlidingSum::Double;
  switch (a.result_type.kind()) {
    case RK::Integer:
      if (a.function.kind == AK::Avg) return std::nullopt;  // AVG's finalize refuses it
      return SlidingSum::Integer;
    case RK::BigInt:
      if (a.function.kind == AK::Avg) return std::nullopt;
      return SlidingSum::BigInt;
    case RK::Decimal:
      if (!a.result_type.decimal_payload()) return std::nullopt;
      return SlidingSum::Decimal;
    default:
      return SlidingSum::Double;
  }
}

__int128 sliding_pow10(uint32_t digits) {
  __int128 r = 1;
  for (uint32_t i = 0; i < digits && i < 38; ++i) r *= 10;
  return r;
}

// The addend of one value, or none when the shortcut cannot take it.
std::optional<__int128> sliding_addend(SlidingSum kind, const SqlValue& v, uint8_t scale) {
  switch (kind) {
    case SlidingSum::Integer:
      if (const int32_t* x = v.get_if<VK::Integer>()) return *x;
      return std::nullopt;
    case SlidingSum::BigInt:
    case SlidingSum::Double:
      if (const int32_t* x = v.get_if<VK::Integer>()) return *x;
      if (const int64_t* x = v.get_if<VK::BigInt>()) return *x;
      return std::nullopt;
    case SlidingSum::Decimal:
      if (const DecimalValue* d = v.get_if<VK::Decimal>()) {
        return DecimalValue::rescale(d->coefficient, d->scale, scale);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// AVG of a Decimal sum: the quotient rounded half away from zero, as the accumulator does.
std::optional<SqlValue> sliding_decimal_avg(__int128 sum, uint64_t count, uint8_t scale) {
  const auto n = static_cast<__int128>(count);
  __int128 q = sum / n;
  const __int128 r = sum % n;
  const auto abs_r = static_cast<unsigned __int128>(r < 0 ? -r : r);
  if (2 * abs_r >= static_cast<unsigned __int128>(count)) {
    if (__builtin_add_overflow(q, sum < 0 ? -1 : 1, &q)) return std::nullopt;
  }
  return SqlValue::decimal(q, scale);
}

SqlValue sliding_count_value(uint64_t n) {
  return SqlValue::big_int(n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                : static_cast<int64_t>(n));
}

// The frame rows' values, in partition order; rows no frame covers are left NULL and never
// evaluated. None when an argument fails (the recompute then reports it).
std::optional<std::vector<SqlValue>> sliding_arguments(const PreparedWindowArgs& args,
                                                       const WindowPartition& part,
                                                       std::span<const WindowFrameRange> frames) {
  const size_t n = part.size();
  std::vector<int64_t> cover(n + 1, 0);
  for (const WindowFrameRange& f : frames) {
    if (!f) continue;
    ++cover[f->first];
    --cover[f->second + 1];
  }
  std::vector<SqlValue> values(n);
  int64_t depth = 0;
  for (size_t q = 0; q < n; ++q) {
    depth += cover[q];
    if (depth == 0) continue;
    auto v = window_argument_at(args, 0, part, q);
    if (!v) return std::nullopt;
    values[q] = std::move(*v);
  }
  return values;
}

Result<bool, ExecutorError> sliding_sums(const AggregateExpr& a, SlidingSum kind,
                                         std::span<const SqlValue> values,
                                         const WindowPartition& part,
                                         std::span<const WindowFrameRange> frames,
                                         std::vector<SqlValue>& out, WindowMemoryTracker& tracker) {
  const size_t n = part.size();
  const ResolvedType::Decimal* dec = a.result_type.decimal_payload();
  const uint8_t scale = dec ? dec->scale : 0;
  // A frame's partial sums are bounded by the sum of the magnitudes of all frame rows; below
  // the result's limit none of them can fail.
  __int128 limit = 0;
  switch (kind) {
    case SlidingSum::Integer:
      limit = INT32_MAX;
      break;
    case SlidingSum::BigInt:
      limit = INT64_MAX;
      break;
    case SlidingSum::Decimal:
      limit = sliding_pow10(dec->precision) - 1;
      break;
    case SlidingSum::Double:
      limit = kExactDoubleLimit;
      break;
  }
  std::vector<__int128> prefix(n + 1, 0);
  std::vector<uint64_t> counts(n + 1, 0);
  __int128 magnitude = 0;
  for (size_t q = 0; q < n; ++q) {
    prefix[q + 1] = prefix[q];
    counts[q + 1] = counts[q];
    const SqlValue& v = values[q];
    if (v.is_null()) continue;
    const std::optional<__int128> x = sliding_addend(kind, v, scale);
    if (!x) return false;
    const __int128 abs_x = *x < 0 ? -*x : *x;
    if (abs_x > limit || __builtin_add_overflow(magnitude, abs_x, &magnitude) ||
        magnitude > limit) {
      return false;
    }
    prefix[q + 1] += *x;
    ++counts[q + 1];
  }
  const bool avg = a.function.kind == AK::Avg;
  const bool total = a.function.kind == AK::Total;
  for (size_t p = 0; p < n; ++p) {
    const WindowFrameRange& f = frames[p];
    const uint64_t count = f ? counts[f->second + 1] - counts[f->first] : 0;
    const __int128 sum = f ? prefix[f->second + 1] - prefix[f->first] : 0;
    SqlValue v;
    if (count == 0) {
      if (total) v = SqlValue::float64(0.0);
    } else if (kind == SlidingSum::Double) {
      v = SqlValue::float64(avg ? exact_sum_average(sum, 0, count) : static_cast<double>(sum));
    } else if (kind == SlidingSum::Decimal) {
      std::optional<SqlValue> r =
          avg ? sliding_decimal_avg(sum, count, scale) : SqlValue::decimal(sum, scale);
      if (!r) return false;
      v = std::move(*r);
    } else if (kind == SlidingSum::Integer) {
      v = SqlValue::integer(static_cast<int32_t>(sum));
    } else {
      v = SqlValue::big_int(static_cast<int64_t>(sum));
    }
    MORVEL_TRY_VOID(store_window_value(out, part.word(p), std::move(v), tracker));
  }
  return true;
}

// Kinds whose values compare as a total order, so the first of the least values is well defined.
bool sliding_orderable(const SqlValue& v) {
  switch (v.kind()) {
    case VK::Integer:
    case VK::BigInt:
    case VK::Text:
    case VK::Boolean:
    case VK::Timestamp:
    case VK::Date:
    case VK::Time:
    case VK::Decimal:
      return true;
    case VK::Double:
      return !std::isnan(v.get<VK::Double>());
    case VK::Float:
      return !std::isnan(v.get<VK::Float>());
    default:
      return false;
  }
}

Result<bool, ExecutorError> sliding_min_max(bool is_min, std::span<const SqlValue> values,
                                            const WindowPartition& part,
                                            std::span<const WindowFrameRange> frames,
                                            std::vector<SqlValue>& out,
                                            WindowMemoryTracker& tracker) {
  std::optional<VK> kind;
  for (const SqlValue& v : values) {
    if (v.is_null()) continue;
    if (!sliding_orderable(v) || (kind && *kind != v.kind())) return false;
    kind = v.kind();
  }
  // The queue needs frames whose both ends never move back.
  size_t last_first = 0;
  size_t last_end = 0;
  for (const WindowFrameRange& f : frames) {
    if (!f) continue;
    if (f->first < last_first || f->second < last_end) return false;
    last_first = f->first;
    last_end = f->second;
  }
  // A value leaves the back of the queue only to a strictly better one, so the front is the
  // first of the best values in the frame, the one an accumulator keeps.
  const Ordering worse = is_min ? Ordering::Greater : Ordering::Less;
  std::deque<size_t> queue;
  size_t next = 0;  // first row not yet offered to the queue
  for (size_t p = 0; p < part.size(); ++p) {
    const WindowFrameRange& f = frames[p];
    SqlValue v;
    if (f) {
      for (next = std::max(next, f->first); next <= f->second; ++next) {
        if (values[next].is_null()) continue;
        while (!queue.empty() && compare_values(values[queue.back()], values[next]) == worse) {
          queue.pop_back();
        }
        queue.push_back(next);
      }
      while (!queue.empty() && queue.front() < f->first) queue.pop_front();
      if (!queue.empty()) v = values[queue.front()];
    }
    MORVEL_TRY_VOID(store_window_value(out, part.word(p), std::move(v), tracker));
  }
  return true;
}

}  // namespace

Result<bool, ExecutorError> sliding_frame_aggregate(const AggregateExpr& a,
                                                    const PreparedWindowArgs& args,
                                                    const WindowPartition& part,
                                                    std::span<const WindowFrameRange> frames,
                                                    std::vector<SqlValue>& out,
                                                    WindowMemoryTracker& tracker) {
  if (tracker.enabled() || a.distinct || frames.size() != part.size()) return false;
  const AK kind = a.function.kind;
  if (kind == AK::Count && args.exprs.empty()) {
    for (size_t p = 0; p < part.size(); ++p) {
      const WindowFrameRange& f = frames[p];
      MORVEL_TRY_VOID(store_window_value(
          out, part.word(p), sliding_count_value(f ? f->second - f->first + 1 : 0), tracker));
    }
    return true;
  }
  const bool numeric = kind == AK::Count || kind == AK::Sum || kind == AK::Total || kind == AK::Avg;
  if ((!numeric && kind != AK::Min && kind != AK::Max) || args.exprs.size() != 1) return false;
  std::optional<std::vector<SqlValue>> values = sliding_arguments(args, part, frames);
  if (!values) return false;
  if (kind == AK::Min || kind == AK::Max) {
    return sliding_min_max(kind == AK::Min, *values, part, frames, out, tracker);
  }
  if (kind == AK::Count) {
    std::vector<uint64_t> counts(part.size() + 1, 0);
    for (size_t q = 0; q < part.size(); ++q) counts[q + 1] = counts[q] + !(*values)[q].is_null();
    for (size_t p = 0; p < part.size(); ++p) {
      const WindowFrameRange& f = frames[p];
      const uint64_t c = f ? counts[f->second + 1] - counts[f->first] : 0;
      MORVEL_TRY_VOID(store_window_value(out, part.word(p), sliding_count_value(c), tracker));
    }
    return true;
  }
  const std::optional<SlidingSum> sum_kind = sliding_sum_kind(a);
  if (!sum_kind) return false;
  return sliding_sums(a, *sum_kind, *values, part, frames, out, tracker);
}

}  // namespace morvel::sql
