// Expression evaluation per row beside SQLite running the same filters as whole queries over an
// in-memory table of the same rows, in one run.
//
//   eval_bench [--rows N] [--turns T] [--case filter|filter_unprepared|like|like_re|cast_decimal]
//
// Rows: a INTEGER (0..999), b DOUBLE (0..200), c TEXT (one of eight short words), s TEXT
// (16 characters, a quarter starting with "abc"), d TEXT (a decimal number with two fraction
// digits). Measured, each by its fastest of T turns:
//   filter   a > 10 AND b < 100.5 AND c <> 'x'   (prepared once, evaluated per row; and
//            filter_unprepared: evaluate_expr per row)
//   like     s LIKE 'abc%'
//   like_re  s LIKE '%b_c%'                      (needs a compiled program, reused per thread)
//   cast     CAST(d AS DECIMAL(18,2))
// and SQLite's SELECT count(*) FROM t WHERE <the same condition> (case-sensitive LIKE), and
// SELECT count(*) FROM t WHERE CAST(d AS NUMERIC) IS NOT NULL for the cast. Prints per line
// "<name> ours_rows_per_s=X sqlite_rows_per_s=Y ratio=X/Y" and checks that the counts agree.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/calendar.h"
#include "sql/executor/evaluator/evaluator.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/functions/cast.h"
#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql::bench {
namespace {

using Op = ast::BinaryOperator;
using K = ResolvedType::Kind;

using eval_test::make;

TypedExpr lit(ast::Literal::Kind k, std::string text, K type) {
  return eval_test::literal(k, std::move(text), eval_test::ty(type));
}
TypedExpr column(uint64_t i, K type) { return eval_test::col(i, eval_test::ty(type)); }
TypedExpr binary(Op op, TypedExpr l, TypedExpr r) {
  return eval_test::bin(op, std::move(l), std::move(r));
}
TypedExpr like(TypedExpr s, std::string pattern) {
  TypedExprKind::Like l;
  l.expr = TypedExprBox(std::move(s));
  l.pattern = TypedExprBox(lit(ast::Literal::Kind::String, std::move(pattern), K::Text));
  return make(std::move(l), ResolvedType::simple(K::Boolean));
}

// The rows one after another in one buffer, as a batch of scanned rows would be.
struct Rows {
  static constexpr size_t kWidth = 5;  // a, b, c, s, d
  std::vector<SqlValue> cells;
  size_t size() const { return cells.size() / kWidth; }
  std::span<const SqlValue> row(size_t i) const { return {cells.data() + i * kWidth, kWidth}; }
};

Rows make_rows(size_t n) {
  std::mt19937_64 rng(7);
  static const char* kWords[] = {"x", "y", "zz", "abc", "x", "hello", "q", "world"};
  Rows r;
  r.cells.reserve(n * Rows::kWidth);
  for (size_t i = 0; i < n; ++i) {
    std::string s(16, 'a');
    for (char& ch : s) ch = static_cast<char>('a' + rng() % 26);
    if (rng() % 4 == 0) s.replace(0, 3, "abc");
    char d[32];
    std::snprintf(d, sizeof d, "%llu.%02llu", static_cast<unsigned long long>(rng() % 10000000),
                  static_cast<unsigned long long>(rng() % 100));
    r.cells.push_back(SqlValue::integer(static_cast<int32_t>(rng() % 1000)));
    r.cells.push_back(SqlValue::float64(static_cast<double>(rng() % 200000) / 1000.0));
    r.cells.push_back(SqlValue::text(kWords[rng() % 8]));
    r.cells.push_back(SqlValue::text(std::move(s)));
    r.cells.push_back(SqlValue::text(d));
  }
  return r;
}

double seconds_of(const std::function<void()>& f, int turns) {
  double best = 1e30;
  for (int t = 0; t < turns; ++t) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    best = std::min(best, d.count());
  }
  return best;
}

