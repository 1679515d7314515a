/*
 * Writes columnar batches into segments with SegmentWriterV2, reads them back with
 * SegmentReaderV2, and checks layout, encoding choice, splitting and errors. Batches are pushed
 * first, then write uses up the writer and returns the bytes with their metadata; open checks
 * header and footer, and read_row_group decodes the chosen columns of one row group. Small
 * builders keep a batch's schema, columns and bitmaps in step. The damage tests patch stored bytes
 * at known offsets and recompute the footer checksum where it would hide a later check.
 */
#include <gtest/gtest.h>

#include "common/crc32.h"
#include "common/endian.h"
#include "core/columnar/segment_reader.h"
#include "core/columnar/segment_writer.h"
#include "core/tests/columnar/columnar_test_util.h"

namespace morvel::columnar {
namespace {

using testing::plain_hex;

SegmentField field(std::string name, LogicalType t, bool nullable = true) {
  return {std::move(name), t, nullable, std::nullopt};
}

// The three vectors of a batch run in parallel, one entry per column, so a column without nulls
// still gets a nullopt entry.
ColumnarBatch one_column(LogicalType t, ColumnData d, std::optional<NullBitmap> nulls = {}) {
  ColumnarBatch b;
  b.schema.push_back(field("c", t));
  b.columns.push_back(std::move(d));
  b.null_bitmaps.push_back(std::move(nulls));
  return b;
}

// Fails the test if the writer refuses the batches. A function that returns a value cannot use
// ASSERT, so after a failure the caller goes on with an empty segment.
StoredSegment write_batches(std::vector<ColumnarBatch> batches, SegmentWriterOptions o = {}) {
  SegmentWriterV2 w(o);
  for (auto& b : batches) w.push_batch(std::move(b));
  auto r = std::move(w).write();
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : StoredSegment{};
}

// Takes the encoding from the stored footer, as a reader would see it, and not from the writer's
// metadata.
EncodingKind chosen(LogicalType t, ColumnData d, std::optional<NullBitmap> nulls = {}) {
  StoredSegment s = write_batches({one_column(t, std::move(d), std::move(nulls))});
  auto reader = SegmentReaderV2::open(s.data);
  EXPECT_TRUE(reader);
  return reader->footer().columns[0].encoding;
}

// A clear bit marks a null, so zero bytes make all rows null; rounding up gives 1 byte for 2 rows.
NullBitmap all_null(size_t n) {
  NullBitmap b;
  b.bit_count = n;
  b.bytes.assign((n + 7) / 8, 0);
  return b;
}

TEST(SegmentWriter, encoding_choice_follows_chunk_statistics) {
  Int64Values rle;
  // The values cycle through ten multiples of 100000 (factors 0, 7, 4, 1 and so on), so no two
  // neighbours are equal. Rle is still expected, so the choice must rest on how few distinct
  // values there are and not on long runs.
  for (int i = 0; i < 1000; ++i) rle.push_back(((i * 7) % 10) * 100000);
  struct Case {
    const char* name;
    LogicalType type;
    ColumnData values;
    std::optional<NullBitmap> nulls;
    EncodingKind expected;
  };
  // A single Int64 counts as sorted and goes to Delta. 5, 3 is unsorted with a small range, so it
  // goes to For, while three unsorted values spread over 2^30 stay Plain. Four true values take
  // Rle but three take Bitpack. Sorted Binary goes to IncrementalString; sorted Fixed cannot, as
  // that encoding accepts Binary alone.
  const Case cases[] = {
      {"int64 all null", LogicalType::int64(), Int64Values{3, 1}, all_null(2), EncodingKind::Plain},
      {"int64 single", LogicalType::int64(), Int64Values{9}, {}, EncodingKind::Delta},
      {"int64 5 3", LogicalType::int64(), Int64Values{5, 3}, {}, EncodingKind::For},
      {"int64 repeated wide", LogicalType::int64(), rle, {}, EncodingKind::Rle},
      {"int64 wide distinct", LogicalType::int64(), Int64Values{1 << 20, 0, 1 << 30}, {},
       EncodingKind::Plain},
      {"bool four true", LogicalType::boolean(), BoolValues{1, 1, 1, 1}, {}, EncodingKind::Rle},
      {"bool three true", LogicalType::boolean(), BoolValues{1, 1, 1}, {}, EncodingKind::Bitpack},
      {"binary a b b", LogicalType::binary(), BinaryValues{{'a'}, {'b'}, {'b'}}, {},
       EncodingKind::IncrementalString},
      {"binary b a", LogicalType::binary(), BinaryValues{{'b'}, {'a'}}, {}, EncodingKind::Plain},
      {"binary null empty slot unsorts", LogicalType::binary(),
       BinaryValues{{'a'}, {}, {'b'}}, testing::hex("05") == Bytes{5} ? [] {
         // The bits 101 make row 1 null. Its empty slot still takes part in the order, and a,
         // empty, b is not sorted.
         NullBitmap b;
         b.bit_count = 3;
         b.bytes = {5};
         return b;
       }() : NullBitmap{}, EncodingKind::Plain},
      {"float32", LogicalType::float32(), Float32Values{1, 2}, {}, EncodingKind::ByteStreamSplit},
      {"float64", LogicalType::float64(), Float64Values{1}, {}, EncodingKind::ByteStreamSplit},
      {"sorted fixed is plain", LogicalType::fixed(2),
       FixedValues{{{'a', 'a'}, {'b', 'b'}}, 2}, {}, EncodingKind::Plain},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chosen(c.type, c.values, c.nulls), c.expected) << c.name;
  }
}

TEST(SegmentWriter, one_encoding_per_column_valid_for_every_chunk) {
  // The first row group is sorted (delta), the second is not: the column keeps one encoding
  // and both chunks read back.
  Int64Values v = {1, 2, 3, 9, -5, 100000000};
  SegmentWriterOptions o;
  o.row_group_size = 3;
  StoredSegment s = write_batches({one_column(LogicalType::int64(), v)}, o);
  auto reader = SegmentReaderV2::open(s.data);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->row_group_count(), 2u);
  Int64Values back;
  for (uint64_t g = 0; g < 2; ++g) {
    auto batch = reader->read_row_group({0}, g);
    ASSERT_TRUE(batch) << batch.error().message();
    const auto& part = std::get<Int64Values>(batch->columns[0]);
    back.insert(back.end(), part.begin(), part.end());
    // One side comes from the writer's metadata and the other from the stored footer, so the two
    // records must agree for both groups.
    EXPECT_EQ(s.meta.row_groups[g].chunks[0].encoding, reader->footer().columns[0].encoding);
  }
  EXPECT_EQ(back, v);
}

