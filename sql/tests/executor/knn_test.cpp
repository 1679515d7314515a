// The nearest-neighbour scan against the general ORDER BY ... LIMIT path on random tables, which
// road a query takes, and its errors.
#include "sql/executor/query/knn.h"

#include <gtest/gtest.h>

#include <random>

#include "core/columnar/segment_writer.h"
#include "sql/executor/mod/dispatch.h"
#include "sql/executor/query/query_plan.h"
#include "sql/executor/select/execute_select.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/storage/columnar_segment_store.h"
#include "sql/tests/executor/sql_session.h"
#include "sql/values/relational_keys.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql {
namespace {

// A store, its catalog and one open transaction; statements through the dispatcher, queries
// straight through execute_select or the general operator tree.
class KnnRun : public exec_testing::SqlSession {
 public:
  KnnRun() : SqlSession(Txn::Plain) {}

  void ok(const std::string& sql) {
    auto r = execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // The KNN answer (or error text) and whether the statement loaded an HNSW index.
  std::string knn(const std::string& sql, bool* used_index = nullptr) {
    auto plan = plan_of(sql);
    if (!plan) return "plan failed";
    EXPECT_TRUE(knn_query_from_plan(*plan).has_value()) << sql;
    hnsw().clear();  // the states earlier statements left (flushed) are not this query's
    std::string out;
    {
      auto guard = catalog().read();
      const QueryContext ctx{context(), **guard};
      auto r = execute_select(std::move(*plan), ctx);
      out = r ? text(r->as<ExecutionResult::Query>()->result) : r.error().message();
    }
    if (used_index) *used_index = !hnsw().empty();
    hnsw().clear();
    return out;
  }
  // The same plan through the general operator tree (sorting every row).
  std::string general(const std::string& sql) {
    auto plan = plan_of(sql);
    if (!plan) return "plan failed";
    auto guard = catalog().read();
    const QueryContext ctx{context(), **guard};
    const WorkingTables none;
    auto r = execute_query(std::move(*plan), ctx, nullptr, none);
    return r ? text(*r) : r.error().message();
  }
  // execute_knn_query over the plan's query after `change`.
  template <class Change>
  std::string changed(const std::string& sql, Change change) {
    auto plan = plan_of(sql);
    if (!plan) return "plan failed";
    std::optional<KnnQuery> q = knn_query_from_plan(*plan);
    if (!q) return "not a nearest-neighbour query";
    change(*q);
    auto guard = catalog().read();
    const QueryContext ctx{context(), **guard};
    auto r = execute_knn_query(std::move(*q), ctx);
    hnsw().clear();
    return r ? text(*r) : r.error().message();
  }

 private:
  static std::string knn_cell(const SqlValue& v) { return debug_text(v); }
  static std::string text(const ResultSet& r) {
    return exec_testing::rows_text(r, knn_cell, ",", "; ");
  }
  Result<LogicalPlan, std::string> plan_of(const std::string& sql) {
    auto p = plan(sql);
    if (!p) ADD_FAILURE() << sql << ": " << p.error();
    return p;
  }
};

std::string vector_text(std::mt19937_64& rng, int dim) {
  std::uniform_int_distribution<int> d(-8, 8);
  std::string out = "[";
  bool zero = true;
  for (int i = 0; i < dim; ++i) {
    int v = d(rng);
    if (i == dim - 1 && zero && v == 0) v = 1;  // cosine refuses zero vectors
    zero = zero && v == 0;
    out += (i ? ", " : "") + std::to_string(v) + ".0";
  }
  return out + "]";
}

// Every metric, both functions in their nearest-first direction, with and without a filter and
// explicit NULL placement, on tables with repeated vectors: the same rows in the same order as
// the general sort. Table r has rows without a vector and no index (the scan road); table s
// has the same vectors and an HNSW index (an indexed column holds no NULL). The general sort
// fails on a NULL vector, so its key is guarded by CASE; the KNN scan gives such rows the place
// of a NULL key. Projections that leave the vector or the text column out check that the rows
// fetched for the index's keys decode what the projection and the rescoring read.
TEST(KnnScan, answers_equal_the_general_sort_on_random_tables) {
  std::mt19937_64 rng(491);
  for (const std::string metric : {"l2", "cosine", "inner"}) {
    KnnRun run;
    run.ok("CREATE TABLE r (id INTEGER, v VECTOR(4, " + metric + "), w TEXT)");
    run.ok("CREATE TABLE s (id INTEGER, v VECTOR(4, " + metric + "), w TEXT)");
    run.ok("CREATE INDEX sv ON s (v) USING HNSW");
    std::vector<std::string> seen;
    for (int id = 1; id <= 40; ++id) {
      const bool null = rng() % 8 == 0;
      std::string v =
          (!seen.empty() && rng() % 6 == 0) ? seen[rng() % seen.size()] : vector_text(rng, 4);
      seen.push_back(v);
      const std::string w = ", 'w" + std::to_string(id % 7) + "')";
      run.ok("INSERT INTO r VALUES (" + std::to_string(id) + ", " + (null ? "NULL" : v) + w);
      run.ok("INSERT INTO s VALUES (" + std::to_string(id) + ", " + v + w);
    }
    struct Key {
      std::string call, direction;
    };
    const std::vector<Key> keys = {{"vector_distance(v, Q, 'M')", ""},
                                   {"vector_similarity(v, Q, 'M')", metric == "l2" ? "" : " DESC"},
                                   {"vector_distance(v, Q, 'M')", " NULLS FIRST"}};
    for (int round = 0; round < 6; ++round) {
      const std::string q = vector_text(rng, 4);
      for (Key key : keys) {
        key.call.replace(key.call.find('Q'), 1, q);
        key.call.replace(key.call.find('M'), 1, metric);
        const std::string guarded = "CASE WHEN v IS NULL THEN NULL ELSE " + key.call + " END";
        for (const std::string table : {"r", "s"}) {
          for (const std::string where : {"", " WHERE id % 3 <> 0"}) {
            for (int k : {1, 5, 60}) {
              const std::string columns = std::vector<std::string>{"id, v", "w, id", "*"}[k % 3];
              const std::string head =
                  "SELECT " + columns + " FROM " + table + where + " ORDER BY ";
              const std::string tail = key.direction + " LIMIT " + std::to_string(k);
              const std::string sql = head + key.call + tail;
              bool used_index = false;
              EXPECT_EQ(run.knn(sql, &used_index), run.general(head + guarded + tail)) << sql;
              // The index is asked only without a filter and with NULL rows last (it falls
              // back to the scan road when it finds fewer than k rows).
              const bool index_expected =
                  table == "s" && where.empty() && key.direction != " NULLS FIRST";
              EXPECT_EQ(used_index, index_expected) << sql;
            }
          }
        }
      }
    }
  }
}

TEST(KnnScan, roads_follow_the_index_metric_and_skip_deleted_rows) {
  KnnRun run;
  run.ok("CREATE TABLE t (id INTEGER, v VECTOR(2, l2))");
  run.ok("CREATE INDEX tv ON t (v) USING HNSW");
  run.ok("INSERT INTO t VALUES (1, [1.0, 0.0]), (2, [2.0, 0.0]), (3, [3.0, 0.0]), (4, [9.0, 9.0])");
  bool used = false;
  EXPECT_EQ(
      run.knn("SELECT id FROM t ORDER BY vector_distance(v, [0.0, 0.0], 'l2') LIMIT 2", &used),
      "Integer(1); Integer(2)");
  EXPECT_TRUE(used);
  // An l2 index does not order by cosine similarity: scored instead.
  EXPECT_EQ(
      run.knn("SELECT id FROM t ORDER BY vector_similarity(v, [1.0, 1.0], 'cosine') DESC LIMIT 1",
              &used),
      "Integer(4)");
  EXPECT_FALSE(used);
  // Farthest first is not what the graph answers: not a nearest-neighbour query at all.
  for (const char* farthest :
       {"SELECT id FROM t ORDER BY vector_distance(v, [0.0, 0.0], 'l2') DESC LIMIT 2",
        "SELECT id FROM t ORDER BY vector_similarity(v, [0.0, 0.0], 'l2') DESC LIMIT 2"}) {
    EXPECT_EQ(run.changed(farthest, [](KnnQuery&) {}), "not a nearest-neighbour query");
    EXPECT_EQ(run.general(farthest), "Integer(4); Integer(3)") << farthest;
  }
  // Row 1 is gone but still in the graph: the index finds one live row of two, and the scan
  // road gives the k nearest that remain.
  const uint32_t id = run.table("t").table_id;
  ASSERT_TRUE(run.txn().delete_key(encode_row_key(id, 1)));
  const std::string nearest =
      "SELECT id FROM t ORDER BY vector_distance(v, [0.0, 0.0], 'l2') LIMIT 2";
  EXPECT_EQ(run.knn(nearest), "Integer(2); Integer(3)");
  EXPECT_EQ(run.knn(nearest), run.general(nearest));
}

TEST(KnnScan, errors_of_the_two_roads) {
  KnnRun run;
  run.ok("CREATE TABLE t (id INTEGER, v VECTOR(3, l2))");
  run.ok("CREATE INDEX tv ON t (v) USING HNSW");
  run.ok("INSERT INTO t VALUES (1, [1.0, 0.0, 0.0]), (2, [2.0, 0.0, 0.0])");
  const std::string sql =
      "SELECT id FROM t ORDER BY vector_distance(v, [0.0, 0.0, 0.0], 'l2') LIMIT 1";
  const std::string filtered =
      "SELECT id FROM t WHERE id > 0 ORDER BY vector_distance(v, [0.0, 0.0, 0.0], 'l2') LIMIT 1";
  auto two_dims = [](KnnQuery& q) { q.pattern.query_vector = {1.0f, 0.0f}; };
  EXPECT_EQ(run.changed(sql, two_dims), "hnsw error: dimension mismatch: expected 3, got 2");
  EXPECT_EQ(run.changed(filtered, two_dims),
            "evaluation error: vector error: dimension mismatch: column has 3 dimensions, query "
            "has 2");
  EXPECT_EQ(run.changed(sql, [](KnnQuery& q) { q.pattern.column = "id"; }),
            "evaluation error: type mismatch: expected VECTOR, got Integer");
  EXPECT_EQ(run.changed(sql, [](KnnQuery& q) { q.pattern.column = "w"; }), "column not found: w");
  EXPECT_EQ(run.changed(sql, [](KnnQuery& q) { q.pattern.table = "u"; }), "table not found: u");
  // LIMIT 0 checks nothing beyond the table.
  EXPECT_EQ(run.changed(sql,
                        [](KnnQuery& q) {
                          q.pattern.k = 0;
                          q.pattern.column = "w";
                        }),
            "");
  EXPECT_EQ(run.changed(sql,
                        [](KnnQuery& q) {
                          q.pattern.metric = Metric::COSINE;
                          q.pattern.query_vector = {0.0f, 0.0f, 0.0f};
                        }),
            "evaluation error: vector error: zero-norm vector cannot be used for cosine "
            "similarity");
}

// A columnar table in row-id mode Direct is read by the columnar scan, which converts its
// values: a JSON column comes back as JSON, as without the nearest-neighbour shape.
TEST(KnnScan, columnar_tables_are_scored_with_converted_values) {
  KnnRun run;
  run.ok("CREATE TABLE c (id BIGINT, doc JSON, v VECTOR(2, l2)) WITH (storage = 'columnar')");
  const TableMetadata table = run.table("c");
  ASSERT_EQ(table.storage_options.row_id_mode, RowIdMode::Direct);
  columnar::SegmentWriterOptions o;
  o.row_group_size = 2;
  columnar::SegmentWriterV2 w(o);
  columnar::ColumnarBatch b;
  b.schema = {{"id", columnar::LogicalType::int64(), false, std::nullopt},
              {"doc", columnar::LogicalType::binary(), false, std::nullopt},
              {"v", columnar::LogicalType::fixed(8), true, std::nullopt}};
  columnar::BinaryValues docs;
  columnar::FixedValues vs(8);
  const std::vector<std::pair<float, float>> points = {{3, 0}, {1, 0}, {0, 0}, {2, 0}, {0, 5}};
  for (size_t i = 0; i < points.size(); ++i) {
    const std::string doc = "{\"n\": " + std::to_string(i) + "}";
    docs.push_back(ByteView(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
    Bytes v(8);
    std::memcpy(v.data(), &points[i].first, 4);
    std::memcpy(v.data() + 4, &points[i].second, 4);
    vs.push_back(v);
  }
  const bool valid[] = {true, true, false, true, true};  // row 2 has no vector
  b.columns = {columnar::Int64Values{10, 11, 12, 13, 14}, std::move(docs), std::move(vs)};
  b.null_bitmaps = {std::nullopt, std::nullopt, columnar::null_bitmap_from_bools(valid)};
  w.push_batch(std::move(b));
  columnar::StoredSegment seg = *std::move(w).write();
  auto stats = row_group_stats_from_segment(seg);
  ASSERT_TRUE(stats);
  ASSERT_TRUE(store_columnar_segment(run.txn(), table.table_id, std::move(seg), *stats, true));

  // Row 2 has no vector: the general sort gets a NULL key for it through CASE.
  struct Case {
    std::string head, key, tail;
  };
  const std::vector<Case> cases = {
      {"SELECT id, doc FROM c ORDER BY ", "vector_distance(v, [0.0, 0.0], 'l2')", " LIMIT 3"},
      {"SELECT doc FROM c WHERE id <> 11 ORDER BY ", "vector_distance(v, [0.0, 0.0], 'l2')",
       " LIMIT 9"},
      {"SELECT * FROM c ORDER BY ", "vector_similarity(v, [1.0, 1.0], 'cosine')", " DESC LIMIT 2"},
  };
  for (const Case& c : cases) {
    const std::string guarded = "CASE WHEN v IS NULL THEN NULL ELSE " + c.key + " END";
    EXPECT_EQ(run.knn(c.head + c.key + c.tail), run.general(c.head + guarded + c.tail)) << c.key;
  }
  EXPECT_EQ(run.knn("SELECT id, doc FROM c ORDER BY vector_distance(v, [0.0, 0.0], 'l2') LIMIT 2"),
            "BigInt(11),Json(JsonValue(\"{\\\"n\\\":1}\")); "
            "BigInt(13),Json(JsonValue(\"{\\\"n\\\":3}\"))");
}

}  // namespace
}  // namespace morvel::sql
