// Implicit conversions and the scalar catalogue lookup.
#include "sql/functions/implicit_coercion.h"

#include <gtest/gtest.h>

#include "sql/functions/scalar_function_catalog.h"

namespace morvel::sql {
namespace {

using K = ResolvedType::Kind;

// Each row is one direction only, since coercion is not symmetric: Integer goes to BigInt inside
// an array but not back. Containers are judged by their parts, and a structure also needs equal
// field names, so "a" to "b" fails although Integer to Double is fine. Two vectors of the same
// size still differ when their metrics do.
TEST(ImplicitCoercion, widenings_and_nested_types) {
  const auto T = [](K k) { return ResolvedType::simple(k); };
  const struct {
    ResolvedType from, to;
    bool expected;
  } cases[] = {
      {T(K::Null), ResolvedType::vector(3, VectorMetric::L2), true},
      {T(K::Integer), T(K::Timestamp), true},
      {T(K::BigInt), T(K::Float), false},
      {T(K::Double), T(K::Float), true},
      {T(K::Text), T(K::Json), true},
      {T(K::Text), T(K::Blob), false},
      {T(K::Json), T(K::Text), true},
      {ResolvedType::decimal(5, 2), ResolvedType::decimal(30, 9), true},
      {T(K::Blob), T(K::Text), false},
      {ResolvedType::array(T(K::Integer)), ResolvedType::array(T(K::BigInt)), true},
      {ResolvedType::array(T(K::BigInt)), ResolvedType::array(T(K::Integer)), false},
      {ResolvedType::map(T(K::Text), T(K::Integer)), ResolvedType::map(T(K::Json), T(K::Double)),
       true},
      {ResolvedType::structure({{"a", T(K::Integer)}}),
       ResolvedType::structure({{"a", T(K::Double)}}), true},
      {ResolvedType::structure({{"a", T(K::Integer)}}),
       ResolvedType::structure({{"b", T(K::Double)}}), false},
      {ResolvedType::vector(3, VectorMetric::L2), ResolvedType::vector(3, VectorMetric::Cosine),
       false},
      {ResolvedType::vector(3, VectorMetric::L2), ResolvedType::vector(3, VectorMetric::L2), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(can_implicitly_coerce(c.from, c.to), c.expected)
        << c.from.type_name() << " -> " << c.to.type_name();
  }
}

// Both entries share one name, so the lookup has to return the first and takes no account of
// arity.
TEST(ScalarFunctionCatalog, lookup_lower_cases_the_name_and_keeps_catalogue_order) {
  static const ScalarFunctionSignature kEntries[] = {
      {"upper", FunctionArity::exact(1), static_cast<uint8_t>(K::Text)},
      {"upper", FunctionArity::exact(2), static_cast<uint8_t>(K::Integer)},
  };
  const ScalarFunctionCatalog catalog{kEntries};
  const ScalarFunctionSignature* fn = lookup_scalar_function(catalog, "UpPeR");
  ASSERT_NE(fn, nullptr);
  // Comparing addresses shows that the lookup returns the caller's own entry, not a copy, so the
  // array must outlive the result.
  EXPECT_EQ(fn, &kEntries[0]);
  // Neither a prefix of a name nor a name with extra letters may match.
  EXPECT_EQ(lookup_scalar_function(catalog, "uppe"), nullptr);
  EXPECT_EQ(lookup_scalar_function(catalog, "upperx"), nullptr);
  // The result type resolves with no arguments although the entry takes exactly 1: arity is not
  // checked at this step.
  auto t = scalar_function_result_type(*fn, {});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->kind(), K::Text);
}

}  // namespace
}  // namespace morvel::sql
