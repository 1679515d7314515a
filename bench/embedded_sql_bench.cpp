// Autocommit SQL through the embedded database beside SQLite in one run, both on disk: single-row
// INSERTs by primary key, each its own committed transaction, then point SELECTs, UPDATEs and
// DELETEs by that key, over tables that already hold --rows rows (10,000 and 1,000,000 by
// default). Ours run the SQL text
// through EmbeddedDatabase::execute_sql on the LSM store with its log synced per commit; SQLite
// (WAL, synchronous=FULL) runs the same statements prepared once, the form its users pick. Prints
// rates, ratios (ours / SQLite's) and our INSERT rate at the largest size over the smallest.
//
// Usage: embedded_sql_bench [--rows 10000,1000000] [--ops 2000]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "embedded/database.h"
#include "embedded/owned_session/transaction.h"

using namespace morvel;
using namespace morvel::embedded;

namespace {

// Takes the start point by value, so callers reuse one start variable and reassign it before each
// timed phase. steady_clock is monotonic, so a system clock adjustment cannot skew an interval.
double seconds_of(const std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One check serves prepare, exec and step calls, because a successful step returns SQLITE_DONE or
// SQLITE_ROW instead of SQLITE_OK. Any other code ends the process, so run_sqlite has no error
// return.
void sqlite_check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// run_ours fills failures positionally as {0, 0, 0, 0, false, message}, so the order of these
// fields matters. ok starts false and turns true only after the last phase has finished.
struct Rates {
  double insert = 0;  // statements per second
  double select = 0;
  double update = 0;
  double remove = 0;
  bool ok = false;
  std::string why;  // when not ok
};

// The single quotes make the result a SQL literal to splice into statement text: 7 gives
// 'value-7'. The SQLite side binds the same value without quotes.
std::string value_text(long i) { return "'value-" + std::to_string(i) + "'"; }

// A failure comes back in why instead of ending the process, so main can still print the SQLite
// rates and go on to the next size. The phases depend on their order: the inserts complete the id
// range that the selects and updates draw from, and the deletes come last because they remove some
// of those ids.
Rates run_ours(const std::filesystem::path& dir, long rows, long ops) {
  Rates r;
  auto opened = EmbeddedDatabase::open(dir / "ours");
  if (!opened) return {0, 0, 0, 0, false, opened.error().message()};
  std::shared_ptr<EmbeddedDatabase> db = *opened;
  if (auto c = db->execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, v TEXT)"); !c) {
    return {0, 0, 0, 0, false, c.error().message()};
  }
  // Loaded in large transactions of multi-row INSERTs.
  for (long base = 0; base < rows;) {
    // Each transaction holds up to 20 statements of 1,000 rows, so 1,000,000 rows take 50
    // transactions and 10,000 rows take one with 10 statements. Only the innermost loop advances
    // base, and all three loops test it, so a partial last batch ends cleanly.
    auto txn = db->begin(true);
    if (!txn) return {0, 0, 0, 0, false, txn.error().message()};
    for (int text = 0; text < 20 && base < rows; ++text) {
      std::string sql = "INSERT INTO t VALUES ";
      for (long i = 0; i < 1000 && base < rows; ++i, ++base) {
        if (i) sql += ", ";
        sql += "(" + std::to_string(base) + ", " + value_text(base) + ")";
      }
      if (auto done = (*txn)->execute_sql(sql); !done)
        return {0, 0, 0, 0, false, done.error().message()};
    }
    if (auto c = (*txn)->commit(); !c) return {0, 0, 0, 0, false, c.error().message()};
  }
  // The clock starts after the load has committed. Building each statement's text falls inside the
  // timed loops.
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < ops; ++i) {
    // The load used ids 0 to rows - 1, so these keys are new. Afterwards the table holds every id
    // from 0 to rows + ops - 1.
    const long id = rows + i;
    auto done = db->execute_sql("INSERT INTO t VALUES (" + std::to_string(id) + ", " +
                                value_text(id) + ")");
    if (!done) return {0, 0, 0, 0, false, done.error().message()};
  }
  r.insert = ops / seconds_of(start);
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < ops; ++i) {
    // Scatters the lookups over the whole table while keeping each id within it. With 10,000 rows
    // and 2,000 ops, i = 2 gives 15838 % 12000 = 3838.
    const long id = (i * 7919) % (rows + ops);
    auto got = db->execute_sql("SELECT v FROM t WHERE id = " + std::to_string(id));
    if (!got) return {0, 0, 0, 0, false, got.error().message()};
    const auto* q = got->as<sql::ExecutionResult::Query>();
    if (!q || q->result.rows.size() != 1) return {0, 0, 0, 0, false, "point SELECT missed its row"};
  }
  r.select = ops / seconds_of(start);
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < ops; ++i) {
    const long id = (i * 7919) % (rows + ops);
    auto done = db->execute_sql("UPDATE t SET v = 'updated' WHERE id = " + std::to_string(id));
    // A failed statement yields a null pointer here, so an error and a wrong row count both end in
    // the same message.
    const auto* n = done ? done->as<sql::ExecutionResult::RowsAffected>() : nullptr;
    if (!n || n->count != 1) return {0, 0, 0, 0, false, "point UPDATE missed its row"};
  }
  r.update = ops / seconds_of(start);
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < ops; ++i) {
    // Every third id from 0, so no id is deleted twice. Each must exist, which needs 3 * (ops - 1)
    // < rows + ops; with 2,000 ops the last id is 5997, inside the 12,000 rows of the smallest
    // default size.
    auto done = db->execute_sql("DELETE FROM t WHERE id = " + std::to_string(i * 3));
    const auto* n = done ? done->as<sql::ExecutionResult::RowsAffected>() : nullptr;
    if (!n || n->count != 1) return {0, 0, 0, 0, false, "point DELETE missed its row"};
  }
  r.remove = ops / seconds_of(start);
  r.ok = true;
  return r;
}

