/*
 * Pins the stored bytes of the column encodings and how their decoders treat good, odd and damaged
 * chunks. Hand-written hex is the reference: encoders must reproduce it exactly, and decoders run
 * both on that output and on chunks altered by hand. The free functions share one encode and one
 * decode signature, so tables of function pointers drive many tests, while others go through the
 * encoder_for and decoder_for lookups. At the end random columns pass through encode and decode,
 * with their null bitmap carried along. The last decode argument bounds the stored row count, and
 * kNoRowLimit lifts that bound.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/endian.h"
#include "common/zstd_codec.h"
#include "core/columnar/column_encoding.h"
#include "core/tests/columnar/columnar_test_util.h"

namespace morvel::columnar {
namespace {

using testing::hex;
using testing::owned;
using testing::plain_hex;
using EncodeFn = ColumnarResult<Bytes> (*)(const ColumnData&, const NullBitmap*);
using DecodeFn = ColumnarResult<DecodedColumn> (*)(ByteView, LogicalType, uint64_t);

// The extremes make differences overflow int64: kMax - kMin is 2^64 - 1, which wraps to -1.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Builds a bitmap with one flag per row, where true means the row holds a value. Packing starts at
// the lowest bit, so {true, false, true} becomes 0b101, the 05 byte in the golden table.
NullBitmap bits(std::initializer_list<bool> flags) {
  std::vector<char> v(flags.begin(), flags.end());
  // A real bool array is needed for the span, because std::vector<bool> has no contiguous bool
  // elements.
  auto b = std::make_unique<bool[]>(v.size());
  for (size_t i = 0; i < v.size(); ++i) b[i] = v[i];
  return null_bitmap_from_bools(std::span<const bool>(b.get(), v.size()));
}

// Each case runs in both directions. A change made to encoder and decoder alike would still
// round-trip, so the fixed hex is what catches a change in the stored format.
TEST(ColumnEncodings, golden_chunks_decode_back) {
  struct Case {
    const char* name;
    EncodeFn encode;
    DecodeFn decode;
    ColumnData values;
    std::optional<NullBitmap> nulls;
    const char* hex;
  };
  // Row 1 is null, yet its value 2 is still stored: the plain chunk keeps a slot for each row.
  const NullBitmap second_null = bits({true, false, true});
  // Plain chunks start with the bitmap flag and then the u32 row count; the other encodings store
  // the count first. Fixed columns also store a u16 value length, even at zero rows. Deltas are
  // zigzag varints: 10, 12, 11 stores 10, then +2 as 04 and -1 as 01. FOR stores the minimum, a
  // bit width and packed offsets: 100, 101, 103 gives offsets 0, 1, 3 in 2 bits each, low bits
  // first, so (1 << 2) + (3 << 4) = 0x34.
  const Case cases[] = {
      {"plain zero int64", plain_encode, plain_decode, Int64Values{}, {}, "0000000000"},
      {"plain zero float32", plain_encode, plain_decode, Float32Values{}, {}, "0000000000"},
      {"plain zero float64", plain_encode, plain_decode, Float64Values{}, {}, "0000000000"},
      {"plain zero bool", plain_encode, plain_decode, BoolValues{}, {}, "0000000000"},
      {"plain zero binary", plain_encode, plain_decode, BinaryValues{}, {}, "0000000000"},
      {"plain zero fixed", plain_encode, plain_decode, FixedValues{{}, 16}, {}, "00000000001000"},
      {"plain int64 second null", plain_encode, plain_decode, Int64Values{1, 2, 3}, second_null,
       "01 03000000 05 03000000 0100000000000000 0200000000000000 0300000000000000"},
      {"plain binary",
       plain_encode,
       plain_decode,
       BinaryValues{{'a'}, {}},
       {},
       "00 02000000 01000000 61 00000000"},
      {"rle 7 7 7 3",
       rle_encode,
       rle_decode,
       Int64Values{7, 7, 7, 3},
       {},
       "04000000 00 02000000 0700000000000000 03000000 0300000000000000 01000000"},
      {"rle zero rows", rle_encode, rle_decode, Int64Values{}, {}, "00000000 00 00000000"},
      {"rle bool",
       rle_encode,
       rle_decode,
       BoolValues{1, 1, 0},
       {},
       "03000000 00 02000000 01 02000000 00 01000000"},
      {"bitpack zero rows", bitpack_encode, bitpack_decode, BoolValues{}, {}, "0000000000"},
      {"bitpack nine",
       bitpack_encode,
       bitpack_decode,
       BoolValues{1, 0, 0, 0, 0, 0, 0, 0, 1},
       {},
       "09000000 00 0101"},
      {"delta 10 12 11",
       delta_encode,
       delta_decode,
       Int64Values{10, 12, 11},
       {},
       "03000000 00 0a00000000000000 04 01"},
      {"delta min to max wraps to -1",
       delta_encode,
       delta_decode,
       Int64Values{kMin, kMax},
       {},
       "02000000 00 0000000000000080 01"},
      {"delta difference of min",
       delta_encode,
       delta_decode,
       Int64Values{0, kMin},
       {},
       "02000000 00 0000000000000000 ffffffffffffffffff01"},
      {"for 100 101 103",
       for_encode,
       for_decode,
       Int64Values{100, 101, 103},
       {},
       "03000000 00 6400000000000000 02 34"},
      {"for equal values",
       for_encode,
       for_decode,
       Int64Values{5, 5, 5},
       {},
       "03000000 00 0500000000000000 01 00"},
      {"for min and max",
       for_encode,
       for_decode,
       Int64Values{kMin, kMax},
       {},
       "02000000 00 0000000000000080 40 0000000000000000 ffffffffffffffff"},
      {"dictionary b a b",
       dictionary_encode,
       dictionary_decode,
       BinaryValues{{'b'}, {'a'}, {'b'}},
       {},
       "03000000 00 02000000 01000000 62 01000000 61 00000000 01000000 00000000"},
      {"dictionary zero binary",
       dictionary_encode,
       dictionary_decode,
       BinaryValues{},
       {},
       "00000000 00 00000000"},
      {"dictionary zero fixed",
       dictionary_encode,
       dictionary_decode,
       FixedValues{{}, 4},
       {},
       "00000000 00 0400 00000000"},
      {"incremental apple",
       incremental_string_encode,
       incremental_string_decode,
       BinaryValues{to_bytes("apple"), to_bytes("applesauce"), to_bytes("apply")},
       {},
       "03000000 00 05000000 6170706c65 0500 0500 7361756365 0400 0100 79"},
      {"incremental empty after value",
       incremental_string_encode,
       incremental_string_decode,
       BinaryValues{to_bytes("ab"), {}},
       {},
       "02000000 00 02000000 6162 0000 0000"},
      {"incremental zero rows",
       incremental_string_encode,
       incremental_string_decode,
       BinaryValues{},
       {},
       "0000000000"},
      {"bss float32 1 -2",
       byte_stream_split_encode,
       byte_stream_split_decode,
       Float32Values{1.0f, -2.0f},
       {},
       "02000000 84 00 84 02000000 02 00 02000000 02000000 3f40 00 02000000 02000000 8000"
       " 00 02000000 02000000 0000 00 02000000 02000000 0000"},
      {"bss zero float32",
       byte_stream_split_encode,
       byte_stream_split_decode,
       Float32Values{},
       {},
       "00000000 84 00 84 00000000 000000000000000000 000000000000000000 000000000000000000"
       " 000000000000000000"},
      {"bss int64",
       byte_stream_split_encode,
       byte_stream_split_decode,
       Int64Values{0x0102030405060708},
       {},
       "01000000 88 00 08 00 01000000 01000000 01 00 01000000 01000000 02 00 01000000 01000000 03"
       " 00 01000000 01000000 04 00 01000000 01000000 05 00 01000000 01000000 06"
       " 00 01000000 01000000 07 00 01000000 01000000 08"},
  };
  // The split chunks in the table set the high bit of the width byte (84 for 4 bytes, 88 for 8) to
  // mark framed streams. Floats set it on the stream count as well and store their signs apart:
  // for 1 and -2 the sign byte is 02, and the first stream holds 3f and 40, the top bytes of the
  // absolute values. Int64 keeps its sign in place and has stream count 08.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = c.encode(c.values, c.nulls ? &*c.nulls : nullptr);
    ASSERT_TRUE(encoded) << encoded.error().message();
    // The hex also fixes choices that a decoder would not notice, such as dictionary order:
    // entries follow first use, so b, a, b stores b, then a, and the indexes 0, 1, 0.
    EXPECT_EQ(to_hex(*encoded), to_hex(hex(c.hex)));
    auto decoded = c.decode(*encoded, logical_type_of(c.values), kNoRowLimit);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(plain_hex(decoded->data), plain_hex(c.values));
    EXPECT_EQ(decoded->nulls, c.nulls);
  }
  // Zero Int64 rows split into eight empty records: 79 bytes.
  EXPECT_EQ(byte_stream_split_encode(Int64Values{}, nullptr)->size(), 79u);
  // Nine flags need two bytes: row 8 is bit 0 of the second byte, which gives 00 01.
  const NullBitmap last_only = bits({0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(to_hex(last_only.bytes), "0001");
  EXPECT_EQ(last_only.bit_count, 9u);
}

// At zero rows these two encoders write flag 00 even when given a bitmap, so an empty bitmap comes
// back as none. The random round trip at the end makes an exception for this.
TEST(ColumnEncodings, zero_row_delta_and_for_drop_the_bitmap) {
  const NullBitmap empty;
  for (EncodeFn fn : {delta_encode, for_encode}) {
    auto e = fn(Int64Values{}, &empty);
    ASSERT_TRUE(e);
    EXPECT_EQ(to_hex(*e), "0000000000");
  }
  // The five bytes are a zero count and the flag, with no first value, reference or width behind
  // them. The decoders must stop at the zero count, since a chunk of one row this short is refused
  // as truncated.
  for (DecodeFn fn : {delta_decode, for_decode, pfor_decode}) {
    auto d = fn(hex("0000000000"), LogicalType::int64(), kNoRowLimit);
    ASSERT_TRUE(d);
    EXPECT_EQ(column_size(d->data), 0u);
  }
}

// The chunks here differ from what the golden cases show an encoder writing, yet they must decode.
// Making a decoder stricter about one of them breaks this test.
TEST(ColumnEncodings, decoder_table_and_lenient_reads) {
  // Id 5 is the plain decoder; a plain Bool byte 2 is true; trailing bytes are ignored.
  const Bytes chunk = hex("00 02000000 02 00 ffff");
  auto d = decoder_for(EncodingKind::Unnamed5).decode(chunk, LogicalType::boolean());
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<BoolValues>(d->data), (BoolValues{1, 0}));
  // An RLE bool run byte of 5 is true; a stored prefix longer than the previous value takes it
  // whole; a PFOR exception past the rows is skipped, a later one for a row wins.
  d = rle_decode(hex("02000000 00 01000000 05 02000000"), LogicalType::boolean(), kNoRowLimit);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<BoolValues>(d->data), (BoolValues{1, 1}));
  // The second entry claims a prefix of 9 bytes while ab has 2, so ab is taken whole and the
  // suffix c makes abc.
  d = incremental_string_decode(hex("02000000 00 02000000 6162 0900 0100 63"),
                                LogicalType::binary(), kNoRowLimit);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<BinaryValues>(d->data), (BinaryValues{to_bytes("ab"), to_bytes("abc")}));
  // Width 2 unpacks 0x24 into offsets 0, 1, 2 over the reference 10. Three exceptions follow, each
  // a u32 row and a u64 offset: row 1 gets 100, row 7 does not exist, and row 1 gets 200. An
  // exception replaces the packed offset and the reference is still added, so row 1 ends as 10 +
  // 200 = 210.
  d = pfor_decode(hex("03000000 00 0a00000000000000 02 03000000 24"
                      "01000000 6400000000000000 07000000 0100000000000000"
                      "01000000 c800000000000000"),
                  LogicalType::int64(), kNoRowLimit);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(std::get<Int64Values>(d->data), (Int64Values{10, 210, 12}));
  // An unframed split chunk (stream s = byte s) reads like the framed one.
  d = byte_stream_split_decode(hex("02000000 04 00 0000 0000 8000 3f40"), LogicalType::float32(),
                               kNoRowLimit);
  ASSERT_TRUE(d);
  // 1.0f is 3f800000 and 2.0f is 40000000, so streams 2 and 3 hold 80 00 and 3f 40. The framed
  // chunks put the top byte first instead.
  EXPECT_EQ(plain_hex(d->data), plain_hex(Float32Values{1.0f, 2.0f}));
}

// The golden chunks store raw stream payloads with codec byte 0, so compressed records are made
// here by rewriting an encoded chunk.
TEST(ColumnEncodings, zstd_compressed_split_stream) {
  // -0.0 and a NaN with payload bits show that splitting off the sign keeps the exact bit pattern.
  // Comparing doubles would not do, as -0.0 equals 0.0 and a NaN differs from itself, hence
  // plain_hex below.
  Float64Values v = {1.5, -0.0, std::bit_cast<double>(0xfff8000000000001ull), 3.25};
  Bytes framed = *byte_stream_split_encode(v, nullptr);
  // Rebuild with every record's payload as a zstd frame (codec 2).
  Bytes z(framed.begin(), framed.begin() + 6 + 1 + 5);
  // The 12 bytes copied are 6 for count, width and null flag, 1 for the stream count and 5 for the
  // signs: a u32 count and one byte of bits for 4 rows.
  size_t pos = z.size();
  for (int s = 0; s < 8; ++s) {
    // A raw record is a codec byte, two u32 lengths and one byte per row, so its payload starts at
    // 9 and the next record 13 bytes on.
    ByteView payload(framed.data() + pos + 9, 4);
    Bytes frame = *zstd_compress(payload, 3);
    z.push_back(2);
    // The first length is the unpacked size, still 4; the second is the stored size, now that of
    // the frame.
    append_le<uint32_t>(z, 4);
    append_le<uint32_t>(z, static_cast<uint32_t>(frame.size()));
    append(z, frame);
    pos += 13;
  }
  auto d = byte_stream_split_decode(z, LogicalType::float64(), kNoRowLimit);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(plain_hex(d->data), plain_hex(v));
  z[12] = 1;  // first record: LZ4
  d = byte_stream_split_decode(z, LogicalType::float64(), kNoRowLimit);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "invalid format: ByteStreamSplit compressed stream requires compression-lz4");
  // Codec 2 is put back first, so the next failure comes from the damaged frame, whose first byte
  // is at 12 + 9 = 21.
  z[12] = 2;
  z[21] ^= 0xff;  // the first frame's magic
  d = byte_stream_split_decode(z, LogicalType::float64(), kNoRowLimit);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "invalid format: ByteStreamSplit stream decompress failed");
}

// Each chunk goes wrong at the point its message names. The fields before that point have to be
// valid, or an earlier check would answer with another message.
TEST(ColumnEncodings, damaged_and_mismatched_chunks_fail_with_their_message) {
  struct Case {
    DecodeFn decode;
    const char* hex;
    LogicalType type;
    const char* message;
  };
  const LogicalType i64 = LogicalType::int64(), bin = LogicalType::binary();
  const LogicalType boo = LogicalType::boolean(), f64 = LogicalType::float64();
  // RLE runs must add up to the row count exactly: for 2 rows, a run of 3 and a run of 1 both
  // fail. A tenth varint byte with its continuation bit set has run past 64 bits, while a lone 80
  // just lacks its next byte. Split chunks with width byte 81 have a single stream, so one record
  // reaches the record checks: unpacked length 2 for one row, stored length 2 with one byte left,
  // stored length 0, and codec 2 over a byte that is no zstd frame.
  const Case cases[] = {
      {plain_decode, "", i64, "plain data empty"},
      {plain_decode, "01 000000", i64, "bitmap header too short"},
      {plain_decode, "01 09000000 ff", i64, "bitmap data truncated"},
      {plain_decode, "00 0100", i64, "plain count truncated"},
      {plain_decode, "00 01000000 01020304", i64, "plain int64 truncated"},
      {plain_decode, "00 01000000 0102", LogicalType::float32(), "plain float32 truncated"},
      {plain_decode, "00 01000000 0102", f64, "plain float64 truncated"},
      {plain_decode, "00 01000000", boo, "plain bool truncated"},
      {plain_decode, "00 01000000 0100", bin, "plain binary len truncated"},
      {plain_decode, "00 01000000 05000000 61", bin, "plain binary data truncated"},
      {plain_decode, "00 01000000 10", LogicalType::fixed(16), "plain fixed len truncated"},
      {plain_decode, "00 00000000 1000", LogicalType::fixed(8), "plain fixed length mismatch"},
      {plain_decode, "00 01000000 0200 61", LogicalType::fixed(2), "plain fixed data truncated"},
      {rle_decode, "00000000 00 00000000", f64, "RLE decoding requires Bool or Int64"},
      {rle_decode, "00000000", i64, "RLE header too short"},
      {rle_decode, "00000000 00 0000", i64, "RLE run_count truncated"},
      {rle_decode, "02000000 00 01000000 0700000000000000 0200", i64, "RLE int64 run truncated"},
      {rle_decode, "02000000 00 01000000 01 0200", boo, "RLE bool run truncated"},
      {rle_decode, "02000000 00 01000000 0700000000000000 03000000", i64, "RLE count mismatch"},
      {rle_decode, "02000000 00 01000000 0700000000000000 01000000", i64, "RLE count mismatch"},
      {bitpack_decode, "0000000000", i64, "Bitpack decoding requires Bool"},
      {bitpack_decode, "00000000", boo, "Bitpack header too short"},
      {bitpack_decode, "09000000 00 01", boo, "Bitpack data truncated"},
      {delta_decode, "0000000000", bin, "delta decoding requires Int64"},
      {delta_decode, "0100", i64, "delta header too short"},
      {delta_decode, "01000000 00 01020304", i64, "delta first value truncated"},
      {delta_decode, "02000000 00 0000000000000000 80", i64, "varint truncated"},
      {delta_decode, "02000000 00 0000000000000000 ffffffffffffffffff81", i64, "varint overflow"},
      {for_decode, "0000000000", boo, "FOR decoding requires Int64"},
      {for_decode, "00", i64, "FOR header too short"},
      {for_decode, "01000000 00 0000000000000000", i64, "FOR reference truncated"},
      {for_decode, "09000000 00 0000000000000000 08 0102", i64, "FOR data truncated"},
      {pfor_decode, "0000000000", f64, "PFOR decoding requires Int64"},
      {pfor_decode, "00", i64, "PFOR header too short"},
      {pfor_decode, "01000000 00 0000000000000000 01", i64, "PFOR header truncated"},
      {pfor_decode, "09000000 00 0000000000000000 08 00000000 01", i64, "PFOR data truncated"},
      {pfor_decode, "01000000 00 0000000000000000 01 01000000 00 0000", i64,
       "PFOR exception truncated"},
      {dictionary_decode, "0000000000", i64, "Dictionary decoding requires Binary or Fixed"},
      {dictionary_decode, "00", bin, "Dictionary header too short"},
      {dictionary_decode, "00000000 00 00", LogicalType::fixed(4),
       "Dictionary fixed_len truncated"},
      {dictionary_decode, "00000000 00 0400 00000000", LogicalType::fixed(8),
       "Dictionary fixed length mismatch"},
      {dictionary_decode, "00000000 00 0000", bin, "Dictionary dict_count truncated"},
      {dictionary_decode, "01000000 00 01000000 0100", bin, "Dictionary entry len truncated"},
      {dictionary_decode, "01000000 00 01000000 02000000 61", bin,
       "Dictionary entry data truncated"},
      {dictionary_decode, "01000000 00 0200 01000000 61", LogicalType::fixed(2),
       "Dictionary fixed entry truncated"},
      {dictionary_decode, "01000000 00 01000000 01000000 61 0000", bin,
       "Dictionary index truncated"},
      {dictionary_decode, "01000000 00 01000000 01000000 61 01000000", bin,
       "Dictionary index out of range"},
      {incremental_string_decode, "0000000000", LogicalType::fixed(2),
       "IncrementalString decoding requires Binary"},
      {incremental_string_decode, "00", bin, "IncrementalString header too short"},
      {incremental_string_decode, "01000000 00 0100", bin, "IncrementalString first len truncated"},
      {incremental_string_decode, "01000000 00 02000000 61", bin,
       "IncrementalString first value truncated"},
      {incremental_string_decode, "02000000 00 01000000 61 0100", bin,
       "IncrementalString header truncated"},
      {incremental_string_decode, "02000000 00 01000000 61 0100 0200 62", bin,
       "IncrementalString suffix truncated"},
      {byte_stream_split_decode, "0000000000", f64, "ByteStreamSplit header too short"},
      {byte_stream_split_decode, "00000000 80 00", f64,
       "ByteStreamSplit bytes_per_value cannot be zero"},
      {byte_stream_split_decode, "00000000 84 00", boo, "ByteStreamSplit logical type mismatch"},
      {byte_stream_split_decode, "02000000 04 00 000000", f64, "ByteStreamSplit data truncated"},
      {byte_stream_split_decode, "01000000 84 00", f64, "ByteStreamSplit stream header truncated"},
      {byte_stream_split_decode, "01000000 84 00 83", f64, "ByteStreamSplit stream count mismatch"},
      {byte_stream_split_decode, "01000000 81 00 01 00 0100", f64,
       "ByteStreamSplit stream header truncated"},
      {byte_stream_split_decode, "01000000 81 00 01 00 02000000 01000000 00", f64,
       "ByteStreamSplit stream length mismatch"},
      {byte_stream_split_decode, "01000000 81 00 01 00 01000000 02000000 00", f64,
       "ByteStreamSplit stream payload truncated"},
      {byte_stream_split_decode, "01000000 81 00 01 00 01000000 00000000", f64,
       "ByteStreamSplit stream length invalid"},
      {byte_stream_split_decode, "01000000 81 00 01 02 01000000 01000000 00", f64,
       "ByteStreamSplit stream decompress failed"},
      {byte_stream_split_decode,
       "01000000 84 00 04 00 01000000 01000000 00 00 01000000 01000000 00"
       " 00 01000000 01000000 00 00 01000000 01000000 00",
       f64, "ByteStreamSplit Float64 length mismatch"},
      {byte_stream_split_decode, "01000000 81 00 01 00 01000000 01000000 00", boo,
       "ByteStreamSplit requires Float32, Float64, or Int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " <- " + c.hex);
    // Without a row limit, a count such as 9 is judged against the chunk's own bytes and not
    // against the caller.
    auto r = c.decode(hex(c.hex), c.type, kNoRowLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("invalid format: ") + c.message);
  }
}

// Calls go through the ColumnEncoder objects, so the lookup and kind() are checked along with the
// refusal. The columns are all empty, which shows that the type check does not depend on there
// being rows.
TEST(ColumnEncodings, encoders_refuse_other_variants) {
  struct Case {
    EncodingKind kind;
    ColumnData values;
    const char* message;
  };
  const Case cases[] = {
      {EncodingKind::Dictionary, Int64Values{}, "Dictionary encoding requires Binary or Fixed"},
      {EncodingKind::Rle, Float64Values{}, "RLE encoding requires Bool or Int64"},
      {EncodingKind::Bitpack, Int64Values{}, "Bitpack encoding requires Bool"},
      {EncodingKind::Delta, BoolValues{}, "delta encoding requires Int64"},
      {EncodingKind::ByteStreamSplit, BinaryValues{},
       "ByteStreamSplit requires Float32, Float64, or Int64"},
      {EncodingKind::For, Float32Values{}, "FOR encoding requires Int64"},
      {EncodingKind::IncrementalString, FixedValues{{}, 2},
       "IncrementalString encoding requires Binary"},
  };
  for (const Case& c : cases) {
    const ColumnEncoder* e = encoder_for(c.kind);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), c.kind);
    auto r = e->encode(c.values, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("invalid format: ") + c.message);
  }
  // Both kinds can be read but not written: pfor_decode and the decoder for id 5 are tested above
  // on hand-written bytes.
  EXPECT_EQ(encoder_for(EncodingKind::Pfor), nullptr);
  EXPECT_EQ(encoder_for(EncodingKind::Unnamed5), nullptr);
  // A suffix over 65535 bytes cannot be stored; a long shared prefix is shortened instead.
  Bytes big(70000, 'x');
  // Nothing is shared with the empty string, so all 70000 bytes would be suffix, more than its u16
  // length can express.
  EXPECT_FALSE(incremental_string_encode(BinaryValues{{}, big}, nullptr));
  Bytes longer = big;
  longer.push_back('y');
  // The strings share 70000 bytes, but a u16 prefix length reaches 65535 at most; with that
  // prefix, 4466 of the 70001 bytes are left for the suffix. The first string has a u32 length and
  // needs no such cut.
  auto ok = incremental_string_encode(BinaryValues{big, longer}, nullptr);
  ASSERT_TRUE(ok);
  auto back = incremental_string_decode(*ok, LogicalType::binary(), kNoRowLimit);
  ASSERT_TRUE(back);
  EXPECT_EQ(owned(std::get<BinaryValues>(back->data)[1]), longer);
}

// At 8 bytes a value, 4294967295 rows come to about 32 GiB, so a decoder must not reserve memory
// on the word of a count in a chunk of a few bytes.
TEST(ColumnEncodings, stored_counts_are_checked_before_allocating) {
  // Counts that promise far more rows than the caller allows, or than the bytes can hold.
  struct Case {
    DecodeFn decode;
    const char* hex;
    LogicalType type;
  };
  // In the first three chunks the byte length is no bound on the count: one RLE run can claim all
  // the rows, FOR at width 0 needs no offset bytes, and fixed(0) values take no space. Here the
  // caller's limit has to stop them.
  const Case cases[] = {
      {rle_decode, "ffffffff 00 01000000 0700000000000000 ffffffff", LogicalType::int64()},
      {for_decode, "ffffffff 00 0000000000000000 00", LogicalType::int64()},
      {plain_decode, "00 ffffffff 0000", LogicalType::fixed(0)},
      {dictionary_decode, "ffffffff 00 0000 ffffffff", LogicalType::fixed(0)},
      {byte_stream_split_decode, "ffffffff 88 00 08", LogicalType::int64()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // The limit must be checked ahead of the data: the split chunk, for one, also lacks its
    // records and would otherwise report that.
    auto r = c.decode(hex(c.hex), c.type, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid format: value count 4294967295 exceeds row count 1000");
  }
  // Without a caller limit, counts the bytes cannot hold still fail without a large allocation.
  EXPECT_FALSE(plain_decode(hex("00 ffffffff 00"), LogicalType::int64(), kNoRowLimit));
  // Each delta takes at least one varint byte, so one byte cannot hold 4294967294 of them.
  EXPECT_FALSE(
      delta_decode(hex("ffffffff 00 0000000000000000 00"), LogicalType::int64(), kNoRowLimit));
  EXPECT_FALSE(dictionary_decode(hex("ffffffff 00 ffffffff"), LogicalType::binary(), kNoRowLimit));
  // In the unframed form, eight streams of 4294967295 bytes each would have to follow.
  EXPECT_FALSE(
      byte_stream_split_decode(hex("ffffffff 08 00 00"), LogicalType::int64(), kNoRowLimit));
}

// Each width packs differently across byte boundaries; at width 3, for example, the third offset
// already straddles two bytes.
TEST(ColumnEncodings, every_frame_of_reference_width_round_trips) {
  std::mt19937_64 rng(7);
  for (unsigned w = 1; w <= 64; ++w) {
    // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined; w = 3 gives
    // top = 7.
    const uint64_t top = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
    const int64_t base = static_cast<int64_t>(rng());
    // The sum is formed in uint64_t, where passing the end wraps, as signed overflow would be
    // undefined. The two values lie top apart, a distance that takes w bits.
    Int64Values v = {base, static_cast<int64_t>(static_cast<uint64_t>(base) + top)};
    // With the first two this makes 39 values. As 39 is odd, the packed data ends inside a byte at
    // widths that are no multiple of 8.
    for (int i = 0; i < 37; ++i) {
      v.push_back(static_cast<int64_t>(static_cast<uint64_t>(base) + (rng() & top)));
    }
    auto e = for_encode(v, nullptr);
    ASSERT_TRUE(e);
    // The width follows 4 bytes of count, 1 flag byte and 8 bytes of reference, so it sits at
    // index 13.
    EXPECT_EQ((*e)[13], w);
    auto d = for_decode(*e, LogicalType::int64(), kNoRowLimit);
    ASSERT_TRUE(d) << w;
    EXPECT_EQ(std::get<Int64Values>(d->data), v) << "width " << w;
  }
}

// Every encoder's chunks decode back to the same values and bitmap, over random columns.
TEST(ColumnEncodings, random_columns_round_trip_through_every_encoding) {
  struct Pairing {
    EncodingKind kind;
    std::vector<LogicalType> types;
  };
  const Pairing pairings[] = {
      {EncodingKind::Plain,
       {LogicalType::int64(), LogicalType::float32(), LogicalType::float64(),
        LogicalType::boolean(), LogicalType::binary(), LogicalType::fixed(3)}},
      {EncodingKind::Dictionary, {LogicalType::binary(), LogicalType::fixed(2)}},
      {EncodingKind::Rle, {LogicalType::int64(), LogicalType::boolean()}},
      {EncodingKind::Bitpack, {LogicalType::boolean()}},
      {EncodingKind::Delta, {LogicalType::int64()}},
      {EncodingKind::ByteStreamSplit,
       {LogicalType::float32(), LogicalType::float64(), LogicalType::int64()}},
      {EncodingKind::For, {LogicalType::int64()}},
      {EncodingKind::IncrementalString, {LogicalType::binary()}},
  };
  // One generator feeds all the loops in turn, so adding a type, a length or a spread changes the
  // random columns that come after it.
  std::mt19937_64 rng(42);
  // 7, 8 and 9 rows fall around a full bitmap byte, and 255 to 257 around what one byte can count.
  const size_t lengths[] = {0, 1, 2, 7, 8, 9, 255, 256, 257, 1000};
  const uint64_t spreads[] = {1, 5, 70000, 0};
  for (const Pairing& p : pairings) {
    // encoder_for gives null for Pfor and Unnamed5, so those kinds must stay out of the pairings.
    const ColumnEncoder& enc = *encoder_for(p.kind);
    const ColumnDecoder& dec = decoder_for(p.kind);
    for (LogicalType type : p.types) {
      for (size_t rows : lengths) {
        for (uint64_t spread : spreads) {
          for (int null_pct : {0, 30, 100}) {
            const bool sorted = (rng() & 1) != 0;
            auto col = testing::random_column(rng, type, rows, spread, sorted, null_pct);
            SCOPED_TRACE(::testing::Message() << "encoding " << int(p.kind) << " type "
                                              << int(type.tag) << " rows " << rows);
            auto e = enc.encode(col.data, col.nulls ? &*col.nulls : nullptr);
            ASSERT_TRUE(e) << e.error().message();
            // The limit is the true row count, so a count equal to the limit has to be accepted.
            auto d = dec.decode(*e, type, rows);
            ASSERT_TRUE(d) << d.error().message();
            EXPECT_EQ(plain_hex(d->data), plain_hex(col.data));
            // Delta and FOR write no bitmap at zero rows, so an empty one does not come back; the
            // other encodings must return it.
            const bool dropped =
                rows == 0 && (p.kind == EncodingKind::Delta || p.kind == EncodingKind::For);
            if (!dropped) {
              EXPECT_EQ(d->nulls, col.nulls);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace morvel::columnar
