// Streams over chunked V08 segments in a key-value store. Nothing in the system writes such
// segments, so the fixtures come from a small writer here over the record codecs: header and
// keys from the record layer, chunks from the column encoders, schema and directory encoded
// in their documented layouts.
#include "dataframe/v08_scan/v08_segment_scan.h"

#include <arrow/api.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/zstd_codec.h"
#include "core/columnar/column_encoding.h"

namespace morvel::dataframe::v08_scan_tests {

using columnar::ColumnData;
using columnar::NullBitmap;

// ---- the test writer ---------------------------------------------------------------------

struct FixtureColumn {
  // Feeds one entry of the schema record. The width inside `type` counts for Fixed columns alone,
  // so the other kinds pass 0.
  std::string name;
  ColumnLogicalType type;
  bool nullable = false;
};

// One column's values for one row group, and how to store them. The fixtures fill the members by
// position, so their order matters: `{values, {}, 5}` means no bitmap, encoding id 5,
// uncompressed.
struct FixtureChunk {
  ColumnData values;
  // Absent means there is no bitmap at all, and write_segment then hands the encoder a null
  // pointer. That differs from a bitmap whose rows are all valid.
  std::optional<NullBitmap> nulls;
  uint32_t encoding = 0;  // the id stored; its encoder writes the bytes (plain when it has none)
  V08CompressionKind compression = V08CompressionKind::None;
};

// The records of one segment before they reach a store. Tests copy a good set and damage one part,
// so a checksum held here goes stale unless seal is called afterwards.
struct SegmentRecords {
  StreamingSegmentHeaderV08 header;
  Bytes schema;
  Bytes directory;
  // Keyed by (row group, column), in the order v08_chunk_key takes them. Leaving a pair out stores
  // a segment whose directory names a chunk that does not exist.
  std::map<std::pair<uint32_t, uint16_t>, Bytes> chunks;
};

// The checksum is computed before the append grows the buffer, so the four little-endian bytes at
// the end cover everything before them and not themselves. seal reads the same four bytes back.
Bytes with_crc(Bytes body) {
  append_le<uint32_t>(body, crc32(body));
  return body;
}

// Lays out a 64-bit count, the columns, then the checksum. For "a" Int64 and "bb" Fixed(16) that
// is 8 + (8+1+4+1+1) + (8+2+4+2+1+1) + 4 = 45 bytes.
Bytes encode_schema(const std::vector<FixtureColumn>& columns) {
  Bytes out;
  append_le<uint64_t>(out, columns.size());
  for (const auto& c : columns) {
    append_le<uint64_t>(out, c.name.size());
    append(out, c.name);
    append_le<uint32_t>(out, static_cast<uint32_t>(c.type.kind));
    // The width is present for Fixed alone, so a reader has to look at the kind before it knows
    // where the nullable byte lies.
    if (c.type.kind == ColumnLogicalKind::Fixed) append_le<uint16_t>(out, c.type.fixed_width);
    out.push_back(c.nullable ? 1 : 0);
    out.push_back(0);  // no attribute
  }
  return with_crc(std::move(out));
}

// A group takes 48 bytes of totals, then 30 bytes for an uncompressed chunk or 34 for a Zstd one.
// Three uncompressed chunks make 48 + 90 = 138 bytes.
void encode_group(Bytes& out, const V08RowGroup& g) {
  append_le<uint64_t>(out, g.row_start);
  append_le<uint64_t>(out, g.row_count);
  append_le<uint64_t>(out, g.encoded_bytes);
  append_le<uint64_t>(out, g.decoded_bytes);
  append_le<uint64_t>(out, g.arrow_upper_bound);
  append_le<uint64_t>(out, g.chunks.size());
  for (const V08ChunkEntry& e : g.chunks) {
    append_le<uint16_t>(out, e.column_index);
    append_le<uint32_t>(out, e.encoding);
    append_le<uint32_t>(out, static_cast<uint32_t>(e.compression));
    // The level exists in the layout for Zstd alone. write_segment sets it on uncompressed entries
    // too, and it is dropped here.
    if (e.compression == V08CompressionKind::Zstd) append_le<uint32_t>(out, e.zstd_level);
    append_le<uint64_t>(out, e.encoded_len);
    append_le<uint64_t>(out, e.decoded_len);
    append_le<uint32_t>(out, e.checksum);
  }
}

// With no groups this is a zero count and its checksum, 12 bytes, which is still a complete
// directory record.
Bytes encode_directory(const std::vector<V08RowGroup>& groups) {
  Bytes out;
  append_le<uint64_t>(out, groups.size());
  for (const auto& g : groups) encode_group(out, g);
  return with_crc(std::move(out));
}

// Re-signs the header over the current schema and directory records.
void seal(SegmentRecords& r) {
  // Takes the last four bytes of each record, so both must already have been through with_crc.
  // Call this after replacing either record; a test that wants a checksum mismatch changes the
  // header afterwards instead.
  r.header.schema_checksum = load_le<uint32_t>(r.schema.data() + r.schema.size() - 4);
  r.header.directory_checksum = load_le<uint32_t>(r.directory.data() + r.directory.size() - 4);
}

// `groups[g][c]` is column c of row group g.
SegmentRecords write_segment(const std::vector<FixtureColumn>& columns,
                             const std::vector<std::vector<FixtureChunk>>& groups,
                             std::vector<V08RowGroup>* directory_out = nullptr) {
  // Encodes each chunk, compresses it if asked, and collects the lengths and checksums into the
  // directory. The schema, directory and header come last because they depend on those totals.
  SegmentRecords r;
  std::vector<V08RowGroup> directory;
  // Running total that keeps the row ranges contiguous: groups of 3, 4 and 2 rows start at 0, 3
  // and 7, and the final 9 becomes the header's row count.
  uint64_t row = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    V08RowGroup group;
    group.row_start = row;
    // The first column decides the group's row count, so a group needs at least one column and its
    // columns must have equal lengths.
    group.row_count = columnar::column_size(groups[g][0].values);
    for (size_t c = 0; c < groups[g].size(); ++c) {
      const FixtureChunk& chunk = groups[g][c];
      const NullBitmap* nulls = chunk.nulls ? &*chunk.nulls : nullptr;
      // An id without an encoder gives a null pointer here; the plain bytes are then stored under
      // that id. The fixtures rely on this for id 5.
      const columnar::ColumnEncoder* encoder =
          columnar::encoder_for(static_cast<EncodingKind>(chunk.encoding));
      auto encoded = encoder != nullptr ? encoder->encode(chunk.values, nulls)
                                        : columnar::plain_encode(chunk.values, nulls);
      EXPECT_TRUE(encoded) << encoded.error().message();
      Bytes stored = *encoded;
      if (chunk.compression == V08CompressionKind::Zstd) stored = *zstd_compress(*encoded, 3);
      V08ChunkEntry e;
      e.column_index = static_cast<uint16_t>(c);
      e.encoding = chunk.encoding;
      e.compression = chunk.compression;
      e.zstd_level = 3;
      // The two lengths sit on either side of compression. The decoded length is the size of the
      // encoder's output, not of the raw values, and without compression the two are equal.
      e.encoded_len = stored.size();
      e.decoded_len = encoded->size();
      // Covers the bytes as stored, after compression, so a reader can verify a chunk before
      // decompressing it.
      e.checksum = crc32(stored);
      group.encoded_bytes += e.encoded_len;
      group.decoded_bytes += e.decoded_len;
      group.chunks.push_back(e);
      // The move comes last because the length and checksum above still read these bytes.
      r.chunks[{static_cast<uint32_t>(g), static_cast<uint16_t>(c)}] = std::move(stored);
    }
    // Room for the builders' padded buffers and offsets.
    group.arrow_upper_bound = group.decoded_bytes * 8 + 4096;
    row += group.row_count;
    directory.push_back(std::move(group));
  }
  r.header.row_count = row;
  r.header.column_count = static_cast<uint16_t>(columns.size());
  r.header.row_group_count = static_cast<uint32_t>(groups.size());
  r.schema = encode_schema(columns);
  r.directory = encode_directory(directory);
  // Needs both records in place, since it copies their trailing checksums into the header.
  seal(r);
  // Handed out after encoding, because the move empties the local copy. Tests edit this list,
  // encode it again and seal the result.
  if (directory_out) *directory_out = std::move(directory);
  return r;
}

