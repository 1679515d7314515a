/*
 * Checks the container format from both ends: ContainerWriter builds files in a temporary
 * directory, and check_container and decompress_section read them back. write_container yields a
 * good file as bytes, which several tests damage at known offsets and parse again. The last 64
 * bytes, the footer, hold the table's offset, the table's CRC-32 and a CRC-32 of the footer
 * itself, so an edit has to be resealed from the inside out if a later check is to be reached.
 * Error texts are compared whole, which pins the order of the checks too.
 */
#include "core/storage/format/container_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <snappy-c.h>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/random.h"
#include "common/testing/child_process.h"
#include "common/testing/test_support.h"
#include "common/zstd_codec.h"

namespace morvel::storage {
namespace {

using testutil::TempDir;

// Writes the sections in the given order and returns the finished file's bytes. finish consumes
// the writer, hence the std::move, and the temporary name must be gone once the final one exists.
// The checks are EXPECT because gtest's ASSERT macros need a function that returns void.
Bytes write_container(const TempDir& d,
                      const std::vector<std::pair<uint8_t, std::string>>& sections) {
  auto w = ContainerWriter::create(d.path / "db.morvel.tmp", 11, 22);
  EXPECT_TRUE(w);
  for (const auto& [kind, text] : sections) EXPECT_TRUE(w->add_section(kind, as_bytes(text)));
  w->record_summary(5, 6, 77);
  EXPECT_TRUE(std::move(*w).finish(d.path / "db.morvel"));
  EXPECT_FALSE(std::filesystem::exists(d.path / "db.morvel.tmp"));
  return *read_file(d.path / "db.morvel");
}

// The footer's CRC-32 sits at offset 56 and covers the 56 bytes before it; the closing magic at 60
// lies outside. Without this step an edited footer field would be reported as a checksum mismatch
// and not by the check a case aims at.
void reseal_footer(Bytes& f) {
  uint8_t* foot = f.data() + f.size() - 64;
  store_le<uint32_t>(foot + 56, crc32(ByteView(foot, 56)));
}

// Records the section table's CRC-32 again after an edit of the table, then the footer's.
void reseal_table(Bytes& f) {
  uint8_t* foot = f.data() + f.size() - 64;
  const uint64_t table = load_le<uint64_t>(foot);
  // The range runs from the table's offset up to the footer. The result goes to offset 20 of the
  // footer, inside the range of the footer's own CRC-32, so the footer has to be resealed last.
  store_le<uint32_t>(foot + 20, crc32(ByteView(f).subspan(table, f.size() - 64 - table)));
  reseal_footer(f);
}

// Reduces a parse to one string, so that acceptance and exact error texts are compared in the same
// way.
std::string check_error(ByteView f) {
  auto r = check_container(f);
  return r ? "ok" : r.error().message();
}

// Pins the layout byte by byte: 64 bytes of header, a 4-byte section count and 64 bytes of footer
// make 132. A round trip would not notice a change made to writer and reader alike; these literals
// do.
TEST(ContainerFile, empty_container_is_132_bytes) {
  TempDir d;
  // The two times have distinct bytes, so the dump shows their order and their little-endian form:
  // 0x0102 is stored as 02 01.
  auto w = *ContainerWriter::create(d.path / "x.tmp", 0x0102, 0x0304);
  ASSERT_TRUE(std::move(w).finish(d.path / "x.morvel"));
  Bytes f = *read_file(d.path / "x.morvel");
  ASSERT_EQ(f.size(), 132u);
  EXPECT_EQ(to_hex(ByteView(f).first(40)),
            "4d52564c"
            "0000"
            "0100"
            "0000"
            "00"
            "01"
            "00000000"
            "0201000000000000"
            "0403000000000000"
            "0000000000000000");
  // The first 24 bytes fill the header up to 64 and must be zero; the last 4 are the table's count
  // of sections.
  EXPECT_EQ(to_hex(ByteView(f).subspan(40, 28)), std::string(48, '0') + "00000000");
  // The footer starts at 132 - 64 = 68. Its first field, 0x40, points to the table right after the
  // header, and 0x84 is the file length, 132.
  ByteView foot = ByteView(f).subspan(68);
  EXPECT_EQ(to_hex(foot.first(56)),
            "4000000000000000"
            "0000000000000000"
            "00000000"
            "1cdf4421"  // CRC-32 of the table (a count of 0)
            "0000000000000000"
            "0000000000000000"
            "8400000000000000"
            "0000000000000000");
  EXPECT_EQ(load_le<uint32_t>(foot.data() + 56), crc32(foot.first(56)));
  // The closing magic is the header's MRVL backwards, so the opening magic repeated at the end
  // does not pass for a footer.
  EXPECT_EQ(to_hex(foot.subspan(60)), "4c56524d");
  auto parsed = check_container(f);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->sections.empty());
  EXPECT_EQ(parsed->footer.file_length, 132u);
}

TEST(ContainerFile, sections_round_trip) {
  TempDir d;
  std::string big(20000, 'q');  // larger than the write buffer
  Bytes f = write_container(d, {{1, "table-one"}, {0, "manifest"}, {1, big}, {0, "second"}});
  auto p = check_container(f);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->sections.size(), 4u);
  EXPECT_EQ(p->header.created_us, 11u);
  EXPECT_EQ(p->header.modified_us, 22u);
  // This is where the first section of kind 0 starts: it is the second one written, after the 9
  // bytes of "table-one", so at 73. The count below takes in only the two sections of kind 1.
  EXPECT_EQ(p->footer.first_meta_offset, 64u + 9);
  EXPECT_EQ(p->footer.data_section_count, 2u);
  EXPECT_EQ(p->footer.entry_total, 5u);
  EXPECT_EQ(p->footer.byte_total, 6u);
  EXPECT_EQ(p->footer.last_sequence, 77u);
  EXPECT_EQ(p->footer.file_length, f.size());
  std::vector<std::string> texts = {"table-one", "manifest", big, "second"};
  for (size_t i = 0; i < 4; ++i) {
    const SectionEntry& e = p->sections[i];
    // Ids follow the order of the add_section calls, across both kinds.
    EXPECT_EQ(e.section_id, i);
    EXPECT_EQ(e.compression, 0);
    EXPECT_EQ(e.stored_length, texts[i].size());
    ByteView stored = ByteView(f).subspan(e.offset, e.stored_length);
    EXPECT_EQ(e.checksum, crc32(stored));
    EXPECT_EQ(to_string(*decompress_section(stored, e.compression, e.uncompressed_length)),
              texts[i]);
  }
}

