// DDL beside SQLite in one run, both over in-memory databases, each statement in its own
// transaction with its commit timed: CREATE INDEX over existing rows, TRUNCATE (SQLite: DELETE
// FROM t, which it runs as a truncation), DROP TABLE of a table with two secondary indexes, and
// SELECT count(*) FROM json_each(...) over one array. Ours go through parse, plan and the
// in-transaction dispatcher as the embedded API sends them. Rows are loaded before each timed
// statement (not timed). Prints times and the ratio (SQLite's time / ours: above 1 is faster).
//
// Usage: ddl_bench [--rows N] [--json-elements N] [--rounds N]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/sql_bench_support.h"

using namespace morvel;
using namespace morvel::sql;

using morvel::bench::fail;
using morvel::bench::seconds_of;

namespace {

// One in-memory database of ours: statements run in a transaction each, committed, and the
// catalog overlay applied as the embedded API does after a commit.
class Ours {
 public:
  Ours() { store_.commit(); }

  // The last statement's first value (for count checks), or -1.
  int64_t run(const std::vector<std::string>& statements) {
    return store_.run_committed(statements);
  }

  // Stores `rows` rows (id, id % 1000, 'v<id>') in t with new row ids, in one transaction.
  void load(long rows) {
    store_.begin(TxnMode::ReadWrite);
    store_.insert("t", rows, [](int64_t i) {
      return std::vector<SqlValue>{SqlValue::integer(static_cast<int32_t>(i + 1)),
                                   SqlValue::integer(static_cast<int32_t>((i + 1) % 1000)),
                                   SqlValue::text("v" + std::to_string(i + 1))};
    });
    store_.commit();
  }

 private:
  sql::bench::BenchSqlStore store_;
};

class Peer {
 public:
  Peer() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) fail("sqlite open");
  }
  ~Peer() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      fail(std::string("sqlite: ") + (error ? error : "?"));
    }
  }
  int64_t count(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      fail(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
    }
    if (sqlite3_step(stmt) != SQLITE_ROW) fail("sqlite step");
    const int64_t n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
  }
  void load(long rows) {
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    const char* sql = "INSERT INTO t VALUES (?, ?, ?)";
    if (sqlite3_prepare_v2(db_, sql, -1, &insert, nullptr) != SQLITE_OK) fail("sqlite prepare");
    for (long i = 1; i <= rows; ++i) {
      const std::string text = "v" + std::to_string(i);
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_int64(insert, 2, i % 1000);
      sqlite3_bind_text(insert, 3, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) fail("sqlite insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
  }

 private:
  sqlite3* db_ = nullptr;
};

struct Best {
  double ours = 1e30;
  double peer = 1e30;
};

void report(const char* what, const Best& b) {
  std::printf("%-44s ours %9.1f ms   sqlite %9.1f ms   ratio %.2f\n", what, b.ours * 1e3,
              b.peer * 1e3, b.peer / b.ours);
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000;
  long elements = 100000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--json-elements") == 0) elements = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const std::string create = "CREATE TABLE t (id INTEGER, a INTEGER, b TEXT)";
  const std::string peer_create = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";

  // CREATE INDEX over the loaded rows; the index is dropped again between rounds.
  Best create_index;
  {
    Ours ours;
    ours.run({create});
    ours.load(rows);
    Peer peer;
    peer.exec(peer_create);
    peer.load(rows);
    for (int r = 0; r < rounds; ++r) {
      create_index.ours =
          std::min(create_index.ours, seconds_of([&] { ours.run({"CREATE INDEX ia ON t (a)"}); }));
      ours.run({"DROP INDEX ia"});
      create_index.peer =
          std::min(create_index.peer,
                   seconds_of([&] { peer.exec("BEGIN; CREATE INDEX ia ON t (a); COMMIT"); }));
      peer.exec("DROP INDEX ia");
    }
  }

  // TRUNCATE and DROP TABLE, each over freshly loaded rows.
  Best truncate;
  Best drop;
  for (int r = 0; r < rounds; ++r) {
    Ours ours;
    ours.run({create});
    ours.load(rows);
    truncate.ours = std::min(truncate.ours, seconds_of([&] { ours.run({"TRUNCATE TABLE t"}); }));
    if (ours.run({"SELECT count(*) FROM t"}) != 0) fail("rows left after TRUNCATE");
    ours.load(rows);
    ours.run({"CREATE INDEX ia ON t (a)", "CREATE INDEX ib ON t (b)"});
    drop.ours = std::min(drop.ours, seconds_of([&] { ours.run({"DROP TABLE t"}); }));

    Peer peer;
    peer.exec(peer_create);
    peer.load(rows);
    truncate.peer =
        std::min(truncate.peer, seconds_of([&] { peer.exec("BEGIN; DELETE FROM t; COMMIT"); }));
    peer.load(rows);
    peer.exec("CREATE INDEX ia ON t (a); CREATE INDEX ib ON t (b)");
    drop.peer = std::min(drop.peer, seconds_of([&] { peer.exec("BEGIN; DROP TABLE t; COMMIT"); }));
  }

  // json_each over one array literal, the statement parsed and planned each time.
  std::string array = "[";
  for (long i = 0; i < elements; ++i) array += (i ? "," : "") + std::to_string(i % 1000);
  array += "]";
  const std::string query = "SELECT count(*) FROM json_each('" + array + "')";
  Best json;
  {
    Ours ours;
    Peer peer;
    for (int r = 0; r < std::max(rounds, 5); ++r) {
      int64_t n = 0;
      json.ours = std::min(json.ours, seconds_of([&] { n = ours.run({query}); }));
      if (n != elements) fail("json_each count (ours): " + std::to_string(n));
      json.peer = std::min(json.peer, seconds_of([&] { n = peer.count(query); }));
      if (n != elements) fail("json_each count (sqlite)");
    }
  }

  std::printf("rows %ld, json elements %ld, best of %d rounds\n", rows, elements, rounds);
  report("CREATE INDEX over existing rows", create_index);
  report("TRUNCATE (sqlite: DELETE FROM t)", truncate);
  report("DROP TABLE with two indexes", drop);
  report("SELECT count(*) FROM json_each(array)", json);
  return 0;
}