// Commits one record in its own transaction. A failed ASSERT here returns from this helper but
// does not stop the calling test.
void put(const KvStore& store, Bytes key, Bytes value) {
  KvTransaction t = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put(std::move(key), std::move(value)));
  ASSERT_TRUE(t.commit());
}

// Writes the segment's records one by one. `header` replaces the encoded header with raw bytes,
// which lets a test store a header of the wrong length or with a broken checksum.
void store_segment(const KvStore& store, uint32_t table, uint64_t segment, const SegmentRecords& r,
                   std::optional<Bytes> header = std::nullopt) {
  put(store, v08_header_key(table, segment), header ? *header : r.header.encode());
  put(store, v08_schema_key(table, segment), r.schema);
  put(store, v08_directory_key(table, segment), r.directory);
  // Just the chunks in the map are written, so clearing it leaves a segment with valid metadata
  // and nothing to read.
  for (const auto& [at, bytes] : r.chunks) {
    put(store, v08_chunk_key(table, segment, at.first, at.second), bytes);
  }
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An empty string becomes a value of length zero, not a null; nullness comes from the bitmap
// alone.
columnar::BinaryValues binary_values(const std::vector<std::string>& items) {
  columnar::BinaryValues v;
  for (const auto& s : items) v.push_back(text(s));
  return v;
}

// True means valid. The flags pass through a plain bool array because std::vector<bool> is packed
// and cannot be viewed as a span of bool.
NullBitmap bitmap(std::initializer_list<bool> flags, std::optional<uint64_t> bits = {}) {
  std::vector<uint8_t> raw(flags.begin(), flags.end());
  std::unique_ptr<bool[]> b(new bool[raw.size()]);
  for (size_t i = 0; i < raw.size(); ++i) b[i] = raw[i] != 0;
  NullBitmap n = columnar::null_bitmap_from_bools(std::span<const bool>(b.get(), raw.size()));
  // Changes the covered row count and leaves the bytes alone, so eight flags with a count of 3
  // describe three rows.
  if (bits) n.bit_count = *bits;
  return n;
}

// Three row groups of (id Int64, x Float64 nullable, s Binary nullable): ids 0..8, the groups
// holding 3, 4 and 2 rows; chunk encodings and compressions vary by group.
const std::vector<FixtureColumn> kThreeColumns = {
    {"id", {ColumnLogicalKind::Int64, 0}, false},
    {"x", {ColumnLogicalKind::Float64, 0}, true},
    {"s", {ColumnLogicalKind::Binary, 0}, true},
};

// Row n holds id n and x = n / 2, so a misplaced row shows at once. Two slots are null over real
// values: x in row 1 and s in row 5.
std::vector<std::vector<FixtureChunk>> three_groups() {
  using Z = V08CompressionKind;
  return {
      {{columnar::Int64Values{0, 1, 2}, {}},
       {columnar::Float64Values{0.0, 0.5, 1.0}, bitmap({true, false, true})},
       {binary_values({"a", "bb", "ccc"}), {}}},
      {{columnar::Int64Values{3, 4, 5, 6}, {}, 5},
       {columnar::Float64Values{1.5, 2.0, 2.5, 3.0}, {}, 0, Z::Zstd},
       {binary_values({"d", "", "ff", "g"}), bitmap({true, true, false, true}), 5, Z::Zstd}},
      {{columnar::Int64Values{7, 8}, {}, 0, Z::Zstd},
       {columnar::Float64Values{3.5, 4.0}, {}},
       {binary_values({"h", "ii"}), {}}},
  };
}

// One batch in flight and 1 MiB in total. The first and last fields are the limits that appear in
// the resource errors, as "0/1" and as the byte bound.
const StreamLimits kRoomy{1, 8192, 1 << 20};

// Gives both kinds of open failure as text, so a test can compare one string whichever alternative
// the error holds.
std::string text_of(const SegmentScanError& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        // The choice is made at compile time because the alternatives offer different methods, and
        // the branch not taken must not be instantiated for the other type.
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, CoreError>) {
          return x.message();
        } else {
          return x.to_string();
        }
      },
      e);
}

