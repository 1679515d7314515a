// The window functions below the operator: the two work budgets at their boundaries, frame
// bounds, explicit-frame aggregates against a brute-force reference, the checks of calls the
// planner never builds, and the memory tracker's account and estimates.
#include "sql/executor/query/window/window_functions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sql/executor/query/materialized_rows.h"
#include "sql/executor/query/query_memory.h"
#include "sql/executor/query/row_lists.h"
#include "sql/executor/query/window/window_memory.h"
#include "sql/executor/query/window/window_operator.h"
#include "sql/tests/executor/query_test_db.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql::window_functions_test {
namespace {

using FB = ast::WindowFrameBound;

// `index` is the position in a row's value list. The declared type is Integer whatever the rows
// really hold; some tests below put Text, BigInt or Double values behind such a reference.
TypedExpr column(size_t index) {
  TypedExpr e;
  e.kind.value = TypedExprKind::ColumnRef{"t", "c" + std::to_string(index), index};
  e.resolved_type = ResolvedType::integer();
  return e;
}

// The number stays text and its type is given separately, so the caller has to pass a type that
// fits, such as "1.5" with Double.
TypedExpr literal(const char* number, ResolvedType type) {
  TypedExpr e;
  e.kind.value = TypedExprKind::Literal{ast::Literal{ast::Literal::Kind::Number, number, false}};
  e.resolved_type = std::move(type);
  return e;
}

ast::WindowFrame frame(ast::WindowFrameUnits units, FB start, FB end) {
  return ast::WindowFrame{units, start, end};
}

// Column 0 is both the summed argument and the ascending sort key. Without a frame the window
// keeps its default one. Tests copy the result and swap the function, the argument or the sort
// direction, so a change to these defaults reaches most of the window tests.
WindowExpr sum_over_column0(std::optional<ast::WindowFrame> f) {
  WindowExpr w;
  AggregateExpr a;
  a.function.kind = AggregateFunction::Kind::Sum;
  a.arg = TypedExprBox(column(0));
  a.result_type = ResolvedType::big_int();
  w.function.value = WindowFunction::Aggregate{std::move(a)};
  w.order_by.push_back(SortExpr{column(0), true, false});
  w.frame = std::move(f);
  w.result_type = ResolvedType::big_int();
  return w;
}

// Rows 0..n-1 whose one column is `values[i]`, one partition in ORDER BY order `order`.
struct Fixture {
  std::vector<Row> rows;
  std::vector<size_t> order;
  std::vector<SqlValue> keys;
  // The values serve as rows and as sort keys, and `order` is the identity, so nothing here sorts:
  // the caller must pass values already in the order the window asks for. A test may overwrite
  // `keys` or `rows` afterwards, but must keep both as long as `order`.
  explicit Fixture(const std::vector<int32_t>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
      rows.push_back(Row{{SqlValue::integer(values[i])}, i});
      keys.push_back(SqlValue::integer(values[i]));
    }
    order.resize(values.size());
    std::iota(order.begin(), order.end(), size_t{0});
  }
  WindowPartition partition() const {
    WindowPartition p;
    p.rows = rows;
    p.order = order;
    p.order_keys = keys;
    p.key_count = 1;
    return p;
  }
};

std::vector<int32_t> one_to(size_t n) {
  std::vector<int32_t> v(n);
  std::iota(v.begin(), v.end(), 1);
  return v;
}

// The outcome of one call: "ok" or the error text.
std::string run(const WindowExpr& w, const Fixture& f, WindowFrameBudget& budget,
                std::vector<SqlValue>* out = nullptr) {
  std::vector<SqlValue> column(f.rows.size());
  // A disabled tracker leaves the aggregate shortcuts on; an enabled one would force the per-row
  // recompute.
  WindowMemoryTracker tracker = WindowMemoryTracker::disabled();
  const PreparedWindowArgs args(w);
  auto r = evaluate_window_functions(w, args, f.partition(), column, budget, tracker);
  // The column is handed over on failure too, so its contents mean something only when the result
  // is "ok".
  if (out) *out = std::move(column);
  return r ? std::string("ok") : r.error().message();
}

