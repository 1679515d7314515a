/*
 * Checks how plans are rewritten so that scans read less: filters move down into the scan's
 * predicate, and the columns needed above become its projection. Some tests call
 * push_down_predicates alone, others run optimize_plan and look at the scan that results. Plans
 * are built, rewritten and inspected as trees, with predicates compared by their text, so the
 * nesting and order of And nodes matter.
 */
#include "dataframe/lazy/optimizer.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "dataframe/testing/frame_testing.h"

namespace morvel::dataframe {
namespace {

using B = FrameBinaryOperator;

// Builds column-op-literal for whatever operator is given. With B::Add it yields a computed value,
// not a condition, which the projection cases use.
FrameExpr cmp(const char* c, B op, int64_t v) {
  return binary(col(c), op, lit(FrameLiteral::of_i64(v)));
}

// The result refers into p, so the plan must outlive it. For another kind of node the failure is
// recorded and an empty scan is returned, which lets the caller go on without a null dereference.
const LazyPlan::CsvScan& csv_of(const LazyPlan& p) {
  const auto* s = p.as<LazyPlan::CsvScan>();
  EXPECT_NE(s, nullptr) << p.kind_text();
  // Static, because a reference to it leaves the function.
  static const LazyPlan::CsvScan none;
  return s ? *s : none;
}

// A missing predicate becomes "none", so a comparison fails with readable text and doesn't
// dereference an empty optional.
std::string predicate_text(const std::optional<FrameExpr>& p) {
  return p ? p->to_string() : "none";
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The inner filter, a > 1, runs first in the plan and therefore becomes the left operand: (a > 1)
// And (b < 5).
TEST(PredicatePushDown, StackedFiltersLandInTheScanFirstAppliedFirst) {
  LazyPlan plan =
      LazyPlan::filter(LazyPlan::filter(scan_csv("p"), cmp("a", B::Gt, 1)), cmp("b", B::Lt, 5));
  LazyPlan out = optimize_plan(plan);
  const auto& scan = csv_of(out);
  EXPECT_EQ(predicate_text(scan.predicate),
            FrameExpr::and_(cmp("a", B::Gt, 1), cmp("b", B::Lt, 5)).to_string());
  EXPECT_FALSE(scan.projection);  // every column still read
}

// The left-nested (p1 And p2) And p3 is split into three conjuncts and rebuilt as p1 And (p2 And
// p3). The predicate x already on the scan goes in front of that, giving x And (p1 And (p2 And
// p3)).
TEST(PredicatePushDown, ConjunctionsFoldRightNested) {
  FrameExpr p1 = cmp("p", B::Gt, 1), p2 = cmp("q", B::Gt, 2), p3 = cmp("r", B::Gt, 3),
            x = cmp("x", B::Eq, 1);
  LazyPlan::CsvScan scan{"p", std::nullopt, x};
  LazyPlan plan = LazyPlan::filter(LazyPlan{scan}, FrameExpr::and_(FrameExpr::and_(p1, p2), p3));
  LazyPlan out = push_down_predicates(std::move(plan));
  EXPECT_EQ(predicate_text(csv_of(out).predicate),
            FrameExpr::and_(x, FrameExpr::and_(p1, FrameExpr::and_(p2, p3))).to_string());
  // An alias or negation around an And is one conjunct.
  EXPECT_EQ(split_conjunctions(not_(FrameExpr::and_(p1, p2))).size(), 1u);
  EXPECT_EQ(build_and(p1, p2).to_string(), FrameExpr::and_(p1, p2).to_string());
}

// A filter may pass with_columns if it reads no column defined there: b passes, c doesn't. It
// passes a select when the list holds plain columns only. One computed expression or a wildcard
// keeps it above, even if the filter's own column is selected unchanged.
TEST(PredicatePushDown, ThroughProjectionsOnlyWhereSafe) {
  struct Case {
    const char* name;
    LazyPlan plan;
    // Picks the expected shape: true means Projection over a scan with a predicate, false means
    // Filter over Projection over a scan without one.
    bool reaches_scan;
  };
  std::vector<Case> cases;
  cases.push_back({"with_columns defines c",
                   LazyPlan::filter(with_columns(scan_csv("p"), {alias(cmp("a", B::Add, 1), "c")}),
                                    cmp("c", B::Gt, 0)),
                   false});
  cases.push_back({"with_columns, filter on b",
                   LazyPlan::filter(with_columns(scan_csv("p"), {alias(cmp("a", B::Add, 1), "c")}),
                                    cmp("b", B::Gt, 0)),
                   true});
  cases.push_back(
      {"select alias b",
       LazyPlan::filter(select(scan_csv("p"), {alias(col("a"), "b")}), cmp("b", B::Gt, 1)), false});
  cases.push_back(
      {"select columns",
       LazyPlan::filter(select(scan_csv("p"), {col("a"), col("b")}), cmp("a", B::Gt, 1)), true});
  cases.push_back(
      {"select computed",
       LazyPlan::filter(select(scan_csv("p"), {col("a"), cmp("a", B::Add, 1)}), cmp("a", B::Gt, 1)),
       false});
  cases.push_back(
      {"select wildcard",
       LazyPlan::filter(select(scan_csv("p"), {{FrameExpr::Wildcard{}}}), cmp("a", B::Gt, 1)),
       false});
  for (Case& c : cases) {
    // Moves the plan out of the case, hence the non-const loop variable. Only the name is used
    // afterwards, for messages.
    LazyPlan out = push_down_predicates(std::move(c.plan));
    const LazyPlan* proj = &out;
    if (c.reaches_scan) {
      // ASSERT, since the next line dereferences the same pointer. It ends the whole test, so
      // later cases don't run after a wrong shape.
      ASSERT_TRUE(out.as<LazyPlan::Projection>()) << c.name;
      EXPECT_TRUE(csv_of(*out.as<LazyPlan::Projection>()->input).predicate) << c.name;
    } else {
      ASSERT_TRUE(out.as<LazyPlan::Filter>()) << c.name;
      proj = out.as<LazyPlan::Filter>()->input.get();
      EXPECT_FALSE(csv_of(*proj->as<LazyPlan::Projection>()->input).predicate) << c.name;
    }
  }
}

// An in-memory scan, a sort and an aggregate each hold filters above them. The two filters still
// merge into one, with the predicate applied first on the left.
TEST(PredicatePushDown, BlockingNodesKeepTheFilterAndStackedOnesMerge) {
  DataFrame empty{empty_schema(), {}};
  for (LazyPlan below : {scan_frame(empty), LazyPlan{LazyPlan::Sort{scan_csv("p"), {"a"}, {false}}},
                         LazyPlan{LazyPlan::Aggregate{scan_csv("p"), {col("a")}, {}}}}) {
    // Copied before below is moved into the filter, as it is compared with the rewritten plan's
    // input later.
    const std::string kind(below.kind_text());
    LazyPlan out = push_down_predicates(LazyPlan::filter(
        LazyPlan::filter(std::move(below), cmp("a", B::Gt, 1)), cmp("b", B::Gt, 2)));
    ASSERT_TRUE(out.as<LazyPlan::Filter>()) << kind;
    EXPECT_EQ(out.as<LazyPlan::Filter>()->input->kind_text(), kind);
    EXPECT_EQ(out.as<LazyPlan::Filter>()->predicate.to_string(),
              FrameExpr::and_(cmp("a", B::Gt, 1), cmp("b", B::Gt, 2)).to_string());
  }
}

// An inner concat dissolves into the outer one when both lack a schema or both have equal ones: x,
// y and z become three inputs. With s1 inside and s2 outside it stays a single input, leaving two.
TEST(PredicatePushDown, NestedConcatsFlattenOnlyWithMatchingSchemas) {
  auto s1 = arrow::schema({arrow::field("a", arrow::int64())});
  auto s2 = arrow::schema({arrow::field("b", arrow::int64())});
  LazyPlan inner{LazyPlan::Concat{{scan_csv("x"), scan_csv("y")}, std::nullopt}};
  LazyPlan flat =
      push_down_predicates(LazyPlan{LazyPlan::Concat{{inner, scan_csv("z")}, std::nullopt}});
  EXPECT_EQ(flat.as<LazyPlan::Concat>()->inputs.size(), 3u);
  LazyPlan inner1{LazyPlan::Concat{{scan_csv("x"), scan_csv("y")}, s1}};
  // The outer schema is built afresh here, so equality has to be by content and not by pointer.
  LazyPlan same = push_down_predicates(LazyPlan{LazyPlan::Concat{
      {inner1, scan_csv("z")}, arrow::schema({arrow::field("a", arrow::int64())})}});
  EXPECT_EQ(same.as<LazyPlan::Concat>()->inputs.size(), 3u);
  LazyPlan kept = push_down_predicates(LazyPlan{LazyPlan::Concat{{inner1, scan_csv("z")}, s2}});
  EXPECT_EQ(kept.as<LazyPlan::Concat>()->inputs.size(), 2u);
}

TEST(ProjectionPushDown, ScansReadWhatThePlanAboveNeeds) {
  // Optimizes the plan, walks down to its scan and returns the scan's columns, sorted and run
  // together; one-letter names keep "ab" unambiguous. "all" means the scan has no projection. The
  // result is a string of its own because p points into the local plan.
  auto projection_of = [](LazyPlan plan) {
    LazyPlan out = optimize_plan(plan);
    const LazyPlan* p = &out;
    while (!p->as<LazyPlan::CsvScan>() && !p->as<LazyPlan::ParquetScan>()) {
      if (auto* x = p->as<LazyPlan::Projection>())
        p = x->input.get();
      else if (auto* f = p->as<LazyPlan::Filter>())
        p = f->input.get();
      else if (auto* s = p->as<LazyPlan::Sort>())
        p = s->input.get();
      else
        return std::string("unexpected node");
    }
    const auto& proj = p->as<LazyPlan::CsvScan>() ? p->as<LazyPlan::CsvScan>()->projection
                                                  : p->as<LazyPlan::ParquetScan>()->projection;
    if (!proj) return std::string("all");
    std::string out_text;
    for (const std::string& n : sorted(*proj)) out_text += n;
    return out_text;
  };
  EXPECT_EQ(projection_of(select(scan_csv("p"), {col("b"), col("a")})), "ab");
  // with_columns passes its input columns on, so the scan must still read everything. Selecting
  // only c above it, in the next check, narrows the read to a, the column c is computed from.
  EXPECT_EQ(projection_of(with_columns(scan_csv("p"), {alias(col("a"), "c")})), "all");
  EXPECT_EQ(projection_of(select(with_columns(scan_csv("p"), {alias(col("a"), "c")}), {col("c")})),
            "a");
  // Columns used on the way count as well as those selected: the filter needs x here, and the sort
  // below needs s.
  EXPECT_EQ(
      projection_of(select(LazyPlan::filter(scan_parquet("p"), cmp("x", B::Gt, 0)), {col("y")})),
      "xy");
  EXPECT_EQ(
      projection_of(select(LazyPlan{LazyPlan::Sort{scan_csv("p"), {"s"}, {false}}}, {col("a")})),
      "as");
  EXPECT_EQ(projection_of(select(scan_csv("p"), {{FrameExpr::Wildcard{}}})), "all");
  EXPECT_EQ(projection_of(LazyPlan::filter(scan_csv("p"), cmp("a", B::Gt, 1))), "all");

  // An explicit projection only grows: duplicates drop, nothing is removed.
  LazyPlan::CsvScan scan{"p", std::vector<std::string>{"b", "a", "b"}, std::nullopt};
  // The select asks for a alone, yet b stays because the scan listed it. The list [b, a, b]
  // becomes [b, a], in order of first appearance.
  LazyPlan out = optimize_plan(select(LazyPlan{scan}, {col("a")}));
  EXPECT_EQ(*csv_of(*out.as<LazyPlan::Projection>()->input).projection,
            (std::vector<std::string>{"b", "a"}));
  // With no second list there is nothing to merge, and the first comes back untouched, its
  // repeated b included.
  EXPECT_EQ(merge_scan_projection(std::vector<std::string>{"b", "a", "b"}, std::nullopt),
            (std::vector<std::string>{"b", "a", "b"}));
}

}  // namespace
}  // namespace morvel::dataframe
