/*
 * Checks how JSON function arguments are read and how refusals are worded. Documents pass through
 * parse_json_text on the way in and json_text_limited on the way out, both held to the same byte
 * limit. require_text_argument turns an SQL value into optional text, and the errors carry the
 * function name in upper case.
 */
#include "sql/values/json/json_arguments.h"

#include <gtest/gtest.h>

#include "sql/values/json/json_value.h"

namespace morvel::sql {
namespace {

TEST(JsonArguments, input_and_output_limits) {
  // A string document of exactly 1048576 bytes, then one byte more.
  const std::string at_limit = "\"" + std::string(kJsonTextLimit - 2, 'x') + "\"";
  ASSERT_EQ(at_limit.size(), 1048576u);
  auto ok = parse_json_text("json_extract", at_limit);
  ASSERT_TRUE(ok);
  auto out = json_text_limited("json_extract", *ok);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1048576u);

  // The extra byte is trailing whitespace, so the JSON itself is still valid and only its length
  // is refused.
  auto too_long = parse_json_text("json_extract", at_limit + " ");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(
      too_long.error().message(),
      "evaluation error: invalid argument for JSON_EXTRACT: JSON input exceeds 1048576 bytes");
  // The two quotes written around the characters bring the output to 1048577 bytes, one over the
  // limit.
  const JsonNode bigger(std::string(kJsonTextLimit - 1, 'x'));
  auto refused = json_text_limited("json", bigger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "evaluation error: invalid argument for JSON: JSON output exceeds 1048576 bytes");

  auto invalid = parse_json_text("json", "{");
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().message().find("invalid argument for JSON: invalid JSON: "),
            std::string::npos);
}

TEST(JsonArguments, text_argument_and_function_name) {
  const SqlValue json = SqlValue::json(*JsonValue::parse("{\"a\": 1}"));
  auto j = require_text_argument("f", json);
  ASSERT_TRUE(j);
  EXPECT_EQ(**j, "{\"a\":1}");
  // Null is not an error: the result succeeds and holds an empty optional.
  auto n = require_text_argument("f", SqlValue::null());
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);
  auto bad = require_text_argument("json_extract", SqlValue::integer(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "evaluation error: invalid argument for JSON_EXTRACT: expected TEXT, found Integer");
  auto blob = require_text_argument("json", SqlValue::blob({}));
  EXPECT_EQ(blob.error().message(),
            "evaluation error: invalid argument for JSON: expected TEXT, found Blob");
  // Only the ASCII letters change case; the two bytes of the accented letter pass through as they
  // are.
  const auto e = invalid_function_argument("j\xc3\xa9son_x", "m");
  EXPECT_EQ(e.message(), "evaluation error: invalid argument for J\xc3\xa9SON_X: m");
}

}  // namespace
}  // namespace morvel::sql
