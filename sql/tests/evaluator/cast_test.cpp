// CAST: the conversion matrix, its refusals, decimal text and rounding, floating-point texts,
// JSON canonical form and the limits of nested values.
#include "sql/functions/cast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "sql/executor/sql_error.h"
#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql::eval_test {
namespace {

// Returns the shown value or the error message, so one string comparison covers conversions and
// refusals alike.
std::string cast_text(SqlValue v, const ResolvedType& t) {
  auto r = cast_value(std::move(v), t);
  if (!r) return r.error().message();
  return show(*r);
}

TEST(Cast, to_integers) {
  const ResolvedType i = ty(K::Integer), b = ty(K::BigInt);
  EXPECT_EQ(cast_text(T(" 42 "), i), "Integer(42)");
  // An inner space, a fraction, a lone sign, an empty text and an exponent are all refused. The
  // last entry is 2^63, one above the BIGINT maximum; as text it counts as invalid and not as out
  // of range.
  for (const char* bad : {"4 2", "3.0", "+", "", "1e3", "9223372036854775808"}) {
    EXPECT_EQ(cast_text(T(bad), b),
              "evaluation error: cannot cast Text to BIGINT: invalid integer text")
        << bad;
  }
  EXPECT_EQ(cast_text(T("-9223372036854775808"), b), "BigInt(-9223372036854775808)");
  // The message names BigInt although the input is text: the digits are first read as a 64-bit
  // integer, and the narrowing to INTEGER is what fails.
  EXPECT_EQ(cast_text(T("3000000000"), i),
            "evaluation error: cannot cast BigInt to INTEGER: value is out of range");
  // The fraction is cut off, not rounded: 2.9 gives 2 and -2.9 gives -2.
  EXPECT_EQ(cast_text(D(2.9), i), "Integer(2)");
  EXPECT_EQ(cast_text(D(-2.9), i), "Integer(-2)");
  EXPECT_EQ(cast_text(D(1e19), b),
            "evaluation error: cannot cast Double to BIGINT: non-finite or out-of-range numeric "
            "value");
  // 1299 at scale 2 is 12.99 and truncates to 12, unlike casts to DECIMAL, which round.
  EXPECT_EQ(cast_text(SqlValue::decimal(1299, 2), i), "Integer(12)");
  // Scale 39 is one past the largest power of ten the cast supports, so it is refused even though
  // the value is nearly zero.
  EXPECT_EQ(cast_text(SqlValue::decimal(1, 39), i),
            "evaluation error: cannot cast Decimal to INTEGER: decimal scale is out of range");
  // Decimals truncate toward zero, at every scale up to 38, and must fit the integer kind.
  const __int128 e19 = 10000000000000000000u;
  // Built as a product because 10^38 is too wide for an integer literal. It still fits __int128,
  // whose maximum is about 1.7 * 10^38.
  const __int128 e38 = e19 * e19;
  const __int128 big_max = 9223372036854775807;
  // The rows sit on both sides of each limit. (10^38 - 1) at scale 38 is just under 1 and gives 0,
  // while -10^38 at that scale is exactly -1. big_max * 1000 + 999 at scale 3 is the BIGINT
  // maximum plus .999, which fits because the fraction goes before the range check; the next whole
  // number fails. For INTEGER the value passes through BigInt, as the message of the last row
  // shows.
  const std::vector<std::tuple<__int128, uint8_t, ResolvedType, std::string>> decimals = {
      {-1299, 2, i, "Integer(-12)"},
      {7, 0, i, "Integer(7)"},
      {e38 - 1, 38, b, "BigInt(0)"},
      {-e38, 38, b, "BigInt(-1)"},
      {e38, 37, b, "BigInt(10)"},
      {big_max * 1000 + 999, 3, b, "BigInt(9223372036854775807)"},
      {(-big_max - 1) * 1000 - 999, 3, b, "BigInt(-9223372036854775808)"},
      {(big_max + 1) * 1000, 3, b,
       "evaluation error: cannot cast Decimal to BIGINT: value is out of range"},
      {(-big_max - 2) * 1000, 3, b,
       "evaluation error: cannot cast Decimal to BIGINT: value is out of range"},
      {e38, 0, b, "evaluation error: cannot cast Decimal to BIGINT: value is out of range"},
      {2147483647000, 3, i, "Integer(2147483647)"},
      {2147483648000, 3, i,
       "evaluation error: cannot cast BigInt to INTEGER: value is out of range"},
  };
  for (const auto& [coefficient, scale, to, want] : decimals) {
    // The scale is a uint8_t, which a stream would print as a character, hence the cast to int in
    // the label.
    EXPECT_EQ(cast_text(SqlValue::decimal(coefficient, scale), to), want)
        << static_cast<int>(scale);
  }
  EXPECT_EQ(cast_text(SqlValue::boolean(true), i), "Integer(1)");
  // A date is held as a day number, but that number is not offered as an integer.
  EXPECT_EQ(cast_text(SqlValue::date(1), i),
            "evaluation error: cannot cast Date to INTEGER: conversion is not supported");
}

TEST(Cast, to_floating_point) {
  const ResolvedType d = ty(K::Double), f = ty(K::Float);
  EXPECT_EQ(cast_text(T("1e3"), d), "Double(1000)");
  // Surrounding spaces are trimmed and the digit before the point may be missing.
  EXPECT_EQ(cast_text(T(" -.5 "), d), "Double(-0.5)");
  // A text that reads as NaN is recognised but refused as non-finite; the incomplete exponent
  // below is refused as malformed instead.
  EXPECT_EQ(cast_text(T("nan"), d),
            "evaluation error: cannot cast Text to DOUBLE: non-finite numeric value");
  EXPECT_EQ(cast_text(T("1e"), d),
            "evaluation error: cannot cast Text to DOUBLE: invalid floating-point text");
  // 1e300 is far above the largest float, about 3.4e38. The cast fails rather than giving
  // infinity.
  EXPECT_EQ(cast_text(D(1e300), f),
            "evaluation error: cannot cast Double to FLOAT: value is out of range");
  EXPECT_EQ(cast_text(SqlValue::decimal(125, 2), d), "Double(1.25)");
}

// Doubles are written in plain notation without an exponent, whatever their size, and keep the
// sign of zero. A float uses its own shortest text: 0.1f gives 0.1 and not the longer digits of
// its value as a double. Decimals keep their scale, so -1250 at scale 2 is -12.50. A timestamp
// comes out as its raw microseconds, while date and time are formatted. A blob must be valid
// UTF-8, and time 86400000000 is refused because a day ends one microsecond earlier.
TEST(Cast, to_text) {
  const ResolvedType t = ty(K::Text);
  const struct {
    SqlValue v;
    std::string expected;
  } cases[] = {
      {D(1e20), "Text(100000000000000000000)"},
      {D(1e-7), "Text(0.0000001)"},
      {D(1.5), "Text(1.5)"},
      {D(0.1), "Text(0.1)"},
      {D(3.0), "Text(3)"},
      {D(-0.0), "Text(-0)"},
      {D(std::nan("")), "Text(NaN)"},
      {D(-INFINITY), "Text(-inf)"},
      {SqlValue::float32(0.1f), "Text(0.1)"},
      {SqlValue::boolean(true), "Text(true)"},
      {SqlValue::timestamp(1704067200000000), "Text(1704067200000000)"},
      {SqlValue::decimal(5, 3), "Text(0.005)"},
      {SqlValue::decimal(-1250, 2), "Text(-12.50)"},
      {SqlValue::date(0), "Text(1970-01-01)"},
      {SqlValue::time(43200000000), "Text(12:00:00.000000)"},
      {SqlValue::interval({1, 0, 0}), "Text(1 months 0 days 0 microseconds)"},
      {SqlValue::blob({0xFF, 0xFE}), "evaluation error: cannot cast Blob to TEXT: invalid UTF-8"},
      {SqlValue::time(86400000000),
       "evaluation error: cannot cast Time to TEXT: time is out of range"},
      {SqlValue::vector({1}),
       "evaluation error: cannot cast Vector to TEXT: conversion is not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(cast_text(c.v, t), c.expected);
}

TEST(Cast, double_text_round_trips) {
  // The shortest plain text reads back as the same double.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    // A xorshift step: each value follows from the last, so every run tests the same doubles. The
    // state must start nonzero, because zero would map to itself for ever.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    double d;
    // Copies the 64 bits unchanged, so the values spread over all exponents, including very large
    // and very small ones that a range of ordinary numbers would miss.
    std::memcpy(&d, &x, sizeof d);
    // Some bit patterns are NaN or infinity. They have no digits to read back, and NaN would fail
    // the equality below in any case.
    if (!std::isfinite(d)) continue;
    const std::string text = double_to_text(d);
    ASSERT_EQ(text.find('e'), std::string::npos) << text;
    const auto back = parse_float_text(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Exact equality is intended: a text one digit too short would read back as a neighbouring
    // double.
    ASSERT_EQ(*back, d) << text;
  }
}

TEST(Cast, to_boolean) {
  const ResolvedType b = ty(K::Boolean);
  // Spaces are trimmed and case is ignored, but the accepted words are a fixed set, to which "on"
  // does not belong.
  EXPECT_EQ(cast_text(T(" Yes "), b), "TRUE");
  EXPECT_EQ(cast_text(T("on"), b),
            "evaluation error: cannot cast Text to BOOLEAN: invalid boolean text");
  // Any fraction other than zero counts as true, so the value is not truncated to an integer
  // first; negative zero is still zero.
  EXPECT_EQ(cast_text(D(0.5), b), "TRUE");
  EXPECT_EQ(cast_text(D(-0.0), b), "FALSE");
  EXPECT_EQ(cast_text(SqlValue::decimal(1, 0), b),
            "evaluation error: cannot cast Decimal to BOOLEAN: conversion is not supported");
}

TEST(Cast, to_decimal) {
  const ResolvedType d10_2 = ResolvedType::decimal(10, 2);
  // The digits are read as a decimal and rounded half away from zero. Going through a double would
  // give 1.00, since the double nearest 1.005 lies slightly below it.
  EXPECT_EQ(cast_text(T("1.005"), d10_2), "Decimal(1.01)");
  EXPECT_EQ(cast_text(T("-1.005"), d10_2), "Decimal(-1.01)");
  EXPECT_EQ(cast_text(T("5."), d10_2), "Decimal(5.00)");
  EXPECT_EQ(cast_text(T(".5"), d10_2), "Decimal(0.50)");
  // 123.4 has four digits and DECIMAL(3,1) allows three, two of them before the point.
  EXPECT_EQ(cast_text(T("123.4"), ResolvedType::decimal(3, 1)),
            "evaluation error: cannot cast Text to DECIMAL(3,1): decimal precision overflow");
  // Casts to DOUBLE accept an exponent, casts to DECIMAL do not. A point needs a digit on at least
  // one side: "5." and ".5" pass above, "." fails here.
  for (const char* bad : {"1e2", "", ".", "1,5", "1.2.3"}) {
    EXPECT_EQ(cast_text(T(bad), d10_2),
              "evaluation error: cannot cast Text to DECIMAL(10,2): invalid decimal text")
        << bad;
  }
  EXPECT_EQ(cast_text(D(0.1), ResolvedType::decimal(5, 3)), "Decimal(0.100)");
  // A value this small is refused instead of being rounded to 0.00.
  EXPECT_EQ(cast_text(D(1e-40), d10_2),
            "evaluation error: cannot cast Double to DECIMAL(10,2): invalid decimal value");
  EXPECT_EQ(cast_text(D(NAN), d10_2),
            "evaluation error: cannot cast Double to DECIMAL(10,2): conversion is not supported");
  // 2^127 - 1 is the largest __int128, so the digits can be read, but there are 39 of them against
  // a precision of 38. The next number, 2^127, cannot even be held and is reported as invalid
  // text.
  EXPECT_EQ(cast_text(T("170141183460469231731687303715884105727"), ResolvedType::decimal(38, 0)),
            "evaluation error: cannot cast Text to DECIMAL(38,0): decimal precision overflow");
  EXPECT_EQ(cast_text(T("170141183460469231731687303715884105728"), ResolvedType::decimal(38, 0)),
            "evaluation error: cannot cast Text to DECIMAL(38,0): invalid decimal text");
  // With scale 38 no digit is left before the point: 1 would need the coefficient 10^38, which has
  // 39 digits.
  EXPECT_EQ(cast_text(T("1"), ResolvedType::decimal(38, 38)),
            "evaluation error: cannot cast Text to DECIMAL(38,38): decimal precision overflow");
}

TEST(Cast, cast_failures_reach_the_user_as_e004) {
  auto r = cast_value(T("3000000000"), ty(K::Integer));
  // Stops the test here if the cast succeeds, because r.error() below requires a failed result.
  ASSERT_FALSE(r.has_value());
  const SqlError e = SqlError::from_executor_error(r.error());
  EXPECT_EQ(e.code(), "MORVEL-E004");
  // The "evaluation error: " prefix of the executor's message is gone once the error is turned
  // into a SqlError; the code takes its place.
  EXPECT_EQ(e.message(), "cannot cast BigInt to INTEGER: value is out of range");
}

TEST(Cast, json_and_blob) {
  // The stored form is canonical: object keys are sorted, so b before a in the input comes out as
  // a before b.
  EXPECT_EQ(cast_text(T("{\"b\":1,\"a\":2}"), ty(K::Json)), "Json({\"a\":2,\"b\":1})");
  const std::string bad = cast_text(T("{"), ty(K::Json));
  // rfind with position 0 tests for a prefix. What follows is the parser's own wording, which this
  // test leaves open.
  EXPECT_EQ(bad.rfind("evaluation error: cannot cast Text to JSON: ", 0), 0u) << bad;
  EXPECT_EQ(cast_text(T("ab"), ty(K::Blob)), "Blob(ab)");
}

// Wraps the integer 1 in `depth` arrays, each holding one element; depth 0 is the bare integer.
// nested_array_type() builds the matching type, so the two must be called with the same depth.
SqlValue nested_array(int depth) {
  SqlValue v = SqlValue::integer(1);
  for (int i = 0; i < depth; ++i) v = SqlValue::array({std::move(v)});
  return v;
}
ResolvedType nested_array_type(int depth) {
  ResolvedType t = ty(K::Integer);
  for (int i = 0; i < depth; ++i) t = ResolvedType::array(std::move(t));
  return t;
}

TEST(Cast, nested_values) {
  EXPECT_TRUE(cast_value(nested_array(16), nested_array_type(16)).has_value());
  // The message names Integer and not Array: 17 arrays deep, it is the innermost value that goes
  // past the limit of 16.
  EXPECT_EQ(cast_text(nested_array(17), nested_array_type(17)),
            "evaluation error: cannot cast Integer to INTEGER: nested value exceeds depth 16");
  const ResolvedType ints = ResolvedType::array(ty(K::Integer));
  // The limit is inclusive: 100000 elements pass, and one more fails below.
  EXPECT_TRUE(
      cast_value(SqlValue::array(SqlValue::Array(100000, SqlValue::integer(1))), ints).has_value());
  EXPECT_EQ(cast_text(SqlValue::array(SqlValue::Array(100001, SqlValue::integer(1))), ints),
            "evaluation error: cannot cast Array to ARRAY<INTEGER>: array exceeds 100000 elements");
  // A failing element fails the whole array, and the message names the element's kinds, Text to
  // INTEGER, not those of the array.
  EXPECT_EQ(cast_text(SqlValue::array({T("1"), T("x")}), ints),
            "evaluation error: cannot cast Text to INTEGER: invalid integer text");
  const ResolvedType m = ResolvedType::map(ty(K::Text), ty(K::Integer));
  // Here the source is the offending key, Null, while the target is the whole map type.
  EXPECT_EQ(cast_text(SqlValue::map({{SqlValue::null(), SqlValue::integer(1)}}), m),
            "evaluation error: cannot cast Null to MAP<TEXT,INTEGER>: map keys must not be NULL");
  const ResolvedType s = ResolvedType::structure({{"a", ty(K::Integer)}, {"b", ty(K::Text)}});
  // A struct is not converted by position alone: the second field is c where the type says b, and
  // the names must agree.
  EXPECT_EQ(cast_text(SqlValue::structure({{"a", SqlValue::integer(1)}, {"c", T("x")}}), s),
            "evaluation error: cannot cast Struct to STRUCT<a INTEGER,b TEXT>: struct field name "
            "mismatch");
  EXPECT_EQ(cast_text(SqlValue::vector({1, 2, 3}), ResolvedType::vector(4, VectorMetric::L2)),
            "evaluation error: cannot cast Vector to VECTOR(4, L2): vector dimension does not "
            "match");
  EXPECT_EQ(cast_text(SqlValue::null(), ty(K::Integer)), "NULL");
  // NULL casts to INTEGER as NULL, but the null type itself is refused as a target even when the
  // value is NULL.
  EXPECT_EQ(cast_text(SqlValue::null(), ty(K::Null)),
            "evaluation error: cannot cast Null to NULL: NULL is not a cast target");
  EXPECT_EQ(cast_text(SqlValue::date(0), ty(K::Timestamp)),
            "evaluation error: cannot cast Date to TIMESTAMP: conversion is not supported");
}

}  // namespace
}  // namespace morvel::sql::eval_test

namespace morvel::sql::eval_test {
namespace {

TEST(Cast, in_place_casts_agree_with_consuming_casts) {
  // The values cover texts that parse as one kind but not another, a number with more digits than
  // BIGINT holds, the extreme 64-bit integer, NULL and a date. Against the nine targets this gives
  // 108 pairs, refusals among them.
  const SqlValue values[] = {T(" 12.345 "),
                             T("1e3"),
                             T("x"),
                             T("-0.5"),
                             T("99999999999999999999.5"),
                             D(2.5),
                             I(-7),
                             B(INT64_MIN),
                             Bo(true),
                             Dec(12345, 3),
                             N(),
                             SqlValue::date(3)};
  const ResolvedType targets[] = {ty(K::Integer),
                                  ty(K::BigInt),
                                  ty(K::Float),
                                  ty(K::Double),
                                  ty(K::Boolean),
                                  ResolvedType::decimal(18, 2),
                                  ResolvedType::decimal(3, 0),
                                  ty(K::Text),
                                  ty(K::Null)};
  for (const auto& v : values) {
    for (const auto& t : targets) {
      // One call works from a reference, the other consumes its argument. `v` is const, so it
      // stays unchanged for the next target.
      auto a = cast_value_of(v, t);
      auto b = cast_value(v, t);
      // Shown values and error messages are compared alike, so the two entry points must also
      // refuse the same casts with the same words.
      EXPECT_EQ(a ? show(*a) : a.error().message(), b ? show(*b) : b.error().message()) << show(v);
    }
  }
}

}  // namespace
}  // namespace morvel::sql::eval_test
