// Columnar segment, format version 2. All integers little-endian. Layout of a segment of L
// bytes:
//   0         24 bytes  header: "MVCS", u16 version 2, u16 column count, u64 row count,
//                       u32 row_group_size (low 32 bits), u8 checksum scope (0..2),
//                       u8 compression id (0 none, 1 LZ4, 2 zstd), u16 reserved 0
//   24        4 bytes   u32 S, length of the schema block
//   28        S bytes   schema: list of SegmentField (Binary records)
//   28+S      D bytes   row group data: the chunks of each row group in column order
//   L-8-F     F bytes   footer: SegmentFooter (Binary records: row groups with their chunk
//                       entries, then one ColumnEntry per column)
//   L-8       4 bytes   u32 F
//   L-4       4 bytes   u32 CRC-32 of the F footer bytes
// A chunk is the encoder's output, or one zstd frame of it; with checksum scope 2 its chunk
// entry carries the CRC-32 of the stored bytes.
#include "core/columnar/segment_writer.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "common/crc32.h"
#include "common/zstd_codec.h"
#include "core/columnar/column_encoding.h"

namespace morvel::columnar {
namespace {

struct PendingGroup {
  size_t batch = 0;
  uint64_t begin = 0;
  uint64_t end = 0;
};

struct EncodedChunk {
  Bytes stored;
  uint64_t encoded_length = 0;
  uint64_t null_count = 0;
  std::optional<uint32_t> checksum;
};

bool slot_valid(const NullBitmap* nulls, size_t i) { return !nulls || nulls->is_valid(i); }

// The encoding statistics of a chunk pick (see choose_encoding). Each column's first chunk
// decides for all of the column's chunks, since a column entry holds one encoding; every
// choice can encode any chunk of its type.
EncodingKind choose_int64(const Int64Values& v, const NullBitmap* nulls) {
  uint64_t count = 0;
  int64_t lo = 0, hi = 0;
  bool sorted = true;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!slot_valid(nulls, i)) continue;
    if (count == 0) {
      lo = hi = v[i];
    } else {
      if (v[i] < hi) sorted = false;
      lo = std::min(lo, v[i]);
      hi = std::max(hi, v[i]);
    }
    // `hi` doubles as the previous value while sorted.
    if (sorted) hi = v[i];
    ++count;
  }
  if (count == 0) return EncodingKind::Plain;
  if (sorted) return EncodingKind::Delta;
  if (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) < 65536) return EncodingKind::For;
  // count div distinct > 3 holds exactly while distinct <= count / 4.
  const uint64_t limit = count / 4;
  std::unordered_set<int64_t> distinct;
  distinct.reserve(std::min<uint64_t>(limit + 1, 1 << 16));
  for (size_t i = 0; i < v.size(); ++i) {
    if (!slot_valid(nulls, i)) continue;
    distinct.insert(v[i]);
    if (distinct.size() > limit) return EncodingKind::Plain;
  }
  return distinct.empty() ? EncodingKind::Plain : EncodingKind::Rle;
}

EncodingKind choose_bool(const BoolValues& v, const NullBitmap* nulls) {
  uint64_t count = 0;
  bool seen[256] = {};
  uint64_t distinct = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!slot_valid(nulls, i)) continue;
    ++count;
    if (!seen[v[i]]) {
      seen[v[i]] = true;
      ++distinct;
    }
  }
  if (count == 0 || distinct > 2) return EncodingKind::Bitpack;
  return count / std::max<uint64_t>(distinct, 1) > 3 ? EncodingKind::Rle : EncodingKind::Bitpack;
}

bool bytes_sorted(const BinaryValues& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if (compare_bytes(v[i], v[i - 1]) < 0) return false;
  }
  return true;
}

EncodingKind choose_encoding(const ColumnData& data, const NullBitmap* nulls) {
  switch (data.index()) {
    case 0:
      return choose_int64(std::get<Int64Values>(data), nulls);
    case 1:
    case 2:
      return EncodingKind::ByteStreamSplit;
    case 3:
      return choose_bool(std::get<BoolValues>(data), nulls);
    case 4: {
      const auto& v = std::get<BinaryValues>(data);
      return !v.empty() && bytes_sorted(v) ? EncodingKind::IncrementalString : EncodingKind::Plain;
    }
    default:
      // Sorted fixed-width values too: incremental strings take only Binary.
      return EncodingKind::Plain;
  }
}

ColumnarError encoder_error(const ColumnarError& e) { return columnar_format_error(e.message()); }

struct Signal {
  // Set when an incremental-string column met a suffix it cannot hold.
  std::optional<uint16_t> plain_column;
};

