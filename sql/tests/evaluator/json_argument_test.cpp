// JSON nodes as SQL values: integers by width, other numbers as doubles, nested values as text.
#include "sql/functions/json_argument.h"

#include <gtest/gtest.h>

#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql::eval_test {
namespace {

TEST(JsonArgument, node_kinds) {
  // The edges are those of the 32-bit and 64-bit ranges: 2147483648 is one past Integer, and
  // 9223372036854775808 one past BigInt, so it turns into a rounded Double. 1.5e1 is a Double
  // although its value is whole.
  const struct {
    const char* json;
    std::string expected;
  } cases[] = {
      {"null", "NULL"},
      {"true", "TRUE"},
      {"2147483647", "Integer(2147483647)"},
      {"2147483648", "BigInt(2147483648)"},
      {"-9223372036854775808", "BigInt(-9223372036854775808)"},
      {"9223372036854775808", "Double(9223372036854776000)"},
      {"1.5e1", "Double(15)"},
      {"1e400",
       "evaluation error: invalid argument for JSON: number is outside supported precision"},
      {"\"a\\nb\"", "Text(a\nb)"},
      {"[1, {\"b\": 2, \"a\": 1}]", "Text([1,{\"b\":2,\"a\":1}])"},
  };
  for (const auto& c : cases) {
    auto node = read_json(c.json);
    // Parsing has to succeed for each case, 1e400 included, so its error comes from json_argument.
    ASSERT_TRUE(node.has_value()) << c.json;
    auto v = json_argument(*node);
    EXPECT_EQ(v ? show(*v) : v.error().message(), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace morvel::sql::eval_test
