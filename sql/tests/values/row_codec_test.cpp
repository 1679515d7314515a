/*
 * Pins the row byte format from both ends: encode_row and decode_row are held to fixed bytes, to
 * exact error texts and to each other. A row is a little-endian u16 column count, a bitmap whose
 * set bits mark NULL columns, then a tag byte and payload for each non-NULL column. The later
 * tests damage encoded rows and compare readers: decode_row is the reference for
 * decode_row_columns, which is the reference for two passes of decode_row_columns_into. Those
 * comparisons re-encode the values, so they also rely on the writer.
 */
#include "sql/values/row_codec.h"

#include <gtest/gtest.h>

#include "sql/tests/values/value_test_util.h"

namespace morvel::sql {
namespace {

using test::hex;

Bytes encode(std::vector<SqlValue> values) {
  auto r = encode_row(values);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : Bytes{};
}

// An accepted input returns "decoded", which is none of the expected reasons, so the caller's
// comparison fails and prints it.
std::string decode_error(ByteView bytes) {
  auto r = decode_row(bytes);
  if (r) return "decoded";
  EXPECT_TRUE(r.error().is<StorageError::CorruptedData>());
  return r.error().message();
}

TEST(RowCodec, golden_bytes_of_the_examples) {
  // 0300 is the count, 02 a bitmap with bit 1 set for the NULL in column 1, then 01 05000000 is
  // the integer and 05 02000000 6869 the text. The NULL takes no bytes after the bitmap.
  EXPECT_EQ(to_hex(encode({SqlValue::integer(5), SqlValue::null(), SqlValue::text("hi")})),
            "0300020105000000050200000068"
            "69");
  EXPECT_EQ(to_hex(encode({})), "0000");
  // Inside a container there is no bitmap: each element is a u32 length, then its own tag and
  // payload. The NULL element is therefore length 1 and tag 00.
  EXPECT_EQ(to_hex(encode({SqlValue::array({SqlValue::null()})})),
            "0100"
            "00"
            "0f"
            "01000000"
            "0100000000");
  // Nine values: two bitmap bytes; NULL in column 8 sets bit 0 of the second byte.
  std::vector<SqlValue> nine(9, SqlValue::boolean(true));
  nine[8] = SqlValue::null();
  EXPECT_EQ(to_hex(encode(nine)),
            "0900"
            "0001"
            "07010701070107010701070107010701");
  // The coefficient takes 16 bytes in two's complement, low byte first, so -2 is fe followed by
  // fifteen ff; the scale is one byte after it.
  EXPECT_EQ(to_hex(encode({SqlValue::decimal(-2, 3)})),
            "0100"
            "00"
            "0d"
            "feffffffffffffffffffffffffffffff"
            "03");
  EXPECT_EQ(to_hex(encode({SqlValue::interval({1, -2, 3})})),
            "0100"
            "00"
            "0c"
            "01000000"
            "feffffff"
            "0300000000000000");
  EXPECT_EQ(to_hex(encode({SqlValue::structure({{"a", SqlValue::integer(1)}})})),
            "0100"
            "00"
            "11"
            "01000000"
            "01000000"
            "61"
            "05000000"
            "0101000000");
}

TEST(RowCodec, decodes_back_and_reads_json_as_canonical_text) {
  auto row = decode_row(hex("030002010500000005020000006869"));
  ASSERT_TRUE(row);
  ASSERT_EQ(row->size(), 3u);
  EXPECT_EQ((*row)[0].get<SqlValueKind::Integer>(), 5);
  EXPECT_TRUE((*row)[1].is_null());
  EXPECT_EQ((*row)[2].get<SqlValueKind::Text>(), "hi");

  // A Json payload with spaces reads back canonical.
  const std::string json = "{ \"b\": 1, \"a\": 2 }";
  Bytes bytes = hex("0100000e");
  // The length field is a little-endian u32. The text has 18 bytes, so this low byte holds the
  // whole length and the three zeros below complete the field.
  bytes.push_back(static_cast<uint8_t>(json.size()));
  bytes.insert(bytes.end(), {0, 0, 0});
  append(bytes, json);
  auto j = decode_row(bytes);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)[0].get<SqlValueKind::Json>().text(), "{\"a\":2,\"b\":1}");
  // A non-NULL column whose tag is 0 decodes as NULL.
  auto zero_tag = decode_row(hex("01000000"));
  ASSERT_TRUE(zero_tag);
  EXPECT_TRUE((*zero_tag)[0].is_null());
}