TEST(SegmentWriter, too_long_incremental_suffix_makes_the_column_plain) {
  // 70000 bytes exceed the 65535 that a u16 suffix length can hold, and z shares no prefix with
  // the c before it.
  Bytes big(70000, 'z');
  SegmentWriterOptions o;
  o.row_group_size = 2;
  // Sorted in the first row group, a long suffix only in the second.
  StoredSegment s =
      write_batches({one_column(LogicalType::binary(), BinaryValues{{'a'}, {'b'}, {'c'}, big})}, o);
  auto reader = SegmentReaderV2::open(s.data);
  ASSERT_TRUE(reader);
  // The first group alone could stay incremental, but a column has one encoding, so the failure in
  // the second group turns both to Plain.
  EXPECT_EQ(reader->footer().columns[0].encoding, EncodingKind::Plain);
  auto batch = reader->read_row_group({0}, 1);
  ASSERT_TRUE(batch);
  EXPECT_EQ(testing::owned(std::get<BinaryValues>(batch->columns[0])[1]), big);
}

TEST(SegmentWriter, oversized_row_groups_are_halved) {
  // Ten rows of 2 MiB incompressible values with a 16 MiB limit: 5 + 5 rows... each half of
  // 10 MiB fits.
  std::mt19937_64 rng(3);
  std::vector<Bytes> rows(10);
  for (auto& x : rows) {
    x.resize(2 << 20);
    for (auto& b : x) b = static_cast<uint8_t>(rng());
  }
  const BinaryValues v = testing::binary_values(rows);
  SegmentWriterOptions o;
  o.max_row_group_bytes = 16 << 20;
  // More than the ten rows, so the byte limit alone causes the split: 20 MiB is over 16 MiB.
  o.row_group_size = 100;
  StoredSegment s = write_batches({one_column(LogicalType::binary(), v)}, o);
  ASSERT_EQ(s.meta.row_groups.size(), 2u);
  EXPECT_EQ(s.meta.row_groups[0].first_row, 0u);
  EXPECT_EQ(s.meta.row_groups[0].row_count, 5u);
  EXPECT_EQ(s.meta.row_groups[1].first_row, 5u);
  auto reader = SegmentReaderV2::open(s.data);
  ASSERT_TRUE(reader);
  auto batch = reader->read_row_group({0}, 1);
  ASSERT_TRUE(batch);
  EXPECT_EQ(testing::owned(std::get<BinaryValues>(batch->columns[0])[4]), rows[9]);
  // A single row above the limit cannot be split.
  o.max_row_group_bytes = 1 << 20;
  // Halving ends at one row, and 2 MiB is still over the 1 MiB limit. write_batches expects
  // success, so the writer is driven directly here.
  SegmentWriterV2 w(o);
  w.push_batch(one_column(LogicalType::binary(), BinaryValues{rows[0]}));
  auto r = std::move(w).write();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ColumnarError::RowGroupTooLarge>());
}

