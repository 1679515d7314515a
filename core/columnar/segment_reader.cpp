/*
 * Opens a segment from its end: the trailer gives the footer's length and checksum, the footer
 * then describes where the data lies, and the header and schema are read from the front. Reading a
 * row group then takes each requested column through lookup, fetch, checksum, decompression and
 * decoding, and compares the result with the group's row count. Open fills the reader's state once
 * and read_row_group only reads it, using local buffers for the work. Failures come back as
 * ColumnarError values, and a batch is returned only when every requested column succeeded.
 */
#include "core/columnar/segment_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/crc32.h"
#include "common/zstd_codec.h"
#include "core/columnar/column_encoding.h"

namespace morvel::columnar {
namespace {

ColumnarError from_binary(const BinaryError& e) { return columnar_format_error(e.message); }

// Compares by subtraction because offset + length can wrap: offset 8 with length 2^64 - 4 would
// sum to 4 and seem to fit in 10 bytes, whereas here the length is compared with 2. An empty range
// at the very end is accepted.
bool range_fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

std::string InMemorySegmentSource::debug_string() const {
  return fmt::format("InMemorySegmentSource {{ data: [{} bytes] }}", data_.size());
}

ColumnarResult<Bytes> InMemorySegmentSource::read_range(uint64_t offset, uint64_t length) const {
  if (!range_fits(offset, length, data_.size())) {
    return unexpected(columnar_format_error("range out of bounds"));
  }
  return Bytes(data_.begin() + offset, data_.begin() + offset + length);
}

// Returns a view straight into data_ and leaves the scratch buffer unused, so the view is valid
// only as long as this source and its bytes live.
ColumnarResult<ByteView> InMemorySegmentSource::view_range(uint64_t offset, uint64_t length,
                                                           Bytes&) const {
  if (!range_fits(offset, length, data_.size())) {
    return unexpected(columnar_format_error("range out of bounds"));
  }
  return ByteView(data_).subspan(offset, length);
}

ColumnarResult<SegmentReaderV2> SegmentReaderV2::open(std::unique_ptr<SegmentSource> source) {
  const uint64_t len = source->len();
  // 24 header bytes plus the 8-byte trailer are the least a segment can have; this also keeps len
  // - 8 from wrapping below.
  if (len < 32) return unexpected(columnar_format_error("segment too small"));
  const Bytes trailer = MORVEL_TRY(source->read_range(len - 8, 8));
  const uint32_t footer_len = load_le<uint32_t>(trailer.data());
  const uint32_t expected_crc = load_le<uint32_t>(trailer.data() + 4);
  // Widened to 64 bits before adding: in 32 bits, 0xFFFFFFFF + 8 would wrap to 7 and pass. The
  // check also keeps the footer's start offset from going below zero.
  if (uint64_t{footer_len} + 8 > len)
    return unexpected(columnar_format_error("invalid footer size"));
  const Bytes footer_bytes = MORVEL_TRY(source->read_range(len - 8 - footer_len, footer_len));
  // The checksum is compared before decoding, so a damaged footer is reported as a mismatch and
  // not as some parsing error.
  if (crc32(footer_bytes) != expected_crc) return unexpected(ColumnarError::ChecksumMismatch{});

  SegmentReaderV2 reader;
  auto footer = decode_segment_footer(footer_bytes);
  if (!footer) return unexpected(from_binary(footer.error()));
  reader.footer_ = std::move(*footer);

  const Bytes h = MORVEL_TRY(source->read_range(0, kSegmentHeaderSize));
  if (h.size() < kSegmentHeaderSize) return unexpected(columnar_format_error("header too short"));
  if (!std::equal(kSegmentMagic.begin(), kSegmentMagic.end(), h.begin())) {
    return unexpected(columnar_format_error("invalid segment magic"));
  }
  // Both enums define only 0 to 2, so the raw bytes are checked before the casts further down.
  // These checks also precede the version check and therefore decide which error is reported when
  // several apply.
  if (h[20] > 2) {
    return unexpected(columnar_format_error(fmt::format("unknown checksum scope: {}", h[20])));
  }
  if (h[21] > 2) {
    return unexpected(columnar_format_error(fmt::format("unknown compression id: {}", h[21])));
  }
  SegmentHeader& header = reader.header_;
  std::copy_n(h.begin(), 4, header.magic.begin());
  header.version = load_le<uint16_t>(h.data() + 4);
  header.column_count = load_le<uint16_t>(h.data() + 6);
  header.row_count = load_le<uint64_t>(h.data() + 8);
  header.row_group_size = load_le<uint32_t>(h.data() + 16);
  header.checksum_scope = static_cast<ChecksumScope>(h[20]);
  header.compression.kind = static_cast<ColumnCompression::Kind>(h[21]);
  // The header stores no level, so 3 is filled in for Zstd whatever the writer used. Decoding does
  // not depend on it: read_row_group goes by the kind in each column's footer entry.
  header.compression.level = header.compression.kind == ColumnCompression::Kind::Zstd ? 3 : 0;
  header.reserved = {h[22], h[23]};
  if (header.version != kSegmentVersion) {
    return unexpected(ColumnarError::UnsupportedFormatVersion{header.version, kSegmentVersion});
  }

  const Bytes schema_len = MORVEL_TRY(source->read_range(24, 4));
  const Bytes schema_bytes =
      MORVEL_TRY(source->read_range(28, load_le<uint32_t>(schema_len.data())));
  BinaryReader r(schema_bytes);
  auto schema = read_segment_fields(r);
  if (!schema) return unexpected(from_binary(schema.error()));
  reader.schema_ = std::move(*schema);
  // The source is handed over last because the reads above still go through the local pointer. On
  // an earlier return it is destroyed along with the unfinished reader.
  reader.source_ = std::move(source);
  return reader;
}

ColumnarResult<ColumnarBatch> SegmentReaderV2::read_row_group(const std::vector<uint64_t>& columns,
                                                              uint64_t row_group) const {
  if (row_group >= footer_.row_groups.size()) {
    return unexpected(columnar_format_error("row group index out of bounds"));
  }
  const RowGroupEntry& group = footer_.row_groups[row_group];
  if (group.row_count > kNoRowLimit) {
    return unexpected(columnar_format_error(
        fmt::format("row group row count {} exceeds {}", group.row_count, kNoRowLimit)));
  }
  ColumnarBatch batch;
  batch.schema.reserve(columns.size());
  batch.columns.reserve(columns.size());
  batch.null_bitmaps.reserve(columns.size());
  Bytes scratch;
  for (uint64_t c : columns) {
    // The footer's columns and the schema are parsed from separate blocks and may differ in
    // length, and `c` indexes both.
    if (c >= footer_.columns.size() || c >= schema_.size()) {
      return unexpected(columnar_format_error("column index out of bounds"));
    }
    // Chunks are matched by their stored column number, not by position; if several carry the same
    // number, the first is used.
    auto chunk = std::find_if(group.chunks.begin(), group.chunks.end(),
                              [&](const ChunkEntry& e) { return e.column == c; });
    if (chunk == group.chunks.end())
      return unexpected(columnar_format_error("missing chunk offset"));
    // Chunk offsets are relative to the group's data, and a sum that wrapped could look like a
    // valid low offset to the source's range check.
    if (chunk->offset > UINT64_MAX - group.data_offset) {
      return unexpected(columnar_format_error("range out of bounds"));
    }
    ByteView stored = MORVEL_TRY(
        source_->view_range(group.data_offset + chunk->offset, chunk->stored_length, scratch));
    if (header_.checksum_scope == ChecksumScope::Chunks) {
      // The checksum covers the stored bytes, so it is verified before decompression. A chunk
      // without one is accepted even in this scope.
      if (chunk->checksum && crc32(stored) != *chunk->checksum) {
        return unexpected(ColumnarError::ChecksumMismatch{});
      }
      if (group.checksum) {
        // A separate buffer is needed because `stored` may still point into `scratch`, and reading
        // the whole group into that would invalidate it before decoding.
        Bytes whole_scratch;
        ByteView whole =
            MORVEL_TRY(source_->view_range(group.data_offset, group.data_length, whole_scratch));
        if (crc32(whole) != *group.checksum) return unexpected(ColumnarError::ChecksumMismatch{});
      }
    }
    const ColumnEntry& entry = footer_.columns[c];
    // Declared outside the switch because `encoded` may view it until decode has finished.
    Bytes inflated;
    ByteView encoded = stored;
    switch (entry.compression.kind) {
      case ColumnCompression::Kind::None:
        break;
      case ColumnCompression::Kind::Zstd: {
        // The frame must yield exactly the recorded encoded length; nothing beyond it is
        // ever produced.
        auto raw = zstd_decompress_exact(stored, chunk->encoded_length);
        if (!raw) {
          return unexpected(
              columnar_format_error(FormatError(FormatError::DecompressionFailed{2}).message()));
        }
        inflated = std::move(*raw);
        encoded = inflated;
        break;
      }
      case ColumnCompression::Kind::Lz4:
        return unexpected(
            columnar_format_error(FormatError(FormatError::UnsupportedCompression{3}).message()));
    }
    // The row count passed here is an upper limit for the decoder, so a chunk of 5 values in a
    // group of 8 rows can still decode; the exact comparison after it rejects that chunk.
    DecodedColumn decoded = MORVEL_TRY(
        decoder_for(entry.encoding).decode(encoded, entry.logical_type, group.row_count));
    if (column_size(decoded.data) != group.row_count) {
      return unexpected(
          columnar_format_error(fmt::format("column {} holds {} values, row group holds {} rows", c,
                                            column_size(decoded.data), group.row_count)));
    }
    if (decoded.nulls && decoded.nulls->bit_count != group.row_count) {
      return unexpected(columnar_format_error(
          fmt::format("column {} null bitmap holds {} bits, row group holds {} rows", c,
                      decoded.nulls->bit_count, group.row_count)));
    }
    batch.schema.push_back(schema_[c]);
    batch.columns.push_back(std::move(decoded.data));
    batch.null_bitmaps.push_back(std::move(decoded.nulls));
  }
  return batch;
}

}  // namespace morvel::columnar
