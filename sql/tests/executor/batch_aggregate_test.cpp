// Aggregation over column batches against the row path: the same groups and values, and the
// same first error, over NULLs, values of other kinds than their column's, NaN and -0.0, sums
// that overflow, rows the transaction rewrote and deleted and committed ones, damaged rows,
// pushed filters, HAVING, and memory limits that the groups pass.
#include "sql/executor/query/aggregate/batch_aggregate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "common/testing/test_support.h"
#include "sql/executor/query/query_memory.h"
#include "sql/tests/evaluator/typed_builders.h"
#include "sql/tests/executor/query_test_db.h"
#include "sql/tests/executor/rows_text.h"
#include "sql/values/relational_keys.h"
#include "sql/values/row_codec.h"

namespace morvel::sql::batch_aggregate_test {

using eval_test::B;
using eval_test::D;
using eval_test::I;
using eval_test::K;
using eval_test::N;
using eval_test::T;
using eval_test::ty;

// What the mixes put into the rows besides plain values.
struct BatchMix {
  const char* name;
  bool odd_kinds;  // text and BIGINT values in INTEGER columns, integers in the DOUBLE column
  bool nan;        // NaN and -0.0 doubles
  bool huge;       // integers near their type's ends, so that sums overflow
  bool damaged;    // a row whose bytes do not decode
};

struct BatchTwin : exec_testing::SqlQueryDb {
  TableMetadata t;

