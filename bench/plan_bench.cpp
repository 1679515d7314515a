// Plan-side benchmarks, each beside what a user would otherwise reach for, in the same run.
//   --suite inspect   rows handed out per second by MaterializedRows over 1,000,000 one-value
//                     rows, against SQLite (C API) stepping a recursive CTE that yields as many
//                     rows; prints ratio_vs_sqlite= (ours over SQLite's).
//   --suite query     statements per second of parse + plan_statement over a corpus of SELECTs
//                     (joins, USING, subqueries, CTEs, set operations, LIMIT) on 20 tables,
//                     against sqlite3_prepare_v2 of the same texts on an in-memory SQLite with
//                     the same tables; also planning alone over statements parsed beforehand.
//   --suite grouped   the same over grouped statements (10 to 30 aggregates, GROUP BY, HAVING,
//                     ORDER BY on aggregates, DISTINCT); also the planning of GROUP BY
//                     CUBE over 12 columns as a ratio to a plain GROUP BY of the same 12 columns.
//   --suite dml       statements per second of parse + plan_statement + route_statement of an
//                     INSERT of 1000 five-column VALUES rows, an UPDATE and a DELETE with WHERE
//                     and a CREATE TABLE of 50 columns, against sqlite3_prepare_v2 of the same
//                     texts; per statement and over the mix (ratio_vs_sqlite=).
//   --suite window    the same over window statements (10 to 20 window calls with PARTITION BY,
//                     ORDER BY and frames, a WINDOW clause with inheritance, ORDER BY on
//                     expressions and window calls the select list does not show).
// Usage: plan_bench --suite inspect|query|grouped|dml|window [--rows N] [--repeat R]. Best of R
// runs
// per side.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/sql_catalog.h"
#include "sql/executor/query/materialized_rows.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/planner/relation_metadata.h"
#include "sql/planner/routing/route_statement.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvel::sql::MaterializedRows;
using morvel::sql::Row;
using morvel::sql::SqlValue;

// The clock is monotonic, so a change of the system time during a run cannot distort the result or
// make it negative.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rows per second of draining a MaterializedRows; the rows are built before the clock starts.
double morvel_rows_per_second(uint64_t rows, int64_t& checksum) {
  std::vector<Row> data;
  data.reserve(rows);
  for (uint64_t i = 1; i <= rows; ++i) {
    data.push_back(Row{{SqlValue::big_int(static_cast<int64_t>(i))}, i});
  }
  // Moving the vector hands its storage over, so the rows exist once however large `rows` is.
  MaterializedRows source({}, std::move(data));
  const auto start = Clock::now();
  uint64_t n = 0;
  for (;;) {
    auto next = source.next_row();
    // An error and the regular end of the rows both leave the loop here. The count check after it
    // tells them apart: an error before the last row leaves n below `rows` and aborts.
    if (!next || !next->has_value()) break;
    // Reading the value makes each row's content matter to the printed output, so the loop cannot
    // be reduced to counting. One pass over 1,000,000 rows adds 1 + 2 + ... + 1,000,000 =
    // 500,000,500,000.
    checksum += (*next)->values[0].get<morvel::sql::SqlValueKind::BigInt>();
    ++n;
  }
  const double s = seconds_since(start);
  if (n != rows) std::abort();
  return static_cast<double>(n) / s;
}

// Opening the database and preparing the statement happen before the clock starts, as building the
// rows does on the other side. Only stepping and reading the column are timed.
double sqlite_rows_per_second(uint64_t rows, int64_t& checksum) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  // The LIMIT inside the CTE is what ends the recursion, since the recursive SELECT has no WHERE.
  // It yields 1 to `rows`, so each side adds the same sum to the checksum.
  const std::string sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT " +
                          std::to_string(rows) + ") SELECT x FROM c";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  const auto start = Clock::now();
  uint64_t n = 0;
  // Any code other than SQLITE_ROW ends the loop, whether SQLITE_DONE or an error, so a failed
  // step shows up only as a short count below.
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    checksum += sqlite3_column_int64(stmt, 0);
    ++n;
  }
  const double s = seconds_since(start);
  // The statement has to be finalized first: sqlite3_close refuses to close a connection that
  // still has prepared statements.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (n != rows) std::abort();
  return static_cast<double>(n) / s;
}