TEST(WindowBudgets, ExplicitFramesStopAtTheirBoundaries) {
  const auto rows_running = frame(ast::WindowFrameUnits::Rows, FB{FB::Kind::UnboundedPreceding, 0},
                                  FB{FB::Kind::CurrentRow, 0});
  const auto range_offset =
      frame(ast::WindowFrameUnits::Range, FB{FB::Kind::Preceding, 1}, FB{FB::Kind::CurrentRow, 0});
  const auto range_default =
      frame(ast::WindowFrameUnits::Range, FB{FB::Kind::UnboundedPreceding, 0},
            FB{FB::Kind::CurrentRow, 0});
  struct Case {
    ast::WindowFrame frame;
    size_t rows;
    const char* outcome;
    uint64_t visits;
    uint64_t probes;
  };
  // A running ROWS sum over n rows visits 1 + 2 + ... + n inputs: 1413 * 1414 / 2 = 998991 fits
  // the limit of 1000000, while 1414 rows need 1000405. A RANGE offset frame is charged 3 * n * n
  // probes: 577 rows give 998787, 578 give 1002252. Its visits are 2 * 577 - 1 = 1153, since with
  // distinct keys a frame holds the row and its predecessor, except at the first row. The 578 case
  // shows 0 visits because probes are charged first. A failing charge still stays in the counter.
  const Case cases[] = {
      {rows_running, 1413, "ok", 998991, 0},
      {rows_running, 1414,
       "resource exhausted: explicit window frame requires more than 1000000 aggregate input "
       "visits",
       1000405, 0},
      {range_offset, 577, "ok", 1153, 998787},
      {range_offset, 578,
       "resource exhausted: explicit RANGE frame requires more than 1000000 "
       "boundary probes",
       0, 1002252},
      // Written out, the default frame is still the default frame: no charge.
      {range_default, 5000, "ok", 0, 0},
  };
  for (const Case& c : cases) {
    const Fixture f(one_to(c.rows));
    WindowFrameBudget budget;
    EXPECT_EQ(run(sum_over_column0(c.frame), f, budget), c.outcome) << c.rows;
    EXPECT_EQ(budget.aggregate_input_visits, c.visits) << c.rows;
    EXPECT_EQ(budget.range_boundary_probes, c.probes) << c.rows;
  }
  // The charges of every partition of one call add up.
  const Fixture f(one_to(420));
  // One call over 420 rows is charged 3 * 420 * 420 = 529200 probes, within the limit. The second
  // call shares the budget and brings it to 1058400, so it fails though it would pass alone.
  WindowFrameBudget budget;
  EXPECT_EQ(run(sum_over_column0(range_offset), f, budget), "ok");
  EXPECT_EQ(run(sum_over_column0(range_offset), f, budget),
            "resource exhausted: explicit RANGE frame requires more than 1000000 boundary probes");
}

TEST(WindowFrames, RowsBoundsTable) {
  using R = WindowFrameRange;
  struct Case {
    FB start, end;
    size_t p, n;
    R frame;
  };
  // Bounds are inclusive row positions, clipped to the partition; an empty optional is a frame
  // without rows. From row 0 of 3, 2 to 3 FOLLOWING means positions 2 to 3 and is clipped to 2..2,
  // but from row 1 it starts at 3, past the last row, and is empty. In the same way 3 to 1
  // PRECEDING is empty at row 0, and at row 4 it is 1..3.
  const Case cases[] = {
      {{FB::Kind::Preceding, 1}, {FB::Kind::Following, 1}, 0, 3, R(std::in_place, 0, 1)},
      {{FB::Kind::Preceding, 1}, {FB::Kind::Following, 1}, 1, 3, R(std::in_place, 0, 2)},
      {{FB::Kind::Preceding, 1}, {FB::Kind::Following, 1}, 2, 3, R(std::in_place, 1, 2)},
      {{FB::Kind::Following, 2}, {FB::Kind::Following, 3}, 1, 3, R()},
      {{FB::Kind::Following, 2}, {FB::Kind::Following, 3}, 0, 3, R(std::in_place, 2, 2)},
      {{FB::Kind::Preceding, 3}, {FB::Kind::Preceding, 1}, 0, 5, R()},
      {{FB::Kind::Preceding, 3}, {FB::Kind::Preceding, 1}, 4, 5, R(std::in_place, 1, 3)},
      {{FB::Kind::CurrentRow, 0}, {FB::Kind::UnboundedFollowing, 0}, 2, 5, R(std::in_place, 2, 4)},
  };
  for (const Case& c : cases) {
    auto got = rows_frame_bounds(c.p, c.n, frame(ast::WindowFrameUnits::Rows, c.start, c.end));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.frame) << c.p << " of " << c.n;
  }
  // The end would be position 5 + UINT64_MAX, which wraps in 64 bits. It must be reported as an
  // error and not clipped to the last row like an ordinary large offset.
  auto overflow = rows_frame_bounds(5, 10,
                                    frame(ast::WindowFrameUnits::Rows, {FB::Kind::CurrentRow, 0},
                                          {FB::Kind::Following, UINT64_MAX}));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(),
            "invalid operation: window frame - window frame offset or resource count overflow");
}

