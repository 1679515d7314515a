/*
 * Runs CSV and Parquet scans on files written into a temporary directory and checks inferred
 * types, values, column order, batch sizes and error texts. Most tests wrap a scan plan in a
 * LazyFrame and collect it, while tests of reader options call read_csv directly. CSV fixtures are
 * written as raw text; Parquet fixtures come from a Python script that the helper writes beside
 * the target and runs. Several tests reuse one path, so each scan must be collected before the
 * next write.
 */
#include "dataframe/physical/scan.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/files.h"
#include "common/testing/test_support.h"
#include "dataframe/lazy/optimizer.h"
#include "dataframe/testing/frame_testing.h"

namespace morvel::dataframe {
namespace {

using testing::column_values;
using testing::error_text;
using testing::field_names;
using B = FrameBinaryOperator;

// Binary mode keeps every byte and newline as given. The stream is a temporary that closes at the
// end of the statement, so the file is complete when the caller reads it or starts Python on it.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Runs a Python snippet with pyarrow; `path` is bound to the target file.
void write_with_pyarrow(const std::filesystem::path& path, const std::string& body) {
  const std::filesystem::path script = path.string() + ".py";
  write_text(script,
             "import sys, pyarrow as pa, pyarrow.parquet as pq\npath = sys.argv[1]\n" + body);
  const std::string cmd =
      std::string(MORVEL_TEST_PYTHON) + " " + script.string() + " " + path.string();
  // A fatal assertion leaves only this helper; the calling test goes on to its scan.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Joins the field types with commas, as in Int64,Utf8, so a whole schema compares as one string.
std::string types_of(const arrow::Schema& s) {
  std::string out;
  for (const auto& f : s.fields()) out += (out.empty() ? "" : ",") + type_text(*f->type());
  return out;
}

DfResult<DataFrame> scan(LazyPlan plan) { return LazyFrame::collect(LazyFrame{std::move(plan)}); }

TEST(CsvScan, InferredColumnTypes) {
  testutil::TempDir dir("csv-infer");
  std::string empties = "a\n";
  for (int i = 0; i < 100; ++i) empties += "\"\"\n";
  // Mixed columns take the narrowest type that holds every value: 1 and 2.5 give Float64, a date
  // beside a microsecond timestamp gives that timestamp, and 1 beside true falls back to Utf8.
  // Fraction digits choose the timestamp unit, a Z suffix is left as text, and empty fields do not
  // affect the type, so 1 and an empty field give Int64.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\n1\n2.5\n3\n", "Float64"},
      {"a\n1\n-2\n", "Int64"},
      {"a\n1\nx\n", "Utf8"},
      {"a\nTrue\nfalse\nFALSE\n", "Boolean"},
      {"a\n2024-01-05\n", "Date32"},
      {"a\n2024-01-05T10:00:00\n", "Timestamp(Second, None)"},
      {"a\n2024-01-05T10:00:00.123\n", "Timestamp(Millisecond, None)"},
      {"a\n2024-01-05 10:00:00.123456\n2024-01-06\n", "Timestamp(Microsecond, None)"},
      {"a\n2024-01-05T10:00:00.123456789\n", "Timestamp(Nanosecond, None)"},
      {"a\n2024-01-05T10:00:00Z\n", "Utf8"},
      {"a\n1e5\n.5\n-1.\n", "Float64"},
      {"a\n1\ntrue\n", "Utf8"},
      {"a\n2024-01-05\n7\n", "Utf8"},
      {empties, "Null"},
      {"a,b\n1,\n,x\n", "Int64,Utf8"},
  };
  int n = 0;
  for (const auto& [text, types] : cases) {
    auto path = dir / ("t" + std::to_string(n++) + ".csv");
    write_text(path, text);
    auto df = scan(scan_csv(path.string()));
    ASSERT_TRUE(df) << text << df.error().to_string();
    EXPECT_EQ(types_of(*df->schema), types) << text;
  }
}

TEST(CsvScan, ValuesNullsQuotingAndBatches) {
  testutil::TempDir dir("csv-values");
  auto path = dir / "v.csv";
  // Empty fields are null in every type; the reader's own null and boolean spellings are plain
  // values here.
  write_text(path,
             "i,f,s,b,d\n1,,NA,true,2024-01-05\n,2.5,null,,\n3,1,\"x,\"\"y\"\"\nz\",FALSE,\n");
  auto df = scan(scan_csv(path.string()));
  ASSERT_TRUE(df) << df.error().to_string();
  EXPECT_EQ(types_of(*df->schema), "Int64,Float64,Utf8,Boolean,Date32");
  EXPECT_EQ(column_values(df->batches, "i"), "[1, null, 3]");
  EXPECT_EQ(column_values(df->batches, "f"), "[null, 2.5, 1]");
  // The third record's s is one quoted field: the comma and line break belong to it and each
  // doubled quote stands for one.
  EXPECT_EQ(column_values(df->batches, "s"), "[NA, null, x,\"y\"\nz]");
  EXPECT_EQ(column_values(df->batches, "b"), "[true, null, false]");
  EXPECT_EQ(column_values(df->batches, "d"), "[2024-01-05, null, null]");

  // 2500 records split into batches of at most 1024 rows: 1024, 1024 and 452.
  std::string big = "n\n";
  for (int i = 0; i < 2500; ++i) big += std::to_string(i) + "\n";
  write_text(path, big);
  df = scan(scan_csv(path.string()));
  ASSERT_TRUE(df);
  ASSERT_EQ(df->batches.size(), 3u);
  EXPECT_EQ(df->batches[0]->num_rows(), 1024);
  EXPECT_EQ(df->batches[2]->num_rows(), 452);
}

TEST(CsvScan, FilesWithoutRecordsHaveNoColumns) {
  testutil::TempDir dir("csv-empty");
  // Header names alone make no columns here, with or without a closing newline; the result has an
  // empty schema and no batches.
  for (const char* text : {"", "a,b\n", "a,b"}) {
    auto path = dir / "e.csv";
    write_text(path, text);
    auto df = scan(scan_csv(path.string()));
    ASSERT_TRUE(df) << df.error().to_string();
    EXPECT_EQ(df->schema->num_fields(), 0);
    EXPECT_TRUE(df->batches.empty());
  }
}

TEST(CsvScan, Failures) {
  testutil::TempDir dir("csv-fail");
  // The x follows 149 integers. The expected error shows that the column was typed from earlier
  // records and was not widened to Utf8, as the short 1, x column is in the inference test.
  std::string late_x = "a\n";
  for (int i = 0; i < 149; ++i) late_x += "1\n";
  late_x += "x\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {late_x, "arrow error: "},
      {"a,b\n1,2\n3\n", "arrow error: "},
      {"a,b\n1,2\n3,4,5\n", "arrow error: "},
  };
  for (const auto& [text, prefix] : cases) {
    auto path = dir / "f.csv";
    write_text(path, text);
    EXPECT_TRUE(error_text(scan(scan_csv(path.string()))).starts_with(prefix)) << text;
  }
  const std::string missing = (dir / "missing.csv").string();
  EXPECT_TRUE(
      error_text(scan(scan_csv(missing))).starts_with("I/O error for path '" + missing + "': "));
  // The file does not exist, so getting the option error and not an I/O error shows that options
  // are checked before the file is opened.
  CsvReadOptions nul;
  nul.delimiter = 0;
  EXPECT_EQ(error_text(read_csv(missing, nul)),
            "invalid configuration option 'delimiter': delimiter must not be NUL (0x00)");
  CsvReadOptions nul_quote;
  nul_quote.quote_char = 0;
  EXPECT_EQ(error_text(read_csv(missing, nul_quote)),
            "invalid configuration option 'quote_char': quote_char must not be NUL (0x00)");
  auto path = dir / "ok.csv";
  write_text(path, "a,b\n1,2\n");
  CsvReadOptions bad_nulls;
  // A lone 0xff byte is not valid UTF-8. The file itself is readable, so the failure comes from
  // the option alone.
  bad_nulls.null_values = {"\xff"};
  EXPECT_TRUE(error_text(read_csv(path.string(), bad_nulls))
                  .starts_with("invalid configuration option 'null_values': invalid regex: "));
  LazyPlan::CsvScan projected{path.string(), std::vector<std::string>{"zz"}, std::nullopt};
  EXPECT_EQ(error_text(scan(LazyPlan{projected})), "column not found: zz");
}

TEST(CsvScan, NullValuesAreExactTexts) {
  testutil::TempDir dir("csv-nulls");
  auto path = dir / "n.csv";
  write_text(path, "a,b\nN/A,x\n2,\n");
  CsvReadOptions options;
  // Setting null_values replaces the default of empty text: N/A becomes null and leaves column a
  // as Int64, while the empty b field stays an empty string.
  options.null_values = {"N/A"};
  auto df = read_csv(path.string(), options);
  ASSERT_TRUE(df) << df.error().to_string();
  EXPECT_EQ(types_of(*df->schema), "Int64,Utf8");
  EXPECT_EQ(column_values(df->batches, "a"), "[null, 2]");
  EXPECT_EQ(column_values(df->batches, "b"), "[x, ]");
}

TEST(CsvScan, ProjectionOrderWithAndWithoutPredicate) {
  testutil::TempDir dir("csv-proj");
  auto path = dir / "p.csv";
  write_text(path, "a,b,c\n1,2,3\n4,5,6\n");
  LazyPlan::CsvScan plain{path.string(), std::vector<std::string>{"b", "a"}, std::nullopt};
  auto df = scan(LazyPlan{plain});
  ASSERT_TRUE(df);
  EXPECT_EQ(field_names(*df->schema), "b,a");
  // The predicate reads c, which the projection leaves out, so c must be loaded for the filter and
  // then dropped. Of c's 3 and 6 only 6 passes, which leaves the row where a is 4.
  LazyPlan::CsvScan filtered{path.string(), std::vector<std::string>{"b", "a"},
                             binary(col("c"), B::Gt, lit(FrameLiteral::of_i64(3)))};
  df = scan(LazyPlan{filtered});
  ASSERT_TRUE(df);
  EXPECT_EQ(field_names(*df->schema), "b,a");
  EXPECT_EQ(column_values(df->batches, "a"), "[4]");
}

TEST(ParquetScan, RoundTripsEveryCodec) {
  testutil::TempDir dir("pq-codecs");
  for (const char* codec : {"SNAPPY", "GZIP", "LZ4", "BROTLI", "ZSTD", "NONE"}) {
    auto path = dir / (std::string(codec) + ".parquet");
    // Nulls sit in different rows, the second for a and b and the third for c, so validity that
    // slipped between columns would show.
    write_with_pyarrow(path, std::string("t = pa.table({'a': pa.array([1, None, 3], pa.int64()), "
                                         "'b': ['x', None, 'zz'], 'c': [0.5, 1.5, None]})\n"
                                         "pq.write_table(t, path, compression='") +
                                 codec + "')\n");
    auto df = scan(scan_parquet(path.string()));
    ASSERT_TRUE(df) << codec << ": " << df.error().to_string();
    EXPECT_EQ(types_of(*df->schema), "Int64,Utf8,Float64") << codec;
    EXPECT_EQ(column_values(df->batches, "a"), "[1, null, 3]") << codec;
    EXPECT_EQ(column_values(df->batches, "b"), "[x, null, zz]") << codec;
    EXPECT_EQ(column_values(df->batches, "c"), "[0.5, 1.5, null]") << codec;
  }
}

TEST(ParquetScan, ProjectionsPredicatesAndNestedColumns) {
  testutil::TempDir dir("pq-proj");
  auto path = dir / "n.parquet";
  // Two rows a group splits the three rows into groups of 2 and 1. The struct s has two leaf
  // columns, so b is top-level field 3 but leaf 4, counting from zero; picking leaves by field
  // number would read the wrong column.
  write_with_pyarrow(
      path,
      "t = pa.table({'a': [1, 2, 3], 's': [{'x': 1, 'y': 'p'}, None, {'x': 3, 'y': 'r'}],\n"
      "  'l': [[1], [], [2, 3]], 'b': ['u', 'v', 'w'], 'c': [7, 8, 9]})\n"
      "pq.write_table(t, path, row_group_size=2)\n");
  // Keeps a of 2 and 3, so b becomes [v, w], also when a is not in the projection.
  auto gt1 = binary(col("a"), B::Gt, lit(FrameLiteral::of_i64(1)));
  struct Case {
    std::optional<std::vector<std::string>> projection;
    std::optional<FrameExpr> predicate;
    std::string names;
    std::string b;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "a,s,l,b,c", "[u, v, w]"},
      {std::nullopt, gt1, "a,s,l,b,c", "[v, w]"},
      // Without a predicate the file's order; with one, the projection's.
      {std::vector<std::string>{"b", "a"}, std::nullopt, "a,b", "[u, v, w]"},
      {std::vector<std::string>{"b", "a"}, gt1, "b,a", "[v, w]"},
      {std::vector<std::string>{"c", "b", "l"}, std::nullopt, "l,b,c", "[u, v, w]"},
      {std::vector<std::string>{"b"}, gt1, "b", "[v, w]"},
  };
  for (const Case& c : cases) {
    auto df = scan(LazyPlan{LazyPlan::ParquetScan{path.string(), c.projection, c.predicate}});
    ASSERT_TRUE(df) << df.error().to_string();
    EXPECT_EQ(field_names(*df->schema), c.names);
    EXPECT_EQ(column_values(df->batches, "b"), c.b);
  }
  auto df = scan(
      LazyPlan{LazyPlan::ParquetScan{path.string(), std::vector<std::string>{"l"}, std::nullopt}});
  ASSERT_TRUE(df);
  auto l = concat_frame_batches(df->batches);
  ASSERT_TRUE(l);
  EXPECT_TRUE((*l)->column(0)->Equals(
      *testing::array(arrow::list(arrow::field("element", arrow::int64())), "[[1], [], [2, 3]]")));

