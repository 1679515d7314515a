/*
 * Runs execute_projection and execute_filter over small batches built from JSON text and compares
 * names, values, nullability and error texts. Inputs are lists of batches, and the tests index the
 * result by input batch, since outputs keep the input's batch order. The projection's last
 * argument switches between select, which builds a new column list, and with_columns, which edits
 * the input's list in place. Failures come back as results, so their text can be compared.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "dataframe/physical/operators.h"
#include "dataframe/testing/frame_testing.h"

namespace morvel::dataframe {
namespace {

using testing::array;
using testing::batch;
using testing::error_text;
using testing::field_names;
using testing::values;
using B = FrameBinaryOperator;

BatchRef ab_batch(const char* a, const char* b) {
  return batch({{"a", array(arrow::int64(), a)}, {"b", array(arrow::int64(), b)}});
}

TEST(Projection, SelectNamesFieldsAndMarksThemNullableWithoutMetadata) {
  auto meta = arrow::key_value_metadata({"k"}, {"v"});
  // Field a starts non-nullable and with metadata, so the nullable, bare output fields checked
  // below show a real change.
  auto schema = arrow::schema(
      {arrow::field("a", arrow::int64(), false, meta), arrow::field("b", arrow::int64(), true)});
  BatchRef in = arrow::RecordBatch::Make(
      schema, 2, {array(arrow::int64(), "[1, 2]"), array(arrow::int64(), "[3, 4]")});
  auto out = execute_projection(
      {in},
      {{FrameExpr::Wildcard{}}, col("a"), binary(col("a"), B::Add, lit(FrameLiteral::of_i64(1)))},
      false);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& s = *(*out)[0]->schema();
  // The wildcard gives a,b and col("a") adds a second a; the sum has no alias, so its debug text
  // becomes its name.
  EXPECT_EQ(field_names(s),
            R"(a,b,a,BinaryOp { left: Column("a"), op: Add, right: Literal(Int64(1)) })");
  for (const auto& f : s.fields()) {
    EXPECT_TRUE(f->nullable());
    EXPECT_FALSE(f->HasMetadata());
  }
  EXPECT_EQ(values((*out)[0]->column(3)), "[2, 3]");
  // A pass-through column is the input's own array.
  EXPECT_EQ((*out)[0]->column(2).get(), in->column(0).get());
}

TEST(Projection, WildcardPassesEachRepeatedNameWithItsOwnColumn) {
  // Two fields named "k" (as a join keeps them): each keeps its own data.
  BatchRef in =
      batch({{"k", array(arrow::int64(), "[1, 2]")}, {"k", array(arrow::int64(), "[8, 9]")}});
  auto out = execute_projection({in}, {{FrameExpr::Wildcard{}}}, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(values((*out)[0]->column(0)), "[1, 2]");
  EXPECT_EQ(values((*out)[0]->column(1)), "[8, 9]");
}

TEST(Projection, WithColumnsReplacesInPlaceAppendsAndSeesOnlyTheInput) {
  auto meta = arrow::key_value_metadata({"k"}, {"v"});
  auto schema = arrow::schema(
      {arrow::field("a", arrow::int64(), false), arrow::field("b", arrow::int64(), false, meta)});
  BatchRef in = arrow::RecordBatch::Make(
      schema, 2, {array(arrow::int64(), "[1, 2]"), array(arrow::int64(), "[3, 4]")});
  auto out = execute_projection({in},
                                {alias(binary(col("a"), B::Add, lit(FrameLiteral::of_i64(1))), "a"),
                                 alias(col("a"), "c"), alias(col("b"), "c")},
                                true);
  ASSERT_TRUE(out) << out.error().to_string();
  const BatchRef& o = (*out)[0];
  // Two expressions name c but the output has one c column: b's [3, 4] takes the slot that a's [1,
  // 2] held.
  EXPECT_EQ(field_names(*o->schema()), "a,b,c");
  EXPECT_EQ(values(o->column(0)), "[2, 3]");
  // c was computed from the input's a, then replaced by the later expression of the same name.
  EXPECT_EQ(values(o->column(2)), "[3, 4]");
  EXPECT_TRUE(o->schema()->field(0)->nullable());
  // An untouched field keeps its nullability and metadata.
  EXPECT_FALSE(o->schema()->field(1)->nullable());
  EXPECT_TRUE(o->schema()->field(1)->HasMetadata());

  // Without an alias there is no column name to replace or append, so this mode refuses an
  // unaliased computed value, while a select names one by its text.
  auto bad = execute_projection({in}, {lit(FrameLiteral::of_i64(1))}, true);
  EXPECT_EQ(error_text(bad),
            "invalid operation: with_columns requires alias for non-column expressions");
  bad = execute_projection({in}, {{FrameExpr::Wildcard{}}}, true);
  EXPECT_EQ(error_text(bad),
            "invalid operation: with_columns requires alias for non-column expressions");
}

TEST(Projection, EmptySelectFailsOnTheFirstBatchButNotWithoutBatches) {
  // The failure arises while a batch is built, so one input batch triggers it and an empty input
  // list returns an empty list.
  EXPECT_TRUE(error_text(execute_projection({ab_batch("[1]", "[2]")}, {}, false))
                  .starts_with("schema mismatch: failed to build RecordBatch: "));
  auto none = execute_projection({}, {}, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Filter, KeepsTrueRowsPerBatchAndRefusesNonBooleanPredicates) {
  // The first batch mixes a null, a failing and a passing row, the second has no match and the
  // third matches fully.
  Batches in = {ab_batch("[1, 2, null]", "[0, 0, 0]"), ab_batch("[0]", "[0]"),
                ab_batch("[5, 6]", "[1, 1]")};
  const FrameExpr gt1 = binary(col("a"), B::Gt, lit(FrameLiteral::of_i64(1)));
  auto out = execute_filter(in, gt1);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ(values((*out)[0]->column(0)), "[2]");  // the null row is dropped
  EXPECT_EQ((*out)[1]->num_rows(), 0);
  // Pointer equality: an empty result still carries the input batch's own schema object.
  EXPECT_EQ((*out)[1]->schema().get(), in[1]->schema().get());
  EXPECT_EQ(values((*out)[2]->column(0)), "[5, 6]");

  auto projected = execute_projection(in, {col("b")}, false);
  ASSERT_TRUE(projected);
  EXPECT_EQ(projected->size(), 3u);

  // A predicate must have Boolean type; the integer 1 is not taken as true.
  EXPECT_EQ(error_text(execute_filter(in, lit(FrameLiteral::of_i64(1)))),
            "type mismatch: expected Boolean, got Int64");
}

}  // namespace
}  // namespace morvel::dataframe
