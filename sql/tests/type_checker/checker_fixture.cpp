// The type checker tests' fixture, compiled once for every test that uses it.
#include "sql/tests/type_checker/checker_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace morvel::sql::type_checker_testing {

Result<ResolvedType, PlannerError> first_argument_type(const std::vector<ResolvedType>& types) {
  return types.empty() ? ResolvedType::null() : types[0];
}

const ScalarFunctionCatalog& test_functions() {
  static const ScalarFunctionSignature kEntries[] = {
      {"upper", FunctionArity::exact(1), static_cast<uint8_t>(ResolvedType::Kind::Text)},
      {"abs", FunctionArity::exact(1), kReturnTypeFromArgumentTypes, &first_argument_type},
      {"coalesce", FunctionArity::variadic(1), kReturnTypeFromArgumentTypes, &first_argument_type},
  };
  static const ScalarFunctionCatalog kCatalog{kEntries};
  return kCatalog;
}

CheckerTest::CheckerTest() : checker_(nullptr, test_functions()) {
  scope_.push_back(ScopeRelation::from_table(typed_table(), 0));
}

Result<TypedExpr, PlannerError> CheckerTest::check(const ast::Expr& e) {
  return checker_.check_expr(e, scope_, planner_);
}

std::string CheckerTest::outcome(const ast::Expr& e) {
  auto r = check(e);
  if (!r) return r.error().message();
  return resolved_type_debug_text(r->resolved_type);
}

TypedExpr CheckerTest::ok(const ast::Expr& e) {
  auto r = check(e);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : TypedExpr{};
}

}  // namespace morvel::sql::type_checker_testing