// Explicit-frame sums and counts against sums over the frame computed from scratch, over random
// frames of random partitions: the accumulator that goes on where frames grow must agree.
TEST(WindowFrames, FramedAggregatesMatchAReference) {
  std::mt19937 rng(7);
  const FB::Kind kinds[] = {FB::Kind::UnboundedPreceding, FB::Kind::Preceding, FB::Kind::CurrentRow,
                            FB::Kind::Following, FB::Kind::UnboundedFollowing};
  for (int round = 0; round < 300; ++round) {
    const size_t n = 1 + rng() % 30;
    std::vector<int32_t> values(n);
    for (auto& v : values) v = static_cast<int32_t>(rng() % 7);
    // The fixture uses the values as sort keys without sorting them, and RANGE bounds are only
    // meaningful over ordered keys.
    std::sort(values.begin(), values.end());
    // The index ranges keep UNBOUNDED FOLLOWING out of the starts and UNBOUNDED PRECEDING out of
    // the ends. Reversed pairs such as 3 FOLLOWING to 1 PRECEDING remain possible and have to give
    // empty frames, not errors.
    FB start{kinds[rng() % 4], rng() % 4};
    FB end{kinds[1 + rng() % 4], rng() % 4};
    const auto units = rng() % 2 ? ast::WindowFrameUnits::Rows : ast::WindowFrameUnits::Range;
    const ast::WindowFrame f = frame(units, start, end);
    const Fixture fx(values);
    const WindowPartition part = fx.partition();
    std::vector<SqlValue> got;
    WindowFrameBudget budget;
    ASSERT_EQ(run(sum_over_column0(f), fx, budget, &got), "ok");
    for (size_t p = 0; p < n; ++p) {
      // The frame bounds come from the same functions that the bounds tables in this file check,
      // so this test is about the accumulation over a frame, not about where the frame lies.
      auto bounds = units == ast::WindowFrameUnits::Rows
                        ? rows_frame_bounds(p, n, f)
                        : range_frame_bounds(p, part, f, sum_over_column0(f).order_by);
      ASSERT_TRUE(bounds);
      // It stays NULL when the frame is empty: SUM over no rows is NULL, not 0.
      SqlValue want;
      if (*bounds) {
        int64_t sum = 0;
        for (size_t q = (*bounds)->first; q <= (*bounds)->second; ++q) sum += values[q];
        want = SqlValue::big_int(sum);
      }
      EXPECT_EQ(debug_text(got[p]), debug_text(want)) << "round " << round << " row " << p;
    }
  }
}

