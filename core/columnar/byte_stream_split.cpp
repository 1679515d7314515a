// Byte-stream-split encoding (id 6) of Float32, Float64 and Int64 columns. Framed chunk:
//   offset 0   4 bytes  value count c
//   offset 4   1 byte   layout: bytes per value b in the low 7 bits, bit 7 = framed
//   offset 5   1 byte   presence byte of the null bitmap
//   offset 6   4+ceil(n/8) null bitmap block, when present
//   offset t   1 byte   stream count: b in the low 7 bits, bit 7 = a sign bitmap follows
//   t+1        4+ceil(c/8) sign bitmap block (floats: bit i = value i was negative), when
//                       announced; the streams then hold the values with sign bits cleared
//   then       b stream records: codec (0 stored, 1 LZ4, 2 zstd), u32 raw length (= c),
//                       u32 stored length, payload. Stream s holds byte b-1-s of every value.
// Unframed chunk (bit 7 of the layout clear, read only): after the null bitmap the b streams
// of c bytes each back to back, stream s holding byte s of every value.
#include <fmt/format.h>

#include "common/zstd_codec.h"
#include "core/columnar/chunk_header.h"
#include "core/columnar/column_encoding.h"

namespace morvel::columnar {
namespace {

constexpr size_t kBlockRows = 256;

// Writes the b streams of `raw` (c values of b bytes each, little-endian) into the record
// payloads starting at `dst`, each payload `stride` bytes after the previous one.
void split_streams(const uint8_t* raw, size_t c, unsigned b, uint8_t* dst, size_t stride) {
  for (size_t start = 0; start < c; start += kBlockRows) {
    const size_t end = std::min(c, start + kBlockRows);
    for (unsigned s = 0; s < b; ++s) {
      uint8_t* out = dst + s * stride;
      const unsigned byte = b - 1 - s;
      for (size_t i = start; i < end; ++i) out[i] = raw[i * b + byte];
    }
  }
}

template <class T, class Bits>
void split_floats(Bytes& out, const std::vector<T>& v, const NullBitmap* nulls) {
  constexpr unsigned b = sizeof(T);
  const size_t c = v.size();
  detail::write_count_header(out, static_cast<uint32_t>(c), nullptr);
  out[4] = 0x80 | b;
  out.push_back(nulls ? 1 : 0);
  if (nulls) append_null_bitmap_block(out, *nulls);
  out.push_back(0x80 | b);
  // Sign bitmap, then the values with their sign bits cleared.
  NullBitmap signs;
  signs.bit_count = c;
  signs.bytes.assign((c + 7) / 8, 0);
  std::vector<Bits> raw(c);
  constexpr Bits kSign = Bits{1} << (8 * b - 1);
  for (size_t i = 0; i < c; ++i) {
    Bits u = std::bit_cast<Bits>(v[i]);
    if (u & kSign) signs.bytes[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    raw[i] = u & ~kSign;
  }
  append_null_bitmap_block(out, signs);
  const size_t base = out.size();
  detail::reserve_output(out, base + b * (9 + c));
  out.resize(base + b * (9 + c));
  for (unsigned s = 0; s < b; ++s) {
    uint8_t* rec = out.data() + base + s * (9 + c);
    rec[0] = 0;
    store_le<uint32_t>(rec + 1, static_cast<uint32_t>(c));
    store_le<uint32_t>(rec + 5, static_cast<uint32_t>(c));
  }
  split_streams(reinterpret_cast<const uint8_t*>(raw.data()), c, b, out.data() + base + 9, 9 + c);
}

}  // namespace

ColumnarResult<Bytes> byte_stream_split_encode(const ColumnData& values, const NullBitmap* nulls) {
  Bytes out;
  if (const auto* f = std::get_if<Float32Values>(&values)) {
    split_floats<float, uint32_t>(out, *f, nulls);
  } else if (const auto* d = std::get_if<Float64Values>(&values)) {
    split_floats<double, uint64_t>(out, *d, nulls);
  } else if (const auto* v = std::get_if<Int64Values>(&values)) {
    const size_t c = v->size();
    detail::write_count_header(out, static_cast<uint32_t>(c), nullptr);
    out[4] = 0x88;
    out.push_back(nulls ? 1 : 0);
    if (nulls) append_null_bitmap_block(out, *nulls);
    out.push_back(8);
    const size_t base = out.size();
    detail::reserve_output(out, base + 8 * (9 + c));
    out.resize(base + 8 * (9 + c));
    for (unsigned s = 0; s < 8; ++s) {
      uint8_t* rec = out.data() + base + s * (9 + c);
      rec[0] = 0;
      store_le<uint32_t>(rec + 1, static_cast<uint32_t>(c));
      store_le<uint32_t>(rec + 5, static_cast<uint32_t>(c));
    }
    Bytes raw;
    detail::append_raw_values(raw, *v);
    split_streams(raw.data(), c, 8, out.data() + base + 9, 9 + c);
  } else {
    return unexpected(columnar_format_error("ByteStreamSplit requires Float32, Float64, or Int64"));
  }
  return out;
}

ColumnarResult<DecodedColumn> byte_stream_split_decode(ByteView chunk, LogicalType type,
                                                       uint64_t max_rows) {
  if (chunk.size() < 6)
    return unexpected(columnar_format_error("ByteStreamSplit header too short"));
  const unsigned b = chunk[4] & 0x7F;
  const bool framed = (chunk[4] & 0x80) != 0;
  if (b == 0) {
    return unexpected(columnar_format_error("ByteStreamSplit bytes_per_value cannot be zero"));
  }
  const uint32_t c = load_le<uint32_t>(chunk.data());
  DecodedColumn out;
  size_t t = 6;
  if (chunk[5] != 0) {
    BitmapBlock block = MORVEL_TRY(decode_null_bitmap(chunk.subspan(6)));
    out.nulls = std::move(block.bitmap);
    t += block.size;
  }
  if (c > max_rows) {
    return unexpected(
        columnar_format_error(fmt::format("value count {} exceeds row count {}", c, max_rows)));
  }
  const bool float_type =
      type.tag == LogicalTypeTag::Float32 || type.tag == LogicalTypeTag::Float64;
  if (c == 0) {
    if (!float_type && type.tag != LogicalTypeTag::Int64) {
      return unexpected(columnar_format_error("ByteStreamSplit logical type mismatch"));
    }
    out.data = empty_column(type);
    return out;
  }
  // Each stream's bytes: a view into the chunk, or the buffer it was decompressed into.
  std::vector<ByteView> streams(b);
  std::vector<Bytes> inflated;
  std::optional<NullBitmap> signs;
  if (!framed) {
    if ((chunk.size() - t) / b < c) {
      return unexpected(columnar_format_error("ByteStreamSplit data truncated"));
    }
    for (unsigned s = 0; s < b; ++s) {
      // Unframed stream s holds byte s; kept in framed order (stream s = byte b-1-s).
      streams[b - 1 - s] = chunk.subspan(t + size_t{s} * c, c);
    }
  } else {
    ByteCursor cur(chunk.subspan(t));
    auto count_byte = cur.read_le<uint8_t>();
    if (!count_byte)
      return unexpected(columnar_format_error("ByteStreamSplit stream header truncated"));
    if ((*count_byte & 0x7F) != b) {
      return unexpected(columnar_format_error("ByteStreamSplit stream count mismatch"));
    }
    if (*count_byte & 0x80) {
      BitmapBlock block = MORVEL_TRY(decode_null_bitmap(cur.rest()));
      cur.skip(block.size);
      if (float_type) signs = std::move(block.bitmap);
    }
    inflated.reserve(b);
    for (unsigned s = 0; s < b; ++s) {
      auto codec = cur.read_le<uint8_t>();
      auto raw_len = codec ? cur.read_le<uint32_t>() : std::nullopt;
      auto stored_len = raw_len ? cur.read_le<uint32_t>() : std::nullopt;
      if (!stored_len) {
        return unexpected(columnar_format_error("ByteStreamSplit stream header truncated"));
      }
      if (*raw_len != c) {
        return unexpected(columnar_format_error("ByteStreamSplit stream length mismatch"));
      }
      auto payload = cur.read_bytes(*stored_len);
      if (!payload) {
        return unexpected(columnar_format_error("ByteStreamSplit stream payload truncated"));
      }
      if (*codec == 2) {
        auto raw = zstd_decompress_bounded(*payload, c);
        if (!raw)
          return unexpected(columnar_format_error("ByteStreamSplit stream decompress failed"));
        if (raw->size() != c) {
          return unexpected(columnar_format_error("ByteStreamSplit stream length invalid"));
        }
        inflated.push_back(std::move(*raw));
        streams[s] = inflated.back();
      } else if (*codec == 1) {
        return unexpected(
            columnar_format_error("ByteStreamSplit compressed stream requires compression-lz4"));
      } else {
        if (*stored_len != c) {
          return unexpected(columnar_format_error("ByteStreamSplit stream length invalid"));
        }
        streams[s] = *payload;
      }
    }
  }
  // Reassemble little-endian values: stream s supplies byte b-1-s.
  Bytes raw;
  detail::resize_output(raw, size_t{c} * b);
  for (size_t start = 0; start < c; start += kBlockRows) {
    const size_t end = std::min<size_t>(c, start + kBlockRows);
    for (unsigned s = 0; s < b; ++s) {
      const uint8_t* in = streams[s].data();
      const unsigned byte = b - 1 - s;
      for (size_t i = start; i < end; ++i) raw[i * b + byte] = in[i];
    }
  }
  if (signs) {
    const uint64_t n = std::min<uint64_t>(signs->bit_count, c);
    for (uint64_t i = 0; i < n; ++i) {
      if ((signs->bytes[i >> 3] >> (i & 7)) & 1) raw[i * b + b - 1] |= 0x80;
    }
  }
  switch (type.tag) {
    case LogicalTypeTag::Float32: {
      if (b != 4)
        return unexpected(columnar_format_error("ByteStreamSplit Float32 length mismatch"));
      Float32Values v;
      detail::load_raw_values(v, raw.data(), c);
      out.data = std::move(v);
      break;
    }
    case LogicalTypeTag::Float64: {
      if (b != 8)
        return unexpected(columnar_format_error("ByteStreamSplit Float64 length mismatch"));
      Float64Values v;
      detail::load_raw_values(v, raw.data(), c);
      out.data = std::move(v);
      break;
    }
    case LogicalTypeTag::Int64: {
      if (b != 8) return unexpected(columnar_format_error("ByteStreamSplit Int64 length mismatch"));
      Int64Values v;
      detail::load_raw_values(v, raw.data(), c);
      out.data = std::move(v);
      break;
    }
    default:
      return unexpected(
          columnar_format_error("ByteStreamSplit requires Float32, Float64, or Int64"));
  }
  return out;
}

}  // namespace morvel::columnar
