// ORDER BY ... LIMIT [OFFSET] through the query plan: the sort keeps only the rows the limit can
// pass, so it runs under a memory limit the full sort would exceed, and gives the full sort's
// rows in the full sort's order (ties in row order).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "sql/executor/query/query_plan.h"
#include "sql/executor/query/sorted_rows.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/storage/table_storage.h"
#include "sql/tests/evaluator/typed_builders.h"
#include "sql/tests/executor/query_test_db.h"
#include "sql/values/relational_keys.h"
#include "sql/values/row_codec.h"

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

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return {text};  // an error has no line break
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// t(a INTEGER, b TEXT, c DOUBLE, id INTEGER) of random rows: few distinct keys, so ties are
// many, and NULLs in every key column.
struct RandomSortDb : exec_testing::SqlQueryDb {
  TableMetadata t;
  explicit RandomSortDb(int rows) {
    using RK = ResolvedType::Kind;
    t = add_table(1, "t",
                  {column_metadata("a", ResolvedType::simple(RK::Integer)),
                   column_metadata("b", ResolvedType::simple(RK::Text)),
                   column_metadata("c", ResolvedType::simple(RK::Double)),
                   column_metadata("id", ResolvedType::simple(RK::Integer))});
    std::mt19937 rng(41);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const double doubles[] = {-1.5, 0.0, 2.25, 1e300, -7.0};
    for (int i = 0; i < rows; ++i) {
      insert(t, {pick(8) == 0 ? SqlValue::null() : SqlValue::integer(pick(6)),
                 pick(8) == 0 ? SqlValue::null() : SqlValue::text(fmt::format("x{}", pick(4))),
                 pick(10) == 0 ? SqlValue::null() : SqlValue::float64(doubles[pick(5)]),
                 SqlValue::integer(i)});
    }
  }
};

// The bounded sort drops rows on their keys before the scan decodes the rest of them: every
// limit, offset and WITH TIES over random keys (directions, NULL placement, a filter below) gives
// the slice of the full sort, ties in row order.
TEST(SortLimit, bounded_sorts_over_random_rows_give_the_full_sorts_slices) {
  RandomSortDb db(1500);
  std::mt19937 rng(7);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* columns[] = {"a", "b", "c"};
  const char* directions[] = {"", " DESC", " NULLS FIRST", " DESC NULLS LAST", " ASC NULLS LAST"};
  const char* filters[] = {"", " WHERE id % 3 <> 0", " WHERE a IS NOT NULL OR c > 0"};
  const size_t limits[] = {0, 1, 3, 10, 64, 400, 2000};
  const size_t offsets[] = {0, 1, 7, 250, 1600};
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<std::string> keys(columns, columns + 3);
    std::shuffle(keys.begin(), keys.end(), rng);
    keys.resize(1 + pick(3));
    std::string order, key_list;
    for (const std::string& k : keys) {
      order += (order.empty() ? "" : ", ") + k + directions[pick(5)];
      key_list += (key_list.empty() ? "" : ", ") + k;
    }
    const std::string from = std::string(" FROM t") + filters[pick(3)] + " ORDER BY " + order;
    const std::vector<std::string> full = lines_of(db.run("SELECT a, b, c, id" + from));
    const std::vector<std::string> full_keys = lines_of(db.run("SELECT " + key_list + from));
    ASSERT_EQ(full.size(), full_keys.size()) << from;
    for (int q = 0; q < 4; ++q) {
      const size_t limit = limits[pick(7)], offset = offsets[pick(5)];
      const std::string sql =
          fmt::format("SELECT a, b, c, id{} LIMIT {} OFFSET {}", from, limit, offset);
      EXPECT_EQ(lines_of(db.run(sql)), slice(full, offset, limit)) << sql;
      // WITH TIES: the slice and every later row whose keys equal its last row's.
      size_t end = std::min(full.size(), offset + limit);
      if (limit > 0 && end > offset) {
        while (end < full.size() && full_keys[end] == full_keys[end - 1]) ++end;
      } else {
        end = std::min(end, offset);
      }
      const std::vector<std::string> ties =
          offset < end
              ? std::vector<std::string>(full.begin() + static_cast<std::ptrdiff_t>(offset),
                                         full.begin() + static_cast<std::ptrdiff_t>(end))
              : std::vector<std::string>{};
      const std::string tied = fmt::format(
          "SELECT a, b, c, id{} OFFSET {} ROWS FETCH FIRST {} ROWS WITH TIES", from, offset, limit);
      EXPECT_EQ(lines_of(db.run(tied)), ties) << tied;
    }
  }
}

// A row dropped on its key is still read whole: damaged bytes in a column the sort never keeps
// fail the bounded sort as they fail the full one.
TEST(SortLimit, a_row_dropped_on_its_key_still_fails_on_damaged_bytes) {
  RandomSortDb db(3000);  // past the bounded sort's first trim, which sets its cutoff
  ASSERT_EQ(lines_of(db.run("SELECT a, b, id FROM t ORDER BY a")).size(), 3000u);
  // Last in row order and last by a, so the cutoff is set when the scan reaches it; b is not
  // valid UTF-8.
  auto bytes = encode_row(std::vector<SqlValue>{SqlValue::integer(99), SqlValue::text("zz"),
                                                SqlValue::float64(1.0), SqlValue::integer(3000)});
  ASSERT_TRUE(bytes);
  const auto at = std::search(bytes->begin(), bytes->end(), std::begin("zz"), std::begin("zz") + 2);
  ASSERT_NE(at, bytes->end());
  at[0] = 0xff;
  at[1] = 0xfe;
  ASSERT_TRUE(db.txn.put(encode_row_key(db.t.table_id, 1000), *bytes));
  const std::string error = db.run("SELECT a, b, id FROM t ORDER BY a");
  ASSERT_EQ(error.rfind("error: ", 0), 0u) << error;
  for (const char* sql : {"SELECT a, b, id FROM t ORDER BY a LIMIT 1",
                          "SELECT a, b, id FROM t ORDER BY a LIMIT 5 OFFSET 2",
                          "SELECT a, b, id FROM t WHERE id >= 0 ORDER BY a LIMIT 1",
                          "SELECT a, b, id FROM t ORDER BY a FETCH FIRST 1 ROW WITH TIES"}) {
    EXPECT_EQ(db.run(sql), error) << sql;
  }
}

}  // namespace sort_limit_test
}  // namespace morvel::sql