  BatchTwin(const BatchMix& mix, uint32_t seed) {
    t = add_table(1, "t",
                  {column_metadata("a", ty(K::Integer)), column_metadata("b", ty(K::BigInt)),
                   column_metadata("c", ty(K::Double)), column_metadata("k", ty(K::Integer)),
                   column_metadata("g", ty(K::BigInt)), column_metadata("s", ty(K::Text))});
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto row_of = [&] {
      std::vector<SqlValue> row = {I(pick(200) - 100),
                                   B(pick(1'000'000) - 500'000),
                                   D(pick(100'000) / 8.0 - 3000),
                                   I(pick(40)),
                                   B(pick(5000) * 1'000'003LL - 2'000'000'000LL),
                                   T("s" + std::to_string(pick(30)))};
      for (size_t c = 0; c < row.size(); ++c) {
        if (pick(13) == 0) row[c] = N();
      }
      if (mix.odd_kinds) {
        if (pick(97) == 0) row[0] = T("x");
        if (pick(89) == 0) row[0] = B(7);
        if (pick(83) == 0) row[2] = B(5);
        if (pick(79) == 0) row[3] = B(3);  // a group of its own beside Integer 3
        if (pick(71) == 0) row[3] = T("k");
      }
      if (mix.nan) {
        if (pick(211) == 0) row[2] = D(std::nan(""));
        if (pick(7) == 0) row[2] = D(-0.0);
        if (pick(7) == 0) row[2] = D(0.0);
      }
      if (mix.huge) {
        if (pick(151) == 0) row[1] = B(std::numeric_limits<int64_t>::max() - pick(1000));
        if (pick(151) == 0) row[1] = B(std::numeric_limits<int64_t>::min() + pick(1000));
        if (pick(9) == 0) row[0] = I(std::numeric_limits<int32_t>::max() - pick(10));
      }
      return row;
    };
    for (int i = 0; i < 3000; ++i) insert(t, row_of());
    // By the seed: every row in the open transaction; the inserts committed and the changes
    // below the open transaction's own; or everything committed and read by a read-only
    // transaction (the store's committed rows are walked another way than a writer's).
    const int stage = static_cast<int>(seed % 3);
    if (stage != 0) {
      EXPECT_TRUE(txn.commit());
      txn = store.begin(TxnMode::ReadWrite);
    }
    for (uint64_t id = 7; id < 3000; id += 7 + rng() % 20) {
      EXPECT_TRUE(txn.delete_key(encode_row_key(1, id)));
    }
    for (uint64_t id = 5; id < 3000; id += 5 + rng() % 30) {
      auto bytes = encode_row(row_of());
      EXPECT_TRUE(bytes);
      EXPECT_TRUE(txn.put(encode_row_key(1, id), std::move(*bytes)));
    }
    if (mix.damaged) {
      EXPECT_TRUE(txn.put(encode_row_key(1, 1000 + rng() % 1500), Bytes{0xff, 0x01}));
    }
    if (stage == 2) {
      EXPECT_TRUE(txn.commit());
      txn = store.begin(TxnMode::ReadOnly);
    }
  }

  // `sql` through the batches and through the row path (each with an account of its own under
  // `limit`): both outcomes, groups sorted.
  std::pair<std::string, std::string> both(const std::string& sql,
                                           std::optional<uint64_t> limit = std::nullopt) {
    testutil::SwitchOnAtExit restore{set_batch_aggregation_enabled};
    const auto limited_run = [&] {
      QueryMemory memory(limit);
      QueryMemoryScope scope(memory);
      return exec_testing::sorted_lines(run(sql));
    };
    const std::string batched = limited_run();
    set_batch_aggregation_enabled(false);
    const std::string rows = limited_run();
    return {batched, rows};
  }
};

const char* const kBatchQueries[] = {
    "SELECT COUNT(*), COUNT(a), COUNT(c), COUNT(s) FROM t",
    "SELECT SUM(a), SUM(b), SUM(c), AVG(a), AVG(b), AVG(c) FROM t",
    "SELECT MIN(a), MAX(a), MIN(b), MAX(b), MIN(c), MAX(c) FROM t",
    "SELECT k, COUNT(*), SUM(b), AVG(c), MIN(c), MAX(a) FROM t GROUP BY k",
    "SELECT g, SUM(a), COUNT(c), MAX(b) FROM t GROUP BY g",
    "SELECT k, SUM(c), AVG(a) FROM t WHERE a BETWEEN -10 AND 60 GROUP BY k HAVING COUNT(*) > 20",
    "SELECT SUM(c), COUNT(*), MIN(b) FROM t WHERE c < 500.5 OR b < 0",
    "SELECT k, SUM(a) FROM t WHERE NOT (k > 30) GROUP BY k",
    "SELECT SUM(a), COUNT(*) FROM t WHERE a % 7 = 1",
    "SELECT SUM(a), AVG(c), MIN(c), COUNT(*) FROM t WHERE b > 10000000",
    "SELECT k, COUNT(*), SUM(c) FROM t WHERE b > 10000000 GROUP BY k",
    "SELECT SUM(b) FROM t WHERE k = 3",
    // Integer expressions of columns, computed on the vectors.
    "SELECT SUM(a + k), SUM(b * 3 - a), MIN(a * a), MAX(k - b), AVG(a + 1), COUNT(a + b) FROM t",
    "SELECT k, SUM(a * 100000), SUM(2147483000 + a), MAX(g * 2) FROM t GROUP BY k",
    "SELECT g, SUM(a - k), MIN(b + 1) FROM t WHERE b > 0 GROUP BY g",
    // Without a key, a lone operator's values are folded as they are computed.
    "SELECT SUM(b + 0), SUM(2147483000 + a), MAX(a - 5), COUNT(k * 2), AVG(b - 1) FROM t",
    "SELECT SUM(a + k), MIN(b - a), MAX(3 * k) FROM t WHERE k < 20",
};

TEST(BatchAggregate, batches_give_the_row_path_groups_values_and_first_error) {
  const BatchMix mixes[] = {
      {"plain", false, false, false, false},        {"odd kinds", true, false, false, false},
      {"nan and zeros", false, true, false, false}, {"overflow", false, false, true, false},
      {"everything", true, true, true, true},
  };
  size_t errors = 0, same_as_plain = 0;
  for (const BatchMix& mix : mixes) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(mix.name) + " seed " + std::to_string(seed));
      BatchTwin db(mix, seed);
      for (const char* sql : kBatchQueries) {
        const auto [batched, rows] = db.both(sql);
        ASSERT_EQ(batched, rows) << sql;
        errors += rows.starts_with("error");
        same_as_plain += !rows.starts_with("error");
      }
    }
  }
  // The mixes reach both outcomes.
  EXPECT_GT(errors, 10u);
  EXPECT_GT(same_as_plain, 10u);
}

// Under a memory limit the groups' charges fail at the same group, with the same total. (The
// limits stay clear of what the result rows add after the groups: the row path hands its groups
// out in a random order, so the total at a failure there varies from run to run.)
TEST(BatchAggregate, memory_limit_fails_at_the_same_group) {
  BatchTwin db({"plain", false, false, false, false}, 9);
  for (uint64_t limit : {100u, 2'000u, 20'000u, 100'000u, 2'000'000u}) {
    SCOPED_TRACE(limit);
    for (const char* sql : {"SELECT g, COUNT(*), SUM(c) FROM t GROUP BY g",
                            "SELECT k, MIN(a) FROM t GROUP BY k", "SELECT SUM(c) FROM t"}) {
      const auto [batched, rows] = db.both(sql, limit);
      ASSERT_EQ(batched, rows) << sql;
    }
  }
}

}  // namespace morvel::sql::batch_aggregate_test