// The shortcuts for explicit-frame COUNT, SUM, TOTAL, AVG, MIN and MAX against the per-row
// recompute (which an enabled tracker forces): random partitions of keys with ties and NULLs,
// ROWS and RANGE frames, values of several kinds with NULLs, -0.0, NaN, mixed kinds and sums
// that overflow. Values and error texts must agree.
TEST(WindowFrames, SlidingAggregatesMatchTheRecompute) {
  std::mt19937 rng(23);
  using AKind = AggregateFunction::Kind;
  const FB::Kind kinds[] = {FB::Kind::UnboundedPreceding, FB::Kind::Preceding, FB::Kind::CurrentRow,
                            FB::Kind::Following, FB::Kind::UnboundedFollowing};
  struct Call {
    AKind kind;
    ResolvedType result;
  };
  const ResolvedType dbl = ResolvedType::simple(ResolvedType::Kind::Double);
  const Call calls[] = {
      {AKind::Count, ResolvedType::big_int()},
      {AKind::Sum, ResolvedType::integer()},
      {AKind::Sum, ResolvedType::big_int()},
      {AKind::Sum, dbl},
      {AKind::Sum, ResolvedType::decimal(6, 2)},
      {AKind::Total, dbl},
      {AKind::Avg, dbl},
      {AKind::Avg, ResolvedType::decimal(6, 2)},
      {AKind::Min, ResolvedType::integer()},
      {AKind::Max, ResolvedType::integer()},
  };
  // Counts the comparisons, 400 rounds of 10 calls, so that the final check notices if a changed
  // loop skips some of them.
  size_t compared = 0;
  for (int round = 0; round < 400; ++round) {
    const size_t n = 1 + rng() % 25;
    const int shape = static_cast<int>(rng() % 6);
    const auto value = [&]() -> SqlValue {
      if (rng() % 5 == 0) return SqlValue();
      const int32_t small = static_cast<int32_t>(rng() % 21) - 10;
      switch (shape) {
        case 0:
          return SqlValue::integer(small);
        case 1:  // sums that overflow Integer and Decimal(6, 2)
          // Two values near the same end of the range already leave Integer when added, while one
          // near each end almost cancel. A sliding sum can therefore pass through large values in
          // one frame and be small again in the next.
          return rng() % 3 ? SqlValue::integer(small)
                           : SqlValue::integer(rng() % 2 ? INT32_MAX - 3 : INT32_MIN + 3);
        case 2:  // mixed Integer and BigInt
          // Any nonzero `small` shifted by 40 bits lies outside the Integer range, so the mixed
          // column cannot be treated as Integer throughout.
          return rng() % 2 ? SqlValue::integer(small) : SqlValue::big_int(int64_t{small} << 40);
        case 3: {
          const double d[] = {0.5, -0.0, 0.0, 1.25, 3.0, -2.0};
          return rng() % 15 == 0 ? SqlValue::float64(std::nan(""))
                                 : SqlValue::float64(d[rng() % 6]);
        }
        case 4:
          // 99999 at scale 2 is 999.99. Ten of them sum to 9999.90, which still fits Decimal(6,
          // 2), and eleven give 10999.89, which does not, so frames of a partition of up to 25
          // rows can fall on both sides.
          return SqlValue::decimal(rng() % 4 == 0 ? 99999 : small * 125, 2);
        default:
          return SqlValue::text(std::string(1, static_cast<char>('a' + rng() % 4)));
      }
    };
    std::vector<SqlValue> keys(n);
    for (auto& k : keys) k = rng() % 6 == 0 ? SqlValue() : SqlValue::integer(rng() % 8);
    // The two flags are those of the window's own sort expression, ascending with `false` for the
    // second. They must stay the same, or the NULL keys would lie at a different end than the
    // RANGE frames expect.
    std::sort(keys.begin(), keys.end(), [](const SqlValue& a, const SqlValue& b) {
      return compare_sort_values(a, b, true, false) == Ordering::Less;
    });
    Fixture fx(one_to(n));
    fx.keys = keys;
    // Column 0 holds the sort key and column 1 the value to aggregate, which is why the argument
    // is switched to column 1 below. The keys contain ties and NULLs that the value column must
    // not share.
    for (size_t i = 0; i < n; ++i) fx.rows[i].values = {keys[i], value()};
    FB start{kinds[rng() % 4], rng() % 4};
    FB end{kinds[1 + rng() % 4], rng() % 4};
    const auto units = rng() % 2 ? ast::WindowFrameUnits::Rows : ast::WindowFrameUnits::Range;
    for (const Call& c : calls) {
      WindowExpr w = sum_over_column0(frame(units, start, end));
      AggregateExpr& a = std::get<WindowFunction::Aggregate>(w.function.value).aggregate;
      a.function.kind = c.kind;
      a.result_type = c.result;
      // COUNT sometimes gets no argument, which makes it count(*) and includes rows whose value is
      // NULL. The random draw happens for the other kinds too, so the sequence of random numbers
      // does not depend on the kind.
      a.arg = rng() % 8 == 0 && c.kind == AKind::Count ? TypedExprBox() : TypedExprBox(column(1));
      const PreparedWindowArgs args(w);
      std::vector<std::string> got[2];
      for (int recompute = 0; recompute < 2; ++recompute) {
        std::vector<SqlValue> column(n);
        WindowFrameBudget budget;
        WindowMemoryTracker tracker =
            recompute ? WindowMemoryTracker::counting() : WindowMemoryTracker::disabled();
        auto r = evaluate_window_functions(w, args, fx.partition(), column, budget, tracker);
        // A failed run leaves a single message where a successful one leaves n values. Comparing
        // the two lists thus also catches an overflow that one path reports and the other misses.
        if (!r) {
          got[recompute].push_back(r.error().message());
          continue;
        }
        for (const SqlValue& v : column) got[recompute].push_back(debug_text(v));
      }
      EXPECT_EQ(got[0], got[1]) << "round " << round << " kind " << static_cast<int>(c.kind);
      ++compared;
    }
  }
  EXPECT_EQ(compared, 4000u);
}

