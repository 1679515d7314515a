/*
 * Holds the key encoding to fixed bytes and to a separately written notion of order. Golden
 * strings fix the layout: a leading tag byte, a four-byte id, then the row id, with the encoded
 * values before it in index keys. Random tests draw values that can be indexed, encode them, and
 * require the byte order of the keys to match compare_values. Values that cannot be indexed must
 * fail and leave the output buffer untouched.
 */
#include "sql/values/relational_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "sql/tests/values/value_test_util.h"

namespace morvel::sql {
namespace {

using K = SqlValueKind;

std::string key_hex(const StorageResult<Bytes>& k) {
  EXPECT_TRUE(k) << (k ? "" : k.error().message());
  return k ? to_hex(*k) : "";
}

std::string body_hex(const SqlValue& v) {
  Bytes out;
  EXPECT_TRUE(encode_index_value(v, out));
  return to_hex(out);
}

TEST(RelationalKeys, golden_keys) {
  // Reads as 02, id 00000007, type tag 01, the integer 5 as 80000005, and row id 9 in eight bytes.
  EXPECT_EQ(key_hex(encode_index_key(7, SqlValue::integer(5), 9)),
            "020000000701800000050000000000000009");
  EXPECT_EQ(to_hex(encode_row_key(1, 2)), "01000000010000000000000002");
  EXPECT_EQ(to_hex(row_key_prefix(0xFFFFFFFF)), "01ffffffff");
  EXPECT_EQ(to_hex(row_id_counter_key(3)), "0400000003");
  EXPECT_EQ(to_hex(index_key_prefix(7)), "0200000007");
  std::vector<SqlValue> pair = {SqlValue::integer(1), SqlValue::text("x")};
  // The prefix form stops after the last value, with no row id. The text "x" is tag 05, byte 78
  // and a closing 00.
  EXPECT_EQ(key_hex(encode_composite_index_key_prefix(7, pair)),
            "0200000007"
            "0180000001"
            "057800");
  // The appending forms add the same bytes after what the buffer holds, and a value that
  // cannot be encoded leaves the buffer as it was.
  Bytes buffer = {0xAA};
  append_index_key_prefix(7, buffer);
  EXPECT_EQ(to_hex(buffer), "aa0200000007");
  buffer = {0xAA};
  ASSERT_TRUE(append_index_key_prefix(7, SqlValue::big_int(-2), buffer));
  EXPECT_EQ(to_hex(buffer), "aa0200000007027ffffffffffffffe");
  EXPECT_FALSE(append_index_key_prefix(7, SqlValue::json(JsonValue()), buffer));
  EXPECT_EQ(to_hex(buffer), "aa0200000007027ffffffffffffffe");
  // One value through either builder gives the same bytes.
  EXPECT_EQ(key_hex(encode_composite_index_key(7, std::vector<SqlValue>{SqlValue::integer(5)}, 9)),
            key_hex(encode_index_key(7, SqlValue::integer(5), 9)));
}

TEST(RelationalKeys, value_bodies) {
  // Flipping the sign bit makes signed integers sort as unsigned bytes: -1 is ffffffff and becomes
  // 7fffffff, just below 0 as 80000000.
  EXPECT_EQ(body_hex(SqlValue::integer(-1)), "017fffffff");
  EXPECT_EQ(body_hex(SqlValue::integer(0)), "0180000000");
  EXPECT_EQ(body_hex(SqlValue::float64(1.0)), "04bff0000000000000");
  // Negative floats have all bits inverted, others only the sign bit: -1.0 is bff0000000000000 and
  // becomes 400fffffffffffff. Inversion makes larger magnitudes sort lower, and it leaves -0.0
  // directly below 0.0 as a separate key.
  EXPECT_EQ(body_hex(SqlValue::float64(-1.0)), "04400fffffffffffff");
  EXPECT_EQ(body_hex(SqlValue::float64(-0.0)), "047fffffffffffffff");
  EXPECT_EQ(body_hex(SqlValue::float64(0.0)), "048000000000000000");
  // The closing 00 compares below 63, the third letter of "abc", so "ab" sorts before it.
  EXPECT_EQ(body_hex(SqlValue::text("ab")), "05616200");
  EXPECT_EQ(body_hex(SqlValue::text("abc")), "0561626300");
  EXPECT_EQ(body_hex(SqlValue::text("")), "0500");
  EXPECT_EQ(body_hex(SqlValue::blob({9})), "060000000109");
  EXPECT_EQ(body_hex(SqlValue::null()), "00");
  EXPECT_EQ(body_hex(SqlValue::boolean(true)), "0701");
  EXPECT_EQ(body_hex(SqlValue::date(0)), "0a80000000");
  EXPECT_EQ(body_hex(SqlValue::time(1)), "0b8000000000000001");
  EXPECT_EQ(body_hex(SqlValue::timestamp(-1)), "087fffffffffffffff");
  EXPECT_EQ(body_hex(SqlValue::big_int(1)), "028000000000000001");
  EXPECT_EQ(body_hex(SqlValue::float32(1.0f)), "03bf800000");
  EXPECT_EQ(body_hex(SqlValue::float32(-1.0f)), "03407fffff");
  EXPECT_EQ(body_hex(SqlValue::boolean(false)), "0700");
  // A four-byte length comes first in a blob, so the single byte 09 sorts before the two bytes 01
  // 01.
  EXPECT_LT(compare_bytes(test::hex(body_hex(SqlValue::blob({9}))),
                          test::hex(body_hex(SqlValue::blob({1, 1})))),
            0);
}

TEST(RelationalKeys, unindexable_values_fail_and_write_nothing) {
  const std::pair<SqlValue, const char*> cases[] = {
      {SqlValue::decimal(1, 0), "Decimal"}, {SqlValue::vector({1.0f}), "Vector"},
      {SqlValue::interval({}), "Interval"}, {SqlValue::json(JsonValue()), "Json"},
      {SqlValue::array({}), "Array"},       {SqlValue::map({}), "Map"},
      {SqlValue::structure({}), "Struct"},
  };
  for (const auto& [value, name] : cases) {
    // The marker byte shows that a refused value neither appends to the buffer nor clears it.
    Bytes out = {0xAA};
    auto r = encode_index_value(value, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              std::string("type mismatch: expected indexable scalar type, got ") + name);
    EXPECT_EQ(out, Bytes{0xAA});
  }
  std::vector<SqlValue> with_json = {SqlValue::integer(1), SqlValue::json(JsonValue())};
  EXPECT_FALSE(encode_composite_index_key(1, with_json, 1));
  EXPECT_FALSE(encode_composite_index_key_prefix(1, with_json));
}

TEST(RelationalKeys, decode_row_key_accepts_only_thirteen_bytes_starting_01) {
  // Thirteen bytes are the tag, four for the first number and eight for the second.
  auto ok = decode_row_key(encode_row_key(0xDEADBEEF, 0x0102030405060708ull));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 0xDEADBEEFu);
  EXPECT_EQ(ok->second, 0x0102030405060708ull);
  Bytes k = encode_row_key(1, 1);
  EXPECT_FALSE(decode_row_key(ByteView(k).first(12)));
  Bytes longer = k;
  longer.push_back(0);
  EXPECT_FALSE(decode_row_key(longer));
  k[0] = 0x02;
  auto bad = decode_row_key(k);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid key format");
}

// Value order that the encoding must reproduce, written independently of it.
int rank_of_float(double x, bool negative_bit) {
  // NaN sorts outside the numbers: below them all with the sign bit set, since its bits are then
  // inverted, and above them all otherwise. Infinities rank with the numbers.
  if (std::isnan(x)) return negative_bit ? 0 : 2;
  return 1;
}

// Returns -1, 0 or 1, or 2 when the order is not defined. Callers must test for 2 before using the
// result as an order.
int compare_values(const SqlValue& a, const SqlValue& b) {
  // Values of different kinds follow the enumerator order, so the type tags in the encoding have
  // to ascend in that order too.
  if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (a.kind()) {
    case K::Null:
      return 0;
    case K::Integer:
      return cmp(a.get<K::Integer>(), b.get<K::Integer>());
    case K::BigInt:
      return cmp(a.get<K::BigInt>(), b.get<K::BigInt>());
    case K::Timestamp:
      return cmp(a.get<K::Timestamp>(), b.get<K::Timestamp>());
    case K::Date:
      return cmp(a.get<K::Date>(), b.get<K::Date>());
    case K::Time:
      return cmp(a.get<K::Time>(), b.get<K::Time>());
    case K::Boolean:
      return cmp(a.get<K::Boolean>(), b.get<K::Boolean>());
    case K::Float:
    case K::Double: {
      const double x = a.kind() == K::Float ? a.get<K::Float>() : a.get<K::Double>();
      const double y = b.kind() == K::Float ? b.get<K::Float>() : b.get<K::Double>();
      const int rx = rank_of_float(x, std::signbit(x)), ry = rank_of_float(y, std::signbit(y));
      if (rx != ry) return cmp(rx, ry);
      if (rx != 1) return 2;  // two NaNs of one sign: order not defined by value
      // -0.0 and 0.0 are equal under ==, but their keys differ, so the sign decides and -0.0 comes
      // first.
      if (x == y && x == 0) return cmp(!std::signbit(x), !std::signbit(y));
      return cmp(x, y);
    }
    case K::Text:
      return compare_bytes(as_bytes(a.get<K::Text>()), as_bytes(b.get<K::Text>()));
    case K::Blob: {
      const Bytes &x = a.get<K::Blob>(), &y = b.get<K::Blob>();
      if (x.size() != y.size()) return cmp(x.size(), y.size());
      return compare_bytes(x, y);
    }
    default:
      return 2;
  }
}

SqlValue random_indexable(test::RandomValues& gen) {
  // Draws again until the encoder accepts the value, so kinds such as Json are not returned.
  while (true) {
    SqlValue v = gen.any(0);
    Bytes scratch;
    if (encode_index_value(v, scratch)) {
      // Small integers make ties and near neighbours likely.
      if (v.kind() == K::Integer && gen.below(2)) {
        return SqlValue::integer(static_cast<int32_t>(gen.below(7)) - 3);
      }
      return v;
    }
  }
}

TEST(RelationalKeys, encoded_order_equals_value_order) {
  test::RandomValues gen(99);
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    const SqlValue a = random_indexable(gen);
    // Reusing a now and then brings in pairs of equal values, which must give equal bytes.
    const SqlValue b = gen.below(4) == 0 ? a : random_indexable(gen);
    const int expected = compare_values(a, b);
    if (expected == 2) continue;
    // Probe prefixes: with a row id appended, a text holding NUL can sort after its own
    // shorter prefix (the unescaped text encoding; the composite test below avoids NUL).
    const Bytes ka = *encode_index_key_prefix(3, a), kb = *encode_index_key_prefix(3, b);
    const int got = compare_bytes(ka, kb);
    ASSERT_EQ(got < 0 ? -1 : (got > 0 ? 1 : 0), expected) << to_hex(ka) << " vs " << to_hex(kb);
    ++checked;
  }
  // Pairs without a defined order are skipped; this lower bound shows that enough of the 200000
  // remained.
  EXPECT_GT(checked, 150000);
}

