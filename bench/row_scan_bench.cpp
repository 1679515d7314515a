// Reading a row table beside SQLite in one run, in memory and on disk: t (id INTEGER,
// k INTEGER, s TEXT, d DOUBLE) of --rows committed rows (query_bench's formula), read by
//   - every column of every row (SELECT id, k, s, d FROM t),
//   - one column (SELECT id FROM t),
//   - a filter with a projection (SELECT id, s FROM t WHERE d < 0.1),
//   - count(*).
// Ours: the rows are committed in batches (the disk store is checkpointed after loading, so
// its rows sit in table files), and every query runs in a new read-write transaction as an
// autocommit statement does; "owned" runs it in a session's owned transaction. SQLite: an
// in-memory database and a database file, each row of the result stepped and every column read.
// Prints the best of --rounds rounds and the speed ratio (SQLite's time / ours).
//
// Usage: row_scan_bench [--rows N] [--rounds N] [--store memory|disk|all] [--only PREFIX]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/sql_bench_support.h"
#include "sql/storage/table_storage.h"

using namespace morvel;
using namespace morvel::sql;
using namespace morvel::sql::bench;

namespace {

int32_t k_of(int64_t i) { return static_cast<int32_t>(i * 7919 % 100000); }
std::string s_of(int64_t i) { return "s" + std::to_string(i * 31 % 1000000); }
double d_of(int64_t i) {
  return static_cast<double>(static_cast<uint64_t>(i) * 2654435761ull % 1000003) / 1000003.0;
}

// Rows 0 .. rows-1 of t, committed in batches; a disk store is checkpointed after them.
void load(BenchSqlStore& ours, int64_t rows) {
  const TableMetadata table = ours.table("t");
  constexpr int64_t kBatch = 100000;
  for (int64_t start = 0; start < rows; start += kBatch) {
    KvTransaction txn = ours.store().begin(TxnMode::ReadWrite);
    TableStorage storage(txn, table);
    for (int64_t i = start; i < std::min(rows, start + kBatch); ++i) {
      auto id = TableStorage::next_row_id(txn, table.table_id);
      if (!id) fail(id.error().message());
      const std::vector<SqlValue> values{SqlValue::integer(static_cast<int32_t>(i)),
                                         SqlValue::integer(k_of(i)), SqlValue::text(s_of(i)),
                                         SqlValue::float64(d_of(i))};
      if (!storage.insert(*id, values)) fail("insert");
    }
    auto committed = txn.commit();
    if (!committed) fail(committed.error().message());
  }
  auto flushed = ours.store().checkpoint();
  if (!flushed) fail(flushed.error().message());
}

void load_sqlite(sqlite3* db, int64_t rows) {
  check(sqlite3_exec(db, "CREATE TABLE t (id INTEGER, k INTEGER, s TEXT, d DOUBLE); BEGIN;",
                     nullptr, nullptr, nullptr),
        db, "create");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr), db, "prep");
  for (int64_t i = 0; i < rows; ++i) {
    const std::string s = s_of(i);
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_int64(ins, 2, k_of(i));
    sqlite3_bind_text(ins, 3, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(ins, 4, d_of(i));
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = 1000000;
  int rounds = 3;
  std::string stores = "all", only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--store") == 0) stores = argv[i + 1];
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("row_scan_bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  struct Query {
    const char* name;
    const char* sql;
  };
  const std::vector<Query> queries = {
      {"every column", "SELECT id, k, s, d FROM t"},
      {"one column", "SELECT id FROM t"},
      {"filter+project", "SELECT id, s FROM t WHERE d < 0.1"},
      {"count(*)", "SELECT count(*) FROM t"},
  };
  std::printf("rows %lld, best of %d\n", static_cast<long long>(rows), rounds);
  for (const std::string store : {"memory", "disk"}) {
    if (stores != "all" && stores != store) continue;
    // One committed table, queried in a new transaction per statement.
    std::optional<BenchSqlStore> ours;
    sqlite3* db = nullptr;
    if (store == "memory") {
      ours.emplace();
      check(sqlite3_open(":memory:", &db), db, "open");
    } else {
      ours.emplace((dir / "ours").string());
      check(sqlite3_open((dir / "peer.sqlite").c_str(), &db), db, "open");
    }
    ours->create("CREATE TABLE t (id INTEGER, k INTEGER, s TEXT, d DOUBLE)");
    ours->commit();
    const double ours_load = seconds_of([&] { load(*ours, rows); });
    const double peer_load = seconds_of([&] { load_sqlite(db, rows); });
    std::printf("%-6s load: ours %.2f s, sqlite %.2f s\n", store.c_str(), ours_load, peer_load);
    std::fflush(stdout);
    for (const Query& q : queries) {
      if (!std::string(q.name).starts_with(only)) continue;
      for (const bool owned : {false, true}) {
        double ours_best = 1e30, peer_best = 1e30;
        size_t ours_rows = 0, peer_rows = 0;
        for (int r = 0; r < rounds; ++r) {
          ours_best = std::min(ours_best, seconds_of([&] {
                                 ours_rows = ours->query_in_new_transaction(q.sql, owned);
                               }));
          peer_best = std::min(peer_best, seconds_of([&] { peer_rows = sqlite_query(db, q.sql); }));
        }
        if (ours_rows != peer_rows) {
          fail(std::string(q.name) + ": " + std::to_string(ours_rows) + " rows, sqlite " +
               std::to_string(peer_rows));
        }
        std::printf("%-6s %-15s %-5s ours %8.1f ms   sqlite %8.1f ms   ratio %.2f   (%zu rows)\n",
                    store.c_str(), q.name, owned ? "owned" : "plain", ours_best * 1e3,
                    peer_best * 1e3, peer_best / ours_best, ours_rows);
      }
    }
    ours.reset();
    sqlite3_close(db);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
