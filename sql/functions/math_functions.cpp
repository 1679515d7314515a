/*
 * Evaluates the SQL math functions by name over dynamically typed values. Each registered entry is
 * a thin wrapper that passes its fixed name to one evaluator, which settles NULL arguments first,
 * then the functions with special argument or result rules, and last a table of one-argument
 * functions with a DOUBLE result. Integer arguments take exact paths where a double would lose
 * digits, and results are narrowed to the argument's kind with a range check. The only state kept
 * between calls is a per-thread batch of random numbers.
 */
#include "sql/functions/math_functions.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/random.h"
#include "common/thread_heap.h"
#include "sql/functions/function_families.h"

namespace morvel::sql {
namespace math_functions {

bool is_integer_kind(SqlValueKind k) {
  return k == SqlValueKind::Integer || k == SqlValueKind::BigInt;
}

// Also serves as the type check for the evaluator: anything but the four numeric kinds is a type
// mismatch. A BIGINT beyond 2^53 may be rounded here, so exact integer code reads integer_payload
// instead.
Result<double, ExecutorError> math_argument(const SqlValue& v) {
  switch (v.kind()) {
    case SqlValueKind::Integer:
      return static_cast<double>(v.get<SqlValueKind::Integer>());
    case SqlValueKind::BigInt:
      return static_cast<double>(v.get<SqlValueKind::BigInt>());
    case SqlValueKind::Float:
      return static_cast<double>(v.get<SqlValueKind::Float>());
    case SqlValueKind::Double:
      return v.get<SqlValueKind::Double>();
    default:
      return unexpected(type_mismatch("Numeric", std::string(v.type_name())));
  }
}

// Call it only after the kind is known to be INTEGER or BIGINT; every other kind would be read as
// a BIGINT.
int64_t integer_payload(const SqlValue& v) {
  return v.kind() == SqlValueKind::Integer ? v.get<SqlValueKind::Integer>()
                                           : v.get<SqlValueKind::BigInt>();
}

// An exact integer result in `kind`, or "integer overflow" outside its range.
FunctionResult integer_in_kind(__int128 v, SqlValueKind kind) {
  if (kind == SqlValueKind::Integer) {
    if (v < INT32_MIN || v > INT32_MAX) return unexpected(integer_overflow());
    return SqlValue::integer(static_cast<int32_t>(v));
  }
  if (v < INT64_MIN || v > INT64_MAX) return unexpected(integer_overflow());
  return SqlValue::big_int(static_cast<int64_t>(v));
}

// A float result back in `kind`: integer kinds truncate toward zero and refuse what lies
// outside their range; NaN becomes 0.
FunctionResult float_in_kind(double v, SqlValueKind kind) {
  switch (kind) {
    case SqlValueKind::Integer:
    case SqlValueKind::BigInt: {
      if (std::isnan(v)) return integer_in_kind(0, kind);
      const double t = std::trunc(v);
      // The upper bound is strict because 2^63 is exact as a double but one more than INT64_MAX.
      // Infinities fail this test too, so the cast below never sees a value it cannot hold.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
        return unexpected(integer_overflow());
      }
      return integer_in_kind(static_cast<int64_t>(t), kind);
    }
    case SqlValueKind::Float:
      return SqlValue::float32(static_cast<float>(v));
    default:
      return SqlValue::float64(v);
  }
}

SqlValue nullable_double(std::optional<double> v) {
  return v ? SqlValue::float64(*v) : SqlValue::null();
}

// round or trunc of an integer x at an integral number of places d (negative: tens, ...).
FunctionResult round_integer(int64_t x, double d, SqlValueKind kind, bool round) {
  // An integer has no digits after the point, so zero or more places leave it unchanged.
  if (d >= 0) return integer_in_kind(x, kind);
  if (d < -18) return integer_in_kind(0, kind);  // |x| < 10^19 / 2
  __int128 p = 1;
  for (int k = 0; k < static_cast<int>(-d); ++k) p *= 10;
  // Division truncates toward zero and the remainder takes the sign of x, hence the step away from
  // zero on a half or more. For -1250 at d = -2: p = 100, q = -12, r = -50, and 2 * 50 >= 100
  // makes q = -13, giving -1300; trunc keeps -12 and gives -1200.
  __int128 q = x / p;
  const __int128 r = x % p;
  if (round && 2 * (r < 0 ? -r : r) >= p) q += x < 0 ? -1 : 1;
  // Rounding up can leave the range: 9223372036854775807 at d = -1 becomes 9223372036854775810,
  // which 128 bits hold and the range check then refuses.
  return integer_in_kind(q * p, kind);
}

FunctionResult round_or_trunc(FunctionArgs args, bool round) {
  const double x = MORVEL_TRY(math_argument(args[0]));
  double d = 0;
  if (args.size() > 1) d = MORVEL_TRY(math_argument(args[1]));
  const SqlValueKind kind = args[0].kind();
  // The exact path needs an integral number of places. A fractional or NaN d fails the comparison
  // and goes through floating point, even for an integer argument.
  if (is_integer_kind(kind) && std::trunc(d) == d) {
    return round_integer(integer_payload(args[0]), d, kind, round);
  }
  const double s = args.size() > 1 ? std::pow(10.0, d) : 1.0;
  // Scales, rounds and scales back: 1.25 at one place becomes 12.5, then 13 and 1.3, while trunc
  // gives 12 and 1.2. std::round sends halves away from zero, as round_integer does.
  const double scaled = round ? std::round(x * s) : std::trunc(x * s);
  return float_in_kind(scaled / s, kind);
}

// Both arguments pass math_argument before their kinds are widened, because the widening answers
// BIGINT for any pair without a float, non-numeric kinds included. A zero divisor gives NULL, not
// an error. The result takes the sign of the dividend on both paths: mod(-7, 3) is -1.
FunctionResult math_mod(FunctionArgs args) {
  if (args.size() < 2) return unexpected(unsupported_function("mod: invalid arguments"));
  const double y = MORVEL_TRY(math_argument(args[1]));
  const double x = MORVEL_TRY(math_argument(args[0]));
  const SqlValueKind kind = widen_numeric_kind(args[0].kind(), args[1].kind());
  if (is_integer_kind(kind)) {
    const int64_t b = integer_payload(args[1]);
    if (b == 0) return SqlValue::null();
    const int64_t a = integer_payload(args[0]);
    // INT64_MIN % -1 is 0 but traps in hardware.
    return integer_in_kind(b == -1 ? 0 : a % b, kind);
  }
  if (y == 0) return SqlValue::null();
  return float_in_kind(std::fmod(x, y), kind);
}

// A NaN fails the comparison as well, so it yields no value rather than NaN.
std::optional<double> positive_log(double x, double (*f)(double)) {
  if (x > 0) return f(x);
  return std::nullopt;
}

// One-argument functions with a DOUBLE result.
std::optional<std::optional<double>> unary_double(std::string_view name, double x) {
  using R = std::optional<double>;
  // The two optional layers mean different things: an empty outer one says the name is unknown, an
  // empty inner one that x lies outside the function's domain, which becomes NULL. Return R() for
  // a domain failure; std::nullopt would turn sqrt(-1) into an unsupported function error.
  if (name == "sqrt") return x >= 0 ? R(std::sqrt(x)) : R();
  if (name == "ln") return positive_log(x, [](double v) { return std::log(v); });
  // With one argument, log is base 10; the natural logarithm is ln. The two-argument form of log
  // never gets here.
  if (name == "log10" || name == "log") {
    return positive_log(x, [](double v) { return std::log10(v); });
  }
  if (name == "log2") return positive_log(x, [](double v) { return std::log2(v); });
  if (name == "exp") return R(std::exp(x));
  if (name == "cbrt") return R(std::cbrt(x));
  if (name == "sin") return R(std::sin(x));
  if (name == "cos") return R(std::cos(x));
  if (name == "tan") return R(std::tan(x));
  if (name == "atan") return R(std::atan(x));
  if (name == "cot") return R(1.0 / std::tan(x));
  if (name == "asin") return std::fabs(x) <= 1 ? R(std::asin(x)) : R();
  if (name == "acos") return std::fabs(x) <= 1 ? R(std::acos(x)) : R();
  if (name == "sinh") return R(std::sinh(x));
  if (name == "cosh") return R(std::cosh(x));
  if (name == "tanh") return R(std::tanh(x));
  if (name == "asinh") return R(std::asinh(x));
  if (name == "acosh") return x >= 1 ? R(std::acosh(x)) : R();
  // Uses (1 + x) / (1 - x) = 1 + 2x / (1 - x). For x = 0.5 that is 1 + 1 / 0.5 = 3, and half of ln
  // 3 is about 0.549. Both ends are excluded: 1 would divide by zero and -1 would take the
  // logarithm of 0.
  if (name == "atanh") return x > -1 && x < 1 ? R(0.5 * std::log(1 + 2 * x / (1 - x))) : R();
  if (name == "degrees") return R(x * 57.29577951308232);
  if (name == "radians") return R(x * 0.017453292519943295);
  return std::nullopt;
}

// One instantiation per function gives the registry a plain function that already knows its name.
template <const char* Name>
ScalarResult math_entry(std::span<SqlValue> args, const RowContext&) {
  return evaluate_math_function(Name, args);
}

// Named arrays are needed because a string literal cannot be a template argument. The text must
// match the name evaluate_math_function compares against, or the call ends as an unsupported
// function.
constexpr char k_abs[] = "abs";
constexpr char k_sign[] = "sign";
constexpr char k_round[] = "round";
constexpr char k_floor[] = "floor";
constexpr char k_ceil[] = "ceil";
constexpr char k_ceiling[] = "ceiling";
constexpr char k_trunc[] = "trunc";
constexpr char k_mod[] = "mod";
constexpr char k_power[] = "power";
constexpr char k_pow[] = "pow";
constexpr char k_sqrt[] = "sqrt";
constexpr char k_exp[] = "exp";
constexpr char k_ln[] = "ln";
constexpr char k_log[] = "log";
constexpr char k_log10[] = "log10";
constexpr char k_cbrt[] = "cbrt";
constexpr char k_cot[] = "cot";
constexpr char k_log2[] = "log2";
constexpr char k_acosh[] = "acosh";
constexpr char k_asinh[] = "asinh";
constexpr char k_atanh[] = "atanh";
constexpr char k_cosh[] = "cosh";
constexpr char k_sinh[] = "sinh";
constexpr char k_tanh[] = "tanh";
constexpr char k_isnan[] = "isnan";
constexpr char k_random[] = "random";
constexpr char k_sin[] = "sin";
constexpr char k_cos[] = "cos";
constexpr char k_tan[] = "tan";
constexpr char k_asin[] = "asin";
constexpr char k_acos[] = "acos";
constexpr char k_atan[] = "atan";
constexpr char k_atan2[] = "atan2";
constexpr char k_degrees[] = "degrees";
constexpr char k_radians[] = "radians";
constexpr char k_pi[] = "pi";

}  // namespace math_functions