Rates run_sqlite(const std::filesystem::path& dir, long rows, long ops) {
  sqlite3* db = nullptr;
  sqlite_check(sqlite3_open((dir / "peer.sqlite").c_str(), &db), db, "open");
  // Set before the table is created, so the load and all timed statements run under these
  // settings.
  sqlite_check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
                            nullptr, nullptr),
               db, "pragma");
  sqlite_check(sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", nullptr, nullptr,
                            nullptr),
               db, "create");
  sqlite3_stmt* insert = nullptr;
  sqlite_check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr), db,
               "prepare insert");
  // Serves both the bulk load, inside an explicit transaction, and the timed inserts, where each
  // call commits on its own.
  auto put = [&](long id) {
    const std::string v = "value-" + std::to_string(id);
    sqlite3_bind_int64(insert, 1, id);
    // SQLITE_TRANSIENT makes SQLite copy the text. The binding outlives this call, since a reset
    // does not clear it, while v is destroyed on return.
    sqlite3_bind_text(insert, 2, v.c_str(), -1, SQLITE_TRANSIENT);
    sqlite_check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  };
  sqlite_check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (long i = 0; i < rows; ++i) put(i);
  // The load must commit before timing starts; otherwise the timed inserts would join its
  // transaction and skip their own commits.
  sqlite_check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  Rates r;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < ops; ++i) put(rows + i);
  r.insert = ops / seconds_of(start);
  sqlite3_stmt* select = nullptr;
  sqlite_check(sqlite3_prepare_v2(db, "SELECT v FROM t WHERE id = ?", -1, &select, nullptr), db,
               "prepare select");
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < ops; ++i) {
    sqlite3_bind_int64(select, 1, (i * 7919) % (rows + ops));
    // A lookup without a row returns SQLITE_DONE, which sqlite_check accepts, so a miss is turned
    // into SQLITE_ERROR to stop the run.
    if (sqlite3_step(select) != SQLITE_ROW) sqlite_check(SQLITE_ERROR, db, "select missed");
    // The step stopped on a row, so the statement is still active; the reset ends its read and
    // allows the next bind.
    sqlite3_reset(select);
  }
  r.select = ops / seconds_of(start);
  sqlite3_stmt* update = nullptr;
  sqlite_check(
      sqlite3_prepare_v2(db, "UPDATE t SET v = 'updated' WHERE id = ?", -1, &update, nullptr), db,
      "prepare update");
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < ops; ++i) {
    sqlite3_bind_int64(update, 1, (i * 7919) % (rows + ops));
    sqlite_check(sqlite3_step(update), db, "update");
    // An UPDATE that matches nothing still steps to SQLITE_DONE, so only the change count reveals
    // a miss.
    if (sqlite3_changes(db) != 1) sqlite_check(SQLITE_ERROR, db, "update missed");
    sqlite3_reset(update);
  }
  r.update = ops / seconds_of(start);
  sqlite3_stmt* remove = nullptr;
  sqlite_check(sqlite3_prepare_v2(db, "DELETE FROM t WHERE id = ?", -1, &remove, nullptr), db,
               "prepare delete");
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < ops; ++i) {
    sqlite3_bind_int64(remove, 1, i * 3);
    sqlite_check(sqlite3_step(remove), db, "delete");
    if (sqlite3_changes(db) != 1) sqlite_check(SQLITE_ERROR, db, "delete missed");
    sqlite3_reset(remove);
  }
  r.remove = ops / seconds_of(start);
  // Statements must be finalized before the close, because sqlite3_close refuses with SQLITE_BUSY
  // while any remain.
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_finalize(update);
  sqlite3_finalize(remove);
  sqlite3_close(db);
  r.ok = true;
  return r;
}