TEST(WindowFunctions, RangeFramesOverKeys) {
  // Keys 1, 2, 2, 5 with RANGE BETWEEN 1 PRECEDING AND CURRENT ROW.
  const Fixture f({1, 2, 2, 5});
  const auto range =
      frame(ast::WindowFrameUnits::Range, {FB::Kind::Preceding, 1}, {FB::Kind::CurrentRow, 0});
  const WindowExpr w = sum_over_column0(range);
  using R = WindowFrameRange;
  // CURRENT ROW in a RANGE frame takes in all peers, so both rows with key 2 reach to position 2:
  // the keys from 1 to 2 are rows 0..2. The last row looks for keys 4 to 5 and finds just itself.
  const R want[] = {R(std::in_place, 0, 0), R(std::in_place, 0, 2), R(std::in_place, 0, 2),
                    R(std::in_place, 3, 3)};
  for (size_t p = 0; p < 4; ++p) {
    auto got = range_frame_bounds(p, f.partition(), range, w.order_by);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want[p]) << p;
  }
  // Descending: preceding means larger keys.
  Fixture d({5, 4, 2});
  WindowExpr desc = w;
  desc.order_by[0].asc = false;
  const auto around =
      frame(ast::WindowFrameUnits::Range, {FB::Kind::Preceding, 1}, {FB::Kind::Following, 1});
  // For key 5 the frame spans keys 6 down to 4, rows 0..1; for key 4 it spans 5 down to 3, again
  // rows 0..1. Key 2 covers 3 down to 1 and stands alone.
  const R want_desc[] = {R(std::in_place, 0, 1), R(std::in_place, 0, 1), R(std::in_place, 2, 2)};
  for (size_t p = 0; p < 3; ++p) {
    auto got = range_frame_bounds(p, d.partition(), around, desc.order_by);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want_desc[p]) << p;
  }
}

// Calls the planner refuses before they reach the operator still fail cleanly here.
TEST(WindowFunctions, RefusedCallShapes) {
  const Fixture f(one_to(3));
  WindowFrameBudget budget;
  WindowExpr filtered = sum_over_column0(std::nullopt);
  std::get<WindowFunction::Aggregate>(filtered.function.value).aggregate.filter =
      TypedExprBox(literal("1", ResolvedType::integer()));
  EXPECT_EQ(run(filtered, f, budget),
            "invalid operation: window aggregate - FILTER and aggregate ORDER BY are not "
            "supported in window aggregate calls");

  WindowExpr lead;
  lead.function.value = WindowFunction::Lead{OffsetWindowFunction{
      column(0), TypedExprBox(literal("1.5", ResolvedType::simple(ResolvedType::Kind::Double))),
      TypedExprBox()}};
  lead.result_type = ResolvedType::integer();
  EXPECT_EQ(run(lead, f, budget),
            "invalid operation: window offset - offset must be INTEGER, got Double");

  WindowExpr text_range = sum_over_column0(
      frame(ast::WindowFrameUnits::Range, {FB::Kind::Preceding, 1}, {FB::Kind::CurrentRow, 0}));
  Fixture t(one_to(2));
  // Only the keys become Text while the rows keep their integers, so the error has to come from
  // the RANGE offset arithmetic on the key and not from the sum.
  t.keys = {SqlValue::text("a"), SqlValue::text("b")};
  EXPECT_EQ(run(text_range, t, budget),
            "invalid operation: RANGE window frame - ORDER BY value must be numeric, got Text");
}

