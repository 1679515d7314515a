// The columnar table scan: segments and their records, row-group skipping from statistics,
// projection, row ids in both modes, value conversion, and damaged records and statistics.
#include "sql/executor/query/columnar_scan.h"

#include <gtest/gtest.h>

#include <random>

#include "core/columnar/segment_writer.h"
#include "sql/executor/query/query_plan.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/storage/table_storage.h"
#include "sql/tests/evaluator/typed_builders.h"
#include "sql/tests/executor/query_test_db.h"
#include "sql/values/row_codec.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql {
namespace {

namespace cst = eval_test;

// A columnar table t (x INTEGER, y TEXT, row_id-named column optional) in a committed catalog.
struct ColumnarFixture : exec_testing::QueryTestDb {
  // Tests hand this copy straight to columnar_scan, while plan() resolves t through the catalog
  // entry made from it. Its id, 4, is the number that appears literally in the storage keys below.
  TableMetadata table;

  // Passing other columns changes just the catalog's view: add_segment still writes an int64 chunk
  // and a binary chunk. Two tests use that gap, one to declare the binary chunk BOOLEAN, one to
  // name the int64 chunk ROW_ID.
  explicit ColumnarFixture(RowIdMode mode = RowIdMode::None,
                           std::vector<ColumnMetadata> columns = {
                               column_metadata("x", cst::ty(cst::K::Integer)),
                               column_metadata("y", cst::ty(cst::K::Text))}) {
    table.table_id = 4;
    table.name = "t";
    table.columns = std::move(columns);
    table.storage_options.storage_type = StorageType::Columnar;
    table.storage_options.row_id_mode = mode;
    EXPECT_TRUE(catalog.add_table(table));
  }