template <class T>
std::string open_error(const Result<T, SegmentScanError>& r) {
  // A marker instead of reading an error that is not there, so an unexpected success shows up as
  // an ordinary string mismatch.
  return r ? std::string("(opened)") : text_of(r.error());
}

// This is a real pull: a batch that arrives is dropped on return and the source has moved on. The
// end of the source also reads "(no error)".
std::string pull_error(BatchSource& source) {
  auto r = source.next_batch();
  return r ? std::string("(no error)") : r.error().to_string();
}

// Commas part the columns and semicolons end the rows, as in "0,0,a;1,null,bb;". A null prints as
// "null" and an empty string as nothing, which keeps the two apart.
std::string rows_of(const arrow::RecordBatch& b) {
  std::string out;
  for (int64_t r = 0; r < b.num_rows(); ++r) {
    for (int c = 0; c < b.num_columns(); ++c) {
      auto s = b.column(c)->GetScalar(r);
      out += (c ? "," : "") + (s.ok() ? (*s)->ToString() : std::string("?"));
    }
    out += ";";
  }
  return out;
}

// Builds the full refusal text around a reason code, so the tests name just the code.
std::string unsupported(std::string_view reason) {
  return fmt::format("streaming unsupported for columnar_segment_scan: {}", reason);
}

// Opens the errors for damaged metadata and for damaged chunks alike.
const std::string kPrefix = "schema mismatch: V08 columnar segment error: ";

// ---- opening ------------------------------------------------------------------------------

TEST(V08SegmentScan, identifiers_parse_as_the_two_decimal_halves) {
  // The single stored segment is 12:34, so a case that opens must have parsed both halves to those
  // numbers.
  KvStore store = KvStore::in_memory();
  store_segment(store, 12, 34, write_segment(kThreeColumns, three_groups()));
  struct Case {
    std::string id;
    std::string expected;  // empty: opens
  };
  // Ends with an open quote; a case adds the offending identifier and the closing quote.
  const std::string fmt_error =
      "invalid format: invalid segment ID format: expected 'table_id:segment_id', got '";
  // The numeric cases sit at the type limits. 4294967296 is 2^32, one too many for a 32-bit table
  // id, and 18446744073709551616 is 2^64, one too many for the segment id. One less than that
  // parses, and then fails because no such segment is stored.
  const Case cases[] = {
      {"12:34", ""},
      {"+12:+34", ""},
      {"12:34:5", fmt_error + "12:34:5'"},
      {"1234", fmt_error + "1234'"},
      {"", fmt_error + "'"},
      {":5", "invalid format: invalid table_id in segment ID: ''"},
      {"12:", "invalid format: invalid segment_id in segment ID: ''"},
      {"-1:5", "invalid format: invalid table_id in segment ID: '-1'"},
      {"+:5", "invalid format: invalid table_id in segment ID: '+'"},
      {"4294967296:5", "invalid format: invalid table_id in segment ID: '4294967296'"},
      {" 1:5", "invalid format: invalid table_id in segment ID: ' 1'"},
      {"1:18446744073709551616",
       "invalid format: invalid segment_id in segment ID: '18446744073709551616'"},
      {"1:18446744073709551615", unsupported("v08_segment_not_found")},
  };
  for (const auto& c : cases) {
    auto r = open_columnar_segment_scan(store, false, c.id, kRoomy);
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.id << ": " << open_error(r);
    } else {
      EXPECT_EQ(open_error(r), c.expected) << c.id;
      // A malformed identifier must arrive as the CoreError alternative. The check on `r` guards
      // the access to the error, since the EXPECT above does not stop the test.
      if (!r && c.expected.starts_with("invalid format")) {
        EXPECT_TRUE(std::holds_alternative<CoreError>(r.error())) << c.id;
      }
    }
  }
}

TEST(V08SegmentScan, refuses_what_cannot_be_streamed) {
  KvStore store = KvStore::in_memory();
  const SegmentRecords good = write_segment(kThreeColumns, three_groups());
  store_segment(store, 1, 1, good);
  // A record under the older key is enough to get the layout reason instead of "not found". Its
  // content is plain text, so the answer cannot depend on decoding it.
  put(store, legacy_v2_segment_key(1, 2), text("older layout"));
  store_segment(store, 1, 3, good);
  {
    // Leaves 1:3 with a header and a schema but no directory. That must read as not found, the
    // same answer as for 1:9, where nothing is stored.
    KvTransaction t = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(t.delete_key(v08_directory_key(1, 3)));
    ASSERT_TRUE(t.commit());
  }
  // An in-memory database refuses any identifier, stored or not, before reading the store.
  EXPECT_EQ(open_error(open_columnar_segment_scan(store, true, "1:1", kRoomy)),
            unsupported("requires_v08_chunked_layout"));
  // The same answer for an identifier that is not stored shows that the in-memory flag is tested
  // before any lookup.
  EXPECT_EQ(open_error(open_columnar_segment_scan(store, true, "9:9", kRoomy)),
            unsupported("requires_v08_chunked_layout"));
  EXPECT_EQ(open_error(open_columnar_segment_scan(store, false, "1:2", kRoomy)),
            unsupported("requires_v08_chunked_layout"));
  EXPECT_EQ(open_error(open_columnar_segment_scan(store, false, "1:9", kRoomy)),
            unsupported("v08_segment_not_found"));
  EXPECT_EQ(open_error(open_columnar_segment_scan(store, false, "1:3", kRoomy)),
            unsupported("v08_segment_not_found"));

  EXPECT_EQ(V08SegmentSource::kind(), "columnar_segment");
  const auto& caps = V08SegmentSource::capabilities();
  // Must stop the test on failure, because the lines below index three entries.
  ASSERT_EQ(caps.size(), 3u);
  EXPECT_EQ(caps[0].code, "stable_row_group_order");
  EXPECT_EQ(caps[1].code, "requires_v08_chunked_layout");
  EXPECT_EQ(caps[2].code, "row_group_must_fit_resource_bound");
  for (const auto& c : caps) EXPECT_EQ(c.scan_source_kind, 3);
}