TEST(SegmentWriter, layout_details) {
  // Zero rows: no row groups, initial column entries; reads fail with the index error.
  SegmentWriterOptions zo;
  zo.compression = ColumnCompression::zstd(3);
  StoredSegment empty = write_batches({one_column(LogicalType::binary(), BinaryValues{})}, zo);
  auto reader = SegmentReaderV2::open(empty.data);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->header().row_count, 0u);
  EXPECT_EQ(reader->row_group_count(), 0u);
  // With no chunk written, the column entry keeps its default values apart from the compression
  // taken from the options.
  ColumnEntry initial;
  initial.compression = zo.compression;
  EXPECT_EQ(reader->footer().columns[0], initial);
  auto miss = reader->read_row_group({0}, 0);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "invalid format: row group index out of bounds");
  // A batch of 7 rows with row_group_size 3 gives 3, 3 and 1 rows; the trailer's CRC covers
  // exactly the footer; scope 2 checksums every chunk.
  SegmentWriterOptions o;
  o.row_group_size = 3;
  o.checksum_scope = ChecksumScope::Chunks;
  StoredSegment s =
      write_batches({one_column(LogicalType::int64(), Int64Values{1, 2, 3, 4, 5, 6, 7})}, o);
  ASSERT_EQ(s.meta.row_groups.size(), 3u);
  EXPECT_EQ(s.meta.row_groups[2].row_count, 1u);
  // The last 8 bytes are the u32 footer length and the u32 CRC, and the footer lies directly
  // before them.
  const uint32_t f = load_le<uint32_t>(s.data.data() + s.data.size() - 8);
  EXPECT_EQ(crc32(ByteView(s.data).subspan(s.data.size() - 8 - f, f)),
            load_le<uint32_t>(s.data.data() + s.data.size() - 4));
  reader = SegmentReaderV2::open(s.data);
  ASSERT_TRUE(reader);
  for (const auto& g : reader->footer().row_groups) EXPECT_TRUE(g.chunks[0].checksum);
  EXPECT_EQ(s.meta.num_rows, 7u);
  EXPECT_EQ(s.meta.total_bytes, s.data.size());
  EXPECT_EQ(to_hex(ByteView(s.data).first(4)), "4d564353");
  // Projection order and repeats; an empty projection.
  ColumnarBatch three;
  for (int c = 0; c < 3; ++c) {
    three.schema.push_back(field("c" + std::to_string(c), LogicalType::int64()));
    three.columns.push_back(Int64Values{c * 10});
    three.null_bitmaps.push_back(std::nullopt);
  }
  StoredSegment t = write_batches({three});
  reader = SegmentReaderV2::open(t.data);
  ASSERT_TRUE(reader);
  // Output follows the order asked for, repeats included, so position 1 is c0 with its value 0.
  auto batch = reader->read_row_group({2, 0, 2}, 0);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->columns.size(), 3u);
  EXPECT_EQ(batch->schema[0].name, "c2");
  EXPECT_EQ(std::get<Int64Values>(batch->columns[1])[0], 0);
  EXPECT_EQ(reader->read_row_group({}, 0)->columns.size(), 0u);
  EXPECT_EQ(reader->read_row_group({3}, 0).error().message(),
            "invalid format: column index out of bounds");
}

