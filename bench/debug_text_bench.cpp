// Diagnostic text throughput: the compact text and the identity key (typed_expr_key) of typed
// expressions, beside the cost of type checking the same expressions, in one run. The planner
// builds a key for every expression it compares, so a key must cost less than checking it.
//
//   debug_text_bench [--statements N] [--seconds S]
//
// Prints "MBps=X keys_per_s=Y", then "type_check exprs_per_s=Z", "text exprs_per_s=..." and
// "ratio key_over_type_check=R text_over_type_check=Q" (time per expression).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/sql_bench_support.h"
#include "parser/morvel_sql_parser.h"
#include "sql/planner/type_checker/type_checker.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql::bench {
namespace {

using K = ResolvedType::Kind;

Result<ResolvedType, PlannerError> first_argument_type(const std::vector<ResolvedType>& types) {
  return types.empty() ? ResolvedType::null() : types[0];
}

const ScalarFunctionCatalog& text_bench_functions() {
  static const ScalarFunctionSignature kEntries[] = {
      {"lower", FunctionArity::exact(1), static_cast<uint8_t>(K::Text)},
      {"coalesce", FunctionArity::variadic(1), kReturnTypeFromArgumentTypes, &first_argument_type},
  };
  static const ScalarFunctionCatalog kCatalog{kEntries};
  return kCatalog;
}

// Select lists, grouping keys and conditions as queries write them: the expressions a planner
// compares by key (GROUP BY, DISTINCT ON, ORDER BY against aggregate arguments).
std::vector<std::string> text_corpus(size_t count) {
  std::mt19937_64 rng(23);
  const auto n = [&](int mod) { return std::to_string(rng() % mod); };
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    switch (i % 4) {
      case 0:
        out.push_back("SELECT region, lower(name), qty * " + n(10) +
                      " + 1 FROM sales WHERE qty > " + n(100) + " AND region <> 'north'");
        break;
      case 1:
        out.push_back(
            "SELECT CASE WHEN price > " + n(50) +
            " THEN 'high' ELSE 'low' END, coalesce(note, 'n/a') FROM sales WHERE id IN (" + n(9) +
            ", " + n(9) + ", " + n(9) + ")");
        break;
      case 2:
        out.push_back(
            "SELECT sum(qty), count(*), max(price) FROM sales WHERE note LIKE '%x%' OR "
            "price BETWEEN " +
            n(10) + " AND " + n(1000));
        break;
      default:
        out.push_back("SELECT (qty + " + n(5) +
                      ") * price, -qty, note IS NULL FROM sales WHERE "
                      "NOT (region = 'south' AND qty < " +
                      n(7) + ")");
        break;
    }
  }
  return out;
}

int run(int argc, char** argv) {
  size_t statements = 2000;
  double budget = 1.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--statements") == 0)
      statements = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--seconds") == 0) budget = std::strtod(argv[i + 1], nullptr);
  }
  const std::vector<ast::Statement> trees = parse_and_decode(text_corpus(statements));
  const auto sales = bench_table("sales", {{"id", ResolvedType::big_int()},
                                           {"region", ResolvedType::text()},
                                           {"name", ResolvedType::text()},
                                           {"qty", ResolvedType::integer()},
                                           {"price", ResolvedType::simple(K::Double)},
                                           {"note", ResolvedType::text()}});
  const std::vector<ScopeRelation> scope = {ScopeRelation::from_table(sales, 0)};
  const TypeChecker checker(nullptr, text_bench_functions());
  const SubqueryPlanner planner = refusing_subquery_planner("benchmark");
  std::vector<const ast::Expr*> exprs;
  for (const auto& t : trees) {
    for (const ast::Expr* e : select_expressions_of(t)) exprs.push_back(e);
  }
  std::vector<TypedExpr> typed;
  typed.reserve(exprs.size());
  for (const ast::Expr* e : exprs) {
    auto r = checker.check_expr(*e, scope, planner);
    if (!r) {
      std::fprintf(stderr, "type check failed: %s\n", r.error().message().c_str());
      return 1;
    }
    typed.push_back(std::move(*r));
  }

  // Rounds of the three phases in turn, so that the load of a shared machine falls on all three
  // alike: type checking (the reference cost), compact texts with spans, identity keys.
  size_t checked = 0, texts = 0, keys = 0, bytes = 0, key_bytes = 0;
  double check_secs = 0, text_secs = 0, key_secs = 0;
  do {
    auto t0 = std::chrono::steady_clock::now();
    for (const ast::Expr* e : exprs) {
      auto r = checker.check_expr(*e, scope, planner);
      if (!r) return 1;
    }
    checked += exprs.size();
    check_secs += seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    for (const TypedExpr& e : typed) bytes += typed_expr_debug_text(e).size();
    texts += typed.size();
    text_secs += seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    for (const TypedExpr& e : typed) key_bytes += typed_expr_key(e).size();
    keys += typed.size();
    key_secs += seconds_since(t0);
  } while (check_secs + text_secs + key_secs < 3 * budget);

  const double check_ns = check_secs * 1e9 / static_cast<double>(checked);
  const double text_ns = text_secs * 1e9 / static_cast<double>(texts);
  const double key_ns = key_secs * 1e9 / static_cast<double>(keys);
  std::printf("MBps=%.1f keys_per_s=%.0f\n", static_cast<double>(bytes) / text_secs / 1e6,
              static_cast<double>(keys) / key_secs);
  std::printf("type_check exprs_per_s=%.0f ns_per_expr=%.0f\n", checked / check_secs, check_ns);
  std::printf("text exprs_per_s=%.0f ns_per_expr=%.0f bytes_per_expr=%.0f\n", texts / text_secs,
              text_ns, static_cast<double>(bytes) / static_cast<double>(texts));
  std::printf("key ns_per_key=%.0f bytes_per_key=%.0f\n", key_ns,
              static_cast<double>(key_bytes) / static_cast<double>(keys));
  std::printf("ratio key_over_type_check=%.2f text_over_type_check=%.2f\n", key_ns / check_ns,
              text_ns / check_ns);
  return 0;
}

}  // namespace
}  // namespace morvel::sql::bench

int main(int argc, char** argv) {
  morvel_parser_init();
  return morvel::sql::bench::run(argc, argv);
}
