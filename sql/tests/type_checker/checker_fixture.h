// A type checker over table "t" (expr_builders.h) with two registered scalar functions, and
// outcome(): "<type>" of an accepted expression or the rendered error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/tests/type_checker/expr_builders.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql::type_checker_testing {

inline Result<ResolvedType, PlannerError> first_argument_type(
    const std::vector<ResolvedType>& types) {
  return types.empty() ? ResolvedType::null() : types[0];
}

inline const ScalarFunctionCatalog& test_functions() {
  static const ScalarFunctionSignature kEntries[] = {
      {"upper", FunctionArity::exact(1), static_cast<uint8_t>(ResolvedType::Kind::Text)},
      {"abs", FunctionArity::exact(1), kReturnTypeFromArgumentTypes, &first_argument_type},
      {"coalesce", FunctionArity::variadic(1), kReturnTypeFromArgumentTypes, &first_argument_type},
  };
  static const ScalarFunctionCatalog kCatalog{kEntries};
  return kCatalog;
}

class CheckerTest : public ::testing::Test {
 protected:
  CheckerTest() : checker_(nullptr, test_functions()) {
    scope_.push_back(ScopeRelation::from_table(typed_table(), 0));
  }

  Result<TypedExpr, PlannerError> check(const ast::Expr& e) {
    return checker_.check_expr(e, scope_, planner_);
  }
  // The accepted expression's type (diagnostic text) or the error's positioned message.
  std::string outcome(const ast::Expr& e) {
    auto r = check(e);
    if (!r) return r.error().message();
    return resolved_type_debug_text(r->resolved_type);
  }
  TypedExpr ok(const ast::Expr& e) {
    auto r = check(e);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : TypedExpr{};
  }

  TypeChecker checker_;
  std::vector<ScopeRelation> scope_;
  SubqueryPlanner planner_ = planner_with_columns({column("x", ResolvedType::integer())});
};

}  // namespace morvel::sql::type_checker_testing