// Both sides run in every turn and keep their highest rate, so one disturbed turn does not decide
// the result. `repeat` must be at least 1, or both rates stay 0 and the ratio is 0 / 0; main
// checks this.
int run_inspect(uint64_t rows, int repeat) {
  double ours = 0;
  double peer = 0;
  int64_t checksum = 0;
  for (int r = 0; r < repeat; ++r) {
    ours = std::max(ours, morvel_rows_per_second(rows, checksum));
    peer = std::max(peer, sqlite_rows_per_second(rows, checksum));
  }
  std::printf("suite=inspect rows=%llu repeat=%d\n", static_cast<unsigned long long>(rows), repeat);
  std::printf("materialized_rows_per_s=%.0f\n", ours);
  std::printf("sqlite_recursive_cte_rows_per_s=%.0f\n", peer);
  std::printf("ratio_vs_sqlite=%.2f\n", ours / peer);
  std::printf("checksum=%lld\n", static_cast<long long>(checksum));
  return 0;
}

// The tables both sides plan over: t0 .. t19, each (id, k, v, x).
std::string query_table_ddl(int i) {
  // One text serves both parsers, so it has to stay within the SQL that both accept. For i = 3 it
  // begins "CREATE TABLE t3 (id INTEGER, ...".
  return "CREATE TABLE t" + std::to_string(i) + " (id INTEGER, k INTEGER, v TEXT, x DOUBLE)";
}

// Each text must hold one statement, name only t0 to t19 and be accepted by both sides, because a
// failure on either side aborts the whole run.
const std::vector<std::string>& query_corpus() {
  // Built on the first call and shared afterwards, so the callers' references stay valid for the
  // rest of the program. In the NATURAL JOIN text, t7 and t8 have the same four columns, which the
  // join merges; that is why the bare x there is not ambiguous.
  static const std::vector<std::string> corpus = {
      "SELECT id, v FROM t0 WHERE k > 10 AND x < 2.5",
      "SELECT * FROM t1 ORDER BY k DESC LIMIT 10 OFFSET 5",
      "SELECT t2.id, t3.v FROM t2 JOIN t3 ON t2.k = t3.id WHERE t3.x > 1.0",
      "SELECT * FROM t4 JOIN t5 USING (id) JOIN t6 USING (id)",
      "SELECT a.id, b.v, c.x FROM t7 AS a LEFT JOIN t8 AS b ON a.id = b.k "
      "JOIN t9 AS c ON c.id = b.id WHERE a.k IN (1, 2, 3)",
      "SELECT id FROM t10 WHERE k IN (SELECT k FROM t11 WHERE x > 0.5)",
      "SELECT id, (SELECT v FROM t12 WHERE t12.id = t13.k) FROM t13",
      "SELECT id FROM t14 WHERE EXISTS (SELECT 1 FROM t15 WHERE t15.k = t14.k)",
      "WITH recent AS (SELECT id, k FROM t16 WHERE x > 3.0) "
      "SELECT r.id, t17.v FROM recent AS r JOIN t17 ON t17.id = r.k",
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 10) "
      "SELECT n FROM c",
      "SELECT id FROM t18 UNION SELECT id FROM t19 UNION ALL SELECT k FROM t0 ORDER BY id "
      "LIMIT 20",
      "SELECT v FROM t1 EXCEPT SELECT v FROM t2",
      "SELECT * FROM (SELECT id, k + 1 AS k1 FROM t3 WHERE v <> 'x') AS s WHERE s.k1 > 2",
      "SELECT t4.id, s.n FROM t4, (SELECT 1 AS n UNION ALL SELECT 2) AS s",
      "SELECT id, CASE WHEN k > 5 THEN 'big' ELSE 'small' END FROM t5 WHERE v LIKE 'a%'",
      "SELECT k, id FROM t6 WHERE k = 1 ORDER BY id LIMIT 1 OFFSET 2",
      "SELECT * FROM t7 NATURAL JOIN t8 WHERE x BETWEEN 1 AND 2",
      "SELECT a.id FROM t9 AS a, t10 AS b, t11 AS c WHERE a.id = b.id AND b.k = c.k "
      "LIMIT 5",
      "SELECT id, x * 2 + 1 AS y FROM t12 WHERE coalesce(v, 'z') = 'q' ORDER BY y",
      "VALUES (1, 'a'), (2, 'b'), (3, 'c')",
  };
  return corpus;
}