TEST(V08SegmentScan, damaged_metadata_is_reported_in_order) {
  const SegmentRecords good = write_segment(kThreeColumns, three_groups());
  // Changes a copy of the good header and encodes it again. The checksum matches the changed
  // fields, so the check under test is reached instead of a checksum failure.
  auto header_with = [&](auto change) {
    StreamingSegmentHeaderV08 h = good.header;
    change(h);
    return h.encode();
  };
  Bytes bad_magic_and_crc = header_with([](auto& h) { h.magic[0] = 'X'; });
  // Byte 28 begins the last four of the 32 header bytes, where the checksum lies. Flipping it
  // after encoding leaves two faults in one record, and the expected error shows which is looked
  // for first.
  bad_magic_and_crc[28] ^= 0xFF;
  Bytes longer = good.header.encode();
  longer.push_back(0);
  SegmentRecords bad_schema_sum = good;
  // Changes the header's copy and leaves the record intact. The header is encoded when it is
  // stored, so its own checksum still holds and the failure comes from comparing it with the
  // schema.
  bad_schema_sum.header.schema_checksum ^= 1;
  SegmentRecords bad_dir_sum = good;
  bad_dir_sum.header.directory_checksum ^= 1;
  SegmentRecords one_column = good;
  // The header now claims two columns while the schema record lists three.
  one_column.header.column_count = 2;
  SegmentRecords bad_order = good;
  {
    std::vector<V08RowGroup> dir;
    // Called for the directory alone; the returned records are not needed.
    write_segment(kThreeColumns, three_groups(), &dir);
    // Group 1 now starts at row 4 although group 0 ends after row 2, which leaves a gap. Encoding
    // and sealing again keep the checksums right, so the row check is what fails.
    dir[1].row_start += 1;
    bad_order.directory = encode_directory(dir);
    seal(bad_order);
  }
  struct Case {
    const char* name;
    SegmentRecords records;
    std::optional<Bytes> header;
    uint64_t limit;
    std::string expected;
  };
  // The limits pick the record that fails: 31 is one below the 32-byte header, while 40 admits the
  // header but not the 58-byte schema.
  const Case cases[] = {
      {"limit 0",
       good,
       {},
       0,
       kPrefix + "invalid format: V08 metadata limit must be greater than zero"},
      {"limit 31", good, {}, 31, kPrefix + "invalid format: V08 header exceeds metadata limit"},
      {"33-byte header", good, longer, 4096,
       kPrefix + "invalid format: invalid V08 header: Slice had bytes remaining after "
                 "deserialization"},
      {"checksum before magic", good, bad_magic_and_crc, 4096, kPrefix + "checksum mismatch"},
      {"magic", good, header_with([](auto& h) { h.magic[0] = 'X'; }), 4096,
       kPrefix + "invalid format: invalid V08 segment magic"},
      {"version 7", good, header_with([](auto& h) { h.format_version = 7; }), 4096,
       "schema mismatch: V08 columnar segment error: unsupported format version: found=7, "
       "expected=8"},
      {"schema over limit",
       good,
       {},
       40,
       kPrefix + "invalid format: V08 schema exceeds metadata limit"},
      {"schema checksum", bad_schema_sum, {}, 4096, kPrefix + "checksum mismatch"},
      {"directory checksum", bad_dir_sum, {}, 4096, kPrefix + "checksum mismatch"},
      {"column count",
       one_column,
       {},
       4096,
       kPrefix + "invalid format: V08 schema column count differs from header"},
      {"row ranges",
       bad_order,
       {},
       4096,
       kPrefix + "invalid format: V08 row ranges must be contiguous and ordered"},
  };
  // A new store for each case keeps the records of one from being read in the next.
  for (const auto& c : cases) {
    KvStore store = KvStore::in_memory();
    store_segment(store, 5, 6, c.records, c.header);
    const V08SegmentSource source{store, 5, 6};
    auto r = read_v08_segment_directory(source, c.limit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.expected) << c.name;
  }
  // A record of exactly the limit is read; 31 header bytes fail on their end of input.
  KvStore store = KvStore::in_memory();
  const Bytes full = good.header.encode();
  store_segment(store, 5, 6, good, Bytes(full.begin(), full.begin() + 31));
  auto short_header = read_v08_segment_directory(V08SegmentSource{store, 5, 6}, 4096);
  ASSERT_FALSE(short_header);
  EXPECT_TRUE(short_header.error().to_string().starts_with(
      kPrefix + "invalid format: invalid V08 header: unexpected end of input"));
  KvStore exact = KvStore::in_memory();
  store_segment(exact, 5, 6, good);
  // The limit applies to each record by itself. The sizes are 32, 58 and 438 bytes, so 438 is
  // enough although the three add up to 528, and 437 fails on the directory.
  const uint64_t largest = std::max<uint64_t>({32, good.schema.size(), good.directory.size()});
  EXPECT_TRUE(read_v08_segment_directory(V08SegmentSource{exact, 5, 6}, largest));
  EXPECT_FALSE(read_v08_segment_directory(V08SegmentSource{exact, 5, 6}, largest - 1));
}

