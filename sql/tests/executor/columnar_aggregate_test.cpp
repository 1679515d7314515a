// Aggregates over a columnar table read the decoded columns (query_plan's columnar road); the
// reference is the serial hash aggregation over the columnar scan's rows, which the same plan
// took before. Random segments (NULLs, value shapes that pick different encodings, values that
// overflow a sum or do not convert), filters, GROUP BY keys and HAVING: same rows bit for bit,
// or the same error.
#include "sql/executor/query/columnar_aggregate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "common/testing/test_support.h"
#include "core/columnar/segment_writer.h"
#include "core/lsm/store_open.h"
#include "sql/executor/query/group_key.h"
#include "sql/executor/query/query_plan.h"
#include "sql/executor/select/scan_request.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/aggregate/aggregate_collection.h"
#include "sql/planner/planner.h"
#include "sql/storage/columnar_segment_store.h"
#include "sql/tests/evaluator/typed_builders.h"
#include "sql/tests/executor/query_test_db.h"

namespace morvel::sql {
namespace {

namespace cab = eval_test;
using cab::K;

// t (k INTEGER, a BIGINT, b DOUBLE, c INTEGER, d FLOAT, s TEXT[, row_id BIGINT]).
struct AggFixture : exec_testing::QueryTestDb {
  TableMetadata table;

  explicit AggFixture(RowIdMode mode, KvStore kv = KvStore::in_memory())
      : QueryTestDb(std::move(kv)) {
    table.table_id = 9;
    table.name = "t";
    table.columns = {
        column_metadata("k", cab::ty(K::Integer)), column_metadata("a", cab::ty(K::BigInt)),
        column_metadata("b", cab::ty(K::Double)),  column_metadata("c", cab::ty(K::Integer)),
        column_metadata("d", cab::ty(K::Float)),   column_metadata("s", cab::ty(K::Text))};
    if (mode == RowIdMode::Direct) {
      table.columns.push_back(column_metadata("row_id", cab::ty(K::BigInt)));
    }
    table.storage_options.storage_type = StorageType::Columnar;
    table.storage_options.row_id_mode = mode;
    EXPECT_TRUE(catalog.add_table(table));
  }

  void add_segment(columnar::ColumnarBatch batch, uint64_t group) {
    columnar::SegmentWriterOptions o;
    o.row_group_size = group;
    columnar::SegmentWriterV2 w(o);
    w.push_batch(std::move(batch));
    auto seg = std::move(w).write();
    ASSERT_TRUE(seg) << seg.error().message();
    auto stats = row_group_stats_from_segment(*seg);
    ASSERT_TRUE(stats);
    ASSERT_TRUE(store_columnar_segment(txn, table.table_id, std::move(*seg), *stats, false));
  }

  // Commits what was written and goes on in a new transaction (the segments are then read from
  // the store's committed data, not from the transaction's own writes).
  void commit() {
    ASSERT_TRUE(txn.commit());
    txn = store.begin(TxnMode::ReadWrite);
  }