// Keeps the order of the texts, so out[i] is the tree of texts[i]; the plan-only timing relies on
// this when it indexes by corpus position.
std::vector<morvel::sql::ast::Statement> parse_one_each(const std::vector<std::string>& texts) {
  std::vector<morvel::sql::ast::Statement> out;
  for (const auto& text : texts) {
    auto parsed = morvel::sql::parse_sql(text);
    // A text with two statements is refused as well as one that fails, since callers count one
    // statement per text when they compute a rate.
    if (!parsed || parsed->size() != 1) {
      std::fprintf(stderr, "does not parse: %s\n", text.c_str());
      std::abort();
    }
    out.push_back(std::move((*parsed)[0]));
  }
  return out;
}

// Statements per second over `rounds` passes of the corpus.
double morvel_statements_per_second(const morvel::sql::Planner& planner,
                                    const std::vector<std::string>& corpus, int rounds, bool parse,
                                    uint64_t& checksum) {
  using namespace morvel::sql;
  // Runs ahead of the clock in both modes. Besides supplying the trees for plan-only timing, it
  // proves that each text parses to one statement, so the timed loop may take element 0 and abort
  // without a message.
  const std::vector<ast::Statement> parsed = parse_one_each(corpus);
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < corpus.size(); ++i) {
      if (parse) {
        // The tree and the plan are both destroyed at the end of each pass through this block, so
        // freeing them is part of the measured time. In the plan-only branch only the plan is
        // freed.
        auto statements = parse_sql(corpus[i]);
        if (!statements) std::abort();
        auto plan = plan_statement(planner, (*statements)[0]);
        if (!plan) {
          std::fprintf(stderr, "%s: %s\n", plan.error().message().c_str(), corpus[i].c_str());
          std::abort();
        }
        // Adding the plan's kind to a printed sum gives each plan a visible use.
        checksum += static_cast<uint64_t>(plan->kind());
      } else {
        auto plan = plan_statement(planner, parsed[i]);
        if (!plan) std::abort();
        checksum += static_cast<uint64_t>(plan->kind());
      }
    }
  }
  // With 2000 rounds over 20 texts this divides 40,000 statements by the elapsed seconds.
  return static_cast<double>(rounds * corpus.size()) / seconds_since(start);
}

// The statements are compiled but never stepped, so the tables' contents play no part. Finalizing
// is inside the timed loop, matching the destruction of trees and plans on the other side.
double sqlite_statements_per_second(sqlite3* db, const std::vector<std::string>& corpus, int rounds,
                                    uint64_t& checksum) {
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& text : corpus) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s: %s\n", sqlite3_errmsg(db), text.c_str());
        std::abort();
      }
      checksum += static_cast<uint64_t>(sqlite3_column_count(stmt));
      sqlite3_finalize(stmt);
    }
  }
  return static_cast<double>(rounds * corpus.size()) / seconds_since(start);
}

