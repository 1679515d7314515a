// Type-checking throughput over typical WHERE conditions and select lists, beside the time to
// parse the same statements with the SQL parser (MessagePack reply included), in one run.
//
//   type_check_bench [--statements N] [--seconds S]
//
// The statements are parsed and decoded once; then, in turns of whole passes over the corpus, their
// select items and WHERE conditions are typed (against the built-in function catalogue) and the
// same statements parsed and decoded again, each phase timed by its fastest pass (`--seconds` per
// phase). Prints
// "type_check nodes_per_s=N stmts_per_s=X ns_per_stmt=Y", "parse ...", "decode ...", then
// "ratio parse_over_type_check=R parse_and_decode_over_type_check=Q".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/sql_bench_support.h"
#include "common/bytes.h"
#include "parser/morvel_sql_parser.h"
#include "sql/ast/decode.h"
#include "sql/planner/type_checker/type_checker.h"

namespace morvel::sql::bench {
namespace {

using Op = ast::BinaryOperator;
using K = ResolvedType::Kind;

std::vector<std::string> corpus(size_t count) {
  std::mt19937_64 rng(42);
  const auto n = [&](int mod) { return std::to_string(rng() % mod); };
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    switch (i % 4) {
      case 0:
        out.push_back("SELECT id, price * 1.2, upper(name) FROM orders WHERE price > " + n(1000) +
                      " AND status = 'active'");
        break;
      case 1:
        out.push_back("SELECT name, amount FROM orders WHERE id IN (" + n(100) + ", " + n(100) +
                      ", " + n(100) + ") OR name LIKE 'a%'");
        break;
      case 2:
        out.push_back(
            "SELECT status, count(*), sum(amount) FROM orders WHERE name IS NOT NULL AND amount "
            "BETWEEN " +
            n(100) + " AND " + n(1000));
        break;
      default:
        out.push_back("SELECT CASE WHEN amount > " + n(100) +
                      " THEN 'big' ELSE 'small' END, coalesce(name, 'none') FROM orders WHERE "
                      "created_at IS NOT NULL AND (flags & 4) <> 0");
        break;
    }
  }
  return out;
}

size_t count_nodes(const TypedExpr& e) {
  size_t n = 1;
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, TypedExprKind::BinaryOp>) {
          n += count_nodes(*k.left) + count_nodes(*k.right);
        } else if constexpr (std::is_same_v<T, TypedExprKind::FunctionCall>) {
          for (const auto& a : k.args) n += count_nodes(a);
        } else if constexpr (std::is_same_v<T, TypedExprKind::InList>) {
          n += count_nodes(*k.expr);
          for (const auto& a : k.list) n += count_nodes(a);
        } else if constexpr (std::is_same_v<T, TypedExprKind::Between>) {
          n += count_nodes(*k.expr) + count_nodes(*k.low) + count_nodes(*k.high);
        } else if constexpr (std::is_same_v<T, TypedExprKind::IsNull>) {
          n += count_nodes(*k.expr);
        } else if constexpr (std::is_same_v<T, TypedExprKind::Like>) {
          n += count_nodes(*k.expr) + count_nodes(*k.pattern);
        } else if constexpr (std::is_same_v<T, TypedExprKind::Case>) {
          for (const auto& b : k.branches) n += count_nodes(b.when) + count_nodes(b.then);
          if (k.else_expr) n += count_nodes(*k.else_expr);
        } else if constexpr (std::is_same_v<T, TypedExprKind::Cast>) {
          n += count_nodes(*k.expr);
        }
      },
      e.kind.value);
  return n;
}

