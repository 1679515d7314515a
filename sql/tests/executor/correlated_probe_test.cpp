// Correlated subqueries that filter a table by `inner column = outer column` read the table once
// per operator and probe its rows by key: against the scan per outer row, over random tables
// with NULL keys, repeated keys, Integer and BigInt keys and text keys, the rows and error texts
// must agree for every subquery form and for plans the probe declines.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/testing/test_support.h"
#include "sql/executor/query/query_plan.h"
#include "sql/executor/query/subquery_probe.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/storage/table_storage.h"
#include "sql/tests/executor/query_test_db.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql {
namespace {

using TK = ResolvedType::Kind;

// o(id INTEGER, k INTEGER, t TEXT) and i(k INTEGER, b BIGINT, w INTEGER, s TEXT), filled at
// random; one open transaction.
struct ProbeFixture : exec_testing::OuterInnerDb {
  ProbeFixture()
      : OuterInnerDb({{"id", TK::Integer}, {"k", TK::Integer}, {"t", TK::Text}},
                     {{"k", TK::Integer}, {"b", TK::BigInt}, {"w", TK::Integer}, {"s", TK::Text}}) {
  }
};

TEST(CorrelatedProbe, AgreesWithTheScanPerOuterRow) {
  const char* queries[] = {
      "SELECT id, EXISTS (SELECT 1 FROM i WHERE i.k = o.k AND i.w < 5) FROM o",
      "SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE o.k = i.k)",
      "SELECT id, (SELECT w FROM i WHERE i.k = o.k) FROM o",
      "SELECT id, (SELECT count(*) FROM i WHERE i.k = o.k AND (i.w > 2 OR i.s IS NULL)) FROM o",
      "SELECT id, (SELECT max(w) FROM i WHERE i.k = o.k AND NOT (i.s = 'b')) FROM o",
      "SELECT id, (SELECT w FROM i WHERE i.k = o.k ORDER BY w DESC LIMIT 1) FROM o",
      "SELECT id, (SELECT s FROM i WHERE i.k = o.k LIMIT 1) FROM o",
      "SELECT id, o.id IN (SELECT w FROM i WHERE i.k = o.k) FROM o",
      "SELECT id, (SELECT sum(w) FROM i WHERE i.b = o.k) FROM o",
      "SELECT id, (SELECT count(*) FROM i WHERE i.s = o.t AND i.k <> o.k) FROM o",
      "SELECT id, (SELECT count(*) FROM i WHERE i.k = o.k AND i.w = o.id) FROM o",
      "SELECT id FROM o WHERE o.id > 3 AND EXISTS (SELECT 1 FROM i WHERE i.k = o.k)",
      // Declined: a condition that can fail (division by zero on some rows).
      "SELECT id, EXISTS (SELECT 1 FROM i WHERE i.k = o.k AND 12 / i.w > 2) FROM o",
      "SELECT id, EXISTS (SELECT 1 FROM i WHERE 12 / i.w > 2 AND i.k = o.k) FROM o",
  };
  testutil::SwitchOnAtExit restore{set_correlated_probes_enabled};
  std::mt19937 rng(5);
  size_t errors_seen = 0;
  for (int round = 0; round < 30; ++round) {
    ProbeFixture f;
    const auto maybe_null = [&](SqlValue v) { return rng() % 6 == 0 ? SqlValue() : v; };
    const char* texts[] = {"a", "b", "c"};
    for (int r = 0, n = static_cast<int>(rng() % 25); r < n; ++r) {
      f.insert(f.o, {SqlValue::integer(r), maybe_null(SqlValue::integer(rng() % 8)),
                     maybe_null(SqlValue::text(texts[rng() % 3]))});
    }
    for (int r = 0, n = static_cast<int>(rng() % 30); r < n; ++r) {
      const int32_t k = static_cast<int32_t>(rng() % 8);
      f.insert(f.i, {maybe_null(SqlValue::integer(k)), maybe_null(SqlValue::big_int(k)),
                     maybe_null(SqlValue::integer(rng() % 7)),
                     maybe_null(SqlValue::text(texts[rng() % 3]))});
    }
    for (const char* q : queries) {
      set_correlated_probes_enabled(true);
      const std::string probed = f.run(q);
      set_correlated_probes_enabled(false);
      const std::string scanned = f.run(q);
      EXPECT_EQ(probed, scanned) << "round " << round << ": " << q;
      EXPECT_EQ(probed.find("plan error"), std::string::npos) << q << ": " << probed;
      errors_seen += probed.find("error") != std::string::npos;
    }
  }
  // Repeated keys make the scalar form fail in some rounds, the division in others.
  EXPECT_GT(errors_seen, 0u);
}

// The kept table follows the operator's run: a later statement sees rows added in between.
TEST(CorrelatedProbe, ReadsTheTableAgainForEachStatement) {
  ProbeFixture f;
  for (int r = 0; r < 4; ++r)
    f.insert(f.o, {SqlValue::integer(r), SqlValue::integer(r), SqlValue()});
  f.insert(f.i, {SqlValue::integer(1), SqlValue(), SqlValue::integer(10), SqlValue()});
  const std::string q = "SELECT id, (SELECT w FROM i WHERE i.k = o.k) FROM o";
  EXPECT_EQ(f.run(q),
            "Integer(0) Null \nInteger(1) Integer(10) \nInteger(2) Null \nInteger(3) Null \n");
  f.insert(f.i, {SqlValue::integer(2), SqlValue(), SqlValue::integer(20), SqlValue()});
  EXPECT_EQ(
      f.run(q),
      "Integer(0) Null \nInteger(1) Integer(10) \nInteger(2) Integer(20) \nInteger(3) Null \n");
}

}  // namespace
}  // namespace morvel::sql