TEST(SegmentWriter, refuses_bad_input) {
  // Takes its batches by value, so a batch such as two can be passed and used again afterwards. A
  // failing ASSERT leaves just this lambda, and the calls after it still run.
  auto fails = [](std::vector<ColumnarBatch> batches, const char* text) {
    SegmentWriterV2 w({});
    for (auto& b : batches) w.push_batch(std::move(b));
    auto r = std::move(w).write();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("invalid format: ") + text);
  };
  fails({}, "no batches");
  // This batch has one column more than its partner, and that column has 2 rows against 1 in the
  // first. Beside a one-column batch the schema difference is reported; on its own the batch fails
  // on the column lengths.
  ColumnarBatch two = one_column(LogicalType::int64(), Int64Values{1});
  two.schema.push_back(field("d", LogicalType::int64()));
  two.columns.push_back(Int64Values{1, 2});
  fails({one_column(LogicalType::int64(), Int64Values{1}), two}, "schema mismatch");
  fails({one_column(LogicalType::int64(), Float64Values{1})}, "schema mismatch");
  ColumnarBatch ragged = two;
  fails({ragged}, "column length mismatch");
  fails({one_column(LogicalType::fixed(2), FixedValues{{{'a'}}, 2})},
        "fixed value length mismatch");
}

// Writer -> reader over random columns of every logical type, with zstd, several batches,
// short bitmaps and small row groups.
TEST(SegmentWriter, random_segments_round_trip_with_zstd) {
  std::mt19937_64 rng(11);
  const LogicalType types[] = {LogicalType::int64(),   LogicalType::float32(),
                               LogicalType::float64(), LogicalType::boolean(),
                               LogicalType::binary(),  LogicalType::fixed(5)};
  for (int round = 0; round < 40; ++round) {
    SegmentWriterOptions o;
    // Gives levels from -3 to 26, so negative levels and ones above zstd's highest, 22, can come
    // up too.
    o.compression = ColumnCompression::zstd(static_cast<int>(rng() % 30) - 3);
    // Groups of 1 to 300 rows meet batches of 0 to 699, so a batch may be empty, fit in one group
    // or need several.
    o.row_group_size = 1 + rng() % 300;
    o.checksum_scope = static_cast<ChecksumScope>(rng() % 3);
    std::vector<ColumnarBatch> batches;
    std::vector<std::vector<testing::RandomColumn>> expect;
    const size_t batch_count = 1 + rng() % 3;
    for (size_t b = 0; b < batch_count; ++b) {
      const size_t rows = rng() % 700;
      ColumnarBatch batch;
      std::vector<testing::RandomColumn> cols;
      for (size_t t = 0; t < 6; ++t) {
        const uint64_t spreads[] = {1, 3, 1000, 0};
        auto col = testing::random_column(rng, types[t], rows, spreads[rng() % 4], rng() % 2,
                                          static_cast<int>(rng() % 3) * 40);
        batch.schema.push_back(field("f" + std::to_string(t), types[t]));
        batch.columns.push_back(col.data);
        batch.null_bitmaps.push_back(col.nulls);
        cols.push_back(std::move(col));
      }
      batches.push_back(std::move(batch));
      expect.push_back(std::move(cols));
    }
    StoredSegment s = write_batches(batches, o);
    auto reader = SegmentReaderV2::open(s.data);
    ASSERT_TRUE(reader) << reader.error().message();
    const std::vector<uint64_t> all = {0, 1, 2, 3, 4, 5};
    // Concatenate what the row groups give back, per batch.
    size_t g = 0;
    // Row groups are expected not to cross from one batch into the next, so g runs on over the
    // batches while seen counts the rows within one. An empty batch uses up no row group.
    for (size_t b = 0; b < batch_count; ++b) {
      const size_t rows = column_size(expect[b][0].data);
      std::vector<std::string> got(6);
      std::vector<ColumnData> parts(6);
      // Each part starts as an empty column of its own type, because the visit below takes V from
      // it and asks the batch for the same alternative. A default ColumnData would hold the same
      // alternative whatever the type.
      for (size_t t = 0; t < 6; ++t) parts[t] = empty_column(types[t]);
      std::vector<std::vector<bool>> valid(6);
      for (size_t seen = 0; seen < rows; ++g) {
        ASSERT_LT(g, reader->row_group_count());
        auto batch = reader->read_row_group(all, g);
        ASSERT_TRUE(batch) << batch.error().message();
        const size_t n = column_size(batch->columns[0]);
        for (size_t t = 0; t < 6; ++t) {
          std::visit(
              [&](auto& dst) {
                using V = std::remove_cvref_t<decltype(dst)>;
                const auto& src = std::get<V>(batch->columns[t]);
                if constexpr (std::is_same_v<V, FixedValues> || std::is_same_v<V, BinaryValues>) {
                  for (ByteView x : src) dst.push_back(x);
                } else {
                  dst.insert(dst.end(), src.begin(), src.end());
                }
              },
              parts[t]);
          for (size_t i = 0; i < n; ++i) {
            // No bitmap means that all rows are valid. Spelling validity out per row lets a group
            // come back without a bitmap even if its batch had one.
            valid[t].push_back(!batch->null_bitmaps[t] || batch->null_bitmaps[t]->is_valid(i));
          }
        }
        seen += n;
      }
      for (size_t t = 0; t < 6; ++t) {
        EXPECT_EQ(plain_hex(parts[t]), plain_hex(expect[b][t].data)) << "type " << t;
        for (size_t i = 0; i < rows; ++i) {
          const bool want = !expect[b][t].nulls || expect[b][t].nulls->is_valid(i);
          ASSERT_EQ(valid[t][i], want) << "row " << i;
        }
      }
    }
    // No row group may be left over once the batches are accounted for.
    EXPECT_EQ(g, reader->row_group_count());
  }
}

