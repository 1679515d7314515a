// A window query that is itself a correlated subquery, with subqueries outside its window calls
// that read the enclosing query: over random tables it answers as the same query written without
// the window (rank() OVER (ORDER BY y) as one more than the count of smaller y), for nested
// scalar, EXISTS, IN and ALL subqueries in the select list, QUALIFY and ORDER BY.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/executor/query/query_plan.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/storage/table_storage.h"
#include "sql/tests/evaluator/typed_builders.h"
#include "sql/tests/executor/query_test_db.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql::windowed_subquery_test {
namespace {

using eval_test::ty;
using TK = ResolvedType::Kind;

// a(x INTEGER) and b(y INTEGER NOT NULL in practice, w INTEGER), filled at random.
struct WindowedFixture : exec_testing::SqlQueryDb {
  TableMetadata a = add_table(1, "a", {column_metadata("x", ty(TK::Integer))});
  TableMetadata b = add_table(
      2, "b", {column_metadata("y", ty(TK::Integer)), column_metadata("w", ty(TK::Integer))});
};

// `RANK` in each text stands for the window call, or for its plain form.
struct WindowedPair {
  std::string text;
};

std::string with_rank(std::string text, const std::string& rank) {
  for (size_t at = text.find("RANK"); at != std::string::npos; at = text.find("RANK", at)) {
    text.replace(at, 4, rank);
    at += rank.size();
  }
  return text;
}

TEST(WindowedSubquery, AnswersAsTheQueryWithoutTheWindow) {
  const std::vector<WindowedPair> pairs = {
      {"SELECT x, (SELECT (SELECT a.x * 100 + b.w) + RANK FROM b ORDER BY y, w LIMIT 1) FROM a"},
      {"SELECT x, (SELECT (SELECT a.x * 100 + b.w) + RANK FROM b ORDER BY y DESC, w LIMIT 1 "
       "OFFSET 1) FROM a"},
      {"SELECT x, (SELECT CASE WHEN a.x IN (SELECT r.w FROM b AS r WHERE r.y >= b.y) THEN 1000 "
       "ELSE 0 END + RANK FROM b ORDER BY (SELECT abs(b.y - a.x)), y, w LIMIT 1) FROM a"},
      {"SELECT x, (SELECT b.w > ALL (SELECT r.w - (SELECT a.x) FROM b AS r WHERE r.y < b.y) "
       "FROM b ORDER BY y DESC, RANK LIMIT 1) FROM a"},
      {"SELECT x, (SELECT (SELECT (SELECT (SELECT a.x + m.y)) * 10 + RANK FROM b ORDER BY y, w "
       "LIMIT 1) FROM b AS m ORDER BY m.y DESC, m.w LIMIT 1) FROM a"},
  };
  const std::string window = "rank() OVER (ORDER BY y)";
  const std::string plain = "((SELECT count(*) FROM b AS c WHERE c.y < b.y) + 1)";
  // QUALIFY has no plain form with the same text: the count goes into WHERE.
  const std::string qualified =
      "SELECT x, EXISTS (SELECT 1 FROM b QUALIFY rank() OVER (ORDER BY y) = (SELECT a.x)) FROM a";
  const std::string filtered =
      "SELECT x, EXISTS (SELECT 1 FROM b WHERE (SELECT count(*) FROM b AS c WHERE c.y < b.y) + 1 "
      "= (SELECT a.x)) FROM a";
  std::mt19937 rng(46);
  for (int round = 0; round < 40; ++round) {
    WindowedFixture f;
    const auto maybe_null = [&](SqlValue v) { return rng() % 5 == 0 ? SqlValue() : v; };
    for (int r = 0, n = static_cast<int>(rng() % 6); r < n; ++r) {
      f.insert(f.a, {maybe_null(SqlValue::integer(static_cast<int32_t>(rng() % 5)))});
    }
    for (int r = 0, n = static_cast<int>(rng() % 7); r < n; ++r) {
      f.insert(f.b, {SqlValue::integer(static_cast<int32_t>(rng() % 6)),
                     maybe_null(SqlValue::integer(static_cast<int32_t>(rng() % 7)))});
    }
    for (const WindowedPair& p : pairs) {
      const std::string windowed = f.run(with_rank(p.text, window));
      EXPECT_EQ(windowed, f.run(with_rank(p.text, plain))) << "round " << round << ": " << p.text;
      EXPECT_EQ(windowed.find("error"), std::string::npos) << p.text << ": " << windowed;
    }
    EXPECT_EQ(f.run(qualified), f.run(filtered)) << "round " << round << ": " << qualified;
  }
}

}  // namespace
}  // namespace morvel::sql::windowed_subquery_test
