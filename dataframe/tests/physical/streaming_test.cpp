// The bounded stream: budget, terminal, expression bounds, planning refusals, the CSV and
// Parquet sources and the pipeline's steps, each against small fixtures.
#include "dataframe/physical/streaming.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "common/testing/test_support.h"
#include "dataframe/physical/stream_sources.h"
#include "dataframe/physical/streaming_bounds.h"
#include "dataframe/physical/streaming_pipeline.h"
#include "dataframe/testing/frame_testing.h"

namespace morvel::dataframe::stream_tests {

using testing::column_values;
using testing::error_text;
using testing::field_names;
using B = FrameBinaryOperator;
using Limit = DataFrameErrorKinds::ResourceLimit;

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

void pyarrow_write(const std::filesystem::path& path, const std::string& body) {
  const std::filesystem::path script = path.string() + ".py";
  write_file(script,
             "import sys, pyarrow as pa, pyarrow.parquet as pq\npath = sys.argv[1]\n" + body);
  const std::string cmd =
      std::string(MORVEL_TEST_PYTHON) + " " + script.string() + " " + path.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Gives the ResourceLimit details of a failed result, or null for success and for any other error.
// The pointer refers into r, so a result that is read through it must be a named variable that is
// still alive.
template <class T>
const Limit* limit_of(const DfResult<T>& r) {
  return r ? nullptr : r.error().template get_if<Limit>();
}

// The argument order is bytes, rows, batches, while StreamLimits takes batches, rows, bytes. The
// byte and batch limits go to both the limits and the budget, so the two agree.
PipelineContext context(uint64_t byte_limit, uint64_t batch_rows = 8192, uint64_t batches = 1) {
  return PipelineContext::of(StreamLimits{batches, batch_rows, byte_limit},
                             ResourceBudget(byte_limit, batches));
}

// All batches of a source, or the first error's text.
struct Drained {
  std::vector<int64_t> rows;
  Batches batches;
  std::string error;
};
// Pulls until the end or the first error and keeps the batches that came before the error. Each
// item carries its reservation and dies at the end of its loop round, so the budget slot is free
// again before the next pull; with a batch limit of 1 the second pull depends on that.
Drained drain(BatchSource& source) {
  Drained d;
  while (true) {
    auto item = source.next_batch();
    if (!item) {
      d.error = item.error().to_string();
      return d;
    }
    if (!*item) return d;
    d.rows.push_back((*item)->batch->num_rows());
    d.batches.push_back((*item)->batch);
  }
}

// The stream hands out frames without a reservation. A frame's batches are flattened, so rows
// counts frames and can be shorter than batches.
Drained drain(DataFrameStream& stream) {
  Drained d;
  while (true) {
    auto item = stream.next_batch();
    if (!item) {
      d.error = item.error().to_string();
      return d;
    }
    if (!*item) return d;
    d.rows.push_back((*item)->num_rows());
    for (auto& b : (*item)->batches) d.batches.push_back(b);
  }
}

// ---------------------------------------------------------------------------------------------
// Budget

TEST(ResourceBudget, GrantsAtTheLimitAndRefusesPastItReportingBothTotals) {
  ResourceBudget budget(1000, 1);
  auto a = budget.try_reserve(ResourceScope::Decode, 1000, 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(budget.usage(), std::make_pair(uint64_t{1000}, uint64_t{1}));
  auto b = budget.try_reserve(ResourceScope::Source, 1, 0);
  ASSERT_TRUE(limit_of(b));
  // 1000 held plus 1 asked. No batch was asked for, yet the one in flight is reported, and the
  // refused request leaves the usage as it was.
  EXPECT_EQ(limit_of(b)->requested_total, 1001u);
  EXPECT_EQ(limit_of(b)->in_flight, 1u);
  EXPECT_EQ(limit_of(b)->batch_limit, 1u);
  EXPECT_EQ(limit_of(b)->scope, ResourceScope::Source);
  EXPECT_EQ(budget.usage(), std::make_pair(uint64_t{1000}, uint64_t{1}));
  // Release frees both the bytes and the batch slot. The next holder takes the slot with no bytes,
  // so only the slot stands in the way of the last request: 0 + 10 bytes and 1 + 1 batches.
  a->release();
  // Only the batch limit passed: both totals are still reported.
  auto one = budget.try_reserve(ResourceScope::Decode, 0, 1);
  auto c = budget.try_reserve(ResourceScope::Decode, 10, 1);
  ASSERT_TRUE(limit_of(c));
  EXPECT_EQ(limit_of(c)->requested_total, 10u);
  EXPECT_EQ(limit_of(c)->in_flight, 2u);
  EXPECT_EQ(limit_of(c)->scope, ResourceScope::Decode);
}

TEST(ResourceBudget, SaturatesAndNeverWraps) {
  ResourceBudget budget(1000, 1);
  // 5 + UINT64_MAX would wrap to 4, which fits under 1000 and would be granted by mistake; the
  // total must stick at the maximum.
  auto five = budget.try_reserve(ResourceScope::Source, 5, 0);
  auto huge = budget.try_reserve(ResourceScope::Source, UINT64_MAX, 0);
  ASSERT_TRUE(limit_of(huge));
  EXPECT_EQ(limit_of(huge)->requested_total, 18446744073709551615ull);
  EXPECT_NE(error_text(huge).find("18446744073709551615"), std::string::npos);
  // Giving back more than is held stops at zero instead of wrapping to a huge usage. The
  // reservation five still lives and is given back again at scope end, with the same floor.
  budget.release(10, 3);  // more than reserved
  EXPECT_EQ(budget.usage(), std::make_pair(uint64_t{0}, uint64_t{0}));
  ResourceBudget zero(0, 0);
  EXPECT_TRUE(zero.try_reserve(ResourceScope::Source, 0, 0));
  EXPECT_TRUE(limit_of(zero.try_reserve(ResourceScope::Source, 1, 0)));
}

TEST(ResourceBudget, ReservationsGiveBackOnceAndCountOneBatch) {
  ResourceBudget budget(100, 1);
  {
    auto r = budget.try_reserve(ResourceScope::Operator, 40, 0);
    ASSERT_TRUE(r);
    // Adds a batch slot to bytes already held. The second call succeeds under a limit of 1 because
    // the reservation has its slot and asks for no more.
    EXPECT_TRUE(budget.reserve_batch(*r));
    EXPECT_TRUE(budget.reserve_batch(*r));  // already holds one
    EXPECT_EQ(budget.usage(), std::make_pair(uint64_t{40}, uint64_t{1}));
    r->shrink_to(15);
    EXPECT_EQ(budget.usage(), std::make_pair(uint64_t{15}, uint64_t{1}));
    r->release();
    EXPECT_TRUE(budget.reserve_batch(*r));  // released: nothing changes
    // The 7 bytes of another holder make a double release visible: a second subtraction would take
    // from them.
    auto other = budget.try_reserve(ResourceScope::Source, 7, 0);
    r->release();  // a second release gives nothing back again
    EXPECT_EQ(budget.usage(), std::make_pair(uint64_t{7}, uint64_t{0}));
  }
  EXPECT_EQ(budget.usage(), std::make_pair(uint64_t{0}, uint64_t{0}));
  // With a batch limit of 0 the bytes are granted but the slot is not. The refusal names scope
  // Output, not the reservation's Operator, and reports 0 + 1 batches beside the 30 bytes already
  // held.
  ResourceBudget none(100, 0);
  auto r = none.try_reserve(ResourceScope::Operator, 30, 0);
  auto e = none.reserve_batch(*r);
  ASSERT_FALSE(e);
  const Limit* l = e.error().get_if<Limit>();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->scope, ResourceScope::Output);
  EXPECT_EQ(l->in_flight, 1u);
  EXPECT_EQ(l->requested_total, 30u);
}

TEST(ResourceBudget, ConcurrentHoldersNeverPassTheLimitAndReturnToZero) {
  // Eight holders of up to 2999 bytes could ask for 23992 together, so requests can meet the byte
  // limit; the 64 slots are more than eight threads can use.
  ResourceBudget budget(10000, 64);
  std::vector<std::thread> threads;
  // Every thread first holds 1000 bytes until all hold theirs, so the holders overlap at least
  // once whatever the scheduler does (a loaded machine may otherwise run them one by one).
  std::latch all_holding(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&budget, &all_holding, t] {
      {
        // 8 x 1000 fits within 10000, so each thread gets its share whatever the order. A
        // non-fatal check keeps a failing thread going to the latch; returning early would leave
        // the others waiting for ever.
        auto held = budget.try_reserve(ResourceScope::Decode, 1000, 1);
        EXPECT_TRUE(held.has_value());
        all_holding.arrive_and_wait();
      }
      // Each thread gets its own non-zero seed, because a shift-and-xor generator started at zero
      // stays at zero.
      uint64_t x = 0x9e3779b97f4a7c15ull * (t + 1);
      for (int i = 0; i < 20000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        auto r = budget.try_reserve(ResourceScope::Decode, x % 3000, x % 2);
        // Some grants shrink before they are released. The target may be larger than the grant,
        // for example 400 against 10 bytes held, and the count must still come back to zero.
        if (r && (x & 4)) r->shrink_to((x >> 8) % 500);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(budget.usage(), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_LE(budget.peak_bytes(), 10000u);
  EXPECT_GE(budget.peak_bytes(), 8000u);
}

// ---------------------------------------------------------------------------------------------
// Terminal

// A source of fixed batches; optional failures of a pull or of finish.
class ScriptedSource final : public BatchSource {
 public:
  // finishes points to a counter owned by the test, so calls can still be counted after the stream
  // has destroyed the source; the counter must outlive the source.
  ScriptedSource(ResourceBudget budget, Batches batches, std::optional<DataFrameError> fail_at_end,
                 std::optional<DataFrameError> finish_error, int* finishes)
      : budget_(std::move(budget)),
        batches_(std::move(batches)),
        fail_(std::move(fail_at_end)),
        finish_error_(std::move(finish_error)),
        finishes_(finishes) {}
  SchemaRef schema() const override {
    return batches_.empty() ? empty_schema() : batches_[0]->schema();
  }
  DfResult<std::optional<ReservedBatch>> next_batch() override {
    // The scripted failure comes after the last batch, so with one batch the first pull succeeds
    // and the second fails.
    if (at_ == batches_.size()) {
      if (fail_) return unexpected(*fail_);
      return std::optional<ReservedBatch>();
    }
    // Takes one slot before handing out a batch and moves at_ only once it is granted. Under a
    // limit of 1 a pull fails if the previous batch's reservation is still held.
    auto r = MORVEL_TRY(budget_.try_reserve(ResourceScope::Decode, 100, 1));
    return std::optional<ReservedBatch>(ReservedBatch{batches_[at_++], std::move(r)});
  }
  DfResult<void> finish() override {
    ++*finishes_;
    if (finish_error_) return unexpected(*finish_error_);
    return {};
  }

 private:
  ResourceBudget budget_;
  Batches batches_;
  size_t at_ = 0;
  std::optional<DataFrameError> fail_;
  std::optional<DataFrameError> finish_error_;
  int* finishes_;
};

// Owns the counter and the budget used by the sources it opens. Declare it before the stream:
// dropping an open stream still calls finish, which writes to finishes.
struct Scripted {
  int finishes = 0;
  ResourceBudget budget{1000, 1};
  DataFrameStream open(size_t batches, std::optional<DataFrameError> fail = std::nullopt,
                       std::optional<DataFrameError> finish_error = std::nullopt) {
    Batches b;
    for (size_t i = 0; i < batches; ++i)
      b.push_back(testing::batch({{"x", testing::array(arrow::int64(), "[1, 2]")}}));
    return DataFrameStream::create(
        std::make_unique<ScriptedSource>(budget, b, fail, finish_error, &finishes), budget);
  }
};

DataFrameError decode_error() { return arrow_error(ArrowError::Kind::Compute, "bad bytes"); }

TEST(DataFrameStream, DeliversThenStaysExhausted) {
  Scripted s;
  DataFrameStream stream = s.open(2);
  for (int i = 0; i < 2; ++i) {
    auto b = stream.next_batch();
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->batches.size(), 1u);
    // The stream has given back the batch's 100 bytes and slot by the time it returns the frame.
    EXPECT_EQ(s.budget.usage(), std::make_pair(uint64_t{0}, uint64_t{0}));
  }
  // The end is a state, not an error: each later pull reports it again.
  for (int i = 0; i < 3; ++i) {
    auto b = stream.next_batch();
    ASSERT_TRUE(b);
    EXPECT_FALSE(*b);
  }
  EXPECT_EQ(stream.terminal().state, FrameStreamTerminal::kExhausted);
  // Closing or cancelling after the end succeeds but does not replace the exhausted state, and
  // finish is not called a second time.
  EXPECT_TRUE(stream.close());
  EXPECT_TRUE(stream.cancel());
  EXPECT_EQ(stream.terminal().state, FrameStreamTerminal::kExhausted);
  EXPECT_EQ(s.finishes, 1);
}

TEST(DataFrameStream, FirstFinalStateAnswersEveryLaterCall) {
  {
    Scripted s;
    DataFrameStream stream = s.open(2);
    // The first call decides the state. Repeating the same call succeeds, while a pull or the
    // other call reports the state already reached.
    EXPECT_TRUE(stream.close());
    EXPECT_EQ(error_text(stream.next_batch()), "stream is closed");
    EXPECT_EQ(error_text(stream.cancel()), "stream is closed");
    EXPECT_TRUE(stream.close());
    EXPECT_EQ(s.finishes, 1);
  }
  {
    Scripted s;
    DataFrameStream stream = s.open(2);
    EXPECT_TRUE(stream.cancel());
    EXPECT_EQ(error_text(stream.close()), "stream is cancelled");
    EXPECT_TRUE(stream.cancel());
    EXPECT_EQ(error_text(stream.next_batch()), "stream is cancelled");
  }
  {
    Scripted s;
    DataFrameStream stream = s.open(1, decode_error());
    ASSERT_TRUE(stream.next_batch());
    const std::string failed = "stream failed: decode_error (Decode)";
    EXPECT_EQ(error_text(stream.next_batch()), failed);
    EXPECT_EQ(s.finishes, 1);
    // A failure is kept as the answer to pulls, close and cancel alike. The source was finished
    // when the failure was found and is not finished again.
    EXPECT_EQ(error_text(stream.next_batch()), failed);
    EXPECT_EQ(error_text(stream.close()), failed);
    EXPECT_EQ(error_text(stream.cancel()), failed);
    EXPECT_EQ(s.finishes, 1);
    EXPECT_EQ(s.budget.usage(), std::make_pair(uint64_t{0}, uint64_t{0}));
  }
  {
    Scripted s;
    DataFrameStream stream = s.open(0, DataFrameError(Limit{1, 2, 1, 1, ResourceScope::Decode}));
    EXPECT_EQ(error_text(stream.next_batch()),
              "stream failed: resource_limit_exceeded (ResourceLimit)");
  }
  {
    // A finish that fails during close fails the stream.
    Scripted s;
    DataFrameStream stream = s.open(1, std::nullopt, DataFrameError(decode_error()));
    EXPECT_EQ(error_text(stream.close()), "stream failed: decode_error (Decode)");
    EXPECT_LT(stream.terminal().state, FrameStreamTerminal::kOpen);
  }
  {
    Scripted s;
    DataFrameStream stream = s.open(0);
    auto end = stream.next_batch();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST(DataFrameStream, DroppingAnOpenStreamFinishesItsSourceOnce) {
  Scripted s;
  {
    DataFrameStream stream = s.open(3);
    ASSERT_TRUE(stream.next_batch());
    // Both stream objects are destroyed at the brace. The moved-from one must not finish the
    // source, or the count would be 2.
    DataFrameStream moved = std::move(stream);
  }
  EXPECT_EQ(s.finishes, 1);
  EXPECT_EQ(s.budget.usage(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

// ---------------------------------------------------------------------------------------------
// Expression bounds

TEST(StreamingBounds, BoundsAndTypesOverOneBatch) {
  std::string ints = "[";
  for (int i = 0; i < 1000; ++i) ints += (i ? "," : "") + std::to_string(i);
  ints += "]";
  // a and b share a type and c is wider, which gives matching and mismatching operand pairs; 1000
  // rows need 125 bytes of validity bits.
  auto batch = testing::batch({{"a", testing::array(arrow::int32(), ints)},
                               {"b", testing::array(arrow::int32(), ints)},
                               {"c", testing::array(arrow::int64(), ints)}});
  struct Case {
    FrameExpr expr;
    std::string want;
  };
  // Figures for 1000 rows: int64 literal 8000 + 125 + 2048 = 10173; bool 125 + 125 + 2048 = 2298;
  // abc 3000 bytes of text + 4004 of offsets + 125 + 2048 = 9177; int32 sum 4000 + 125 + 2048 =
  // 6173. An alias adds nothing and a plain column costs 0, as it allocates nothing. A missing
  // column also gives 0 by itself and fails only as an operand, where its type is needed.
  const Case cases[] = {
      {lit(FrameLiteral::of_bool(true)), "2298"},
      {lit(FrameLiteral::of_i64(7)), "10173"},
      {alias(lit(FrameLiteral::of_utf8("abc")), "t"), "9177"},
      {lit(FrameLiteral::null()), "128"},
      {binary(col("a"), B::Add, col("b")), "6173"},
      {col("a"), "0"},
      {binary(col("a"), B::Add, col("c")),
       "type mismatch: expected matching numeric operands, got Int32 and Int64"},
      {binary(col("a"), B::Lt, col("c")), "type mismatch: expected Int32, got Int64"},
      {not_(col("a")), "2298"},  // bounds never type a unary operand
      {col("zz"), "0"},
      {binary(col("zz"), B::Add, col("a")), "column not found: zz"},
      {concat_str({col("a"), lit(FrameLiteral::of_utf8("-"))}, "", NullBehavior::propagate()),
       "type mismatch: expected Utf8, got Int32"},
      {FrameExpr{
           FrameExpr::Function{col("a"), FrameStringFunction{FrameStringFunction::ToUppercase{}}}},
       "streaming unsupported for expression: expression_allocation_bound_not_installed"},
  };
  for (const Case& c : cases) {
    auto r = expression_allocation_bound(c.expr, *batch);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().to_string(), c.want) << c.expr.to_string();
  }
  auto text = testing::batch({{"s", testing::array(arrow::utf8(), R"(["ab", null, "cde"])")}});
  auto concat =
      concat_str({col("s"), lit(FrameLiteral::of_utf8("x"))}, "-", NullBehavior::propagate());
  // The literal takes 3 + 16 + 1 + 2048 = 2068. The result takes 5 bytes of s, 3 of x, 3
  // separators, 16 of offsets, 1 of validity and 2048, which is 2076; the null row is counted like
  // the others.
  EXPECT_EQ(*expression_allocation_bound(concat, *text), 4144u);
  EXPECT_EQ(type_text(**expression_output_type(concat, *text->schema())), "Utf8");
  EXPECT_EQ(error_text(expression_output_type(FrameExpr{FrameExpr::Wildcard{}}, *text->schema())),
            "invalid operation: wildcard cannot be evaluated as a standalone expression");
  EXPECT_EQ(error_text(expression_output_type(concat_str({col("s")}, "", NullBehavior::propagate()),
                                              *text->schema())),
            "invalid operation: concat_str requires at least two input expressions");
}

// ---------------------------------------------------------------------------------------------
// Planning

FrameExpr upper(FrameExpr e) {
  return FrameExpr{
      FrameExpr::Function{std::move(e), FrameStringFunction{FrameStringFunction::ToUppercase{}}}};
}

TEST(BoundedPlanning, RefusesBeforeOpeningAnything) {
  testutil::TempDir dir("stream-refuse");
  const std::string csv = (dir.path / "a.csv").string();
  write_file(csv, "a,s\n1,x\n");
  // Plans over this absent file must fail with a planning refusal; an I/O error would mean that
  // the file was opened first.
  const std::string missing = (dir.path / "missing.csv").string();
  DataFrame frame =
      testing::frame_of({testing::batch({{"a", testing::array(arrow::int64(), "[1]")}})});
  auto sorted = [&](LazyPlan in) {
    return LazyPlan{LazyPlan::Sort{std::move(in), {"a"}, {false}}};
  };
  struct Case {
    LazyPlan plan;
    uint64_t byte_limit;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({scan_frame(frame), 1 << 20,
                   "streaming unsupported for dataframe_scan: legacy_materialized_source"});
  cases.push_back({with_columns(scan_csv(csv), {alias(upper(col("s")), "u")}), 1 << 20,
                   "streaming unsupported for projection: operator_not_installed"});
  cases.push_back({LazyPlan::filter(scan_csv(csv), FrameExpr::eq(upper(col("s")),
                                                                 lit(FrameLiteral::of_utf8("X")))),
                   1 << 20, "streaming unsupported for filter: operator_not_installed"});
  cases.push_back({LazyPlan::filter(scan_csv(csv), FrameExpr{FrameExpr::Wildcard{}}), 1 << 20,
                   "streaming unsupported for filter: operator_not_installed"});
  // With one input concat_str does not type, and the plan reports the step as not installed
  // instead of passing on the typing error.
  cases.push_back({select(scan_csv(csv), {concat_str({col("s")}, "", NullBehavior::propagate())}),
                   1 << 20, "streaming unsupported for projection: operator_not_installed"});
  cases.push_back({sorted(scan_csv(missing)), 1 << 20,
                   "streaming requires materialization for sort: no_bounded_algorithm"});
  // The last argument decides: the pipeline tests stream a slice with false, while true needs its
  // input materialized.
  cases.push_back({slice(scan_csv(missing), 0, 3, true), 1 << 20,
                   "streaming requires materialization for slice: no_bounded_algorithm"});
  cases.push_back({drop_nulls(scan_csv(missing), std::nullopt), 1 << 20,
                   "streaming unsupported for drop_nulls: global_state"});
  cases.push_back({LazyPlan{LazyPlan::NullCount{scan_csv(missing)}}, 1 << 20,
                   "streaming requires materialization for null_count: no_bounded_algorithm"});
  cases.push_back({LazyPlan{LazyPlan::Concat{{scan_csv(csv), scan_frame(frame)}, std::nullopt}},
                   1 << 20,
                   "streaming unsupported for dataframe_scan: legacy_materialized_source"});
  cases.push_back(
      {scan_csv(csv), 0, "streaming unsupported for dataframe_scan: insufficient_resource_bound"});
  for (Case& c : cases) {
    auto s =
        LazyFrame::open_stream(LazyFrame{std::move(c.plan)}, StreamLimits{1, 8192, c.byte_limit});
    EXPECT_EQ(error_text(s), c.want);
  }
}

TEST(BoundedPlanning, ScanPredicateBecomesTheFirstStep) {
  auto physical = create_physical_plan(
      LazyPlan::filter(scan_csv("x.csv"), binary(col("a"), B::Gt, lit(FrameLiteral::of_i64(1)))));
  ASSERT_TRUE(physical);
  FramePhysicalPlan optimised = *physical;
  // The scan itself carries a predicate, under a select and a slice. Planning does not touch
  // x.csv, so it need not exist.
  LazyPlan lazy = slice(
      select(LazyPlan{LazyPlan::CsvScan{"x.csv", std::nullopt,
                                        binary(col("a"), B::Gt, lit(FrameLiteral::of_i64(1)))}},
             {col("a")}),
      2, 3, false);
  auto bounded = plan_bounded_execution(*create_physical_plan(lazy), StreamLimits{});
  ASSERT_TRUE(bounded);
  // Two operators above the scan give three steps: the scan's predicate comes first, so it filters
  // before the select can drop columns it needs and before the slice counts rows.
  ASSERT_EQ(bounded->steps.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<OperatorStep::Filter>(bounded->steps[0].step));
  EXPECT_TRUE(std::holds_alternative<OperatorStep::Projection>(bounded->steps[1].step));
  EXPECT_TRUE(std::holds_alternative<OperatorStep::Slice>(bounded->steps[2].step));
  const auto& scan = std::get<FrameScanSource>(bounded->input);
  // The predicate has moved to the step and is cleared from the source, so it does not run twice.
  EXPECT_FALSE(std::get<FrameScanSource::Csv>(scan.source).predicate.has_value());
}

// ---------------------------------------------------------------------------------------------
// CSV source

std::unique_ptr<BatchSource> open_csv(const std::string& path, const PipelineContext& ctx,
                                      CsvReadOptions options = {}) {
  auto s = open_csv_batch_source(path, options, ctx);
  EXPECT_TRUE(s) << error_text(s);
  return s ? std::move(*s) : nullptr;
}

TEST(CsvStreamSource, FramesAndTheirErrors) {
  testutil::TempDir dir("stream-csv");
  auto path = [&](const char* name, const std::string& text) {
    const std::string p = (dir.path / name).string();
    write_file(p, text);
    return p;
  };
  // The capacity is the byte limit divided by 32, between 1 and 65536: 2 MiB / 32 = 65536, 1 MiB /
  // 32 = 32768, 31 / 32 rounds to 0 and is raised to 1.
  EXPECT_EQ(csv_frame_capacity(2u << 20), 65536u);
  EXPECT_EQ(csv_frame_capacity(1u << 20), 32768u);
  EXPECT_EQ(csv_frame_capacity(31), 1u);
  EXPECT_EQ(csv_frame_capacity(UINT64_MAX), 65536u);

  {
    PipelineContext ctx = context(1 << 20, 2);
    auto src = open_csv(path("five.csv", "a,b\n1,x\n2,y\n3,z\n4,w\n5,v"), ctx);
    Drained d = drain(*src);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.rows, (std::vector<int64_t>{2, 2, 1}));
    EXPECT_EQ(column_values(d.batches, "a"), "[1, 2, 3, 4, 5]");
    EXPECT_EQ(column_values(d.batches, "b"), R"([x, y, z, w, v])");
    ASSERT_TRUE(src->finish());
    EXPECT_EQ(ctx.budget.usage(), std::make_pair(uint64_t{0}, uint64_t{0}));
  }
  {
    PipelineContext ctx = context(1 << 20);
    // The first record spans two lines because its line break is quoted. Its text also makes
    // column a Utf8, so the 2 is text as well.
    auto src = open_csv(path("quoted.csv", "a,b\n\"line\nbreak\",\"say \"\"hi\"\"\"\n2,y\n"), ctx);
    Drained d = drain(*src);
    EXPECT_EQ(d.rows, (std::vector<int64_t>{2}));
    EXPECT_EQ(column_values(d.batches, "a"), "[line\nbreak, 2]");
    EXPECT_EQ(column_values(d.batches, "b"), "[say \"hi\", y]");
  }
  {
    PipelineContext ctx = context(1 << 20);
    auto src = open_csv(path("noheader.csv", "1,2,3\n4,5,6\n"), ctx, [] {
      CsvReadOptions o;
      o.has_header = false;
      return o;
    }());
    EXPECT_EQ(field_names(*src->schema()), "column_1,column_2,column_3");
    EXPECT_EQ(drain(*src).rows, (std::vector<int64_t>{2}));
  }
  {
    PipelineContext ctx = context(1 << 20);
    auto src = open_csv(path("header.csv", "a,b\n"), ctx);
    // A file with only a header keeps its column names here, while the collecting scan gives no
    // columns.
    EXPECT_EQ(field_names(*src->schema()), "a,b");
    Drained d = drain(*src);
    EXPECT_TRUE(d.rows.empty());
    EXPECT_EQ(d.error, "");
  }
  PipelineContext ctx = context(1 << 20);
  EXPECT_EQ(error_text(open_csv_batch_source(path("empty.csv", ""), {}, ctx)),
            "schema mismatch: CSV input is empty");
  {
    // The quote is open at the end of input: found by the sample at open, or later.
    EXPECT_EQ(error_text(open_csv_batch_source(path("openq.csv", "a\n\"x\n"), {}, ctx)),
              "schema mismatch: CSV input ended inside a quoted record");
    CsvReadOptions few;
    // A sample of one record ends before the open quote, so the open succeeds and the fault
    // appears while draining.
    few.infer_schema_length = 1;
    auto src = open_csv(path("openq2.csv", "a\n1\n2\n\"x\n"), ctx, few);
    EXPECT_EQ(drain(*src).error, "schema mismatch: CSV input ended inside a quoted record");
  }
  {
    CsvReadOptions bad;
    bad.delimiter = 0;
    EXPECT_EQ(error_text(open_csv_batch_source((dir.path / "none.csv").string(), bad, ctx)),
              "invalid configuration option 'delimiter': delimiter must not be NUL (0x00)");
    CsvReadOptions proj;
    proj.projection = std::vector<std::string>{"b", "zz"};
    EXPECT_EQ(error_text(open_csv_batch_source(path("p.csv", "a,b\n1,2\n"), proj, ctx)),
              "column not found: zz");
    EXPECT_EQ(ctx.budget.usage(), std::make_pair(uint64_t{0}, uint64_t{0}));
    proj.projection = std::vector<std::string>{"b", "a"};
    auto src = open_csv(path("p2.csv", "a,b\n1,2\n"), ctx, proj);
    Drained d = drain(*src);
    EXPECT_EQ(field_names(*d.batches.at(0)->schema()), "b,a");
  }
}

TEST(CsvStreamSource, RecordsLongerThanTheCapacityFailAfterBeingConsumed) {
  testutil::TempDir dir("stream-csv-long");
  const std::string p = (dir.path / "long.csv").string();
  write_file(p, "a\n1\n" + std::string(40000, 'x') + "\n2\n3\n");
  CsvReadOptions o;
  // Keeps the long record out of the schema sample: a is typed from the first record and the open
  // does not meet the long one.
  o.infer_schema_length = 1;
  PipelineContext ctx = context(1 << 20);  // capacity 32768
  auto src = open_csv(p, ctx, o);
  auto first = src->next_batch();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->batch->num_rows(), 1);  // the frame ends before the long record
  // Gives back the batch slot. With a limit of 1 the next pull could otherwise fail for the slot
  // and not for the record's length.
  first->reset();
  auto fail = src->next_batch();
  ASSERT_TRUE(limit_of(fail)) << error_text(fail);
  EXPECT_EQ(limit_of(fail)->scope, ResourceScope::Source);
  // The error reports the whole byte limit, not the 32768-byte frame capacity that the record
  // passed.
  EXPECT_EQ(limit_of(fail)->byte_limit, 1u << 20);
  // The long record was consumed: the next frame starts at the record after it.
  Drained rest = drain(*src);
  EXPECT_EQ(column_values(rest.batches, "a"), "[2, 3]");

  // A header longer than the capacity fails the open.
  write_file(p, std::string(40000, 'h') + "\n1\n");
  EXPECT_TRUE(limit_of(open_csv_batch_source(p, {}, ctx)));
}

TEST(CsvStreamSource, AFullFrameEndsAtItsLastWholeRecord) {
  // 100-byte records, capacity 32768, 1000 rows a batch: 327 records fit in a frame.
  testutil::TempDir dir("stream-csv-fill");
  const std::string p = (dir.path / "fill.csv").string();
  std::string text = "a,b\n";
  // Index and comma are padded to 99 bytes and a newline makes 100. 327 records take 32700 bytes
  // and a 328th would pass 32768; 1000 = 3 x 327 + 19.
  for (int i = 0; i < 1000; ++i) {
    std::string rec = std::to_string(i) + ",";
    rec += std::string(99 - rec.size(), 'v') + "\n";
    text += rec;
  }
  write_file(p, text);
  PipelineContext ctx = context(1 << 20, 1000);
  auto src = open_csv(p, ctx);
  Drained d = drain(*src);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.rows, (std::vector<int64_t>{327, 327, 327, 19}));
  auto merged = concat_frame_batches(d.batches);
  ASSERT_TRUE(merged);
  auto a = std::static_pointer_cast<arrow::Int64Array>((*merged)->GetColumnByName("a"));
  // Each value equals its position, so no record was lost, doubled or cut where two frames meet.
  for (int64_t i = 0; i < a->length(); ++i) ASSERT_EQ(a->Value(i), i);
  EXPECT_LE(ctx.budget.peak_bytes(), uint64_t{1} << 20);
}

// ---------------------------------------------------------------------------------------------
// Parquet source and the pipeline

TEST(ParquetStreamSource, RowGroupsInOrderWithinTheBudget) {
  testutil::TempDir dir("stream-pq");
  const std::string p = (dir.path / "t.parquet").string();
  pyarrow_write(p,
                "t = pa.table({'id': pa.array(range(30), pa.int64()), 'v': [str(i) for i in "
                "range(30)]})\npq.write_table(t, path, row_group_size=10)\n");
  PipelineContext ctx = context(1 << 20, 4);
  auto src = open_parquet_batch_source(p, std::nullopt, ctx);
  ASSERT_TRUE(src) << error_text(src);
  Drained d = drain(**src);
  EXPECT_EQ(d.error, "");
  // Batches do not cross row groups: each group of 10 is cut into 4, 4 and 2.
  EXPECT_EQ(d.rows, (std::vector<int64_t>{4, 4, 2, 4, 4, 2, 4, 4, 2}));
  std::string want = "[";
  for (int i = 0; i < 30; ++i) want += (i ? ", " : "") + std::to_string(i);
  EXPECT_EQ(column_values(d.batches, "id"), want + "]");
  ASSERT_TRUE((*src)->finish());
  EXPECT_EQ(ctx.budget.usage(), std::make_pair(uint64_t{0}, uint64_t{0}));

  // The source asks for the whole limit at open.
  auto held = ctx.budget.try_reserve(ResourceScope::Operator, 1, 0);
  // The held byte leaves one less than the full limit, so the open is refused; it is released
  // below because later opens with ctx need the full limit again.
  auto busy = open_parquet_batch_source(p, std::nullopt, ctx);
  ASSERT_TRUE(limit_of(busy));
  EXPECT_EQ(limit_of(busy)->scope, ResourceScope::Source);
  held->release();
  // A row group that cannot fit beside what is held fails in scope decode.
  PipelineContext tight = context(3000, 4);
  auto small = open_parquet_batch_source(p, std::nullopt, tight);
  ASSERT_TRUE(small) << error_text(small);
  // Granting 2500 of 3000 here works only because the source gave back most of its reservation
  // once open. At most 500 bytes remain for the row group.
  auto other = tight.budget.try_reserve(ResourceScope::Operator, 2500, 0);
  auto fail = (*small)->next_batch();
  ASSERT_TRUE(limit_of(fail)) << error_text(fail);
  EXPECT_EQ(limit_of(fail)->scope, ResourceScope::Decode);
  EXPECT_EQ(error_text(open_parquet_batch_source(p, std::vector<std::string>{"nope"}, ctx)),
            "column not found: nope");
  EXPECT_EQ(ctx.budget.usage(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST(ParquetStreamSource, ProjectionsOfNestedFilesReadTheirOwnLeavesInProjectionOrder) {
  testutil::TempDir dir("stream-pq-nested");
  const std::string p = (dir.path / "n.parquet").string();
  // s has two leaves, so id is top-level field 1 but leaf 2, counting from zero; choosing leaves
  // by field number would read s.y.
  pyarrow_write(p,
                "s = pa.array([{'x': 1, 'y': 'a'}, {'x': 2, 'y': 'b'}])\n"
                "t = pa.table({'s': s, 'id': pa.array([10, 20], pa.int64()), 'k': ['p', 'q']})\n"
                "pq.write_table(t, path)\n");
  PipelineContext ctx = context(1 << 20);
  struct Case {
    std::vector<std::string> projection;
    std::string names;
    std::string first;
  };
  // Output follows the projection's order and keeps a repeated name; the collecting scan without a
  // predicate keeps the file's order.
  const Case cases[] = {
      {{"id"}, "id", "[10, 20]"},
      {{"k", "id"}, "k,id", "[p, q]"},
      {{"id", "s"}, "id,s", "[10, 20]"},
      {{"id", "k", "id"}, "id,k,id", "[10, 20]"},
  };
  for (const Case& c : cases) {
    // No finish is called here: dropping src at the end of each round must return its bytes, or
    // the next open could not get the whole limit.
    auto src = open_parquet_batch_source(p, c.projection, ctx);
    ASSERT_TRUE(src) << error_text(src);
    Drained d = drain(**src);
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.batches.size(), 1u);
    EXPECT_EQ(field_names(*d.batches[0]->schema()), c.names);
    EXPECT_TRUE(d.batches[0]->schema()->Equals(*(*src)->schema()));
    EXPECT_EQ(testing::values(d.batches[0]->column(0)), c.first);
  }
}

DataFrameStream open_ok(LazyPlan plan, StreamLimits limits = {}) {
  auto s = LazyFrame::open_stream(LazyFrame{std::move(plan)}, limits);
  EXPECT_TRUE(s) << error_text(s);
  if (!s) std::abort();
  return std::move(*s);
}

TEST(StreamPipeline, StepsOverCsvBatches) {
  testutil::TempDir dir("stream-steps");
  const std::string p = (dir.path / "t.csv").string();
  std::string text = "a,s\n";
  for (int i = 0; i < 12; ++i) text += std::to_string(i) + ",v" + std::to_string(i) + "\n";
  write_file(p, text);
  const StreamLimits four{1, 4, 1 << 20};
  {
    DataFrameStream s = open_ok(slice(scan_csv(p), 5, 3, false), four);
    Drained d = drain(s);
    // Batches hold 0-3, 4-7 and 8-11. The slice skips the first without delivering an empty batch
    // and takes 5, 6 and 7 from the second.
    EXPECT_EQ(d.rows, (std::vector<int64_t>{3}));
    EXPECT_EQ(column_values(d.batches, "a"), "[5, 6, 7]");
  }
  {
    DataFrameStream s = open_ok(
        LazyPlan::filter(scan_csv(p), binary(col("a"), B::Gt, lit(FrameLiteral::of_i64(100)))),
        four);
    Drained d = drain(s);
    // A filter delivers a batch for each input batch, even with no rows left.
    EXPECT_EQ(d.rows, (std::vector<int64_t>{0, 0, 0}));
    EXPECT_EQ(d.error, "");
  }
  {
    DataFrameStream s = open_ok(
        with_columns(
            LazyPlan::filter(scan_csv(p), binary(col("a"), B::Ge, lit(FrameLiteral::of_i64(10)))),
            {alias(binary(col("a"), B::Mul, lit(FrameLiteral::of_i64(2))), "d"),
             alias(concat_str({col("s"), lit(FrameLiteral::of_utf8("!"))}, "",
                              NullBehavior::propagate()),
                   "s")}),
        four);
    Drained d = drain(s);
    // s is replaced at its place and d is appended, although d comes first in the expression list.
    EXPECT_EQ(field_names(*s.schema()), "a,s,d");
    EXPECT_EQ(column_values(d.batches, "d"), "[20, 22]");
    EXPECT_EQ(column_values(d.batches, "s"), "[v10!, v11!]");
    for (const auto& b : d.batches) EXPECT_TRUE(b->schema()->Equals(*s.schema(), true));
    EXPECT_EQ(s.budget().usage(), std::make_pair(uint64_t{0}, uint64_t{0}));
  }
  {
    // A filter that does not type as Boolean is refused when the stream opens.
    auto s = LazyFrame::open_stream(LazyFrame{LazyPlan::filter(scan_csv(p), col("a"))}, four);
    EXPECT_EQ(error_text(s), "type mismatch: expected Boolean, got Int64");
  }
}

TEST(StreamPipeline, ASliceStopsReadingOnceItsLengthIsUsed) {
  testutil::TempDir dir("stream-slice");
  const std::string p = (dir.path / "t.csv").string();
  std::string text = "a\n";
  // The bad record lies past the schema sample (100 records).
  for (int i = 0; i < 200; ++i) text += std::to_string(i) + "\n";
  write_file(p, text + "\"never closed\n");
  // Five rows come from two batches of four, far from the open quote behind 200 records. A stream
  // that went on to the end would fail.
  DataFrameStream s = open_ok(slice(scan_csv(p), 0, 5, false), StreamLimits{1, 4, 1 << 20});
  Drained d = drain(s);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(column_values(d.batches, "a"), "[0, 1, 2, 3, 4]");
  EXPECT_EQ(s.terminal().state, FrameStreamTerminal::kExhausted);
  DataFrameStream none = open_ok(slice(scan_csv(p), 0, 0, false), StreamLimits{1, 4, 1 << 20});
  EXPECT_TRUE(drain(none).rows.empty());
}

TEST(StreamPipeline, ConcatReadsItsInputsOneAfterAnother) {
  testutil::TempDir dir("stream-concat");
  std::vector<std::string> files;
  // File f holds ids 10f and 10f + 1. id is non-nullable, so the schema checks below also cover
  // nullability.
  for (int f = 0; f < 3; ++f) {
    files.push_back((dir.path / ("p" + std::to_string(f) + ".parquet")).string());
    pyarrow_write(files.back(),
                  "t = pa.table({'id': pa.array([" + std::to_string(f * 10) + ", " +
                      std::to_string(f * 10 + 1) +
                      "], pa.int64()), 'v': ['a', 'b']}, schema=pa.schema([pa.field('id', "
                      "pa.int64(), nullable=False), pa.field('v', pa.string())]))\n"
                      "pq.write_table(t, path)\n");
  }
  // make turns a path into one input plan. The lambda returns by value, so the plan is moved out
  // of the temporary frame before it is destroyed.
  auto concat_of = [&](auto make) {
    std::vector<LazyPlan> in;
    for (const auto& f : files) in.push_back(make(f));
    return std::move(LazyFrame::concat(std::move(in))->plan);
  };
  {
    // Each Parquet source asks for the whole limit, so this streams only if one is open at a time.
    DataFrameStream s = open_ok(concat_of([](const std::string& f) { return scan_parquet(f); }));
    std::filesystem::remove(files[2]);  // opened for the schema only, not yet for reading
    Drained d = drain(s);
    // Rows of the first two files arrive before the missing third file is reached, and drain keeps
    // them beside the error.
    EXPECT_EQ(column_values(d.batches, "id"), "[0, 1, 10, 11]");
    EXPECT_NE(d.error.find("stream failed: source_error (Source)"), std::string::npos) << d.error;
    pyarrow_write(files[2],
                  "t = pa.table({'id': pa.array([20, 21], pa.int64()), 'v': ['a', 'b']}, "
                  "schema=pa.schema([pa.field('id', pa.int64(), nullable=False), pa.field('v', "
                  "pa.string())]))\npq.write_table(t, path)\n");
  }
  {
    // select("id") of each input: the stream's schema is the batches' schema.
    DataFrameStream s = open_ok(
        concat_of([](const std::string& f) { return select(scan_parquet(f), {col("id")}); }));
    Drained d = drain(s);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(column_values(d.batches, "id"), "[0, 1, 10, 11, 20, 21]");
    for (const auto& b : d.batches) EXPECT_TRUE(b->schema()->Equals(*s.schema(), true));
  }
  {
    // A select above the concat.
    DataFrameStream s =
        open_ok(select(concat_of([](const std::string& f) { return scan_parquet(f); }),
                       {col("v"), alias(col("id"), "n")}));
    Drained d = drain(s);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(field_names(*s.schema()), "v,n");
    EXPECT_EQ(column_values(d.batches, "n"), "[0, 1, 10, 11, 20, 21]");
  }
  {
    // This file has id but no v. The mismatch is found at open, and the message counts inputs from
    // 0, so 1 is the CSV.
    const std::string csv = (dir.path / "other.csv").string();
    write_file(csv, "id\n5\n");
    auto s = LazyFrame::open_stream(LazyFrame{LazyPlan{LazyPlan::Concat{
                                        {scan_parquet(files[0]), scan_csv(csv)}, std::nullopt}}},
                                    StreamLimits{});
    EXPECT_EQ(error_text(s),
              "schema mismatch: concat_schema_mismatch: input 1 differs from the validated concat "
              "schema");
  }
}

}  // namespace morvel::dataframe::stream_tests
