/*
 * Checks the on-disk table format by writing small tables, reading them back, and editing their
 * bytes by hand. Most tests build a file through write_table, load or damage its bytes, then open
 * it with SstableReader and compare the exact error text or the entry found. A damaged copy needs
 * its checksum redone through reseal before the later checks can be reached, because opening
 * verifies the bytes ahead of the footer. The layout and block tests at the end work on in-memory
 * structures without a table file. Byte offsets used throughout refer to the 155-byte table that
 * the golden layout test spells out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/testing/child_process.h"
#include "common/zstd_codec.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/sstable_format.h"
#include "core/lsm/sstable_reader.h"
#include "core/lsm/sstable_writer.h"
#include "core/tests/lsm/lsm_test_support.h"

namespace morvel::lsm {
namespace {
using testing::b;
using testing::hex;

// One entry to append. A value of nullopt makes it a tombstone, which is not the same as an empty
// string. Lists of these must already be in table order: key ascending, then seq descending, then
// ord descending.
struct Version {
  std::string key;
  std::optional<std::string> value;
  uint64_t seq, ord;
};

// Appends the versions in the order given, without sorting, so that tests can provoke the writer's
// order check. The first refused append is returned at once and finish is then not reached.
CoreResult<void> write_table(const std::filesystem::path& path, const SstableWriterOptions& o,
                             const std::vector<Version>& versions) {
  auto w = SstableWriter::create(path, o);
  if (!w) return unexpected(std::move(w).error());
  for (const auto& v : versions) {
    std::optional<Bytes> value;
    if (v.value) value = b(*v.value);
    MORVEL_TRY_VOID(w->append(b(v.key), value, v.seq, v.ord));
  }
  return w->finish();
}

// Rewrites the footer checksum so a deliberate edit reaches the checks behind it.
void reseal(Bytes& file) {
  // The footer is the last 48 bytes and holds its CRC at offset 40, just before the 4-byte magic.
  // The CRC covers only what lies before the footer, so an edit to a footer field needs no new
  // checksum, while one to the header, blocks, index or bloom does.
  size_t f = file.size() - 48;
  store_le<uint32_t>(file.data() + f + 40, crc32(ByteView(file).first(f)));
}

// Gives "ok" for a table that opens, so one string comparison covers both outcomes. Blocks are not
// decoded into entries here; tests that need lookups call get themselves.
std::string open_error(const std::filesystem::path& p) {
  auto r = SstableReader::open(p);
  return r ? "ok" : r.error().message();
}

// Pins each part of the smallest table with one entry: header 32 bytes, block 39, index 26, bloom
// 10, footer 48, which add up to 155. The parts therefore start at 0, 32, 71, 97 and 107. Integers
// are little-endian. A change to any of these bytes changes the format that existing tables are
// read by.
TEST(SstableWriter, single_put_golden_layout) {
  testing::TempDir dir;
  LsmKv store(dir.path, LsmOptions{});
  uint64_t first_id = store.next_table_id();
  store.apply_version(b("a"), b("b"), 1, 1);
  auto frozen = store.freeze_active_memtable();
  ASSERT_TRUE(SstableWriter::write_memtable(store, *frozen));
  auto path = store.table_path(first_id);
  EXPECT_EQ(path.filename().string(), std::to_string(first_id) + ".sst");
  Bytes f = *read_file(path);
  ASSERT_EQ(f.size(), 155u);
  EXPECT_EQ(to_hex(ByteView(f).first(32)),
            "4d535354"
            "0100"
            "0100"
            "01000000"
            "0100000000000000"
            "01000000"
            "01000000"
            "00000000");
  // Block at 32: count 1, length 27, the entry, CRC.
  EXPECT_EQ(to_hex(ByteView(f).subspan(32, 35)),
            "01000000"
            "1b000000"
            "00"
            "0100000000000000"
            "0100000000000000"
            "01000000"
            "01000000"
            "61"
            "62");
  // The block checksum covers the count and length words as well as the entry: 4 + 4 + 27 = 35
  // bytes from offset 32, so it sits at 67.
  EXPECT_EQ(load_le<uint32_t>(f.data() + 67), crc32(ByteView(f).subspan(32, 35)));
  // Index: one entry, block offset 0x20 = 32, stored length 0x27 = 39 (8 bytes of head, 27 of
  // entry, 4 of CRC), then the first and last key, each behind its own length. Both are "a"
  // because the block holds one entry.
  EXPECT_EQ(to_hex(ByteView(f).subspan(71, 26)),
            "01000000"
            "2000000000000000"
            "27000000"
            "01000000"
            "61"
            "01000000"
            "61");
  // Bloom part: the probe count, the length of the bit array in bytes, then the bits themselves,
  // so 4 + 4 + 2 = 10 bytes.
  EXPECT_EQ(to_hex(ByteView(f).subspan(97, 10)),
            "07000000"
            "02000000"
            "8aaa");
  // Footer fields before the CRC: index offset 0x47 = 71 and length 26, bloom offset 0x61 = 97 and
  // length 10, then the two ends of the sequence range, both 1 here.
  EXPECT_EQ(to_hex(ByteView(f).subspan(107, 40)),
            "4700000000000000"
            "1a000000"
            "6100000000000000"
            "0a000000"
            "0100000000000000"
            "0100000000000000");
  EXPECT_EQ(load_le<uint32_t>(f.data() + 147), crc32(ByteView(f).first(107)));
  EXPECT_EQ(to_hex(ByteView(f).subspan(151)), "5453534d");

  // Writing the memtable does more than create the file: the table is also listed in level 0 and
  // its id is used up, so the next id has moved on by one.
  auto levels = store.tables();
  ASSERT_EQ(levels[0].size(), 1u);
  const TableMeta& meta = levels[0][0];
  EXPECT_EQ(meta.first_key, b("a"));
  EXPECT_EQ(meta.last_key, b("a"));
  EXPECT_EQ(meta.table_id, first_id);
  EXPECT_EQ(meta.file_length, 155u);
  EXPECT_EQ(store.next_table_id(), first_id + 1);
}

// An empty memtable is a success, not an error. It must use no table id and must not even create
// the table directory, otherwise an idle flush would leave traces.
TEST(SstableWriter, empty_memtable_writes_nothing) {
  testing::TempDir dir;
  LsmKv store(dir.path, LsmOptions{});
  auto frozen = store.freeze_active_memtable();
  ASSERT_TRUE(SstableWriter::write_memtable(store, *frozen));
  EXPECT_EQ(store.next_table_id(), 1u);
  EXPECT_FALSE(std::filesystem::exists(store.table_dir()));
  EXPECT_TRUE(store.tables().at(0).empty());
}

TEST(SstableWriter, option_and_order_errors) {
  testing::TempDir dir;
  SstableWriterOptions o;
  // 64 is the smallest block size accepted, so 63 and 64 test both sides of the limit. The size is
  // checked before the file is created, which is why no a.sst exists after the refusal.
  o.block_size = 63;
  EXPECT_EQ(SstableWriter::create(dir / "a.sst", o).error().message(),
            "invalid format: SSTable block_size too small");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.sst"));
  o.block_size = 64;
  EXPECT_TRUE(write_table(dir / "a.sst", o, {{"k", "v", 1, 1}}));

  SstableWriterOptions kind1;
  kind1.compression_kind = 1;
  EXPECT_EQ(
      SstableWriter::create(dir / "k1.sst", kind1).error().message(),
      "invalid format: SSTable compression unavailable: UnsupportedCompression { algorithm: 3 }");
  // Kind 1 is a known kind without an available codec, and it fails only after the file has been
  // created, so an empty file stays behind. The unknown kinds below fail earlier and leave none.
  EXPECT_EQ(std::filesystem::file_size(dir / "k1.sst"), 0u);
  // Kinds a reader cannot read are refused before anything is written.
  for (uint32_t kind : {3u, 4u, 1000u}) {
    SstableWriterOptions bad;
    bad.compression_kind = kind;
    EXPECT_EQ(SstableWriter::create(dir / "k3.sst", bad).error().message(),
              "invalid format: unknown SSTable compression flag")
        << kind;
    EXPECT_FALSE(std::filesystem::exists(dir / "k3.sst"));
  }

  // Order must be strict. Equal key and seq are fine while ord falls (2 then 1), but a full repeat
  // is refused. Seq outranks ord: 4 followed by 5 fails even though ord drops from 9 to 0. A key
  // that is a prefix of another comes first, so "a" precedes "ab".
  struct Case {
    const char* name;
    std::vector<Version> versions;
    bool ok;
  } cases[] = {
      {"descending ord", {{"k", "a", 5, 2}, {"k", "b", 5, 1}}, true},
      {"repeat", {{"k", "a", 5, 1}, {"k", "b", 5, 1}}, false},
      {"newer after older", {{"k", "a", 4, 9}, {"k", "b", 5, 0}}, false},
      {"key descending", {{"b", "a", 1, 1}, {"a", "b", 1, 1}}, false},
      {"prefix first", {{"a", "x", 1, 1}, {"ab", "y", 1, 1}}, true},
  };
  for (const auto& c : cases) {
    // All cases write to the same path, so create also has to replace a table left there by an
    // earlier case.
    auto r = write_table(dir / "o.sst", {}, c.versions);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "invalid format: SSTable entries must be appended in sorted order")
          << c.name;
    }
  }
  // A finished writer stays closed: both a second finish and a late append report it, and neither
  // may touch the completed file.
  auto w = *SstableWriter::create(dir / "c.sst", {});
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(w.finish().error().message(), "invalid format: SSTable writer already closed");
  EXPECT_EQ(w.append(b("x"), b("y"), 1, 1).error().message(),
            "invalid format: SSTable writer already closed");
}

// An ordinary entry takes 25 fixed bytes, an 8-byte key and a 37-byte value, 70 in all. With 12
// bytes of block framing, at most 58 fit in 4096. Entry 250 with its 6000-byte value fits in no
// block of that size and must get one of its own.
TEST(SstableWriter, blocks_stay_within_block_size) {
  testing::TempDir dir;
  std::vector<Version> versions;
  for (int i = 0; i < 500; ++i) {
    char key[16];
    snprintf(key, sizeof key, "key%05d", i);
    versions.push_back({key, std::string(i == 250 ? 6000 : 37, 'v'), 1, 1});
  }
  ASSERT_TRUE(write_table(dir / "t.sst", {}, versions));
  auto r = *SstableReader::open(dir / "t.sst");
  ASSERT_GT(r.index().size(), 5u);
  int oversized = 0;
  for (const auto& e : r.index()) {
    // stored_len includes the framing, so the limit applies to the whole block on disk. Equal
    // first and last keys show that the oversized block took in no neighbour, since the keys here
    // are unique.
    if (e.stored_len > 4096) {
      ++oversized;
      EXPECT_EQ(e.first_key, e.last_key);
    }
  }
  EXPECT_EQ(oversized, 1);
  EXPECT_EQ(r.header().entry_count, 500u);
  EXPECT_EQ(r.header().block_count, r.index().size());
  EXPECT_EQ(r.header().min_key_len, 8u);
}

// Tables of a few megabytes (blocks of several sizes, entries larger than a block and larger than
// the writer's output buffer, tombstones, both codecs) keep the file bytes they always had: the
// CRC-32 and length of each file were taken from the writer that wrote every block with its own
// write call.
TEST(SstableWriter, large_tables_keep_their_bytes) {
  testing::TempDir dir;
  // The expected CRCs pin the exact output, so they hold only while the entries and the encoding
  // stay the same. The last case also depends on the bytes the zstd library produces, which can
  // differ between its releases. Block size 65 is one above the minimum and makes the framing
  // overhead largest, hence the longest file.
  struct Case {
    uint32_t compression_kind;
    uint64_t block_size;
    uint32_t crc;
    size_t size;
  } cases[] = {{0, 4096, 0x13af7e3f, 6354088},
               {0, 65, 0xc48bbcbb, 8661724},
               {0, 1 << 16, 0xfd5b1c73, 6308458},
               {2, 4096, 0xacd1da3c, 1990493}};
  for (const Case& c : cases) {
    // Reseeded for each case so that all four tables hold the same entries. mt19937 gives the same
    // numbers on every platform; adding, dropping or reordering a draw below would change every
    // expected CRC.
    std::mt19937 rng(11);
    std::vector<Version> versions;
    for (int i = 0; i < 40000; ++i) {
      char key[24];
      snprintf(key, sizeof key, "key%08d", i * 3);
      const size_t size = i == 9000 ? (size_t(5) << 19) : i == 20000 ? 5000 : rng() % 120;
      std::string value(size, 'a');
      // The letters are drawn even for entries that become tombstones, so the random stream moves
      // on in the same way whatever the entry turns into.
      for (char& ch : value) ch = static_cast<char>('a' + rng() % 4);
      versions.push_back({key, i % 7 == 0 ? std::nullopt : std::optional(value), 9, 1});
      // The older version must follow directly: same key, seq 5 after 9. Where i is a multiple of
      // 77 it sits behind a tombstone. This adds 3637 entries, 43637 in total.
      if (i % 11 == 0) versions.push_back({key, "older", 5, 1});
    }
    SstableWriterOptions o;
    o.compression_kind = c.compression_kind;
    o.block_size = c.block_size;
    ASSERT_TRUE(write_table(dir / "big.sst", o, versions));
    const Bytes f = *read_file(dir / "big.sst");
    EXPECT_EQ(crc32(f), c.crc) << c.block_size;
    EXPECT_EQ(f.size(), c.size) << c.block_size;
    auto r = SstableReader::open(dir / "big.sst");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->header().entry_count, versions.size());
  }
}

TEST(SstableWriter, zstd_levels_and_round_trip) {
  testing::TempDir dir;
  // The header keeps the level in bits 8 to 15 of the parameter, limited to 0..255: 30 is stored
  // as 30 * 256 = 7680, 300 as 255 * 256 = 65280, and -5 as 0. The codec then limits it again to
  // 1..22, so 30 and 300 both run at 22, while 0 and -5 run at 1.
  struct Case {
    int32_t level;
    uint32_t param;
    int codec_level;
  } cases[] = {{0, 0, 1}, {30, 7680, 22}, {300, 65280, 22}, {-5, 0, 1}, {3, 768, 3}};
  for (const auto& c : cases) {
    SstableWriterOptions o;
    o.compression_kind = 2;
    o.zstd_level = c.level;
    std::vector<Version> versions;
    // Adding 1000 keeps every number at four digits, so byte order agrees with counting order and
    // the writer accepts the keys.
    for (int i = 0; i < 300; ++i)
      versions.push_back({"k" + std::to_string(1000 + i), std::string(50, 'z'), 2, 1});
    ASSERT_TRUE(write_table(dir / "z.sst", o, versions));
    auto r = SstableReader::open(dir / "z.sst");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->header().compression_param, c.param) << c.level;
    // Bit 0 of the flags says that a bloom filter is present and the compression kind sits above
    // it: 1 + (2 << 1) = 5.
    EXPECT_EQ(r->header().flags, 5);
    EXPECT_EQ(r->codec().kind(), BlockCodec::Kind::Zstd);
    EXPECT_EQ(r->codec().level(), c.param >> 8 == 0 ? 1 : std::min<int>(c.param >> 8, 22));
    EXPECT_EQ(make_block_codec(2, c.level)->level(), c.codec_level);
    BufferPool pool(1 << 20, 0);
    LsmIoStats stats;
    auto got = r->get(pool, stats, 1, b("k1123"), 5);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->value, b(std::string(50, 'z')));
  }
}

// The layout a writer hands to the store in place of reading its table back: field for field
// what opening the file decodes.
TEST(SstableWriter, the_writers_layout_is_what_opening_the_file_learns) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    uint32_t compression_kind;
    int32_t zstd_level;
    uint64_t block_size;
    bool bloom;
    int entries;
  } cases[] = {{"empty", 0, 0, 4096, true, 0},
               {"empty without bloom", 0, 0, 4096, false, 0},
               {"one entry", 0, 0, 4096, true, 1},
               {"small blocks", 0, 0, 65, true, 3000},
               {"no bloom", 0, 0, 4096, false, 3000},
               {"zstd", 2, 30, 4096, true, 3000},
               {"zstd negative level", 2, -5, 1 << 16, true, 3000}};
  for (const Case& c : cases) {
    SstableWriterOptions o;
    o.compression_kind = c.compression_kind;
    o.zstd_level = c.zstd_level;
    o.block_size = c.block_size;
    o.bloom_enabled = c.bloom;
    std::mt19937 rng(7);
    auto w = SstableWriter::create(dir / "l.sst", o);
    ASSERT_TRUE(w) << c.name;
    // The layout exists only after finish, because the index, bloom and footer are not complete
    // before that.
    EXPECT_FALSE(w->layout());
    for (int i = 0; i < c.entries; ++i) {
      // Keys sharing a long prefix, with one shorter than the rest, and a large value.
      std::string key = "shared-prefix/" + std::to_string(100000 + i * 7);
      // The extra letter changes one key's length without breaking the order, since the next key
      // already differs in its digits. With a single entry the condition holds at i = 0, so that
      // key gets the letter too.
      if (i == c.entries / 2) key += "x";
      const size_t size = i == 1000 ? 70000 : rng() % 90;
      std::optional<Bytes> value;
      if (i % 5 != 0) value = Bytes(size, static_cast<uint8_t>('a' + i % 26));
      // Keys do not repeat, so seq and ord may go up and down freely. Seq runs over 38 to 40,
      // which gives the footer a range with two different ends to compare.
      ASSERT_TRUE(w->append(b(key), value, 40 - i % 3, 1 + i % 2)) << c.name;
    }
    ASSERT_TRUE(w->finish()) << c.name;
    const auto& got = w->layout();
    ASSERT_TRUE(got) << c.name;
    auto opened = SstableReader::open(dir / "l.sst");
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
    const SstableLayout& want = *opened->layout();
    EXPECT_EQ(got->header.encode(), want.header.encode()) << c.name;
    EXPECT_EQ(got->footer.encode(), want.footer.encode()) << c.name;
    EXPECT_EQ(got->codec.kind(), want.codec.kind()) << c.name;
    EXPECT_EQ(got->codec.level(), want.codec.level()) << c.name;
    EXPECT_EQ(got->index, want.index) << c.name;
    ASSERT_EQ(got->bloom.has_value(), want.bloom.has_value()) << c.name;
    if (want.bloom) {
      EXPECT_EQ(got->bloom->k, want.bloom->k) << c.name;
      EXPECT_EQ(got->bloom->bits, want.bloom->bits) << c.name;
    }
    EXPECT_EQ(got->file_length, want.file_length) << c.name;
    // The prefix and heads are not stored in the file. They are derived from the index for
    // searching, so writer and reader must derive them alike or lookups would depend on where the
    // layout came from.
    EXPECT_EQ(got->last_key_prefix, want.last_key_prefix) << c.name;
    EXPECT_EQ(got->last_key_heads, want.last_key_heads) << c.name;
  }
}

TEST(SstableReader, versions_tombstones_and_bloom) {
  testing::TempDir dir;
  SstableWriterOptions o;
  o.block_size = 64;  // one entry per block: versions of a key straddle blocks
  ASSERT_TRUE(write_table(dir / "t.sst", o,
                          {{"a", "a1", 1, 1},
                           {"k", "seven", 7, 1},
                           {"k", "three", 3, 1},
                           {"t", std::nullopt, 4, 1},
                           {"z", "z", 1, 1}}));
  auto r = *SstableReader::open(dir / "t.sst");
  // Framing counts toward the limit: the last two entries take 26 + 27 = 53 bytes, and 12 more
  // make 65, one over 64. Shortening a key or value here could merge blocks and lose the
  // straddling.
  EXPECT_EQ(r.index().size(), 5u);
  BufferPool pool(1 << 20, 0);
  LsmIoStats stats;
  // A lookup returns the newest version whose seq is not above the snapshot. For "k" with versions
  // 7 and 3, snapshot 4 gives 3, snapshot 7 gives 7, and snapshot 2 gives nothing. "b" falls
  // between two blocks' keys and "zz" past the last one.
  struct Case {
    std::string key;
    uint64_t snapshot;
    std::optional<uint64_t> seq;
  } cases[] = {{"k", 4, 3},
               {"k", 2, std::nullopt},
               {"k", 7, 7},
               {"k", UINT64_MAX, 7},
               {"t", 9, 4},
               {"a", 1, 1},
               {"b", 9, std::nullopt},
               {"zz", 9, std::nullopt}};
  for (const auto& c : cases) {
    auto got = r.get(pool, stats, 1, b(c.key), c.snapshot);
    ASSERT_TRUE(got) << c.key;
    ASSERT_EQ(got->has_value(), c.seq.has_value()) << c.key << "@" << c.snapshot;
    if (c.seq) {
      EXPECT_EQ((*got)->seq, *c.seq) << c.key;
    }
  }
  // A tombstone comes back as a found entry without a value, while a missing key gives no entry at
  // all. A caller needs the difference to know that the key was deleted.
  auto tomb = *r.get(pool, stats, 1, b("t"), 9);
  ASSERT_TRUE(tomb);
  EXPECT_FALSE(tomb->value.has_value());
  EXPECT_TRUE(r.bloom()->may_contain(b("t")));

  // A key the filter rules out touches neither the file nor the pool.
  uint64_t h = pool.hits(), m = pool.misses(), read = stats.sstable_read_bytes.load();
  Bytes absent;
  // A bloom filter may say yes to a key that was never added, so names are tried until one is
  // definitely ruled out.
  for (int i = 0;; ++i) {
    absent = b("absent" + std::to_string(i));
    if (!r.bloom()->may_contain(absent)) break;
  }
  EXPECT_FALSE(*r.get(pool, stats, 1, absent, 9));
  EXPECT_EQ(pool.hits(), h);
  EXPECT_EQ(pool.misses(), m);
  EXPECT_EQ(stats.sstable_read_bytes.load(), read);
}

TEST(SstableReader, empty_table_and_no_bloom) {
  testing::TempDir dir;
  SstableWriterOptions o;
  o.bloom_enabled = false;
  ASSERT_TRUE(write_table(dir / "e.sst", o, {}));
  Bytes f = *read_file(dir / "e.sst");
  // An empty table still has its 4-byte index count, zero, between header and footer: 84 bytes.
  // Without a bloom filter nothing else is written, and the footer gives 0 for both its offset and
  // length.
  EXPECT_EQ(f.size(), 32u + 4 + 48);
  auto r = *SstableReader::open(dir / "e.sst");
  EXPECT_FALSE(r.bloom());
  EXPECT_EQ(r.header().flags, 0);
  EXPECT_EQ(r.footer().bloom_offset, 0u);
  EXPECT_EQ(r.footer().bloom_len, 0u);
  BufferPool pool(1 << 20, 0);
  LsmIoStats stats;
  EXPECT_FALSE(*r.get(pool, stats, 1, b("x"), 9));
}

TEST(SstableReader, damaged_files_give_their_errors) {
  testing::TempDir dir;
  auto good_path = dir / "good.sst";
  ASSERT_TRUE(write_table(good_path, {}, {{"a", "b", 1, 1}}));  // the 155-byte table
  const Bytes good = *read_file(good_path);
  // Works on a fresh copy of the good table each time, so edits never add up. Pass false for seal
  // when the stale checksum itself is to be reported.
  auto edited = [&](auto edit, bool seal = true) {
    Bytes f = good;
    edit(f);
    if (seal) reseal(f);
    return f;
  };
  // Offsets: index count 71, first key length 87, last key length 92, probes 97, bloom bytes 101;
  // footer index offset 107 and length 115, bloom offset 119 and length 127. A start of UINT64_MAX
  // - 3 plus 26 or 10 wraps around, so the sum has to be checked before it is compared. Bloom at
  // 100 ends at 110, past the footer's start at 107; at 90 it cuts into the index, which ends at
  // 97. 79 bytes is one short of header plus footer.
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
  } cases[] = {
      {"79 bytes", Bytes(good.begin(), good.begin() + 79),
       "invalid format: SSTable file too small"},
      {"header magic", edited([](Bytes& f) { f[0] = 'X'; }),
       "invalid format: SSTable header magic mismatch"},
      {"version", edited([](Bytes& f) { f[4] = 2; }),
       "invalid format: unsupported SSTable version: 2"},
      {"footer magic", edited([](Bytes& f) { f[154] = 'X'; }, false),
       "invalid format: SSTable footer magic mismatch"},
      {"bloom flag clear", edited([](Bytes& f) { f[6] = 0; }),
       "invalid format: SSTable bloom presence mismatch between header flag and footer size"},
      {"bloom length 0 with flag", edited([](Bytes& f) { store_le<uint32_t>(f.data() + 127, 0); }),
       "invalid format: SSTable bloom presence mismatch between header flag and footer size"},
      {"index range overflow",
       edited([](Bytes& f) { store_le<uint64_t>(f.data() + 107, UINT64_MAX - 3); }),
       "invalid format: SSTable index range overflow"},
      {"index at 31", edited([](Bytes& f) { store_le<uint64_t>(f.data() + 107, 31); }),
       "invalid format: SSTable index range is out of bounds"},
      {"index past footer", edited([](Bytes& f) { store_le<uint32_t>(f.data() + 115, 200); }),
       "invalid format: SSTable index range is out of bounds"},
      {"bloom range overflow",
       edited([](Bytes& f) { store_le<uint64_t>(f.data() + 119, UINT64_MAX - 3); }),
       "invalid format: SSTable bloom range overflow"},
      {"bloom past footer", edited([](Bytes& f) { store_le<uint64_t>(f.data() + 119, 100); }),
       "invalid format: SSTable bloom range is out of bounds"},
      {"index and bloom overlap", edited([](Bytes& f) { store_le<uint64_t>(f.data() + 119, 90); }),
       "invalid format: SSTable index and bloom ranges overlap"},
      {"flipped data byte", edited([](Bytes& f) { f[60] ^= 1; }, false), "checksum mismatch"},
      {"flipped index byte", edited([](Bytes& f) { f[80] ^= 1; }, false), "checksum mismatch"},
      {"flipped bloom byte", edited([](Bytes& f) { f[105] ^= 1; }, false), "checksum mismatch"},
      {"compression kind 3", edited([](Bytes& f) { f[6] = 7; }),
       "invalid format: unknown SSTable compression flag"},
      {"compression kind 1", edited([](Bytes& f) { f[6] = 3; }),
       "invalid format: SSTable compression unavailable: UnsupportedCompression { algorithm: 3 }"},
      {"index trailing", edited([](Bytes& f) { store_le<uint32_t>(f.data() + 71, 0); }),
       "invalid format: SSTable index block has trailing bytes"},
      {"index first key", edited([](Bytes& f) { store_le<uint32_t>(f.data() + 87, 50); }),
       "invalid format: SSTable index truncated (first key)"},
      {"index last key", edited([](Bytes& f) { store_le<uint32_t>(f.data() + 92, 50); }),
       "invalid format: SSTable index truncated (last key)"},
      {"index count", edited([](Bytes& f) { store_le<uint32_t>(f.data() + 71, 2); }),
       "invalid format: SSTable block/index truncated"},
      {"bloom truncated", edited([](Bytes& f) { store_le<uint32_t>(f.data() + 101, 3); }),
       "invalid format: SSTable bloom truncated"},
      {"bloom trailing", edited([](Bytes& f) { store_le<uint32_t>(f.data() + 101, 1); }),
       "invalid format: SSTable bloom has trailing bytes"},
      {"bloom with 30 probes", edited([](Bytes& f) { store_le<uint32_t>(f.data() + 97, 30); }),
       "ok"},
      {"bloom with 31 probes", edited([](Bytes& f) { store_le<uint32_t>(f.data() + 97, 31); }),
       "invalid format: SSTable bloom truncated"},
      {"bloom with 2^32 - 1 probes",
       edited([](Bytes& f) { store_le<uint32_t>(f.data() + 97, 0xFFFFFFFF); }),
       "invalid format: SSTable bloom truncated"},
  };
  for (const auto& c : cases) {
    testing::write_plain(dir / "bad.sst", c.file);
    EXPECT_EQ(open_error(dir / "bad.sst"), c.error) << c.name;
  }
  // Compression parameter bits outside 8..15 are ignored.
  ASSERT_TRUE(write_file_atomic(dir / "p.sst", edited([](Bytes& f) {
                                  // Bytes 28 and 31 are the lowest and highest byte of the
                                  // little-endian parameter, the last field of the header.
                                  f[28] = 0xFF;
                                  f[31] = 0xFF;
                                })));
  EXPECT_EQ(open_error(dir / "p.sst"), "ok");
}

TEST(SstableReader, every_truncation_and_bit_flip_fails_cleanly) {
  testing::TempDir dir;
  std::vector<Version> versions;
  for (int i = 0; i < 40; ++i)
    versions.push_back({"key" + std::to_string(i + 10), "value" + std::to_string(i), 9, 1});
  SstableWriterOptions o;
  o.block_size = 256;
  o.compression_kind = 2;
  ASSERT_TRUE(write_table(dir / "t.sst", o, versions));
  const Bytes good = *read_file(dir / "t.sst");
  // Opens the table and looks up every key, returning the first error. A lookup that finds nothing
  // is not an error here, so "ok" means that no step failed, not that all values came back.
  auto lookup_all = [&](const std::filesystem::path& p) -> std::string {
    auto r = SstableReader::open(p);
    if (!r) return r.error().message();
    BufferPool pool(1 << 20, 0);
    LsmIoStats stats;
    for (const auto& v : versions) {
      auto got = r->get(pool, stats, 1, b(v.key), 9);
      if (!got) return got.error().message();
    }
    return "ok";
  };
  // Steps of 7 keep the number of files small, and starting at 0 includes the empty file.
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    auto cut_path = dir / ("cut" + std::to_string(cut) + ".sst");
    testing::write_plain(cut_path, ByteView(good).first(cut));
    EXPECT_NE(lookup_all(cut_path), "ok") << cut;
  }
  for (size_t pos = 0; pos < good.size(); ++pos) {
    Bytes f = good;
    f[pos] ^= static_cast<uint8_t>(1u << (pos % 8));
    testing::write_plain(dir / "bad.sst", f);
    std::string e = lookup_all(dir / "bad.sst");
    // Everything but the footer's informational seq range is checked.
    size_t footer = good.size() - 48;
    // Footer offsets 24 to 39 hold the two 8-byte ends of the sequence range, which the CRC does
    // not cover; a flip there may go unnoticed, so nothing is asserted for it.
    if (pos < footer + 24 || pos >= footer + 40) {
      EXPECT_NE(e, "ok") << pos;
    }
    // With the checksum resealed, the checks behind it must still hold.
    reseal(f);
    // The result is ignored on purpose: with a matching checksum some flips are harmless and
    // others give an error. What counts is that open and get return at all.
    testing::write_plain(dir / "bad.sst", f);
    (void)lookup_all(dir / "bad.sst");
  }
}

TEST(SstableReader, lying_block_length_reads_no_more_than_the_file) {
  testing::TempDir dir;
  ASSERT_TRUE(write_table(dir / "t.sst", {}, {{"a", "b", 1, 1}}));
  Bytes f = *read_file(dir / "t.sst");
  // The index starts at 71; its 4-byte count and the 8-byte block offset put the stored length at
  // 83. The table still opens after this edit, and the false length only shows when the block is
  // read.
  store_le<uint32_t>(f.data() + 71 + 12, 0xFFFFFFF0u);  // index entry's stored length
  reseal(f);
  ASSERT_TRUE(write_file_atomic(dir / "t.sst", f));
  auto r = *SstableReader::open(dir / "t.sst");
  BufferPool pool(1 << 20, 0);
  LsmIoStats stats;
  auto got = r.get(pool, stats, 1, b("a"), 9);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "io error: failed to fill whole buffer");
  // The table has one block, number 0, so asking for block 1 must be refused by the index bound
  // instead of reading past it.
  EXPECT_EQ(pool.read_block(r, stats, 1, 1).error().message(),
            "invalid format: SSTable index out of bounds");
}

// The index search over the last keys' shared prefix and 8-byte heads against a plain
// binary search by the keys, on indexes whose keys share long prefixes, differ only past
// byte 8 of the rest, are prefixes of each other, hold 0x00 and 0xFF bytes or repeat.
TEST(SstableLayout, block_search_matches_a_search_by_the_keys) {
  std::mt19937_64 rng(7);
  const std::vector<std::string> stems = {"", "user:", "0000000000", std::string(12, '\0'),
                                          std::string(9, '\xff')};
  auto random_key = [&](const std::string& stem) {
    std::string k = stem;
    // Cutting the stem short gives keys that are prefixes of others and shrinks the prefix that
    // all last keys share, sometimes to nothing.
    if (rng() % 4 == 0) k.resize(rng() % (stem.size() + 1));  // a prefix of the stem
    const size_t tail = rng() % 14;
    for (size_t i = 0; i < tail; ++i) {
      const uint64_t r = rng() % 8;
      k.push_back(r == 0 ? '\0' : r == 1 ? '\xff' : char('a' + rng() % 3));
    }
    return k;
  };
  // A round may start with no keys at all, and the search must then answer 0 for every query.
  for (int round = 0; round < 400; ++round) {
    const std::string& stem = stems[rng() % stems.size()];
    std::vector<std::string> keys(rng() % 40);
    for (auto& k : keys) k = random_key(stem);
    if (round % 5 == 0 && !keys.empty()) keys.push_back(keys.front());  // a repeated last key
    // std::string compares its chars as unsigned, so 0xFF sorts last just as in compare_bytes. The
    // partition below is only valid if both orders agree.
    std::sort(keys.begin(), keys.end());
    SstableLayout layout{{}, {}, BlockCodec::none(), {}, {}, 0, {}, {}};
    // The search goes by last_key alone, so offsets and lengths can stay 0 and first_key can
    // repeat the last key.
    for (const auto& k : keys) layout.index.push_back(SstableIndexEntry{0, 0, b(k), b(k)});
    layout.build_search();
    for (int q = 0; q < 60; ++q) {
      std::string key = q % 3 == 0 && !keys.empty() ? keys[rng() % keys.size()] : random_key(stem);
      // Every seventh query takes a stem of its own, so it often lacks the shared prefix and must
      // be placed before or after all blocks by the prefix comparison.
      if (q % 7 == 0) key = random_key(stems[rng() % stems.size()]);
      // The expected answer is the first block whose last key is not below the key, or the index
      // size if there is none. With last keys "b" and "d", "c" gives 1 and "e" gives 2.
      const auto expected = std::partition_point(
          layout.index.begin(), layout.index.end(),
          [&](const SstableIndexEntry& e) { return compare_bytes(e.last_key, b(key)) < 0; });
      ASSERT_EQ(layout.first_block_at_or_after(b(key)),
                static_cast<size_t>(expected - layout.index.begin()))
          << "round " << round << " key " << to_hex(b(key));
    }
  }
}

TEST(SstableFormat, block_decoding_errors) {
  // Builds a raw block with a correct CRC over whatever count and length are claimed, so each
  // false claim reaches the decoder's own checks and is not stopped by the checksum. The length is
  // that of the payload after decompression.
  auto block = [](uint32_t count, uint32_t len, const Bytes& payload) {
    Bytes r;
    append_le<uint32_t>(r, count);
    append_le<uint32_t>(r, len);
    append(r, payload);
    append_le<uint32_t>(r, crc32(r));
    return r;
  };
  Bytes entry;
  append_sstable_entry(entry, b("k"), b("v"), 3, 1);
  Bytes bad_kind = entry;
  bad_kind[0] = 2;
  Bytes bomb = *zstd_compress(Bytes(1 << 20, 0), 3);  // 1 MiB from a few dozen bytes
  // The whole entry is 27 bytes: 25 fixed, then key and value. Cutting to 24 breaks the fixed
  // part, cutting to 26 loses the value byte. The claimed count must be compared with what the
  // payload holds before it is used to reserve space, and likewise a stated length before a buffer
  // is sized from it.
  struct Case {
    const char* name;
    BlockCodec codec;
    Bytes raw;
    std::string error;
  } cases[] = {
      {"too small", BlockCodec::none(), hex("0000000000"),
       "invalid format: SSTable block too small"},
      {"entry truncated", BlockCodec::none(),
       block(1, 24, Bytes(entry.begin(), entry.begin() + 24)),
       "invalid format: SSTable entry truncated"},
      {"entry type", BlockCodec::none(), block(1, 27, bad_kind),
       "invalid format: unknown SSTable entry type"},
      {"kv truncated", BlockCodec::none(), block(1, 26, Bytes(entry.begin(), entry.end() - 1)),
       "invalid format: SSTable entry truncated (kv)"},
      {"count mismatch", BlockCodec::none(), block(2, 27, entry),
       "invalid format: SSTable entry count mismatch"},
      {"huge count, empty payload", BlockCodec::none(), block(0xFFFFFFFF, 0, {}),
       "invalid format: SSTable entry count mismatch"},
      {"not zstd", BlockCodec::zstd(1), block(1, 27, entry),
       "invalid format: SSTable decompression failed: DecompressionFailed { algorithm: 2 }"},
      {"zstd past stated length", BlockCodec::zstd(1), block(1, 64, bomb),
       "invalid format: SSTable decompression failed: DecompressionFailed { algorithm: 2 }"},
      {"zstd stating 0xFFFFFFF0 bytes", BlockCodec::zstd(1),
       block(1, 0xFFFFFFF0, *zstd_compress(entry, 1)),
       "invalid format: SSTable decompression failed: DecompressionFailed { algorithm: 2 }"},
  };
  for (const auto& c : cases) {
    // A lying length must not cost more memory than the block's own bytes can produce.
    std::string capped = testutil::run_in_child(
        {.memory_headroom = 64 << 20}, [&] { return !decode_sstable_block(c.codec, c.raw); });
    ASSERT_EQ(capped, "ok") << c.name;
    auto r = decode_sstable_block(c.codec, c.raw);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // Decoding in place checks the same and leaves no entry behind.
    Bytes payload;
    // Starts with three stale views, so that an empty list after the failure proves the decoder
    // cleared it.
    std::vector<SstableEntryView> views(3);
    auto in_place = decode_sstable_block_views(c.codec, c.raw, payload, views);
    ASSERT_FALSE(in_place) << c.name;
    EXPECT_EQ(in_place.error().message(), c.error) << c.name;
    EXPECT_TRUE(views.empty()) << c.name;
  }
  auto ok = decode_sstable_block(BlockCodec::none(), block(1, 27, entry));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0], (VersionedEntry{b("k"), b("v"), 3, 1}));
  for (BlockCodec codec : {BlockCodec::none(), BlockCodec::zstd(1)}) {
    Bytes two = entry;
    append_sstable_entry(two, b("l"), std::nullopt, 2, 0);
    // Both forms state 53 bytes, 27 for the value entry and 26 for the tombstone, since the stated
    // length is the uncompressed one even when the payload is compressed.
    const Bytes raw = codec.kind() == BlockCodec::Kind::None ? block(2, 53, two)
                                                             : block(2, 53, *zstd_compress(two, 1));
    // Views only point at bytes held elsewhere, in the raw block or in this payload buffer once
    // decompressed, so both must outlive them.
    Bytes payload;
    std::vector<SstableEntryView> views;
    ASSERT_TRUE(decode_sstable_block_views(codec, raw, payload, views));
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(Bytes(views[0].key.begin(), views[0].key.end()), b("k"));
    EXPECT_EQ(Bytes(views[0].value.begin(), views[0].value.end()), b("v"));
    EXPECT_EQ(views[0].kind, 0);
    EXPECT_EQ(views[0].seq, 3u);
    EXPECT_EQ(views[1].kind, 1);
    EXPECT_EQ(Bytes(views[1].key.begin(), views[1].key.end()), b("l"));
    EXPECT_EQ(views[1].ord, 0u);
  }
  Bytes tomb;
  append_sstable_entry(tomb, b("k"), std::nullopt, 3, 1);
  EXPECT_EQ(tomb.size(), 26u);
  EXPECT_EQ(tomb[0], 1);
  // A tombstone writes a value length of 0 at offset 21, after the kind, two 8-byte numbers and
  // the key length. An empty value has the same length, so only the kind byte, 1 against 0, tells
  // them apart.
  EXPECT_EQ(load_le<uint32_t>(tomb.data() + 21), 0u);
}
}  // namespace
}  // namespace morvel::lsm
