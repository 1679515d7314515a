// Statement dispatch beside SQLite in one run: lone nextval draws, each in its own committed
// transaction, against SQLite's `UPDATE seq SET v = v + 1 RETURNING v` prepared once and run
// in autocommit (one transaction per statement); both over in-memory databases. Ours run the
// planned `SELECT nextval('s')` through the autocommit dispatcher as the embedded API sends it
// (a copy of the plan each time, its shortcut recognised, its own statement transaction begun
// and committed). Prints rates and the ratio (ours / SQLite's).
//
// Usage: dispatch_bench [--draws N]
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "bench/bench_harness.h"
#include "sql/executor/ddl/sequences.h"
#include "sql/executor/mod/auto_commit_context.h"
#include "sql/executor/mod/autocommit.h"
#include "sql/tests/planner/plan_builders.h"

using namespace morvel;
using namespace morvel::sql;

using morvel::bench::best_seconds_in_turn;
using morvel::bench::check;
using morvel::bench::fail;

namespace {

void report(const char* what, long n, std::pair<double, double> best) {
  const double ours = n / best.first;
  const double peer = n / best.second;
  std::printf("%-28s ours %12.0f/s   sqlite %12.0f/s   ratio %.2f\n", what, ours, peer,
              ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
  long draws = 200000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--draws") == 0) draws = std::atol(argv[i + 1]);
  }

  KvStore store = KvStore::in_memory();
  {
    AutoCommitContext context = begin_auto_commit(store);
    ast::CreateSequence create;
    create.name = "s";
    if (!create_sequence(context.txn, true, create)) fail("create sequence");
    if (!commit_auto_commit(std::move(context))) fail("commit");
  }
  using namespace plan_testing;
  const LogicalPlan nextval = scan_of("__literal__", {item(call("nextval", {text_lit("s")}))});
  int64_t last = 0;
  auto ours = [&] {
    for (long i = 0; i < draws; ++i) {
      auto r = execute_plan_autocommit(store, LogicalPlan(nextval));
      if (!r) fail(r.error().message());
      last = *r->as<ExecutionResult::Query>()->result.rows[0][0].get_if<SqlValueKind::BigInt>();
    }
  };

  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  check(sqlite3_exec(db, "CREATE TABLE seq(v INTEGER); INSERT INTO seq VALUES (0);", nullptr,
                     nullptr, nullptr),
        db, "create");
  sqlite3_stmt* update = nullptr;
  check(sqlite3_prepare_v2(db, "UPDATE seq SET v = v + 1 RETURNING v", -1, &update, nullptr), db,
        "prepare");
  int64_t peer_last = 0;
  auto peer = [&] {
    for (long i = 0; i < draws; ++i) {
      check(sqlite3_step(update), db, "step");
      peer_last = sqlite3_column_int64(update, 0);
      check(sqlite3_reset(update), db, "reset");
    }
  };

  report("nextval, each committed", draws, best_seconds_in_turn(ours, peer));
  if (last != peer_last) fail("the two sequences disagree");
  sqlite3_finalize(update);
  sqlite3_close(db);
  return 0;
}