// Adds the table `ddl` creates to both sides.
void add_table(morvel::sql::SqlCatalog& catalog, sqlite3* db, const std::string& ddl) {
  using namespace morvel::sql;
  // `ddl` must be a single CREATE TABLE. With another kind of statement, the std::get below throws
  // std::bad_variant_access.
  auto parsed = parse_sql(ddl);
  if (!parsed) std::abort();
  // This reference points into `parsed`, which therefore has to stay alive until the metadata has
  // been built from the name and columns.
  const auto& create = std::get<ast::CreateTable>((*parsed)[0].kind.value);
  auto columns = column_metadata_from_defs(create.columns);
  if (!columns) std::abort();
  TableMetadata table = relation_table_metadata(create.name, std::move(*columns));
  // The id comes from the catalog and has to be set before the table is moved into it.
  table.table_id = *catalog.next_table_id();
  if (!catalog.add_table(std::move(table))) std::abort();
  // SQLite executes the same text, so the column names and declared types match on both sides and
  // one corpus can be compiled against either.
  if (sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// The best rates of a statement corpus over `repeat` turns: parsed and planned by ours, planned
// alone from trees parsed beforehand, and prepared by SQLite; `each_turn` runs after each turn's
// three.
struct CorpusRates {
  // All three are statements per second, where higher is better; starting at 0 lets the first turn
  // replace them.
  double ours = 0, alone = 0, peer = 0;
};

// The three measurements alternate within a turn instead of running as three separate blocks, so a
// slow spell of the machine is likely to touch all of them. `checksum` is added to and never
// reset, so it covers every turn.
CorpusRates corpus_rates(const morvel::sql::Planner& planner, sqlite3* db,
                         const std::vector<std::string>& corpus, int rounds, int repeat,
                         uint64_t& checksum, const std::function<void()>& each_turn = {}) {
  CorpusRates best;
  for (int r = 0; r < repeat; ++r) {
    best.ours =
        std::max(best.ours, morvel_statements_per_second(planner, corpus, rounds, true, checksum));
    best.alone = std::max(best.alone,
                          morvel_statements_per_second(planner, corpus, rounds, false, checksum));
    best.peer = std::max(best.peer, sqlite_statements_per_second(db, corpus, rounds, checksum));
    // The default argument is an empty std::function, and calling that would throw
    // std::bad_function_call, hence the test.
    if (each_turn) each_turn();
  }
  return best;
}

// A ratio above 1 means ours is faster: 300,000 against 200,000 per second prints 1.50. The
// plan-only ratio compares planning without parsing to a SQLite prepare that includes parsing, so
// it is not a like-for-like figure.
void print_corpus_rates(const CorpusRates& r) {
  std::printf("parse_and_plan_statements_per_s=%.0f\n", r.ours);
  std::printf("plan_only_statements_per_s=%.0f\n", r.alone);
  std::printf("sqlite_prepare_statements_per_s=%.0f\n", r.peer);
  std::printf("ratio_vs_sqlite=%.2f\n", r.ours / r.peer);
  std::printf("plan_only_ratio_vs_sqlite=%.2f\n", r.alone / r.peer);
}

int run_query(int repeat) {
  using namespace morvel::sql;
  SqlCatalog catalog;
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  // All tables are registered before the planner is made and before any text is compiled, since
  // both sides resolve table names while compiling.
  for (int i = 0; i < 20; ++i) add_table(catalog, db, query_table_ddl(i));
  const Planner planner{PlannerCatalog(catalog)};
  const int rounds = 2000;
  uint64_t checksum = 0;
  const CorpusRates rates = corpus_rates(planner, db, query_corpus(), rounds, repeat, checksum);
  sqlite3_close(db);
  std::printf("suite=query statements=%zu tables=20 rounds=%d repeat=%d\n", query_corpus().size(),
              rounds, repeat);
  print_corpus_rates(rates);
  std::printf("checksum=%llu\n", static_cast<unsigned long long>(checksum));
  return 0;
}

// Grouped statements over g (id, k1 .. k12, v, x, n): n distinct aggregates each.
std::string grouped_statement(int aggregates, int variant) {
  // Each form holds one {} placeholder, filled in below. The forms stick to functions and syntax
  // that SQLite also accepts.
  static const char* const kForms[] = {
      "sum(x + {})",           "avg(n + {})",   "count(DISTINCT k{})",
      "min(v || '{}')",        "max(x * {})",   "sum(n) FILTER (WHERE x > {})",
      "group_concat(v, '{}')", "total(x - {})", "count(k{})",
  };
  std::string items = "k1, k2";
  for (int i = 0; i < aggregates; ++i) {
    // The variant shifts the starting form, so statements of equal size begin with different
    // aggregates. Variant 1 with i = 0 starts at "avg(n + {})" and gives "avg(n + 1)".
    std::string form = kForms[(i + variant) % 9];
    // The argument runs from 1 to 12, so that "k{}" always names an existing column. Forms repeat
    // every 9 calls and arguments every 12, so a pair recurs only after 36; with at most 30
    // aggregates no call appears twice.
    const std::string arg = std::to_string(i % 12 + 1);
    form.replace(form.find("{}"), 2, arg);
    items += ", " + form;
  }
  switch (variant % 3) {
    // In variant 0 the first aggregate is sum(x + 1), so HAVING and ORDER BY repeat a call from
    // the select list, while count(*) appears in HAVING alone.
    case 0:
      return "SELECT " + items +
             " FROM g WHERE x > 1 GROUP BY k1, k2 HAVING sum(x + 1) > 10 AND count(*) > 1 "
             "ORDER BY sum(x + 1) DESC, k1 LIMIT 10";
    case 1:
      return "SELECT " + items + " FROM g GROUP BY k1, k2 ORDER BY count(*) DESC, k2";
    // Grouping also by k3, which is not selected, means groups can differ only in a hidden column,
    // which gives DISTINCT possible duplicates to consider.
    default:
      return "SELECT DISTINCT " + items + " FROM g GROUP BY k1, k2, k3 HAVING max(x) > 0";
  }
}

// Five sizes with three variants each make 15 statements, one of each tail per size.
const std::vector<std::string>& grouped_corpus() {
  static const std::vector<std::string> corpus = [] {
    std::vector<std::string> out;
    for (const int n : {10, 15, 20, 25, 30}) {
      for (int variant = 0; variant < 3; ++variant) out.push_back(grouped_statement(n, variant));
    }
    return out;
  }();
  return corpus;
}

// Gives "k1, k2, ..., k12", with no comma before the first name.
std::string twelve_columns() {
  std::string out;
  for (int i = 1; i <= 12; ++i) out += (i > 1 ? ", k" : "k") + std::to_string(i);
  return out;
}

int run_grouped(int repeat) {
  using namespace morvel::sql;
  SqlCatalog catalog;
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  std::string ddl = "CREATE TABLE g (id INTEGER";
  for (int i = 1; i <= 12; ++i) ddl += ", k" + std::to_string(i) + " INTEGER";
  ddl += ", v TEXT, x DOUBLE, n INTEGER)";
  add_table(catalog, db, ddl);
  const Planner planner{PlannerCatalog(catalog)};
  // CUBE over 12 columns stands for 2^12 = 4096 grouping sets. SQLite has no CUBE, so this text is
  // timed on our side only and kept out of the shared corpus.
  const std::vector<std::string> cube = {"SELECT count(*), sum(x) FROM g GROUP BY CUBE(" +
                                         twelve_columns() + ")"};
  const std::vector<std::string> plain = {"SELECT count(*), sum(x) FROM g GROUP BY " +
                                          twelve_columns()};
  const int rounds = 200;
  double cube_rate = 0, plain_rate = 0;
  uint64_t checksum = 0;
  // The lambda holds references to locals of this function, which is sound because corpus_rates
  // calls it before returning and does not keep it.
  const CorpusRates rates =
      corpus_rates(planner, db, grouped_corpus(), rounds, repeat, checksum, [&] {
        // The cube gets 50 rounds and the plain grouping 2000. Both results are rates per
        // statement, so the different counts do not skew their ratio.
        cube_rate =
            std::max(cube_rate, morvel_statements_per_second(planner, cube, 50, true, checksum));
        plain_rate = std::max(plain_rate,
                              morvel_statements_per_second(planner, plain, 2000, true, checksum));
      });
  sqlite3_close(db);
  std::printf("suite=grouped statements=%zu rounds=%d repeat=%d\n", grouped_corpus().size(), rounds,
              repeat);
  print_corpus_rates(rates);
  // Time per statement is the inverse of the rate, so cube time over plain time is plain_rate /
  // cube_rate. At 500 and 50,000 per second this prints 2000.0 us, 20.0 us and a ratio of 100.0.
  std::printf("cube12_us=%.1f plain12_us=%.1f cube12_time_ratio_vs_plain=%.1f\n", 1e6 / cube_rate,
              1e6 / plain_rate, plain_rate / cube_rate);
  std::printf("checksum=%llu\n", static_cast<unsigned long long>(checksum));
  return 0;
}

// Window statements over w (id, g, h, x, v): `calls` window calls each, in the forms both
// sides accept.
std::string window_statement(int calls, int variant) {
  // The first_value form refers to the window named w, so any statement using it needs the WINDOW
  // clause appended below. That name is separate from the table w.
  static const char* const kForms[] = {
      "row_number() OVER (PARTITION BY g ORDER BY x + {})",
      "rank() OVER (PARTITION BY h ORDER BY x DESC, id + {})",
      "sum(v) OVER (PARTITION BY g ORDER BY x ROWS BETWEEN {} PRECEDING AND CURRENT ROW)",
      "avg(x) OVER (ORDER BY id RANGE BETWEEN {} PRECEDING AND 1 FOLLOWING)",
      "lag(v, {}) OVER (PARTITION BY g ORDER BY id)",
      "lead(x, 1, {}) OVER (ORDER BY id)",
      "dense_rank() OVER (ORDER BY h, x + {})",
      "first_value(v) OVER (w ROWS BETWEEN UNBOUNDED PRECEDING AND {} FOLLOWING)",
      "count(*) OVER (PARTITION BY g, h ORDER BY id + {})",
      "ntile({}) OVER (ORDER BY x)",
  };
  std::string items = "id, g";
  for (int i = 0; i < calls; ++i) {
    std::string form = kForms[(i + variant) % 10];
    // The number runs from 1 to 5, which keeps it valid for ntile, whose argument must be
    // positive. Forms repeat every 10 calls and numbers every 5, so calls 10 to 19 equal calls 0
    // to 9 under new aliases.
    form.replace(form.find("{}"), 2, std::to_string(i % 5 + 1));
    items += ", " + form + " AS c" + std::to_string(i);
  }
  // w takes its partitioning from base and adds an order; "OVER (w ROWS ...)" then takes both and
  // adds a frame. The clause must stand after WHERE and before ORDER BY, which is why it is
  // spliced in between them.
  const std::string window = " WINDOW base AS (PARTITION BY g), w AS (base ORDER BY x)";
  switch (variant % 3) {
    case 0:
      return "SELECT " + items + " FROM w WHERE x > 1" + window + " ORDER BY h, x * 2 LIMIT 10";
    // Sorting by c0 needs at least one call. For variant 1 that alias is "rank() OVER (PARTITION
    // BY h ORDER BY x DESC, id + 1)".
    case 1:
      return "SELECT " + items + " FROM w" + window + " ORDER BY c0 DESC, v";
    default:
      return "SELECT " + items + " FROM w WHERE v < 100" + window +
             " ORDER BY g, lag(v) OVER (ORDER BY id) LIMIT 5 OFFSET 2";
  }
}

// Three sizes with three variants give 9 statements, so 300 rounds compile 2700 per measurement.
const std::vector<std::string>& window_corpus() {
  static const std::vector<std::string> corpus = [] {
    std::vector<std::string> out;
    for (const int n : {10, 15, 20}) {
      for (int variant = 0; variant < 3; ++variant) out.push_back(window_statement(n, variant));
    }
    return out;
  }();
  return corpus;
}

int run_window(int repeat) {
  using namespace morvel::sql;
  SqlCatalog catalog;
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  add_table(catalog, db, "CREATE TABLE w (id INTEGER, g INTEGER, h INTEGER, x DOUBLE, v INTEGER)");
  const Planner planner{PlannerCatalog(catalog)};
  const int rounds = 300;
  uint64_t checksum = 0;
  const CorpusRates rates = corpus_rates(planner, db, window_corpus(), rounds, repeat, checksum);
  sqlite3_close(db);
  std::printf("suite=window statements=%zu rounds=%d repeat=%d\n", window_corpus().size(), rounds,
              repeat);
  print_corpus_rates(rates);
  std::printf("checksum=%llu\n", static_cast<unsigned long long>(checksum));
  return 0;
}

// The DML mix: texts both sides prepare, over t (a INTEGER, b BIGINT, c TEXT, d DOUBLE, e
// INTEGER).
struct DmlCase {
  // Printed as the label of the result line, and also compared in run_dml to choose the number of
  // rounds, so renaming a case can change how long it runs.
  std::string name;
  std::string text;
};

std::vector<DmlCase> dml_corpus() {
  std::string insert = "INSERT INTO t (a, b, c, d, e) VALUES ";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) insert += ", ";
    // Row 12 becomes "(12, 84, 'text 12', 12.5, 2)".
    insert += "(" + std::to_string(i) + ", " + std::to_string(i * 7) + ", 'text " +
              std::to_string(i) + "', " + std::to_string(i) + ".5, " + std::to_string(i % 10) + ")";
  }
  std::string create = "CREATE TABLE wide (";
  for (int i = 0; i < 50; ++i) {
    if (i > 0) create += ", ";
    // Types cycle through INTEGER, TEXT and DOUBLE. c0 becomes "c0 INTEGER PRIMARY KEY" and c5 "c5
    // DOUBLE NOT NULL"; c15, c25, c35 and c45 are NOT NULL too.
    create += "c" + std::to_string(i) +
              (i % 3 == 0   ? " INTEGER"
               : i % 3 == 1 ? " TEXT"
                            : " DOUBLE");
    if (i == 0) create += " PRIMARY KEY";
    if (i % 10 == 5) create += " NOT NULL";
  }
  create += ")";
  return {
      {"insert_1000_rows", insert},
      {"update_where", "UPDATE t SET c = 'changed', d = d * 2 + 1 WHERE a > 10 AND e < 5"},
      {"delete_where", "DELETE FROM t WHERE a = 3 OR c = 'gone' OR d > 100.5"},
      {"create_table_50_columns", create},
  };
}

