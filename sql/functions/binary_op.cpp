/*
 * Computes one binary operator in two steps: evaluate_binary_op picks a rule by operator, and the
 * rule then looks at the kinds of the operands. For + - * / the rules are tried in a fixed
 * sequence: decimal, then NULL, then date-time (for + and - only), then numeric. The decimal and
 * date-time rules return an empty optional for "not my operands", while a filled one, even if it
 * holds an error, ends the search. The numeric rule comes last, so it reports the operands that no
 * rule took. Failures travel as Result values, and no state is kept between calls.
 */
#include "sql/functions/binary_op.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "common/calendar.h"
#include "sql/functions/comparison.h"
#include "sql/functions/evaluation_errors.h"
#include "sql/functions/string_functions.h"
#include "sql/values/value_conformance.h"

namespace morvel::sql {
namespace binary_op {
namespace {

using VK = SqlValueKind;
using Op = ast::BinaryOperator;
using R = Result<SqlValue, ExecutorError>;

bool is_int(VK k) { return k == VK::Integer || k == VK::BigInt; }
// The kind must already be known to be Integer or BigInt, since any other kind falls through to
// the BigInt read. INTEGER widens with its sign, which bit_rule relies on.
int64_t int_of(const SqlValue& v) {
  return v.kind() == VK::Integer ? v.get<VK::Integer>() : v.get<VK::BigInt>();
}
// Called only once coerce_numeric_pair has ranked both operands as numeric, so the default branch
// can only meet Double.
double double_of(const SqlValue& v) {
  switch (v.kind()) {
    case VK::Integer:
      return v.get<VK::Integer>();
    case VK::BigInt:
      // Rounds to the nearest double once the magnitude passes 2^53: 9007199254740993 becomes
      // 9007199254740992.
      return static_cast<double>(v.get<VK::BigInt>());
    case VK::Float:
      return v.get<VK::Float>();
    default:
      return v.get<VK::Double>();
  }
}

// --- decimal rule ---------------------------------------------------------------------------

std::optional<__int128> pow10(int k) {
  // 10^38 is the largest power of ten a signed 128-bit integer can hold, because 2^127 is about
  // 1.7 * 10^38. Decimal division turns an empty result into an overflow error.
  if (k < 0 || k > 38) return std::nullopt;
  return static_cast<__int128>(kDecimalPowersOfTen[k]);
}

// Takes DECIMAL with DECIMAL, INTEGER or BIGINT. DECIMAL with FLOAT or DOUBLE is left alone, and
// as coerce_numeric_pair does not rank Decimal either, that pair ends as a type mismatch.
std::optional<R> decimal_binary_op(Op op, const SqlValue& l, const SqlValue& r,
                                   const ResolvedType* result_type) {
  const bool ld = l.kind() == VK::Decimal, rd = r.kind() == VK::Decimal;
  if (l.is_null() || r.is_null()) {
    // One NULL beside a DECIMAL settles the result before result_type is looked at, so it holds
    // for callers that pass no type. Two NULLs go back to the caller, which also answers NULL.
    if ((l.is_null() && rd) || (r.is_null() && ld)) return R(SqlValue::null());
    return std::nullopt;
  }
  if (!ld && !rd) return std::nullopt;
  if (!(ld || is_int(l.kind())) || !(rd || is_int(r.kind()))) return std::nullopt;
  // The precision and scale of the result come only from this type. Without it two decimals are
  // declined here and numeric_rule reports them as a mismatch.
  if (result_type == nullptr || result_type->kind() != ResolvedType::Kind::Decimal) {
    return std::nullopt;
  }
  const uint8_t p = result_type->decimal_payload()->precision;
  const uint8_t s = result_type->decimal_payload()->scale;
  // An integer operand joins in as a decimal of scale 0, so 7 is coefficient 7 and the arithmetic
  // below needs no separate integer case.
  const DecimalValue a = ld ? l.get<VK::Decimal>() : DecimalValue{int_of(l), 0};
  const DecimalValue b = rd ? r.get<VK::Decimal>() : DecimalValue{int_of(r), 0};
  const auto overflow = [] { return R(unexpected(integer_overflow())); };
  std::optional<__int128> out;
  switch (op) {
    case Op::Add:
    case Op::Sub: {
      // Both coefficients must share a scale before they can be added, and the larger one is taken
      // so that no digit is dropped: 1.5 + 0.25 becomes 150 + 25 = 175 at scale 2. Only the sum is
      // then brought to the result's scale.
      const uint8_t k = a.scale > b.scale ? a.scale : b.scale;
      const auto x = DecimalValue::rescale(a.coefficient, a.scale, k);
      const auto y = DecimalValue::rescale(b.coefficient, b.scale, k);
      if (!x || !y) return overflow();
      __int128 sum;
      const bool bad = op == Op::Add ? __builtin_add_overflow(*x, *y, &sum)
                                     : __builtin_sub_overflow(*x, *y, &sum);
      if (bad) return overflow();
      out = DecimalValue::rescale(sum, k, s);
      break;
    }
    case Op::Mul: {
      __int128 prod;
      if (__builtin_mul_overflow(a.coefficient, b.coefficient, &prod)) return overflow();
      // Multiplying coefficients adds their scales: 1.25 * 0.5 is 125 * 5 = 625 at scale 3. The
      // sum is kept in an int and tested against 255, because the cast to uint8_t below would
      // otherwise wrap.
      const int k = a.scale + b.scale;
      if (k > 255) return overflow();
      out = DecimalValue::rescale(prod, static_cast<uint8_t>(k), s);
      break;
    }
    case Op::Div: {
      if (b.coefficient == 0) return R(unexpected(division_by_zero()));
      // The power of ten that makes the integer quotient come out at scale s. For 1.00 / 3 with s
      // = 6, k = 6 + 0 - 2 = 4, and 100 * 10^4 / 3 = 333333, which reads as 0.333333. A negative k
      // scales the divisor instead of the dividend.
      const int k = static_cast<int>(s) + b.scale - a.scale;
      __int128 num = a.coefficient, den = b.coefficient;
      const auto f = pow10(k >= 0 ? k : -k);
      if (!f) return overflow();
      if (k >= 0) {
        if (__builtin_mul_overflow(num, *f, &num)) return overflow();
      } else if (__builtin_mul_overflow(den, *f, &den)) {
        return overflow();
      }
      // This quotient would be 2^127, one more than the type can hold, and computing it is
      // undefined behaviour. The test has to follow the scaling, which may change either operand.
      if (num == std::numeric_limits<__int128>::min() && den == -1) return overflow();
      __int128 q = num / den;
      const __int128 rem = num % den;
      // The remainder is smaller than the divisor, whose magnitude is at most 2^127, so its double
      // still fits in 128 unsigned bits. Negating after the cast to unsigned avoids signed
      // overflow.
      const unsigned __int128 twice =
          (rem < 0 ? -static_cast<unsigned __int128>(rem) : static_cast<unsigned __int128>(rem)) *
          2;
      const unsigned __int128 absden =
          den < 0 ? -static_cast<unsigned __int128>(den) : static_cast<unsigned __int128>(den);
      // Rounds halves away from zero. With s = 0, -1 / 2 gives q = 0 and remainder -1; twice is 2,
      // which reaches absden = 2, and the differing signs move q to -1. The sign is taken from num
      // and den because a q of 0 has none.
      if (twice >= absden) q += ((num < 0) == (den < 0)) ? 1 : -1;
      out = q;
      break;
    }
    default:
      return std::nullopt;
  }
  // One exit check serves all four operators: a rescale that failed and a result with too many
  // digits for precision p are both overflow. With p = 4 and s = 2, coefficient 9999 (99.99) fits
  // and 10000 does not.
  if (!out || !decimal_fits_precision(*out, p)) return overflow();
  return R(SqlValue::decimal(*out, s));
}

// --- temporal rule --------------------------------------------------------------------------

Result<IntervalValue, ExecutorError> negate_interval(const IntervalValue& iv) {
  // The minimum of a signed type has no positive counterpart, so each field is tested before any
  // is negated. For days, -(-2147483648) would need 2147483648.
  if (iv.months == std::numeric_limits<int32_t>::min() ||
      iv.days == std::numeric_limits<int32_t>::min() ||
      iv.micros == std::numeric_limits<int64_t>::min()) {
    return unexpected(integer_overflow());
  }
  return IntervalValue{-iv.months, -iv.days, -iv.micros};
}

// Subtracting an interval is done by negating it and adding, so each date-time kind needs only an
// add function. An empty result means the pair of kinds does not belong here, and the caller goes
// on to numeric_rule.
std::optional<R> temporal_binary_op(const SqlValue& l, const SqlValue& r, bool subtract) {
  const VK kl = l.kind(), kr = r.kind();
  const auto with_interval = [&](const IntervalValue& raw) -> Result<IntervalValue, ExecutorError> {
    if (!subtract) return raw;
    return negate_interval(raw);
  };
  if (kr == VK::Interval &&
      (kl == VK::Timestamp || kl == VK::Date || kl == VK::Time || kl == VK::Interval)) {
    const IntervalValue& raw = r.get<VK::Interval>();
    // A time of day has no date for months to move, so the pair is declined and surfaces as a type
    // mismatch. The test reads the interval before it is negated, hence ahead of any overflow from
    // negation.
    if (kl == VK::Time && raw.months != 0) return std::nullopt;
    auto iv = with_interval(raw);
    if (!iv) return R(unexpected(std::move(iv).error()));
    switch (kl) {
      case VK::Timestamp: {
        auto t = add_interval_to_timestamp(l.get<VK::Timestamp>(), *iv);
        if (!t) return R(unexpected(std::move(t).error()));
        return R(SqlValue::timestamp(*t));
      }
      case VK::Date: {
        auto d = add_interval_to_date(l.get<VK::Date>(), *iv);
        if (!d) return R(unexpected(std::move(d).error()));
        return R(SqlValue::date(*d));
      }
      case VK::Time: {
        auto t = add_interval_to_time(l.get<VK::Time>(), iv->days, iv->micros);
        if (!t) return R(unexpected(std::move(t).error()));
        return R(SqlValue::time(*t));
      }
      default: {
        const IntervalValue& a = l.get<VK::Interval>();
        IntervalValue out;
        // Months, days and micros are summed separately and never carried into each other: 20
        // hours plus 10 hours stays 30 hours in micros with days at 0. A day's worth of micros
        // therefore does not turn into a day.
        if (__builtin_add_overflow(a.months, iv->months, &out.months) ||
            __builtin_add_overflow(a.days, iv->days, &out.days) ||
            __builtin_add_overflow(a.micros, iv->micros, &out.micros)) {
          return R(unexpected(integer_overflow()));
        }
        return R(SqlValue::interval(out));
      }
    }
  }
  // Two values of the same kind subtract to an interval. Dates fill only its days, and times and
  // timestamps fill only its micros, so timestamps two days apart give 172800000000 micros and 0
  // days.
  if (subtract && kl == kr && (kl == VK::Timestamp || kl == VK::Date || kl == VK::Time)) {
    if (kl == VK::Date) {
      int32_t days;
      if (__builtin_sub_overflow(l.get<VK::Date>(), r.get<VK::Date>(), &days)) {
        return R(unexpected(integer_overflow()));
      }
      return R(SqlValue::interval(IntervalValue{0, days, 0}));
    }
    const int64_t a = kl == VK::Time ? l.get<VK::Time>() : l.get<VK::Timestamp>();
    const int64_t b = kl == VK::Time ? r.get<VK::Time>() : r.get<VK::Timestamp>();
    int64_t micros;
    if (__builtin_sub_overflow(a, b, &micros)) return R(unexpected(integer_overflow()));
    return R(SqlValue::interval(IntervalValue{0, 0, micros}));
  }
  // Only addition commutes, so INTERVAL - DATE is left to fail as a mismatch. The swapped call has
  // the interval on the right, where the first branch above always returns, so the recursion is
  // one level deep.
  if (!subtract && kl == VK::Interval &&
      (kr == VK::Timestamp || kr == VK::Date ||
       (kr == VK::Time && l.get<VK::Interval>().months == 0))) {
    return temporal_binary_op(r, l, false);
  }
  return std::nullopt;
}

// --- numeric rule ---------------------------------------------------------------------------

enum class Pair : uint8_t { Int32, Int64, Float32, Float64, None };

// Picks the type both operands are computed in. FLOAT with INTEGER goes to Float64 and not
// Float32, since a float holds 24 significant bits and could not carry every 32-bit integer
// exactly. Float32 is kept for two FLOATs.
Pair coerce_numeric_pair(VK a, VK b) {
  const auto rank = [](VK k) -> int {
    switch (k) {
      case VK::Integer:
        return 0;
      case VK::BigInt:
        return 1;
      case VK::Float:
        return 2;
      case VK::Double:
        return 3;
      default:
        return -1;
    }
  };
  const int x = rank(a), y = rank(b);
  if (x < 0 || y < 0) return Pair::None;
  if (x == 0 && y == 0) return Pair::Int32;
  if (x <= 1 && y <= 1) return Pair::Int64;
  if (x == 2 && y == 2) return Pair::Float32;
  return Pair::Float64;
}

// T is also the result type, so two INTEGERs overflow at 32 bits and are not widened: 2147483647 +
// 1 is an error, while the same sum with one BIGINT operand is 2147483648.
template <class T>
Result<T, ExecutorError> integer_arith(Op op, T a, T b) {
  T out;
  switch (op) {
    case Op::Add:
      if (__builtin_add_overflow(a, b, &out)) return unexpected(integer_overflow());
      return out;
    case Op::Sub:
      if (__builtin_sub_overflow(a, b, &out)) return unexpected(integer_overflow());
      return out;
    case Op::Mul:
      if (__builtin_mul_overflow(a, b, &out)) return unexpected(integer_overflow());
      return out;
    case Op::Div:
      if (b == 0) return unexpected(division_by_zero());
      // The minimum divided by -1 has a quotient outside T, which is undefined in C++. The same
      // holds for % below, so Mod reports overflow for this pair too. Elsewhere division truncates
      // toward zero and the remainder takes the sign of a: -7 / 2 is -3 and -7 % 3 is -1.
      if (a == std::numeric_limits<T>::min() && b == -1) return unexpected(integer_overflow());
      return static_cast<T>(a / b);
    default:  // Mod
      if (b == 0) return unexpected(division_by_zero());
      if (a == std::numeric_limits<T>::min() && b == -1) return unexpected(integer_overflow());
      return static_cast<T>(a % b);
  }
}

// The default branch is Div, as numeric_rule is called only for + - * /. The zero test also
// matches -0.0. Results are not range-checked, so infinity and NaN pass through as values.
template <class T>
Result<T, ExecutorError> float_arith(Op op, T a, T b) {
  switch (op) {
    case Op::Add:
      return a + b;
    case Op::Sub:
      return a - b;
    case Op::Mul:
      return a * b;
    default:
      if (b == 0) return unexpected(division_by_zero());
      return a / b;
  }
}

// Both operands must be non-NULL, which the caller has checked. Each case reads the operands in
// the common type and wraps the result in the matching kind; an error from the arithmetic is
// handed on unchanged.
R numeric_rule(Op op, const SqlValue& l, const SqlValue& r) {
  switch (coerce_numeric_pair(l.kind(), r.kind())) {
    case Pair::Int32: {
      const int32_t v =
          MORVEL_TRY(integer_arith<int32_t>(op, l.get<VK::Integer>(), r.get<VK::Integer>()));
      return SqlValue::integer(v);
    }
    case Pair::Int64: {
      const int64_t v = MORVEL_TRY(integer_arith<int64_t>(op, int_of(l), int_of(r)));
      return SqlValue::big_int(v);
    }
    case Pair::Float32: {
      const float v = MORVEL_TRY(float_arith<float>(op, l.get<VK::Float>(), r.get<VK::Float>()));
      return SqlValue::float32(v);
    }
    case Pair::Float64: {
      const double v = MORVEL_TRY(float_arith<double>(op, double_of(l), double_of(r)));
      return SqlValue::float64(v);
    }
    case Pair::None:
      break;
  }
  return unexpected(binary_type_mismatch("Numeric", l, r));
}

// Modulo alone comes here, which is how it takes integers only: a FLOAT or DOUBLE pair is a valid
// pair for numeric_rule but matches neither branch below.
R integer_rule(const SqlValue& l, const SqlValue& r) {
  const Pair p = coerce_numeric_pair(l.kind(), r.kind());
  if (p == Pair::Int32) {
    const int32_t v =
        MORVEL_TRY(integer_arith<int32_t>(Op::Mod, l.get<VK::Integer>(), r.get<VK::Integer>()));
    return SqlValue::integer(v);
  }
  if (p == Pair::Int64) {
    const int64_t v = MORVEL_TRY(integer_arith<int64_t>(Op::Mod, int_of(l), int_of(r)));
    return SqlValue::big_int(v);
  }
  return unexpected(binary_type_mismatch("Integer/BigInt", l, r));
}

// --- truth, text, bits, shifts --------------------------------------------------------------

R truth_rule(Op op, const SqlValue& l, const SqlValue& r) {
  // NULL counts as "unknown", so it must not end the evaluation early. FALSE AND x returns before
  // the kind of x is looked at, so FALSE AND 'a' is FALSE, while TRUE AND 'a' is a type mismatch.
  const auto is_bool_or_null = [](const SqlValue& v) {
    return v.is_null() || v.kind() == VK::Boolean;
  };
  const bool is_and = op == Op::And;
  // The left value decides alone when it is FALSE (AND) or TRUE (OR).
  if (l.kind() == VK::Boolean && l.get<VK::Boolean>() == !is_and) {
    return SqlValue::boolean(!is_and);
  }
  if (!is_bool_or_null(l) || !is_bool_or_null(r)) {
    return unexpected(binary_type_mismatch("Boolean", l, r));
  }
  if (l.kind() == VK::Boolean) return r;  // TRUE AND r, FALSE OR r
  // Left is NULL.
  if (r.kind() == VK::Boolean && r.get<VK::Boolean>() == !is_and) {
    return SqlValue::boolean(!is_and);
  }
  return SqlValue::null();
}

// The left value is taken by copy or move so that the right text can be appended to its buffer;
// evaluate_binary_op moves it in, which lets a chain of || grow one string.
R concat_rule(SqlValue l, const SqlValue& r) {
  if (l.is_null() || r.is_null()) return SqlValue::null();
  if (l.kind() != VK::Text || r.kind() != VK::Text) {
    return unexpected(binary_type_mismatch("Text", l, r));
  }
  std::string& s = l.get<VK::Text>();
  const std::string& t = r.get<VK::Text>();
  // Capped as repeat() is, so a term that doubles a text fails before it outgrows memory.
  if (t.size() > kStringResultLimit - std::min(s.size(), kStringResultLimit)) {
    return unexpected(
        invalid_argument_error("||", fmt::format("result exceeds {} bytes", kStringResultLimit)));
  }
  s += t;
  return l;
}

R bit_rule(Op op, const SqlValue& l, const SqlValue& r) {
  if (l.is_null() || r.is_null()) return SqlValue::null();
  const Pair p = coerce_numeric_pair(l.kind(), r.kind());
  if (p != Pair::Int32 && p != Pair::Int64) {
    return unexpected(binary_type_mismatch("Integer/BigInt", l, r));
  }
  const int64_t a = int_of(l), b = int_of(r);
  const int64_t v = op == Op::BitAnd ? (a & b) : op == Op::BitOr ? (a | b) : (a ^ b);
  // Nothing is lost by narrowing: both inputs were sign-extended from 32 bits, so the upper half
  // of v only repeats its sign bit.
  if (p == Pair::Int32) return SqlValue::integer(static_cast<int32_t>(v));
  return SqlValue::big_int(v);
}

R evaluate_shift(const SqlValue& l, const SqlValue& r, bool left_shift) {
  if (l.is_null() || r.is_null()) return SqlValue::null();
  if (!is_int(r.kind())) return unexpected(binary_type_mismatch("Integer/BigInt", l, r));
  // A BIGINT on either side, even as the count, makes the shift 64 bits wide. 1 << 31 as two
  // INTEGERs overflows, while the same shift with a BIGINT count gives 2147483648.
  const int width = (r.kind() == VK::BigInt || l.kind() == VK::BigInt) ? 64 : 32;
  const int64_t count = int_of(r);
  // Tested before the shift, since C++ leaves shifts by a negative count or by the full width
  // undefined. It also precedes the check of the left kind, so a bad count is reported first.
  if (count < 0 || count >= width) return unexpected(integer_overflow());
  if (!is_int(l.kind())) {
    return unexpected(type_mismatch("Integer/BigInt", std::string(l.type_name()) + " vs Integer"));
  }
  const int64_t v = int_of(l);
  if (!left_shift) {
    // The shift copies the sign bit, so it rounds toward minus infinity: -5 >> 1 is -3, where -5 /
    // 2 would be -2.
    if (width == 32) return SqlValue::integer(static_cast<int32_t>(v >> count));
    return SqlValue::big_int(v >> count);
  }
  if (width == 32) {
    const int64_t exact = v * (int64_t{1} << count);  // |v| < 2^31, count < 32: fits
    if (exact < std::numeric_limits<int32_t>::min() ||
        exact > std::numeric_limits<int32_t>::max()) {
      return unexpected(integer_overflow());
    }
    return SqlValue::integer(static_cast<int32_t>(exact));
  }
  // Multiplying in 128 bits gives the exact value to compare with the 64-bit range. The largest
  // magnitude is 2^63 * 2^63 = 2^126, which fits.
  const __int128 exact = static_cast<__int128>(v) * (static_cast<__int128>(1) << count);
  if (exact < std::numeric_limits<int64_t>::min() || exact > std::numeric_limits<int64_t>::max()) {
    return unexpected(integer_overflow());
  }
  return SqlValue::big_int(static_cast<int64_t>(exact));
}

}  // namespace
}  // namespace binary_op

// Any operator outside the six comparisons would come back as GtEq, so callers must filter first,
// as the case labels in evaluate_binary_op do.
CompareOp comparison_of(ast::BinaryOperator op) {
  using Op = ast::BinaryOperator;
  switch (op) {
    case Op::Eq:
      return CompareOp::Eq;
    case Op::Neq:
      return CompareOp::Neq;
    case Op::Lt:
      return CompareOp::Lt;
    case Op::Gt:
      return CompareOp::Gt;
    case Op::LtEq:
      return CompareOp::LtEq;
    default:
      return CompareOp::GtEq;
  }
}

// Months are applied before days because the day is clamped in between. In 2023, January 30 plus 1
// month 1 day goes to February 28 and then March 1; days first would give January 31 and then
// February 28.
Result<int64_t, ExecutorError> add_interval_to_timestamp(int64_t t, const IntervalValue& iv) {
  const DayAndTime dt = split_timestamp(t);
  // Has to come before civil_from_days, so that only a day inside the calendar is converted to a
  // civil date.
  if (!day_in_calendar(dt.days)) return unexpected(integer_overflow());
  int64_t days = dt.days;
  if (iv.months != 0) {
    const auto moved = add_months(civil_from_days(days), iv.months);
    if (!moved) return unexpected(integer_overflow());
    days = days_from_civil(moved->year, moved->month, moved->day);
  }
  const auto base = join_timestamp(days, dt.micros);
  if (!base) return unexpected(integer_overflow());
  int64_t out;
  int64_t day_micros;
  // The product can overflow by itself: 2^31 days are about 1.9 * 10^20 micros, over the 64-bit
  // limit of about 9.2 * 10^18. Days are widened first so the multiplication is not done in 32
  // bits.
  if (__builtin_mul_overflow(static_cast<int64_t>(iv.days), kMicrosPerDay, &day_micros) ||
      __builtin_add_overflow(*base, day_micros, &out) ||
      __builtin_add_overflow(out, iv.micros, &out)) {
    return unexpected(integer_overflow());
  }
  // floor_div and not plain division: one micro before the epoch belongs to day -1, while -1 /
  // kMicrosPerDay would truncate to day 0.
  if (!day_in_calendar(floor_div(out, kMicrosPerDay))) return unexpected(integer_overflow());
  return out;
}

Result<int32_t, ExecutorError> add_interval_to_date(int32_t d, const IntervalValue& iv) {
  // The remainder is 0 for negative whole days as well, so -86400000000 micros pass and count as
  // -1 day below. This test comes first, so a fractional day is reported before any calendar
  // error.
  if (iv.micros % kMicrosPerDay != 0) {
    return unexpected(type_mismatch("DATE with whole-day INTERVAL", "Date vs Interval"));
  }
  if (!day_in_calendar(d)) return unexpected(integer_overflow());
  int64_t days = d;
  if (iv.months != 0) {
    const auto moved = add_months(civil_from_days(days), iv.months);
    if (!moved) return unexpected(integer_overflow());
    days = days_from_civil(moved->year, moved->month, moved->day);
  }
  // The sum is kept in 64 bits, where it cannot overflow, and is narrowed to 32 only after the
  // calendar check.
  days += static_cast<int64_t>(iv.days) + iv.micros / kMicrosPerDay;
  if (!day_in_calendar(days)) return unexpected(integer_overflow());
  return static_cast<int32_t>(days);
}

Result<int64_t, ExecutorError> add_interval_to_time(int64_t t, int32_t days, int64_t micros) {
  int64_t day_micros, sum;
  if (__builtin_mul_overflow(static_cast<int64_t>(days), kMicrosPerDay, &day_micros) ||
      __builtin_add_overflow(t, day_micros, &sum) || __builtin_add_overflow(sum, micros, &sum)) {
    return unexpected(integer_overflow());
  }
  // Wraps around midnight in both directions: 01:00 minus 2 hours is -3600000000 micros, which
  // becomes 82800000000, or 23:00. Whole days cancel out here and matter only for the overflow
  // checks above.
  return floor_mod(sum, kMicrosPerDay);
}

Result<SqlValue, ExecutorError> evaluate_binary_op(ast::BinaryOperator op, SqlValue left,
                                                   SqlValue right,
                                                   const ResolvedType* result_type) {
  using namespace binary_op;
  switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div: {
      // Has to run ahead of the NULL test and the numeric rule, since neither knows decimals. A
      // filled optional is returned even when it holds an error, so a decimal overflow is not
      // retried by another rule.
      if (auto d = decimal_binary_op(op, left, right, result_type)) return std::move(*d);
      // NULL wins over a kind mismatch, so NULL + 'a' is NULL. The two rules that follow can then
      // count on real values on both sides.
      if (left.is_null() || right.is_null()) return SqlValue::null();
      if (op == Op::Add || op == Op::Sub) {
        if (auto t = temporal_binary_op(left, right, op == Op::Sub)) return std::move(*t);
      }
      return numeric_rule(op, left, right);
    }
    case Op::Mod:
      if (left.is_null() || right.is_null()) return SqlValue::null();
      return integer_rule(left, right);
    case Op::Eq:
    case Op::Neq:
    case Op::Lt:
    case Op::Gt:
    case Op::LtEq:
    case Op::GtEq:
      return evaluate_comparison(left, right, comparison_of(op));
    case Op::And:
    case Op::Or:
      // No NULL test in front of this one: NULL AND FALSE must be FALSE, so truth_rule weighs NULL
      // itself.
      return truth_rule(op, left, right);
    case Op::StringConcat:
      return concat_rule(std::move(left), right);
    case Op::BitAnd:
    case Op::BitOr:
    case Op::BitXor:
      return bit_rule(op, left, right);
    case Op::ShiftLeft:
    case Op::ShiftRight:
      return evaluate_shift(left, right, op == Op::ShiftLeft);
  }
  return unexpected(binary_type_mismatch("Numeric", left, right));
}

}  // namespace morvel::sql