  LogicalPlan plan(const std::string& sql) {
    auto parsed = parse_sql(sql);
    EXPECT_TRUE(parsed && parsed->size() == 1) << sql;
    const Planner planner{PlannerCatalog(catalog)};
    auto p = plan_statement(planner, parsed->front());
    EXPECT_TRUE(p) << sql << ": " << (p ? "" : p.error().message());
    return std::move(*p);
  }
};

// Rows as the bytes of their group keys (exact for doubles: -0.0, NaN), sorted: the output
// order of a hash aggregation is its table's.
std::vector<Bytes> canonical(const std::vector<std::vector<SqlValue>>& rows) {
  std::vector<Bytes> out;
  for (const auto& row : rows) {
    auto key = encode_row_key(row);
    EXPECT_TRUE(key);
    out.push_back(key ? *key : Bytes{});
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Outcome {
  std::string error;
  std::vector<Bytes> rows;
  bool operator==(const Outcome&) const = default;
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    *os << (o.error.empty() ? "rows" : "error: " + o.error);
    for (const Bytes& row : o.rows) {
      *os << "\n  ";
      for (uint8_t b : row) *os << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    }
  }
};

// The query as the executor runs it (its select list is the group keys, then the aggregates).
Outcome through_executor(AggFixture& f, const std::string& sql) {
  const WorkingTables none;
  auto r = execute_query(f.plan(sql), QueryContext{f.context, f.catalog}, nullptr, none);
  if (!r) return {r.error().message(), {}};
  return {"", canonical(r->rows)};
}

// The same aggregate node run by the serial hash aggregation over the columnar scan's rows,
// which decodes the columns the keys, arguments and predicate read (column 0 when none).
Outcome through_rows(AggFixture& f, const std::string& sql) {
  LogicalPlan p = f.plan(sql);
  auto* top = p.as<LogicalPlan::Aggregate>();
  if (!top) {
    ADD_FAILURE() << "no aggregate at the top of " << sql;
    return {};
  }
  auto& agg = *top;
  std::set<uint64_t> reads;
  for (const TypedExpr& k : agg.group_keys) collect_column_refs(k, reads);
  for (const AggregateExpr& a : agg.aggregates) {
    if (a.arg) collect_column_refs(*a.arg, reads);
  }
  ColumnarScanRequest request;
  LogicalPlan& input = agg.input.get_mut();
  if (auto* filter = input.as<LogicalPlan::Filter>()) {
    auto* scan = filter->input.get_mut().as<LogicalPlan::Scan>();
    request = scan_request_with_predicate(f.table, scan->projection, filter->predicate);
    collect_column_refs(filter->predicate, reads);
  } else {
    request.table_id = f.table.table_id;
  }
  request.columns.assign(reads.begin(), reads.end());
  if (request.columns.empty()) request.columns.push_back(0);
  const std::vector<ColumnMetadata> schema =
      aggregate_output_columns(agg.group_keys, agg.aggregates);
  AggregateIterator it(open_columnar_scan(f.txn, f.table, std::move(request)), agg.group_keys,
                       agg.aggregates, agg.having ? TypedExprBox(*agg.having) : TypedExprBox(),
                       std::nullopt, schema, AggregateIterator::Options{});
  std::vector<Row> rows;
  while (true) {
    auto row = it.next_row();
    if (!row) return {row.error().message(), {}};
    if (!*row) break;
    rows.push_back(std::move(**row));
  }
  auto projected = project_rows(std::move(rows), agg.projection, schema,
                                QueryContext{f.context, f.catalog}, nullptr);
  if (!projected) return {projected.error().message(), {}};
  return {"", canonical(projected->rows)};
}

// A column of `n` values in one of several shapes (runs, sorted, narrow, wide), so that the
// writer picks different encodings; NULL at rate `nulls`.
struct Shaped {
  std::mt19937_64& rng;
  int shape;
  double nulls;
  bool null_at() { return std::uniform_real_distribution<double>(0, 1)(rng) < nulls; }
  int64_t integer(size_t i, int64_t wide) {
    switch (shape) {
      case 0:
        return static_cast<int64_t>(i / 7 % 3);  // runs
      case 1:
        return static_cast<int64_t>(i) * 3 - 40;  // sorted
      case 2:
        return static_cast<int64_t>(rng() % 9) - 4;  // narrow
      default:
        return static_cast<int64_t>(rng() % static_cast<uint64_t>(wide)) - wide / 2;
    }
  }
};

columnar::NullBitmap bitmap_of(const std::vector<uint8_t>& valid) {
  std::unique_ptr<bool[]> raw(new bool[valid.size() + 1]);
  for (size_t i = 0; i < valid.size(); ++i) raw[i] = valid[i] != 0;
  return columnar::null_bitmap_from_bools({raw.get(), valid.size()});
}

// One random segment of t. `hazards`: values that make some queries fail (a BIGINT sum that
// overflows, an INTEGER or row id out of range, a NaN that MIN and MAX refuse).
columnar::ColumnarBatch random_batch(std::mt19937_64& rng, size_t n, bool direct, bool hazards) {
  using LT = columnar::LogicalType;
  columnar::ColumnarBatch b;
  b.schema = {{"k", LT::int64(), true, std::nullopt},   {"a", LT::int64(), true, std::nullopt},
              {"b", LT::float64(), true, std::nullopt}, {"c", LT::int64(), true, std::nullopt},
              {"d", LT::float32(), true, std::nullopt}, {"s", LT::binary(), true, std::nullopt}};
  if (direct) b.schema.push_back({"row_id", LT::int64(), true, std::nullopt});
  const double rates[] = {0.0, 0.0, 0.2, 0.6, 1.0};
  auto shaped = [&] { return Shaped{rng, static_cast<int>(rng() % 4), rates[rng() % 5]}; };
  columnar::Int64Values k, a, c, ids;
  columnar::Float64Values bv;
  columnar::Float32Values dv;
  columnar::BinaryValues sv;
  std::vector<std::vector<uint8_t>> valid(b.schema.size());
  Shaped sk = shaped(), sa = shaped(), sb = shaped(), sc = shaped(), sd = shaped(), ss = shaped();
  for (size_t i = 0; i < n; ++i) {
    k.push_back(sk.integer(i, 12));
    valid[0].push_back(!sk.null_at());
    int64_t av = sa.integer(i, int64_t{1} << 40);
    if (hazards && rng() % 40 == 0) {
      av =
          rng() % 2 ? std::numeric_limits<int64_t>::max() - 3 : std::numeric_limits<int64_t>::min();
    }
    a.push_back(av);
    valid[1].push_back(!sa.null_at());
    double x = static_cast<double>(sb.integer(i, 2000)) / 8.0 + 0.1;
    if (rng() % 30 == 0) x = rng() % 2 ? -0.0 : 1e300;
    if (hazards && rng() % 60 == 0) x = std::nan("");
    bv.push_back(x);
    valid[2].push_back(!sb.null_at());
    int64_t cv = sc.integer(i, 1000);
    if (hazards && rng() % 80 == 0) cv = int64_t{1} << 33;  // no INTEGER
    c.push_back(cv);
    valid[3].push_back(!sc.null_at());
    dv.push_back(static_cast<float>(sd.integer(i, 100)) / 3.0f);
    valid[4].push_back(!sd.null_at());
    const std::string text = "v" + std::to_string(ss.integer(i, 8));
    sv.push_back(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    valid[5].push_back(!ss.null_at());
    if (direct) {
      ids.push_back(hazards && rng() % 90 == 0 ? -1 : static_cast<int64_t>(rng() % 1000000));
      valid[6].push_back(!(hazards && rng() % 90 == 0));
    }
  }
  b.columns = {std::move(k), std::move(a),  std::move(bv),
               std::move(c), std::move(dv), std::move(sv)};
  if (direct) b.columns.push_back(std::move(ids));
  for (const auto& v : valid) b.null_bitmaps.push_back(bitmap_of(v));
  return b;
}

TEST(ColumnarAggregate, agrees_with_the_serial_aggregation_over_the_scan_rows) {
  std::mt19937_64 rng(4949);
  const std::vector<std::string> calls = {"count(*)",       "count(a)",
                                          "sum(a)",         "sum(c)",
                                          "avg(a)",         "avg(c)",
                                          "sum(b)",         "avg(b)",
                                          "sum(d)",         "avg(d)",
                                          "min(a)",         "max(a)",
                                          "min(c)",         "max(k)",
                                          "min(b)",         "max(d)",
                                          "min(s)",         "count(s)",
                                          "total(b)",       "sum(k)",
                                          "max(row)",       "count(DISTINCT k)",
                                          "sum(DISTINCT c)"};
  const std::vector<std::string> filters = {"",
                                            "a BETWEEN -100 AND 100000",
                                            "k = 1",
                                            "b > 10.5",
                                            "k IS NULL",
                                            "s = 'v3'",
                                            "c < 3 OR a > 5",
                                            "c + 1 > 2",
                                            "k IN (0, 2)",
                                            "d <= 2",
                                            "a > 0 AND k <> 1",
                                            "c BETWEEN -3 AND 400",
                                            "2 > k AND a <= 0",
                                            "c >= 0 AND c < 500"};
  const std::vector<std::string> keys = {"", "", "k", "s", "k, s", "c"};
  int failures = 0, answers = 0;
  testutil::TempDir dir{"columnar-aggregate"};
  for (int round = 0; round < 24; ++round) {
    const bool direct = round % 4 == 3;
    const bool hazards = round % 3 == 2;
    // Segments in the transaction's writes or committed, in memory or on disk.
    const bool on_disk = round % 5 == 1;
    const bool committed = round % 2 == 1;
    KvStore kv = KvStore::in_memory();
    if (on_disk) {
      auto disk = open_kv_store(
          StoreOpenOptions{StoreOpenOptions::Disk{dir.path / ("db" + std::to_string(round)), {}}});
      ASSERT_TRUE(disk) << disk.error().message();
      kv = std::move(*disk);
    }
    AggFixture f(direct ? RowIdMode::Direct : RowIdMode::None, std::move(kv));
    const int segments = static_cast<int>(rng() % 4);  // no segment at all too
    for (int s = 0; s < segments; ++s) {
      f.add_segment(random_batch(rng, 1 + rng() % 300, direct, hazards), 1 + rng() % 64);
    }
    if (committed) f.commit();
    for (int q = 0; q < 40; ++q) {
      const std::string key = keys[rng() % keys.size()];
      std::string list = key;
      const int m = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < m; ++i) {
        std::string call = calls[rng() % calls.size()];
        if (call == "max(row)") call = direct ? "max(row_id)" : "max(a)";
        list += (list.empty() ? "" : ", ") + call;
      }
      std::string sql = "SELECT " + list + " FROM t";
      const std::string where = filters[rng() % filters.size()];
      if (!where.empty()) sql += " WHERE " + where;
      if (!key.empty()) sql += " GROUP BY " + key;
      if (rng() % 4 == 0) sql += " HAVING count(*) > 1";
      const Outcome ours = through_executor(f, sql);
      EXPECT_EQ(ours, through_rows(f, sql)) << sql << " (round " << round << ")";
      (ours.error.empty() ? answers : failures) += 1;
    }
  }
  // Both sides of the comparison were exercised.
  EXPECT_GT(failures, 20);
  EXPECT_GT(answers, 400);
}

// Hand-made cases whose answer is known: the order of additions and where an error wins.
TEST(ColumnarAggregate, sums_in_row_order_and_fails_where_the_row_scan_fails) {
  AggFixture f(RowIdMode::None);
  using LT = columnar::LogicalType;
  auto batch = [](columnar::Int64Values a, columnar::Float64Values b, columnar::Int64Values c) {
    columnar::ColumnarBatch x;
    const size_t n = a.size();
    x.schema = {{"k", LT::int64(), false, std::nullopt},   {"a", LT::int64(), false, std::nullopt},
                {"b", LT::float64(), false, std::nullopt}, {"c", LT::int64(), false, std::nullopt},
                {"d", LT::float32(), false, std::nullopt}, {"s", LT::binary(), true, std::nullopt}};
    columnar::BinaryValues s;
    for (size_t i = 0; i < n; ++i) s.push_back(ByteView());
    x.columns = {columnar::Int64Values(n, 1),      std::move(a), std::move(b), std::move(c),
                 columnar::Float32Values(n, 0.0f), std::move(s)};
    x.null_bitmaps = {std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt, bitmap_of(std::vector<uint8_t>(n, 0))};
    return x;
  };
  const int64_t big = std::numeric_limits<int64_t>::max();
  // 1e16 + 1 + 1 in order is 1e16 (each 1 is lost); any other grouping of the additions gives
  // 1e16 + 2. The first group holds a BIGINT sum that overflows only in row order.
  f.add_segment(batch({big, 1, -2}, {1e16, 1.0, 1.0}, {1, 2, 3}), 3);
  EXPECT_EQ(through_executor(f, "SELECT sum(b), min(a), max(a), count(*) FROM t"),
            through_rows(f, "SELECT sum(b), min(a), max(a), count(*) FROM t"));
  const Outcome sum_b = through_executor(f, "SELECT sum(b) FROM t");
  ASSERT_EQ(sum_b.error, "");
  EXPECT_EQ(sum_b.rows, canonical({{SqlValue::float64(1e16)}}));
  const Outcome sum_a = through_executor(f, "SELECT sum(a) FROM t");
  EXPECT_NE(sum_a.error, "");
  EXPECT_EQ(sum_a, through_rows(f, "SELECT sum(a) FROM t"));
  // WHERE drops the row that overflows: the answer is exact again.
  EXPECT_EQ(through_executor(f, "SELECT sum(a) FROM t WHERE c > 1").rows,
            canonical({{SqlValue::big_int(-1)}}));
  // A later row group whose INTEGER value does not convert: the first group's overflow is
  // met first, as the row scan hands that group's rows on before decoding the next.
  f.add_segment(batch({5}, {1.0}, {int64_t{1} << 40}), 1);
  EXPECT_EQ(through_executor(f, "SELECT sum(a), sum(c) FROM t"),
            through_rows(f, "SELECT sum(a), sum(c) FROM t"));
  EXPECT_EQ(through_executor(f, "SELECT sum(c) FROM t").error,
            "columnar engine error: integer is out of range");
  // A column no call reads is not decoded, so its bad value does not fail the query.
  EXPECT_EQ(through_executor(f, "SELECT count(*), sum(b) FROM t WHERE a < 0").error, "");
}

// A filter of integer comparisons is applied to the raw values, unless a value of its INTEGER
// column would not convert: then the row-by-row road, which reports it, runs as before.
TEST(ColumnarAggregate, integer_filters_on_raw_values_keep_the_conversion_errors) {
  AggFixture f(RowIdMode::None);
  using LT = columnar::LogicalType;
  auto batch = [](columnar::Int64Values c, std::vector<uint8_t> valid) {
    columnar::ColumnarBatch x;
    const size_t n = c.size();
    x.schema = {{"k", LT::int64(), false, std::nullopt},   {"a", LT::int64(), false, std::nullopt},
                {"b", LT::float64(), false, std::nullopt}, {"c", LT::int64(), true, std::nullopt},
                {"d", LT::float32(), false, std::nullopt}, {"s", LT::binary(), true, std::nullopt}};
    columnar::BinaryValues s;
    for (size_t i = 0; i < n; ++i) s.push_back(ByteView());
    x.columns = {columnar::Int64Values(n, 1),      columnar::Int64Values(n, 2),
                 columnar::Float64Values(n, 0.5),  std::move(c),
                 columnar::Float32Values(n, 0.0f), std::move(s)};
    x.null_bitmaps = {std::nullopt,     std::nullopt, std::nullopt,
                      bitmap_of(valid), std::nullopt, bitmap_of(std::vector<uint8_t>(n, 0))};
    return x;
  };
  // A NULL slot whose raw value is out of range converts (to NULL): no error.
  f.add_segment(batch({1, 5, int64_t{1} << 40, 7}, {1, 1, 0, 1}), 4);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"c BETWEEN 2 AND 7", "BigInt(2)"},
      {"c = 5", "BigInt(1)"},
      {"c > 5", "BigInt(1)"},
      {"c < 5", "BigInt(1)"},
      {"5 <= c", "BigInt(2)"},
      {"c >= 1 AND c <= 5", "BigInt(2)"},
      {"c > 9223372036854775807", "BigInt(0)"},
      {"c BETWEEN 7 AND 2", "BigInt(0)"}};
  const WorkingTables none;
  for (const auto& [where, count] : cases) {
    auto r = execute_query(f.plan("SELECT count(*) FROM t WHERE " + where),
                           QueryContext{f.context, f.catalog}, nullptr, none);
    ASSERT_TRUE(r) << where << ": " << r.error().message();
    EXPECT_EQ(cab::show(r->rows.at(0).at(0)), count) << where;
    auto rows = execute_query(f.plan("SELECT c FROM t WHERE " + where),
                              QueryContext{f.context, f.catalog}, nullptr, none);
    ASSERT_TRUE(rows) << where;
    EXPECT_EQ("BigInt(" + std::to_string(rows->rows.size()) + ")", count) << where;
  }
  // A stored value out of the INTEGER range fails the filter on that column, by either road.
  f.add_segment(batch({3, int64_t{1} << 33}, {1, 1}), 2);
  for (const std::string sql : {"SELECT count(*) FROM t WHERE c BETWEEN 0 AND 10",
                                "SELECT c FROM t WHERE c BETWEEN 0 AND 10"}) {
    auto r = execute_query(f.plan(sql), QueryContext{f.context, f.catalog}, nullptr, none);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().message(), "columnar engine error: integer is out of range") << sql;
  }
}

