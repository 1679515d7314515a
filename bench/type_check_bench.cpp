// Type-checking throughput over typical WHERE conditions and select lists, beside the time to
// parse the same statements with the SQL parser (MessagePack reply included), in one run.
//
//   type_check_bench [--statements N] [--seconds S]
//
// Prints "type_check nodes_per_s=N stmts_per_s=X ns_per_stmt=Y", then
// "parse stmts_per_s=X ns_per_stmt=Y", then "ratio parse_over_type_check=R". The syntax trees are
// built directly (the decoder of the parser's reply is timed by its own benchmark once it lands).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "parser/morvel_sql_parser.h"
#include "sql/planner/type_checker/type_checker.h"
#include "sql/tests/type_checker/expr_builders.h"

namespace morvel::sql::testing {
namespace {

using Op = ast::BinaryOperator;
using K = ResolvedType::Kind;

struct Statement {
  std::string sql;
  std::vector<Expr> exprs;  // select items, then the WHERE condition
};

Result<ResolvedType, PlannerError> first_type(const std::vector<ResolvedType>& types) {
  return types.empty() ? ResolvedType::null() : types[0];
}

const ScalarFunctionCatalog& bench_functions() {
  static const ScalarFunctionSignature kEntries[] = {
      {"upper", FunctionArity::exact(1), static_cast<uint8_t>(K::Text)},
      {"coalesce", FunctionArity::variadic(1), kReturnTypeFromArgumentTypes, &first_type},
  };
  static const ScalarFunctionCatalog kCatalog{kEntries};
  return kCatalog;
}

std::vector<Statement> corpus(size_t count) {
  std::mt19937_64 rng(42);
  const auto n = [&](int mod) { return std::to_string(rng() % mod); };
  std::vector<Statement> out;
  for (size_t i = 0; i < count; ++i) {
    Statement s;
    const std::string a = n(1000), b = n(100), c = n(100), d = n(100);
    switch (i % 4) {
      case 0:
        s.sql = "SELECT id, price * 1.2, upper(name) FROM orders WHERE price > " + a +
                " AND status = 'active'";
        s.exprs = list(col("id"), bin(col("price"), Op::Mul, num("1.2")),
                       call("upper", list(col("name"))),
                       bin(bin(col("price"), Op::Gt, num(a)), Op::And,
                           bin(col("status"), Op::Eq, str("active"))));
        break;
      case 1:
        s.sql = "SELECT name, amount FROM orders WHERE id IN (" + b + ", " + c + ", " + d +
                ") OR name LIKE 'a%'";
        s.exprs = list(col("name"), col("amount"),
                       bin(in_list(col("id"), list(num(b), num(c), num(d))), Op::Or,
                           like(col("name"), str("a%"))));
        break;
      case 2:
        s.sql =
            "SELECT status, count(*), sum(amount) FROM orders WHERE name IS NOT NULL AND "
            "amount BETWEEN " +
            b + " AND " + a;
        s.exprs = list(col("status"), node([] {
                         auto f = call_of("count");
                         f.star = true;
                         return f;
                       }()),
                       call("sum", list(col("amount"))),
                       bin(node(ExprKind::IsNull{box(col("name")), true}), Op::And,
                           between(col("amount"), num(b), num(a))));
        break;
      default:
        s.sql = "SELECT CASE WHEN amount > " + c +
                " THEN 'big' ELSE 'small' END, coalesce(name, 'none') FROM orders WHERE "
                "created_at IS NOT NULL AND (flags & 4) <> 0";
        s.exprs =
            list(searched_case(str("small"), when(bin(col("amount"), Op::Gt, num(c)), str("big"))),
                 call("coalesce", list(col("name"), str("none"))),
                 bin(node(ExprKind::IsNull{box(col("created_at")), true}), Op::And,
                     bin(bin(col("flags"), Op::BitAnd, num("4")), Op::Neq, num("0"))));
        break;
    }
    out.push_back(std::move(s));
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

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run(int argc, char** argv) {
  size_t statements = 2000;
  double budget = 1.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--statements") == 0)
      statements = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--seconds") == 0) budget = std::strtod(argv[i + 1], nullptr);
  }
  const std::vector<Statement> stmts = corpus(statements);
  const auto orders =
      table("orders",
            {column("id", ResolvedType::big_int()), column("name", ResolvedType::text()),
             column("price", ResolvedType::simple(K::Double)),
             column("status", ResolvedType::text()), column("amount", ResolvedType::decimal(12, 2)),
             column("created_at", ResolvedType::simple(K::Timestamp)),
             column("flags", ResolvedType::integer())});
  const std::vector<ScopeRelation> scope = {ScopeRelation::from_table(orders, 0)};
  const TypeChecker checker(nullptr, bench_functions());
  const SubqueryPlanner planner = refusing_subquery_planner("benchmark");

  size_t nodes = 0;
  size_t typed_stmts = 0;
  auto t0 = std::chrono::steady_clock::now();
  double type_secs = 0;
  do {
    for (const auto& s : stmts) {
      for (const auto& e : s.exprs) {
        auto r = checker.check_expr(e, scope, planner);
        if (!r) {
          std::fprintf(stderr, "type check failed: %s\n", r.error().message().c_str());
          return 1;
        }
        nodes += count_nodes(*r);
      }
    }
    typed_stmts += stmts.size();
    type_secs = seconds_since(t0);
  } while (type_secs < budget);

  size_t parsed = 0;
  t0 = std::chrono::steady_clock::now();
  double parse_secs = 0;
  do {
    for (const auto& s : stmts) {
      ParserResult r = morvel_parse_sql(s.sql.data(), static_cast<int32_t>(s.sql.size()));
      if (r.is_error) {
        std::fprintf(stderr, "parse failed: %s\n", r.error_msg);
        morvel_free_buffer(r.error_msg);
        return 1;
      }
      morvel_free_buffer(r.data);
    }
    parsed += stmts.size();
    parse_secs = seconds_since(t0);
  } while (parse_secs < budget);

  const double type_ns = type_secs * 1e9 / static_cast<double>(typed_stmts);
  const double parse_ns = parse_secs * 1e9 / static_cast<double>(parsed);
  std::printf("type_check nodes_per_s=%.0f stmts_per_s=%.0f ns_per_stmt=%.0f\n",
              static_cast<double>(nodes) / type_secs, typed_stmts / type_secs, type_ns);
  std::printf("parse stmts_per_s=%.0f ns_per_stmt=%.0f\n", parsed / parse_secs, parse_ns);
  std::printf("ratio parse_over_type_check=%.2f\n", parse_ns / type_ns);
  return 0;
}

}  // namespace
}  // namespace morvel::sql::testing

int main(int argc, char** argv) {
  morvel_parser_init();
  return morvel::sql::testing::run(argc, argv);
}