// The expression prepared once, as a filter operator does, then evaluated per row.
int64_t ours_count(const Rows& rows, const TypedExpr& e) {
  int64_t n = 0;
  const int64_t now = current_statement_time();
  const PreparedExpr prepared(e);
  for (size_t i = 0; i < rows.size(); ++i) {
    RowContext ctx{rows.row(i), now};
    auto r = prepared.evaluate_predicate(ctx);
    if (!r) {
      std::fprintf(stderr, "evaluation failed: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    n += *r ? 1 : 0;
  }
  return n;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

sqlite3* sqlite_table(const Rows& rows) {
  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db);
  check(sqlite3_exec(db,
                     "CREATE TABLE t(a INTEGER, b REAL, c TEXT, s TEXT, d TEXT);"
                     "PRAGMA case_sensitive_like = ON; BEGIN;",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, &ins, nullptr), db);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto row = rows.row(i);
    sqlite3_bind_int(ins, 1, row[0].get<SqlValueKind::Integer>());
    sqlite3_bind_double(ins, 2, row[1].get<SqlValueKind::Double>());
    const auto& c = row[2].get<SqlValueKind::Text>();
    const auto& s = row[3].get<SqlValueKind::Text>();
    const auto& d = row[4].get<SqlValueKind::Text>();
    sqlite3_bind_text(ins, 3, c.data(), static_cast<int>(c.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 5, d.data(), static_cast<int>(d.size()), SQLITE_STATIC);
    check(sqlite3_step(ins), db);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db);
  return db;
}

int64_t sqlite_count(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db);
  check(sqlite3_step(st), db);
  const int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

void report(const char* name, size_t rows, double ours, double theirs, int64_t n_ours,
            int64_t n_theirs) {
  const double a = static_cast<double>(rows) / ours;
  const double b = static_cast<double>(rows) / theirs;
  std::printf(
      "%s ours_rows_per_s=%.0f ns_per_row=%.1f sqlite_rows_per_s=%.0f ns_per_row=%.1f "
      "ratio=%.2f count=%lld%s\n",
      name, a, 1e9 / a, b, 1e9 / b, a / b, static_cast<long long>(n_ours),
      n_ours == n_theirs ? "" : " COUNT MISMATCH");
}

int run(int argc, char** argv) {
  size_t n = 1000000;
  int turns = 5;
  const char* only = nullptr;  // --case NAME: run one case
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--case") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--rows") == 0) n = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--turns") == 0) turns = std::atoi(argv[i + 1]);
  }
  const Rows rows = make_rows(n);
  sqlite3* db = sqlite_table(rows);

  const TypedExpr filter = binary(
      Op::And,
      binary(
          Op::And,
          binary(Op::Gt, column(0, K::Integer), lit(ast::Literal::Kind::Number, "10", K::Integer)),
          binary(Op::Lt, column(1, K::Double),
                 lit(ast::Literal::Kind::Number, "100.5", K::Double))),
      binary(Op::Neq, column(2, K::Text), lit(ast::Literal::Kind::String, "x", K::Text)));
  const TypedExpr like_prefix = like(column(3, K::Text), "abc%");
  const TypedExpr like_re = like(column(3, K::Text), "%b_c%");

  struct Case {
    const char* name;
    const TypedExpr* expr;
    const char* sql;
  } cases[] = {
      {"filter", &filter, "SELECT count(*) FROM t WHERE a > 10 AND b < 100.5 AND c <> 'x'"},
      {"like", &like_prefix, "SELECT count(*) FROM t WHERE s LIKE 'abc%'"},
      {"like_re", &like_re, "SELECT count(*) FROM t WHERE s LIKE '%b_c%'"},
  };
  if (only == nullptr || std::strcmp(only, "filter_unprepared") == 0) {
    // The same filter through evaluate_expr on every row, without preparing it.
    int64_t ours_n = 0;
    const double ours = seconds_of(
        [&] {
          ours_n = 0;
          for (size_t i = 0; i < rows.size(); ++i) {
            auto r = evaluate_predicate(filter, RowContext{rows.row(i), 0});
            ours_n += r && *r ? 1 : 0;
          }
        },
        turns);
    int64_t theirs_n = 0;
    const double theirs = seconds_of([&] { theirs_n = sqlite_count(db, cases[0].sql); }, turns);
    report("filter_unprepared", n, ours, theirs, ours_n, theirs_n);
  }
  for (const auto& c : cases) {
    if (only != nullptr && std::strcmp(only, c.name) != 0) continue;
    int64_t ours_n = 0, theirs_n = 0;
    const double ours = seconds_of([&] { ours_n = ours_count(rows, *c.expr); }, turns);
    const double theirs = seconds_of([&] { theirs_n = sqlite_count(db, c.sql); }, turns);
    report(c.name, n, ours, theirs, ours_n, theirs_n);
  }

  if (only != nullptr && std::strcmp(only, "cast_decimal") != 0) {
    sqlite3_close(db);
    return 0;
  }
  // CAST text to DECIMAL(18,2).
  const ResolvedType dec = ResolvedType::decimal(18, 2);
  int64_t cast_n = 0, theirs_n = 0;
  const double ours = seconds_of(
      [&] {
        cast_n = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
          auto r = cast_value_of(rows.row(i)[4], dec);
          cast_n += r && !r->is_null() ? 1 : 0;
        }
      },
      turns);
  const double theirs = seconds_of(
      [&] {
        theirs_n = sqlite_count(db, "SELECT count(*) FROM t WHERE CAST(d AS NUMERIC) IS NOT NULL");
      },
      turns);
  report("cast_decimal", n, ours, theirs, cast_n, theirs_n);
  sqlite3_close(db);
  return 0;
}

}  // namespace
}  // namespace morvel::sql::bench

int main(int argc, char** argv) { return morvel::sql::bench::run(argc, argv); }