// The segment records are read in place under the memory store's read lock, a segment at a
// time: commits of other threads meanwhile wait for it and go through, and the answers hold.
TEST(ColumnarAggregate, reads_in_place_beside_committing_threads) {
  AggFixture f(RowIdMode::None);
  std::mt19937_64 rng(77);
  for (int s = 0; s < 3; ++s) f.add_segment(random_batch(rng, 3000, false, false), 100);
  f.commit();
  const std::string sql = "SELECT k, count(*), sum(a), min(c) FROM t WHERE a > 0 GROUP BY k";
  const Outcome expected = through_rows(f, sql);
  ASSERT_EQ(expected.error, "");
  std::atomic<bool> stop{false};
  std::atomic<bool> writer_done{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      KvTransaction w = f.store.begin(TxnMode::ReadWrite);
      EXPECT_TRUE(w.put(Bytes{0xEE, static_cast<uint8_t>(i)}, Bytes{1}));
      if (!w.commit()) {
        ADD_FAILURE() << "writer commit failed";
        break;
      }
      commits.fetch_add(1);
    }
    writer_done.store(true);
  });
  for (int q = 0; q < 30 || (commits.load() < 3 && !writer_done.load()); ++q) {
    f.commit();  // a fresh snapshot now and then
    EXPECT_EQ(through_executor(f, sql), expected);
  }
  stop.store(true);
  writer.join();
  EXPECT_GT(commits.load(), 0);
}

}  // namespace
}  // namespace morvel::sql
