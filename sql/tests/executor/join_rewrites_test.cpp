// The join rewrites (conjuncts moved down, inner-join chains joined in a chosen order) against
// the written plan: random comma joins, JOIN ... ON chains, outer joins, subqueries and
// correlated references over small random tables give the same rows in the same order, or the
// same error, with the rewrites on and off.
#include "sql/planner/optimizer/join_rewrites.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/testing/test_support.h"
#include "sql/executor/query/query_plan.h"
#include "sql/executor/select/execute_select.h"
#include "sql/planner/inspect/plan_references.h"
#include "sql/tests/executor/query_test_db.h"
#include "sql/tests/executor/rows_text.h"

namespace morvel::sql {
namespace join_rewrites_test {

using TK = ResolvedType::Kind;

// Tables t0 .. t3, each (a<n> INTEGER, b<n> INTEGER, c<n> TEXT), filled at random.
struct ChainDb : exec_testing::SqlQueryDb {
  std::vector<TableMetadata> tables;

  explicit ChainDb(std::mt19937& rng) {
    for (uint32_t t = 0; t < 4; ++t) {
      const std::string n = std::to_string(t);
      tables.push_back(add_table(t + 1, "t" + n,
                                 {column_metadata("a" + n, ResolvedType::simple(TK::Integer)),
                                  column_metadata("b" + n, ResolvedType::simple(TK::Integer)),
                                  column_metadata("c" + n, ResolvedType::simple(TK::Text))}));
      for (int r = 0, count = static_cast<int>(rng() % 12); r < count; ++r) {
        auto maybe = [&](SqlValue v) { return rng() % 7 == 0 ? SqlValue() : v; };
        insert(tables.back(),
               {maybe(SqlValue::integer(static_cast<int32_t>(rng() % 5))),
                maybe(SqlValue::integer(static_cast<int32_t>(rng() % 4))),
                maybe(SqlValue::text(std::string(1, static_cast<char>('p' + rng() % 3))))});
      }
    }
  }

  // The rows of `sql` as execute_select runs it (the rewrites applied when they are on).
  std::string select(const std::string& sql) {
    auto parsed = parse_sql(sql);
    EXPECT_TRUE(parsed && parsed->size() == 1) << sql;
    const Planner planner{PlannerCatalog(catalog)};
    auto plan = plan_statement(planner, parsed->front());
    if (!plan) return "plan error: " + plan.error().message();
    auto result = execute_select(std::move(*plan), ctx);
    if (!result) return "error: " + result.error().message();
    std::string out;
    for (const auto& row : result->as<ExecutionResult::Query>()->result.rows) {
      for (const SqlValue& v : row) out += debug_text(v) + " ";
      out += "\n";
    }
    return out;
  }

