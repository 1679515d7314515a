/*
 * Covers three steps between values and types: fitting a value to a declared type, deriving a type
 * from a value, and turning a type into its persisted form and back. Fitting either returns the
 * value, possibly with decimals rescaled, or an error whose message names what was expected and
 * what was found. The messages are compared in full, so their wording is pinned too.
 */
#include "sql/values/value_conformance.h"

#include <gtest/gtest.h>

#include <limits>

namespace morvel::sql {
namespace {

using K = SqlValueKind;
using TK = ResolvedType::Kind;

// Maps success to "ok", so one table column can hold both outcomes. The value is taken by copy
// because conform_value_to_type consumes its argument.
std::string failure(SqlValue v, const ResolvedType& t) {
  auto r = conform_value_to_type(std::move(v), t);
  return r ? "ok" : r.error().message();
}

TEST(Conformance, examples_and_texts) {
  const ResolvedType vec3 = ResolvedType::vector(3, VectorMetric::L2);
  const ResolvedType ab =
      ResolvedType::structure({{"a", ResolvedType::integer()}, {"b", ResolvedType::text()}});
  // Differs from ab only in the name of the second field, while abc adds a third field; the two
  // mismatches give different messages.
  const ResolvedType ac =
      ResolvedType::structure({{"a", ResolvedType::integer()}, {"c", ResolvedType::text()}});
  const ResolvedType abc = ResolvedType::structure(
      {{"a", ResolvedType::integer()}, {"b", ResolvedType::text()}, {"c", ResolvedType::text()}});
  const SqlValue ab_value =
      SqlValue::structure({{"a", SqlValue::integer(1)}, {"b", SqlValue::text("x")}});
  struct Case {
    SqlValue value;
    ResolvedType type;
    std::string message;
  };
  // NULL fits every type tried here, also as an array element or map value, but not as a map key.
  // Integer is not widened to BigInt. 12345 at scale 2 has five digits and so fails Decimal(4,2).
  // The largest __int128 would need multiplying by 100 to reach scale 2, which overflows, so the
  // message says that instead of printing a number. A wrong field name is reported by name, a
  // wrong field count just as Struct against Struct.
  const std::vector<Case> cases = {
      {SqlValue::null(), vec3, "ok"},
      {SqlValue::null(), ab, "ok"},
      {SqlValue::integer(5), ResolvedType::big_int(),
       "type mismatch: expected BigInt, got Integer"},
      {SqlValue::vector({1, 2, 3, 4}), vec3,
       "type mismatch: expected Vector(dim=3), got Vector(dim=4)"},
      {SqlValue::decimal(12345, 2), ResolvedType::decimal(4, 2),
       "type mismatch: expected Decimal(4,2), got 123.45"},
      {SqlValue::decimal(std::numeric_limits<__int128>::max(), 0), ResolvedType::decimal(38, 2),
       "type mismatch: expected Decimal(38,2), got Decimal overflow"},
      {SqlValue::map({{SqlValue::null(), SqlValue::integer(1)}}),
       ResolvedType::map(ResolvedType::integer(), ResolvedType::integer()),
       "type mismatch: expected non-NULL map key, got Null"},
      {SqlValue::map({{SqlValue::integer(1), SqlValue::null()}}),
       ResolvedType::map(ResolvedType::integer(), ResolvedType::integer()), "ok"},
      {ab_value, ac, "type mismatch: expected c, got b"},
      {ab_value, abc, "type mismatch: expected Struct, got Struct"},
      {ab_value, ab, "ok"},
      {SqlValue::array({SqlValue::integer(1), SqlValue::null(), SqlValue::text("x")}),
       ResolvedType::array(ResolvedType::integer()), "type mismatch: expected Integer, got Text"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.value, c.type), c.message);

  // Conforming changes nested values as well as checking them: 1.5, stored as 15 at scale 1,
  // becomes 150 at scale 2 inside the array.
  auto rescaled = conform_value_to_type(SqlValue::array({SqlValue::decimal(15, 1)}),
                                        ResolvedType::array(ResolvedType::decimal(5, 2)));
  ASSERT_TRUE(rescaled);
  EXPECT_EQ(rescaled->get<K::Array>()[0].get<K::Decimal>(), (DecimalValue{150, 2}));
}

TEST(Conformance, precision_and_rescale) {
  EXPECT_TRUE(decimal_fits_precision(0, 1));
  EXPECT_FALSE(decimal_fits_precision(99999, 4));
  EXPECT_TRUE(decimal_fits_precision(-9999, 4));
  // The minimum has 39 digits, so it fits precision 39 but not 38, and taking its absolute value
  // as __int128 would overflow.
  EXPECT_TRUE(decimal_fits_precision(std::numeric_limits<__int128>::min(), 39));
  EXPECT_FALSE(decimal_fits_precision(std::numeric_limits<__int128>::min(), 38));
  EXPECT_EQ(DecimalValue::rescale(15, 1, 1), __int128(15));
  // The arguments are coefficient, old scale and new scale. Dropping digits rounds halves away
  // from zero: 12.5 gives 13, -12.5 gives -13, and 12.4 gives 12.
  EXPECT_EQ(DecimalValue::rescale(125, 2, 1), __int128(13));
  EXPECT_EQ(DecimalValue::rescale(-125, 2, 1), __int128(-13));
  EXPECT_EQ(DecimalValue::rescale(124, 2, 1), __int128(12));
  // 10^38 still fits below the __int128 maximum of about 1.7 * 10^38, but 2 * 10^39 does not and
  // yields nullopt.
  EXPECT_TRUE(DecimalValue::rescale(1, 0, 38).has_value());
  EXPECT_EQ(DecimalValue::rescale(2, 0, 39), std::nullopt);
  // Dropping 60 digits leaves 0, although the divisor 10^60 itself does not fit in an __int128.
  EXPECT_EQ(DecimalValue::rescale(std::numeric_limits<__int128>::max(), 60, 0), __int128(0));
}

TEST(ValueTypes, type_of_a_value) {
  // The first non-null element decides the element type; the later Text neither changes it nor
  // causes an error.
  EXPECT_EQ(resolved_type_of_value(
                SqlValue::array({SqlValue::null(), SqlValue::integer(1), SqlValue::text("x")})),
            ResolvedType::array(ResolvedType::integer()));
  EXPECT_EQ(resolved_type_of_value(SqlValue::map({})),
            ResolvedType::map(ResolvedType::null(), ResolvedType::null()));
  // The null key and value of the first entry are passed over, and the second entry supplies Text
  // and Integer.
  EXPECT_EQ(resolved_type_of_value(SqlValue::map({{SqlValue::null(), SqlValue::null()},
                                                  {SqlValue::text("k"), SqlValue::integer(2)}})),
            ResolvedType::map(ResolvedType::text(), ResolvedType::integer()));
  // The value knows its scale but no declared precision, so the type gets precision 38. Likewise a
  // vector value has a length but no metric, and its type gets Cosine.
  EXPECT_EQ(resolved_type_of_value(SqlValue::decimal(1, 2)), ResolvedType::decimal(38, 2));
  EXPECT_EQ(resolved_type_of_value(SqlValue::vector({1, 2, 3})),
            ResolvedType::vector(3, VectorMetric::Cosine));
  EXPECT_EQ(resolved_type_of_value(SqlValue::date(0)), ResolvedType::simple(TK::Date));
}

TEST(ValueTypes, persisted_numbers_round_trip) {
  const PersistedType v =
      PersistedType::from_resolved(ResolvedType::vector(8, VectorMetric::Inner));
  // The two 8s are unrelated: this one is the type number of Vector, the next is the dimension
  // passed in above.
  EXPECT_EQ(v.number, 8);
  EXPECT_EQ(v.dimension, 8u);
  EXPECT_EQ(v.metric, 2);
  EXPECT_EQ(PersistedType::from_resolved(ResolvedType::null()).number, 9);
  EXPECT_EQ(PersistedType::from_resolved(ResolvedType::simple(TK::Date)).number, 10);
  std::vector<ResolvedType> all;
  // Visits the kinds numbered from 0 up to Null, so a kind placed after Null would go untested.
  // Kinds with parameters need their own case, as the default builds a plain simple type.
  for (int k = 0; k <= int(TK::Null); ++k) {
    switch (TK(k)) {
      case TK::Decimal:
        all.push_back(ResolvedType::decimal(10, 3));
        break;
      case TK::Array:
        all.push_back(ResolvedType::array(ResolvedType::text()));
        break;
      case TK::Map:
        all.push_back(ResolvedType::map(ResolvedType::integer(),
                                        ResolvedType::array(ResolvedType::decimal(5, 1))));
        break;
      case TK::Struct:
        // The names are deliberately out of alphabetical order, so a round trip that sorted fields
        // would fail.
        all.push_back(ResolvedType::structure(
            {{"z", ResolvedType::vector(2, VectorMetric::L2)}, {"a", ResolvedType::null()}}));
        break;
      case TK::Vector:
        all.push_back(ResolvedType::vector(65535, VectorMetric::L2));
        break;
      default:
        all.push_back(ResolvedType::simple(TK(k)));
    }
  }
  for (const ResolvedType& t : all) {
    EXPECT_EQ(resolved_from_persisted(PersistedType::from_resolved(t)), t) << t.type_name();
  }
}

}  // namespace
}  // namespace morvel::sql