TEST(V08SegmentScan, cursor_metadata_footprint_and_schema) {
  // Two columns named "a" and "bb", one row group of two chunks.
  const std::vector<FixtureColumn> cols = {{"a", {ColumnLogicalKind::Int64, 0}, false},
                                           {"bb", {ColumnLogicalKind::Fixed, 16}, true}};
  columnar::FixedValues fixed({Bytes(16, 7)}, 16);
  KvStore store = KvStore::in_memory();
  store_segment(store, 1, 1, write_segment(cols, {{{columnar::Int64Values{1}, {}}, {fixed, {}}}}));
  auto cursor = read_v08_segment_directory(V08SegmentSource{store, 1, 1}, 4096);
  ASSERT_TRUE(cursor) << cursor.error().to_string();
  // The footprint is an estimate, not the size of the records: 128 + (128+1) + (128+2) + 256 + 128
  // for the cursor and its columns, plus 160 + 2 * 128 for the one row group, gives 1187.
  EXPECT_EQ((*cursor)->metadata_bytes(), 1187u);
  const auto schema = (*cursor)->schema();
  ASSERT_EQ(schema->num_fields(), 2);
  EXPECT_TRUE(schema->field(1)->type()->Equals(arrow::fixed_size_binary(16)));
  EXPECT_TRUE(schema->field(1)->nullable());
  EXPECT_FALSE(schema->field(0)->nullable());
  // The zero attribute byte that encode_schema writes must come back as no metadata, not as an
  // empty set.
  EXPECT_EQ(schema->field(1)->metadata(), nullptr);
  auto plan = (*cursor)->peek_row_group();
  ASSERT_TRUE(plan && *plan);
  EXPECT_EQ((*cursor)->next_row_group(), 0u);  // peeking does not move
  // Finishing early gives up the row group that is still unread. The calls below succeed and
  // return nothing, so a finished cursor looks like an exhausted one.
  ASSERT_TRUE((*cursor)->finish());
  EXPECT_FALSE(*(*cursor)->peek_row_group());
  EXPECT_FALSE(*(*cursor)->next_batch());

  // A budget that holds the three records but not the footprint fails in scope source.
  auto small = open_columnar_segment_scan(store, false, "1:1", StreamLimits{1, 8192, 1000});
  // The records take 32 + 45 + 120 = 197 bytes and fit in 1000, while the 1187-byte footprint does
  // not. No batch has been asked for yet, hence 0/1.
  EXPECT_EQ(open_error(small),
            "resource limit exceeded in source: requested total 1187 bytes exceeds 1000 bytes "
            "\\\n         (in-flight batches 0/1)");
}

// ---- streaming ----------------------------------------------------------------------------

