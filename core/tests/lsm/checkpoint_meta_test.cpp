/*
 * Checks the checkpoint record's byte layout and its path through a file: encode, atomic write,
 * then read. A read has two layers, an outer result for failure and an inner optional for the
 * record, and damaged or missing files must give success with no record.
 */
#include "core/lsm/checkpoint_meta.h"

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/files.h"
#include "core/tests/lsm/lsm_test_support.h"

namespace morvel::lsm {
namespace {

TEST(CheckpointMeta, golden_record) {
  CheckpointMeta m{1, 41, 1700000000000ull, 0};
  Bytes bytes = m.encode();
  ASSERT_EQ(bytes.size(), 24u);
  // Little-endian fields: the version in 4 bytes, sequence 41 (0x29) in 8 and the time in 8. The
  // checksum of these 20 bytes follows, computed by encode although the struct holds 0 there.
  EXPECT_EQ(to_hex(ByteView(bytes).first(20)), "0100000029000000000000000068e5cf8b010000");
  EXPECT_EQ(load_le<uint32_t>(bytes.data() + 20), crc32(ByteView(bytes).first(20)));
}

TEST(CheckpointMeta, write_then_read_and_replace) {
  testing::TempDir dir;
  auto path = dir / "checkpoint.meta";
  ASSERT_TRUE(write_checkpoint_meta(path, {1, 41, 5, 0}));
  EXPECT_FALSE(std::filesystem::exists(dir / "checkpoint.tmp"));
  auto got = CheckpointMeta::read(path);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->last_sequence, 41u);
  ASSERT_TRUE(write_checkpoint_meta(path, {1, 99, 6, 0}));
  EXPECT_EQ((*CheckpointMeta::read(path))->last_sequence, 99u);
}

TEST(CheckpointMeta, damaged_files_read_as_none) {
  testing::TempDir dir;
  auto path = dir / "checkpoint.meta";
  Bytes good = CheckpointMeta{1, 41, 5, 0}.encode();
  Bytes v2 = good;
  v2[0] = 2;
  // The checksum is renewed so that only the version can cause the refusal.
  store_le<uint32_t>(v2.data() + 20, crc32(ByteView(v2).first(20)));
  Bytes bad_crc = good;
  bad_crc[23] ^= 1;
  Bytes flipped = good;
  // Byte 5 lies in the sequence: 41 would read as 4137 if the checksum did not catch it.
  flipped[5] ^= 0x10;
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {{"short", Bytes(good.begin(), good.end() - 1)},
               {"version 2", v2},
               {"bad crc", bad_crc},
               {"flipped field", flipped},
               {"empty", {}}};
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(path, c.bytes));
    auto got = CheckpointMeta::read(path);
    ASSERT_TRUE(got) << c.name;
    EXPECT_FALSE(*got) << c.name;
  }
  auto missing = CheckpointMeta::read(dir / "nothing.meta");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Extra bytes after a valid record are ignored.
  Bytes longer = good;
  longer.resize(30, 0xEE);
  ASSERT_TRUE(write_file_atomic(path, longer));
  EXPECT_EQ((*CheckpointMeta::read(path))->last_sequence, 41u);
}
}  // namespace
}  // namespace morvel::lsm
