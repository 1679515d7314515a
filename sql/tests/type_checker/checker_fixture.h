// A type checker over table "t" (expr_builders.h) with two registered scalar functions, and
// outcome(): "<type>" of an accepted expression or the rendered error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/tests/type_checker/expr_builders.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql::type_checker_testing {

// Defined in checker_fixture.cpp (test support), compiled once.
Result<ResolvedType, PlannerError> first_argument_type(const std::vector<ResolvedType>& types);

const ScalarFunctionCatalog& test_functions();

// A type written as text, so that a table of cases is plain data and costs no code per case: a
// kind's name (Integer, Text, Null, ...), decimal(precision, scale), vector(dimension, Cosine |
// L2 | Inner), array(type). Malformed text fails the calling test.
ResolvedType type_text(std::string_view text);

class CheckerTest : public ::testing::Test {
 protected:
  CheckerTest();

  Result<TypedExpr, PlannerError> check(const ast::Expr& e);
  // The accepted expression's type (diagnostic text) or the error's positioned message.
  std::string outcome(const ast::Expr& e);
  TypedExpr ok(const ast::Expr& e);

  TypeChecker checker_;
  std::vector<ScopeRelation> scope_;
  SubqueryPlanner planner_ = planner_with_columns({column("x", ResolvedType::integer())});
};

}  // namespace morvel::sql::type_checker_testing
