// DML beside SQLite in one run, on the in-memory store (SQLite ":memory:") and on the LSM store
// (SQLite on disk, WAL, synchronous=FULL): --rows single-row INSERTs in transactions of 1,000,
// an UPDATE of --changed rows that moves their entries in a B-tree index, a DELETE of
// --changed rows, and --fk single-row INSERTs into a child table whose foreign key references
// the --rows-row table, in transactions of 1,000 (SQLite with PRAGMA foreign_keys=ON). Ours run
// each statement through the in-transaction dispatcher inside an explicit transaction, the
// INSERT plan planned once and copied per row with its literals replaced (the way a prepared
// statement is bound); SQLite runs prepared statements. Prints rates and ratios (ours / SQLite's).
//
// Usage: dml_bench [--rows 1000000] [--changed 100000] [--fk 10000]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/sql_bench_support.h"

using namespace morvel;
using morvel::sql::bench::BenchPreparedDatabase;

using morvel::bench::fail;
using morvel::bench::seconds_of;

namespace {

constexpr long kTxnRows = 1000;

struct Sizes {
  long rows = 1000000;
  long changed = 100000;
  long fk = 10000;
};

struct Times {
  double insert = 0, update = 0, remove = 0, fk = 0;
};

// Ours: statements planned against the committed catalog and run by the dispatcher inside
// explicit (owned) transactions of the database's store.
Times run_ours(BenchPreparedDatabase& ours, const Sizes& n) {
  ours.sql("CREATE TABLE t (id BIGINT PRIMARY KEY, k BIGINT, v TEXT)");
  ours.sql("CREATE INDEX t_k ON t (k)");
  ours.sql("CREATE TABLE c (id BIGINT PRIMARY KEY, pid BIGINT REFERENCES t(id))");
  Times times;
  ours.prepare_insert("INSERT INTO t VALUES (0, 0, 'value')");
  times.insert = seconds_of([&] {
    ours.insert_rows(n.rows, kTxnRows, [](long i, std::string& id, std::string& k) {
      id = std::to_string(i);
      k = std::to_string(i);
    });
  });
  times.update = seconds_of([&] {
    ours.one_statement("UPDATE t SET k = k + " + std::to_string(n.rows) + " WHERE id < " +
                       std::to_string(n.changed));
  });
  times.remove = seconds_of([&] {
    ours.one_statement("DELETE FROM t WHERE id >= " + std::to_string(n.rows - n.changed));
  });
  ours.prepare_insert("INSERT INTO c VALUES (0, 0)");
  times.fk = seconds_of([&] {
    ours.insert_rows(n.fk, kTxnRows, [&](long i, std::string& id, std::string& pid) {
      id = std::to_string(i);
      pid = std::to_string((i * 7919) % (n.rows - n.changed));
    });
  });
  return times;
}

void sqlite_check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fail(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db));
  }
}

void sqlite_exec(sqlite3* db, const std::string& sql) {
  sqlite_check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
}

// `count` executions of one prepared statement in transactions of kTxnRows.
void sqlite_in_transactions(sqlite3* db, const char* sql, long count,
                            const std::function<void(sqlite3_stmt*, long)>& bind) {
  sqlite3_stmt* stmt = nullptr;
  sqlite_check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, "prepare");
  for (long base = 0; base < count; base += kTxnRows) {
    sqlite_exec(db, "BEGIN");
    for (long i = base; i < count && i < base + kTxnRows; ++i) {
      bind(stmt, i);
      sqlite_check(sqlite3_step(stmt), db, "step");
      sqlite3_reset(stmt);
    }
    sqlite_exec(db, "COMMIT");
  }
  sqlite3_finalize(stmt);
}

Times run_sqlite(const std::string& path, const Sizes& n) {
  sqlite3* db = nullptr;
  sqlite_check(sqlite3_open(path.c_str(), &db), db, "open");
  if (path != ":memory:") {
    sqlite_exec(db, "PRAGMA journal_mode=WAL");
    sqlite_exec(db, "PRAGMA synchronous=FULL");
  }
  sqlite_exec(db, "PRAGMA foreign_keys=ON");
  sqlite_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v TEXT)");
  sqlite_exec(db, "CREATE INDEX t_k ON t (k)");
  sqlite_exec(db, "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES t(id))");
  Times times;
  times.insert = seconds_of([&] {
    sqlite_in_transactions(db, "INSERT INTO t VALUES (?, ?, 'value')", n.rows,
                           [](sqlite3_stmt* s, long i) {
                             sqlite3_bind_int64(s, 1, i);
                             sqlite3_bind_int64(s, 2, i);
                           });
  });
  times.update = seconds_of([&] {
    sqlite_exec(db, "BEGIN; UPDATE t SET k = k + " + std::to_string(n.rows) + " WHERE id < " +
                        std::to_string(n.changed) + "; COMMIT");
  });
  times.remove = seconds_of([&] {
    sqlite_exec(
        db, "BEGIN; DELETE FROM t WHERE id >= " + std::to_string(n.rows - n.changed) + "; COMMIT");
  });
  times.fk = seconds_of([&] {
    sqlite_in_transactions(db, "INSERT INTO c VALUES (?, ?)", n.fk, [&](sqlite3_stmt* s, long i) {
      sqlite3_bind_int64(s, 1, i);
      sqlite3_bind_int64(s, 2, (i * 7919) % (n.rows - n.changed));
    });
  });
  sqlite3_close(db);
  return times;
}

void report(const char* store, const Sizes& n, const Times& ours, const Times& peer) {
  const auto line = [](const char* what, long count, double o, double p) {
    std::printf("  %-34s ours %10.0f/s   sqlite %10.0f/s   ratio %.2f\n", what, count / o,
                count / p, p / o);
  };
  std::printf("%s\n", store);
  line("INSERT (1,000 per transaction)", n.rows, ours.insert, peer.insert);
  line("UPDATE of an indexed column", n.changed, ours.update, peer.update);
  line("DELETE", n.changed, ours.remove, peer.remove);
  line("FK-checked INSERT into the child", n.fk, ours.fk, peer.fk);
}

}  // namespace

int main(int argc, char** argv) {
  Sizes n;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) n.rows = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--changed") == 0) n.changed = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--fk") == 0) n.fk = std::atol(argv[i + 1]);
  }
  if (n.changed * 2 > n.rows || n.rows - n.changed < 1) fail("--changed must be at most --rows/2");
  const auto dir =
      std::filesystem::temp_directory_path() / ("morvel-dml-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  BenchPreparedDatabase memory("");
  const Times ours_memory = run_ours(memory, n);
  const Times peer_memory = run_sqlite(":memory:", n);
  report("in-memory store vs SQLite :memory:", n, ours_memory, peer_memory);

  Times ours_disk;
  {
    BenchPreparedDatabase disk((dir / "ours").string());
    ours_disk = run_ours(disk, n);
  }
  const Times peer_disk = run_sqlite((dir / "peer.db").string(), n);
  report("LSM store vs SQLite on disk (WAL, synchronous=FULL)", n, ours_disk, peer_disk);
  std::filesystem::remove_all(dir);
  return 0;
}