// row_number(), rank() and a running count(*) OVER (PARTITION BY c0 ORDER BY c1 DESC) through
// the operator against counts of the rows that sort before each row (ties by input position), over
// integer keys (the packed sort) and keys with NULLs and mixed Integer / BigInt (the general sort).
TEST(WindowOperator, RowNumbersMatchAReference) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const bool general = round % 2 == 1;
    const size_t n = 1 + rng() % 60;
    std::vector<Row> rows;
    for (size_t i = 0; i < n; ++i) {
      SqlValue p = SqlValue::integer(static_cast<int32_t>(rng() % 4));
      SqlValue o = SqlValue::integer(static_cast<int32_t>(rng() % 5) - 2);
      // The second draw can replace a NULL from the first, so an odd round mixes Integer, BigInt
      // and NULL keys in one column. A BigInt may equal an Integer here, and the two must then
      // count as peers.
      if (general && rng() % 4 == 0) o = SqlValue();
      if (general && rng() % 4 == 0) o = SqlValue::big_int(static_cast<int64_t>(rng() % 5) - 2);
      // Keys whose ranges do not fit one 64-bit key together.
      static constexpr int64_t kWide[] = {INT64_MIN, -1, 0, 1, INT64_MAX};
      // INT64_MIN to INT64_MAX uses all 64 bits by itself, which leaves no room for the partition
      // key beside it. These are even rounds, so the keys hold no NULLs.
      if (round % 4 == 2) o = SqlValue::big_int(kWide[rng() % 5]);
      rows.push_back(Row{{std::move(p), std::move(o)}, 0});
    }
    WindowExpr w;
    w.function.value = WindowFunction::RowNumber{};
    w.partition_by.push_back(column(0));
    w.order_by.push_back(SortExpr{column(1), false, false});
    w.result_type = ResolvedType::big_int();
    // rank() and a running count(*) over the same window see the peer groups of the sort.
    WindowExpr rank = w;
    rank.function.value = WindowFunction::Rank{};
    WindowExpr running = w;
    AggregateExpr count;
    count.function.kind = AggregateFunction::Kind::Count;
    count.result_type = ResolvedType::big_int();
    // No argument makes this count(*), and without a written frame it runs to the end of the
    // current row's peer group.
    running.function.value = WindowFunction::Aggregate{std::move(count)};
    std::vector<ColumnMetadata> schema(2);
    schema[0].name = "c0";
    schema[1].name = "c1";
    // The node's output is c0 and c1 followed by one column per window call, so row_number is
    // column 2, rank column 3 and the running count column 4. The input is moved into the call,
    // hence the new one built for each later run.
    PlanOutput input{Projection::all({"c0", "c1"}),
                     std::make_unique<MaterializedRows>(schema, rows), schema};
    exec_testing::QueryTestDb db;
    const QueryContext ctx{db.context, db.catalog};
    auto out = execute_window(ctx, std::move(input), {w, rank, running}, nullptr);
    ASSERT_TRUE(out) << out.error().message();
    auto got = collect_rows(std::move(out->rows));
    ASSERT_TRUE(got);
    // A projection above the node, built in the rows' value lists when it only takes distinct
    // columns, else evaluated over the node's rows: the same values either way.
    ProjectedColumn last{column(4), std::string("w2")};
    ProjectedColumn first{column(1), std::nullopt};
    ProjectedColumn middle{column(2), std::nullopt};
    ProjectedColumn twice{column(2), std::nullopt};
    // The first list takes three distinct columns in a changed order, the second takes column 2
    // twice. That repetition rules out building the result in the rows' own value lists, so the
    // two lists cover both paths.
    for (const auto& picked :
         {std::vector{last, first, middle}, std::vector{last, twice, middle}}) {
      const Projection above = Projection::of(picked);
      PlanOutput again{Projection::all({"c0", "c1"}),
                       std::make_unique<MaterializedRows>(schema, rows), schema};
      auto projected = execute_window(ctx, std::move(again), {w, rank, running}, nullptr, &above);
      ASSERT_TRUE(projected) << projected.error().message();
      ASSERT_EQ(projected->schema.size(), 3u);
      EXPECT_EQ(projected->schema[0].name, "w2");
      // Without an alias the output column is named after the column reference, not after the
      // input schema; "w2" above is an alias.
      EXPECT_EQ(projected->schema[1].name, picked[1].expr.as<TypedExprKind::ColumnRef>()->column);
      auto values = collect_rows(std::move(projected->rows));
      ASSERT_TRUE(values);
      ASSERT_EQ(values->size(), n);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ((*values)[i].values.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
          const size_t at = picked[k].expr.as<TypedExprKind::ColumnRef>()->column_index;
          EXPECT_EQ(debug_text((*values)[i].values[k]), debug_text((*got)[i].values.at(at)))
              << "round " << round << " row " << i;
        }
      }
    }
    // The reference counts rows of the same partition directly. With sort keys 2, 1, 1, 0 in
    // descending order, the second 1 has two rows before it, one of them smaller in sort order and
    // two peers including itself: row_number 3, rank 2, running count 3. Result row i must belong
    // to input row i, so the operator has to give the rows back in input order.
    for (size_t i = 0; i < n; ++i) {
      int64_t before = 0;
      int64_t less = 0;
      int64_t peers = 0;
      for (size_t j = 0; j < n; ++j) {
        if (compare_sort_values(rows[j].values[0], rows[i].values[0], true, false) !=
            Ordering::Equal) {
          continue;
        }
        const Ordering o = compare_sort_values(rows[j].values[1], rows[i].values[1], false, false);
        // `Less` means that row j sorts earlier under DESC, thus that its key is larger. Equal
        // keys fall back to the input position, which requires a stable order from both sorts.
        if (o == Ordering::Less || (o == Ordering::Equal && j < i)) ++before;
        less += o == Ordering::Less;
        peers += o == Ordering::Equal;
      }
      EXPECT_EQ(debug_text((*got)[i].values.at(2)), debug_text(SqlValue::big_int(before + 1)))
          << "round " << round << " row " << i;
      EXPECT_EQ(debug_text((*got)[i].values.at(3)), debug_text(SqlValue::big_int(less + 1)))
          << "round " << round << " row " << i;
      EXPECT_EQ(debug_text((*got)[i].values.at(4)), debug_text(SqlValue::big_int(less + peers)))
          << "round " << round << " row " << i;
    }
  }
}

