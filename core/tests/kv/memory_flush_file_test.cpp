// The in-memory store's flush file: golden bytes of an empty file and of the companion, a
// round trip of random maps, a table of damaged files, and the previous file kept on failure.
#include "core/kv/memory_flush_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "common/crc32.h"
#include "common/testing/temp_dir.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened gives empty bytes rather than an error, so a file that was never
// written shows up as a failed comparison.
Bytes mf_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates what is there, so that a shorter case written over a longer one leaves no old tail
// behind.
void mf_write(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Success maps to "ok", so that a write or a check that wrongly passes fails the comparison with a
// readable value.
std::string mf_error(const CoreResult<FlushFileIndex>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(MemoryFlushFile, EmptyMapAndCompanionGoldenBytes) {
  testutil::TempDir t("flush");
  // The sub directory does not exist yet: the write has to create it.
  const fs::path path = t.path / "sub" / "store.mvms";
  auto index = write_memory_flush_file(path, {});
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->count, 0u);
  // An empty map still takes a 16-byte header and a 16-byte footer, so 32 bytes is the smallest
  // valid file.
  const Bytes want = {'M', 'V', 'M', 'S', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      'S', 'S', 'T', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(mf_read(path), want);
  const Bytes companion = {0x4D, 0x56, 0x43, 0x53, 0x01, 0x00, 0x03, 0x00, 0x00,
                           0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(mf_read(t.path / "sub" / "store.vec"), companion);
  EXPECT_FALSE(fs::exists(t.path / "sub" / "store.mvms.tmp"));
}

// The companion's extension replaces the file's own, except when that is already .vec: replacing
// it would name the flush file itself, so a second .vec is appended.
TEST(MemoryFlushFile, CompanionNeverOverwritesTheFlushFile) {
  EXPECT_EQ(memory_flush_companion_path("a/b.dat"), fs::path("a/b.vec"));
  EXPECT_EQ(memory_flush_companion_path("a/b"), fs::path("a/b.vec"));
  EXPECT_EQ(memory_flush_companion_path("a/b.vec"), fs::path("a/b.vec.vec"));
  testutil::TempDir t("flush");
  const fs::path path = t.path / "x.vec";
  ASSERT_TRUE(write_memory_flush_file(path, {{to_bytes("k"), to_bytes("v")}}));
  auto back = verify_memory_flush_file(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->count, 1u);
  // 18 bytes is the size of the companion checked byte for byte in the test above.
  EXPECT_EQ(mf_read(t.path / "x.vec.vec").size(), 18u);
}

TEST(MemoryFlushFile, RandomMapsRoundTrip) {
  std::mt19937 rng(7);
  testutil::TempDir t("flush");
  // Each round writes to the same path, so a smaller map must fully replace the file a larger one
  // left.
  for (int round = 0; round < 20; ++round) {
    std::map<Bytes, Bytes> map;
    const int n = static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      // Keys run from 0 to 11 bytes, the empty key included. Rounds 0, 5, 10 and 15 draw values of
      // up to 8999 bytes, the others of up to 39.
      Bytes k(rng() % 12), v(rng() % (round % 5 == 0 ? 9000 : 40));
      for (auto& b : k) b = static_cast<uint8_t>(rng() % 4);  // shared prefixes
      for (auto& b : v) b = static_cast<uint8_t>(rng());
      // The map drops repeated keys and sorts the rest bytewise, the strictly ascending order the
      // writer demands.
      map[k] = v;
    }
    std::vector<std::pair<Bytes, Bytes>> entries(map.begin(), map.end());
    const fs::path path = t.path / "r.bin";
    auto written = write_memory_flush_file(path, entries);
    ASSERT_TRUE(written) << written.error().message();
    auto read = verify_memory_flush_file(path);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->entries.size(), entries.size());
    const Bytes file = mf_read(path);
    uint32_t crc = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const FlushIndexEntry& e = read->entries[i];
      EXPECT_EQ(e.key, entries[i].first);
      // Fatal on a mismatch, because the std::equal below reads value_length bytes from the
      // expected value.
      ASSERT_EQ(e.value_length, entries[i].second.size());
      // The offset points at the entry's 8 bytes of lengths; the key follows them, then the value.
      const uint8_t* value = file.data() + e.offset + 8 + e.key_length;
      EXPECT_TRUE(std::equal(value, value + e.value_length, entries[i].second.begin()));
      crc = crc32_update(
          crc, ByteView(file.data() + e.offset, 8 + e.key_length + e.value_length));  // never empty
    }
    // The checksum runs over the entries in file order, lengths and keys included, but not over
    // the header or footer. For an empty map it stays 0.
    EXPECT_EQ(read->checksum, crc);
  }
}

