// The stored metadata records of chunked (V08) columnar segments: keys, the header rules, the
// schema and directory decoders with their checksums, the directory consistency rules, and the
// probe and record reads through the store.
#include "core/lsm/v08_segment_records.h"

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "common/endian.h"

namespace morvel {
namespace {

// The checksum is computed over the body as passed in and then appended as four little-endian
// bytes. A record that already carries one must lose those four bytes first, or the new checksum
// covers the old.
Bytes with_crc(Bytes body) {
  append_le<uint32_t>(body, crc32(body));
  return body;
}

std::string err(const ColumnarError& e) { return e.message(); }

// Fields not set here keep their defaults, so the result encodes to a header that passes the magic
// and version checks.
StreamingSegmentHeaderV08 header(uint64_t rows, uint16_t cols, uint32_t groups) {
  StreamingSegmentHeaderV08 h;
  h.row_count = rows;
  h.column_count = cols;
  h.row_group_count = groups;
  return h;
}

// One schema column: name, type (and width), nullable, optional attribute.
void add_column(Bytes& out, std::string_view name, uint32_t type, bool nullable = false) {
  append_le<uint64_t>(out, name.size());
  append(out, name);
  append_le<uint32_t>(out, type);
  // The width exists for type 5 alone, so the type decides where the nullable byte lies: "id" with
  // type 0 takes 8+2+4+1+1 = 16 bytes, "blob" with type 5 takes 8+4+4+2+1+1 = 20.
  if (type == 5) append_le<uint16_t>(out, 8);
  out.push_back(nullable ? 1 : 0);
  // Zero marks the optional attribute as absent, so nothing follows it.
  out.push_back(0);
}

TEST(V08Records, keys) {
  // 0x15, table 1 (u32), segment 2 (u64), part 0.
  EXPECT_EQ(to_hex(v08_header_key(1, 2)), "1501000000020000000000000000");
  // The byte 03 after the segment is the part. The third argument follows as a u32 and the fourth
  // as a u16, 20 bytes in all.
  EXPECT_EQ(to_hex(v08_chunk_key(1, 2, 3, 4)),
            "15"
            "01000000"
            "0200000000000000"
            "03"
            "03000000"
            "0400");
  // The legacy key has its own first byte and no part byte: 1+4+8 = 13 bytes.
  EXPECT_EQ(to_hex(legacy_v2_segment_key(1, 2)), "13010000000200000000000000");
  EXPECT_EQ(v08_directory_key(7, 9).size(), 14u);
}

TEST(V08Records, header_rules_in_order) {
  const Bytes good = header(10, 1, 1).encode();
  ASSERT_EQ(good.size(), 32u);
  // The limit is inclusive: a 32-byte record passes at 32 and is refused at 31.
  EXPECT_TRUE(decode_v08_header(good, 32));
  // The change is made before encoding, so the stored checksum covers it and decoding gets as far
  // as the rule under test. Editing encoded bytes, as for bad_crc, would end in a checksum
  // mismatch instead.
  auto damaged = [](auto change) {
    StreamingSegmentHeaderV08 h = header(10, 1, 1);
    change(h);
    return h.encode();
  };
  Bytes bad_crc = good;
  bad_crc[6] ^= 1;
  Bytes longer = good;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes record;
    uint64_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"over limit", good, 31, "invalid format: V08 header exceeds metadata limit"},
      {"33 bytes", longer, 64,
       "invalid format: invalid V08 header: Slice had bytes remaining after deserialization"},
      {"checksum", bad_crc, 64, "checksum mismatch"},
      {"magic", damaged([](auto& h) { h.magic[3] = '9'; }), 64,
       "invalid format: invalid V08 segment magic"},
      {"version", damaged([](auto& h) { h.format_version = 7; }), 64, ""},
      {"no columns", damaged([](auto& h) { h.column_count = 0; }), 64,
       "invalid format: V08 segment must declare at least one column"},
      {"empty with groups", damaged([](auto& h) { h.row_count = 0; }), 64,
       "invalid format: empty V08 segment must not declare row groups"},
      {"rows without groups", damaged([](auto& h) { h.row_group_count = 0; }), 64,
       "invalid format: non-empty V08 segment is missing row groups"},
  };
  for (const auto& c : cases) {
    auto r = decode_v08_header(c.record, c.limit);
    ASSERT_FALSE(r) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(err(r.error()), c.expected) << c.name;
    } else {
      // The version case is matched by the kind of its error, not by its text.
      EXPECT_TRUE(
          std::holds_alternative<ColumnarError::UnsupportedFormatVersion>(r.error().variant()));
    }
  }
  auto short_one = decode_v08_header(ByteView(good).first(31), 64);
  ASSERT_FALSE(short_one);
  EXPECT_TRUE(err(short_one.error()).starts_with("invalid format: invalid V08 header: "));
}

