/*
 * Builds the keys of a segment's V08 records, reads those records from a KvStore, decodes them and
 * checks that they agree. A segment is spread over a header, a schema, a directory and chunk
 * records, whose keys share a prefix and differ in the part byte. Schema and directory go through
 * decode_checked, which runs a body decoder over a RecordReader and then verifies the checksum
 * behind it; the fixed-size header is decoded by offset. validate_v08_directory needs the decoded
 * header and a column count, so it runs after the decoders. Failures come back as ColumnarError
 * values.
 */
#include "core/lsm/v08_segment_records.h"

#include <fmt/format.h>

#include <cstring>
#include <set>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/utf8.h"

namespace morvel {
namespace {

ColumnarError invalid(std::string message) {
  return ColumnarError::InvalidFormat{std::move(message)};
}

// Lays out tag, table id, segment id and part in 1 + 4 + 8 + 1 = 14 bytes. The ids are
// little-endian, so bytewise order is not numeric order: table 256 (00 01 00 00) sorts before
// table 1 (01 00 00 00).
Bytes segment_key(uint32_t table_id, uint64_t segment_id, uint8_t part) {
  Bytes k;
  // Room for the longest key, the chunk key, which appends 4 + 2 bytes to these 14.
  k.reserve(20);
  k.push_back(0x15);
  append_le<uint32_t>(k, table_id);
  append_le<uint64_t>(k, segment_id);
  k.push_back(part);
  return k;
}

// Decoding of the fixed-width little-endian records; a failure carries its description.
class RecordReader {
 public:
  explicit RecordReader(ByteView in) : cursor_(in) {}

  template <class T>
  Result<T, std::string> num(const char* what) {
    auto v = cursor_.read_le<T>();
    if (!v) return unexpected(fmt::format("unexpected end of input reading {}", what));
    return *v;
  }
  Result<bool, std::string> flag(const char* what) {
    auto v = MORVEL_TRY(num<uint8_t>(what));
    // Only 0 and 1 are accepted, so each flag value has a single byte form.
    if (v > 1) return unexpected(fmt::format("invalid {} byte {}", what, v));
    return v == 1;
  }
  Result<std::string, std::string> text(const char* what) {
    uint64_t len = MORVEL_TRY(num<uint64_t>(what));
    // Checked before the read because the result of read_bytes is dereferenced without a test, and
    // the length is a 64-bit value taken from the record.
    if (len > cursor_.remaining())
      return unexpected(fmt::format("{} longer than the record", what));
    ByteView bytes = *cursor_.read_bytes(len);
    if (!is_valid_utf8(bytes)) return unexpected(fmt::format("{} is not valid UTF-8", what));
    return std::string(bytes.begin(), bytes.end());
  }
  // A list count, bounded by the bytes left (each item takes at least `min_item` bytes).
  Result<uint64_t, std::string> count(const char* what, uint64_t min_item) {
    uint64_t n = MORVEL_TRY(num<uint64_t>(what));
    // Dividing avoids the overflow that n * min_item could reach. With 100 bytes left and items of
    // at least 14, a count of 7 passes and 8 is refused, so a damaged count cannot drive a long
    // loop. min_item must not be zero.
    if (n > cursor_.remaining() / min_item) {
      return unexpected(fmt::format("{} count {} exceeds the record", what, n));
    }
    return n;
  }
  size_t remaining() const { return cursor_.remaining(); }
  size_t position() const { return cursor_.position(); }