// Seconds for `rounds` parse + plan + route of one text.
double morvel_dml_seconds(const morvel::sql::SqlCatalog& catalog, const std::string& text,
                          int rounds, morvel::sql::ClusterStateCell& cell, uint64_t& checksum) {
  using namespace morvel::sql;
  // The planner and the router look at the same catalog view, built once ahead of the clock. The
  // catalog is const here, so planning CREATE TABLE wide can be repeated each round.
  const PlannerCatalog view(catalog);
  const Planner planner{view};
  const std::atomic<uint64_t> generation{0};
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    auto statements = parse_sql(text);
    if (!statements) std::abort();
    auto plan = plan_statement(planner, (*statements)[0]);
    if (!plan) {
      std::fprintf(stderr, "plan: %s\n", plan.error().message().c_str());
      std::abort();
    }
    // Routing needs the plan, so it comes after the check above. `&*plan` is a pointer into this
    // round's result and is valid only until the round ends.
    route_statement(cell, generation, view, (*statements)[0], static_cast<uint64_t>(r), &*plan);
    checksum += static_cast<uint64_t>(plan->kind());
  }
  // Returns elapsed seconds, not a rate, so the caller keeps the smallest value where the other
  // suites keep the largest.
  return seconds_since(start);
}

// Preparing changes nothing in the database: no row is inserted or deleted, and "wide" is never
// created, so the same CREATE TABLE compiles again in the next round.
double sqlite_dml_seconds(sqlite3* db, const std::string& text, int rounds, uint64_t& checksum) {
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      std::abort();
    }
    // None of the texts contains a parameter, so this adds 0; it only gives the prepared statement
    // a use.
    checksum += static_cast<uint64_t>(sqlite3_bind_parameter_count(stmt));
    sqlite3_finalize(stmt);
  }
  return seconds_since(start);
}