TEST(SegmentReader, damaged_segments_give_their_error) {
  SegmentWriterOptions o;
  o.compression = ColumnCompression::zstd(3);
  o.row_group_size = 4;
  ColumnarBatch b;
  b.schema = {field("i", LogicalType::int64()), field("s", LogicalType::binary())};
  b.columns = {Int64Values{5, 1, 9, 2, 7, 7, 7},
               BinaryValues{{'a'}, {'b'}, {'c'}, {}, {'x'}, {}, {}}};
  b.null_bitmaps = {std::nullopt, std::nullopt};
  const Bytes good = write_batches({b}, o).data;
  const uint32_t footer_len = load_le<uint32_t>(good.data() + good.size() - 8);
  const size_t footer_at = good.size() - 8 - footer_len;

  // The length is read from the damaged copy itself, so the trailer's length field must still be
  // right, or the subspan would cover the wrong bytes.
  auto reseal = [](Bytes s) {
    // Recompute the footer checksum so the damage reaches the later checks.
    const uint32_t f = load_le<uint32_t>(s.data() + s.size() - 8);
    store_le<uint32_t>(s.data() + s.size() - 4, crc32(ByteView(s).subspan(s.size() - 8 - f, f)));
    return s;
  };
  auto with = [&](size_t at, uint8_t v) {
    Bytes s = good;
    s[at] = v;
    return s;
  };
  struct Case {
    const char* name;
    Bytes segment;
    const char* error;
  };
  // A length equal to the whole segment leaves no room for the 8-byte trailer.
  Bytes wrong_len = good;
  store_le<uint32_t>(wrong_len.data() + good.size() - 8, static_cast<uint32_t>(good.size()));
  Bytes version1 = good;
  store_le<uint16_t>(version1.data() + 4, 1);
  // Header changes at offsets 0, 4, 20 and 21 report their own errors without a reseal, since the
  // CRC covers just the footer. The last case drops the first 40 bytes but keeps a valid trailer,
  // so the missing magic is what gets reported.
  const Case cases[] = {
      {"31 bytes", Bytes(good.begin(), good.begin() + 31), "invalid format: segment too small"},
      {"footer length too big", wrong_len, "invalid format: invalid footer size"},
      {"footer byte changed", with(footer_at + 3, good[footer_at + 3] ^ 1), "checksum mismatch"},
      {"trailer crc changed", with(good.size() - 1, good.back() ^ 0x80), "checksum mismatch"},
      {"magic", with(0, 'X'), "invalid format: invalid segment magic"},
      {"checksum scope 3", with(20, 3), "invalid format: unknown checksum scope: 3"},
      {"compression id 7", with(21, 7), "invalid format: unknown compression id: 7"},
      {"version 1", version1, "unsupported format version: found=1, expected=2"},
      {"truncated to the footer", reseal(Bytes(good.begin() + 40, good.end())),
       "invalid format: invalid segment magic"},
  };
  for (const Case& c : cases) {
    auto r = SegmentReaderV2::open(c.segment);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }

  // Every truncation and every single-bit flip either fails to open, fails to read, or (for
  // flips in chunk bytes the footer checksum does not cover) reads back some rows; nothing
  // crashes or reads out of bounds, and no read yields a row count other than the footer's.
  auto exercise = [](const Bytes& s) {
    // A refused open or read is an accepted outcome; a batch that does come back must have the
    // footer's row count in each column.
    auto r = SegmentReaderV2::open(s);
    if (!r) return;
    for (uint64_t g = 0; g < r->row_group_count(); ++g) {
      auto batch = r->read_row_group({0, 1}, g);
      if (batch) {
        for (const auto& col : batch->columns) {
          EXPECT_EQ(column_size(col), r->footer().row_groups[g].row_count);
        }
      }
    }
  };
  for (size_t len = 0; len < good.size(); ++len) exercise(Bytes(good.begin(), good.begin() + len));
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes s = good;
      s[i] ^= static_cast<uint8_t>(1 << bit);
      exercise(s);
      // A plain flip in the footer stops at the checksum, so it is also tried resealed to reach
      // the parsing behind it. The trailer is left out because reseal relies on its length field.
      if (i >= footer_at && i < good.size() - 8) exercise(reseal(s));
    }
  }
}