 private:
  ByteCursor cursor_;
};

// Splits a record into its body and the trailing stored checksum, checking the checksum.
template <class T, class Decode>
ColumnarResult<T> decode_checked(ByteView record, const char* name, Decode decode) {
  RecordReader r(record);
  // The record stores no body length, so the body has to be decoded to find where the checksum
  // begins. The decoder therefore works on bytes not yet verified and must bound counts and values
  // itself; a damaged record may surface as InvalidFormat instead of ChecksumMismatch.
  auto body = decode(r);
  if (!body) return unexpected(invalid(fmt::format("invalid V08 {}: {}", name, body.error())));
  // Exactly the four checksum bytes may be left: with fewer, load_le would read past the end; with
  // more, the body decoder has not accounted for the whole record.
  if (r.remaining() < 4) {
    return unexpected(
        invalid(fmt::format("invalid V08 {}: unexpected end of input reading checksum", name)));
  }
  if (r.remaining() > 4) {
    return unexpected(invalid(
        fmt::format("invalid V08 {}: Slice had bytes remaining after deserialization", name)));
  }
  const size_t at = r.position();
  const uint32_t stored = load_le<uint32_t>(record.data() + at);
  // The position after decoding is the body's length, so the checksum covers the bytes before it
  // and not itself.
  if (crc32(record.first(at)) != stored) return unexpected(ColumnarError::ChecksumMismatch{});
  body->checksum = stored;
  return std::move(*body);
}

// A count of zero gives a schema without columns here. It cannot match a header later, since
// decode_v08_header refuses a column count of zero.
Result<V08Schema, std::string> schema_body(RecordReader& r) {
  V08Schema s;
  // Name length, type, nullable and attribute flag: at least 14 bytes per column.
  const uint64_t n = MORVEL_TRY(r.count("column", 14));
  for (uint64_t i = 0; i < n; ++i) {
    V08ColumnSchema c;
    c.name = MORVEL_TRY(r.text("column name"));
    const uint32_t type = MORVEL_TRY(r.num<uint32_t>("logical type"));
    // Tested before the cast, so the enum never receives a number above 5.
    if (type > 5) return unexpected(fmt::format("invalid logical type index {}", type));
    c.logical_type.kind = static_cast<ColumnLogicalKind>(type);
    // Only Fixed columns store a width, two more bytes; reading it for another type would shift
    // the fields that follow.
    if (c.logical_type.kind == ColumnLogicalKind::Fixed) {
      c.logical_type.fixed_width = MORVEL_TRY(r.num<uint16_t>("fixed width"));
    }
    c.nullable = MORVEL_TRY(r.flag("nullable"));
    if (MORVEL_TRY(r.flag("attribute presence"))) {
      c.column_attribute = MORVEL_TRY(r.num<uint32_t>("column attribute"));
    }
    s.columns.push_back(std::move(c));
  }
  return s;
}

// Checks only what a single field or count can show; sums, row ranges and column coverage are left
// to validate_v08_directory.
Result<V08Directory, std::string> directory_body(RecordReader& r) {
  V08Directory d;
  // 48 is the least a group takes: five 8-byte numbers and the 8-byte chunk count.
  const uint64_t groups = MORVEL_TRY(r.count("row group", 48));
  for (uint64_t g = 0; g < groups; ++g) {
    V08RowGroup rg;
    rg.row_start = MORVEL_TRY(r.num<uint64_t>("row start"));
    rg.row_count = MORVEL_TRY(r.num<uint64_t>("row count"));
    rg.encoded_bytes = MORVEL_TRY(r.num<uint64_t>("encoded bytes"));
    rg.decoded_bytes = MORVEL_TRY(r.num<uint64_t>("decoded bytes"));
    rg.arrow_upper_bound = MORVEL_TRY(r.num<uint64_t>("arrow upper bound"));
    // A chunk takes at least 2 + 4 + 4 + 8 + 8 + 4 = 30 bytes; a Zstd chunk takes 34, with its
    // level.
    const uint64_t chunks = MORVEL_TRY(r.count("chunk", 30));
    for (uint64_t c = 0; c < chunks; ++c) {
      V08ChunkEntry e;
      e.column_index = MORVEL_TRY(r.num<uint16_t>("column index"));
      e.encoding = MORVEL_TRY(r.num<uint32_t>("encoding"));
      if (e.encoding > 9) return unexpected(fmt::format("invalid encoding id {}", e.encoding));
      const uint32_t comp = MORVEL_TRY(r.num<uint32_t>("compression"));
      if (comp > 2) return unexpected(fmt::format("invalid compression index {}", comp));
      e.compression = static_cast<V08CompressionKind>(comp);
      if (e.compression == V08CompressionKind::Zstd) {
        e.zstd_level = MORVEL_TRY(r.num<uint32_t>("zstd level"));
      }
      e.encoded_len = MORVEL_TRY(r.num<uint64_t>("encoded length"));
      e.decoded_len = MORVEL_TRY(r.num<uint64_t>("decoded length"));
      e.checksum = MORVEL_TRY(r.num<uint32_t>("chunk checksum"));
      rg.chunks.push_back(e);
    }
    d.row_groups.push_back(std::move(rg));
  }
  return d;
}

}  // namespace

Bytes v08_header_key(uint32_t t, uint64_t s) { return segment_key(t, s, 0); }
Bytes v08_schema_key(uint32_t t, uint64_t s) { return segment_key(t, s, 1); }
Bytes v08_directory_key(uint32_t t, uint64_t s) { return segment_key(t, s, 2); }
// Six bytes follow the shared prefix, so each column of each row group has its own 20-byte key.
Bytes v08_chunk_key(uint32_t t, uint64_t s, uint32_t row_group, uint16_t column) {
  Bytes k = segment_key(t, s, 3);
  append_le<uint32_t>(k, row_group);
  append_le<uint16_t>(k, column);
  return k;
}
// Thirteen bytes with no part byte; the different first byte keeps it apart from the V08 keys.
Bytes legacy_v2_segment_key(uint32_t t, uint64_t s) {
  Bytes k;
  k.push_back(0x13);
  append_le<uint32_t>(k, t);
  append_le<uint64_t>(k, s);
  return k;
}

// Field order and widths must match the offsets in decode_v08_header: after a 4-byte magic the
// fields end at byte 28, and the checksum brings the record to 32. The header_checksum member is
// not consulted.
Bytes StreamingSegmentHeaderV08::encode() const {
  Bytes out(magic.begin(), magic.end());
  append_le<uint16_t>(out, format_version);
  append_le<uint64_t>(out, row_count);
  append_le<uint16_t>(out, column_count);
  append_le<uint32_t>(out, row_group_count);
  append_le<uint32_t>(out, schema_checksum);
  append_le<uint32_t>(out, directory_checksum);
  // The argument is computed before the append, so the checksum covers just the fields already
  // written.
  append_le<uint32_t>(out, crc32(out));
  return out;
}

// Each call begins its own read-only transaction, so reads of several parts do not share one. The
// result of get has two layers: a failure becomes a converted core error, an empty optional
// becomes NotFound.
ColumnarResult<Bytes> read_v08_record(const KvStore& store, ByteView key) {
  KvTransaction txn = store.begin(TxnMode::ReadOnly);
  auto v = txn.get(key);
  if (!v) return unexpected(ColumnarError::from_core(std::move(v).error()));
  if (!*v) return unexpected(ColumnarError::NotFound{});
  return std::move(**v);
}

// Tests presence only, decoding neither record. The V08 header is looked up first and wins if both
// exist; both lookups use one transaction.
ColumnarResult<V08SegmentLayout> probe_v08_segment_layout(const KvStore& store, uint32_t table_id,
                                                          uint64_t segment_id) {
  KvTransaction txn = store.begin(TxnMode::ReadOnly);
  auto header = txn.get(v08_header_key(table_id, segment_id));
  if (!header) return unexpected(ColumnarError::from_core(std::move(header).error()));
  if (*header) return V08SegmentLayout::V08;
  auto legacy = txn.get(legacy_v2_segment_key(table_id, segment_id));
  if (!legacy) return unexpected(ColumnarError::from_core(std::move(legacy).error()));
  return *legacy ? V08SegmentLayout::LegacyV2 : V08SegmentLayout::Missing;
}

// The four part reads differ only in the key they build, so an absent part gives NotFound from
// read_v08_record.
ColumnarResult<Bytes> V08RecordSource::read_v08_part0(uint32_t t, uint64_t s) const {
  return read_v08_record(store_, v08_header_key(t, s));
}
ColumnarResult<Bytes> V08RecordSource::read_v08_part1(uint32_t t, uint64_t s) const {
  return read_v08_record(store_, v08_schema_key(t, s));
}
ColumnarResult<Bytes> V08RecordSource::read_v08_part2(uint32_t t, uint64_t s) const {
  return read_v08_record(store_, v08_directory_key(t, s));
}
ColumnarResult<Bytes> V08RecordSource::read_v08_part3(uint32_t t, uint64_t s, uint32_t row_group,
                                                      uint16_t column) const {
  return read_v08_record(store_, v08_chunk_key(t, s, row_group, column));
}

// The limit is inclusive: with a limit of 100, a length of 100 passes and 101 fails.
// decode_v08_header calls this itself, while the schema and directory decoders take no limit.
ColumnarResult<void> check_v08_metadata_limit(std::string_view record, uint64_t length,
                                              uint64_t limit) {
  if (length > limit)
    return unexpected(invalid(fmt::format("V08 {} exceeds metadata limit", record)));
  return {};
}

ColumnarResult<StreamingSegmentHeaderV08> decode_v08_header(ByteView record, uint64_t limit) {
  MORVEL_TRY_VOID(check_v08_metadata_limit("header", record.size(), limit));
  // The exact size is settled first, since the loads below use fixed offsets up to byte 32.
  if (record.size() < kV08HeaderSize) {
    return unexpected(invalid(fmt::format(
        "invalid V08 header: unexpected end of input ({} of 32 bytes)", record.size())));
  }
  if (record.size() > kV08HeaderSize) {
    return unexpected(
        invalid("invalid V08 header: Slice had bytes remaining after deserialization"));
  }
  const uint8_t* p = record.data();
  StreamingSegmentHeaderV08 h;
  std::memcpy(h.magic.data(), p, 4);
  h.format_version = load_le<uint16_t>(p + 4);
  h.row_count = load_le<uint64_t>(p + 6);
  h.column_count = load_le<uint16_t>(p + 14);
  h.row_group_count = load_le<uint32_t>(p + 16);
  h.schema_checksum = load_le<uint32_t>(p + 20);
  h.directory_checksum = load_le<uint32_t>(p + 24);
  h.header_checksum = load_le<uint32_t>(p + 28);
  // Comes before the content checks, so a magic or version damaged in storage is normally reported
  // as ChecksumMismatch; the errors below arise only when the stored checksum matches.
  if (crc32(record.first(28)) != h.header_checksum) {
    return unexpected(ColumnarError::ChecksumMismatch{});
  }
  if (std::memcmp(h.magic.data(), "MVC8", 4) != 0) {
    return unexpected(invalid("invalid V08 segment magic"));
  }
  if (h.format_version != 8) {
    return unexpected(ColumnarError::UnsupportedFormatVersion{h.format_version, 8});
  }
  if (h.column_count == 0) {
    return unexpected(invalid("V08 segment must declare at least one column"));
  }
  // With the next check, rows and row groups must be both zero or both non-zero.
  if (h.row_count == 0 && h.row_group_count != 0) {
    return unexpected(invalid("empty V08 segment must not declare row groups"));
  }
  if (h.row_count != 0 && h.row_group_count == 0) {
    return unexpected(invalid("non-empty V08 segment is missing row groups"));
  }
  return h;
}

ColumnarResult<V08Schema> decode_v08_schema(ByteView record) {
  return decode_checked<V08Schema>(record, "schema", schema_body);
}

ColumnarResult<V08Directory> decode_v08_directory(ByteView record) {
  return decode_checked<V08Directory>(record, "directory", directory_body);
}

// Accepts a directory only if its groups tile the rows from 0 to the header's row count. With
// groups of 100 and 50 rows, the starts must be 0 and 100 and the header must say 150. A directory
// without groups passes only with a row count of 0.
ColumnarResult<void> validate_v08_directory(const StreamingSegmentHeaderV08& header,
                                            uint64_t columns, const V08Directory& directory) {
  // Equality with the 16-bit header count also bounds the size of the vector allocated for each
  // group below.
  if (columns != header.column_count) {
    return unexpected(invalid("V08 schema column count differs from header"));
  }
  if (directory.row_groups.size() != header.row_group_count) {
    return unexpected(invalid("V08 directory row group count differs from header"));
  }
  uint64_t position = 0;
  std::vector<bool> seen;
  for (const V08RowGroup& g : directory.row_groups) {
    if (g.row_count == 0) return unexpected(invalid("V08 row group must not be empty"));
    if (g.row_start != position) {
      return unexpected(invalid("V08 row ranges must be contiguous and ordered"));
    }
    // Guards the sum at the end of the loop; row_start equals position by now, so testing position
    // is enough.
    if (position > UINT64_MAX - g.row_count) {
      return unexpected(invalid("V08 row range overflows u64"));
    }
    // Reset for each group. The bounds, duplicate and missing checks together demand exactly one
    // chunk per column, in whatever order the chunks are listed.
    seen.assign(columns, false);
    uint64_t encoded = 0, decoded = 0;
    for (const V08ChunkEntry& c : g.chunks) {
      // Must precede the use of column_index as an index into the vector.
      if (c.column_index >= columns) {
        return unexpected(invalid("V08 chunk column index out of bounds"));
      }
      if (seen[c.column_index]) {
        return unexpected(invalid("V08 row group contains duplicate column chunks"));
      }
      seen[c.column_index] = true;
      if (c.encoded_len == 0 || c.decoded_len == 0) {
        return unexpected(invalid("V08 chunk size must be greater than zero"));
      }
      // Subtracting from the maximum keeps the test itself from wrapping: at a sum of UINT64_MAX -
      // 5, a length of 5 is accepted and 6 is refused.
      if (encoded > UINT64_MAX - c.encoded_len) {
        return unexpected(invalid("V08 encoded size overflows u64"));
      }
      encoded += c.encoded_len;
      if (decoded > UINT64_MAX - c.decoded_len) {
        return unexpected(invalid("V08 decoded size overflows u64"));
      }
      decoded += c.decoded_len;
    }
    for (bool s : seen) {
      if (!s) return unexpected(invalid("V08 row group is missing a schema column chunk"));
    }
    if (encoded != g.encoded_bytes || decoded != g.decoded_bytes) {
      return unexpected(invalid("V08 row group sizes differ from chunk metadata"));
    }
    // Equality passes: the bound may match the decoded size but not fall below it.
    if (g.arrow_upper_bound < decoded) {
      return unexpected(invalid("V08 Arrow allocation upper bound is smaller than decoded bytes"));
    }
    position = g.row_start + g.row_count;
  }
  if (position != header.row_count) {
    return unexpected(invalid("V08 directory row ranges differ from header row count"));
  }
  return {};
}

// Keeps the FormatError only as text inside an InvalidFormat, so its kind is no longer available
// to callers.
ColumnarError v08_compression_unavailable(const FormatError& e) {
  return invalid(fmt::format("V08 compression is unavailable: {}", e.message()));
}

ColumnarError v08_chunk_decompression_failed(const FormatError& e) {
  return invalid(fmt::format("V08 chunk decompression failed: {}", e.message()));
}

}  // namespace morvel
