// Scalar function throughput beside SQLite's in one run: to_char with a date-time pattern
// against SQLite's strftime, upper(), lower() and initcap() on texts of five scripts against
// SQLite's upper() and lower(), and regexp_like with a constant pattern against SQLite's LIKE,
// over the same values.
// Ours are called as the evaluator calls them (one registry entry per row, values in a span,
// the values already at hand as SQLite's column values are);
// SQLite's run as one prepared aggregate query over an in-memory table, so both include their
// per-row call overhead (count() over the calls, so SQLite does no further work per row). Prints
// rates and ratios (ours / SQLite's).
//
// Usage: func_bench [--rows N]
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_harness.h"
#include "sql/functions/function_registry.h"
#include "sql/values/sql_value.h"

using namespace morvel::sql;

using morvel::bench::best_seconds_in_turn;
using morvel::bench::check;

namespace {

// A table t(v) holding the texts, and a prepared statement over it run to completion.
struct SqliteTable {
  sqlite3* db = nullptr;
  explicit SqliteTable(const std::vector<std::string>& values) {
    check(sqlite3_open(":memory:", &db), db, "open");
    check(sqlite3_exec(db, "CREATE TABLE t(v TEXT)", nullptr, nullptr, nullptr), db, "create");
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &ins, nullptr), db, "prepare");
    for (const auto& v : values) {
      sqlite3_bind_text(ins, 1, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
      check(sqlite3_step(ins), db, "insert");
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  ~SqliteTable() { sqlite3_close(db); }
  // Runs `sql` (one row, one integer column) and returns that integer.
  int64_t run(const char* sql) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, "prepare query");
    check(sqlite3_step(st), db, "step");
    const int64_t v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
};

const FunctionRegistryEntry& entry(std::string_view name) {
  const FunctionRegistryEntry* e = function_registry().find(name);
  if (e == nullptr || e->eager == nullptr) {
    std::fprintf(stderr, "no eager entry for %.*s\n", static_cast<int>(name.size()), name.data());
    std::exit(1);
  }
  return *e;
}

// Calls `name` once per row with the row's values; returns the total result size so the
// work cannot be optimised away.
int64_t run_ours(std::string_view name, std::vector<std::vector<SqlValue>>& rows) {
  const FunctionRegistryEntry& e = entry(name);
  RowContext ctx;
  int64_t total = 0;
  for (auto& row : rows) {
    // The functions measured read their arguments without moving out of them.
    auto r = e.eager(row, ctx);
    if (!r) {
      std::fprintf(stderr, "%s failed: %s\n", std::string(name).c_str(),
                   r.error().message().c_str());
      std::exit(1);
    }
    if (const auto* t = r->get_if<SqlValueKind::Text>()) total += static_cast<int64_t>(t->size());
    if (const auto* b = r->get_if<SqlValueKind::Boolean>()) total += *b;
  }
  return total;
}

void report(const char* what, const char* unit, double ours, double peer) {
  std::printf("%-44s %12.2f %12.2f %8.2fx  (%s)\n", what, ours, peer, ours / peer, unit);
}

std::string random_word(std::mt19937& rng, const std::vector<std::string>& alphabet, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 200000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::mt19937 rng(25);
  std::printf(
      "func_bench: %zu rows; rates are best of 5, ours and SQLite's in turn; ratio = ours / SQLite "
      "%s\n",
      rows, sqlite3_libversion());
  std::printf("%-44s %12s %12s %9s\n", "", "morvel", "sqlite", "ratio");

  // to_char against strftime: the same instants, SQLite's as its usual ISO text.
  {
    std::vector<std::vector<SqlValue>> ours;
    std::vector<std::string> texts;
    std::uniform_int_distribution<int64_t> any(0, 4102444800LL);
    for (size_t i = 0; i < rows; ++i) {
      const int64_t s = any(rng);
      ours.push_back({SqlValue::timestamp(s * 1000000), SqlValue::text("YYYY-MM-DD HH24:MI:SS")});
      char buf[32];
      const time_t tt = s;
      std::tm tm;
      gmtime_r(&tt, &tm);
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      texts.push_back(buf);
    }
    SqliteTable table(texts);
    int64_t a = 0, b = 0;
    // count() keeps the function call without adding work of its own; the sizes are checked
    // once, untimed.
    b = table.run("SELECT sum(length(strftime('%Y-%m-%d %H:%M:%S', v))) FROM t");
    const auto [ours_s, peer_s] = best_seconds_in_turn(
        [&] { a = run_ours("to_char", ours); },
        [&] { table.run("SELECT count(strftime('%Y-%m-%d %H:%M:%S', v)) FROM t"); });
    if (a != b)
      std::fprintf(stderr, "to_char: result sizes differ (%lld vs %lld)\n", (long long)a,
                   (long long)b);
    report("to_char 'YYYY-MM-DD HH24:MI:SS' vs strftime", "M rows/s", rows / ours_s / 1e6,
           rows / peer_s / 1e6);
  }

  // upper(), lower() and initcap() per script: ASCII, Latin with accents, Greek and Cyrillic,
  // CJK (no case) and a mix of all. SQLite's upper() and lower() change ASCII letters only and
  // it has no initcap(): that row is against its upper(). Each alphabet holds both cases.
  const std::vector<std::string> ascii = {"a", "b", "c", "d", "e", "x", "y", "z", " ", "Q", "7"};
  const std::vector<std::string> latin = {"a", "e", "r", "t", "s", "n", " ", "é", "è",
                                          "à", "ü", "ö", "ç", "ñ", "É", "Ö", "L", "ß"};
  const std::vector<std::string> greek_cyrillic = {"α", "β", "γ", "ω", "ς", "Σ", "Ω", " ",
                                                   "ж", "д", "я", "п", "Ж", "Д", "ё", "Ё"};
  const std::vector<std::string> cjk = {"漢", "字", "日", "本", "語", "の", "テ", "ス", "ト", "。"};
  const std::vector<std::string> mixed = {"a", "é", "ß", "ω", "ж", "漢", " ", "K", "ñ", "ø", "ı"};
  for (const auto& [label, alphabet] :
       {std::pair{"ASCII", &ascii}, std::pair{"Latin accents", &latin},
        std::pair{"Greek/Cyrillic", &greek_cyrillic}, std::pair{"CJK", &cjk},
        std::pair{"mixed scripts", &mixed}}) {
    std::vector<std::vector<SqlValue>> ours;
    std::vector<std::string> texts;
    size_t bytes = 0;
    for (size_t i = 0; i < rows; ++i) {
      std::string s = random_word(rng, *alphabet, 40 + rng() % 80);
      bytes += s.size();
      texts.push_back(s);
      ours.push_back({SqlValue::text(std::move(s))});
    }
    SqliteTable table(texts);
    for (const auto& [name, peer_sql] : {std::pair{"upper", "SELECT count(upper(v)) FROM t"},
                                         std::pair{"lower", "SELECT count(lower(v)) FROM t"},
                                         std::pair{"initcap", "SELECT count(upper(v)) FROM t"}}) {
      const auto [ours_s, peer_s] =
          best_seconds_in_turn([&] { run_ours(name, ours); }, [&] { table.run(peer_sql); });
      const std::string what = std::string(name) + "() " + label;
      report(what.c_str(), "MB/s", bytes / ours_s / 1e6, bytes / peer_s / 1e6);
    }
  }

  // regexp_like with a constant pattern against LIKE with the same meaning.
  {
    std::vector<std::vector<SqlValue>> ours;
    std::vector<std::string> texts;
    const std::vector<std::string> letters = {"a", "b", "c", "d", "e", "f", "g", "h", " "};
    size_t hits = 0;
    for (size_t i = 0; i < rows; ++i) {
      std::string s = random_word(rng, letters, 30 + rng() % 40);
      if (rng() % 10 == 0) s.insert(rng() % s.size(), "needle");
      hits += s.find("needle") != std::string::npos;
      texts.push_back(s);
      ours.push_back({SqlValue::text(std::move(s)), SqlValue::text("needle")});
    }
    SqliteTable table(texts);
    int64_t a = 0, b = 0;
    const auto [ours_s, peer_s] = best_seconds_in_turn(
        [&] { a = run_ours("regexp_like", ours); },
        [&] { b = table.run("SELECT count(*) FROM t WHERE v LIKE '%needle%'"); });
    if (a != b || static_cast<size_t>(a) != hits) {
      std::fprintf(stderr, "regexp_like: matches differ (%lld vs %lld)\n", (long long)a,
                   (long long)b);
    }
    report("regexp_like(v, 'needle') vs v LIKE '%needle%'", "M rows/s", rows / ours_s / 1e6,
           rows / peer_s / 1e6);
  }
  return 0;
}
