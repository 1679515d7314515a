/*
 * Pins the bytes and limits that stored column segments depend on: key layouts, the segment id
 * list, row id packing and the encoded records. The last test runs a whole batch through writer,
 * encoder and decoder, so a change on either side shows as a mismatch.
 */
#include "core/columnar/stored_segment.h"

#include <gtest/gtest.h>

#include "core/columnar/segment_writer.h"

namespace morvel::columnar {
namespace {

TEST(StoredSegment, keys_have_their_layout) {
  // The prefix byte comes first, then 7 as four little-endian bytes and 1 as eight; this key alone
  // ends in two more zero bytes.
  EXPECT_EQ(to_hex(columnar_key_11(7, 1)), "110700000001000000000000000000");
  EXPECT_EQ(to_hex(columnar_key_12(7)), "1207000000");
  EXPECT_EQ(to_hex(columnar_key_13(7, 1)), "13070000000100000000000000");
  EXPECT_EQ(to_hex(columnar_key_14(7, 1)), "14070000000100000000000000");
}

TEST(StoredSegment, segment_id_list) {
  // With no segments yet, numbering starts at 0; after 0, 1, 2 the next id is 3.
  EXPECT_EQ(next_segment_id({}), 0u);
  const Bytes list = encode_segment_id_list({0, 1, 2});
  auto ids = decode_segment_id_list(list);
  ASSERT_TRUE(ids);
  EXPECT_EQ(next_segment_id(*ids), 3u);
  Bytes extra = list;
  extra.push_back(0);
  EXPECT_EQ(decode_segment_id_list(extra).error().message,
            "Slice had bytes remaining after deserialization");
  // A count far beyond the bytes fails at the end of input, without reserving it.
  Bytes lying = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
  EXPECT_TRUE(decode_segment_id_list(lying).error().end_of_input);
}

TEST(StoredSegment, direct_mode_row_ids) {
  auto ids = segment_row_ids(3, 3);
  ASSERT_TRUE(ids);
  // A row id is the segment id shifted left by 44 bits plus the row's offset, so ids ascend by
  // segment, then by row.
  EXPECT_EQ(*ids, (std::vector<uint64_t>{3ull << 44, (3ull << 44) + 1, (3ull << 44) + 2}));
  // Twenty bits remain above the offset, making 1048575 the last usable segment id.
  EXPECT_EQ(segment_row_ids(1048576, 1).error().message(),
            "invalid format: segment_id overflow for RowID: 1048576 > 1048575");
  EXPECT_TRUE(segment_row_ids(1048575, 1));
  // 2^44 + 1 rows would put the last offset at 2^44, one past what 44 bits hold.
  EXPECT_EQ(segment_row_ids(0, (1ull << 44) + 1).error().message(),
            "invalid format: row offset overflow for RowID: 17592186044416 > 17592186044415");
}

TEST(StoredSegment, records_round_trip_at_their_exact_size) {
  SegmentWriterOptions o;
  o.compression = ColumnCompression::zstd(3);
  o.row_group_size = 2;
  SegmentWriterV2 w(o);
  ColumnarBatch b;
  b.schema = {{"id", LogicalType::int64(), false, std::nullopt},
              {"tag", LogicalType::fixed(2), true, 2u}};
  b.columns = {Int64Values{4, 5, 6}, FixedValues{{{'a', 'b'}, {'c', 'd'}, {'e', 'f'}}, 2}};
  const bool flags[] = {true, false, true};
  b.null_bitmaps = {std::nullopt, null_bitmap_from_bools(flags)};
  w.push_batch(b);
  auto s = std::move(w).write();
  ASSERT_TRUE(s);
  // Row ids are set after the write and must survive the round trip too, since the comparison
  // below covers the whole segment.
  s->row_ids = *segment_row_ids(2, 3);
  const Bytes stored = encode_stored_segment(*s);
  // Equal capacity and size show that no spare room was left by a growing buffer.
  EXPECT_EQ(stored.capacity(), stored.size());
  auto back = decode_stored_segment(stored);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, *s);
  EXPECT_EQ(back->header.compression, ColumnCompression::zstd(3));
  const Bytes meta = encode_segment_meta(s->meta);
  EXPECT_EQ(meta.capacity(), meta.size());
  EXPECT_EQ(*decode_segment_meta(meta), s->meta);
  // Cut anywhere, the records fail to decode instead of reading past their end.
  for (size_t n = 0; n < stored.size(); n += 7) {
    EXPECT_FALSE(decode_stored_segment(ByteView(stored).first(n)));
  }
}

}  // namespace
}  // namespace morvel::columnar
