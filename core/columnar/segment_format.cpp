/*
 * Turns segment metadata into bytes and back. The fixed header is appended as raw little-endian
 * fields, while the schema and footer go through BinaryWriter and BinaryReader. The records carry
 * no field names or tags for their members, so each write function and its read counterpart must
 * handle the same fields in the same order, and a change to one needs the same change in the
 * other. Readers pass the first failure up through MORVEL_TRY and return no partial result. They
 * check the form of the records; whether offsets, row counts and column numbers agree with the
 * segment is examined in SegmentReaderV2.
 */
#include "core/columnar/segment_format.h"

namespace morvel::columnar {
namespace {

// The value follows only when the tag says it is present, so an empty optional costs just the tag.
// The readers below must stop after an unset tag, or they would consume the next field.
void write_opt_u32(BinaryWriter& w, const std::optional<uint32_t>& v) {
  w.option_tag(v.has_value());
  if (v) w.u32(*v);
}
void write_opt_u64(BinaryWriter& w, const std::optional<uint64_t>& v) {
  w.option_tag(v.has_value());
  if (v) w.u64(*v);
}
BinaryResult<std::optional<uint32_t>> read_opt_u32(BinaryReader& r) {
  if (!MORVEL_TRY(r.option_tag())) return std::optional<uint32_t>{};
  return std::optional<uint32_t>{MORVEL_TRY(r.u32())};
}
BinaryResult<std::optional<uint64_t>> read_opt_u64(BinaryReader& r) {
  if (!MORVEL_TRY(r.option_tag())) return std::optional<uint64_t>{};
  return std::optional<uint64_t>{MORVEL_TRY(r.u64())};
}
BinaryResult<bool> read_flag(BinaryReader& r) { return r.boolean(); }

}  // namespace

// The fields add up to 4+2+2+8+4+1+1+2 = 24 bytes, kSegmentHeaderSize. SegmentReaderV2::open loads
// them by fixed offset, for example the checksum scope at 20 and the compression kind at 21, so
// order and widths must not shift. The compression level is not stored here.
void append_segment_header(Bytes& out, const SegmentHeader& h) {
  append(out, h.magic);
  append_le<uint16_t>(out, h.version);
  append_le<uint16_t>(out, h.column_count);
  append_le<uint64_t>(out, h.row_count);
  append_le<uint32_t>(out, h.row_group_size);
  out.push_back(static_cast<uint8_t>(h.checksum_scope));
  out.push_back(static_cast<uint8_t>(h.compression.kind));
  append(out, h.reserved);
}

void write_logical_type(BinaryWriter& w, LogicalType t) {
  w.variant(static_cast<uint32_t>(t.tag));
  if (t.tag == LogicalTypeTag::Fixed) w.u16(t.fixed_len);
}

BinaryResult<LogicalType> read_logical_type(BinaryReader& r) {
  const uint32_t tag = MORVEL_TRY(r.variant(kLogicalTypeCount));
  LogicalType t{static_cast<LogicalTypeTag>(tag), 0};
  // Only Fixed has a length after its tag; for other types fixed_len stays 0 and no bytes are
  // consumed.
  if (t.tag == LogicalTypeTag::Fixed) t.fixed_len = MORVEL_TRY(r.u16());
  return t;
}

void write_compression(BinaryWriter& w, ColumnCompression c) {
  w.variant(static_cast<uint32_t>(c.kind));
  if (c.kind == ColumnCompression::Kind::Zstd) w.i32(c.level);
}

BinaryResult<ColumnCompression> read_compression(BinaryReader& r) {
  ColumnCompression c;
  // The bound 3 covers the kinds 0 to 2, so Lz4 is still parsed here and is refused only when
  // read_row_group meets such a column. A new kind needs a larger bound.
  c.kind = static_cast<ColumnCompression::Kind>(MORVEL_TRY(r.variant(3)));
  if (c.kind == ColumnCompression::Kind::Zstd) c.level = MORVEL_TRY(r.i32());
  return c;
}

void write_segment_fields(BinaryWriter& w, const std::vector<SegmentField>& fields) {
  w.seq_len(fields.size());
  for (const SegmentField& f : fields) {
    w.str(f.name);
    write_logical_type(w, f.logical_type);
    w.boolean(f.nullable);
    write_opt_u32(w, f.fixed_len);
  }
}

BinaryResult<std::vector<SegmentField>> read_segment_fields(BinaryReader& r) {
  // Smallest possible field, 14 bytes: the length of an empty name, a type tag without a fixed
  // length, the nullable flag and an unset option tag. It must not exceed what
  // write_segment_fields can produce, or valid schemas would fail the count check.
  constexpr size_t kMinField = 8 + 4 + 1 + 1;
  const uint64_t n = MORVEL_TRY(r.seq_len(kMinField));
  std::vector<SegmentField> out;
  out.reserve(r.reserve_bound(n, kMinField));
  for (uint64_t i = 0; i < n; ++i) {
    SegmentField f;
    f.name = MORVEL_TRY(r.str());
    f.logical_type = MORVEL_TRY(read_logical_type(r));
    f.nullable = MORVEL_TRY(read_flag(r));
    f.fixed_len = MORVEL_TRY(read_opt_u32(r));
    out.push_back(std::move(f));
  }
  return out;
}

// Row groups come first, each with its chunk list nested between its four numbers and its
// checksum, then the columns. Chained calls write from left to right, so the order in a chain is
// part of the format.
Bytes encode_segment_footer(const SegmentFooter& footer) {
  BinaryWriter w;
  w.seq_len(footer.row_groups.size());
  for (const RowGroupEntry& g : footer.row_groups) {
    w.u64(g.first_row).u64(g.row_count).u64(g.data_offset).u64(g.data_length);
    w.seq_len(g.chunks.size());
    for (const ChunkEntry& c : g.chunks) {
      w.u16(c.column).u64(c.offset).u64(c.stored_length).u64(c.encoded_length);
      write_opt_u32(w, c.checksum);
    }
    write_opt_u32(w, g.checksum);
  }
  w.seq_len(footer.columns.size());
  for (const ColumnEntry& c : footer.columns) {
    w.u16(c.column);
    write_logical_type(w, c.logical_type);
    w.variant(static_cast<uint32_t>(c.encoding));
    write_compression(w, c.compression);
    w.boolean(c.nullable);
    write_opt_u32(w, c.fixed_len);
    write_opt_u64(w, c.dictionary_offset);
    w.u64(c.first_chunk_offset).u64(c.stored_bytes);
  }
  return std::move(w).finish();
}

BinaryResult<SegmentFooter> decode_segment_footer(ByteView bytes) {
  BinaryReader r(bytes);
  SegmentFooter footer;
  // Smallest encoded sizes, with empty lists and unset options: 41 bytes for a group (four
  // numbers, the chunk count, a tag), 27 for a chunk and 33 for a column. They bound the counts
  // and reservations below, so adding a field to a record means raising its constant too.
  constexpr size_t kMinGroup = 8 * 5 + 1;
  constexpr size_t kMinChunk = 2 + 8 * 3 + 1;
  constexpr size_t kMinColumn = 2 + 4 + 4 + 4 + 1 + 1 + 1 + 8 + 8;
  const uint64_t groups = MORVEL_TRY(r.seq_len(kMinGroup));
  footer.row_groups.reserve(r.reserve_bound(groups, kMinGroup));
  for (uint64_t i = 0; i < groups; ++i) {
    RowGroupEntry g;
    g.first_row = MORVEL_TRY(r.u64());
    g.row_count = MORVEL_TRY(r.u64());
    g.data_offset = MORVEL_TRY(r.u64());
    g.data_length = MORVEL_TRY(r.u64());
    const uint64_t chunks = MORVEL_TRY(r.seq_len(kMinChunk));
    g.chunks.reserve(r.reserve_bound(chunks, kMinChunk));
    for (uint64_t k = 0; k < chunks; ++k) {
      ChunkEntry c;
      c.column = MORVEL_TRY(r.u16());
      c.offset = MORVEL_TRY(r.u64());
      c.stored_length = MORVEL_TRY(r.u64());
      c.encoded_length = MORVEL_TRY(r.u64());
      c.checksum = MORVEL_TRY(read_opt_u32(r));
      g.chunks.push_back(c);
    }
    // The group's checksum follows its chunk list, as in the encoder. Writer::run leaves it unset,
    // but a value found here is checked when chunk checksums are on.
    g.checksum = MORVEL_TRY(read_opt_u32(r));
    footer.row_groups.push_back(std::move(g));
  }
  const uint64_t columns = MORVEL_TRY(r.seq_len(kMinColumn));
  footer.columns.reserve(r.reserve_bound(columns, kMinColumn));
  for (uint64_t i = 0; i < columns; ++i) {
    ColumnEntry c;
    c.column = MORVEL_TRY(r.u16());
    c.logical_type = MORVEL_TRY(read_logical_type(r));
    c.encoding = static_cast<EncodingKind>(MORVEL_TRY(r.variant(kEncodingKindCount)));
    c.compression = MORVEL_TRY(read_compression(r));
    c.nullable = MORVEL_TRY(read_flag(r));
    c.fixed_len = MORVEL_TRY(read_opt_u32(r));
    c.dictionary_offset = MORVEL_TRY(read_opt_u64(r));
    c.first_chunk_offset = MORVEL_TRY(r.u64());
    c.stored_bytes = MORVEL_TRY(r.u64());
    footer.columns.push_back(std::move(c));
  }
  return footer;
}

}  // namespace morvel::columnar