std::vector<long> parse_list(const char* text) {
  std::vector<long> out;
  for (const char* p = text; *p;) {
    // strtol moves p past the digits it read, and the next line skips the comma: "10000,1000000"
    // gives 10000, then 1000000.
    out.push_back(std::strtol(p, const_cast<char**>(&p), 10));
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes = {10000, 1000000};
  long ops = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) sizes = parse_list(argv[i + 1]);
    if (std::strcmp(argv[i], "--ops") == 0) ops = std::strtol(argv[i + 1], nullptr, 10);
  }
  std::vector<double> our_inserts;
  for (long rows : sizes) {
    // Declared inside the loop, so each size starts with new databases; the two engines use
    // different names within the directory.
    testutil::TempDir dir("embedded-sql-bench");
    const Rates peer = run_sqlite(dir.path, rows, ops);
    const Rates ours = run_ours(dir.path, rows, ops);
    std::printf(
        "rows=%ld sqlite: insert %.0f/s, point select %.0f/s, update %.0f/s, delete %.0f/s\n", rows,
        peer.insert, peer.select, peer.update, peer.remove);
    if (!ours.ok) {
      std::printf("rows=%ld ours: not run (%s)\n", rows, ours.why.c_str());
      continue;
    }
    our_inserts.push_back(ours.insert);
    // Ratios are our rate over SQLite's, so 2.00x means twice as many statements per second.
    std::printf(
        "rows=%ld ours:   insert %.0f/s (%.2fx), point select %.0f/s (%.2fx), update %.0f/s "
        "(%.2fx), delete %.0f/s (%.2fx)\n",
        rows, ours.insert, ours.insert / peer.insert, ours.select, ours.select / peer.select,
        ours.update, ours.update / peer.update, ours.remove, ours.remove / peer.remove);
  }
  // Sizes that failed add no entry, so equal lengths prove that the first and last rates belong to
  // the first and last sizes. The list is not sorted: it must be given in ascending order for this
  // to compare largest with smallest.
  if (our_inserts.size() == sizes.size() && sizes.size() > 1) {
    std::printf("ours: insert rate at %ld rows / at %ld rows = %.2f\n", sizes.back(), sizes.front(),
                our_inserts.back() / our_inserts.front());
  }
  return 0;
}
