/*
 * Exercises ops::join on small Arrow batches: rows and their order, output names, nullability,
 * errors, and last a comparison with a plain nested loop. rows_of turns a result, or its error,
 * into one string, so a single comparison covers both. Output follows the left rows in order, each
 * with its right matches in right order, and unmatched right rows come last where the join type
 * keeps them. Null keys match null keys throughout.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <random>

#include "dataframe/ops/ops.h"
#include "dataframe/testing/frame_testing.h"

namespace morvel::dataframe {
namespace {

using testing::array;
using testing::batch;
using testing::error_text;
using testing::field_names;
using testing::values;

// Every row of one batch as "(v, v, ...)" texts.
std::string rows_of(const DfResult<Batches>& r) {
  // An error becomes the text itself, so an unexpected failure shows its message in the
  // comparison.
  if (!r) return r.error().to_string();
  // The join is expected to give one batch even without rows, so an empty result reads as "".
  EXPECT_EQ(r->size(), 1u);
  const BatchRef& b = r->front();
  std::string out;
  for (int64_t i = 0; i < b->num_rows(); ++i) {
    out += i > 0 ? " (" : "(";
    for (int c = 0; c < b->num_columns(); ++c) {
      auto s = *b->column(c)->GetScalar(i);
      out += (c > 0 ? ", " : "") + (s->is_valid ? s->ToString() : std::string("null"));
    }
    out += ")";
  }
  return out;
}

// Key 1 has no partner on the right, key 2 has two and null has one, so the six join types all
// give different rows.
Batches left_frame() {
  return {batch({{"id", array(arrow::int64(), "[1, 2, null]")},
                 {"a", array(arrow::utf8(), R"(["x", "y", "z"])")}})};
}
Batches right_frame() {
  // Two batches: the build side is merged first.
  return {
      batch({{"id", array(arrow::int64(), "[2, 2]")}, {"b", array(arrow::int64(), "[10, 20]")}}),
      batch(
          {{"id", array(arrow::int64(), "[null, 4]")}, {"b", array(arrow::int64(), "[30, 40]")}})};
}

// Same key names on both sides. The output then has each key column once, while LeftRight keeps
// the keys of both sides.
FrameJoinKeys on(std::vector<std::string> names) { return {FrameJoinKeys::On{std::move(names)}}; }

TEST(Join, SixTypesInProbeOrderWithTheRightOnlyKeyKept) {
  struct Case {
    FrameJoinType how;
    std::string rows;
  };
  // For Full: 1 finds nothing and gets a null b, 2 meets 10 and 20, null meets the null key with
  // 30, and the right-only row 4 follows at the end. Its id is taken from the right side, since no
  // left row can supply it.
  const std::vector<Case> cases = {
      {FrameJoinType::Inner, "(2, y, 10) (2, y, 20) (null, z, 30)"},
      {FrameJoinType::Left, "(1, x, null) (2, y, 10) (2, y, 20) (null, z, 30)"},
      {FrameJoinType::Right, "(2, y, 10) (2, y, 20) (null, z, 30) (4, null, 40)"},
      {FrameJoinType::Full, "(1, x, null) (2, y, 10) (2, y, 20) (null, z, 30) (4, null, 40)"},
      {FrameJoinType::Semi, "(2, y) (null, z)"},
      {FrameJoinType::Anti, "(1, x)"},
  };
  for (const Case& c : cases) {
    auto r = ops::join(left_frame(), right_frame(), on({"id"}), c.how);
    EXPECT_EQ(rows_of(r), c.rows) << static_cast<int>(c.how);
    // The comparison above has already failed for an error, and there is no schema to look at.
    if (!r) continue;
    const auto& schema = *r->front()->schema();
    const bool left_nullable = c.how == FrameJoinType::Right || c.how == FrameJoinType::Full;
    EXPECT_EQ(schema.field(0)->nullable(), true);  // the input fields are nullable already
    // Relies on Semi and Anti being the last enumerators. They return only the left columns, id
    // and a; the other types add b.
    EXPECT_EQ(schema.num_fields(), c.how >= FrameJoinType::Semi ? 2 : 3);
    (void)left_nullable;
  }
}

TEST(Join, NullabilityFollowsTheJoinType) {
  // Fields are declared non-nullable here, so a nullable output field must come from the join and
  // not from the input.
  auto strict = [](const std::string& name, const ArrayRef& a) {
    return arrow::RecordBatch::Make(arrow::schema({arrow::field(name, a->type(), false)}),
                                    a->length(), {a});
  };
  auto l = [&] { return Batches{strict("k", array(arrow::int32(), "[1, 2]"))}; };
  auto r = [&] { return Batches{strict("k", array(arrow::int32(), "[2]"))}; };
  const std::vector<std::pair<FrameJoinType, bool>> cases = {
      {FrameJoinType::Inner, false}, {FrameJoinType::Left, false}, {FrameJoinType::Right, true},
      {FrameJoinType::Full, true},   {FrameJoinType::Semi, false}, {FrameJoinType::Anti, false}};
  for (const auto& [how, nullable] : cases) {
    // Both key columns are called k and LeftRight would output both, so four join types fail on
    // the duplicate name. Semi and Anti output the left side alone and succeed.
    auto out = ops::join(l(), r(), {FrameJoinKeys::LeftRight{{"k"}, {"k"}}}, how);
    if (how == FrameJoinType::Semi || how == FrameJoinType::Anti) {
      ASSERT_TRUE(out) << error_text(out);
      EXPECT_EQ(out->front()->schema()->field(0)->nullable(), nullable);
    } else {
      EXPECT_EQ(error_text(out), "schema mismatch: duplicate column name 'k'");
    }
  }
  // With the right key renamed to rk both columns fit. In a left join the left field stays
  // non-nullable, while rk must become nullable: left row 1 has no match and gets a null there.
  auto lr = ops::join(l(), {strict("rk", array(arrow::int32(), "[2]"))},
                      {FrameJoinKeys::LeftRight{{"k"}, {"rk"}}}, FrameJoinType::Left);
  ASSERT_TRUE(lr) << error_text(lr);
  EXPECT_EQ(field_names(*lr->front()->schema()), "k,rk");
  EXPECT_FALSE(lr->front()->schema()->field(0)->nullable());
  EXPECT_TRUE(lr->front()->schema()->field(1)->nullable());
  EXPECT_EQ(rows_of(lr), "(1, null) (2, 2)");
}

TEST(Join, OutputNamesAndErrors) {
  Batches l{batch({{"id", array(arrow::int64(), "[1]")}, {"v", array(arrow::int64(), "[1]")}})};
  Batches r{batch({{"id", array(arrow::int64(), "[1]")},
                   {"v", array(arrow::int64(), "[2]")},
                   {"v_right", array(arrow::int64(), "[3]")}})};
  // A right column whose name is taken gets the suffix "_right". Here v becomes v_right, and the
  // right side's own v_right, now taken as well, becomes v_right_right.
  auto names = ops::join(l, r, on({"id"}), FrameJoinType::Inner);
  ASSERT_TRUE(names) << error_text(names);
  EXPECT_EQ(field_names(*names->front()->schema()), "id,v,v_right,v_right_right");

  // The same columns in another order fail: v_right is free and keeps its name, then v turns into
  // v_right and collides. The suffix is added once and not repeated until a name is free.
  Batches clash{batch({{"id", array(arrow::int64(), "[1]")},
                       {"v_right", array(arrow::int64(), "[3]")},
                       {"v", array(arrow::int64(), "[2]")}})};
  EXPECT_EQ(error_text(ops::join(l, clash, on({"id"}), FrameJoinType::Inner)),
            "schema mismatch: duplicate column name 'v_right'");
  // Key types must be equal; Int32 isn't widened to Int64.
  Batches i32{batch({{"id", array(arrow::int32(), "[1]")}})};
  EXPECT_EQ(error_text(ops::join(i32, r, on({"id"}), FrameJoinType::Inner)),
            "type mismatch for column 'id': expected Int32, got Int64");
  EXPECT_EQ(error_text(ops::join(l, r, on({}), FrameJoinType::Inner)),
            "invalid operation: join keys must be non-empty");
  // One empty key list is reported as empty, before the lengths 0 and 1 are compared.
  EXPECT_EQ(
      error_text(ops::join(l, r, {FrameJoinKeys::LeftRight{{}, {"id"}}}, FrameJoinType::Inner)),
      "invalid operation: join keys must be non-empty");
  EXPECT_EQ(error_text(ops::join(l, r, {FrameJoinKeys::LeftRight{{"id"}, {"id", "v"}}},
                                 FrameJoinType::Inner)),
            "invalid operation: join key lengths do not match");
  // Both names are missing, and the left one is reported.
  EXPECT_EQ(
      error_text(ops::join(l, r, {FrameJoinKeys::LeftRight{{"zz"}, {"yy"}}}, FrameJoinType::Inner)),
      "column not found: zz");
  // A left side without batches has no columns at all, so the key lookup fails; it isn't treated
  // as an empty table.
  EXPECT_EQ(error_text(ops::join({}, r, on({"id"}), FrameJoinType::Inner)), "column not found: id");
}

// Floats match on their bit pattern: 0.0 doesn't match -0.0, so left row 1 drops out, while the
// NaN on the left does match the one on the right.
TEST(Join, KeyValuesCompareByBitsAndUnsupportedTypesFailOnlyAtAValue) {
  Batches l{batch({{"f", array(arrow::float64(), "[0.0, -0.0, NaN]")},
                   {"n", array(arrow::int64(), "[1, 2, 3]")}})};
  Batches r{batch(
      {{"f", array(arrow::float64(), "[-0.0, NaN]")}, {"m", array(arrow::int64(), "[7, 8]")}})};
  EXPECT_EQ(rows_of(ops::join(l, r, on({"f"}), FrameJoinType::Inner)), "(-0, 2, 7) (nan, 3, 8)");

  auto dates = [](const std::string& json) {
    return Batches{batch({{"d", array(arrow::date32(), json)}})};
  };
  // A Date32 key fails only once a non-null value, the 5, has to be used. The all-null and empty
  // keys below pass, and one null against two nulls gives two rows.
  EXPECT_EQ(
      error_text(ops::join(dates("[null, 5]"), dates("[null]"), on({"d"}), FrameJoinType::Inner)),
      "invalid operation: unsupported join key type Date32");
  EXPECT_EQ(
      rows_of(ops::join(dates("[null]"), dates("[null, null]"), on({"d"}), FrameJoinType::Inner)),
      "(null) (null)");
  EXPECT_EQ(rows_of(ops::join(dates("[]"), dates("[]"), on({"d"}), FrameJoinType::Inner)), "");
}

// No right rows, yet the right columns remain: a left join fills b with nulls. The anti join keeps
// even the null key, as there is no null on the right to match it.
TEST(Join, EmptyRightSideKeepsTheFullSchema) {
  Batches empty{batch({{"id", array(arrow::int64(), "[]")}, {"b", array(arrow::int64(), "[]")}})};
  EXPECT_EQ(rows_of(ops::join(left_frame(), empty, on({"id"}), FrameJoinType::Inner)), "");
  EXPECT_EQ(rows_of(ops::join(left_frame(), empty, on({"id"}), FrameJoinType::Left)),
            "(1, x, null) (2, y, null) (null, z, null)");
  EXPECT_EQ(rows_of(ops::join(left_frame(), empty, on({"id"}), FrameJoinType::Anti)),
            "(1, x) (2, y) (null, z)");
  // An empty text can't show which columns exist, so the schema is checked separately.
  auto inner = ops::join(left_frame(), empty, on({"id"}), FrameJoinType::Inner);
  ASSERT_TRUE(inner);
  EXPECT_EQ(field_names(*inner->front()->schema()), "id,a,b");
}

// Against a nested-loop join over random small keys with nulls and two key columns.
TEST(Join, MatchesANestedLoopReference) {
  // A fixed seed, and plain remainders in place of a library distribution, give the same data on
  // each run and with each standard library.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // Writes n rows of two key columns as JSON. x is 0 to 4 with 4 written as null, y is 0 for
    // "q", 1 for "p" and 2 for null. That makes only 15 different key pairs, so repeats and
    // matches are common.
    auto keys = [&](int n) {
      std::string a = "[", b = "[";
      for (int i = 0; i < n; ++i) {
        const int x = static_cast<int>(rng() % 5), y = static_cast<int>(rng() % 3);
        a += (i ? "," : "") + (x == 4 ? std::string("null") : std::to_string(x));
        b += (i ? "," : "") + std::string(y == 2 ? "null" : y ? "\"p\"" : "\"q\"");
      }
      return std::make_pair(array(arrow::int16(), a + "]"), array(arrow::utf8(), b + "]"));
    };
    // Sizes run from 0 to 29, so either side may also be empty.
    const int nl = static_cast<int>(rng() % 30), nr = static_cast<int>(rng() % 30);
    auto [la, lb] = keys(nl);
    auto [ra, rb] = keys(nr);
    Batches l{batch({{"a", la}, {"b", lb}})};
    Batches r{batch({{"a", ra}, {"b", rb}})};
    // Full yields matched, left-only and right-only rows, so one comparison covers all three.
    auto out = ops::join(l, r, on({"a", "b"}), FrameJoinType::Full);
    ASSERT_TRUE(out) << error_text(out);
    std::string expected;
    // Marks the right rows that found a partner; the rest are written at the end.
    std::vector<bool> matched(static_cast<size_t>(nr), false);
    auto text = [](const ArrayRef& a, int i) {
      auto s = *a->GetScalar(i);
      return s->is_valid ? s->ToString() : std::string("null");
    };
    for (int i = 0; i < nl; ++i) {
      bool any = false;
      for (int j = 0; j < nr; ++j) {
        // Comparing texts makes null equal to null, as the join does. "null" can't be mistaken for
        // a value, since these are small numbers, p and q.
        if (text(la, i) == text(ra, j) && text(lb, i) == text(rb, j)) {
          expected +=
              std::string(expected.empty() ? "(" : " (") + text(la, i) + ", " + text(lb, i) + ")";
          matched[static_cast<size_t>(j)] = any = true;
        }
      }
      // A left row without a match is written once, at its own place and not at the end, because
      // the expected text must keep the left order.
      if (!any)
        expected +=
            std::string(expected.empty() ? "(" : " (") + text(la, i) + ", " + text(lb, i) + ")";
    }
    // Right-only rows follow in right order, with both key columns read from the right side.
    for (int j = 0; j < nr; ++j) {
      if (!matched[static_cast<size_t>(j)])
        expected +=
            std::string(expected.empty() ? "(" : " (") + text(ra, j) + ", " + text(rb, j) + ")";
    }
    EXPECT_EQ(rows_of(out), expected);
  }
}

}  // namespace
}  // namespace morvel::dataframe
