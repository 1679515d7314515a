// Joins that pull their left rows while building the joined rows, and set operations fed each
// side's rows as they are made: the rows and errors of collecting both sides first. Directly over
// scripted inputs that fail at chosen points, and through SQL on both roads over random tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/testing/test_support.h"
#include "sql/executor/query/aggregate/batch_aggregate.h"
#include "sql/executor/query/join.h"
#include "sql/executor/query/query_memory.h"
#include "sql/executor/query/query_plan.h"
#include "sql/executor/query/row_lists.h"
#include "sql/tests/evaluator/typed_builders.h"
#include "sql/tests/executor/query_test_db.h"
#include "sql/tests/executor/rows_text.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql {
namespace pulled_join_test {

using eval_test::bin;
using eval_test::col;
using eval_test::ty;
using exec_testing::rows_text;
using JT = ast::JoinType;
using TK = ResolvedType::Kind;

// Hands out its rows, then fails with `error` when it has one (and again on every later pull).
class ScriptedRows final : public RowIterator {
 public:
  ScriptedRows(std::vector<std::vector<SqlValue>> rows, std::optional<std::string> error)
      : rows_(std::move(rows)), error_(std::move(error)) {}

  Result<std::optional<Row>, ExecutorError> next_row() override {
    if (next_ < rows_.size()) return std::optional<Row>(Row{rows_[next_++], 7});
    if (error_) return unexpected(ExecutorError::InvalidOperation{"scripted", *error_});
    return std::optional<Row>();
  }
  const std::vector<ColumnMetadata>& schema() const override { return schema_; }