  std::string explain(const std::string& sql) {
    auto parsed = parse_sql(sql);
    const Planner planner{PlannerCatalog(catalog)};
    auto plan = plan_statement(planner, parsed->front());
    EXPECT_TRUE(plan) << sql;
    rewrite_joins(*plan, table_width_in(ctx), table_rows_in(ctx));
    show_join_order(*plan);
    std::string out;
    explain_plan_lines(*plan, 0, out);
    return out;
  }
};

// A random conjunct over the tables in `from` (their numbers).
std::string random_conjunct(std::mt19937& rng, const std::vector<int>& from) {
  auto column = [&] {
    const std::string t = std::to_string(from[rng() % from.size()]);
    return std::string(1, "ab"[rng() % 2]) + t;
  };
  switch (rng() % 9) {
    case 0:
    case 1:
    case 2:
      return column() + " = " + column();
    case 3:
      return column() + " < " + std::to_string(rng() % 5);
    case 4:
      return column() + " IS NOT NULL";
    case 5:
      return "(" + column() + " = " + column() + " OR " + column() + " > 2)";
    case 6:
      return "c" + std::to_string(from[rng() % from.size()]) + " <> 'q'";
    case 7:
      // A subquery, correlated or not, stays where it is written.
      return column() + " IN (SELECT a3 FROM t3 WHERE b3 <> " + column() + ")";
    default:
      return column() + " + " + column() + " = " + std::to_string(rng() % 6);
  }
}

std::string random_query(std::mt19937& rng) {
  std::vector<int> from;
  for (int n = 2 + static_cast<int>(rng() % 4); n > 0; --n) {
    from.push_back(static_cast<int>(rng() % 4));
  }
  // Repeated tables need names of their own; every FROM item is aliased by its position.
  std::string sql = "SELECT * FROM ";
  std::vector<int> numbers;
  const int shape = static_cast<int>(rng() % 7);
  // Shape 1 joins every item with JOIN ... ON; shape 2 starts with a LEFT JOIN, then commas;
  // shape 5 ends with a JOIN ... ON after commas (which binds tighter than they do).
  for (size_t i = 0; i < from.size(); ++i) {
    numbers.push_back(from[i]);
    const bool on =
        i > 0 && (shape == 1 || (shape == 2 && i == 1) || (shape == 5 && i + 1 == from.size()));
    if (i > 0) sql += on ? (shape == 2 ? " LEFT JOIN " : " JOIN ") : ", ";
    sql += "t" + std::to_string(from[i]);
    if (on) sql += " ON " + random_conjunct(rng, {from[i - 1], from[i]});
  }
  // The columns of a table listed twice are ambiguous, so each query names a table once.
  std::vector<int> seen;
  for (int t : from) {
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) return "";
    seen.push_back(t);
  }
  const int conjuncts = static_cast<int>(rng() % 5);
  for (int c = 0; c < conjuncts; ++c) {
    sql += (c == 0 ? " WHERE " : " AND ") + random_conjunct(rng, numbers);
  }
  if (shape == 3) sql = "SELECT count(*), min(a0) FROM (" + sql + ") AS s";
  // An aggregate straight over the join that reads none of its columns.
  if (shape == 6) sql.replace(0, std::string("SELECT *").size(), "SELECT count(*)");
  const unsigned aggregates = rng() % 3;
  if (shape == 4 && aggregates == 2) {
    // Groups over the join, which come out in no fixed order: the chain need not restore it.
    const std::string t = std::to_string(from[rng() % from.size()]);
    const std::string u = std::to_string(from[rng() % from.size()]);
    sql.replace(0, std::string("SELECT *").size(),
                "SELECT c" + t + ", count(*), sum(a" + u + "), min(b" + u + "), max(a" + t +
                    "), count(c" + u + ")");
    sql += " GROUP BY c" + t;
  } else if (shape == 4 && aggregates == 1) {
    // Aggregates that read the rows in no particular order, so the chain need not restore it.
    const std::string t = std::to_string(from[rng() % from.size()]);
    const std::string u = std::to_string(from[rng() % from.size()]);
    sql.replace(0, std::string("SELECT *").size(),
                "SELECT count(*), sum(a" + t + " * b" + u + " - 1), min(b" + u + "), max(a" + t +
                    " + a" + u + "), count(c" + t + ")");
  } else if (shape == 4) {
    // An aggregate straight over the join, reading a few of its columns.
    const std::string t = std::to_string(from[rng() % from.size()]);
    const std::string u = std::to_string(from[rng() % from.size()]);
    sql.replace(0, std::string("SELECT *").size(),
                "SELECT count(*), min(c" + t + "), sum(a" + u + ") FILTER (WHERE b" + t + " > 0)");
  }
  return sql;
}

TEST(JoinRewrites, rewritten_plans_give_the_written_plans_rows_in_order) {
  testutil::SwitchOnAtExit restore{set_plan_rewrites_enabled};
  std::mt19937 rng(72);
  size_t compared = 0;
  size_t nonempty = 0;
  for (int round = 0; round < 30; ++round) {
    ChainDb db(rng);
    for (int q = 0; q < 40; ++q) {
      const std::string sql = random_query(rng);
      if (sql.empty()) continue;
      // Groups are compared as a multiset.
      const auto run = [&] {
        const std::string out = db.select(sql);
        return sql.find("GROUP BY") == std::string::npos ? out : exec_testing::sorted_lines(out);
      };
      set_plan_rewrites_enabled(false);
      const std::string written = run();
      set_plan_rewrites_enabled(true);
      const std::string rewritten = run();
      ASSERT_EQ(rewritten, written) << sql;
      ++compared;
      nonempty += !written.empty() && !written.starts_with("error");
    }
  }
  EXPECT_GT(compared, 300u);
  EXPECT_GT(nonempty, 150u);
}

// A chain streams the input it joins first (f, the largest): straight under an aggregate with f
// written first, its rows are made as they are pulled; otherwise only f's rows that join are
// kept. Both give the answer and the first error of the chain that collects f (query shortcuts
// off): f's 3,000 rows span three batches, and an error met in an early batch at a later step
// gives way to one of an earlier step (or of f itself) in a later batch.
TEST(JoinRewrites, chain_streaming_its_largest_input_gives_the_collected_chains_answer) {
  testutil::SwitchOnAtExit restore{set_query_shortcuts_enabled};
  std::mt19937 rng(5);
  ChainDb db(rng);
  auto table = [&](uint32_t id, const std::string& name) {
    return db.add_table(id, name,
                        {column_metadata(name + "a", ResolvedType::simple(TK::Integer)),
                         column_metadata(name + "b", ResolvedType::simple(TK::Integer)),
                         column_metadata(name + "c", ResolvedType::simple(TK::Text))});
  };
  const TableMetadata f = table(10, "f");
  const TableMetadata g = table(11, "g");
  const TableMetadata h = table(12, "h");
  auto row = [](int a, int b, const std::string& c) {
    return std::vector<SqlValue>{SqlValue::integer(a), SqlValue::integer(b), SqlValue::text(c)};
  };
  for (int i = 0; i < 3000; ++i) db.insert(f, row(i % 1500, i % 7, std::string(1, 'k' + i % 3)));
  // Two g rows or three join each f row they join; g's b is 0 only where it joins f's rows 1443
  // and 2943, h's c is no integer only where it joins f's first rows.
  for (int i = 0; i < 40; ++i) {
    db.insert(g, row(i == 39 ? 1443 : i % 19 * 37, i == 39 ? 0 : 1 + i % 3, std::to_string(i)));
  }
  for (int i = 0; i < 30; ++i) db.insert(h, row(i % 4, i, i == 0 ? "x" : std::to_string(i)));
  struct Case {
    std::string where;
    std::string expected;  // the error text, or empty for rows
  };

  const Case cases[] = {
      {"fa = ga AND gb = ha", ""},
      {"fa = ga AND gb = hb AND fb <> hb", ""},
      {"fa = ga AND ga % 4 = ha AND fb < gb + hb", ""},
      // Joined f, g, h: the written order h before g differs from the order joined.
      {"fa = ga AND ha = gb % 4", ""},
      {"fa = ga AND ga = ha * 37", ""},
      // The division fails at the step joining g, in the last batch; the cast at the step
      // joining h, in the first.
      {"fa = ga AND ga % 4 = ha AND fb / gb >= 0 AND CAST(hc AS INTEGER) >= fb",
       "division by zero"},
      {"fa = ga AND ga % 4 = ha AND CAST(hc AS INTEGER) >= fb", "cannot cast"},
      // f's own filter fails on its rows 1499 and 2999.
      {"fa = ga AND ga % 4 = ha AND 10 / (fa - 1499) >= -10 AND CAST(hc AS INTEGER) >= fb",
       "division by zero"},
      {"fa = ga AND ha = 99", ""},
  };
  // The first list reads the rows in order (string_agg); the second in none, so f streams
  // even when written last.
  size_t nonempty = 0;
  // The tables' sizes are not known to the planner here: h and g are filtered to be smaller.
  // The third groups, its groups compared as a multiset.
  const std::pair<const char*, const char*> lists[] = {
      {"SELECT count(*), sum(fb + hb), min(gc), max(fa), string_agg(fc || hc || gc, '')", ""},
      {"SELECT count(*), sum(fb * hb - ga), min(hb), max(fa + gb), bit_or(fb)", ""},
      {"SELECT fc, count(*), sum(hb), min(ga), max(fa), count(gc)", " GROUP BY fc"},
  };
  for (const auto& [aggregates, grouping] : lists)
    for (const char* from :
         {" FROM f, h, g WHERE ", " FROM h, g, f WHERE hb >= 0 AND gb >= 0 AND "}) {
      for (const Case& c : cases) {
        const std::string straight = std::string(aggregates) + from + c.where + grouping;
        const std::string derived =
            std::string(aggregates) + " FROM (SELECT *" + from + c.where + ") AS s" + grouping;
        const auto select = [&](const std::string& sql) {
          return *grouping ? exec_testing::sorted_lines(db.select(sql)) : db.select(sql);
        };
        set_query_shortcuts_enabled(false);
        const std::string collected = select(straight);
        set_query_shortcuts_enabled(true);
        EXPECT_EQ(select(straight), collected) << from << c.where;
        EXPECT_EQ(select(derived), collected) << from << c.where;
        if (c.expected.empty()) {
          EXPECT_FALSE(collected.starts_with("error")) << c.where << ": " << collected;
          nonempty += !collected.starts_with("1 ");
        } else {
          EXPECT_NE(collected.find(c.expected), std::string::npos) << c.where << ": " << collected;
        }
      }
    }
  EXPECT_GE(nonempty, 16u);
}

// A star chain streaming its largest input (f) into the aggregate as column batches, against
// the aggregate pulling the chain's rows and against the chain collecting f (query shortcuts
// off): BIGINT keys past 2^53 (probes that need `=`), INTEGER keys probing BIGINT ones, NULLs,
// values of other kinds than their column's, keys repeated on the joined sides (1,500 f rows
// joining to more than a batch of rows), and the written order led by f or by a joined side.
TEST(JoinRewrites, star_chain_batches_aggregate_as_its_rows_do) {
  std::mt19937 rng(83);
  const int64_t big = int64_t{1} << 53;
  size_t answered = 0, failed = 0;
  for (int round = 0; round < 4; ++round) {
    ChainDb db(rng);
    auto table = [&](uint32_t id, const std::string& name) {
      return db.add_table(id, name,
                          {column_metadata(name + "a", ResolvedType::simple(TK::BigInt)),
                           column_metadata(name + "b", ResolvedType::simple(TK::Integer)),
                           column_metadata(name + "c", ResolvedType::simple(TK::Integer))});
    };
    const TableMetadata f = table(10, "f");
    const TableMetadata g = table(11, "g");
    const TableMetadata h = table(12, "h");
    const bool odd = round % 2 == 1;  // other kinds in the INTEGER columns
    auto key = [&](int64_t high) {
      const int64_t n = static_cast<int64_t>(rng() % 30) + (rng() % 3 == 0 ? high : 0);
      return rng() % 11 == 0 ? SqlValue() : SqlValue::big_int(n);
    };
    auto small = [&]() -> SqlValue {
      if (rng() % 13 == 0) return SqlValue();
      if (odd && rng() % 997 == 0) return SqlValue::text("x");
      if (odd && rng() % 89 == 0) return SqlValue::big_int(static_cast<int64_t>(rng() % 9));
      return SqlValue::integer(static_cast<int32_t>(rng() % 30));
    };
    for (int r = 0; r < 1500; ++r) db.insert(f, {key(big - 6), small(), small()});
    for (const TableMetadata* t : {&g, &h}) {
      for (int r = 0; r < 40; ++r) db.insert(*t, {key(big - 29), small(), small()});
    }
    // A dimension of unique INTEGER ids (a few NULL), which f's INTEGER columns probe.
    const TableMetadata u =
        db.add_table(13, "u",
                     {column_metadata("ua", ResolvedType::simple(TK::Integer)),
                      column_metadata("ub", ResolvedType::simple(TK::Integer)),
                      column_metadata("uc", ResolvedType::simple(TK::Integer))});
    for (int r = 0; r < 28; ++r) {
      db.insert(u, {r % 9 == 4 ? SqlValue() : SqlValue::integer(r), small(), small()});
    }
    for (const char* sql : {
             "SELECT count(*), sum(fb + gb), max(hc), min(ga) FROM f, g, h WHERE fa = ga AND "
             "fc = ha",
             "SELECT count(*), sum(hb * fb), max(fa) FROM g, f, h WHERE fa = ga AND ha = fb AND "
             "gb < 20",
             "SELECT fc, count(*), sum(fb), max(gc) FROM g, f, h WHERE fa = ga AND fc = hc GROUP "
             "BY fc",
             // Grouped by a text column picked where f's BIGINT column stands in the chain row.
             "SELECT c0, count(*), sum(fb) FROM f, g, t0 WHERE fa = ga AND fb = a0 GROUP BY c0",
             // Steps over unique ids, alone and beside a step over repeated keys.
             "SELECT count(*), sum(fb + x.ub), max(y.uc), min(fc) FROM f, u AS x, u AS y WHERE "
             "fb = x.ua AND fc = y.ua",
             "SELECT count(*), sum(ub * gb), max(fa) FROM f, u, g WHERE fc = ua AND fa = ga",
         }) {
      const auto [batched, rows, collected] =
          exec_testing::run_three_roads([&] { return db.select(sql); });
      ASSERT_EQ(batched, collected) << "round " << round << ": " << sql;
      ASSERT_EQ(rows, collected) << "round " << round << ": " << sql;
      (collected.starts_with("error") ? failed : answered) += 1;
    }
  }
  EXPECT_GE(answered, 6u);
  EXPECT_GE(failed, 1u);
}

// Where each conjunct runs once moved: the one-table conjuncts in a filter straight over their
// scan, the others in the lowest inner join that sees their columns; what must stay (a subquery,
// random(), an outer join's inside) stays.
TEST(JoinRewrites, explain_shows_each_conjunct_where_it_runs) {
  std::mt19937 rng(1);
  ChainDb db(rng);
  struct Case {
    const char* sql;
    const char* plan;
  };
  const Case cases[] = {
      {"SELECT * FROM t0, t1, t2 WHERE a0 = a1 AND b1 = b2 AND a0 = 3",
       "Project\n  Join\n    Join\n      Scan table=t1\n      Filter table=t0\n        Scan "
       "table=t0\n    Scan table=t2\n"},
      {"SELECT * FROM t0 JOIN t1 ON a0 = a1 AND b1 > 2",
       "Project\n  Join\n    Scan table=t0\n    Filter table=t1\n      Scan table=t1\n"},
      {"SELECT * FROM t0, t1 WHERE a0 = a1 AND random() < 2",
       "Project\n  Filter\n    Join\n      Scan table=t0\n      Scan table=t1\n"},
      {"SELECT * FROM t0, t1 WHERE a0 IN (SELECT a2 FROM t2) AND b1 = 1",
       "Project\n  Filter\n    Join\n      Scan table=t0\n      Filter table=t1\n        Scan "
       "table=t1\n"},
      {"SELECT * FROM t0 LEFT JOIN t1 ON a0 = a1 AND b1 = 2 WHERE b0 = 1",
       "Project\n  Filter\n    Join\n      Scan table=t0\n      Scan table=t1\n"},
      // Two inputs are joined right input first when it is estimated more than twice the
      // left's size (the left is built over, the right's rows probe it).
      {"SELECT * FROM t0, t1 WHERE a0 = a1 AND a0 = 3",
       "Project\n  Join\n    Scan table=t1\n    Filter table=t0\n      Scan table=t0\n"},
      {"SELECT * FROM t0, t1 WHERE a0 = a1 AND b0 <> 3",
       "Project\n  Join\n    Filter table=t0\n      Scan table=t0\n    Scan table=t1\n"},
      // A chain of three inputs or more shows the order it is joined in: the largest input
      // first (an unfiltered one, the first written of equals), then always the smallest one an
      // equality joins to those before.
      {"SELECT * FROM t1, t2, t0 WHERE a0 = a1 AND b1 = b2 AND a0 = 3",
       "Project\n  Join\n    Join\n      Scan table=t1\n      Filter table=t0\n        Scan "
       "table=t0\n    Scan table=t2\n"},
      {"SELECT count(*) FROM t2 JOIN t1 ON b1 = b2 JOIN t0 ON a0 = a1 AND b0 < 1 AND a0 = 2",
       "Aggregate\n  Join\n    Join\n      Scan table=t2\n      Scan table=t1\n    Filter "
       "table=t0\n      Scan table=t0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.explain(c.sql), c.plan) << c.sql;
}

}  // namespace join_rewrites_test
}  // namespace morvel::sql