  // Stores one segment: x from `xs` (nullopt = NULL), y = "v<x>", `group` rows per row group.
  uint64_t add_segment(const std::vector<std::optional<int64_t>>& xs, uint64_t group,
                       bool direct_ids) {
    columnar::SegmentWriterOptions o;
    o.row_group_size = group;
    columnar::SegmentWriterV2 w(o);
    columnar::ColumnarBatch b;
    // x is stored as 64-bit even though the default column is INTEGER, so the reader has to narrow
    // it with a range check. Both columns are nullable because `xs` may hold NULLs.
    b.schema = {{"x", columnar::LogicalType::int64(), true, std::nullopt},
                {"y", columnar::LogicalType::binary(), true, std::nullopt}};
    columnar::Int64Values x;
    columnar::BinaryValues y;
    std::vector<uint8_t> valid;
    for (const auto& v : xs) {
      // A NULL still pushes a placeholder, 0 for x and an empty text for y. Values and null bits
      // share the row index, so leaving one out would shift the later rows against the bitmap.
      x.push_back(v.value_or(0));
      const std::string text = v ? "v" + std::to_string(*v) : "";
      y.push_back(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      valid.push_back(v.has_value());
    }
    std::vector<bool> flags(valid.begin(), valid.end());
    // std::vector<bool> packs its bits and has no bool array to point at, so the flags are copied
    // into a real one that can be passed as pointer and length.
    std::unique_ptr<bool[]> raw(new bool[flags.size()]);
    for (size_t i = 0; i < flags.size(); ++i) raw[i] = flags[i];
    const columnar::NullBitmap bitmap = columnar::null_bitmap_from_bools({raw.get(), flags.size()});
    b.columns = {std::move(x), std::move(y)};
    // One bitmap serves both columns: y is NULL exactly where x is.
    b.null_bitmaps = {bitmap, bitmap};
    w.push_batch(std::move(b));
    columnar::StoredSegment seg = *std::move(w).write();
    // The statistics must be taken before the segment is moved into the store call below.
    auto stats = row_group_stats_from_segment(seg);
    EXPECT_TRUE(stats);
    // In a new table the stored segments get ids 0, 1, 2 in call order. Tests that overwrite the
    // id list or delete a record by key depend on this.
    auto id = store_columnar_segment(txn, table.table_id, std::move(seg), *stats, direct_ids);
    EXPECT_TRUE(id) << id.error().message();
    return *id;
  }

  QueryContext query() { return QueryContext{context, catalog}; }
  LogicalPlan plan(const std::string& sql) {
    auto parsed = parse_sql(sql);
    EXPECT_TRUE(parsed && parsed->size() == 1);
    const Planner planner{PlannerCatalog(catalog)};
    auto p = plan_statement(planner, parsed->front());
    EXPECT_TRUE(p) << sql << ": " << (p ? "" : p.error().message());
    return std::move(*p);
  }
  // Result rows as "v1,v2;..." or the error text.
  std::string run(const std::string& sql) {
    const WorkingTables none;
    // An error becomes ordinary text here, so one string comparison covers both outcomes. Rows (1,
    // v1) and (2, v2) give "Integer(1),Text(v1);Integer(2),Text(v2)"; no rows give the empty
    // string.
    auto r = execute_query(plan(sql), query(), nullptr, none);
    if (!r) return r.error().message();
    std::string out;
    for (const auto& row : r->rows) {
      if (!out.empty()) out += ";";
      for (size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + cst::show(row[i]);
    }
    return out;
  }
  // The request SELECT builds for `WHERE <where>` over t (columns x, y).
  ColumnarScanRequest request_for(const std::string& where) {
    // Going through the planner gives a bound predicate and the planner's own projection instead
    // of hand-built ones. Calling columnar_scan with the result also exposes row ids and counters,
    // which run() does not show.
    LogicalPlan p = plan("SELECT x, y FROM t WHERE " + where);
    const LogicalPlan* node = &p;
    // The walk steps down through Project nodes until it meets the Filter. Another kind of node on
    // the way fails the test and yields an empty request.
    while (!node->as<LogicalPlan::Filter>()) {
      if (auto* proj = node->as<LogicalPlan::Project>()) {
        node = &proj->input.get();
      } else {
        ADD_FAILURE() << "no filter in the plan";
        return {};
      }
    }
    const auto* filter = node->as<LogicalPlan::Filter>();
    // The Filter has to sit directly on the Scan. A planner change that puts a node between them
    // must be matched here.
    const auto* scan = filter->input->as<LogicalPlan::Scan>();
    return scan_request_with_predicate(table, scan->projection, filter->predicate);
  }
};

// Keeps the order of the rows, so comparing the ids checks the scan order as well.
std::vector<uint64_t> ids_of(const std::vector<Row>& rows) {
  std::vector<uint64_t> ids;
  for (const Row& r : rows) ids.push_back(r.row_id);
  return ids;
}

TEST(ColumnarScan, unloaded_table_is_empty_and_a_missing_record_is_named) {
  ColumnarFixture f;
  // No segment id list has been stored for the table yet, which counts as zero segments and not as
  // an error. count(*) still returns its single row.
  EXPECT_EQ(f.run("SELECT x FROM t"), "");
  EXPECT_EQ(f.run("SELECT count(*) FROM t"), "BigInt(0)");
  // Writes the table's segment id list by hand, naming a segment that has neither a record nor
  // statistics. With a WHERE the scan therefore has nothing to skip it by and must report the
  // missing record too.
  ASSERT_TRUE(f.txn.put(columnar::columnar_key_12(4), columnar::encode_segment_id_list({7})));
  EXPECT_EQ(f.run("SELECT x FROM t"), "columnar engine error: segment 7 missing");
  EXPECT_EQ(f.run("SELECT x FROM t WHERE x = 1"), "columnar engine error: segment 7 missing");
  // A list with bytes after its ids does not decode.
  Bytes list = columnar::encode_segment_id_list({7});
  list.push_back(0);
  ASSERT_TRUE(f.txn.put(columnar::columnar_key_12(4), list));
  EXPECT_EQ(f.run("SELECT x FROM t"),
            "columnar engine error: Slice had bytes remaining after deserialization");
}

TEST(ColumnarScan, statistics_skip_row_groups_that_cannot_match) {
  ColumnarFixture f;
  // Row groups of 4: x in [10, 20], [1, 4] (y NULL-free), [1, 20] with two 5s; group 3 all NULL.
  f.add_segment({10, 15, 20, 12, 1, 2, 3, 4, 1, 5, 20, 5, std::nullopt, std::nullopt, std::nullopt,
                 std::nullopt},
                4, false);
  struct Case {
    std::string where;
    uint64_t read, skipped;
    std::string xs;
  };
  // Worked through for x = 5: group 0 [10, 20] and group 1 [1, 4] exclude 5, group 2 [1, 20] may
  // hold it, and group 3 has no bounds, so 2 are read and 2 skipped. For x = 5 OR x = 15 group 0
  // is needed again and group 1 alone is skipped. IS NULL needs a group with NULLs, IS NOT NULL
  // one with a value. In each case read and skipped add up to 4.
  const std::vector<Case> cases = {
      // An all-NULL group has no min or max to exclude a value by; only its null count helps.
      {"x = 5", 2, 2, "5 5"},
      {"5 = x", 2, 2, "5 5"},
      {"x BETWEEN 2 AND 4", 3, 1, "2 3 4"},
      {"x > 16", 3, 1, "20 20"},
      {"x < 1", 3, 1, ""},  // [1, 4] is read: x < 1 and x <= 1 give one bound
      {"x IS NULL", 1, 3, "N N N N"},
      {"x IS NOT NULL", 3, 1, "10 15 20 12 1 2 3 4 1 5 20 5"},
      {"x = 5 OR x = 15", 3, 1, "15 5 5"},
      {"x = 5 AND y = 'v5'", 2, 2, "5 5"},
      {"x <> 5", 4, 0, "10 15 20 12 1 2 3 4 1 20"},
  };
  for (const Case& c : cases) {
    // New counters for each case, so the numbers belong to one scan.
    ColumnarScanCounters counters;
    auto rows = columnar_scan(f.txn, f.table, f.request_for(c.where), &counters);
    ASSERT_TRUE(rows) << c.where << ": " << rows.error().message();
    std::string xs;
    for (const Row& r : *rows) {
      if (!xs.empty()) xs += " ";
      xs += r.values[0].is_null() ? "N" : std::to_string(r.values[0].get<SqlValueKind::Integer>());
    }
    // Rows and counters catch different mistakes: skipping a group that has a match loses rows,
    // while reading a group needlessly leaves the rows right and shows up in the counts alone.
    EXPECT_EQ(xs, c.xs) << c.where;
    EXPECT_EQ(counters.row_groups_read, c.read) << c.where;
    EXPECT_EQ(counters.row_groups_skipped, c.skipped) << c.where;
  }
  EXPECT_EQ(f.run("SELECT y FROM t WHERE x = 5"), "Text(v5);Text(v5)");

  // A segment whose every row group is excluded is passed over without reading its record.
  f.add_segment({100, 101, 102}, 2, false);
  // Removes the record of the second segment but leaves its id in the list and its statistics in
  // place. Three rows at two per group made the groups [100, 101] and [102, 102].
  ASSERT_TRUE(f.txn.delete_key(columnar::columnar_key_11(4, 1)));
  {
    ColumnarScanCounters counters;
    auto rows = columnar_scan(f.txn, f.table, f.request_for("x = 5"), &counters);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->size(), 2u);
    // Two groups of segment 0 plus both groups of segment 1.
    EXPECT_EQ(counters.row_groups_skipped, 4u);
  }
  // 101 lies inside [100, 101], so now the record is needed and its absence is reported.
  EXPECT_EQ(f.run("SELECT y FROM t WHERE x = 101"), "columnar engine error: segment 1 missing");
  // Takes segment 1 off the list, otherwise the scans below could stop at its missing record.
  ASSERT_TRUE(f.txn.put(columnar::columnar_key_12(4), columnar::encode_segment_id_list({0})));

  // Statistics that do not describe every row group, or do not decode, skip nothing.
  const Bytes good = **f.txn.get(columnar::columnar_key_14(4, 0));
  // Dropping the last entry leaves three entries for four row groups. The encoding is still valid,
  // so it is the count that has to be checked; the second variant loses its last 3 bytes instead.
  auto stats = *decode_row_group_stats(good);
  stats.pop_back();
  for (const Bytes& bad : {encode_row_group_stats(stats), Bytes(good.begin(), good.end() - 3)}) {
    ASSERT_TRUE(f.txn.put(columnar::columnar_key_14(4, 0), bad));
    ColumnarScanCounters counters;
    auto rows = columnar_scan(f.txn, f.table, f.request_for("x = 5"), &counters);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2u);
    // Statistics merely save work: without usable ones all four groups are read and the same two
    // rows come back.
    EXPECT_EQ(counters.row_groups_read, 4u);
    EXPECT_EQ(counters.row_groups_skipped, 0u);
  }
  ASSERT_TRUE(f.txn.delete_key(columnar::columnar_key_14(4, 0)));
  EXPECT_EQ(f.run("SELECT y FROM t WHERE x = 5"), "Text(v5);Text(v5)");
}

// The pushed predicate (with its integer pre-filter and row-group skipping) keeps exactly the
// rows a row table with the same rows keeps, for random data with NULLs and random predicates.
TEST(ColumnarScan, filters_agree_with_a_row_table_of_the_same_rows) {
  // The fixed seed lets a failing round be repeated.
  std::mt19937_64 rng(4901);
  for (int round = 0; round < 4; ++round) {
    ColumnarFixture f;
    TableMetadata row_table;
    row_table.table_id = 5;
    row_table.name = "r";
    // Same columns as t, but the rows go in through TableStorage, so the comparison runs the same
    // SQL over two storage paths.
    row_table.columns = f.table.columns;
    ASSERT_TRUE(f.catalog.add_table(row_table));
    TableStorage storage(f.txn, row_table);
    // Runs on across the three segments, so r holds its rows in the order the segments were
    // stored. The plain SELECT below has no ORDER BY and compares row order too.
    uint64_t next_id = 1;
    for (int seg = 0; seg < 3; ++seg) {
      std::vector<std::optional<int64_t>> xs;
      const int n = 1 + static_cast<int>(rng() % 40);
      // A segment's values lie in a window of 20 starting between -25 and 24, so segments often
      // cover different ranges and the literals, -30 to 29, can exclude some groups and hit
      // others.
      const int64_t base = static_cast<int64_t>(rng() % 50) - 25;
      for (int i = 0; i < n; ++i) {
        if (rng() % 7 == 0) {
          xs.push_back(std::nullopt);
        } else {
          xs.push_back(base + static_cast<int64_t>(rng() % 20));
        }
      }
      // Groups of 1 to 8 rows. When the row count is not a multiple, the last group is shorter: 10
      // rows at 4 per group make 4, 4 and 2.
      f.add_segment(xs, 1 + rng() % 8, false);
      for (const auto& x : xs) {
        // Mirrors add_segment: y is NULL together with x, otherwise "v" and the number. The cast
        // loses nothing, as x stays within -25 to 43.
        const SqlValue xv = x ? cst::I(static_cast<int32_t>(*x)) : cst::N();
        const SqlValue yv = x ? SqlValue::text("v" + std::to_string(*x)) : cst::N();
        ASSERT_TRUE(storage.insert(next_id++, std::vector<SqlValue>{xv, yv}));
      }
    }
    auto lit = [&] { return std::to_string(static_cast<int64_t>(rng() % 60) - 30); };
    for (int q = 0; q < 60; ++q) {
      // The forms cover literals on either side, a fraction against an integer column, and the
      // int64 extremes, where no integer lies beyond the bound: turning x > 9223372036854775807
      // into x >= n + 1 would overflow. BETWEEN draws its ends independently, so the low end may
      // exceed the high one and the range is then empty.
      std::vector<std::string> forms = {
          "x = " + lit(),
          "x < " + lit(),
          "x >= " + lit(),
          lit() + " > x",
          "x BETWEEN " + lit() + " AND " + lit(),
          "x IS NULL",
          "x IS NOT NULL",
          "x <> " + lit(),
          "y = 'v" + lit() + "'",
          "x > 2.5",
          "x <= " + lit(),
          lit() + " <= x",
          "x > 9223372036854775807",
          "x < -9223372036854775808",
          "x BETWEEN " + lit() + " AND " + lit() + " AND x <> " + lit()};
      std::string where = forms[rng() % forms.size()];
      // Half of the queries join two forms without brackets, so with OR a range on x in one branch
      // may not exclude a group that the other branch can match.
      if (rng() % 2) where += (rng() % 2 ? " AND " : " OR ") + forms[rng() % forms.size()];
      EXPECT_EQ(f.run("SELECT x, y FROM t WHERE " + where),
                f.run("SELECT x, y FROM r WHERE " + where))
          << where;
      // y and x are both read here, x also inside the FILTER, so the columns the aggregate needs
      // are combined with those of the WHERE.
      const std::string agg = "SELECT count(*), sum(x), min(y), count(y) FILTER (WHERE x > 0)";
      EXPECT_EQ(f.run(agg + " FROM t WHERE " + where), f.run(agg + " FROM r WHERE " + where))
          << where;
      // Groups have no order of their own; ORDER BY y makes the two texts comparable.
      const std::string grouped = "SELECT y, count(*), max(x) FROM ";
      EXPECT_EQ(f.run(grouped + "t WHERE " + where + " GROUP BY y ORDER BY y"),
                f.run(grouped + "r WHERE " + where + " GROUP BY y ORDER BY y"))
          << where;
    }
  }
}

TEST(ColumnarScan, projection_decodes_only_the_requested_columns) {
  ColumnarFixture f;
  f.add_segment({1, 2}, 10, false);
  ColumnarScanRequest request;
  request.table_id = 4;
  // Asks for y alone, by its index in the table.
  request.columns = {1};
  auto rows = columnar_scan(f.txn, f.table, request);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The row keeps the full table width: x was not requested, so its place holds NULL and y stays
  // at index 1.
  EXPECT_TRUE((*rows)[0].values[0].is_null());
  EXPECT_EQ(cst::show((*rows)[1].values[1]), "Text(v2)");
  EXPECT_EQ(f.run("SELECT y, x + 1 FROM t"), "Text(v1),Integer(2);Text(v2),Integer(3)");
  EXPECT_EQ(f.run("SELECT * FROM t WHERE y = 'v2'"), "Integer(2),Text(v2)");
  EXPECT_EQ(f.run("SELECT sum(x) FROM t"), "BigInt(3)");
  // Sort keys read columns the select list leaves out; the scan decodes them too.
  EXPECT_EQ(f.run("SELECT y FROM t ORDER BY x DESC"), "Text(v2);Text(v1)");
  EXPECT_EQ(f.run("SELECT y FROM t WHERE y <> 'v0' ORDER BY x DESC LIMIT 1"), "Text(v2)");
  // A predicate with a subquery is tested above the scan, over the columns it reads.
  EXPECT_EQ(f.run("SELECT y FROM t WHERE x IN (SELECT 2)"), "Text(v2)");
  EXPECT_EQ(f.run("SELECT x FROM t LIMIT 1"), "Integer(1)");
  // Row groups are decoded as rows are pulled: a LIMIT stops before a damaged later segment.
  ASSERT_TRUE(f.txn.put(columnar::columnar_key_12(4), columnar::encode_segment_id_list({0, 9})));
  EXPECT_EQ(f.run("SELECT x FROM t LIMIT 2"), "Integer(1);Integer(2)");
  EXPECT_EQ(f.run("SELECT x FROM t"), "columnar engine error: segment 9 missing");
}

// An aggregate reads its input only through its keys, arguments and FILTERs, so the scan below
// decodes only those columns: y is stored as Binary for a BOOLEAN column and fails whenever
// it is decoded.
TEST(ColumnarScan, aggregates_decode_only_the_columns_they_read) {
  ColumnarFixture f(RowIdMode::None, {column_metadata("x", cst::ty(cst::K::Integer)),
                                      column_metadata("y", cst::ty(cst::K::Boolean))});
  f.add_segment({1, 2, 3}, 2, false);
  // The error for a binary chunk read as BOOLEAN. A case that expects it reads y; a case that
  // expects values shows that y was left alone.
  const std::string bad = "columnar engine error: unsupported column type for columnar read";
  // count(*) needs no column at all and still has to see 3 rows, so the row count cannot depend on
  // a decoded column. The failing cases reach y as an argument, in WHERE, in FILTER and as a group
  // key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT count(*) FROM t", "BigInt(3)"},
      {"SELECT sum(x), max(x) FROM t", "BigInt(6),Integer(3)"},
      {"SELECT count(*) FROM t WHERE x > 1", "BigInt(2)"},
      {"SELECT count(*) FILTER (WHERE x <> 2) FROM t", "BigInt(2)"},
      {"SELECT x, count(*) FROM t GROUP BY x ORDER BY x DESC LIMIT 2",
       "Integer(3),BigInt(1);Integer(2),BigInt(1)"},
      {"SELECT sum(x) FROM (SELECT x FROM t ORDER BY x LIMIT 2) s", "BigInt(3)"},
      {"SELECT count(y) FROM t", bad},
      {"SELECT count(*) FROM t WHERE y", bad},
      {"SELECT count(*) FILTER (WHERE y) FROM t", bad},
      {"SELECT y, count(*) FROM t GROUP BY y", bad},
      // What a subquery reads of the row is not tracked: every column.
      {"SELECT count(*) FROM t WHERE x IN (SELECT 2)", bad},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(f.run(sql), want) << sql;
}

TEST(ColumnarScan, mode_none_numbers_the_returned_rows_across_segments) {
  ColumnarFixture f(RowIdMode::None);
  f.add_segment({1, 2, 3}, 2, false);
  f.add_segment({4, 5, 6}, 2, false);
  auto all = columnar_scan(f.txn, f.table, f.request_for("x > 0"));
  ASSERT_TRUE(all);
  // The second segment goes on at 3 instead of starting again at 0.
  EXPECT_EQ(ids_of(*all), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  auto some = columnar_scan(f.txn, f.table, f.request_for("x = 2 OR x >= 5"));
  ASSERT_TRUE(some);
  // Rows 2, 5 and 6 match and get 0, 1, 2, not their stored positions 1, 4, 5. In this mode an id
  // depends on the query and does not identify a stored row.
  EXPECT_EQ(ids_of(*some), (std::vector<uint64_t>{0, 1, 2}));
}

TEST(ColumnarScan, direct_mode_carries_stored_ids_or_reads_the_row_id_column) {
  {
    ColumnarFixture f(RowIdMode::Direct);
    f.add_segment({1, 2}, 1, true);
    f.add_segment({3}, 1, true);
    auto rows = columnar_scan(f.txn, f.table, f.request_for("x <> 2"));
    ASSERT_TRUE(rows);
    // The first row of segment 1 carries 1 << 44, far from the small ids of segment 0. Stored ids
    // survive the filter and are not renumbered.
    EXPECT_EQ(ids_of(*rows), (std::vector<uint64_t>{0, 1ull << 44}));
  }
  // Without stored ids the ROW_ID column numbers the rows, also when the query leaves it out.
  ColumnarFixture f(RowIdMode::Direct, {column_metadata("ROW_ID", cst::ty(cst::K::Integer)),
                                        column_metadata("y", cst::ty(cst::K::Text))});
  f.add_segment({40, 7}, 10, false);
  ColumnarScanRequest request;
  request.table_id = 4;
  // Leaves out index 0, the ROW_ID column, so the scan has to decode it on its own account to
  // number the rows.
  request.columns = {1};
  auto rows = columnar_scan(f.txn, f.table, request);
  ASSERT_TRUE(rows) << rows.error().message();
  // The ids are the column's values in stored order, neither sorted nor counted up.
  EXPECT_EQ(ids_of(*rows), (std::vector<uint64_t>{40, 7}));
  EXPECT_EQ(f.run("SELECT y FROM t"), "Text(v40);Text(v7)");
  // Becomes segment 1. Segment 0 before it is fine, yet the whole query returns the error and no
  // partial rows.
  f.add_segment({-3}, 10, false);
  EXPECT_EQ(f.run("SELECT y FROM t"),
            "columnar engine error: row_id column must be non-negative integer, got Integer");
  f.add_segment({std::nullopt}, 10, false);
  // Narrows the list to the NULL segment, since segment 1 comes earlier and would fail first with
  // its own message.
  ASSERT_TRUE(f.txn.put(columnar::columnar_key_12(4), columnar::encode_segment_id_list({2})));
  EXPECT_EQ(f.run("SELECT y FROM t"),
            "columnar engine error: row_id column must be non-negative integer, got Null");
}

TEST(ColumnarScan, values_convert_by_chunk_kind_and_column_type) {
  auto bin = [](std::string_view s) {
    columnar::BinaryValues v;
    v.push_back(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    return columnar::ColumnData(std::move(v));
  };
  // The chunk's width is the length of the given bytes, so a 15-byte interval makes a consistent
  // chunk and the length error has to come from columnar_value.
  auto fixed = [](Bytes b) {
    columnar::FixedValues v(static_cast<uint16_t>(b.size()));
    v.push_back(b);
    return columnar::ColumnData(std::move(v));
  };
  // Numbers are little-endian: months in bytes 0 to 3, days in 4 to 7, micros in 8 to 15. The
  // decimal is a 16-byte two's complement integer, so 0xfe followed by 0xff bytes is -2, which at
  // scale 2 means -0.02.
  Bytes interval(16, 0), decimal(16, 0xff), vec(8, 0);
  interval[0] = 2;    // months
  interval[4] = 3;    // days
  interval[8] = 9;    // micros
  decimal[0] = 0xfe;  // -2
  const float one = 1.0f, two = 2.0f;
  std::memcpy(vec.data(), &one, 4);
  std::memcpy(vec.data() + 4, &two, 4);
  // An array cell is stored as an encoded row holding one value, the array itself. The row of two
  // values below is well formed but must be refused for its count.
  const Bytes array_row =
      *encode_row(std::vector<SqlValue>{SqlValue::array({cst::I(1), cst::N()})});
  const Bytes two_values = *encode_row(std::vector<SqlValue>{cst::I(1), cst::I(2)});
  struct Case {
    std::string name;
    columnar::ColumnData data;
    ResolvedType type;
    // Compared as a prefix, so the bad JSON case need not fix the parser's wording. Empty means
    // that the conversion has to succeed; those values are checked exactly after the loop.
    std::string expected;
  };
  // 4294967301 is 2^32 + 5, so plain truncation to 32 bits would quietly give 5. Dates count days
  // from 1970-01-01, so 3 is January 4. The bytes e2 82 begin a three-byte character at index 2
  // and stop short. Six bytes are not a whole number of 4-byte floats.
  const std::vector<Case> cases = {
      {"int64 integer", columnar::Int64Values{-7}, cst::ty(cst::K::Integer), "Integer(-7)"},
      {"int64 integer beyond 32 bits", columnar::Int64Values{4294967301}, cst::ty(cst::K::Integer),
       "columnar engine error: integer is out of range"},
      {"int64 bigint", columnar::Int64Values{4294967301}, cst::ty(cst::K::BigInt),
       "BigInt(4294967301)"},
      {"int64 date", columnar::Int64Values{3}, cst::ty(cst::K::Date), "Date(1970-01-04)"},
      {"int64 date out of range", columnar::Int64Values{int64_t{1} << 40}, cst::ty(cst::K::Date),
       "columnar engine error: date is out of range"},
      {"int64 text", columnar::Int64Values{1}, cst::ty(cst::K::Text),
       "columnar engine error: unsupported column type for columnar read"},
      {"float64 double", columnar::Float64Values{0.5}, cst::ty(cst::K::Double), "Double(0.5)"},
      {"float64 float", columnar::Float64Values{0.5}, cst::ty(cst::K::Float),
       "columnar engine error: unsupported column type for columnar read"},
      {"bool boolean", columnar::BoolValues{1}, cst::ty(cst::K::Boolean), "TRUE"},
      {"binary boolean", bin("\x01"), cst::ty(cst::K::Boolean),
       "columnar engine error: unsupported column type for columnar read"},
      {"binary text", bin("h\xc3\xa9"), cst::ty(cst::K::Text), "Text(hé)"},
      {"binary bad utf-8", bin("ab\xe2\x82"), cst::ty(cst::K::Text),
       "columnar engine error: incomplete utf-8 byte sequence from index 2"},
      {"binary json", bin("{ \"b\" : 1 }"), cst::ty(cst::K::Json), "Json({\"b\":1})"},
      {"binary bad json", bin("{"), cst::ty(cst::K::Json), "columnar engine error: "},
      {"binary array", bin(std::string(array_row.begin(), array_row.end())),
       ResolvedType::array(cst::ty(cst::K::Integer)), ""},
      {"binary two values", bin(std::string(two_values.begin(), two_values.end())),
       ResolvedType::array(cst::ty(cst::K::Integer)),
       "columnar engine error: corrupted data: column count mismatch: encoded=2, expected=1"},
      {"binary blob", bin(std::string("\x00\x01", 2)), cst::ty(cst::K::Blob), ""},
      {"fixed interval", fixed(interval), cst::ty(cst::K::Interval), ""},
      {"fixed interval short", fixed(Bytes(15, 0)), cst::ty(cst::K::Interval),
       "columnar engine error: invalid interval byte length"},
      {"fixed decimal", fixed(decimal), ResolvedType::decimal(10, 2), ""},
      {"fixed decimal short", fixed(Bytes(8, 0)), ResolvedType::decimal(10, 2),
       "columnar engine error: invalid decimal byte length"},
      {"fixed vector", fixed(vec), ResolvedType::vector(2, VectorMetric::L2), ""},
      {"fixed vector ragged", fixed(Bytes(6, 0)), ResolvedType::vector(2, VectorMetric::L2),
       "columnar engine error: invalid vector byte length in columnar segment"},
  };
  for (const Case& c : cases) {
    auto v = columnar_value(c.data, std::nullopt, 0, c.type);
    const std::string got = v ? cst::show(*v) : v.error().message();
    if (c.expected.empty()) {
      EXPECT_TRUE(v) << c.name << ": " << got;
    } else {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    }
  }
  // Exact values of the byte layouts.
  EXPECT_EQ(cst::show(*columnar_value(fixed(interval), std::nullopt, 0, cst::ty(cst::K::Interval))),
            cst::show(cst::Iv(2, 3, 9)));
  EXPECT_EQ(
      cst::show(*columnar_value(fixed(decimal), std::nullopt, 0, ResolvedType::decimal(10, 2))),
      cst::show(cst::Dec(-2, 2)));
  EXPECT_EQ(cst::show(*columnar_value(fixed(vec), std::nullopt, 0,
                                      ResolvedType::vector(2, VectorMetric::L2))),
            cst::show(SqlValue::vector({1.0f, 2.0f})));
  auto array = columnar_value(bin(std::string(array_row.begin(), array_row.end())), std::nullopt, 0,
                              ResolvedType::array(cst::ty(cst::K::Integer)));
  ASSERT_TRUE(array);
  // The NULL inside the array has to survive as an element and not shorten it.
  ASSERT_EQ(array->get<SqlValueKind::Array>().size(), 2u);
  EXPECT_TRUE(array->get<SqlValueKind::Array>()[1].is_null());
  auto blob =
      columnar_value(bin(std::string("\x00\x01", 2)), std::nullopt, 0, cst::ty(cst::K::Blob));
  EXPECT_EQ(blob->get<SqlValueKind::Blob>(), (Bytes{0, 1}));
  // A cleared bit is NULL whatever the type; a row past the values is an error.
  const bool none[] = {false};
  EXPECT_TRUE(columnar_value(columnar::Int64Values{1}, columnar::null_bitmap_from_bools(none), 0,
                             cst::ty(cst::K::Text))
                  ->is_null());
  EXPECT_EQ(columnar_value(columnar::Int64Values{1}, std::nullopt, 1, cst::ty(cst::K::BigInt))
                .error()
                .message(),
            "columnar engine error: row index out of bounds");
}

TEST(ColumnarScan, decoded_column_count_must_match_the_request) {
  // A batch built by hand, since a segment written by add_segment has two columns and would not
  // give this mismatch.
  columnar::ColumnarBatch batch;
  batch.columns = {columnar::Int64Values{1}};
  batch.null_bitmaps = {std::nullopt};
  const std::vector<ColumnMetadata> columns = {column_metadata("a", cst::ty(cst::K::BigInt)),
                                               column_metadata("b", cst::ty(cst::K::BigInt))};
  std::vector<Row> rows;
  uint64_t counter = 0;
  const std::vector<uint64_t> two = {0, 1};
  auto r = decode_row_group_rows(rows, batch, columns, two, {}, {false, {}, {}, &counter});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "columnar engine error: projected column count mismatch: requested 2, got 1");
  // One index for one decoded column passes the count check, so this reaches the bounds check: 5
  // is past the two table columns.
  const std::vector<uint64_t> beyond = {5};
  EXPECT_EQ(decode_row_group_rows(rows, batch, columns, beyond, {}, {false, {}, {}, &counter})
                .error()
                .message(),
            "columnar engine error: column index out of bounds");
  ColumnarRowIds short_ids{true, {}, {}, &counter};
  const std::vector<uint64_t> one_id = {};
  // The batch has one row and the span of stored ids is empty. Decoding is expected to succeed
  // without reading past the span.
  short_ids.stored = std::span<const uint64_t>(one_id);
  EXPECT_TRUE(decode_row_group_rows(rows, batch, columns, std::vector<uint64_t>{0}, {}, short_ids));
}

// Damaged segment records and statistics end in an error or a scan, never a crash; lengths
// that lie are refused before anything is allocated from them.
TEST(ColumnarScan, damaged_records_and_statistics_never_crash) {
  ColumnarFixture f;
  // Makes the groups [1, 2], [3, 4] and one with 5 and a NULL. The predicate below uses both the
  // bounds and the null counts.
  f.add_segment({1, 2, 3, 4, 5, std::nullopt}, 2, false);
  // Intact copies; the damage is applied to fresh copies of these, so it does not build up from
  // one scan to the next.
  const Bytes record = **f.txn.get(columnar::columnar_key_11(4, 0));
  const Bytes stats = **f.txn.get(columnar::columnar_key_14(4, 0));
  std::mt19937_64 rng(49);
  // Rewrites both keys on each call, which also restores the part that is not under test. The
  // ASSERTs leave just this lambda, so the loops carry on after a failure.
  auto scan_with = [&](const Bytes& rec, const Bytes& st) {
    ASSERT_TRUE(f.txn.put(columnar::columnar_key_11(4, 0), rec));
    ASSERT_TRUE(f.txn.put(columnar::columnar_key_14(4, 0), st));
    auto rows = columnar_scan(f.txn, f.table, f.request_for("x = 3 OR x IS NULL"));
    if (rows) {
      // A changed byte may still decode to another value or bound, so the rows themselves cannot
      // be predicted; six, the number stored, is the upper limit.
      EXPECT_LE(rows->size(), 6u);
    } else {
      EXPECT_FALSE(rows.error().message().empty());
    }
  };
  // Starts at a length of 0, so an empty record is covered as well.
  for (size_t cut = 0; cut < record.size(); cut += 7) {
    scan_with(Bytes(record.begin(), record.begin() + cut), stats);
  }
  for (size_t cut = 0; cut < stats.size(); cut += 3) {
    scan_with(record, Bytes(stats.begin(), stats.begin() + cut));
  }
  for (int i = 0; i < 3000; ++i) {
    Bytes rec = record, st = stats;
    // Odd rounds damage the record, even rounds the statistics, so an error can be traced to one
    // of them.
    Bytes& target = (i % 2) ? rec : st;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) {
      const size_t at = rng() % target.size();
      // About a third of the writes are 0xff, which makes very large lengths and counts far more
      // frequent than uniform random bytes would.
      target[at] = (rng() % 3 == 0) ? 0xff : static_cast<uint8_t>(rng());
    }
    scan_with(rec, st);
  }
}

}  // namespace
}  // namespace morvel::sql