TEST(ContainerFile, summary_saturates) {
  TempDir d;
  auto w = *ContainerWriter::create(d.path / "x.tmp", 0, 0);
  // The totals add up over the calls and stop at the maximum: UINT64_MAX - 1 + 10 would wrap to 8,
  // and 1 + UINT64_MAX to 0. The sequence number is not summed: 5 and then 9 gives 9, not 14.
  w.record_summary(UINT64_MAX - 1, 1, 5);
  w.record_summary(10, UINT64_MAX, 9);
  ASSERT_TRUE(std::move(w).finish(d.path / "x.morvel"));
  auto p = *check_container(*read_file(d.path / "x.morvel"));
  EXPECT_EQ(p.footer.entry_total, UINT64_MAX);
  EXPECT_EQ(p.footer.byte_total, UINT64_MAX);
  EXPECT_EQ(p.footer.last_sequence, 9u);
}

// Each case damages a copy of one good file and expects one exact message. Some edits also break
// the table's checksum yet expect another message, as "kind 8" does, which shows that the other
// check runs before the checksum is compared.
TEST(ContainerFile, checks_in_order_with_their_errors) {
  TempDir d;
  const Bytes good = write_container(d, {{0, "m"}, {1, "t"}});
  // Two one-byte sections follow the 64-byte header, so the table starts at 66. Its count takes 4
  // bytes and each entry 40, which puts the footer at 66 + 4 + 80 = 150 in a file of 214 bytes.
  const size_t table = 64 + 2;
  const size_t foot = good.size() - 64;
  // Works on a copy, so cases do not affect one another. reseal renews only the footer's CRC-32; a
  // case that needs the table's as well calls reseal_table itself.
  auto edit = [&](auto fn, bool reseal = false) {
    Bytes f = good;
    fn(f);
    if (reseal) reseal_footer(f);
    return f;
  };
  const std::string incomplete =
      "File appears to be incomplete (missing or invalid footer). This may indicate a crash during "
      "write.";
  // Flips the stored CRC-32 and not the data it covers, so the computed value is still that of the
  // good footer. In the message, "expected" is the value read from the file and "found" the
  // computed one.
  Bytes flipped_crc = edit([&](Bytes& f) { f[foot + 56] ^= 1; });
  uint32_t stored = load_le<uint32_t>(flipped_crc.data() + foot + 56);
  uint32_t computed = crc32(ByteView(good).subspan(foot, 56));
  char crc_text[128];
  snprintf(crc_text, sizeof crc_text, "Checksum mismatch: expected 0x%x, found 0x%x", stored,
           computed);
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
  } cases[] = {
      {"63 bytes", Bytes(good.begin(), good.begin() + 63), incomplete},
      {"footer magic MRVL",
       edit([&](Bytes& f) { std::memcpy(f.data() + f.size() - 4, "MRVL", 4); }), incomplete},
      {"footer crc", flipped_crc, crc_text},
      {"table offset at end",
       edit([&](Bytes& f) { store_le<uint64_t>(f.data() + foot, f.size()); }, true), incomplete},
      {"table offset near end",
       edit([&](Bytes& f) { store_le<uint64_t>(f.data() + foot, f.size() - 3); }, true),
       incomplete},
      {"table count", edit([&](Bytes& f) { store_le<uint32_t>(f.data() + table, 1000); }),
       incomplete},
      // The table's checksum covers its count and entries; without one (earlier writers) the
      // sections must still account for every byte of the file.
      {"table count 0", edit([&](Bytes& f) { store_le<uint32_t>(f.data() + table, 0); }),
       fmt::format("Checksum mismatch: expected 0x{:x}, found 0x{:x}",
                   load_le<uint32_t>(good.data() + foot + 20), crc32(Bytes{0, 0, 0, 0}))},
      {"table count 0, no table checksum",
       edit(
           [&](Bytes& f) {
             // A 0 in the footer's checksum field stands for no checksum, so the mismatch of the
             // case before is not raised and the file gets as far as the check that its sections
             // cover it.
             store_le<uint32_t>(f.data() + table, 0);
             store_le<uint32_t>(f.data() + foot + 20, 0);
           },
           true),
       incomplete},
      {"table count 1, no table checksum",
       edit(
           [&](Bytes& f) {
             store_le<uint32_t>(f.data() + table, 1);
             store_le<uint32_t>(f.data() + foot + 20, 0);
           },
           true),
       incomplete},
      {"section length, table resealed", edit([&](Bytes& f) {
         // The length field is at offset 16 of an entry. With the table resealed, only the false
         // length, 0 for a section of 1 byte, is left to be found.
         store_le<uint64_t>(f.data() + table + 4 + 16, 0);
         reseal_table(f);
       }),
       incomplete},
      {"file length field", edit([&](Bytes& f) { f[foot + 40] ^= 1; }, true), incomplete},
      {"table offset, no table checksum",
       edit(
           [&](Bytes& f) {
             // One byte early, the count is read from the section byte 't' (0x74) and the first
             // three bytes of the true count, 02 00 00. That gives 0x274 = 628 entries, or 25,120
             // bytes of table, far more than the file holds.
             store_le<uint64_t>(f.data() + foot, table - 1);
             store_le<uint32_t>(f.data() + foot + 20, 0);
           },
           true),
       incomplete},
      {"kind 8", edit([&](Bytes& f) { f[table + 4] = 8; }), incomplete},
      {"compression 4", edit([&](Bytes& f) { f[table + 4 + 1] = 4; }),
       "Compression algorithm 4 is not supported in this build"},
      {"reserved 2", edit([&](Bytes& f) { f[table + 4 + 3] = 1; }), incomplete},
      {"reserved 36", edit([&](Bytes& f) { f[table + 4 + 40 + 39] = 1; }), incomplete},
      {"checksum algorithm 2", edit([&](Bytes& f) { f[10] = 2; }),
       "Checksum algorithm 2 is not supported in this build"},
      {"compression algorithm 4", edit([&](Bytes& f) { f[11] = 4; }),
       "Compression algorithm 4 is not supported in this build"},
      {"header magic", edit([&](Bytes& f) { std::memcpy(f.data(), "XXXX", 4); }),
       "Invalid magic number: expected MRVL, found [88, 88, 88, 88]"},
      {"magic after checksum algorithm", edit([&](Bytes& f) {
         // Both fields are wrong and only the checksum algorithm is reported, so the magic must be
         // checked after it.
         std::memcpy(f.data(), "XXXX", 4);
         f[10] = 9;
       }),
       "Checksum algorithm 9 is not supported in this build"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_error(c.file), c.error) << c.name;

  // Versions compare from major down to patch: 0.0.7 opens although its patch exceeds the reader's
  // 0, since minor 0 is below 1, while 0.1.1 is refused for its patch alone. The edits need no
  // reseal because the footer's CRC-32 does not cover the header.
  struct Version {
    uint16_t major, minor, patch;
    bool ok;
  } versions[] = {
      {0, 0, 7, true}, {0, 1, 0, true}, {0, 1, 1, false}, {0, 2, 0, false}, {1, 0, 0, false}};
  for (const auto& v : versions) {
    Bytes f = edit([&](Bytes& b) {
      store_le<uint16_t>(b.data() + 4, v.major);
      store_le<uint16_t>(b.data() + 6, v.minor);
      store_le<uint16_t>(b.data() + 8, v.patch);
    });
    std::string expected =
        v.ok
            ? "ok"
            : "Incompatible version: file version FileVersion { major: " + std::to_string(v.major) +
                  ", minor: " + std::to_string(v.minor) + ", patch: " + std::to_string(v.patch) +
                  " } is newer than reader version FileVersion { major: 0, minor: 1, "
                  "patch: 0 }. Please upgrade Morvel DB.";
    EXPECT_EQ(check_error(f), expected) << v.major << "." << v.minor << "." << v.patch;
  }
  // A file of an earlier writer (no table checksum) still opens.
  EXPECT_EQ(check_error(edit([&](Bytes& f) { store_le<uint32_t>(f.data() + foot + 20, 0); }, true)),
            "ok");
  // Opens, though its sections cannot be read here.
  EXPECT_EQ(check_error(edit([&](Bytes& f) { f[10] = 1; })), "ok");
  // The parser accepts compression 3, unlike 4 above, and the refusal comes only when the section
  // is decompressed. A container can thus be opened and listed even if a section in it cannot be
  // read.
  auto c3 = check_container(edit([&](Bytes& f) {
    f[table + 4 + 1] = 3;
    reseal_table(f);
  }));
  ASSERT_TRUE(c3);
  EXPECT_EQ(decompress_section({}, c3->sections[0].compression, 0).error().message(),
            "Compression algorithm 3 is not supported in this build");
}