TEST(V08SegmentScan, three_row_groups_stream_as_three_batches_in_order) {
  KvStore store = KvStore::in_memory();
  store_segment(store, 3, 7, write_segment(kThreeColumns, three_groups()));
  auto stream = open_columnar_segment_scan(store, false, "3:7", kRoomy);
  ASSERT_TRUE(stream) << open_error(stream);
  std::vector<std::string> got;
  std::vector<int64_t> heights;
  // The frame lives inside the loop body, so it is gone before the next pull. kRoomy admits one
  // batch in flight, and a frame kept across iterations would use it up.
  while (true) {
    auto frame = stream->next_batch();
    ASSERT_TRUE(frame) << frame.error().to_string();
    if (!*frame) break;
    ASSERT_EQ((*frame)->batches.size(), 1u);
    const auto& b = *(*frame)->batches[0];
    EXPECT_TRUE(b.schema()->Equals(*stream->schema()));
    heights.push_back(b.num_rows());
    got.push_back(rows_of(b));
  }
  EXPECT_EQ(heights, (std::vector<int64_t>{3, 4, 2}));
  // Row 4 shows an empty string as nothing before the semicolon, and row 5 shows a null as "null".
  // The 2.0 in row 4 prints as 2.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "0,0,a;1,null,bb;2,1,ccc;",
                     "3,1.5,d;4,2,;5,2.5,null;6,3,g;",
                     "7,3.5,h;8,4,ii;",
                 }));
  EXPECT_EQ(stream->terminal().state, FrameStreamTerminal::kExhausted);
  // Zero while the stream still exists: at the end the metadata footprint has been given back too,
  // not just the batches.
  EXPECT_EQ(stream->budget().usage(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(V08SegmentScan, never_holds_two_batches_and_reserves_before_reading) {
  KvStore store = KvStore::in_memory();
  std::vector<V08RowGroup> dir;
  store_segment(store, 1, 1, write_segment(kThreeColumns, three_groups(), &dir));
  {
    auto opened = open_v08_segment_source(store, false, "1:1", kRoomy);
    ASSERT_TRUE(opened) << open_error(opened);
    auto first = opened->source->next_batch();
    ASSERT_TRUE(first && *first);
    // The first batch is still held: a second pull needs a second in-flight batch.
    EXPECT_TRUE(pull_error(*opened->source).starts_with("resource limit exceeded in decode:"));
    (*first)->reservation.release();
    // Releasing the reservation frees the one slot even though the first batch object still
    // exists.
    auto second = opened->source->next_batch();
    ASSERT_TRUE(second && *second) << (second ? "" : second.error().to_string());
    // Four rows is the second group, so the refused pull did not skip it.
    EXPECT_EQ((*second)->batch->num_rows(), 4);
  }
  {
    // The limit holds the footprint but not the first row group: the first pull fails before
    // any chunk is read (the chunks are gone, and that is not what is reported).
    const uint64_t footprint =
        128 + (128 + 2) + (128 + 1) + (128 + 1) + 256 + 128 + 3 * (160 + 3 * 128);
    // A pull reserves the decoded bytes and the Arrow bound together. The footprint above comes to
    // 2532 bytes for these three columns and three groups, and the limit below is one byte short
    // of the sum of both.
    const uint64_t first = dir[0].decoded_bytes + dir[0].arrow_upper_bound;
    KvStore bare = KvStore::in_memory();
    SegmentRecords no_chunks = write_segment(kThreeColumns, three_groups());
    no_chunks.chunks.clear();
    store_segment(bare, 1, 1, no_chunks);
    auto opened =
        open_v08_segment_source(bare, false, "1:1", StreamLimits{1, 8192, footprint + first - 1});
    ASSERT_TRUE(opened) << open_error(opened);
    // The slot count, 1/1, is within its limit; the single missing byte is what refuses the pull.
    EXPECT_EQ(pull_error(*opened->source),
              fmt::format("resource limit exceeded in decode: requested total {} bytes exceeds {} "
                          "bytes \\\n         (in-flight batches 1/1)",
                          footprint + first, footprint + first - 1));
    // The same store with enough budget gets as far as reading, and now the missing chunk is
    // reported.
    auto roomy = open_v08_segment_source(bare, false, "1:1", kRoomy);
    ASSERT_TRUE(roomy);
    EXPECT_EQ(pull_error(*roomy->source), unsupported("v08_segment_not_found"));
  }
}

TEST(V08SegmentScan, empty_segment_is_exhausted_with_its_schema) {
  KvStore store = KvStore::in_memory();
  // No row groups gives a header with zero rows and a 12-byte directory. Opening must still
  // succeed and give the three fields.
  store_segment(store, 2, 2, write_segment(kThreeColumns, {}));
  auto stream = open_columnar_segment_scan(store, false, "2:2", kRoomy);
  ASSERT_TRUE(stream) << open_error(stream);
  EXPECT_EQ(stream->schema()->num_fields(), 3);
  auto frame = stream->next_batch();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(*frame);
  EXPECT_EQ(stream->terminal().state, FrameStreamTerminal::kExhausted);
}

TEST(V08SegmentScan, damaged_chunks_fail_the_batch) {
  const std::vector<FixtureColumn> one = {{"v", {ColumnLogicalKind::Int64, 0}, true}};
  // One row group with one column, so a test can reach the single chunk through the first entry of
  // each container.
  auto chunk = [](V08CompressionKind k = V08CompressionKind::None) {
    return std::vector<std::vector<FixtureChunk>>{
        {{columnar::Int64Values{1, 2, 3, 4, 5}, {}, 0, k}}};
  };
  auto base = [&] { return write_segment(one, chunk()); };
  // A chunk entry (and its record) changed, re-signed into the directory and the header.
  auto edit = [&](V08CompressionKind k, auto change) {
    std::vector<V08RowGroup> dir;
    SegmentRecords r = write_segment(one, chunk(k), &dir);
    change(dir[0].chunks[0], r.chunks.begin()->second);
    // The group holds one chunk, so its totals are that chunk's lengths. Copying them keeps the
    // directory consistent with itself, so opening succeeds and the fault shows at the pull.
    dir[0].encoded_bytes = dir[0].chunks[0].encoded_len;
    dir[0].decoded_bytes = dir[0].chunks[0].decoded_len;
    r.directory = encode_directory(dir);
    seal(r);
    return r;
  };
  using K = V08CompressionKind;
  SegmentRecords lz4 = edit(K::None, [](V08ChunkEntry& e, Bytes&) { e.compression = K::Lz4; });
  SegmentRecords short_record = base();
  // The directory still states the old length, so the length comparison fails.
  short_record.chunks.begin()->second.pop_back();
  SegmentRecords flipped = base();
  // The length stays the same, so the checksum is the check that catches this.
  flipped.chunks.begin()->second[3] ^= 1;
  // The stored bytes and their checksum remain valid. The mismatch appears after decompression,
  // where the output is one byte longer than stated.
  SegmentRecords zstd_longer = edit(K::Zstd, [](V08ChunkEntry& e, Bytes&) { e.decoded_len -= 1; });
  SegmentRecords zstd_garbage = edit(K::Zstd, [](V08ChunkEntry& e, Bytes& b) {
    // Leaves the first four bytes, the zstd frame's magic number, and scrambles the rest. The
    // checksum is then computed again, so the chunk passes that check and fails inside the
    // decompressor.
    for (size_t i = 4; i < b.size(); ++i) b[i] ^= 0x5A;
    e.checksum = crc32(b);
  });
  SegmentRecords plain_shorter =
      edit(K::None, [](V08ChunkEntry& e, Bytes&) { e.decoded_len += 1; });
  // The bytes remain those of encoding 0 under another id. It stays out of the table below because
  // just the start of its message is compared.
  SegmentRecords bad_encoding = edit(K::None, [](V08ChunkEntry& e, Bytes&) { e.encoding = 7; });
  struct Case {
    const char* name;
    SegmentRecords records;
    std::string expected;
  };
  const Case cases[] = {
      {"lz4", lz4,
       "schema mismatch: V08 columnar segment error: invalid format: V08 compression is "
       "unavailable: Compression algorithm 3 is not supported in this build"},
      {"short record", short_record,
       kPrefix + "invalid format: V08 chunk length differs from directory"},
      {"flipped byte", flipped, kPrefix + "checksum mismatch"},
      {"zstd one byte longer", zstd_longer,
       kPrefix + "invalid format: V08 decoded chunk length differs from directory"},
      {"zstd garbage", zstd_garbage,
       kPrefix + "invalid format: V08 chunk decompression failed: Decompression failed for "
                 "algorithm 2"},
      {"plain shorter than stated", plain_shorter,
       kPrefix + "invalid format: V08 decoded chunk length differs from directory"},
  };
  for (const auto& c : cases) {
    KvStore store = KvStore::in_memory();
    store_segment(store, 1, 1, c.records);
    auto opened = open_v08_segment_source(store, false, "1:1", kRoomy);
    // Opening has to work in each case: header, schema and directory are consistent, and chunks
    // are not read until the pull.
    ASSERT_TRUE(opened) << c.name << ": " << open_error(opened);
    EXPECT_EQ(pull_error(*opened->source), c.expected) << c.name;
  }
  // A chunk decoded by another encoding's decoder fails in that decoder.
  KvStore store = KvStore::in_memory();
  store_segment(store, 1, 1, bad_encoding);
  auto opened = open_v08_segment_source(store, false, "1:1", kRoomy);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(pull_error(*opened->source).starts_with(kPrefix)) << pull_error(*opened->source);
}

TEST(V08SegmentScan, validity_and_arrow_assembly) {
  // A bitmap covering 3 of 5 rows leaves the last two null whatever its bytes say.
  NullBitmap partial = bitmap({true, false, true, true, true, true, true, true}, 3);
  auto ints = v08_column_to_arrow({columnar::Int64Values{1, 2, 3, 4, 5}, partial});
  ASSERT_TRUE(ints);
  EXPECT_EQ((*ints)->length(), 5);
  const auto& got = static_cast<const arrow::Int64Array&>(**ints);
  // Row 1 is null by its flag. Rows 3 and 4 are null although their flags say true, because the
  // count of 3 ends before them.
  const bool valid[] = {true, false, true, false, false};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got.IsValid(i), valid[i]) << i;
    if (valid[i]) {
      EXPECT_EQ(got.Value(i), i + 1);
    }
  }
  // A null fixed-width slot holds zero bytes.
  columnar::FixedValues four({text("abcd"), text("wxyz")}, 4);
  auto fixed = v08_column_to_arrow({four, bitmap({false, true})});
  ASSERT_TRUE(fixed) << fixed.error().to_string();
  const auto& fsb = static_cast<const arrow::FixedSizeBinaryArray&>(**fixed);
  EXPECT_TRUE(fsb.IsNull(0));
  // The slot held "abcd" on the way in, so the zeros show that bytes beneath a null are not
  // carried over.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fsb.GetValue(0)), 4), std::string(4, '\0'));
  EXPECT_EQ(fsb.GetString(1), "wxyz");

  // Segment-level: a non-nullable column holding a null fails at assembly.
  const std::vector<FixtureColumn> strict = {{"v", {ColumnLogicalKind::Int64, 0}, false}};
  KvStore store = KvStore::in_memory();
  store_segment(store, 1, 1,
                write_segment(strict, {{{columnar::Int64Values{1, 2}, bitmap({true, false})}}}));
  auto opened = open_v08_segment_source(store, false, "1:1", kRoomy);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(pull_error(*opened->source).starts_with("arrow error: Invalid argument error:"))
      << pull_error(*opened->source);
  // The stream records the failure with its stable kind and keeps reporting it.
  auto stream = open_columnar_segment_scan(store, false, "1:1", kRoomy);
  ASSERT_TRUE(stream);
  ASSERT_FALSE(stream->next_batch());
  // The terminal state keeps a fixed code apart from the message text. The pull after it must fail
  // again and not look like a normal end.
  EXPECT_EQ(stream->terminal().code, "decode_error");
  EXPECT_FALSE(stream->next_batch());
}

