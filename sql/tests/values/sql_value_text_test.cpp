// Diagnostic texts of SQL values: one per variant, empty payloads, float precision, nesting, and
// the two forms over random values.
#include "sql/values/sql_value_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/testing/debug_text_check.h"
#include "sql/tests/values/value_test_util.h"

namespace morvel::sql {
namespace sql_value_text_test {

// Compares whole strings, so quoting, spacing and bracket style are all part of what is pinned.
// Empty payloads still print their brackets or quotes, as in Blob([]) and Text("").
TEST(SqlValueText, one_text_per_variant) {
  struct Case {
    SqlValue value;
    const char* expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Floats print the shortest digits of their own width, so 0.1f gives 0.1 and not the longer
  // digits of its double value. Whole numbers keep ".0", while very large or small ones switch to
  // an exponent (1e16, 1e-5). An interval prints its fields directly after the variant name,
  // whereas a decimal wraps a named DecimalValue in parentheses. Map entries and struct fields
  // print as pairs in a list.
  const std::vector<Case> cases = {
      {SqlValue::null(), "Null"},
      {SqlValue::integer(42), "Integer(42)"},
      {SqlValue::big_int(-7), "BigInt(-7)"},
      {SqlValue::float32(0.1f), "Float(0.1)"},
      {SqlValue::float64(1e16), "Double(1e16)"},
      {SqlValue::float64(-inf), "Double(-inf)"},
      {SqlValue::float64(std::numeric_limits<double>::quiet_NaN()), "Double(NaN)"},
      {SqlValue::float64(-0.0), "Double(-0.0)"},
      {SqlValue::text("abc"), "Text(\"abc\")"},
      {SqlValue::text("a\"b\n"), "Text(\"a\\\"b\\n\")"},
      {SqlValue::blob(Bytes{0, 255}), "Blob([0, 255])"},
      {SqlValue::boolean(true), "Boolean(true)"},
      {SqlValue::timestamp(1000000), "Timestamp(1000000)"},
      {SqlValue::vector({1.0f, 2.5f, 0.00001f}), "Vector([1.0, 2.5, 1e-5])"},
      {SqlValue::date(19000), "Date(19000)"},
      {SqlValue::time(3600), "Time(3600)"},
      {SqlValue::interval({1, 2, 3}), "Interval { months: 1, days: 2, micros: 3 }"},
      {SqlValue::interval({-1, 0, -5}), "Interval { months: -1, days: 0, micros: -5 }"},
      {SqlValue::decimal(12345, 2), "Decimal(DecimalValue { coefficient: 12345, scale: 2 })"},
      {SqlValue::decimal(-5, 0), "Decimal(DecimalValue { coefficient: -5, scale: 0 })"},
      {SqlValue::decimal(std::numeric_limits<__int128>::min(), 38),
       "Decimal(DecimalValue { coefficient: -170141183460469231731687303715884105728, scale: 38 "
       "})"},
      {SqlValue::json(JsonValue::from_canonical("true")), "Json(JsonValue(\"true\"))"},
      {SqlValue::json(JsonValue::from_canonical("\"q\"")), "Json(JsonValue(\"\\\"q\\\"\"))"},
      {SqlValue::array({SqlValue::integer(1), SqlValue::null()}), "Array([Integer(1), Null])"},
      {SqlValue::map({SqlMapEntry{SqlValue::text("k"), SqlValue::integer(1)}}),
       "Map([(Text(\"k\"), Integer(1))])"},
      {SqlValue::structure({SqlStructField{"a", SqlValue::integer(1)}}),
       "Struct([(\"a\", Integer(1))])"},
      {SqlValue::text(""), "Text(\"\")"},
      {SqlValue::blob({}), "Blob([])"},
      {SqlValue::vector({}), "Vector([])"},
      {SqlValue::array({}), "Array([])"},
      {SqlValue::map({}), "Map([])"},
      {SqlValue::structure({}), "Struct([])"},
      {SqlValue::array({SqlValue::array({SqlValue::integer(1)})}), "Array([Array([Integer(1)])])"},
      {SqlValue::map({SqlMapEntry{SqlValue::integer(1),
                                  SqlValue::structure({SqlStructField{"x", SqlValue::null()}})}}),
       "Map([(Integer(1), Struct([(\"x\", Null)]))])"},
  };
  // With no form given, debug_text writes the compact text.
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.value), c.expected);
  // The alternate form puts each field on its own line, indented by four spaces and ending in a
  // comma, the last one included.
  EXPECT_EQ(debug_text(SqlValue::interval({1, 2, 3}), DebugForm::Alternate),
            "Interval {\n    months: 1,\n    days: 2,\n    micros: 3,\n}");
  // Each bracket opens a level, also the one around a single payload: Map, list, pair and Text put
  // "k" four levels deep, at 16 spaces.
  EXPECT_EQ(
      debug_text(SqlValue::map({SqlMapEntry{SqlValue::text("k"), SqlValue::integer(1)}}),
                 DebugForm::Alternate),
      "Map(\n    [\n        (\n            Text(\n                \"k\",\n            ),\n     "
      "       Integer(\n                1,\n            ),\n        ),\n    ],\n)");
}

// Random values of every variant, nested, through both forms.
TEST(SqlValueText, alternate_form_carries_the_compact_names_and_leaves) {
  // The fixed seed makes a failing value come back on the next run.
  test::RandomValues random(23);
  for (int i = 0; i < 500; ++i) {
    const SqlValue v = random.any(3);
    const std::string compact = debug_text(v);
    const std::string alternate = debug_text(v, DebugForm::Alternate);
    // The compact form must stay on one line at every nesting depth; the first value that breaks
    // this ends the test.
    ASSERT_EQ(compact.find('\n'), std::string::npos);
    // Comparing tokens instead of characters leaves out the layout, in which the two forms are
    // meant to differ. The layout of the alternate form is checked separately, where an empty
    // string means no problem was found.
    EXPECT_EQ(testing::debug_text_tokens(compact), testing::debug_text_tokens(alternate))
        << compact;
    EXPECT_EQ(testing::alternate_layout_problem(alternate), "") << alternate;
  }
}

}  // namespace sql_value_text_test
}  // namespace morvel::sql