// The partitions' rows, keys and results count against the statement's memory account: past a
// small limit the window fails with the resource error, under a large one it answers and has
// charged at least the rows it held.
TEST(WindowMemory, PartitionsAreChargedToTheStatement) {
  std::vector<Row> rows;
  for (int i = 0; i < 2000; ++i) {
    rows.push_back(Row{{SqlValue::integer(i % 10), SqlValue::text(std::string(100, 'x'))}, 0});
  }
  uint64_t held = 0;
  for (const Row& r : rows) held += row_holding_bytes(r.values);
  WindowExpr w;
  w.function.value = WindowFunction::RowNumber{};
  w.partition_by.push_back(column(0));
  w.order_by.push_back(SortExpr{column(1), false, false});
  w.result_type = ResolvedType::big_int();
  std::vector<ColumnMetadata> schema(2);
  schema[0].name = "c0";
  schema[1].name = "c1";
  exec_testing::QueryTestDb db;
  const QueryContext ctx{db.context, db.catalog};
  // The limits are set relative to the bytes of the input rows, so the test does not depend on the
  // size of a value. A quarter cannot hold the rows; eight times as much leaves room for keys,
  // order and results.
  for (const uint64_t limit : {held / 4, held * 8}) {
    QueryMemory memory(limit);
    // The account is not passed to the operator, so this scope is what ties the two together and
    // must be alive during the call. Declared after `memory`, it also ends before it, and each
    // limit starts with a fresh account.
    const QueryMemoryScope scope(memory);
    PlanOutput input{Projection::all({"c0", "c1"}),
                     std::make_unique<MaterializedRows>(schema, rows), schema};
    auto out = execute_window(ctx, std::move(input), {w}, nullptr);
    if (limit < held) {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().message().find("query memory limit exceeded") != std::string::npos)
          << out.error().message();
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_GE(memory.charged(), held);
  }
}

