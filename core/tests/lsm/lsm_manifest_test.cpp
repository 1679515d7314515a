/*
 * Pins the byte format of an encoded manifest and the errors that decoding gives for bad input.
 * Literal hex is compared besides the round trip, because a field reordered in both encode and
 * decode would still round-trip. The later tests share a one-table manifest and damage its bytes
 * at fixed offsets, so a layout change must move those offsets too.
 */
#include "core/lsm/lsm_manifest.h"

#include <gtest/gtest.h>

#include "core/tests/lsm/lsm_test_support.h"

namespace morvel::lsm {
namespace {

LsmManifest one_table() {
  LsmManifest m;
  m.last_sequence = 3;
  m.next_sequence = 4;
  m.written_at_ms = 9;
  m.tables.push_back({7, 0, 0, 155, 1, testing::b("a"), testing::b("b")});
  return m;
}

TEST(LsmManifest, empty_manifest_is_40_bytes) {
  LsmManifest m;
  m.last_sequence = 41;
  m.next_sequence = 42;
  m.written_at_ms = 1;
  Bytes e = *m.encode();
  EXPECT_EQ(to_hex(e),
            "01000000"
            "2900000000000000"
            "2a00000000000000"
            "0100000000000000"
            "0100"
            "0200"
            "0000000000000000");
  EXPECT_EQ(*LsmManifest::decode(e), m);
}

TEST(LsmManifest, one_table_golden_and_round_trip) {
  Bytes e = *one_table().encode();
  ASSERT_EQ(e.size(), 90u);
  // After the 40-byte header, the entry takes 8+4+4+8+8 fixed bytes and two keys of 8+1 each: 50
  // more, 90 in all.
  EXPECT_EQ(to_hex(ByteView(e).subspan(40)),
            "0700000000000000"
            "00000000"
            "00000000"
            "9b00000000000000"
            "0100000000000000"
            "0100000000000000"
            "61"
            "0100000000000000"
            "62");
  EXPECT_EQ(*LsmManifest::decode(e), one_table());
}

TEST(LsmManifest, damaged_input) {
  Bytes e = *one_table().encode();
  Bytes extra = e;
  extra.push_back(0);
  auto r = LsmManifest::decode(extra);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid format: lsm manifest decode failed: Slice had bytes remaining after "
            "deserialization");
  // Starts at 0, so empty input must fail as well.
  for (size_t cut = 0; cut < e.size(); ++cut) {
    auto t = LsmManifest::decode(ByteView(e).first(cut));
    ASSERT_FALSE(t) << cut;
    EXPECT_TRUE(t.error().message().starts_with("invalid format: lsm manifest decode failed: "))
        << cut;
  }
  // A huge table count fails on the bytes present, without reserving for it.
  Bytes huge = e;
  // The count is the header's last field, bytes 32 to 39.
  for (int i = 32; i < 40; ++i) huge[i] = 0xFF;
  EXPECT_FALSE(LsmManifest::decode(huge));
  // A huge key length likewise.
  Bytes long_key = e;
  // The first key's length starts at 40 + 32 = 72. It is little-endian, so byte 79 is the highest
  // and the length becomes 0x7F00000000000001.
  long_key[72 + 7] = 0x7F;
  EXPECT_FALSE(LsmManifest::decode(long_key));
}

TEST(LsmManifest, newer_version_refused_after_full_decode) {
  LsmManifest m = one_table();
  m.version = 2;
  auto r = LsmManifest::decode(*m.encode());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid format: lsm manifest version 2 is newer than supported version 1");
  // A version below the supported one still decodes.
  m.version = 0;
  EXPECT_TRUE(LsmManifest::decode(*m.encode()));
}
}  // namespace
}  // namespace morvel::lsm
