// Integer encodings of Int64 columns, after the count-first header (u32 count c, presence
// byte, optional bitmap block):
//   delta (id 4):  first value (8 bytes), then c-1 LEB128 varints of the zigzag-mapped
//                  differences between neighbours (wrapping 64-bit arithmetic)
//   FOR (id 7):    reference m (8 bytes, the smallest value), bit width w (1 byte),
//                  ceil(c*w/8) bytes of w-bit offsets value-m, packed LSB first
//   PFOR (id 8):   reference (8), width (1), u32 exception count e, the packed offsets as in
//                  FOR, then e exceptions of u32 row index + i64 offset from the reference
// Zero-row delta and FOR chunks are the five bytes 00 00 00 00 00 (no bitmap block).
#include <fmt/format.h>

#include <bit>

#include "common/varint.h"
#include "core/columnar/chunk_header.h"
#include "core/columnar/column_encoding.h"

namespace morvel::columnar {
namespace {

constexpr uint64_t width_mask(unsigned w) {
  return w >= 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
}

// Packs each value - reference as a w-bit number (1 <= w <= 64).
void pack_offsets(Bytes& out, const Int64Values& v, int64_t reference, unsigned w) {
  const size_t base = out.size();
  const uint64_t bits = uint64_t{v.size()} * w;
  // Eight bytes of slack let every number be stored with whole-word writes.
  detail::reserve_output(out, base + (bits + 7) / 8 + 8);
  out.resize(base + (bits + 7) / 8 + 8, 0);
  uint8_t* dst = out.data() + base;
  uint64_t pos = 0;
  for (int64_t x : v) {
    const uint64_t off = static_cast<uint64_t>(x) - static_cast<uint64_t>(reference);
    uint8_t* p = dst + (pos >> 3);
    const unsigned shift = pos & 7;
    store_le<uint64_t>(p, load_le<uint64_t>(p) | (off << shift));
    if (shift + w > 64) p[8] |= static_cast<uint8_t>(off >> (64 - shift));
    pos += w;
  }
  out.resize(base + (bits + 7) / 8);
}

// Unpacks c numbers of w bits (w <= 64) from `src` (exactly ceil(c*w/8) bytes) and adds the
// reference. Whole-word loads while eight bytes remain, a byte-wise tail after.
void unpack_offsets(const uint8_t* src, size_t size, uint32_t c, unsigned w, int64_t reference,
                    int64_t* out) {
  const uint64_t ref = static_cast<uint64_t>(reference);
  if (w == 0) {
    std::fill_n(out, c, reference);
    return;
  }
  const uint64_t mask = width_mask(w);
  uint64_t pos = 0;
  uint32_t k = 0;
  if (w <= 56) {
    for (; k < c && (pos >> 3) + 8 <= size; ++k, pos += w) {
      const uint64_t word = load_le<uint64_t>(src + (pos >> 3));
      out[k] = static_cast<int64_t>(ref + ((word >> (pos & 7)) & mask));
    }
  } else {
    for (; k < c && (pos >> 3) + 9 <= size; ++k, pos += w) {
      const uint8_t* p = src + (pos >> 3);
      const unsigned shift = pos & 7;
      uint64_t word = load_le<uint64_t>(p) >> shift;
      if (shift != 0) word |= uint64_t{p[8]} << (64 - shift);
      out[k] = static_cast<int64_t>(ref + (word & mask));
    }
  }
  for (; k < c; ++k, pos += w) {
    uint64_t value = 0;
    for (unsigned got = 0; got < w;) {
      const uint64_t at = pos + got;
      const unsigned shift = at & 7;
      const unsigned take = std::min<unsigned>(8 - shift, w - got);
      value |= uint64_t{(src[at >> 3] >> shift) & ((1u << take) - 1)} << got;
      got += take;
    }
    out[k] = static_cast<int64_t>(ref + value);
  }
}

uint64_t packed_size(uint32_t c, unsigned w) { return (uint64_t{c} * w + 7) / 8; }

}  // namespace

ColumnarResult<Bytes> delta_encode(const ColumnData& values, const NullBitmap* nulls) {
  const auto* v = std::get_if<Int64Values>(&values);
  if (!v) return unexpected(columnar_format_error("delta encoding requires Int64"));
  Bytes out;
  if (v->empty()) {
    out.assign(5, 0);
    return out;
  }
  detail::write_count_header(out, static_cast<uint32_t>(v->size()), nulls);
  append_le<int64_t>(out, (*v)[0]);
  detail::reserve_output(out, out.size() + v->size() * 2);
  for (size_t i = 1; i < v->size(); ++i) {
    const auto d =
        static_cast<int64_t>(static_cast<uint64_t>((*v)[i]) - static_cast<uint64_t>((*v)[i - 1]));
    append_varint(out, zigzag_encode(d));
  }
  return out;
}

ColumnarResult<DecodedColumn> delta_decode(ByteView chunk, LogicalType type, uint64_t max_rows) {
  if (type.tag != LogicalTypeTag::Int64) {
    return unexpected(columnar_format_error("delta decoding requires Int64"));
  }
  auto h = MORVEL_TRY(detail::read_count_header(chunk, "delta header too short", max_rows));
  DecodedColumn out;
  out.nulls = std::move(h.nulls);
  if (h.count == 0) {
    out.data = Int64Values{};
    return out;
  }
  if (chunk.size() - h.body < 8) {
    return unexpected(columnar_format_error("delta first value truncated"));
  }
  const uint8_t* p = chunk.data() + h.body + 8;
  const uint8_t* end = chunk.data() + chunk.size();
  // Every difference takes at least one byte: a count the bytes cannot hold is grown into
  // (and fails) instead of being allocated up front.
  Int64Values v;
  const uint64_t further = h.count - 1;
  v.reserve(1 + std::min<uint64_t>(further, static_cast<uint64_t>(end - p)));
  uint64_t prev = static_cast<uint64_t>(load_le<int64_t>(chunk.data() + h.body));
  v.push_back(static_cast<int64_t>(prev));
  for (uint64_t k = 0; k < further; ++k) {
    uint64_t u = 0;
    if (end - p >= 10) {
      // No bounds checks while a whole varint fits.
      unsigned i = 0;
      while (true) {
        const uint8_t b = p[i];
        if (i == 9) {
          if (b & 0x80) return unexpected(columnar_format_error("varint overflow"));
          u |= uint64_t(b & 1u) << 63;
          ++i;
          break;
        }
        u |= uint64_t(b & 0x7Fu) << (7 * i);
        ++i;
        if (!(b & 0x80)) break;
      }
      p += i;
    } else {
      unsigned i = 0;
      while (true) {
        if (p + i >= end) return unexpected(columnar_format_error("varint truncated"));
        const uint8_t b = p[i];
        if (i == 9) {
          if (b & 0x80) return unexpected(columnar_format_error("varint overflow"));
          u |= uint64_t(b & 1u) << 63;
          ++i;
          break;
        }
        u |= uint64_t(b & 0x7Fu) << (7 * i);
        ++i;
        if (!(b & 0x80)) break;
      }
      p += i;
    }
    prev += static_cast<uint64_t>(zigzag_decode(u));
    v.push_back(static_cast<int64_t>(prev));
  }
  out.data = std::move(v);
  return out;
}

ColumnarResult<Bytes> for_encode(const ColumnData& values, const NullBitmap* nulls) {
  const auto* v = std::get_if<Int64Values>(&values);
  if (!v) return unexpected(columnar_format_error("FOR encoding requires Int64"));
  Bytes out;
  if (v->empty()) {
    out.assign(5, 0);
    return out;
  }
  int64_t lo = (*v)[0], hi = (*v)[0];
  for (int64_t x : *v) {
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  const unsigned w = range == 0 ? 1 : 64 - std::countl_zero(range);
  detail::write_count_header(out, static_cast<uint32_t>(v->size()), nulls);
  append_le<int64_t>(out, lo);
  out.push_back(static_cast<uint8_t>(w));
  pack_offsets(out, *v, lo, w);
  return out;
}

ColumnarResult<DecodedColumn> for_decode(ByteView chunk, LogicalType type, uint64_t max_rows) {
  if (type.tag != LogicalTypeTag::Int64) {
    return unexpected(columnar_format_error("FOR decoding requires Int64"));
  }
  auto h = MORVEL_TRY(detail::read_count_header(chunk, "FOR header too short", max_rows));
  DecodedColumn out;
  out.nulls = std::move(h.nulls);
  if (h.count == 0) {
    out.data = Int64Values{};
    return out;
  }
  if (chunk.size() - h.body < 9) {
    return unexpected(columnar_format_error("FOR reference truncated"));
  }
  const int64_t reference = load_le<int64_t>(chunk.data() + h.body);
  const unsigned w = chunk[h.body + 8];
  if (w > 64) return unexpected(columnar_format_error(fmt::format("FOR bit width {} above 64", w)));
  const uint64_t need = packed_size(h.count, w);
  if (chunk.size() - h.body - 9 < need) {
    return unexpected(columnar_format_error("FOR data truncated"));
  }
  Int64Values v;
  detail::resize_output(v, h.count);
  unpack_offsets(chunk.data() + h.body + 9, need, h.count, w, reference, v.data());
  out.data = std::move(v);
  return out;
}

ColumnarResult<DecodedColumn> pfor_decode(ByteView chunk, LogicalType type, uint64_t max_rows) {
  if (type.tag != LogicalTypeTag::Int64) {
    return unexpected(columnar_format_error("PFOR decoding requires Int64"));
  }
  auto h = MORVEL_TRY(detail::read_count_header(chunk, "PFOR header too short", max_rows));
  DecodedColumn out;
  out.nulls = std::move(h.nulls);
  if (h.count == 0) {
    out.data = Int64Values{};
    return out;
  }
  if (chunk.size() - h.body < 13) {
    return unexpected(columnar_format_error("PFOR header truncated"));
  }
  const int64_t reference = load_le<int64_t>(chunk.data() + h.body);
  const unsigned w = chunk[h.body + 8];
  const uint32_t exceptions = load_le<uint32_t>(chunk.data() + h.body + 9);
  if (w > 64) {
    return unexpected(columnar_format_error(fmt::format("PFOR bit width {} above 64", w)));
  }
  const uint64_t need = packed_size(h.count, w);
  const size_t data_at = h.body + 13;
  if (chunk.size() - data_at < need) {
    return unexpected(columnar_format_error("PFOR data truncated"));
  }
  Int64Values v;
  detail::resize_output(v, h.count);
  unpack_offsets(chunk.data() + data_at, need, h.count, w, reference, v.data());
  ByteCursor cur(chunk.subspan(data_at + need));
  for (uint32_t e = 0; e < exceptions; ++e) {
    auto row = cur.read_le<uint32_t>();
    auto offset = row ? cur.read_le<int64_t>() : std::nullopt;
    if (!offset) return unexpected(columnar_format_error("PFOR exception truncated"));
    if (*row < h.count) {
      v[*row] =
          static_cast<int64_t>(static_cast<uint64_t>(reference) + static_cast<uint64_t>(*offset));
    }
  }
  out.data = std::move(v);
  return out;
}

}  // namespace morvel::columnar