TEST(MemoryFlushFile, RefusesUnsortedInputAndKeepsThePreviousFile) {
  testutil::TempDir t("flush");
  const fs::path path = t.path / "keep.bin";
  ASSERT_TRUE(write_memory_flush_file(path, {{to_bytes("a"), to_bytes("1")}}));
  const Bytes before = mf_read(path);
  // One pair descends and the other repeats a key: equal neighbours are refused as well.
  for (auto bad :
       {std::vector<std::pair<Bytes, Bytes>>{{to_bytes("b"), {}}, {to_bytes("a"), {}}},
        std::vector<std::pair<Bytes, Bytes>>{{to_bytes("a"), {}}, {to_bytes("a"), {}}}}) {
    EXPECT_EQ(mf_error(write_memory_flush_file(path, bad)),
              "invalid format: keys must be appended in sorted order");
    EXPECT_EQ(mf_read(path), before);
    EXPECT_FALSE(fs::exists(t.path / "keep.bin.tmp"));
  }
}

TEST(MemoryFlushFile, DamagedFiles) {
  testutil::TempDir t("flush");
  const fs::path good = t.path / "g.bin";
  ASSERT_TRUE(write_memory_flush_file(good, {{to_bytes("ab"), to_bytes("xyz")}}));
  const Bytes file = mf_read(good);  // 16 + (8 + 2 + 3) + 16 = 45 bytes
  ASSERT_EQ(file.size(), 45u);
  // Each case changes its own copy of the good file, laid out as header 0 to 15, lengths 16 to 23,
  // key 24 and 25, value 26 to 28, footer 29 to 44.
  auto with = [&](auto change) {
    Bytes b = file;
    change(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  const Case cases[] = {
      {"short", Bytes(file.begin(), file.begin() + 31),
       "invalid format: file too small for SSTable"},
      {"header magic", with([](Bytes& b) { b[0] = 'X'; }),
       "invalid format: invalid SSTable header magic"},
      {"version", with([](Bytes& b) { b[4] = 2; }),
       "invalid format: unsupported SSTable version: 2"},
      {"footer magic", with([](Bytes& b) { b[29] = 'X'; }),
       "invalid format: invalid SSTable footer magic"},
      {"counts", with([](Bytes& b) { b[8] = 2; }),
       "invalid format: header/footer entry counts do not match"},
      {"padding", with([](Bytes& b) { b.insert(b.begin() + 29, 0); }),
       "invalid format: unexpected padding or trailing bytes before footer"},
      {"entry too long", with([](Bytes& b) { b[20] = 200; }),
       "invalid format: entry extends beyond footer boundary"},
      {"huge length", with([](Bytes& b) { b[19] = 0xff; }),
       "invalid format: entry extends beyond footer boundary"},
      {"truncated entry header", with([](Bytes& b) {
         // Leaves one byte between header and footer, 33 bytes in all: long enough for the size
         // check, too short for an entry's 8 bytes of lengths.
         b.erase(b.begin() + 16, b.begin() + 29);
         b.insert(b.begin() + 16, 0);
         b[8] = 1;
       }),
       "invalid format: truncated entry header before footer"},
      {"checksum", with([](Bytes& b) { b[28] ^= 1; }), ""},
  };
  for (const Case& c : cases) {
    const fs::path p = t.path / "d.bin";
    mf_write(p, c.bytes);
    auto r = verify_memory_flush_file(p);
    ASSERT_FALSE(r) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    } else {
      // A flipped bit in the last value byte leaves the structure valid, so only the checksum can
      // tell. Its case has no message and is matched by error kind.
      EXPECT_EQ(r.error().kind(), CoreError::Kind::ChecksumMismatch) << c.what;
    }
  }
}

}  // namespace
}  // namespace morvel