TEST(SegmentReader, chunk_damage_under_each_checksum_scope) {
  // Uncompressed plain Int64 chunk of wide values: one flipped value byte.
  ColumnarBatch b = one_column(LogicalType::int64(), Int64Values{1 << 20, 0, 1 << 30});
  for (ChecksumScope scope : {ChecksumScope::Footer, ChecksumScope::Chunks}) {
    SegmentWriterOptions o;
    o.checksum_scope = scope;
    StoredSegment s = write_batches({b}, o);
    auto clean = SegmentReaderV2::open(s.data);
    ASSERT_TRUE(clean);
    // A plain chunk begins with 1 flag byte and 4 count bytes, so offset 6 is the second byte of
    // the first value. Flipping 0x40 there adds 0x4000 and turns 1048576 into 1064960.
    const uint64_t at = clean->footer().row_groups[0].data_offset + 6;
    s.data[at] ^= 0x40;
    // Opening succeeds under both scopes because the footer is intact; a chunk's checksum comes
    // into play when its row group is read.
    auto reader = SegmentReaderV2::open(s.data);
    ASSERT_TRUE(reader);
    auto batch = reader->read_row_group({0}, 0);
    if (scope == ChecksumScope::Chunks) {
      ASSERT_FALSE(batch);
      EXPECT_EQ(batch.error().message(), "checksum mismatch");
    } else {
      ASSERT_TRUE(batch);  // undetected: plain values carry no check of their own
      EXPECT_NE(std::get<Int64Values>(batch->columns[0]), std::get<Int64Values>(b.columns[0]));
    }
  }
}

TEST(SegmentReader, chunk_counts_must_match_the_row_group) {
  // A chunk whose value count differs from its row group's rows is refused, even when the
  // footer is intact (here the footer is rewritten to claim another row count).
  StoredSegment s = write_batches({one_column(LogicalType::int64(), Int64Values{1, 5, 2})});
  auto reader = SegmentReaderV2::open(s.data);
  ASSERT_TRUE(reader);
  SegmentFooter footer = reader->footer();
  footer.row_groups[0].row_count = 2;
  const uint32_t old_len = load_le<uint32_t>(s.data.data() + s.data.size() - 8);
  // The bytes ahead of the footer stay unchanged, so the chunk offsets recorded in it remain
  // right. Footer, length and CRC are then added in their stored order.
  Bytes seg(s.data.begin(), s.data.end() - 8 - old_len);
  const Bytes fb = encode_segment_footer(footer);
  append(seg, fb);
  append_le<uint32_t>(seg, static_cast<uint32_t>(fb.size()));
  append_le<uint32_t>(seg, crc32(fb));
  auto lying = SegmentReaderV2::open(seg);
  // The false row count gets past open and shows when the group is read, where the chunk's 3
  // values are held against the 2 rows claimed.
  ASSERT_TRUE(lying);
  auto batch = lying->read_row_group({0}, 0);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "invalid format: value count 3 exceeds row count 2");
}

}  // namespace
}  // namespace morvel::columnar