// ---- a property: random segments read back as written ------------------------------------

// Row `r` of `array` equals slot `r` of `values` (validity from `nulls`).
void expect_column(const arrow::Array& array, const ColumnData& values,
                   const std::optional<NullBitmap>& nulls, const std::string& where) {
  ASSERT_EQ(static_cast<size_t>(array.length()), columnar::column_size(values)) << where;
  for (int64_t r = 0; r < array.length(); ++r) {
    // No bitmap means that each row is valid.
    const bool valid = !nulls || nulls->is_valid(static_cast<uint64_t>(r));
    ASSERT_EQ(array.IsValid(r), valid) << where << " row " << r;
    // What lies under a null is not part of the contract, so it is not compared.
    if (!valid) continue;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The static casts below trust that the array's type matches the alternative held in
          // `values`, so callers must pass the two sides of the same column.
          if constexpr (std::is_same_v<T, columnar::Int64Values>) {
            EXPECT_EQ(static_cast<const arrow::Int64Array&>(array).Value(r), v[r]) << where;
          } else if constexpr (std::is_same_v<T, columnar::Float64Values>) {
            EXPECT_EQ(static_cast<const arrow::DoubleArray&>(array).Value(r), v[r]) << where;
          } else if constexpr (std::is_same_v<T, columnar::Float32Values>) {
            EXPECT_EQ(static_cast<const arrow::FloatArray&>(array).Value(r), v[r]) << where;
          } else if constexpr (std::is_same_v<T, columnar::BoolValues>) {
            // The fixture holds booleans as integers, so they are turned into bool before
            // comparing.
            EXPECT_EQ(static_cast<const arrow::BooleanArray&>(array).Value(r), v[r] != 0) << where;
          } else if constexpr (std::is_same_v<T, columnar::BinaryValues>) {
            ByteView want = v[r];
            EXPECT_EQ(static_cast<const arrow::BinaryArray&>(array).GetView(r),
                      std::string_view(reinterpret_cast<const char*>(want.data()), want.size()))
                << where;
          } else {
            ByteView want = v[r];
            EXPECT_EQ(static_cast<const arrow::FixedSizeBinaryArray&>(array).GetView(r),
                      std::string_view(reinterpret_cast<const char*>(want.data()), want.size()))
                << where;
          }
        },
        values);
  }
}

