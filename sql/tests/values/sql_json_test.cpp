/*
 * Pins the JSON text produced from SQL values: the layout of doubles, the strict and the export
 * conversion, and objects built from label and value pairs. The two conversions differ in what
 * they accept: the strict one refuses dates and non-text map keys with an error, while the export
 * one finds a form for them. The helpers below turn success and failure alike into a string, so
 * each case is a single comparison.
 */
#include "sql/values/json/sql_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "sql/values/json/json_arguments.h"

namespace morvel::sql {
namespace {

std::string to_json(const SqlValue& v) {
  auto r = sql_value_to_json(v);
  return r ? write_json(*r) : r.error().message();
}

// A failed export becomes the word "nothing", without quotes, so it can't be confused with an
// exported JSON string.
std::string export_json(const SqlValue& v) {
  auto r = sql_value_to_export_json(v);
  return r ? write_json(*r) : "nothing";
}

// The cases fix where the layout changes: 0.00001 and 1e15 are written plainly, 1e-6 and 1e16 with
// an exponent. Whole numbers in the plain layout keep ".0".
TEST(SqlJson, number_layouts) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {12.34, "12.34"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-12.5, "-12.5"},
      {123456789012345.6, "123456789012345.6"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(json_double_text(v), text) << v;
  // Every text reads back as the same double.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    // Random bit patterns include infinities and NaNs, which JSON numbers cannot express.
    if (!std::isfinite(d)) continue;
    const std::string t = json_double_text(d);
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), d) << t;
  }
}

TEST(SqlJson, strict_conversion_examples) {
  // The float is widened to a double first, so the digits are those of the nearest float to 0.1,
  // not "0.1".
  EXPECT_EQ(to_json(SqlValue::float32(0.1f)), "0.10000000149011612");
  EXPECT_EQ(to_json(SqlValue::float64(1e16)), "1e+16");
  EXPECT_EQ(to_json(SqlValue::float64(0.000001)), "1e-6");
  EXPECT_EQ(to_json(SqlValue::decimal(150, 2)), "1.50");
  EXPECT_EQ(to_json(SqlValue::decimal(-5, 3)), "-0.005");
  EXPECT_EQ(to_json(SqlValue::map({{SqlValue::integer(1), SqlValue::text("x")}})),
            "evaluation error: invalid argument for JSON: JSON object keys must be TEXT");
  // For a repeated key the last value wins: "a" ends as 3 and appears once.
  EXPECT_EQ(to_json(SqlValue::map({{SqlValue::text("a"), SqlValue::integer(1)},
                                   {SqlValue::text("b"), SqlValue::integer(2)},
                                   {SqlValue::text("a"), SqlValue::integer(3)}})),
            R"({"a":3,"b":2})");
  EXPECT_EQ(to_json(SqlValue::array({SqlValue::float64(NAN)})),
            "evaluation error: invalid argument for JSON: non-finite floating-point value");
  EXPECT_EQ(to_json(SqlValue::date(0)),
            "evaluation error: invalid argument for JSON: unsupported SQL type Date");
  EXPECT_EQ(to_json(SqlValue::blob({1})),
            "evaluation error: invalid argument for JSON: unsupported SQL type Blob");
  EXPECT_EQ(to_json(SqlValue::structure({{"s", SqlValue::null()}, {"t", SqlValue::boolean(true)}})),
            R"({"s":null,"t":true})");
  EXPECT_EQ(to_json(SqlValue::json(*JsonValue::parse(R"({"b":1,"a":[2]})"))), R"({"a":[2],"b":1})");
}

TEST(SqlJson, export_conversion_examples) {
  EXPECT_EQ(export_json(SqlValue::array({SqlValue::date(0), SqlValue::time(0)})),
            R"(["1970-01-01","00:00:00.000000"])");
  // Integer keys cannot name object members, so the map is exported as an array of key and value
  // pairs.
  EXPECT_EQ(export_json(SqlValue::map({{SqlValue::integer(1), SqlValue::text("x")},
                                       {SqlValue::integer(2), SqlValue::text("y")}})),
            R"([[1,"x"],[2,"y"]])");
  // One value without an export form makes the whole array fail; it is not dropped or replaced by
  // null.
  EXPECT_EQ(export_json(SqlValue::array({SqlValue::blob({})})), "nothing");
  EXPECT_EQ(export_json(SqlValue::timestamp(1000000)), "1000000");
  EXPECT_EQ(export_json(SqlValue::vector({1, INFINITY})), "nothing");
  EXPECT_EQ(export_json(SqlValue::vector({0.5f, 2})), "[0.5,2.0]");
  EXPECT_EQ(export_json(SqlValue::interval({1, -2, 3})), R"("1 months -2 days 3 microseconds")");
}

TEST(SqlJson, object_from_pairs) {
  auto obj = [](std::vector<SqlValue> args) {
    auto r = json_object_from_pairs(args, "JSON_OBJECT");
    return r ? *r : r.error().message();
  };
  EXPECT_EQ(
      obj({SqlValue::text("b"), SqlValue::integer(1), SqlValue::text("a"), SqlValue::integer(2)}),
      R"({"b":1,"a":2})");
  // Pairs keep their order and their duplicates, unlike the strict map conversion above, which
  // merges a repeated key.
  EXPECT_EQ(
      obj({SqlValue::text("a"), SqlValue::integer(1), SqlValue::text("a"), SqlValue::integer(2)}),
      R"({"a":1,"a":2})");
  EXPECT_EQ(obj({}), "{}");
  EXPECT_EQ(obj({SqlValue::null(), SqlValue::integer(1)}),
            "evaluation error: invalid argument for JSON_OBJECT: object label must not be NULL");
  EXPECT_EQ(obj({SqlValue::integer(5), SqlValue::integer(1)}),
            "evaluation error: invalid argument for JSON_OBJECT: expected TEXT, found Integer");
  // {"a":"<n x>"} is n + 8 bytes.
  const size_t fits = 1048576 - 8;
  // The limit is inclusive: 1048568 letters and 8 bytes of syntax give exactly 1048576 bytes, and
  // one more letter is refused.
  EXPECT_EQ(obj({SqlValue::text("a"), SqlValue::text(std::string(fits, 'x'))}).size(), 1048576u);
  EXPECT_EQ(
      obj({SqlValue::text("a"), SqlValue::text(std::string(fits + 1, 'x'))}),
      "evaluation error: invalid argument for JSON_OBJECT: JSON output exceeds 1048576 bytes");
}

}  // namespace
}  // namespace morvel::sql
