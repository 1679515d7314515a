// The column encodings' shared interface: an encoder turns a chunk's values and bitmap into
// chunk bytes, a decoder turns chunk bytes back into values for a caller-given logical type.
// Both are stateless and thread-safe; the segment writer picks an encoder per column and the
// readers pick the decoder by the stored encoding id through one table.
#pragma once

#include <cstdint>
#include <limits>

#include "core/columnar/column_data.h"
#include "core/encoding_kind.h"

namespace morvel::columnar {

// Chunk value counts are u32; a decoder never yields more rows than its caller allows.
inline constexpr uint64_t kNoRowLimit = std::numeric_limits<uint32_t>::max();

class ColumnEncoder {
 public:
  virtual ~ColumnEncoder() = default;
  // Encodes the values and optional bitmap into fresh chunk bytes. InvalidFormat when the
  // encoding does not accept the values' variant (or, for incremental strings, a value whose
  // suffix does not fit the chunk's 16-bit lengths).
  virtual ColumnarResult<Bytes> encode(const ColumnData& values, const NullBitmap* nulls) const = 0;
  virtual EncodingKind kind() const = 0;
};

class ColumnDecoder {
 public:
  virtual ~ColumnDecoder() = default;
  // Decodes `chunk` as values of `type`. A stored value count above `max_rows` is refused
  // before anything is allocated from it. Bytes after the last field are ignored.
  virtual ColumnarResult<DecodedColumn> decode(ByteView chunk, LogicalType type,
                                               uint64_t max_rows = kNoRowLimit) const = 0;
};

// The encoder of an id, or nullptr for the ids no encoder writes (5 and Pfor).
const ColumnEncoder* encoder_for(EncodingKind kind);
// The decoder table: ids 0..9 (id 5 is the plain decoder).
const ColumnDecoder& decoder_for(EncodingKind kind);

// Direct entry points of each encoding (the table's implementations call these).
ColumnarResult<Bytes> plain_encode(const ColumnData& values, const NullBitmap* nulls);
ColumnarResult<DecodedColumn> plain_decode(ByteView chunk, LogicalType type, uint64_t max_rows);
ColumnarResult<Bytes> rle_encode(const ColumnData& values, const NullBitmap* nulls);
ColumnarResult<DecodedColumn> rle_decode(ByteView chunk, LogicalType type, uint64_t max_rows);
ColumnarResult<Bytes> bitpack_encode(const ColumnData& values, const NullBitmap* nulls);
ColumnarResult<DecodedColumn> bitpack_decode(ByteView chunk, LogicalType type, uint64_t max_rows);
ColumnarResult<Bytes> delta_encode(const ColumnData& values, const NullBitmap* nulls);
ColumnarResult<DecodedColumn> delta_decode(ByteView chunk, LogicalType type, uint64_t max_rows);
ColumnarResult<Bytes> for_encode(const ColumnData& values, const NullBitmap* nulls);
ColumnarResult<DecodedColumn> for_decode(ByteView chunk, LogicalType type, uint64_t max_rows);
ColumnarResult<DecodedColumn> pfor_decode(ByteView chunk, LogicalType type, uint64_t max_rows);
ColumnarResult<Bytes> dictionary_encode(const ColumnData& values, const NullBitmap* nulls);
ColumnarResult<DecodedColumn> dictionary_decode(ByteView chunk, LogicalType type,
                                                uint64_t max_rows);
ColumnarResult<Bytes> incremental_string_encode(const ColumnData& values, const NullBitmap* nulls);
ColumnarResult<DecodedColumn> incremental_string_decode(ByteView chunk, LogicalType type,
                                                        uint64_t max_rows);
ColumnarResult<Bytes> byte_stream_split_encode(const ColumnData& values, const NullBitmap* nulls);
ColumnarResult<DecodedColumn> byte_stream_split_decode(ByteView chunk, LogicalType type,
                                                       uint64_t max_rows);

// The message an incremental-string encoder fails with when a suffix exceeds 65535 bytes; the
// segment writer then stores the column plain.
inline constexpr const char* kIncrementalSuffixTooLong = "IncrementalString suffix too long";

}  // namespace morvel::columnar
