// Group keys as golden bytes, and which values share a key.
#include "sql/executor/query/group_key.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sql/executor/query/aggregate/key_hash.h"

namespace morvel::sql {
namespace group_key_test {

// Writes each byte as two hex digits, so different keys give different strings and the result can
// stand in for the key in a set.
std::string hex_key(const SqlValue& v) {
  Bytes out;
  EXPECT_TRUE(encode_group_key(v, out).has_value());
  std::string s;
  static const char* digits = "0123456789ABCDEF";
  for (uint8_t b : out) {
    if (!s.empty()) s += ' ';
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

TEST(GroupKey, encodes_the_golden_bytes) {
  struct Case {
    const char* name;
    SqlValue value;
    const char* hex;
  };
  // A lead byte tells the kinds apart, and numbers follow in little-endian order: integer 5 is 01,
  // then 05 00 00 00. Text, blobs and containers put a four-byte count before their content, and
  // container elements are complete keys themselves, as the 00 for NULL inside the array shows. A
  // decimal keeps its unscaled number and its scale, here -10 and 1.
  const std::vector<Case> cases = {
      {"null", SqlValue::null(), "00"},
      {"integer 5", SqlValue::integer(5), "01 05 00 00 00"},
      {"bigint 5", SqlValue::big_int(5), "02 05 00 00 00 00 00 00 00"},
      {"empty text", SqlValue::text(""), "05 00 00 00 00"},
      {"empty blob", SqlValue::blob({}), "06 00 00 00 00"},
      {"true", SqlValue::boolean(true), "07 01"},
      {"array of null and 1", SqlValue::array({SqlValue::null(), SqlValue::integer(1)}),
       "0F 02 00 00 00 00 01 01 00 00 00"},
      {"struct a:false", SqlValue::structure({{"a", SqlValue::boolean(false)}}),
       "11 01 00 00 00 01 00 00 00 61 07 00"},
      {"decimal -1.0", SqlValue::decimal(-10, 1),
       "0D F6 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 01"},
      {"interval", SqlValue::interval({1, -1, 2}),
       "0C 01 00 00 00 FF FF FF FF 02 00 00 00 00 00 00 00"},
      {"map", SqlValue::map({{SqlValue::text("k"), SqlValue::integer(2)}}),
       "10 01 00 00 00 05 01 00 00 00 6B 01 02 00 00 00"},
      {"vector", SqlValue::vector({1.0f}), "09 01 00 00 00 00 00 80 3F"},
      {"date", SqlValue::date(-1), "0A FF FF FF FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_key(c.value), c.hex) << c.name;

  // A row key is its values' keys joined without a separator: five bytes for the integer, then one
  // for NULL.
  auto row = encode_row_key(std::vector<SqlValue>{SqlValue::integer(1), SqlValue::null()});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x00}));
}

TEST(GroupKey, equal_values_of_other_variants_or_scales_are_other_keys) {
  // Holds values that SQL or arithmetic may call equal, such as 1, 1.0 and 1.00 as decimals, 0.0
  // and -0.0, or one month and 30 days. The key follows the stored form, so they all stay apart.
  const std::vector<SqlValue> distinct = {
      SqlValue::integer(1),
      SqlValue::big_int(1),
      SqlValue::float64(1.0),
      SqlValue::float32(1.0f),
      SqlValue::decimal(1, 0),
      SqlValue::decimal(10, 1),
      SqlValue::decimal(100, 2),
      SqlValue::text("1"),
      SqlValue::blob({'1'}),
      SqlValue::float64(0.0),
      SqlValue::float64(-0.0),
      SqlValue::interval({1, 0, 0}),
      SqlValue::interval({0, 30, 0}),
      SqlValue::text("a"),
      SqlValue::text("A"),
      SqlValue::null(),
      SqlValue::text(""),
      SqlValue::blob({}),
  };
  std::set<std::string> keys;
  for (const SqlValue& v : distinct) keys.insert(hex_key(v));
  // The set merges equal keys, so a single collision makes it smaller than the list.
  EXPECT_EQ(keys.size(), distinct.size());

  EXPECT_EQ(hex_key(SqlValue::null()), hex_key(SqlValue::null()));
  // NaN is not equal to itself under ==, but its keys are equal, so NaN values fall into one
  // group.
  EXPECT_EQ(hex_key(SqlValue::float64(std::nan(""))), hex_key(SqlValue::float64(std::nan(""))));
  // A row key's values cannot run into each other: ("ab","") differs from ("a","b").
  auto k1 = encode_row_key(std::vector<SqlValue>{SqlValue::text("ab"), SqlValue::text("")});
  // Both rows hold the same letters in the same order; the length in front of each text is what
  // separates them.
  auto k2 = encode_row_key(std::vector<SqlValue>{SqlValue::text("a"), SqlValue::text("b")});
  ASSERT_TRUE(k1.has_value() && k2.has_value());
  EXPECT_NE(*k1, *k2);
}

// The in-place encoder of set operations' row keys writes encode_group_key's bytes for every
// fixed-width kind, extremes and NaN included, and declines every other kind.
TEST(GroupKey, fixed_width_encoding_agrees_with_the_general_one) {
  const std::vector<SqlValue> values = {
      SqlValue::null(),
      SqlValue::integer(INT32_MIN),
      SqlValue::integer(-1),
      SqlValue::integer(INT32_MAX),
      SqlValue::big_int(INT64_MIN),
      SqlValue::big_int(0x0102030405060708),
      SqlValue::float32(-0.0f),
      SqlValue::float32(std::nanf("")),
      SqlValue::float64(-0.0),
      SqlValue::float64(std::nan("")),
      SqlValue::float64(1e300),
      SqlValue::boolean(false),
      SqlValue::boolean(true),
      SqlValue::timestamp(-5),
      SqlValue::date(19000),
      SqlValue::time(86399999999),
      SqlValue::text("abcd"),
      SqlValue::blob({1}),
      SqlValue::decimal(10, 1),
      SqlValue::interval({1, 2, 3}),
      SqlValue::vector({1.0f}),
      SqlValue::array({SqlValue::integer(1)}),
  };
  for (const SqlValue& v : values) {
    Bytes general;
    ASSERT_TRUE(encode_group_key(v, general).has_value());
    uint8_t fixed[kFixedGroupKeyMax + 1] = {};
    const size_t n = encode_fixed_group_key(v, fixed);
    // Size alone cannot decide: the key of "abcd" takes 1 + 4 + 4 = 9 bytes, as many as a
    // bigint's. Kinds with variable length are therefore named, while decimal and interval, at 18
    // and 17 bytes, are left to the size test.
    const bool fixed_kind = general.size() <= kFixedGroupKeyMax && v.kind() != SqlValueKind::Text &&
                            v.kind() != SqlValueKind::Blob && v.kind() != SqlValueKind::Vector &&
                            v.kind() != SqlValueKind::Array;
    if (!fixed_kind) {
      // Zero can only mean declined, because even NULL's key takes one byte.
      EXPECT_EQ(n, 0u) << hex_key(v);
      continue;
    }
    EXPECT_EQ(Bytes(fixed, fixed + n), general) << hex_key(v);
  }
}

// The short-key load reads what a memcpy into a zeroed word reads, for every length below 8.
TEST(GroupKey, short_key_load_reads_the_bytes_little_endian) {
  // Several bytes have their top bit set, so a load that sign-extends a byte would show up as a
  // wrong value.
  const uint8_t bytes[8] = {0x81, 0x02, 0xF3, 0x04, 0x05, 0xA6, 0x07, 0x08};
  for (size_t n = 0; n < 8; ++n) {
    uint64_t expected = 0;
    // Copies the first n bytes into the low end of the word on a little-endian host: for n = 3 the
    // value is 0xF30281, with the bytes above it zero.
    std::memcpy(&expected, bytes, n);
    EXPECT_EQ(load_short_le(bytes, n), expected) << n;
  }
  // A length of zero has to give 0 without touching the pointer, which may be null.
  EXPECT_EQ(load_short_le(nullptr, 0), 0u);
}

}  // namespace group_key_test
}  // namespace morvel::sql