TEST(V08SegmentScan, random_segments_read_back_as_written) {
  // The fixed seed makes each run draw the same segments, so a failing round can be repeated.
  std::mt19937_64 rng(20261218);
  // Gives 0 to n - 1; n must not be zero.
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  const ColumnLogicalType kinds[] = {
      {ColumnLogicalKind::Int64, 0},   {ColumnLogicalKind::Float32, 0},
      {ColumnLogicalKind::Float64, 0}, {ColumnLogicalKind::Bool, 0},
      {ColumnLogicalKind::Binary, 0},  {ColumnLogicalKind::Fixed, 3}};
  std::set<uint32_t> encodings_used;
  for (int round = 0; round < 40; ++round) {
    std::vector<FixtureColumn> columns;
    const uint64_t width = 1 + pick(5);
    for (uint64_t c = 0; c < width; ++c) {
      // Columns are declared nullable because a random bitmap may hold nulls, and a null in a
      // non-nullable column fails at assembly.
      columns.push_back({"c" + std::to_string(c), kinds[pick(6)], true});
    }
    std::vector<std::vector<FixtureChunk>> groups(pick(4));  // 0 to 3 row groups
    for (auto& group : groups) {
      // Drawn once per group, outside the column loop, because the columns of a group must have
      // the same number of rows.
      const size_t rows = 1 + pick(60);
      for (const FixtureColumn& col : columns) {
        std::unique_ptr<bool[]> flags(new bool[rows]);
        // Some columns repeat few values, so that dictionary and run-length chunks are real.
        const uint64_t spread = pick(2) ? 3 : 1000000;
        ColumnData values;
        switch (col.type.kind) {
          case ColumnLogicalKind::Int64: {
            columnar::Int64Values v;
            // Subtracting 5 brings in negative numbers: with a spread of 3 the values are -5, -4
            // and -3.
            for (size_t r = 0; r < rows; ++r) v.push_back(static_cast<int64_t>(pick(spread)) - 5);
            values = v;
            break;
          }
          case ColumnLogicalKind::Float32: {
            columnar::Float32Values v;
            // Quarters of numbers below a million fit a float's 24-bit significand exactly, so
            // comparing with == is sound later.
            for (size_t r = 0; r < rows; ++r) v.push_back(static_cast<float>(pick(spread)) / 4);
            values = v;
            break;
          }
          case ColumnLogicalKind::Float64: {
            columnar::Float64Values v;
            for (size_t r = 0; r < rows; ++r) v.push_back(static_cast<double>(pick(spread)) / 8);
            values = v;
            break;
          }
          case ColumnLogicalKind::Bool: {
            columnar::BoolValues v;
            for (size_t r = 0; r < rows; ++r) v.push_back(pick(2));
            values = v;
            break;
          }
          case ColumnLogicalKind::Binary: {
            columnar::BinaryValues v;
            for (size_t r = 0; r < rows; ++r) {
              // Zero to three trailing x's vary the length, so values such as "k2" and "k2xx"
              // share a prefix but not a size.
              v.push_back(text("k" + std::to_string(pick(spread)) + std::string(pick(4), 'x')));
            }
            values = v;
            break;
          }
          case ColumnLogicalKind::Fixed: {
            columnar::FixedValues v(3);
            for (size_t r = 0; r < rows; ++r) {
              const uint64_t x = pick(spread);
              // The spread is at most 1000000, below 2^24, so three bytes hold the number without
              // loss.
              v.push_back(Bytes{uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16)});
            }
            values = v;
            break;
          }
        }
        // About three rows in four are valid. The flags are drawn even when the coin toss below
        // leaves the bitmap out.
        for (size_t r = 0; r < rows; ++r) flags[r] = pick(4) != 0;
        std::optional<NullBitmap> nulls;
        if (pick(2))
          nulls = columnar::null_bitmap_from_bools(std::span<const bool>(flags.get(), rows));
        // The first encoding (in a random order) whose encoder takes these values.
        uint32_t encoding = 0;
        // Ten draws; if none finds a willing encoder, the encoding stays 0.
        for (uint32_t tries = 0; tries < 10; ++tries) {
          const uint32_t id = static_cast<uint32_t>(pick(10));
          const columnar::ColumnEncoder* e = columnar::encoder_for(static_cast<EncodingKind>(id));
          if (e == nullptr) {
            // Id 5 has no encoder but can be read, so it is accepted and write_segment stores
            // plain bytes under it. Other ids without an encoder are skipped.
            if (id == 5) encoding = 5;  // read as plain
            if (id == 5) break;
            continue;
          }
          // A trial run whose output is dropped; write_segment encodes the same values again under
          // the chosen id.
          if (e->encode(values, nulls ? &*nulls : nullptr)) {
            encoding = id;
            break;
          }
        }
        encodings_used.insert(encoding);
        const auto compression = pick(2) ? V08CompressionKind::Zstd : V08CompressionKind::None;
        // The moves must follow the trials above, which still read the values and the bitmap.
        group.push_back({std::move(values), std::move(nulls), encoding, compression});
      }
    }
    KvStore store = KvStore::in_memory();
    store_segment(store, 4, static_cast<uint64_t>(round), write_segment(columns, groups));
    auto stream = open_columnar_segment_scan(store, false, fmt::format("4:{}", round), kRoomy);
    ASSERT_TRUE(stream) << round << ": " << open_error(stream);
    // A round that drew no groups skips this loop and checks the end of the stream at once.
    for (size_t g = 0; g < groups.size(); ++g) {
      auto frame = stream->next_batch();
      ASSERT_TRUE(frame && *frame)
          << round << " group " << g << ": " << (frame ? "end" : frame.error().to_string());
      // Refers into the frame, so it is valid until the end of this iteration.
      const arrow::RecordBatch& b = *(*frame)->batches[0];
      ASSERT_EQ(b.num_columns(), static_cast<int>(columns.size()));
      for (size_t c = 0; c < columns.size(); ++c) {
        expect_column(*b.column(static_cast<int>(c)), groups[g][c].values, groups[g][c].nulls,
                      fmt::format("round {} group {} column {} encoding {}", round, g, c,
                                  groups[g][c].encoding));
      }
    }
    // One pull beyond the last group must succeed and be empty, which rules out extra batches.
    auto end = stream->next_batch();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << round;
  }
  // The rounds went through most decoders, not only the plain one.
  EXPECT_GE(encodings_used.size(), 6u) << fmt::format("{}", fmt::join(encodings_used, ","));
}

}  // namespace morvel::dataframe::v08_scan_tests