class Writer {
 public:
  Writer(const SegmentWriterOptions& o, std::vector<ColumnarBatch>& batches,
         const std::vector<bool>& force_plain)
      : o_(o), batches_(batches), force_plain_(force_plain) {}

  ColumnarResult<StoredSegment> run(Signal& signal);

 private:
  ColumnarResult<EncodedChunk> encode_chunk(const PendingGroup& g, size_t column, Signal& signal);

  const SegmentWriterOptions& o_;
  std::vector<ColumnarBatch>& batches_;
  const std::vector<bool>& force_plain_;
  std::vector<std::optional<EncodingKind>> encodings_;
};

ColumnarResult<EncodedChunk> Writer::encode_chunk(const PendingGroup& g, size_t column,
                                                  Signal& signal) {
  const ColumnarBatch& batch = batches_[g.batch];
  const ColumnData& full = batch.columns[column];
  const uint64_t rows = column_size(full);
  const bool whole = g.begin == 0 && g.end == rows;
  ColumnData sliced;
  if (!whole) sliced = slice_column(full, g.begin, g.end);
  const ColumnData& values = whole ? full : sliced;
  std::optional<NullBitmap> nulls;
  if (column < batch.null_bitmaps.size() && batch.null_bitmaps[column]) {
    nulls = slice_null_bitmap(*batch.null_bitmaps[column], g.begin, g.end);
  }
  const NullBitmap* nulls_ptr = nulls ? &*nulls : nullptr;
  if (!encodings_[column]) {
    encodings_[column] =
        force_plain_[column] ? EncodingKind::Plain : choose_encoding(values, nulls_ptr);
  }
  const EncodingKind kind = *encodings_[column];
  auto encoded = encoder_for(kind)->encode(values, nulls_ptr);
  if (!encoded) {
    const auto* f = encoded.error().get_if<ColumnarError::InvalidFormat>();
    if (kind == EncodingKind::IncrementalString && f && f->message == kIncrementalSuffixTooLong) {
      signal.plain_column = static_cast<uint16_t>(column);
    }
    return unexpected(encoder_error(encoded.error()));
  }
  EncodedChunk chunk;
  chunk.encoded_length = encoded->size();
  switch (o_.compression.kind) {
    case ColumnCompression::Kind::None:
      chunk.stored = std::move(*encoded);
      break;
    case ColumnCompression::Kind::Zstd: {
      auto z = zstd_compress(*encoded, std::clamp(o_.compression.level, 1, 22));
      if (!z) {
        return unexpected(
            columnar_format_error(FormatError(FormatError::CompressionFailed{2}).message()));
      }
      chunk.stored = std::move(*z);
      break;
    }
    case ColumnCompression::Kind::Lz4:
      return unexpected(
          columnar_format_error(FormatError(FormatError::UnsupportedCompression{3}).message()));
  }
  if (o_.checksum_scope == ChecksumScope::Chunks) chunk.checksum = crc32(chunk.stored);
  chunk.null_count = nulls ? nulls->null_count() : 0;
  return chunk;
}