SqlValueKind widen_numeric_kind(SqlValueKind a, SqlValueKind b) {
  using namespace math_functions;
  using K = SqlValueKind;
  if (a == K::Float && b == K::Float) return K::Float;
  // The FLOAT pair has to be handled before this test, which would widen it to DOUBLE.
  if (a == K::Float || a == K::Double || b == K::Float || b == K::Double) return K::Double;
  if (a == K::Integer && b == K::Integer) return K::Integer;
  return K::BigInt;
}

double random_unit_double() {
  using namespace math_functions;
  // Draws come from the system's cryptographic source, a batch at a time per thread.
  struct Draws {
    std::array<uint64_t, 32> batch;
    // Starting at the end of the batch makes a thread's first call fill it before anything is
    // read.
    size_t next = batch.size();
  };
  auto& [batch, next] = thread_heap_object<Draws>();
  if (next == batch.size()) {
    fill_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(batch.data()), sizeof(batch)));
    next = 0;
  }
  // Dropping 11 of 64 bits leaves 53, which a double holds exactly. The largest result is (2^53 -
  // 1) / 2^53, so 1 is never returned.
  return static_cast<double>(batch[next++] >> 11) * 0x1.0p-53;
}

FunctionResult evaluate_math_function(std::string_view name, FunctionArgs args) {
  using namespace math_functions;
  // These two take no arguments, so they must come before the test for an empty list, which
  // answers NULL.
  if (name == "pi") return SqlValue::float64(3.141592653589793);
  if (name == "random") return SqlValue::float64(random_unit_double());
  if (args.empty()) return SqlValue::null();
  // One NULL argument decides the result before types or argument counts are checked, so mod(NULL,
  // 'x') is NULL and not a type mismatch.
  for (const SqlValue& v : args) {
    if (v.is_null()) return SqlValue::null();
  }
  const SqlValue& first = args[0];
  const SqlValueKind kind = first.kind();
  if (name == "round") return round_or_trunc(args, true);
  if (name == "trunc") return round_or_trunc(args, false);
  if (name == "mod") return math_mod(args);
  if (name == "power" || name == "pow" || name == "atan2") {
    if (args.size() < 2) {
      return unexpected(unsupported_function("numeric: invalid arguments"));
    }
    const double a = MORVEL_TRY(math_argument(args[0]));
    const double b = MORVEL_TRY(math_argument(args[1]));
    return SqlValue::float64(name == "atan2" ? std::atan2(a, b) : std::pow(a, b));
  }
  // The base comes first: log(2, 8) is ln 8 / ln 2, or 3. Base 1 is excluded because its logarithm
  // is 0 and would be the divisor.
  if (name == "log" && args.size() > 1) {
    const double b = MORVEL_TRY(math_argument(args[0]));
    const double x = MORVEL_TRY(math_argument(args[1]));
    if (b > 0 && b != 1 && x > 0) return SqlValue::float64(std::log(x) / std::log(b));
    return SqlValue::null();
  }
  // The conversion runs even where x goes unused, since it is what rejects non-numeric arguments
  // for the functions below.
  const double x = MORVEL_TRY(math_argument(first));
  if (name == "abs") {
    if (is_integer_kind(kind)) {
      const int64_t v = integer_payload(first);
      // Negating in 128 bits is defined even for INT64_MIN. An INTEGER of -2147483648 gives
      // 2147483648, which integer_in_kind reports as an overflow.
      return integer_in_kind(v < 0 ? -static_cast<__int128>(v) : v, kind);
    }
    return float_in_kind(std::fabs(x), kind);
  }
  if (name == "floor" || name == "ceil" || name == "ceiling") {
    if (is_integer_kind(kind)) return first;
    return float_in_kind(name == "floor" ? std::floor(x) : std::ceil(x), kind);
  }
  // The result is INTEGER whatever the argument's kind; NaN fails both comparisons and gives 0.
  if (name == "sign") return SqlValue::integer(x > 0 ? 1 : x < 0 ? -1 : 0);
  if (name == "isnan") return SqlValue::boolean(std::isnan(x));
  if (auto r = unary_double(name, x)) return nullable_double(*r);
  return unexpected(unsupported_function(std::string(name)));
}

