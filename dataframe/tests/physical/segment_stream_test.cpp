// Streams over stored columnar segments: a segment written by the segment writer read back in
// row-group order through the bounded stream, the identifier's faults, the budget checks of
// the cursor source, and damaged segments.
#include <gtest/gtest.h>

#include "core/columnar/segment_reader.h"
#include "core/columnar/segment_writer.h"
#include "dataframe/physical/segment_cursor.h"
#include "dataframe/testing/frame_testing.h"

namespace morvel::dataframe::segment_stream_tests {

using namespace columnar;  // NOLINT: test brevity
using testing::column_values;
using testing::error_text;

// Builds the shared fixture of seven rows: id i, x i/2, ok true for odd i and s v followed by i,
// all but id null in row 3. Row groups hold three rows, so the segment has groups of 3, 3 and 1.
StoredSegment sample_segment(ChecksumScope scope = ChecksumScope::Footer) {
  ColumnarBatch b;
  b.schema = {{"id", LogicalType::int64(), false, std::nullopt},
              {"x", LogicalType::float64(), true, std::nullopt},
              {"ok", LogicalType::boolean(), true, std::nullopt},
              {"s", LogicalType::binary(), true, std::nullopt}};
  Int64Values ids;
  Float64Values xs;
  BoolValues oks;
  BinaryValues ss;
  std::vector<bool> valid;
  for (int i = 0; i < 7; ++i) {
    ids.push_back(i);
    xs.push_back(i * 0.5);
    oks.push_back(i % 2);
    std::string s = "v" + std::to_string(i);
    ss.push_back(Bytes(s.begin(), s.end()));
    // Row 3 gets values like any other; only the bitmap makes it null.
    valid.push_back(i != 3);
  }
  b.columns = {ids, xs, oks, ss};
  std::vector<uint8_t> flags(valid.begin(), valid.end());
  // std::vector<bool> packs bits and offers no bool array to view, so the flags are copied into a
  // plain one for the span.
  std::unique_ptr<bool[]> raw(new bool[valid.size()]);
  for (size_t i = 0; i < valid.size(); ++i) raw[i] = valid[i];
  NullBitmap nulls = null_bitmap_from_bools(std::span<const bool>(raw.get(), valid.size()));
  // One entry per column in schema order; id is declared non-null and has no bitmap.
  b.null_bitmaps = {std::nullopt, nulls, nulls, nulls};
  SegmentWriterOptions o;
  o.row_group_size = 3;
  o.checksum_scope = scope;
  SegmentWriterV2 w(o);
  w.push_batch(std::move(b));
  auto r = std::move(w).write();
  // The function returns a value, so a fatal assertion cannot be used; after a failed write the
  // caller gets an empty segment.
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : StoredSegment{};
}

TEST(SegmentStream, RowGroupsInDirectoryOrder) {
  // One batch in flight, up to 8192 rows and 1 MiB. The row limit is above the group size, so
  // batches follow the groups.
  auto stream = open_columnar_segment_stream(sample_segment(), StreamLimits{1, 8192, 1 << 20});
  ASSERT_TRUE(stream) << error_text(stream);
  Batches all;
  std::vector<int64_t> rows;
  while (true) {
    auto b = stream->next_batch();
    ASSERT_TRUE(b) << error_text(b);
    if (!*b) break;
    rows.push_back((*b)->num_rows());
    all.push_back((*b)->batches[0]);
    // The frame is out of the budget once delivered: no batch slot is held while the caller still
    // has it.
    EXPECT_EQ(stream->budget().usage().second, 0u);
  }
  EXPECT_EQ(rows, (std::vector<int64_t>{3, 3, 1}));
  EXPECT_EQ(column_values(all, "id"), "[0, 1, 2, 3, 4, 5, 6]");
  EXPECT_EQ(column_values(all, "x"), "[0, 0.5, 1, null, 2, 2.5, 3]");
  EXPECT_EQ(column_values(all, "ok"), "[false, true, false, null, false, true, false]");
  EXPECT_EQ(column_values(all, "s"), "[v0, v1, v2, null, v4, v5, v6]");
  EXPECT_EQ(stream->budget().usage(), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_FALSE(stream->schema()->field(0)->nullable());
}

TEST(SegmentStream, LimitsAndDamage) {
  StoredSegment seg = sample_segment();
  // 64 bytes cannot hold even the source's own needs, so the refusal comes at open and in Source
  // scope, not at the first batch.
  auto small = open_columnar_segment_stream(seg, StreamLimits{1, 8192, 64});
  ASSERT_FALSE(small);
  const auto* l = small.error().get_if<DataFrameErrorKinds::ResourceLimit>();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->scope, ResourceScope::Source);
  EXPECT_GT(l->requested_total, 64u);

  StoredSegment cut = seg;
  cut.data.resize(cut.data.size() / 2);
  EXPECT_NE(error_text(open_columnar_segment_stream(cut, StreamLimits{})).find("columnar segment"),
            std::string::npos);
  // With checksummed chunks, a flipped data byte is found when its row group is decoded.
  StoredSegment flipped = sample_segment(ChecksumScope::Chunks);
  {
    auto reader = SegmentReaderV2::open(flipped.data);
    ASSERT_TRUE(reader);
    // The byte lies in the second row group, leaving the footer whole; that is why the open below
    // succeeds and the error shows only while batches are pulled.
    flipped.data[reader->footer().row_groups[1].data_offset + 1] ^= 0x5a;
  }
  auto s = open_columnar_segment_stream(flipped, StreamLimits{});
  ASSERT_TRUE(s) << error_text(s);
  {
    // If the stream ended without a failure, error would stay empty and the check after the loop
    // would fail.
    std::string error;
    while (true) {
      auto b = s->next_batch();
      if (!b) {
        error = b.error().to_string();
        break;
      }
      if (!*b) break;
    }
    EXPECT_NE(error.find("stream failed: source_error (Source)"), std::string::npos) << error;
  }
}

TEST(SegmentStream, SegmentIdentifiers) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The ids are 32 and 64 bits wide: both maxima pass and 4294967296, one above the first, fails.
  // Just one colon is accepted, and signs, spaces and trailing letters are refused, with the
  // offending part quoted in the message.
  const Case cases[] = {
      {"7:42", "7/42"},
      {"4294967295:18446744073709551615", "4294967295/18446744073709551615"},
      {"742", "invalid segment ID format: expected 'table_id:segment_id', got '742'"},
      {"1:2:3", "invalid segment ID format: expected 'table_id:segment_id', got '1:2:3'"},
      {":5", "invalid table_id in segment ID: ''"},
      {"-1:5", "invalid table_id in segment ID: '-1'"},
      {"4294967296:5", "invalid table_id in segment ID: '4294967296'"},
      {"1: 5", "invalid segment_id in segment ID: ' 5'"},
      {"1:5x", "invalid segment_id in segment ID: '5x'"},
  };
  for (const Case& c : cases) {
    auto r = parse_segment_id(c.text);
    EXPECT_EQ(r ? std::to_string(r->first) + "/" + std::to_string(r->second) : r.error(), c.want);
  }
}

