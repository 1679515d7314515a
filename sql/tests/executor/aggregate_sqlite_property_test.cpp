// GROUP BY queries over random tables against SQLite as the reference: the aggregates both
// engines have (COUNT, SUM, TOTAL, AVG, MIN, MAX, DISTINCT forms, GROUP_CONCAT and the JSON
// aggregates, HAVING), on tables small enough for the serial operator and large enough for the
// parallel one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/executor/query/aggregate/parallel_aggregate.h"
#include "sql/tests/executor/dml_test_support.h"
#include "sql/tests/executor/sqlite_reference.h"

namespace morvel::sql::aggregate_sqlite_tests {

using dml_testing::DmlRun;

using sqlite_testing::number_text;
using sqlite_testing::SqliteReference;

// Our rows in the reference's form: the harness writes BigInt(n) and Double(x) for those kinds.
std::string our_rows(DmlRun& run, const std::string& sql) {
  const std::string text = run.run(sql);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 7, "BigInt(") == 0) {
      const size_t end = text.find(')', i);
      out += text.substr(i + 7, end - i - 7);
      i = end + 1;
    } else if (text.compare(i, 7, "Double(") == 0) {
      const size_t end = text.find(')', i);
      out += number_text(std::stod(text.substr(i + 7, end - i - 7)));
      i = end + 1;
    } else if (text[i] == '\'') {
      const size_t end = text.find('\'', i + 1);  // our texts hold no quote
      out += text.substr(i, end - i + 1);
      i = end + 1;
    } else {
      out += text[i++];
    }
  }
  return out;
}

const char* const kQueries[] = {
    "SELECT k, count(*), count(v), sum(v), min(v), max(v), total(v), avg(v) FROM t GROUP BY k "
    "ORDER BY k NULLS FIRST",
    "SELECT count(*), sum(v), min(s), max(s), avg(v) FROM t",
    "SELECT k, count(DISTINCT v), sum(DISTINCT v), group_concat(s) FROM t GROUP BY k "
    "ORDER BY k NULLS FIRST",
    "SELECT k, group_concat(s, '-'), json_group_array(v) FROM t GROUP BY k HAVING count(*) > 2 "
    "ORDER BY k NULLS FIRST",
    "SELECT k, json_group_object(s, v) FROM t WHERE s IS NOT NULL GROUP BY k "
    "ORDER BY k NULLS FIRST",
    "SELECT m, count(*), min(k), max(k) FROM (SELECT v % 7 AS m, k FROM t WHERE v IS NOT NULL) "
    "AS x GROUP BY m HAVING sum(k) > 0 ORDER BY m",
};

TEST(AggregateSqliteProperty, random_tables_agree_with_sqlite) {
  std::mt19937 rng(17);
  // The last size twice: serially, then on the parallel path (only taken where asked for).
  for (const size_t size : {0, 1, 37, 900, 24000, 24001}) {
    override_aggregate_worker_count(size == 24001 ? std::optional<size_t>(4) : std::nullopt);
    DmlRun ours;
    SqliteReference peer;
    const std::string create =
        "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, s TEXT)";
    ours.ok(create);
    ASSERT_TRUE(peer.exec(create));
    const int keys = 1 + static_cast<int>(rng() % 50);
    size_t done = 0;
    while (done < size) {
      std::string sql = "INSERT INTO t VALUES ";
      for (size_t i = 0; i < 500 && done < size; ++i, ++done) {
        auto maybe = [&](std::string v) { return rng() % 8 == 0 ? std::string("NULL") : v; };
        if (i) sql += ", ";
        sql += fmt::format("({}, {}, {}, {})", done, maybe(std::to_string(rng() % keys)),
                           maybe(std::to_string(static_cast<int>(rng() % 2001) - 1000)),
                           maybe(fmt::format("'w{}'", rng() % 300)));
      }
      ASSERT_NE(ours.run(sql).rfind("rows", 0), std::string::npos) << sql.substr(0, 200);
      ASSERT_TRUE(peer.exec(sql));
    }
    for (const char* q : kQueries) {
      EXPECT_EQ(our_rows(ours, q), peer.rows(q)) << size << " rows: " << q;
    }
  }
  override_aggregate_worker_count(std::nullopt);
}

}  // namespace morvel::sql::aggregate_sqlite_tests
