// One process holds two RE2s: ours (the SQL functions, the key-value store's key filters) and the
// copy inside Arrow's compute library. Each must keep to its own: a pattern compiled by one and
// destroyed by the other crashes.
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "common/arrow/arrow_runtime.h"
#include "gtest/gtest.h"

namespace morvel::dataframe {
namespace {

TEST(Re2BesideArrow, both_regex_engines_compile_match_and_release_in_one_process) {
  ASSERT_TRUE(start_arrow().has_value());
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<re2::RE2>> ours;
    for (const char* p : {"(\\d+)-(\\d+)", "^a.*z$", "[[:alpha:]]+"}) {
      ours.push_back(std::make_unique<re2::RE2>(p));
      ASSERT_TRUE(ours.back()->ok()) << p;
    }
    // A refused pattern reaches RE2's error texts, which Arrow's copy also defines.
    re2::RE2::Options quiet;
    quiet.set_log_errors(false);
    re2::RE2 refused("(abc", quiet);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("missing )"), std::string::npos) << refused.error();
    std::string a, b;
    EXPECT_TRUE(re2::RE2::FullMatch("12-34", *ours[0], &a, &b));
    EXPECT_EQ(a + b, "1234");

    arrow::StringBuilder builder;
    ASSERT_TRUE(builder.AppendValues({"12-34", "x", "7-8"}).ok());
    std::shared_ptr<arrow::Array> values;
    ASSERT_TRUE(builder.Finish(&values).ok());
    arrow::compute::MatchSubstringOptions options("^\\d+-\\d+$");
    auto matched = arrow::compute::CallFunction("match_substring_regex", {values}, &options);
    ASSERT_TRUE(matched.ok()) << matched.status().ToString();
    auto flags = std::static_pointer_cast<arrow::BooleanArray>(matched->make_array());
    EXPECT_TRUE(flags->Value(0));
    EXPECT_FALSE(flags->Value(1));
    EXPECT_TRUE(flags->Value(2));
  }
}

}  // namespace
}  // namespace morvel::dataframe