TEST(ContainerFile, every_truncation_and_flip_is_handled) {
  TempDir d;
  const Bytes good = write_container(d, {{0, "manifest bytes"}, {1, std::string(300, 't')}});
  // Stops one short of the full size, so every proper prefix is tried, the empty one included.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(check_container(ByteView(good).first(cut))) << cut;
  }
  for (size_t pos = 0; pos < good.size(); ++pos) {
    Bytes f = good;
    f[pos] ^= 0x40;
    auto p = check_container(f);
    if (!p) continue;
    // Whatever still parses must be readable without faulting.
    for (const auto& e : p->sections) {
      // Subtracting after the first test keeps the range check from overflowing: offset +
      // stored_length could wrap past 2^64 and look small.
      if (e.offset > f.size() || e.stored_length > f.size() - e.offset) continue;
      (void)decompress_section(ByteView(f).subspan(e.offset, e.stored_length), e.compression,
                               e.uncompressed_length);
    }
  }
}

TEST(ContainerFile, decompression_is_bounded_by_the_stated_length) {
  Bytes plain(100000, 'a');
  // In a run of one letter, misplaced bytes would still compare equal; varying every seventh byte
  // makes them show.
  for (size_t i = 0; i < plain.size(); i += 7) plain[i] = static_cast<uint8_t>(i);
  Bytes snappy(snappy_max_compressed_length(plain.size()));
  // snappy_compress reads the buffer's capacity from n and leaves the written length there, so n
  // is set before each call and the buffer cut to it afterwards.
  size_t n = snappy.size();
  ASSERT_EQ(snappy_compress(reinterpret_cast<const char*>(plain.data()), plain.size(),
                            reinterpret_cast<char*>(snappy.data()), &n),
            SNAPPY_OK);
  snappy.resize(n);
  Bytes zstd = *zstd_compress(plain, 3);
  // A snappy stream at its best ratio (64 bytes per 3-byte copy) must stay readable.
  const Bytes zeros(1 << 20, 0);
  // 2^20 zeros take about 2^20 / 64 * 3 = 49,152 bytes of copies, a ratio near 21, so any bound on
  // the output drawn from the stored size has to allow for that.
  Bytes dense(snappy_max_compressed_length(zeros.size()));
  n = dense.size();
  ASSERT_EQ(snappy_compress(reinterpret_cast<const char*>(zeros.data()), zeros.size(),
                            reinterpret_cast<char*>(dense.data()), &n),
            SNAPPY_OK);
  dense.resize(n);
  // A zstd frame that declares 2^40 bytes of content around a 3-byte raw block.
  Bytes zstd_liar = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x58};
  append_le<uint64_t>(zstd_liar, uint64_t{1} << 40);
  append(zstd_liar, Bytes{0x19, 0x00, 0x00, 'a', 'b', 'c'});
  struct Case {
    const char* name;
    Bytes stored;
    uint8_t compression;
    // The length the caller states. It can be as false as the stream: some cases pass UINT64_MAX
    // or 2^40, so that this limit alone does not refuse them, while "snappy over stated length" is
    // too small by a single byte (99,999 for 100,000).
    uint64_t max;
    // Without a value the case must succeed and give back plain.
    std::optional<std::string> error;
  } cases[] = {
      {"snappy", snappy, 1, plain.size(), std::nullopt},
      {"snappy over stated length", snappy, 1, plain.size() - 1,
       "Decompression failed for algorithm 1"},
      {"snappy garbage", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1}, 1, UINT64_MAX,
       "Decompression failed for algorithm 1"},
      {"snappy truncated", Bytes(snappy.begin(), snappy.begin() + snappy.size() / 2), 1,
       plain.size(), "Decompression failed for algorithm 1"},
      {"zstd", zstd, 2, plain.size(), std::nullopt},
      {"zstd over stated length", zstd, 2, 1000, "Decompression failed for algorithm 2"},
      {"zstd garbage", Bytes{1, 2, 3, 4, 5}, 2, UINT64_MAX, "Decompression failed for algorithm 2"},
      {"zstd truncated", Bytes(zstd.begin(), zstd.end() - 3), 2, plain.size(),
       "Decompression failed for algorithm 2"},
      {"snappy header states 2^32 - 1 bytes", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, 1,
       UINT64_MAX, "Decompression failed for algorithm 1"},
      {"snappy header states 2^32 - 1 bytes, in limit", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00},
       1, 0xFFFFFFFF, "Decompression failed for algorithm 1"},
      {"zstd frame declares 2^40 bytes", zstd_liar, 2, uint64_t{1} << 40,
       "Decompression failed for algorithm 2"},
      {"unknown", Bytes{}, 9, 0, "Compression algorithm 9 is not supported in this build"},
  };
  for (const auto& c : cases) {
    // A lying length must cost memory in proportion to the stored bytes: each case first runs
    // in a child whose address space has only 64 MiB to spare.
    std::string capped = testutil::run_in_child({.memory_headroom = 64 << 20}, [&] {
      return decompress_section(c.stored, c.compression, c.max).has_value() == !c.error;
    });
    // ASSERT ends the test on a mismatch, before the same call is made below without a memory cap.
    ASSERT_EQ(capped, "ok") << c.name;
    // The child passes back only a verdict, so the call is repeated here to compare the message or
    // the bytes.
    auto r = decompress_section(c.stored, c.compression, c.max);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, plain) << c.name;
    }
  }
  auto back = decompress_section(dense, 1, zeros.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, zeros);
}

TEST(ContainerFile, write_failures_are_incomplete_writes) {
  TempDir d;
  auto bad = ContainerWriter::create(d.path / "missing" / "x.tmp", 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<FormatError::IncompleteWrite>());
  auto w = *ContainerWriter::create(d.path / "x.tmp", 0, 0);
  // Here the temporary file could be created, but its final directory is missing. finish must
  // report that and leave the temporary file in place.
  auto r = std::move(w).finish(d.path / "missing" / "x.morvel");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<FormatError::IncompleteWrite>());
  EXPECT_TRUE(std::filesystem::exists(d.path / "x.tmp"));
}
}  // namespace
}  // namespace morvel::storage
