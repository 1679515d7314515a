// The function registry: one entry per catalogue name, built once, matched without regard to
// ASCII case, with the invocation errors of unknown names and modifiers.
#include "sql/functions/function_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql::eval_test {
namespace {

TEST(FunctionRegistry, has_one_entry_per_catalogue_name) {
  const auto& catalog = ScalarFunctionCatalog::builtin();
  ASSERT_EQ(catalog.entries().size(), 161u);
  std::set<std::string_view> names;
  for (const auto& e : catalog.entries()) names.insert(e.name);
  EXPECT_EQ(names.size(), 161u);
  const FunctionRegistry& r = function_registry();
  EXPECT_EQ(r.size(), 161u);
  for (const auto& e : catalog.entries()) {
    const FunctionRegistryEntry* entry = r.find(e.name);
    ASSERT_NE(entry, nullptr) << e.name;
    EXPECT_EQ(entry->signature, &e);
  }
}

TEST(FunctionRegistry, is_built_once_under_concurrent_first_calls) {
  std::atomic<const FunctionRegistry*> seen[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &function_registry(); });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < 8; ++i) EXPECT_EQ(seen[i].load(), seen[0].load());
}

TEST(FunctionRegistry, invocation_errors) {
  EXPECT_EQ(run(call("foo", {num("1")})), "evaluation error: unsupported function: foo");
  // The argument is never evaluated: 1/0 would fail otherwise.
  TypedExpr modifiers =
      call("upper", {bin(ast::BinaryOperator::Div, num("1"), num("0"), ty(K::Integer))});
  std::get<TypedExprKind::FunctionCall>(modifiers.kind.value).distinct = true;
  EXPECT_EQ(run(modifiers), "evaluation error: unsupported function: upper with modifiers");
  // Statement-level functions that reach evaluation are NULL, whatever the case of the name.
  EXPECT_EQ(run(call("NextVal", {str("s")}, ty(K::BigInt))), "NULL");
  EXPECT_EQ(run(call("io_stats", {}, ty(K::Text))), "NULL");
}

TEST(FunctionRegistry, arguments_are_evaluated_before_the_call) {
  // abs(1/0): the division fails before any implementation is reached.
  EXPECT_EQ(run(call("ABS", {bin(ast::BinaryOperator::Div, num("1"), num("0"), ty(K::Integer))},
                     ty(K::Integer))),
            "evaluation error: division by zero");
}

}  // namespace
}  // namespace morvel::sql::eval_test