TEST(RowCodec, damaged_inputs_give_their_reasons) {
  // Lengths are low byte first: 01000001 is 16777217 and a1860100 is 100001. The over-limit rows
  // end right after the length, so they get their reason only if the limit is checked before the
  // payload is looked for; the other order would report a truncation.
  struct Case {
    const char* hex;
    const char* reason;
  } const cases[] = {
      {"00", "missing column count"},
      {"0500", "missing null bitmap"},
      {"000000", "trailing bytes after decoding row"},
      {"0100"
       "00",
       "missing type tag"},
      {"0100"
       "00"
       "12",
       "unknown type tag: 0x12"},
      {"0100"
       "00"
       "ff",
       "unknown type tag: 0xff"},
      {"0100"
       "00"
       "0702",
       "invalid boolean value: 2"},
      {"0100"
       "00"
       "07",
       "truncated Boolean"},
      {"0100"
       "00"
       "01050000",
       "truncated Integer value"},
      {"0100"
       "00"
       "02",
       "truncated BigInt value"},
      {"0100"
       "00"
       "03000000",
       "truncated Float value"},
      {"0100"
       "00"
       "04",
       "truncated Double value"},
      {"0100"
       "00"
       "050200",
       "truncated Text length"},
      {"0100"
       "00"
       "050200000068",
       "truncated Text payload"},
      {"0100"
       "00"
       "0501000000ff",
       "invalid UTF-8 in Text"},
      {"0100"
       "00"
       "0501000001",
       "text length exceeds limit: 16777217"},
      {"0100"
       "00"
       "0601000001",
       "blob length exceeds limit: 16777217"},
      {"0100"
       "00"
       "060500000001",
       "truncated Blob payload"},
      {"0100"
       "00"
       "0e01000001",
       "JSON length exceeds limit: 16777217"},
      {"0100"
       "00"
       "0e010000007b",
       "invalid JSON payload"},
      {"0100"
       "00"
       "0e01000000ff",
       "invalid UTF-8 in JSON"},
      {"0100"
       "00"
       "0e0200",
       "truncated JSON length"},
      {"0100"
       "00"
       "0e0500000031",
       "truncated JSON payload"},
      {"0100"
       "00"
       "0901004000",
       "vector length exceeds limit: 4194305"},
      {"0100"
       "00"
       "090200000000000000",
       "truncated Vector payload"},
      {"0100"
       "00"
       "0c01000000",
       "truncated Interval days"},
      {"0100"
       "00"
       "0c",
       "truncated Interval months"},
      {"0100"
       "00"
       "0c0100000002000000",
       "truncated Interval micros"},
      {"0100"
       "00"
       "0d00",
       "truncated Decimal coefficient"},
      {"0100"
       "00"
       "0d00000000000000000000000000000000",
       "truncated Decimal scale"},
      {"0100"
       "00"
       "0f a1860100",
       "array length exceeds limit: 100001"},
      {"0100"
       "00"
       "0f 01000000 0100",
       "truncated nested value length"},
      {"0100"
       "00"
       "0f 01000000 05000000 01",
       "truncated nested value"},
      {"0100"
       "00"
       "0f 01000000 00000000",
       "missing nested type tag"},
      {"0100"
       "00"
       "0f 01000000 0200000000ff",
       "trailing nested value bytes"},
      {"0100"
       "00"
       "10 a1860100",
       "map length exceeds limit: 100001"},
      {"0100"
       "00"
       "10 01000000 01000000",
       "truncated map key"},
      {"0100"
       "00"
       "10 01000000 0100000000",
       "truncated map value length"},
      {"0100"
       "00"
       "10 01000000 0100000000 0500000001",
       "truncated map value"},
      {"0100"
       "00"
       "11 a1860100",
       "struct length exceeds limit: 100001"},
      {"0100"
       "00"
       "11 01000000 0100",
       "truncated struct field name length"},
      {"0100"
       "00"
       "11 01000000 02000000 61",
       "truncated struct field name"},
      {"0100"
       "00"
       "11 01000000 01000000 ff",
       "invalid UTF-8 in struct field name"},
      {"0100"
       "00"
       "11 01000000 01000000 61 0200",
       "truncated struct field length"},
      {"0100"
       "00"
       "11 01000000 01000000 61 02000000 01",
       "truncated struct field"},
      {"0100"
       "00"
       "0b",
       "truncated Time value"},
      {"0100"
       "00"
       "0a",
       "truncated Date value"},
      {"0100"
       "00"
       "08",
       "truncated Timestamp value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(hex(c.hex)), std::string("corrupted data: ") + c.reason) << c.hex;
  }
}

TEST(RowCodec, every_truncation_and_bit_flip_of_a_rich_row_is_safe) {
  test::RandomValues gen(7);
  std::vector<SqlValue> row;
  for (int i = 0; i < 12; ++i) row.push_back(gen.any(3));
  // Ends the row in a non-NULL column, so its last bytes are payload and even a cut of one byte
  // removes something the reader needs.
  row.push_back(SqlValue::json(JsonValue::from_canonical("{\"k\":[true,null]}")));
  const Bytes good = encode(row);
  // Starts at 0, the empty input, and stops one byte short of the whole row.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(decode_row(ByteView(good).first(n))) << n;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      // A fresh copy keeps the damage to one bit. Some flips give another valid row, such as one
      // inside an integer's payload, so neither success nor failure can be asserted.
      Bytes bad = good;
      bad[i] ^= static_cast<uint8_t>(1 << bit);
      (void)decode_row(bad);  // any result, never a crash or an over-read
    }
  }
}