  EXPECT_EQ(error_text(scan(LazyPlan{LazyPlan::ParquetScan{
                path.string(), std::vector<std::string>{"zz"}, std::nullopt}})),
            "column not found: zz");
  EXPECT_EQ(error_text(scan(LazyPlan{
                LazyPlan::ParquetScan{path.string(), std::vector<std::string>{"b"},
                                      binary(col("q"), B::Gt, lit(FrameLiteral::of_i64(1)))}})),
            "column not found: q");
}

TEST(ParquetScan, EmptyFilesAndDamagedInput) {
  testutil::TempDir dir("pq-bad");
  auto empty = dir / "empty.parquet";
  write_with_pyarrow(empty, "pq.write_table(pa.table({'a': pa.array([], pa.int64())}), path)\n");
  auto df = scan(scan_parquet(empty.string()));
  ASSERT_TRUE(df) << df.error().to_string();
  EXPECT_EQ(df->num_rows(), 0);

  auto good = dir / "good.parquet";
  write_with_pyarrow(good, "pq.write_table(pa.table({'a': list(range(1000))}), path)\n");
  auto bytes = morvel::read_file(good);
  ASSERT_TRUE(bytes);
  const std::string all(bytes->begin(), bytes->end());
  // The last 8 bytes of a Parquet file are the footer length and the closing magic, so dropping
  // them leaves the data whole but the footer unfindable.
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"truncated", all.substr(0, all.size() / 2)},
      {"no footer", all.substr(0, all.size() - 8)},
      {"empty", ""},
      {"text", "not a parquet file at all"},
  };
  for (const auto& [name, text] : damaged) {
    auto path = dir / (name + ".parquet");
    write_text(path, text);
    EXPECT_TRUE(error_text(scan(scan_parquet(path.string()))).starts_with("parquet error: "))
        << name;
  }
  std::string flipped = all;
  flipped[all.size() / 3] ^= 0x5a;
  write_text(dir / "flipped.parquet", flipped);
  // A flipped data byte may decode to other values, but never crashes or hangs.
  (void)scan(scan_parquet((dir / "flipped.parquet").string()));
}

TEST(Scans, OptimisedPlansRunTheirPushedPredicates) {
  testutil::TempDir dir("scan-opt");
  auto path = dir / "o.csv";
  write_text(path, "a,b\n1,9\n2,3\n5,4\n");
  // The two stacked filters must both hold: a > 1 and b < 5 each reject the row 1,9 and keep the
  // other two. The select then drops b, so b has to be read for its filter but be absent from the
  // output.
  LazyPlan plan = select(
      LazyPlan::filter(LazyPlan::filter(scan_csv(path.string()),
                                        binary(col("a"), B::Gt, lit(FrameLiteral::of_i64(1)))),
                       binary(col("b"), B::Lt, lit(FrameLiteral::of_i64(5)))),
      {col("a")});
  auto df = scan(plan);
  ASSERT_TRUE(df) << df.error().to_string();
  EXPECT_EQ(field_names(*df->schema), "a");
  EXPECT_EQ(column_values(df->batches, "a"), "[2, 5]");
}

}  // namespace
}  // namespace morvel::dataframe