// A cursor with one scripted row group.
class ScriptedCursor final : public V08Cursor {
 public:
  // Repeats the same answers: each plan call announces a batch whose second figure is bound, and
  // each batch call returns the given batch or, for nullopt, none. Tests use it to make the plan
  // and the batch disagree.
  ScriptedCursor(std::optional<BatchRef> batch, uint64_t bound) : batch_(batch), bound_(bound) {}
  SchemaRef schema() const override { return arrow::schema({arrow::field("a", arrow::int64())}); }
  uint64_t resident_size() const override { return 10; }
  DfResult<std::optional<Plan>> next_batch_plan() override {
    return std::optional<Plan>(Plan{100, bound_});
  }
  DfResult<std::optional<BatchRef>> next_batch() override { return batch_; }
  DfResult<void> finish() override { return {}; }

 private:
  std::optional<BatchRef> batch_;
  uint64_t bound_;
};

TEST(SegmentStream, CursorSourceChecksWhatThePlanAnnounced) {
  ResourceBudget budget(1 << 20, 1);
  PipelineContext ctx = PipelineContext::of(StreamLimits{1, 8192, 1 << 20}, budget);
  auto held = budget.try_reserve(ResourceScope::Source, 10, 0);
  {
    auto src = make_v08_cursor_source(
        ctx, std::make_unique<ScriptedCursor>(std::optional<BatchRef>(BatchRef()), 50),
        arrow::schema({}), std::move(*held));
    auto none = std::make_unique<ScriptedCursor>(std::nullopt, 50);
    auto empty =
        make_v08_cursor_source(ctx, std::move(none), arrow::schema({}), BudgetReservation());
    EXPECT_EQ(error_text(empty->next_batch()),
              "schema mismatch: V08 cursor returned no batch after declaring a batch plan");
    // The failed source gave back all that it took; the 10 bytes left belong to src, which owns
    // the moved reservation until finish.
    EXPECT_EQ(budget.usage(), std::make_pair(uint64_t{10}, uint64_t{0}));
    ASSERT_TRUE(src->finish());
    EXPECT_EQ(budget.usage(), std::make_pair(uint64_t{0}, uint64_t{0}));
  }
  auto big = testing::batch({{"a", testing::array(arrow::int64(), "[1, 2, 3, 4, 5, 6, 7, 8]")}});
  // Eight int64 values need 64 bytes, above the 8 announced. The budget has room, so the refusal
  // comes from the announced bound, and requested_total gives the batch's real size.
  auto over = make_v08_cursor_source(ctx, std::make_unique<ScriptedCursor>(big, 8),
                                     arrow::schema({}), BudgetReservation());
  auto r = over->next_batch();
  ASSERT_FALSE(r);
  const auto* l = r.error().get_if<DataFrameErrorKinds::ResourceLimit>();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->scope, ResourceScope::Decode);
  EXPECT_EQ(l->requested_total, batch_memory_size(*big));
  EXPECT_EQ(budget.usage(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

}  // namespace morvel::dataframe::segment_stream_tests