TEST(RowCodec, depth_limit_of_sixteen) {
  auto nest = [](int levels) {
    SqlValue v = SqlValue::integer(1);
    for (int i = 0; i < levels; ++i) v = SqlValue::array({v});
    return v;
  };
  // The innermost element of 16 arrays has depth 16.
  const Bytes ok = encode({nest(16)});
  EXPECT_TRUE(decode_row(ok));
  // The same bytes with one more level cannot be written, and read as damaged when forged.
  auto refused = encode_row(std::vector<SqlValue>{nest(17)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "corrupted data: nested value exceeds depth 16");
  // A NULL leaf is just a tag byte, yet it counts towards the depth as the integer above does, so
  // 17 arrays around it are refused too.
  auto null_too_deep = encode_row(std::vector<SqlValue>{[] {
    SqlValue v = SqlValue::null();
    for (int i = 0; i < 17; ++i) v = SqlValue::array({v});
    return v;
  }()});
  EXPECT_FALSE(null_too_deep);
}

// Each case is one past a limit or holds bad UTF-8, and expects the same wording the reader uses.
// Without these checks a row could be written that could never be read back.
TEST(RowCodec, writer_refuses_what_the_reader_would_refuse) {
  struct Case {
    SqlValue value;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({SqlValue::text(std::string(16777217, 'x')),
                   "corrupted data: text length exceeds limit: 16777217"});
  cases.push_back(
      {SqlValue::blob(Bytes(16777217)), "corrupted data: blob length exceeds limit: 16777217"});
  // 4194304 floats of four bytes make 16777216 bytes, the same as the largest text or blob, so
  // this vector is one float over.
  cases.push_back({SqlValue::vector(std::vector<float>(4194305)),
                   "corrupted data: vector length exceeds limit: 4194305"});
  cases.push_back({SqlValue::array(SqlValue::Array(100001)),
                   "corrupted data: array length exceeds limit: 100001"});
  cases.push_back(
      {SqlValue::map(SqlValue::Map(100001)), "corrupted data: map length exceeds limit: 100001"});
  cases.push_back({SqlValue::structure({{"\xff", SqlValue::null()}}),
                   "corrupted data: invalid UTF-8 in struct field name"});
  cases.push_back({SqlValue::text("\xc3"), "corrupted data: invalid UTF-8 in Text"});
  for (auto& c : cases) {
    auto r = encode_row(std::vector<SqlValue>{c.value});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The largest accepted sizes are written and read back.
  const Bytes big = encode(
      {SqlValue::text(std::string(16777216, 'y')), SqlValue::array(SqlValue::Array(100000))});
  auto back = decode_row(big);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].get<SqlValueKind::Text>().size(), 16777216u);
  EXPECT_EQ((*back)[1].get<SqlValueKind::Array>().size(), 100000u);

  // 65536 is one more than the u16 count can hold; cut to 16 bits it would be written as 0. The
  // 65535 NULLs below still fit, with a bitmap of 8192 bytes.
  auto wide = encode_row(std::vector<SqlValue>(65536));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(),
            "corrupted data: row column count exceeds u16::MAX (design limit)");
  EXPECT_TRUE(decode_row(encode(std::vector<SqlValue>(65535))));
}

