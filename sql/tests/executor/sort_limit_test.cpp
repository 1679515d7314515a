// ORDER BY ... LIMIT [OFFSET] through the query plan: the sort keeps only the rows the limit can
// pass, so it runs under a memory limit the full sort would exceed, and gives the full sort's
// rows in the full sort's order (ties in row order).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sql/executor/query/query_plan.h"
#include "sql/executor/query/sorted_rows.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/storage/table_storage.h"
#include "sql/tests/evaluator/typed_builders.h"
#include "sql/tests/executor/query_test_db.h"

namespace morvel::sql {
namespace sort_limit_test {

constexpr int kRows = 3000;

// t(a INTEGER, b INTEGER, c TEXT) with a in 0..12 (NULL every 11th row), b = row, c = 'c' || b.
struct SortLimitFixture : exec_testing::QueryTestDb {
  SortLimitFixture() {
    TableMetadata table;
    table.table_id = 1;
    table.name = "t";
    using RK = ResolvedType::Kind;
    table.columns = {column_metadata("a", eval_test::ty(RK::Integer)),
                     column_metadata("b", eval_test::ty(RK::Integer)),
                     column_metadata("c", eval_test::ty(RK::Text))};
    EXPECT_TRUE(catalog.add_table(table));
    TableStorage storage(txn, table);
    for (int i = 0; i < kRows; ++i) {
      std::vector<SqlValue> row{i % 11 == 0 ? SqlValue::null() : SqlValue::integer(i * 7 % 13),
                                SqlValue::integer(i), SqlValue::text(fmt::format("c{}", i))};
      EXPECT_TRUE(storage.insert(static_cast<uint64_t>(i) + 1, row));
    }
  }

  // The result rows as text, or the error text.
  std::vector<std::string> run(const std::string& sql, uint64_t memory_limit) {
    auto parsed = parse_sql(sql);
    EXPECT_TRUE(parsed && parsed->size() == 1) << sql;
    const Planner planner{PlannerCatalog(catalog)};
    auto plan = plan_statement(planner, parsed->front());
    EXPECT_TRUE(plan) << sql << ": " << (plan ? "" : plan.error().message());
    SortOptions sort;
    sort.memory_limit = memory_limit;
    const QueryContext ctx{context, catalog, sort};
    const WorkingTables none;
    auto r = execute_query(std::move(*plan), ctx, nullptr, none);
    if (!r) return {r.error().message()};
    std::vector<std::string> out;
    for (const auto& row : r->rows) {
      std::string line;
      for (const SqlValue& v : row) line += eval_test::show(v) + " ";
      out.push_back(line);
    }
    return out;
  }
};

std::vector<std::string> slice(const std::vector<std::string>& rows, size_t offset, size_t limit) {
  if (offset >= rows.size()) return {};
  const size_t end = std::min(rows.size(), offset + std::min(limit, rows.size()));
  return {rows.begin() + static_cast<std::ptrdiff_t>(offset),
          rows.begin() + static_cast<std::ptrdiff_t>(end)};
}

TEST(SortLimit, limited_sort_under_a_small_memory_limit_gives_the_full_sorts_rows) {
  SortLimitFixture f;
  constexpr uint64_t kSmall = 64 << 10;  // far below the 3,000 rows; no spill directory
  const uint64_t kLarge = kDefaultSortMemoryLimit;
  const char* orders[] = {"a, b DESC", "a DESC NULLS FIRST", "c DESC", "a NULLS FIRST"};
  struct Window {
    size_t limit, offset;
    bool fits;  // the kept rows fit in the small limit
  };
  const Window windows[] = {{0, 0, true},   {1, 0, true},     {10, 0, true},     {5, 3, true},
                            {20, 60, true}, {2000, 0, false}, {10, 2990, false}, {10, 5000, false}};
  for (const char* order : orders) {
    const std::string base = fmt::format("SELECT a, b, c FROM t ORDER BY {}", order);
    const std::vector<std::string> full = f.run(base, kLarge);
    ASSERT_EQ(full.size(), size_t{kRows}) << full.front();
    ASSERT_EQ(f.run(base, kSmall).size(), 1u) << "the full sort must not fit";
    for (const Window& w : windows) {
      const std::string sql = fmt::format("{} LIMIT {} OFFSET {}", base, w.limit, w.offset);
      const std::vector<std::string> got = f.run(sql, kSmall);
      if (w.fits) {
        EXPECT_EQ(got, slice(full, w.offset, w.limit)) << sql;
      } else {
        ASSERT_EQ(got.size(), 1u) << sql;
        EXPECT_EQ(got[0].rfind("resource exhausted: query memory limit exceeded: ", 0), 0u) << sql;
      }
      EXPECT_EQ(f.run(sql, kLarge), slice(full, w.offset, w.limit)) << sql;
    }
  }
  // WITH TIES keeps the first rows and their ties only: the full sort's tie group, which fits
  // where the full sort does not.
  const std::vector<std::string> by_a = f.run("SELECT a, b, c FROM t ORDER BY a", kLarge);
  const size_t zeros =
      static_cast<size_t>(std::count_if(by_a.begin(), by_a.end(), [](const std::string& r) {
        return r.starts_with(eval_test::show(SqlValue::integer(0)) + " ");
      }));
  for (const uint64_t limit : {kLarge, kSmall}) {
    EXPECT_EQ(f.run("SELECT a, b, c FROM t ORDER BY a FETCH FIRST 2 ROWS WITH TIES", limit),
              slice(by_a, 0, zeros));
    EXPECT_EQ(
        f.run("SELECT a, b, c FROM t ORDER BY a OFFSET 5 ROWS FETCH FIRST 1 ROW WITH TIES", limit),
        slice(by_a, 5, zeros - 5));
  }
}

}  // namespace sort_limit_test
}  // namespace morvel::sql
