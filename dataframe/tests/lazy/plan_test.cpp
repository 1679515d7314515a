/*
 * Covers the plan model and the frame helpers it rests on: concat's schema checks, node names,
 * building frames from batches or columns, and resolving column names to positions. In the concat
 * cases an in-memory frame is an input with a known schema, while a CSV or Parquet scan is one
 * without. Most errors are compared as full text, so wording and reported indexes are part of what
 * is checked.
 */
#include "dataframe/lazy/plan.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "dataframe/testing/frame_testing.h"

namespace morvel::dataframe {
namespace {

using testing::array;
using testing::batch;
using testing::error_text;
using testing::frame_of;

// One int64 column and one row, so two such frames have different schemas only through the column
// name.
DataFrame frame_with(const std::string& name) {
  return frame_of({batch({{name, array(arrow::int64(), "[1]")}})});
}

// The number of inputs is checked first, whatever their kind. Known schemas must then agree, with
// unknown ones skipped, and the concat gets a schema only if every input has one.
TEST(LazyConcat, KnownSchemasAndInputCounts) {
  DataFrame a = frame_with("a");
  DataFrame b = frame_with("b");
  struct Case {
    std::vector<LazyPlan> inputs;
    std::string result;  // "schema" / "no schema" / error text
  };
  // The message depends on what is known. If all schemas are known, the pair is named: "input 0 !=
  // input 1". If one is unknown, only the differing input is, by its position among all inputs: in
  // [a, csv, b] that is 2, although b is just the second known one.
  std::vector<Case> cases;
  cases.push_back({{}, "invalid operation: concat requires at least two inputs"});
  cases.push_back({{scan_frame(a)}, "invalid operation: concat requires at least two inputs"});
  cases.push_back({{scan_csv("x.csv")}, "invalid operation: concat requires at least two inputs"});
  cases.push_back({{scan_frame(a), scan_frame(a)}, "schema"});
  cases.push_back({{scan_frame(a), scan_frame(b)},
                   "schema mismatch: concat_schema_mismatch: input 0 != input 1"});
  cases.push_back({{scan_frame(a), scan_csv("x.csv")}, "no schema"});
  cases.push_back(
      {{scan_frame(a), scan_csv("x.csv"), scan_frame(b)},
       "schema mismatch: concat_schema_mismatch: known input 2 differs from another known input"});
  // A filter or sort over an in-memory frame has a known schema.
  cases.push_back(
      {{LazyPlan::filter(scan_frame(a), col("a")), scan_parquet("p"),
        LazyPlan{LazyPlan::Sort{scan_frame(b), {"b"}, {false}}}},
       "schema mismatch: concat_schema_mismatch: known input 2 differs from another known input"});
  // slice and drop_nulls keep the columns of their input, so both sides still have a known schema.
  cases.push_back(
      {{slice(scan_frame(a), 0, 1, false), drop_nulls(scan_frame(a), std::nullopt)}, "schema"});
  for (Case& c : cases) {
    auto r = LazyFrame::concat(std::move(c.inputs));
    std::string got = !r ? r.error().to_string()
                         : (r->plan.as<LazyPlan::Concat>()->schema ? "schema" : "no schema");
    EXPECT_EQ(got, c.result);
  }
}

// The text names the top node alone: NullCount over a CSV scan answers "null_count", not
// "csv_scan".
TEST(LazyPlanModel, KindTextsFollowTheDeclaredOrder) {
  EXPECT_EQ(scan_frame(frame_of({})).kind_text(), "dataframe_scan");
  EXPECT_EQ(scan_csv("p").kind_text(), "csv_scan");
  EXPECT_EQ(scan_parquet("p").kind_text(), "parquet_scan");
  EXPECT_EQ((LazyPlan{LazyPlan::NullCount{scan_csv("p")}}.kind_text()), "null_count");
  EXPECT_EQ((LazyPlan{LazyPlan::Implode{scan_csv("p")}}.kind_text()), "implode");
}

TEST(FrameHelpers, FromBatchesFromColumnsAndColumnArrays) {
  BatchRef a = batch({{"a", array(arrow::int64(), "[1]")}});
  BatchRef b = batch({{"b", array(arrow::int64(), "[1]")}});
  // Each batch is compared with batch 0, and the first one to differ is reported, here at index 2.
  EXPECT_EQ(error_text(DataFrame::from_batches({a, a, b})),
            "schema mismatch: schema mismatch between batches: batch 0 != batch 2");
  auto one = DataFrame::from_batches({a, a});
  ASSERT_TRUE(one);
  // The frame takes over the first batch's schema object itself, hence the pointer comparison.
  EXPECT_EQ(one->schema.get(), a->schema().get());

  using C = FrameColumn;
  // The lengths differ too, 3 against 1, but the duplicate name is reported first.
  EXPECT_EQ(error_text(DataFrame::from_columns({C{"a", {array(arrow::int64(), "[1, 2, 3]")}},
                                                C{"a", {array(arrow::int64(), "[1]")}}})),
            "schema mismatch: duplicate column name 'a'");
  EXPECT_EQ(error_text(DataFrame::from_columns({C{"a", {array(arrow::int64(), "[1, 2, 3]")}},
                                                C{"b", {array(arrow::int64(), "[1, 2]")}}})),
            "schema mismatch: column length mismatch: 'b' has length 2, expected 3");
  // Chunks of one column must share a type. The failure comes from Arrow, so only the prefix is
  // checked and not Arrow's own wording.
  EXPECT_TRUE(
      error_text(DataFrame::from_columns(
                     {C{"a", {array(arrow::int64(), "[1]"), array(arrow::utf8(), R"(["x"])")}}}))
          .starts_with("arrow error: "));
  auto chunks = DataFrame::from_columns(
      {C{"a", {array(arrow::int64(), "[1, 2]"), array(arrow::int64(), "[3]")}}});
  ASSERT_TRUE(chunks);
  // A column's chunks are joined, so the frame has a single batch whatever the chunking was.
  ASSERT_EQ(chunks->batches.size(), 1u);
  EXPECT_EQ(testing::values(chunks->batches[0]->column(0)), "[1, 2, 3]");
  // Without chunks there is no type to take, so the columns get type Null. The frame still holds
  // one batch, with zero rows.
  auto nothing = DataFrame::from_columns({C{"x", {}}, C{"y", {}}});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->batches[0]->num_rows(), 0);
  EXPECT_EQ(type_text(*nothing->schema->field(1)->type()), "Null");
  EXPECT_EQ(DataFrame::from_columns({})->schema->num_fields(), 0);

