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
#include <emmintrin.h>
#include <fmt/format.h>

#include <array>
#include <cstring>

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

// Eight bytes with bit 7 of byte j set when bit j of the index is: one sign byte spread over
// the top bytes of eight values.
constexpr std::array<uint64_t, 256> kSpreadSigns = [] {
  std::array<uint64_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    for (unsigned j = 0; j < 8; ++j) {
      if (i & (1u << j)) t[i] |= uint64_t{0x80} << (8 * j);
    }
  }
  return t;
}();

// Writes c little-endian values of b bytes (4 or 8) to `dst`, byte k of value i taken from
// by_position[k][i]; when `signs` is given (two bytes per 16 rows), value i's top byte gets
// bit 7 for each set bit i. Sixteen rows at a time are a byte transpose of 16-byte loads.
void merge_streams(const uint8_t* const* by_position, unsigned b, size_t c, const uint8_t* signs,
                   uint8_t* dst) {
  size_t i = 0;
  auto top_signs = [&](size_t row) {
    return _mm_set_epi64x(static_cast<int64_t>(kSpreadSigns[signs[row / 8 + 1]]),
                          static_cast<int64_t>(kSpreadSigns[signs[row / 8]]));
  };
  auto load = [&](unsigned k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(by_position[k] + i));
  };
  auto store = [&](size_t at, __m128i x) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), x);
  };
  if (b == 8) {
    for (; i + 16 <= c; i += 16) {
      __m128i a7 = load(7);
      if (signs) a7 = _mm_or_si128(a7, top_signs(i));
      const __m128i u0 = _mm_unpacklo_epi8(load(0), load(1));
      const __m128i u1 = _mm_unpackhi_epi8(load(0), load(1));
      const __m128i u2 = _mm_unpacklo_epi8(load(2), load(3));
      const __m128i u3 = _mm_unpackhi_epi8(load(2), load(3));
      const __m128i u4 = _mm_unpacklo_epi8(load(4), load(5));
      const __m128i u5 = _mm_unpackhi_epi8(load(4), load(5));
      const __m128i u6 = _mm_unpacklo_epi8(load(6), a7);
      const __m128i u7 = _mm_unpackhi_epi8(load(6), a7);
      const __m128i v0 = _mm_unpacklo_epi16(u0, u2), v1 = _mm_unpackhi_epi16(u0, u2);
      const __m128i v2 = _mm_unpacklo_epi16(u1, u3), v3 = _mm_unpackhi_epi16(u1, u3);
      const __m128i w0 = _mm_unpacklo_epi16(u4, u6), w1 = _mm_unpackhi_epi16(u4, u6);
      const __m128i w2 = _mm_unpacklo_epi16(u5, u7), w3 = _mm_unpackhi_epi16(u5, u7);
      const size_t at = i * 8;
      store(at + 0, _mm_unpacklo_epi32(v0, w0));
      store(at + 16, _mm_unpackhi_epi32(v0, w0));
      store(at + 32, _mm_unpacklo_epi32(v1, w1));
      store(at + 48, _mm_unpackhi_epi32(v1, w1));
      store(at + 64, _mm_unpacklo_epi32(v2, w2));
      store(at + 80, _mm_unpackhi_epi32(v2, w2));
      store(at + 96, _mm_unpacklo_epi32(v3, w3));
      store(at + 112, _mm_unpackhi_epi32(v3, w3));
    }
  } else {
    for (; i + 16 <= c; i += 16) {
      __m128i a3 = load(3);
      if (signs) a3 = _mm_or_si128(a3, top_signs(i));
      const __m128i u0 = _mm_unpacklo_epi8(load(0), load(1));
      const __m128i u1 = _mm_unpackhi_epi8(load(0), load(1));
      const __m128i u2 = _mm_unpacklo_epi8(load(2), a3);
      const __m128i u3 = _mm_unpackhi_epi8(load(2), a3);
      const size_t at = i * 4;
      store(at + 0, _mm_unpacklo_epi16(u0, u2));
      store(at + 16, _mm_unpackhi_epi16(u0, u2));
      store(at + 32, _mm_unpacklo_epi16(u1, u3));
      store(at + 48, _mm_unpackhi_epi16(u1, u3));
    }
  }
  for (; i < c; ++i) {
    for (unsigned k = 0; k < b; ++k) dst[i * b + k] = by_position[k][i];
    if (signs && ((signs[i >> 3] >> (i & 7)) & 1)) dst[i * b + b - 1] |= 0x80;
  }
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
  // The logical type decides only now, after every stream has been checked.
  const char* mismatch = nullptr;
  switch (type.tag) {
    case LogicalTypeTag::Float32:
      if (b != 4) mismatch = "ByteStreamSplit Float32 length mismatch";
      break;
    case LogicalTypeTag::Float64:
      if (b != 8) mismatch = "ByteStreamSplit Float64 length mismatch";
      break;
    case LogicalTypeTag::Int64:
      if (b != 8) mismatch = "ByteStreamSplit Int64 length mismatch";
      break;
    default:
      mismatch = "ByteStreamSplit requires Float32, Float64, or Int64";
  }
  if (mismatch) return unexpected(columnar_format_error(mismatch));
  // Sign bits of the values, two bytes per 16 rows, zero past the bitmap's bit count.
  Bytes sign_bytes;
  if (signs) {
    const uint64_t n = std::min<uint64_t>(signs->bit_count, c);
    sign_bytes.assign((size_t{c} + 15) / 16 * 2, 0);
    std::memcpy(sign_bytes.data(), signs->bytes.data(), (n + 7) / 8);
    if (n & 7) sign_bytes[n >> 3] &= static_cast<uint8_t>((1u << (n & 7)) - 1);
  }
  // by_position[k]: the stream holding byte k of every little-endian value.
  const uint8_t* by_position[8];
  for (unsigned k = 0; k < b; ++k) by_position[k] = streams[b - 1 - k].data();
  const uint8_t* sign_data = signs ? sign_bytes.data() : nullptr;
  auto assemble = [&](auto& v) {
    detail::resize_output(v, c);
    merge_streams(by_position, b, c, sign_data, reinterpret_cast<uint8_t*>(v.data()));
    out.data = std::move(v);
  };
  if (type.tag == LogicalTypeTag::Float32) {
    Float32Values v;
    assemble(v);
  } else if (type.tag == LogicalTypeTag::Float64) {
    Float64Values v;
    assemble(v);
  } else {
    Int64Values v;
    assemble(v);
  }
  return out;
}

}  // namespace morvel::columnar