TEST(WindowMemory, TrackerAccount) {
  // A disabled tracker accepts any reserve or release, even sizes that an account could not add
  // up.
  WindowMemoryTracker disabled = WindowMemoryTracker::disabled();
  EXPECT_TRUE(disabled.reserve(UINT64_MAX));
  EXPECT_TRUE(disabled.release(12345));

  WindowMemoryTracker counting = WindowMemoryTracker::counting();
  EXPECT_TRUE(counting.reserve(10));
  EXPECT_TRUE(counting.release(4));
  EXPECT_EQ(counting.release(7).error().message(),
            "invalid operation: window memory accounting - released more bytes than were reserved");
  // The refused release of 7 takes nothing off: 10 - 4 = 6 is still reserved.
  EXPECT_EQ(counting.reserved(), 6u);

  for (bool spill : {false, true}) {
    WindowMemoryTracker t = WindowMemoryTracker::limited(100, spill);
    EXPECT_TRUE(t.reserve(60));
    auto over = t.reserve(50);
    ASSERT_FALSE(over);
    // The failed reserve is still recorded, 60 + 50 = 110, so a caller that gives up has to
    // release those bytes as well.
    EXPECT_EQ(t.reserved(), 110u);
    EXPECT_EQ(over.error().message(),
              spill ? "resource exhausted: window materialization requires 110 bytes (limit 100); "
                      "spilling this operator is not supported"
                    : "resource exhausted: query memory limit exceeded: 110 bytes (limit 100)");
    // Copies carry their own count, so both releases start from 110. Releasing 5 leaves 105, still
    // above the limit: the bytes are taken off in either mode, but only the tracker without the
    // spill flag reports the excess.
    WindowMemoryTracker a = t;
    auto still_over = a.release(5);
    EXPECT_EQ(a.reserved(), 105u);
    if (spill) {
      EXPECT_TRUE(still_over);
    } else {
      ASSERT_FALSE(still_over);
      EXPECT_EQ(still_over.error().message(),
                "resource exhausted: query memory limit exceeded: 105 bytes (limit 100)");
    }
    // Releasing 20 brings the count to 90, below the limit, and then both modes succeed.
    WindowMemoryTracker b = t;
    EXPECT_TRUE(b.release(20));
    EXPECT_EQ(b.reserved(), 90u);
  }
}

TEST(WindowMemory, Estimates) {
  Row row;
  row.values.reserve(2);
  row.values.push_back(SqlValue::text("ab"));
  row.values.push_back(SqlValue::text("cde"));
  // The figures below depend on the exact capacity, and reserve() may allocate more than asked.
  ASSERT_EQ(row.values.capacity(), 2u);
  // A slot counts 48 bytes and the text its length: 2 * 48 + 2 + 3 = 101. The list estimate adds
  // 32 for the row itself, giving 133.
  EXPECT_EQ(*estimate_rows_bytes(row), 101u);
  EXPECT_EQ(*estimate_row_list_bytes(std::span(&row, 1)), 133u);
  row.values.reserve(4);
  // The row estimate goes by capacity, so two unused slots add 96 bytes, 4 * 48 + 5 = 197. The
  // list estimate goes by the values present and stays at 133.
  EXPECT_EQ(*estimate_rows_bytes(row), 197u);
  EXPECT_EQ(*estimate_row_list_bytes(std::span(&row, 1)), 133u);
  EXPECT_EQ(window_bytes_mul(UINT64_MAX / 2, 3).error().message(),
            "resource exhausted: window materialization byte estimate overflow");
}

}  // namespace
}  // namespace morvel::sql::window_functions_test