  // column_arrays keeps one chunk for each batch, three here, and from_columns joins them again
  // into one batch of three rows.
  DataFrame three = frame_of({a, a, a});
  auto cols = three.column_arrays();
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0].chunks.size(), 3u);
  auto back = DataFrame::from_columns(cols);
  ASSERT_TRUE(back);
  EXPECT_EQ(testing::values(back->batches[0]->column(0)), "[1, 1, 1]");
}

TEST(FrameHelpers, ColumnPositionsAndProjectedSchemas) {
  auto schema =
      arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())});
  // Positions follow the request and not the schema, and repeats are kept: b, a, b gives 1, 0, 1.
  auto idx = resolve_column_indices(*schema, {"b", "a", "b"});
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx, (std::vector<size_t>{1, 0, 1}));
  // Names are matched by exact case, so "B" doesn't find "b".
  EXPECT_EQ(error_text(resolve_column_indices(*schema, {"B"})), "column not found: B");
  auto projected = project_schema(schema, std::vector<size_t>{1, 1});
  ASSERT_TRUE(projected);
  EXPECT_EQ(testing::field_names(**projected), "b,b");
  // Without indexes the very same schema object comes back, not an equal copy.
  EXPECT_EQ(project_schema(schema, std::nullopt)->get(), schema.get());
  // Two fields make 1 the last valid index, so 2 must give an error.
  EXPECT_TRUE(
      error_text(project_schema(schema, std::vector<size_t>{2})).starts_with("schema mismatch: "));
}

}  // namespace
}  // namespace morvel::dataframe
