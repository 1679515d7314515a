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
#include <immintrin.h>

#include <array>
#include <bit>
#include <utility>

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

// Groups of eight W-bit numbers (W bytes each) while a word load past the group's last byte
// stays inside the `size` bytes; returns how many numbers it unpacked. With W fixed every
// shift is a constant.
template <unsigned W>
uint32_t unpack_groups(const uint8_t* src, size_t size, uint32_t c, uint64_t ref, int64_t* out) {
  constexpr uint64_t mask = width_mask(W);
  uint32_t k = 0;
  for (size_t at = 0; k + 8 <= c && at + W + 8 <= size; k += 8, at += W) {
    const uint8_t* g = src + at;
#pragma GCC unroll 8
    for (unsigned j = 0; j < 8; ++j) {
      const uint64_t word = load_le<uint64_t>(g + (j * W) / 8);
      out[k + j] = static_cast<int64_t>(ref + ((word >> ((j * W) % 8)) & mask));
    }
  }
  return k;
}

using UnpackGroups = uint32_t (*)(const uint8_t*, size_t, uint32_t, uint64_t, int64_t*);

template <size_t... W>
constexpr std::array<UnpackGroups, sizeof...(W)> unpack_table(std::index_sequence<W...>) {
  return {&unpack_groups<static_cast<unsigned>(W) + 1>...};
}
// Widths 1 to 56: a word load then covers any number's bits.
constexpr auto kUnpackGroups = unpack_table(std::make_index_sequence<56>());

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
  uint32_t k = 0;
  if (w <= 56) k = kUnpackGroups[w - 1](src, size, c, ref, out);
  uint64_t pos = uint64_t{k} * w;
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

// The bytes of [p, p + 16) whose bit 7 is clear, one bit each: the last bytes of varints.
inline uint32_t varint_ends(const uint8_t* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return ~static_cast<uint32_t>(_mm_movemask_epi8(x)) & 0xFFFF;
}

// The seven-bit groups of a varint's `len` bytes (1 to 8, in the low bytes of x) packed
// together by three merge steps.
inline uint64_t varint_groups(uint64_t x, unsigned len) {
  x &= ~uint64_t{0} >> (64 - 8 * len);
  x &= 0x7F7F7F7F7F7F7F7Full;
  x = (x & 0x007F007F007F007Full) | ((x & 0x7F007F007F007F00ull) >> 1);
  x = (x & 0x00003FFF00003FFFull) | ((x & 0x3FFF00003FFF0000ull) >> 2);
  return (x & 0x000000000FFFFFFFull) | ((x & 0x0FFFFFFF00000000ull) >> 4);
}

// Decodes up to `count` zigzag varints from p in blocks of 64 bytes into `out` (the signed
// differences, as two's complement). The varints of a block are found from the bits of their
// last bytes, so their positions do not wait on each other's decoding. Stops before a varint
// longer than eight bytes and where fewer than 72 bytes remain, leaving the rest (and the
// reporting of any defect) to the byte-wise decoder; returns the numbers written and advances
// p past them.
uint64_t read_varint_blocks(const uint8_t*& p, const uint8_t* end, uint64_t count, uint64_t* out) {
  uint64_t done = 0;
  while (done < count && end - p >= 72) {
    uint64_t ends = uint64_t{varint_ends(p)} | uint64_t{varint_ends(p + 16)} << 16 |
                    uint64_t{varint_ends(p + 32)} << 32 | uint64_t{varint_ends(p + 48)} << 48;
    unsigned start = 0;
    bool stop = false;
    const uint64_t room = count - done;
    const uint64_t in_block = static_cast<uint64_t>(std::popcount(ends));
    uint64_t n = std::min(room, in_block);
    for (; n != 0; --n) {
      const unsigned last = static_cast<unsigned>(std::countr_zero(ends));
      ends &= ends - 1;
      const unsigned len = last - start + 1;
      if (len > 8) {
        stop = true;
        break;
      }
      out[done++] =
          static_cast<uint64_t>(zigzag_decode(varint_groups(load_le<uint64_t>(p + start), len)));
      start = last + 1;
    }
    p += start;
    if (stop || start == 0) break;
  }
  return done;
}

// For each set of last-byte bits of an 8-byte window: how many varints at the window's start
// are one or two bytes long and end inside it (0: the window starts with a longer one), the
// bytes they take, and the byte shuffle that puts varint j's bytes into 16-bit lane j.
struct ShortVarints {
  uint8_t count = 0;
  uint8_t used = 0;
  std::array<uint8_t, 16> shuffle{};
};