TEST(RelationalKeys, composite_keys_order_column_by_column_then_row_id) {
  test::RandomValues gen(5);
  auto no_nul_text = [&](SqlValue v) {
    // A NUL inside a text is the same byte as the closing 00, so the rest of that text could be
    // compared against the next column of the other key and upset the order.
    if (v.kind() == K::Text) std::erase(v.get<K::Text>(), '\0');
    return v;
  };
  for (int i = 0; i < 50000; ++i) {
    std::vector<SqlValue> a = {no_nul_text(random_indexable(gen)),
                               no_nul_text(random_indexable(gen))};
    std::vector<SqlValue> b =
        gen.below(3) == 0
            ? a
            : std::vector<SqlValue>{gen.below(2) ? a[0] : no_nul_text(random_indexable(gen)),
                                    no_nul_text(random_indexable(gen))};
    const uint64_t ra = gen.below(3), rb = gen.below(3);
    // The second column counts only when the first ones are equal, and the row id only when both
    // are. An undefined 2 from either column stays 2, and the pair is skipped.
    int expected = compare_values(a[0], b[0]);
    if (expected == 0) expected = compare_values(a[1], b[1]);
    if (expected == 0) expected = ra < rb ? -1 : (ra > rb ? 1 : 0);
    if (expected == 2) continue;
    const int got =
        compare_bytes(*encode_composite_index_key(3, a, ra), *encode_composite_index_key(3, b, rb));
    ASSERT_EQ(got < 0 ? -1 : (got > 0 ? 1 : 0), expected);
  }
}

}  // namespace
}  // namespace morvel::sql
