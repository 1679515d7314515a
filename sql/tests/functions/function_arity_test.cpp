/*
 * Checks check_function_arity over exact, range and variadic arities: counts at the edges pass,
 * and counts outside them give an InvalidExpression planner error whose text and code are compared
 * in full.
 */
#include "sql/functions/function_arity.h"

#include <gtest/gtest.h>

namespace morvel::sql {
namespace {

TEST(FunctionArity, accepts_counts_within_each_form) {
  EXPECT_TRUE(check_function_arity(FunctionArity::exact(2), "f", 2));
  EXPECT_TRUE(check_function_arity(FunctionArity::range(1, 3), "f", 1));
  EXPECT_TRUE(check_function_arity(FunctionArity::range(1, 3), "f", 3));
  // A variadic arity has only a lower bound, so 200 passes here while 1 is refused in the next
  // test.
  EXPECT_TRUE(check_function_arity(FunctionArity::variadic(2), "f", 200));
  EXPECT_TRUE(check_function_arity(FunctionArity::exact(0), "f", 0));
}

TEST(FunctionArity, refusal_names_function_expected_text_and_count) {
  struct Case {
    FunctionArity arity;
    const char* name;
    uint64_t count;
    const char* message;
  };
  // The name is printed in the case it was passed in. A range includes both ends: range(1, 3)
  // prints as 1..=3, so 0 and 4 are refused.
  const Case cases[] = {
      {FunctionArity::exact(1), "ABS", 2, "function 'ABS' expects 1 argument(s), got 2"},
      {FunctionArity::range(1, 3), "substr", 4,
       "function 'substr' expects 1..=3 argument(s), got 4"},
      {FunctionArity::range(1, 3), "substr", 0,
       "function 'substr' expects 1..=3 argument(s), got 0"},
      {FunctionArity::variadic(2), "concat_ws", 1,
       "function 'concat_ws' expects 2 or more argument(s), got 1"},
  };
  for (const auto& c : cases) {
    auto r = check_function_arity(c.arity, c.name, c.count);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<PlannerError::InvalidExpression>());
    EXPECT_EQ(r.error().short_message(), c.message);
    EXPECT_EQ(r.error().code(), "MORVEL-T007");
  }
}

}  // namespace
}  // namespace morvel::sql