ColumnarResult<StoredSegment> Writer::run(Signal& signal) {
  const std::vector<SegmentField> schema = batches_.front().schema;
  const size_t columns = schema.size();
  if (columns > 0xFFFF) return unexpected(columnar_format_error("too many columns"));
  // Chunk value counts are u32, so no row group exceeds that many rows.
  const uint64_t group_rows =
      std::clamp<uint64_t>(o_.row_group_size, 1, std::numeric_limits<uint32_t>::max());

  std::deque<PendingGroup> queue;
  uint64_t row_count = 0;
  for (size_t b = 0; b < batches_.size(); ++b) {
    const ColumnarBatch& batch = batches_[b];
    if (batch.schema.size() != columns || batch.columns.size() != columns) {
      return unexpected(columnar_format_error("schema mismatch"));
    }
    const uint64_t rows = columns == 0 ? 0 : column_size(batch.columns[0]);
    for (size_t c = 0; c < columns; ++c) {
      const ColumnData& col = batch.columns[c];
      if (!(logical_type_of(col) == schema[c].logical_type)) {
        return unexpected(columnar_format_error("schema mismatch"));
      }
      if (column_size(col) != rows)
        return unexpected(columnar_format_error("column length mismatch"));
      if (const auto* f = std::get_if<FixedValues>(&col); f && f->ragged()) {
        return unexpected(columnar_format_error("fixed value length mismatch"));
      }
    }
    for (uint64_t start = 0; start < rows;) {
      const uint64_t end = std::min(rows, start + std::min(group_rows, rows - start));
      queue.push_back({b, start, end});
      start = end;
    }
    row_count += rows;
  }

  SegmentHeader header;
  header.column_count = static_cast<uint16_t>(columns);
  header.row_count = row_count;
  header.row_group_size = static_cast<uint32_t>(o_.row_group_size);
  header.checksum_scope = o_.checksum_scope;
  header.compression = o_.compression;

  Bytes out;
  append_segment_header(out, header);
  {
    BinaryWriter w;
    write_segment_fields(w, schema);
    const Bytes block = std::move(w).finish();
    append_le<uint32_t>(out, static_cast<uint32_t>(block.size()));
    append(out, block);
  }

  SegmentFooter footer;
  footer.columns.resize(columns);
  for (ColumnEntry& e : footer.columns) e.compression = o_.compression;
  SegmentMetaV2 meta;
  meta.schema = schema;
  encodings_.assign(columns, std::nullopt);
  uint64_t committed = 0;

  std::vector<EncodedChunk> chunks;
  while (!queue.empty()) {
    const PendingGroup g = queue.front();
    queue.pop_front();
    chunks.clear();
    uint64_t group_bytes = 0;
    for (size_t c = 0; c < columns; ++c) {
      chunks.push_back(MORVEL_TRY(encode_chunk(g, c, signal)));
      group_bytes += chunks.back().stored.size();
    }
    const uint64_t n = g.end - g.begin;
    if (o_.max_row_group_bytes != 0 && group_bytes > o_.max_row_group_bytes) {
      if (n < 2) {
        return unexpected(ColumnarError::RowGroupTooLarge{group_bytes, o_.max_row_group_bytes});
      }
      const uint64_t mid = g.begin + n / 2;
      queue.push_front({g.batch, mid, g.end});
      queue.push_front({g.batch, g.begin, mid});
      continue;
    }
    RowGroupEntry entry{committed, n, out.size(), group_bytes, {}, std::nullopt};
    RowGroupMetaV2 gmeta{committed, n, group_bytes, {}, std::nullopt};
    uint64_t relative = 0;
    for (size_t c = 0; c < columns; ++c) {
      EncodedChunk& chunk = chunks[c];
      const uint64_t absolute = entry.data_offset + relative;
      const EncodingKind kind = *encodings_[c];
      const std::optional<uint64_t> dict =
          kind == EncodingKind::Dictionary ? std::optional<uint64_t>(absolute) : std::nullopt;
      entry.chunks.push_back({static_cast<uint16_t>(c), relative, chunk.stored.size(),
                              chunk.encoded_length, chunk.checksum});
      gmeta.chunks.push_back({static_cast<uint16_t>(c), kind, o_.compression, absolute,
                              chunk.stored.size(), chunk.encoded_length, chunk.null_count, dict});
      ColumnEntry& col = footer.columns[c];
      col.column = static_cast<uint16_t>(c);
      col.logical_type = schema[c].logical_type;
      col.nullable = schema[c].nullable;
      col.fixed_len = schema[c].fixed_len;
      col.compression = o_.compression;
      col.encoding = kind;
      if (footer.row_groups.empty()) col.first_chunk_offset = absolute;
      col.stored_bytes += chunk.stored.size();
      col.dictionary_offset = dict;
      meta.encoded_bytes += chunk.encoded_length;
      append(out, chunk.stored);
      relative += chunk.stored.size();
    }
    footer.row_groups.push_back(std::move(entry));
    meta.row_groups.push_back(std::move(gmeta));
    committed += n;
  }

  const Bytes footer_bytes = encode_segment_footer(footer);
  append(out, footer_bytes);
  append_le<uint32_t>(out, static_cast<uint32_t>(footer_bytes.size()));
  append_le<uint32_t>(out, crc32(footer_bytes));

  StoredSegment result;
  result.header = header;
  meta.num_rows = row_count;
  meta.total_bytes = out.size();
  result.meta = std::move(meta);
  result.data = std::move(out);
  return result;
}

}  // namespace

ColumnarResult<StoredSegment> SegmentWriterV2::write() && {
  std::vector<ColumnarBatch> batches = std::move(batches_);
  if (batches.empty()) return unexpected(columnar_format_error("no batches"));
  std::vector<bool> force_plain(batches.front().schema.size(), false);
  while (true) {
    Signal signal;
    Writer writer(options_, batches, force_plain);
    auto result = writer.run(signal);
    // A column whose values do not fit incremental strings is written plain instead; the
    // segment is rebuilt, which only happens for such rare values.
    if (!result && signal.plain_column && !force_plain[*signal.plain_column]) {
      force_plain[*signal.plain_column] = true;
      continue;
    }
    return result;
  }
}

}  // namespace morvel::columnar