int run_dml(int repeat) {
  using namespace morvel::sql;
  const std::string ddl = "CREATE TABLE t (a INTEGER, b BIGINT, c TEXT, d DOUBLE, e INTEGER)";
  SqlCatalog catalog;
  {
    auto parsed = parse_sql(ddl);
    if (!parsed) std::abort();
    const Planner planner{PlannerCatalog(catalog)};
    auto plan = plan_statement(planner, (*parsed)[0]);
    if (!plan) std::abort();
    // The metadata is copied out of the plan so that it can be given an id and moved into the
    // catalog. Here it comes from planning the CREATE TABLE, not from the helper the other suites
    // use.
    TableMetadata table = plan->as<LogicalPlan::CreateTable>()->table;
    table.table_id = *catalog.next_table_id();
    if (!catalog.add_table(std::move(table))) std::abort();
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  // The table must really exist in SQLite, because preparing INSERT, UPDATE or DELETE fails on an
  // unknown table.
  if (sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  ClusterStateCell cell;
  uint64_t checksum = 0;
  double ours_total = 0, peer_total = 0;
  std::printf("suite=dml repeat=%d\n", repeat);
  for (const DmlCase& c : dml_corpus()) {
    // The 1000-row INSERT is by far the longest text, so it gets a hundredth of the rounds of the
    // others.
    const int rounds = c.name == "insert_1000_rows" ? 200 : 20000;
    // The start value is larger than any real timing, so the first turn always replaces it.
    double ours = 1e30, peer = 1e30;
    for (int r = 0; r < repeat; ++r) {
      ours = std::min(ours, morvel_dml_seconds(catalog, c.text, rounds, cell, checksum));
      peer = std::min(peer, sqlite_dml_seconds(db, c.text, rounds, checksum));
    }
    // Dividing by the rounds first gives seconds per statement, so the unequal round counts do not
    // weigh in the mix. Slow statements still do: at 1000 us for the INSERT and 10 us for each of
    // the other three, it makes up 1000 of 1030 us.
    ours_total += ours / rounds;
    peer_total += peer / rounds;
    // Where our time goes: parsing alone, and planning a statement parsed beforehand.
    const int split_rounds = std::max(1, rounds / 10);
    auto start = Clock::now();
    for (int r = 0; r < split_rounds; ++r) checksum += parse_sql(c.text)->size();
    const double parse_us = seconds_since(start) / split_rounds * 1e6;
    // Parsed again outside both timed loops, so the loop below measures planning alone.
    const auto parsed = parse_sql(c.text);
    const Planner planner{PlannerCatalog(catalog)};
    start = Clock::now();
    for (int r = 0; r < split_rounds; ++r) {
      checksum += static_cast<uint64_t>(plan_statement(planner, (*parsed)[0])->kind());
    }
    const double plan_us = seconds_since(start) / split_rounds * 1e6;
    // `ours` and `peer` are times here, so the ratio is peer over ours; above 1 still means ours
    // is faster, as in the other suites.
    std::printf(
        "%s: parse_plan_route_per_s=%.0f sqlite_prepare_per_s=%.0f ratio_vs_sqlite=%.2f "
        "parse_us=%.1f plan_us=%.1f\n",
        c.name.c_str(), rounds / ours, rounds / peer, peer / ours, parse_us, plan_us);
  }
  sqlite3_close(db);
  std::printf("ratio_vs_sqlite=%.2f\n", peer_total / ours_total);
  std::printf("checksum=%llu\n", static_cast<unsigned long long>(checksum));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view suite;
  uint64_t rows = 1000000;
  int repeat = 5;
  // Arguments are read in pairs. A last flag without a value is ignored, and an unknown flag is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--suite") {
      suite = argv[i + 1];
    } else if (flag == "--rows") {
      // Text without leading digits gives 0, here and for --repeat, and the checks below then lead
      // to the usage message.
      rows = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--repeat") {
      repeat = std::atoi(argv[i + 1]);
    }
  }
  // Only this suite uses `rows`. The checks on `repeat` guarantee at least one turn, without which
  // the best rates would stay at their start values.
  if (suite == "inspect" && rows > 0 && repeat > 0) return run_inspect(rows, repeat);
  if (suite == "query" && repeat > 0) return run_query(repeat);
  if (suite == "grouped" && repeat > 0) return run_grouped(repeat);
  if (suite == "dml" && repeat > 0) return run_dml(repeat);
  if (suite == "window" && repeat > 0) return run_window(repeat);
  // Reached for a missing or unknown suite and for a count that was refused above; the exit status
  // 2 tells this apart from a finished run.
  std::fputs("usage: plan_bench --suite inspect|query|grouped|dml [--rows N] [--repeat R]\n",
             stderr);
  return 2;
}