int run(int argc, char** argv) {
  size_t statements = 2000;
  double budget = 1.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--statements") == 0)
      statements = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--seconds") == 0) budget = std::strtod(argv[i + 1], nullptr);
  }
  const std::vector<std::string> sqls = corpus(statements);

  // Parse and decode once: the trees that are typed, and the replies decoded again below.
  std::vector<Bytes> replies;
  const std::vector<ast::Statement> trees = parse_and_decode(sqls, &replies);

  const auto orders = bench_table("orders", {{"id", ResolvedType::big_int()},
                                             {"name", ResolvedType::text()},
                                             {"price", ResolvedType::simple(K::Double)},
                                             {"status", ResolvedType::text()},
                                             {"amount", ResolvedType::decimal(12, 2)},
                                             {"created_at", ResolvedType::simple(K::Timestamp)},
                                             {"flags", ResolvedType::integer()}});
  const std::vector<ScopeRelation> scope = {ScopeRelation::from_table(orders, 0)};
  const TypeChecker checker(nullptr, ScalarFunctionCatalog::builtin());
  const SubqueryPlanner planner = refusing_subquery_planner("benchmark");
  std::vector<std::vector<const ast::Expr*>> exprs;
  for (const auto& t : trees) exprs.push_back(select_expressions_of(t));

  // Each phase makes whole passes over the corpus and keeps its fastest pass; the three phases
  // take turns three times, so load from other processes on a shared machine touches all alike.
  size_t nodes_per_pass = 0;
  double type_best = 1e300, parse_best = 1e300, decode_best = 1e300;
  const auto passes = [&](double& best, const auto& pass) -> bool {
    const auto start = std::chrono::steady_clock::now();
    do {
      const auto t0 = std::chrono::steady_clock::now();
      if (!pass()) return false;
      best = std::min(best, seconds_since(t0));
    } while (seconds_since(start) < budget / 3);
    return true;
  };
  for (int turn = 0; turn < 3; ++turn) {
    const bool typed = passes(type_best, [&] {
      size_t nodes = 0;
      for (const auto& list : exprs) {
        for (const ast::Expr* e : list) {
          auto r = checker.check_expr(*e, scope, planner);
          if (!r) {
            std::fprintf(stderr, "type check failed: %s\n", r.error().message().c_str());
            return false;
          }
          nodes += count_nodes(*r);
        }
      }
      nodes_per_pass = nodes;
      return true;
    });
    if (!typed) return 1;
    passes(parse_best, [&] {
      for (const auto& sql : sqls) {
        ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
        morvel_free_buffer(r.data);
      }
      return true;
    });
    const bool decoded_all = passes(decode_best, [&] {
      for (const auto& reply : replies) {
        if (!ast::decode_reply(reply)) return false;
      }
      return true;
    });
    if (!decoded_all) return 1;
  }

  const double n_stmts = static_cast<double>(sqls.size());
  const double type_secs = type_best, parse_secs = parse_best, decode_secs = decode_best;
  const double typed_stmts = n_stmts, parsed = n_stmts, decoded = n_stmts;
  const double nodes = static_cast<double>(nodes_per_pass);
  const double type_ns = type_secs * 1e9 / typed_stmts;
  const double parse_ns = parse_secs * 1e9 / parsed;
  const double decode_ns = decode_secs * 1e9 / decoded;
  std::printf("type_check nodes_per_s=%.0f stmts_per_s=%.0f ns_per_stmt=%.0f\n", nodes / type_secs,
              typed_stmts / type_secs, type_ns);
  std::printf("parse stmts_per_s=%.0f ns_per_stmt=%.0f\n", parsed / parse_secs, parse_ns);
  std::printf("decode stmts_per_s=%.0f ns_per_stmt=%.0f\n", decoded / decode_secs, decode_ns);
  std::printf("ratio parse_over_type_check=%.2f parse_and_decode_over_type_check=%.2f\n",
              parse_ns / type_ns, (parse_ns + decode_ns) / type_ns);
  return 0;
}

}  // namespace
}  // namespace morvel::sql::bench

int main(int argc, char** argv) {
  morvel_parser_init();
  return morvel::sql::bench::run(argc, argv);
}