TEST(V08Records, schema_decoding_and_damage) {
  Bytes body;
  append_le<uint64_t>(body, 2);
  add_column(body, "id", 0);
  add_column(body, "blob", 5, true);  // Fixed carries its width
  const Bytes record = with_crc(body);
  auto s = decode_v08_schema(record);
  ASSERT_TRUE(s) << err(s.error());
  ASSERT_EQ(s->columns.size(), 2u);
  EXPECT_EQ(s->columns[1].logical_type.kind, ColumnLogicalKind::Fixed);
  EXPECT_EQ(s->columns[1].logical_type.fixed_width, 8u);
  EXPECT_TRUE(s->columns[1].nullable);
  EXPECT_EQ(s->checksum, load_le<uint32_t>(record.data() + record.size() - 4));

  Bytes bad_type;
  append_le<uint64_t>(bad_type, 1);
  add_column(bad_type, "x", 6);
  Bytes huge_count;
  // The largest possible count with no column behind it, under a valid checksum: the decoder has
  // to run out of input and return an error, whatever the count promises.
  append_le<uint64_t>(huge_count, UINT64_MAX);
  Bytes flipped = record;
  // Offset 16 follows the u64 column count and the u64 name length. The record still parses, with
  // "hd" for "id", so only the checksum can reveal the change.
  flipped[16] ^= 1;  // inside the first name
  Bytes trailing = body;
  // The extra byte goes in before sealing, so the checksum holds and the leftover byte is the only
  // defect.
  trailing.push_back(0);
  trailing = with_crc(trailing);
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, Bytes>>{
           {"type 6", with_crc(bad_type)},
           {"huge count", with_crc(huge_count)},
           {"truncated", Bytes(record.begin(), record.end() - 6)},
           {"trailing", trailing}}) {
    // The truncated record loses its checksum and the last two body bytes. It must be reported as
    // an invalid schema, not as a checksum mismatch, like the other cases here whose fields do not
    // parse.
    auto r = decode_v08_schema(bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(err(r.error()).starts_with("invalid format: invalid V08 schema: ")) << name;
  }
  auto crc = decode_v08_schema(flipped);
  ASSERT_FALSE(crc);
  EXPECT_TRUE(std::holds_alternative<ColumnarError::ChecksumMismatch>(crc.error().variant()));
  // Every truncation fails cleanly.
  for (size_t n = 0; n < record.size(); ++n)
    EXPECT_FALSE(decode_v08_schema(ByteView(record).first(n)));
}

// A directory of row groups (start, count) with one 10-byte chunk per column each.
Bytes directory(std::vector<std::pair<uint64_t, uint64_t>> groups, uint16_t columns,
                bool duplicate = false) {
  Bytes out;
  append_le<uint64_t>(out, groups.size());
  for (auto [start, count] : groups) {
    append_le<uint64_t>(out, start);
    append_le<uint64_t>(out, count);
    // The group totals must equal the sums over its chunks, 10 and 20 bytes each: with two columns
    // they are 20, 40 and 40.
    append_le<uint64_t>(out, 10u * columns);
    append_le<uint64_t>(out, 20u * columns);
    append_le<uint64_t>(out, 20u * columns);
    append_le<uint64_t>(out, columns);
    for (uint16_t c = 0; c < columns; ++c) {
      // A duplicate gives every chunk column 0 while the chunk count and totals stay right, so no
      // other rule is broken.
      append_le<uint16_t>(out, duplicate ? 0 : c);
      append_le<uint32_t>(out, 1);
      append_le<uint32_t>(out, 2);  // zstd, then its level
      append_le<uint32_t>(out, 3);
      append_le<uint64_t>(out, 10);
      append_le<uint64_t>(out, 20);
      append_le<uint32_t>(out, 0);
    }
  }
  return with_crc(out);
}