TEST(RowCodec, random_rows_round_trip_byte_for_byte) {
  test::RandomValues gen(2026);
  for (int iter = 0; iter < 3000; ++iter) {
    const std::vector<SqlValue> row = gen.row(12, 4);
    const Bytes bytes = encode(row);
    auto back = decode_row(bytes);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->size(), row.size());
    for (size_t i = 0; i < row.size(); ++i) EXPECT_EQ(back->at(i).kind(), row[i].kind());
    EXPECT_EQ(encode(*back), bytes);
  }
}

TEST(RowCodec, float_bit_patterns_survive) {
  // A NaN with extra fraction bits set. It is copied with memcpy and compared as an integer
  // because a NaN is unequal even to itself.
  const uint32_t nan_payload = 0x7fc0abcd;
  float f;
  std::memcpy(&f, &nan_payload, sizeof f);
  auto back = decode_row(encode({SqlValue::float32(f), SqlValue::float64(-0.0)}));
  ASSERT_TRUE(back);
  uint32_t fb;
  const float rf = (*back)[0].get<SqlValueKind::Float>();
  std::memcpy(&fb, &rf, sizeof fb);
  EXPECT_EQ(fb, nan_payload);
  // -0.0 == 0.0 is true, so an equality check would miss a lost sign.
  EXPECT_TRUE(std::signbit((*back)[1].get<SqlValueKind::Double>()));
}

}  // namespace
}  // namespace morvel::sql

