// Plan-side benchmarks, each beside what a user would otherwise reach for, in the same run.
//   --suite inspect   rows handed out per second by MaterializedRows over 1,000,000 one-value
//                     rows, against SQLite (C API) stepping a recursive CTE that yields as many
//                     rows; prints ratio_vs_sqlite= (ours over SQLite's).
// Usage: plan_bench --suite inspect [--rows N] [--repeat R]. Best of R runs per side.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/query/materialized_rows.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvel::sql::MaterializedRows;
using morvel::sql::Row;
using morvel::sql::SqlValue;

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
  MaterializedRows source({}, std::move(data));
  const auto start = Clock::now();
  uint64_t n = 0;
  for (;;) {
    auto next = source.next_row();
    if (!next || !next->has_value()) break;
    checksum += (*next)->values[0].get<morvel::sql::SqlValueKind::BigInt>();
    ++n;
  }
  const double s = seconds_since(start);
  if (n != rows) std::abort();
  return static_cast<double>(n) / s;
}

double sqlite_rows_per_second(uint64_t rows, int64_t& checksum) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  const std::string sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT " +
                          std::to_string(rows) + ") SELECT x FROM c";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  const auto start = Clock::now();
  uint64_t n = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    checksum += sqlite3_column_int64(stmt, 0);
    ++n;
  }
  const double s = seconds_since(start);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (n != rows) std::abort();
  return static_cast<double>(n) / s;
}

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

}  // namespace

int main(int argc, char** argv) {
  std::string_view suite;
  uint64_t rows = 1000000;
  int repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--suite") {
      suite = argv[i + 1];
    } else if (flag == "--rows") {
      rows = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--repeat") {
      repeat = std::atoi(argv[i + 1]);
    }
  }
  if (suite == "inspect" && rows > 0 && repeat > 0) return run_inspect(rows, repeat);
  std::fputs("usage: plan_bench --suite inspect [--rows N] [--repeat R]\n", stderr);
  return 2;
}