constexpr std::array<ShortVarints, 256> kShortVarints = [] {
  std::array<ShortVarints, 256> table{};
  for (unsigned m = 0; m < 256; ++m) {
    ShortVarints e;
    e.shuffle.fill(0x80);
    unsigned start = 0;
    for (unsigned t = 0; t < 8; ++t) {
      if (!(m & (1u << t))) continue;
      if (t - start + 1 > 2) break;
      e.shuffle[2 * e.count] = static_cast<uint8_t>(start);
      if (t > start) e.shuffle[2 * e.count + 1] = static_cast<uint8_t>(t);
      ++e.count;
      start = t + 1;
    }
    e.used = static_cast<uint8_t>(start);
    table[m] = e;
  }
  return table;
}();

#define MORVEL_VARINT_SIMD __attribute__((target("bmi2,popcnt,ssse3,sse4.1")))

// As read_varint_blocks, for processors with the bit-extract and byte-shuffle instructions:
// windows of one- and two-byte varints (most differences of sorted columns) decode eight lanes
// at once through the table above; a longer varint is read alone by bit extraction.
MORVEL_VARINT_SIMD uint64_t read_varints_simd(const uint8_t*& p, const uint8_t* end, uint64_t count,
                                              uint64_t* out) {
  uint64_t done = 0;
  const __m128i low7 = _mm_set1_epi16(0x007F);
  const __m128i high7 = _mm_set1_epi16(0x7F00);
  const __m128i one = _mm_set1_epi16(1);
  while (done + 8 <= count && end - p >= 16) {
    const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const unsigned m = ~static_cast<unsigned>(_mm_movemask_epi8(w)) & 0xFF;
    const ShortVarints& e = kShortVarints[m];
    if (e.count != 0) {
      const __m128i lanes =
          _mm_shuffle_epi8(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(e.shuffle.data())));
      const __m128i u =
          _mm_or_si128(_mm_and_si128(lanes, low7), _mm_srli_epi16(_mm_and_si128(lanes, high7), 1));
      // The zigzag mapping undone in the 16-bit lanes, then widened with its sign.
      const __m128i v = _mm_xor_si128(_mm_srli_epi16(u, 1),
                                      _mm_sub_epi16(_mm_setzero_si128(), _mm_and_si128(u, one)));
      auto* dst = reinterpret_cast<__m128i*>(out + done);
      _mm_storeu_si128(dst, _mm_cvtepi16_epi64(v));
      _mm_storeu_si128(dst + 1, _mm_cvtepi16_epi64(_mm_srli_si128(v, 4)));
      _mm_storeu_si128(dst + 2, _mm_cvtepi16_epi64(_mm_srli_si128(v, 8)));
      _mm_storeu_si128(dst + 3, _mm_cvtepi16_epi64(_mm_srli_si128(v, 12)));
      done += e.count;
      p += e.used;
      continue;
    }
    // A varint of three or more bytes: its length from its last byte's position.
    const uint64_t word = load_le<uint64_t>(p);
    const uint64_t ends = ~word & 0x8080808080808080ull;
    if (ends == 0) break;  // longer than eight bytes: the byte-wise decoder takes it
    const unsigned len = (static_cast<unsigned>(std::countr_zero(ends)) >> 3) + 1;
    const uint64_t u = _pext_u64(word, 0x7F7F7F7F7F7F7F7Full) & (~uint64_t{0} >> (64 - 7 * len));
    out[done++] = static_cast<uint64_t>(zigzag_decode(u));
    p += len;
  }
  return done + read_varint_blocks(p, end, count - done, out + done);
}

bool has_varint_simd() {
  static const bool yes = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
                          __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  return yes;
}

// Decodes up to `count` zigzag varint differences from p, adding each to `prev` and writing
// the running values to `out`; see read_varint_blocks for where it stops.
uint64_t decode_varint_blocks(const uint8_t*& p, const uint8_t* end, uint64_t count, uint64_t& prev,
                              int64_t* out) {
  auto* raw = reinterpret_cast<uint64_t*>(out);
  const uint64_t done = has_varint_simd() ? read_varints_simd(p, end, count, raw)
                                          : read_varint_blocks(p, end, count, raw);
  for (uint64_t i = 0; i < done; ++i) {
    prev += raw[i];
    out[i] = static_cast<int64_t>(prev);
  }
  return done;
}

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
  if (further <= static_cast<uint64_t>(end - p)) {
    // The bytes can hold every difference: size the output once and decode blocks.
    detail::resize_output(v, h.count);
    const uint64_t done = decode_varint_blocks(p, end, further, prev, v.data() + 1);
    v.resize(1 + done);
  }
  for (uint64_t k = v.size() - 1; k < further; ++k) {
    uint64_t u = 0;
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