 private:
  std::vector<std::vector<SqlValue>> rows_;
  std::optional<std::string> error_;
  std::vector<ColumnMetadata> schema_;
  size_t next_ = 0;
};

// Every failure a join can meet, alone and together: an input that fails after its rows, a row
// too short for a key column or a pick, and an ON condition that fails to evaluate. The first
// error is the one of collecting the left rows, then the right rows, then joining.
TEST(PulledJoin, errors_are_those_of_collecting_both_sides_first) {
  auto I = [](int v) { return SqlValue::integer(v); };
  const std::vector<std::vector<SqlValue>> left = {
      {I(1), I(5)}, {I(2), I(0)}, {I(1)}, {I(3), I(1)}};
  const std::vector<std::vector<SqlValue>> right = {{I(1), I(10)}, {I(3)}, {I(1), I(11)}};
  const std::vector<std::vector<SqlValue>> right_long = {{I(1), I(10)}, {I(3), I(12)}};
  const TypedExpr hash_on = bin(ast::BinaryOperator::Eq, col(0), col(2));
  const TypedExpr short_key_on = bin(ast::BinaryOperator::Eq, col(1), col(3));
  // 10 / left column 1 fails on the second left row.
  const TypedExpr failing_on =
      bin(ast::BinaryOperator::Eq,
          bin(ast::BinaryOperator::Div, eval_test::num("10"), col(1), ty(TK::Integer)), col(2));
  const uint64_t picks[] = {3, 0};
  struct Input {
    const std::vector<std::vector<SqlValue>>* rows;
    std::optional<std::string> error;
  };
  const std::vector<Input> lefts = {
      {&left, std::nullopt}, {&left, "left fails"}, {&right_long, std::nullopt}};
  const std::vector<Input> rights = {
      {&right, std::nullopt}, {&right, "right fails"}, {&right_long, std::nullopt}};
  const std::vector<const TypedExpr*> conditions = {&hash_on, &short_key_on, &failing_on, nullptr};
  size_t cases = 0;
  size_t streams = 0;
  for (const Input& l : lefts) {
    for (const Input& r : rights) {
      for (const TypedExpr* on : conditions) {
        for (JT type : {JT::Inner, JT::Left, JT::Right, JT::Full, JT::Cross}) {
          for (bool picked : {false, true}) {
            const std::span<const uint64_t> p =
                picked ? std::span<const uint64_t>(picks) : std::span<const uint64_t>();
            auto collected = [&]() -> Result<std::vector<Row>, ExecutorError> {
              std::vector<Row> lr =
                  MORVEL_TRY(collect_rows(std::make_unique<ScriptedRows>(*l.rows, l.error)));
              std::vector<Row> rr =
                  MORVEL_TRY(collect_rows(std::make_unique<ScriptedRows>(*r.rows, r.error)));
              return execute_join(std::move(lr), std::move(rr), type, on, 2, 2, p);
            }();
            ScriptedRows left_rows(*l.rows, l.error), right_rows(*r.rows, r.error);
            auto pulled = execute_join_pulled(left_rows, right_rows, type, on, 2, 2, p);
            ASSERT_EQ(rows_text(pulled), rows_text(collected))
                << "left " << l.error.value_or("-") << " right " << r.error.value_or("-")
                << " type " << static_cast<int>(type) << " picked " << picked;
            ++cases;
            if (!picked || !joins_as_stream(type, on, 2)) continue;
            // The rows made as they are pulled: the same rows, or the same first error.
            auto streamed = [&]() -> Result<std::vector<Row>, ExecutorError> {
              ScriptedRows stream_right(*r.rows, r.error);
              std::unique_ptr<RowIterator> rows =
                  MORVEL_TRY(execute_join_stream(std::make_unique<ScriptedRows>(*l.rows, l.error),
                                                 stream_right, *on, 2, {3, 0}, {}));
              return collect_rows(std::move(rows));
            }();
            ASSERT_EQ(rows_text(streamed), rows_text(collected))
                << "left " << l.error.value_or("-") << " right " << r.error.value_or("-");
            ++streams;
          }
        }
      }
    }
  }
  EXPECT_EQ(cases, 360u);
  EXPECT_EQ(streams, 18u);
}

// The streamed equi-join against the collected one over random keys: build sides of one
// integer variant (INTEGER, or BIGINT up to 2^53, probed past it where neighbours share a
// double), probed by
// every numeric variant, NULLs and texts, and build sides that mix variants; duplicate keys,
// more rows than one probe batch, and the left input failing after its rows.
TEST(PulledJoin, streamed_equi_join_matches_the_collected_join_over_random_keys) {
  std::mt19937_64 rng(72);
  const int64_t big = int64_t{1} << 53;
  // Wide build keys stay within 2^53, probe keys pass it: 2^53 + 1 shares 2^53's double.
  auto integer_key = [&](bool wide) {
    const int64_t n = static_cast<int64_t>(rng() % 40);
    return wide ? SqlValue::big_int(big - 39 + n) : SqlValue::integer(static_cast<int32_t>(n));
  };
  // A key of any variant that may equal an integer one.
  auto any_key = [&](bool wide) {
    const int64_t n = static_cast<int64_t>(rng() % 40);
    switch (rng() % 8) {
      case 0:
        return SqlValue();
      case 1:
        return SqlValue::big_int((wide ? big - 20 : 0) + n);
      case 2:
        return SqlValue::float64(static_cast<double>((wide ? big - 20 : 0) + n) +
                                 (rng() % 4 == 0 ? 0.5 : 0.0));
      case 3:
        return SqlValue::decimal(static_cast<__int128>(n) * 10 + (rng() % 3 == 0 ? 5 : 0), 1);
      case 4:
        return SqlValue::text(std::to_string(n));
      case 5:
        return SqlValue::integer(static_cast<int32_t>(n));
      default:
        return integer_key(wide);
    }
  };
  size_t joined = 0;
  for (int round = 0; round < 60; ++round) {
    const bool wide = round % 3 == 1;   // BIGINT keys past 2^53
    const bool mixed = round % 5 == 4;  // a build side of several variants
    std::vector<std::vector<SqlValue>> left, right;
    for (size_t r = 0, n = rng() % 300; r < n; ++r) {
      left.push_back({any_key(wide), SqlValue::integer(static_cast<int32_t>(r))});
    }
    for (size_t r = 0, n = rng() % 120; r < n; ++r) {
      SqlValue key = rng() % 7 == 0 ? SqlValue() : mixed ? any_key(wide) : integer_key(wide);
      right.push_back({std::move(key), SqlValue::integer(static_cast<int32_t>(1000 + r))});
    }
    const std::optional<std::string> error =
        rng() % 4 == 0 ? std::optional<std::string>("left fails") : std::nullopt;
    const TypedExpr on = bin(ast::BinaryOperator::Eq, col(0), col(2));
    auto collected = [&]() -> Result<std::vector<Row>, ExecutorError> {
      std::vector<Row> lr = MORVEL_TRY(collect_rows(std::make_unique<ScriptedRows>(left, error)));
      std::vector<Row> rr =
          MORVEL_TRY(collect_rows(std::make_unique<ScriptedRows>(right, std::nullopt)));
      const uint64_t picks[] = {1, 3, 0, 2};
      return execute_join(std::move(lr), std::move(rr), JT::Inner, &on, 2, 2, picks);
    }();
    auto streamed = [&]() -> Result<std::vector<Row>, ExecutorError> {
      ScriptedRows stream_right(right, std::nullopt);
      std::unique_ptr<RowIterator> rows = MORVEL_TRY(execute_join_stream(
          std::make_unique<ScriptedRows>(left, error), stream_right, on, 2, {1, 3, 0, 2}, {}));
      return collect_rows(std::move(rows));
    }();
    ASSERT_EQ(rows_text(streamed), rows_text(collected)) << "round " << round;
    if (collected) joined += collected->size();
    // The hash path of every join type against `=` evaluated on every pair (which fails on a
    // text, a key the hash path finds in no bucket of numbers: texts left out).
    std::vector<std::vector<SqlValue>> numeric = left, numeric_right = right;
    for (auto* rows : {&numeric, &numeric_right}) {
      for (auto& row : *rows) {
        if (row[0].kind() == SqlValueKind::Text) row[0] = SqlValue();
      }
    }
    for (JT type : {JT::Inner, JT::Left, JT::Right, JT::Full}) {
      auto hashed = [&]() -> Result<std::vector<Row>, ExecutorError> {
        std::vector<Row> lr =
            MORVEL_TRY(collect_rows(std::make_unique<ScriptedRows>(numeric, error)));
        std::vector<Row> rr =
            MORVEL_TRY(collect_rows(std::make_unique<ScriptedRows>(numeric_right, std::nullopt)));
        return execute_join(std::move(lr), std::move(rr), type, &on, 2, 2, {});
      }();
      auto looped = [&]() -> Result<std::vector<Row>, ExecutorError> {
        std::vector<Row> lr =
            MORVEL_TRY(collect_rows(std::make_unique<ScriptedRows>(numeric, error)));
        std::vector<Row> rr =
            MORVEL_TRY(collect_rows(std::make_unique<ScriptedRows>(numeric_right, std::nullopt)));
        return nested_loop_join(std::move(lr), std::move(rr), type, &on, 2, 2);
      }();
      ASSERT_EQ(rows_text(hashed), rows_text(looped))
          << "round " << round << " type " << static_cast<int>(type);
    }
  }
  EXPECT_GT(joined, 2000u);
}

// A hash join's key table and row places count against the statement's memory beside the build
// rows: under a limit the rows alone fit, the join fails with the resource error (a left input's
// own failure still comes first); with room for both it answers.
TEST(PulledJoin, key_tables_count_against_the_statement_memory) {
  std::vector<std::vector<SqlValue>> right;
  uint64_t rows_bytes = 0;
  for (int32_t r = 0; r < 20000; ++r) {
    right.push_back({SqlValue::integer(r), SqlValue::integer(r % 7)});
    rows_bytes += row_holding_bytes(right.back());
  }
  const std::vector<std::vector<SqlValue>> left = {{SqlValue::integer(5), SqlValue::integer(1)}};
  const TypedExpr on = bin(ast::BinaryOperator::Eq, col(0), col(2));
  auto run = [&](bool stream, std::optional<uint64_t> limit,
                 std::optional<std::string> left_error) -> std::string {
    QueryMemory memory(limit);
    QueryMemoryScope scope(memory);
    ScriptedRows right_rows(right, std::nullopt);
    Result<std::vector<Row>, ExecutorError> got = [&]() -> Result<std::vector<Row>, ExecutorError> {
      if (stream) {
        std::unique_ptr<RowIterator> rows = MORVEL_TRY(execute_join_stream(
            std::make_unique<ScriptedRows>(left, left_error), right_rows, on, 2, {1, 3}, {}));
        return collect_rows(std::move(rows));
      }
      ScriptedRows left_rows(left, left_error);
      const uint64_t picks[] = {1, 3};
      return execute_join_pulled(left_rows, right_rows, JT::Inner, &on, 2, 2, picks);
    }();
    return got ? rows_text(got) : got.error().message();
  };
  for (const bool stream : {false, true}) {
    EXPECT_EQ(run(stream, std::nullopt, std::nullopt), "0: Integer(1) Integer(5)\n") << stream;
    const std::string tight = run(stream, rows_bytes + 4096, std::nullopt);
    EXPECT_EQ(tight.rfind("resource exhausted: query memory limit exceeded: ", 0), 0u)
        << stream << ": " << tight;
    EXPECT_EQ(run(stream, rows_bytes + 4096, "left fails"),
              "invalid operation: scripted - left fails")
        << stream;
    EXPECT_EQ(run(stream, 3 * rows_bytes + (uint64_t{4} << 20), std::nullopt),
              "0: Integer(1) Integer(5)\n")
        << stream;
  }
}

// o(a INTEGER, b TEXT, c DOUBLE) and i(k INTEGER, v TEXT, w DOUBLE), filled at random.
struct RoadsFixture : exec_testing::OuterInnerDb {
  RoadsFixture()
      : OuterInnerDb({{"a", TK::Integer}, {"b", TK::Text}, {"c", TK::Double}},
                     {{"k", TK::Integer}, {"v", TK::Text}, {"w", TK::Double}}) {}
};

// The streamed join probing with the left scan's column batches: BIGINT keys past 2^53 (where
// neighbours share a double) against a build side up to 2^53, NULLs, 3,000 left rows (three
// batches), and a left filter that fails in the last batch or not at all; the same answer or
// error as the collected join.
TEST(PulledJoin, join_probing_with_column_batches_answers_as_collecting_first) {
  exec_testing::OuterInnerDb f({{"a", TK::BigInt}, {"b", TK::Integer}, {"c", TK::Double}},
                               {{"k", TK::BigInt}, {"v", TK::Integer}, {"w", TK::Double}});
  std::mt19937_64 rng(3);
  const int64_t big = int64_t{1} << 53;
  auto key = [&](int64_t high) {
    const int64_t n = static_cast<int64_t>(rng() % 12) + (rng() % 2 ? high : 0);
    return rng() % 9 == 0 ? SqlValue() : SqlValue::big_int(n);
  };
  for (int r = 0; r < 3000; ++r) {
    f.insert(f.o, {key(big - 6), SqlValue::integer(r), SqlValue::float64(r / 4.0)});
  }
  for (int r = 0; r < 40; ++r) {
    f.insert(f.i, {key(big - 11), SqlValue::integer(r), SqlValue::float64(r)});
  }
  testutil::SwitchOnAtExit restore{set_query_shortcuts_enabled};
  size_t answered = 0;
  for (const char* sql : {
           "SELECT count(*), sum(o.b), max(i.v), min(o.a) FROM o JOIN i ON o.a = i.k",
           "SELECT count(*), sum(i.v) FROM o JOIN i ON i.k = o.a WHERE o.b % 3 = 1",
           "SELECT count(*), sum(o.b) FROM o JOIN i ON o.a = i.k WHERE 10 / (o.b - 2700) < 20",
           "SELECT count(o.c), max(i.w) FROM o, i WHERE o.a = i.k AND o.c < 500",
       }) {
    set_query_shortcuts_enabled(false);
    const std::string collected = f.run(sql);
    set_query_shortcuts_enabled(true);
    EXPECT_EQ(f.run(sql), collected) << sql;
    answered += !collected.starts_with("error");
  }
  EXPECT_EQ(answered, 3u);
}

// The batch probe over build sides past the first-level cache, whose loads start a group of
// keys ahead: dense and hashed integer tables, unique and repeated keys, INTEGER and BIGINT
// probes of a BIGINT build side (an INTEGER's matches then checked by `=`), probe keys that miss
// below, inside and past the build keys, and NULLs; rows and aggregates as collecting first.
TEST(PulledJoin, large_build_sides_probe_as_collecting_first) {
  struct Shape {
    const char* name;
    int64_t step;  // build key r * step / repeat: a step of 1 keeps the keys dense
    int64_t repeat;
  };
  const Shape shapes[] = {
      {"dense", 1, 1}, {"dense repeated", 1, 3}, {"hashed", 1000, 1}, {"hashed repeated", 1000, 4}};
  testutil::SwitchOnAtExit restore{set_query_shortcuts_enabled};
  std::mt19937_64 rng(41);
  size_t matched = 0;
  for (const Shape& shape : shapes) {
    for (TK probe_kind : {TK::BigInt, TK::Integer}) {
      exec_testing::OuterInnerDb f({{"a", probe_kind}, {"b", TK::Integer}},
                                   {{"k", TK::BigInt}, {"v", TK::Integer}});
      constexpr int kRight = 12000;
      for (int r = 0; r < kRight; ++r) {
        const SqlValue k =
            r % 50 == 7 ? SqlValue() : SqlValue::big_int(r / shape.repeat * shape.step);
        f.insert(f.i, {k, SqlValue::integer(r)});
      }
      const int64_t high = kRight / shape.repeat * shape.step;
      for (int r = 0; r < 5000; ++r) {
        const int64_t k = static_cast<int64_t>(rng() % static_cast<uint64_t>(high + 200)) - 100;
        const int64_t key = rng() % 2 ? k / shape.step * shape.step : k;  // mostly hits
        const SqlValue a = rng() % 40 == 0 ? SqlValue()
                           : probe_kind == TK::BigInt
                               ? SqlValue::big_int(key)
                               : SqlValue::integer(static_cast<int32_t>(key));
        f.insert(f.o, {a, SqlValue::integer(r)});
      }
      for (const char* sql : {
               "SELECT count(*), sum(o.b + i.v), min(i.v), max(o.a) FROM o JOIN i ON o.a = i.k",
               "SELECT o.b, i.v FROM o JOIN i ON i.k = o.a WHERE o.b % 5 <> 2",
           }) {
        set_query_shortcuts_enabled(false);
        const std::string collected = f.run(sql);
        set_query_shortcuts_enabled(true);
        ASSERT_EQ(f.run(sql), collected) << shape.name << " " << sql;
        matched += std::count(collected.begin(), collected.end(), '\n');
      }
    }
  }
  EXPECT_GT(matched, 20000u);
}

// The streamed join (its build side collected as vectors) handing its rows to the aggregate as
// column batches, and the aggregate computing integer expressions of them on the vectors,
// against the aggregate pulling the stream's rows and against the collected join: BIGINT
// keys past 2^53 probing a build side up to it (probes that need `=`) or past it too (no integer
// table: the stream's rows collected from the vectors), NULLs on both sides,
// values of other kinds than their column's (text and BIGINT in INTEGER columns), sums and
// products that overflow at some row among other errors, unique build keys (each left row
// finding one row at most) or repeated ones, and 3,000 left rows: the same groups and values,
// or the same first error.
TEST(PulledJoin, joined_batches_aggregate_as_the_joined_rows_do) {
  std::mt19937_64 rng(29);
  const int64_t big = int64_t{1} << 53;
  size_t answered = 0, failed = 0;
  for (int round = 0; round < 16; ++round) {
    exec_testing::OuterInnerDb f({{"a", TK::BigInt}, {"b", TK::Integer}, {"c", TK::Integer}},
                                 {{"k", TK::BigInt}, {"v", TK::Integer}, {"w", TK::BigInt}});
    const bool odd = round % 2 == 1;       // other kinds in the INTEGER columns
    const bool huge = round / 2 % 2 == 1;  // values near INTEGER's ends
    const bool unique = round / 4 % 2 == 1;
    auto key = [&](int64_t high) {
      const int64_t n = static_cast<int64_t>(rng() % 12) + (rng() % 3 == 0 ? high : 0);
      return rng() % 11 == 0 ? SqlValue() : SqlValue::big_int(n);
    };
    auto small = [&](int spread) -> SqlValue {
      if (rng() % 13 == 0) return SqlValue();
      if (odd && rng() % 4999 == 0) return SqlValue::text("x");
      if (odd && rng() % 401 == 0) return SqlValue::big_int(static_cast<int64_t>(rng() % 9));
      if (huge && rng() % 211 == 0) {
        return SqlValue::integer(std::numeric_limits<int32_t>::max() - static_cast<int>(rng() % 9));
      }
      return SqlValue::integer(static_cast<int32_t>(rng() % spread) - spread / 2);
    };
    for (int r = 0; r < 3000; ++r) {
      f.insert(f.o, {key(unique ? (round < 8 ? 20 : big - 6) : big - 6), small(2000), small(8)});
    }
    for (int r = 0; r < 30; ++r) {
      const SqlValue k = !unique       ? key(odd ? big - 5 : big - 11)
                         : r % 11 == 3 ? SqlValue()
                                       : SqlValue::big_int(r);
      f.insert(f.i, {k, small(100),
                     SqlValue::big_int(static_cast<int64_t>(rng() % 1000) * 1'000'000'007LL)});
    }
    for (const char* sql : {
             "SELECT count(*), sum(o.b + i.v), min(o.b * i.v), max(i.v - o.b) FROM o JOIN i ON "
             "o.a = i.k",
             "SELECT o.c, sum(o.b + i.v), count(i.v), avg(o.b - 3) FROM o JOIN i ON i.k = o.a "
             "GROUP BY o.c",
             "SELECT sum(o.b * 1000 + i.v), sum(i.w * o.b), max(i.w + o.c) FROM o, i WHERE o.a = "
             "i.k AND o.b > 0",
             "SELECT count(*), sum(o.b * 1000 + i.v), max(i.w + o.c) FROM o JOIN i ON o.a = i.k "
             "AND i.v < 20",
             "SELECT count(*), sum(i.v + o.b) FROM o JOIN i ON o.a = i.k WHERE 10 / (o.b - 900) "
             "< 20",
             // The stream's rows pulled: its build side is still held as vectors.
             "SELECT count(*), sum(i.v) FILTER (WHERE o.b > 0), string_agg(CAST(i.w AS TEXT), "
             "'') FROM o JOIN i ON o.a = i.k WHERE o.c = 1",
         }) {
      const auto [batched, rows, collected] =
          exec_testing::run_three_roads([&] { return f.run(sql); });
      ASSERT_EQ(batched, collected) << "round " << round << ": " << sql;
      ASSERT_EQ(rows, collected) << "round " << round << ": " << sql;
      (rows.starts_with("error") ? failed : answered) += 1;
    }
  }
  EXPECT_GT(answered, 6u);
  EXPECT_GT(failed, 4u);
}

// Joins whose left side is a filtered scan that may fail, beside right sides that may fail, and
// set operations (chains included) whose sides may fail in their filters or projections: the
// same rows in the same order, or the same error, with the shortcuts on and off.
TEST(PulledJoin, joins_and_set_operations_answer_alike_on_both_roads) {
  const char* joins[] = {
      "SELECT * FROM o JOIN i ON o.a = i.k",
      "SELECT o.b, i.v FROM o LEFT JOIN i ON i.k = o.a",
      "SELECT i.w, o.a FROM o FULL JOIN i ON o.c = i.w",
      "SELECT * FROM o RIGHT JOIN i ON o.a = i.k WHERE i.w > 1",
      "SELECT count(*), max(i.v) FROM o JOIN i ON o.a = i.k",
      "SELECT sum(o.a), min(i.v), count(*) FROM o JOIN i ON i.k = o.a",
      "SELECT count(i.w), max(o.c), min(o.b) FROM o JOIN i ON o.c = i.w",
      "SELECT * FROM o JOIN i ON o.a < i.k",
      "SELECT o.a, i.k FROM o LEFT JOIN i ON o.a = i.k AND i.w > 2",
      "SELECT * FROM o JOIN i ON o.a = i.k JOIN i AS i2 ON i2.k = o.a",
  };
  const char* left_filters[] = {"", " WHERE o.a > 2", " WHERE 10 / o.a > 1", " WHERE o.c < 3"};
  const char* right_sides[] = {"i", "(SELECT * FROM i WHERE 10 / i.k > 1) AS i",
                               "(SELECT k, v, w FROM i ORDER BY w) AS i"};
  const char* set_ops[] = {"UNION",         "UNION ALL", "INTERSECT",
                           "INTERSECT ALL", "EXCEPT",    "EXCEPT ALL"};
  const char* sides[] = {"SELECT a, b FROM o",
                         "SELECT k, v FROM i",
                         "SELECT a % 3, b FROM o WHERE c > 1",
                         "SELECT 10 / k, v FROM i",
                         "SELECT k % 4, NULL FROM i",
                         "SELECT a, b FROM o WHERE 10 / a > 2"};
  testutil::SwitchOnAtExit restore{set_query_shortcuts_enabled};
  std::mt19937 rng(17);
  size_t answered = 0, failed = 0;
  for (int round = 0; round < 12; ++round) {
    RoadsFixture f;
    const auto maybe_null = [&](SqlValue v) { return rng() % 6 == 0 ? SqlValue() : v; };
    const auto text = [&] {
      return SqlValue::text(std::string(1, static_cast<char>('a' + rng() % 3)));
    };
    for (int r = 0, n = static_cast<int>(rng() % 30); r < n; ++r) {
      f.insert(f.o, {maybe_null(SqlValue::integer(static_cast<int32_t>(rng() % 8))),
                     maybe_null(text()), maybe_null(SqlValue::float64((rng() % 8) / 2.0))});
    }
    for (int r = 0, n = static_cast<int>(rng() % 30); r < n; ++r) {
      f.insert(f.i, {maybe_null(SqlValue::integer(static_cast<int32_t>(rng() % 8))),
                     maybe_null(text()), maybe_null(SqlValue::float64((rng() % 8) / 2.0))});
    }
    std::vector<std::string> queries;
    for (int q = 0; q < 20; ++q) {
      std::string sql = joins[rng() % std::size(joins)];
      const std::string right = right_sides[rng() % std::size(right_sides)];
      // The first `JOIN i ON` reads the chosen right side; the left scan takes a filter.
      if (const size_t at = sql.find("JOIN i "); at != std::string::npos) {
        sql.replace(at, 7, "JOIN " + right + " ");
      }
      const std::string filter = left_filters[rng() % std::size(left_filters)];
      if (sql.find(" WHERE ") == std::string::npos) {
        sql += filter;
      }
      queries.push_back(sql);
      std::string chain = sides[rng() % std::size(sides)];
      for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
        chain += std::string(" ") + set_ops[rng() % std::size(set_ops)] + " " +
                 sides[rng() % std::size(sides)];
      }
      queries.push_back(chain);
    }
    for (const std::string& sql : queries) {
      set_query_shortcuts_enabled(false);
      const std::string collected = f.run(sql);
      set_query_shortcuts_enabled(true);
      const std::string pulled = f.run(sql);
      ASSERT_EQ(pulled, collected) << sql;
      (pulled.starts_with("error") ? failed : answered) += 1;
    }
  }
  EXPECT_GT(answered, 250u);
  EXPECT_GT(failed, 40u);
}

}  // namespace pulled_join_test
}  // namespace morvel::sql