TEST(V08Records, directory_rules) {
  // Decoding comes first, and validation runs only on a directory that decoded. An error from
  // either step is returned as its text, so one comparison covers both.
  auto check = [](const StreamingSegmentHeaderV08& h, uint64_t cols, const Bytes& dir) {
    auto d = decode_v08_directory(dir);
    if (!d) return err(d.error());
    auto v = validate_v08_directory(h, cols, *d);
    return v ? std::string("ok") : err(v.error());
  };
  EXPECT_EQ(check(header(0, 1, 0), 1, directory({}, 1)), "ok");
  EXPECT_EQ(directory({}, 1).size(), 12u);  // eight zero bytes, then the checksum
  EXPECT_EQ(check(header(10, 2, 2), 2, directory({{0, 4}, {4, 6}}, 2)), "ok");
  EXPECT_EQ(check(header(10, 2, 2), 3, directory({{0, 4}, {4, 6}}, 2)),
            "invalid format: V08 schema column count differs from header");
  EXPECT_EQ(check(header(10, 2, 1), 2, directory({{0, 4}, {4, 6}}, 2)),
            "invalid format: V08 directory row group count differs from header");
  // The first group ends before row 4, so a start of 5 leaves a gap. The header says 11 rows to
  // match the last group's end, 5+6, which leaves the gap as the defect.
  EXPECT_EQ(check(header(11, 2, 2), 2, directory({{0, 4}, {5, 6}}, 2)),
            "invalid format: V08 row ranges must be contiguous and ordered");
  // The ranges still join up and cover all 10 rows; only the zero count is wrong.
  EXPECT_EQ(check(header(10, 2, 2), 2, directory({{0, 0}, {0, 10}}, 2)),
            "invalid format: V08 row group must not be empty");
  EXPECT_EQ(check(header(10, 2, 1), 2, directory({{0, 10}}, 2, /*duplicate=*/true)),
            "invalid format: V08 row group contains duplicate column chunks");
  EXPECT_EQ(check(header(12, 2, 2), 2, directory({{0, 4}, {4, 6}}, 2)),
            "invalid format: V08 directory row ranges differ from header row count");
  // Header and schema agree on three columns, but the group has chunks for columns 0 and 1 only.
  EXPECT_EQ(check(header(10, 3, 1), 3, directory({{0, 10}}, 2)),
            "invalid format: V08 row group is missing a schema column chunk");
  Bytes sizes = directory({{0, 10}}, 2);
  // Offset 24 follows the group count, start and row count, 8 bytes each. The total becomes 21
  // while the two chunks still add up to 20.
  sizes[24] += 1;  // the group's encoded bytes
  // Drops the old checksum so that with_crc seals the edited body alone.
  sizes.resize(sizes.size() - 4);
  EXPECT_EQ(check(header(10, 2, 1), 2, with_crc(sizes)),
            "invalid format: V08 row group sizes differ from chunk metadata");
}

TEST(V08Records, probe_and_reads_through_the_store) {
  KvStore store = KvStore::in_memory();
  V08RecordSource source(store);
  EXPECT_EQ(*probe_v08_segment_layout(store, 1, 2), V08SegmentLayout::Missing);
  {
    auto t = store.begin(TxnMode::ReadWrite);
    // The value is no real segment: the probe reports the legacy layout from the key's presence
    // without needing a readable record.
    ASSERT_TRUE(t.put(legacy_v2_segment_key(1, 2), to_bytes("old")));
    ASSERT_TRUE(t.commit());
  }
  EXPECT_EQ(*probe_v08_segment_layout(store, 1, 2), V08SegmentLayout::LegacyV2);
  {
    auto t = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(t.put(v08_header_key(1, 2), header(0, 1, 0).encode()));
    ASSERT_TRUE(t.commit());
  }
  // Both keys are now stored, and the V08 header takes precedence over the legacy record.
  EXPECT_EQ(*probe_v08_segment_layout(store, 1, 2), V08SegmentLayout::V08);
  EXPECT_EQ(source.read_v08_part0(1, 2)->size(), 32u);
  // Only part 0 was written, so reading part 1 must give a NotFound error, not an empty record.
  auto missing = source.read_v08_part1(1, 2);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<ColumnarError::NotFound>(missing.error().variant()));
  EXPECT_EQ(err(v08_compression_unavailable(FormatError::UnsupportedCompression{3})),
            "invalid format: V08 compression is unavailable: " +
                FormatError(FormatError::UnsupportedCompression{3}).message());
}

}  // namespace
}  // namespace morvel