namespace morvel::sql {
namespace {

// Mutated row bytes: whatever the reader accepts, the writer accepts and writes back unchanged
// (JSON payloads excepted, which come back canonical; the generated rows hold canonical JSON).
TEST(RowCodec, accepted_mutations_re_encode_to_the_same_bytes) {
  test::RandomValues gen(31337);
  size_t accepted = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    Bytes bytes = *encode_row(gen.row(6, 3));
    gen.overwrite(bytes, gen.below(3) + 1);
    auto decoded = decode_row(bytes);
    if (!decoded) continue;
    ++accepted;
    auto again = encode_row(*decoded);
    ASSERT_TRUE(again) << again.error().message();
    bool json = false;
    for (const auto& v : *decoded) json = json || v.kind() == SqlValueKind::Json;
    // The reader ignores bitmap bits beyond the value count; the writer leaves them 0.
    const size_t n = decoded->size();
    // With n = 10 the bitmap is bytes 2 and 3, and byte 3 uses bits 0 and 1, so shifting it right
    // by 2 leaves the padding. The n % 8 test must come first: for a multiple of 8 there is no
    // padding and the index points past the bitmap, even past the end of the row when n is 0.
    const bool padding_set = n % 8 != 0 && (bytes[2 + n / 8] >> (n % 8)) != 0;
    if (!json && !padding_set) {
      EXPECT_EQ(to_hex(*again), to_hex(bytes));
    }
    // Also covers the rows exempted above: bytes that came from the writer must survive another
    // round trip unchanged, with JSON in them or not.
    auto fixed = decode_row(*again);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(to_hex(*encode_row(*fixed)), to_hex(*again));
  }
  EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace morvel::sql

namespace morvel::sql {
namespace {

// Decoding only some columns gives the full decode with the others NULL; over damaged bytes it
// fails exactly as the full decode does, except where only a column left out is bad and the row
// can still be walked (then the other columns decode as before).
TEST(RowCodec, decoding_some_columns_matches_the_full_decode) {
  test::RandomValues gen(4242);
  size_t spared = 0, failed = 0;
  for (int iter = 0; iter < 6000; ++iter) {
    const std::vector<SqlValue> row = gen.row(10, 3);
    Bytes bytes = *encode_row(row);
    if (iter % 2 == 1) gen.damage(bytes, 2);
    // May be shorter than the row, even empty. Columns past its end count as wanted, which is why
    // the check below tests i >= wanted.size().
    std::vector<uint8_t> wanted(gen.below(row.size() + 1));
    for (auto& w : wanted) w = gen.below(2);
    const auto full = decode_row(bytes);
    const auto some = decode_row_columns(bytes, wanted);
    // A partial decode may fail only where the full one does, and with the same text. The reverse,
    // a full failure with a partial success, is the spared case below.
    if (!some) {
      ++failed;
      ASSERT_FALSE(full) << iter;
      EXPECT_EQ(some.error().message(), full.error().message()) << iter;
      continue;
    }
    if (!full) {
      ++spared;
      // Only a column left out can have failed: reading every wanted one again agrees.
      std::vector<uint8_t> all(some->size(), 1);
      EXPECT_FALSE(decode_row_columns(bytes, all)) << iter;
      continue;
    }
    ASSERT_EQ(some->size(), full->size());
    for (size_t i = 0; i < full->size(); ++i) {
      const bool read = i >= wanted.size() || wanted[i];
      const Bytes got = *encode_row(std::vector<SqlValue>{(*some)[i]});
      const Bytes expected = *encode_row(std::vector<SqlValue>{read ? (*full)[i] : SqlValue()});
      EXPECT_EQ(to_hex(got), to_hex(expected)) << iter << " column " << i;
    }
  }
  // Makes sure the damage reached both branches; otherwise the test could pass without trying
  // them.
  EXPECT_GT(spared, 20u);
  EXPECT_GT(failed, 200u);
}

// A filter's two passes (its columns decoded and the rest checked, then the rest decoded) give
// one pass's values and one pass's error on every row, damaged ones included.
TEST(RowCodec, two_passes_match_one_pass) {
  test::RandomValues gen(777);
  size_t failed = 0;
  for (int iter = 0; iter < 6000; ++iter) {
    const std::vector<SqlValue> row = gen.row(8, 3);
    Bytes bytes = *encode_row(row);
    if (iter % 2 == 1 && !bytes.empty()) gen.damage(bytes, 1);
    const size_t width = gen.below(row.size() + 2);
    std::vector<uint8_t> wanted(width), first(width), second(width);
    for (size_t i = 0; i < width; ++i) {
      wanted[i] = gen.below(3) != 0;
      const bool by_filter = wanted[i] && gen.below(2) == 0;
      // An unwanted column is Skip then Keep, a filter column Decode then Keep, and the other
      // wanted columns Check then Decode. Check lets the first pass report an error in a column
      // whose value is fetched only by the second.
      first[i] = !wanted[i] ? kColumnSkip : by_filter ? kColumnDecode : kColumnCheck;
      second[i] = wanted[i] && !by_filter ? kColumnDecode : kColumnKeep;
    }
    const auto one = decode_row_columns(bytes, wanted);
    // Up to two old values are left in place for the first pass to replace. A skipped column must
    // become NULL there, since the second pass keeps what it finds.
    std::vector<SqlValue> values(gen.below(3), SqlValue::text("stale"));
    const auto pass = decode_row_columns_into(bytes, first, values);
    ASSERT_EQ(pass.has_value(), one.has_value()) << iter;
    if (!one) {
      ++failed;
      EXPECT_EQ(pass.error().message(), one.error().message()) << iter;
      continue;
    }
    // No error may appear for the first time here: a row the first pass accepted must decode in
    // the second.
    ASSERT_TRUE(decode_row_columns_into(bytes, second, values)) << iter;
    EXPECT_EQ(to_hex(*encode_row(values)), to_hex(*encode_row(*one))) << iter;
  }
  EXPECT_GT(failed, 200u);
}

TEST(RowCodec, a_column_left_out_is_walked_not_checked) {
  // (a INTEGER 7, b TEXT "\xff", c INTEGER 9): b is not UTF-8.
  const Bytes bad_text = hex("0300 00 01 07000000 05 01000000 ff 01 09000000");
  // Only a and c are wanted, so b is stepped over by its length and its bytes are not examined. It
  // comes back as NULL, hence the bitmap 02 in the expected bytes.
  const auto spared = decode_row_columns(bad_text, std::vector<uint8_t>{1, 0, 1});
  ASSERT_TRUE(spared);
  EXPECT_EQ(to_hex(*encode_row(*spared)), "03000201070000000109000000");
  EXPECT_FALSE(decode_row_columns(bad_text, std::vector<uint8_t>{0, 1, 0}));
  // Only column a will be wanted, so these errors come from the header or from walking the other
  // columns. In the first case the text claims 9 bytes where 6 are left; in the last, the array's
  // second element claims 5 bytes and none follow.
  struct Case {
    const char* hex;
    const char* reason;
  };
  // Rows that cannot be walked fail with the full decode's reason whatever is wanted.
  const Case cases[] = {
      {"0300 00 01 07000000 05 09000000 61 01 09000000", "truncated Text payload"},
      {"0300 00 01 07000000 63 01 09000000", "unknown type tag: 0x63"},
      {"0300 00 01 07000000 05 01000000 61 01 09000000 00", "trailing bytes after decoding row"},
      {"0300 00 01 07000000 05 01000000 61 01 0900", "truncated Integer value"},
      {"0300", "missing null bitmap"},
      {"0300 00 01 07000000 0f 02000000 05000000 0107000000 05000000", "truncated nested value"},
  };
  for (const Case& c : cases) {
    const auto r = decode_row_columns(hex(c.hex), std::vector<uint8_t>{1, 0, 0});
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().message(), std::string("corrupted data: ") + c.reason) << c.hex;
  }
}

TEST(RowCodec, short_texts_are_checked_at_every_length_and_byte) {
  // A text of n bytes with one byte at `at` replaced, read decoded and checked: accepted exactly
  // when it is UTF-8 (the short ASCII test reads words that may overlap).
  for (size_t n = 1; n <= 20; ++n) {
    for (size_t at = 0; at < n; ++at) {
      // 7f is the highest ASCII byte and the one valid choice. 80 is a continuation byte with no
      // lead, c3 needs a continuation but meets 'a' or the end, and ff never occurs in UTF-8.
      for (const uint8_t b : {uint8_t{0x7f}, uint8_t{0x80}, uint8_t{0xc3}, uint8_t{0xff}}) {
        Bytes text(n, 'a');
        text[at] = b;
        Bytes row = hex("0100 00 05");
        append_le<uint32_t>(row, static_cast<uint32_t>(n));
        row.insert(row.end(), text.begin(), text.end());
        const bool valid = b == 0x7f;
        for (const uint8_t mode : {kColumnDecode, kColumnCheck}) {
          std::vector<SqlValue> values;
          const std::vector<uint8_t> modes{mode};
          EXPECT_EQ(decode_row_columns_into(row, modes, values).has_value(), valid)
              << n << " " << at << " " << int{b} << " " << int{mode};
        }
      }
    }
  }
  // Valid multi-byte texts of every short length pass.
  for (size_t n = 0; n <= 9; ++n) {
    std::string text(n, 'a');
    // The two-byte character starts at offset n, so with n = 7 it covers bytes 7 and 8, across the
    // edge of an 8-byte word. The n % 4 letters after it vary the tail, here giving 7 + 2 + 3 = 12
    // bytes.
    text += "\xc3\xa9";
    text += std::string(n % 4, 'b');
    const auto row = encode_row(std::vector<SqlValue>{SqlValue::text(text)});
    ASSERT_TRUE(row);
    for (const uint8_t mode : {kColumnDecode, kColumnCheck}) {
      std::vector<SqlValue> values;
      EXPECT_TRUE(decode_row_columns_into(*row, std::vector<uint8_t>{mode}, values)) << n;
    }
  }
}

}  // namespace
}  // namespace morvel::sql
