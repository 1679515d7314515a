/*
 * Pins the tagged JSON form of SqlValue, in which a value is an object with its variant name as
 * the single key and null is the bare string "Null". Fixed texts check the writer, hand-written
 * inputs check what the reader tolerates or refuses, and random values go through write, read and
 * write again. Results are compared as text, so values that do not equal themselves, such as NaN,
 * cause no trouble.
 */
#include "sql/values/json/tagged_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "sql/tests/values/value_test_util.h"

namespace morvel::sql {
namespace {

// Hands the writer a fresh string, so the result is the text of this one value.
std::string tagged(const SqlValue& v) {
  std::string out;
  write_tagged_value(v, out);
  return out;
}

TEST(TaggedJson, written_forms) {
  // Maps and structs are written as lists of pairs, not JSON objects: a map key is itself a tagged
  // value, such as {"Integer":1}, which cannot be an object key.
  const std::vector<std::pair<SqlValue, std::string>> cases = {
      {SqlValue::null(), R"("Null")"},
      {SqlValue::integer(5), R"({"Integer":5})"},
      {SqlValue::boolean(false), R"({"Boolean":false})"},
      {SqlValue::interval({1, -2, 3}), R"({"Interval":{"months":1,"days":-2,"micros":3}})"},
      {SqlValue::decimal(-12345, 2), R"({"Decimal":{"coefficient":-12345,"scale":2}})"},
      {SqlValue::float32(0.1f), R"({"Float":0.1})"},
      {SqlValue::float64(NAN), R"({"Double":null})"},
      {SqlValue::blob({0, 255}), R"({"Blob":[0,255]})"},
      {SqlValue::structure({{"a", SqlValue::text("x")}}), R"({"Struct":[["a",{"Text":"x"}]]})"},
      {SqlValue::map({{SqlValue::integer(1), SqlValue::null()}}),
       R"({"Map":[[{"Integer":1},"Null"]]})"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(tagged(v), text);
  // The notation changes with magnitude: 1e12 is written out in full but 1e13 gets an exponent
  // with a plus sign, and 0.000001 is written out but 1e-7 is not.
  const std::vector<std::pair<float, std::string>> floats = {{1.0f, "1.0"},
                                                             {0.000001f, "0.000001"},
                                                             {1e12f, "1000000000000.0"},
                                                             {1e13f, "1e+13"},
                                                             {1e-7f, "1e-7"},
                                                             {3.4028235e38f, "3.4028235e+38"},
                                                             {-0.0f, "-0.0"},
                                                             {0.0f, "0.0"}};
  for (const auto& [f, text] : floats) EXPECT_EQ(json_float_text(f), text) << f;
}

// The reader accepts more than the writer produces: extra whitespace, an interval as a list in the
// order months, days, micros, fields in another order, and unknown fields such as "x".
TEST(TaggedJson, reads_back_and_refuses) {
  const std::string interval = tagged(SqlValue::interval({1, -2, 3}));
  EXPECT_EQ(tagged(*read_tagged_value(R"( { "Interval" : [1, -2, 3] } )")), interval);
  EXPECT_EQ(tagged(*read_tagged_value(R"({"Interval":{"days":-2,"x":0,"micros":3,"months":1}})")),
            interval);
  EXPECT_EQ(tagged(*read_tagged_value(R"({"Null":null})")), R"("Null")");
  // A coefficient of this size fits neither 64 bits nor a double exactly, so it has to be read
  // digit by digit as an integer.
  const __int128 big = std::numeric_limits<__int128>::min();
  std::string dec;
  write_tagged_value(SqlValue::decimal(big, 0), dec);
  EXPECT_EQ(tagged(*read_tagged_value(dec)), dec);
  // Refused are a fraction for an integer, two tags, a tag without its payload, bytes outside 0 to
  // 255, an integer one past the int32 maximum, an unknown tag, a repeated or absent interval
  // field, text after the value and unclosed lists.
  for (const char* bad :
       {R"({"Integer":1.0})", R"({"Integer":5,"BigInt":6})", R"("Text")", R"({"Double":null})",
        R"({"Blob":[256]})", R"({"Blob":[-1]})", R"({"Integer":2147483648})", R"("Nope")",
        R"({"Interval":{"months":1,"months":1,"days":2,"micros":3}})",
        R"({"Interval":{"months":1,"days":2}})", R"({"Integer":1} x)", R"([[[[)"}) {
    EXPECT_FALSE(read_tagged_value(bad)) << bad;
  }
  // Opens 200 arrays and closes none; the reader must answer with an error.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "{\"Array\":[";
  EXPECT_FALSE(read_tagged_value(deep));
}

TEST(TaggedJson, random_values_round_trip_and_entry_lists) {
  test::RandomValues random(11);
  for (int i = 0; i < 3000; ++i) {
    SqlValue v = random.any(3);
    const std::string text = tagged(v);
    // The search for "null" below is case-sensitive, so the "Null" tag does not match it, and no
    // random text or JSON payload contains that word.
    auto back = read_tagged_value(text);
    // Non-finite floats are written as null and do not read back; everything else does.
    if (text.find("null") != std::string::npos) continue;
    // Must stop the test here, since the next step dereferences the result.
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(tagged(*back), text);
  }
  // An empty name and a quote inside a text must both survive the round trip.
  const TaggedEntries entries = {{"a", SqlValue::integer(1)}, {"", SqlValue::text("x\"y")}};
  std::string out;
  write_tagged_entries(entries, out);
  EXPECT_EQ(out, R"([["a",{"Integer":1}],["",{"Text":"x\"y"}]])");
  auto back = read_tagged_entries(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ(tagged((*back)[1].second), tagged(SqlValue::text("x\"y")));
  std::string empty;
  write_tagged_entries({}, empty);
  EXPECT_EQ(empty, "[]");
  EXPECT_FALSE(read_tagged_entries("[] []"));
}

}  // namespace
}  // namespace morvel::sql