// A new function needs a name array above, a line here and a branch in the evaluator; without the
// branch it registers but fails when called.
void register_math_functions(FunctionRegistryBuilder& r) {
  using namespace math_functions;
  r.eager("abs", math_entry<k_abs>);
  r.eager("sign", math_entry<k_sign>);
  r.eager("round", math_entry<k_round>);
  r.eager("floor", math_entry<k_floor>);
  r.eager("ceil", math_entry<k_ceil>);
  r.eager("ceiling", math_entry<k_ceiling>);
  r.eager("trunc", math_entry<k_trunc>);
  r.eager("mod", math_entry<k_mod>);
  r.eager("power", math_entry<k_power>);
  r.eager("pow", math_entry<k_pow>);
  r.eager("sqrt", math_entry<k_sqrt>);
  r.eager("exp", math_entry<k_exp>);
  r.eager("ln", math_entry<k_ln>);
  r.eager("log", math_entry<k_log>);
  r.eager("log10", math_entry<k_log10>);
  r.eager("cbrt", math_entry<k_cbrt>);
  r.eager("cot", math_entry<k_cot>);
  r.eager("log2", math_entry<k_log2>);
  r.eager("acosh", math_entry<k_acosh>);
  r.eager("asinh", math_entry<k_asinh>);
  r.eager("atanh", math_entry<k_atanh>);
  r.eager("cosh", math_entry<k_cosh>);
  r.eager("sinh", math_entry<k_sinh>);
  r.eager("tanh", math_entry<k_tanh>);
  r.eager("isnan", math_entry<k_isnan>);
  r.eager("random", math_entry<k_random>);
  r.eager("sin", math_entry<k_sin>);
  r.eager("cos", math_entry<k_cos>);
  r.eager("tan", math_entry<k_tan>);
  r.eager("asin", math_entry<k_asin>);
  r.eager("acos", math_entry<k_acos>);
  r.eager("atan", math_entry<k_atan>);
  r.eager("atan2", math_entry<k_atan2>);
  r.eager("degrees", math_entry<k_degrees>);
  r.eager("radians", math_entry<k_radians>);
  r.eager("pi", math_entry<k_pi>);
}

}  // namespace morvel::sql
