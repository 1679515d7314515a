// Run-length (id 2: Bool, Int64) and bit-packed (id 3: Bool) encodings, after the count-first
// header (u32 count c, presence byte, optional bitmap block):
//   run-length:  u32 run count r, then r runs: Int64 value (8 bytes) + u32 length,
//                Bool value (1 byte, non-zero = true) + u32 length; lengths add up to c
//   bit-packed:  ceil(c/8) bytes, row i = bit (i mod 8) of byte (i div 8), 1 = true
#include <array>

#include "core/columnar/chunk_header.h"
#include "core/columnar/column_encoding.h"

namespace morvel::columnar {
namespace {

// Writes the run count and then the runs. T is the element type in memory, ValueSize the bytes a
// value takes in the chunk: 8 for Int64, 1 for Bool. For {7, 7, 9} the output is count 2, then (7,
// 2) and (9, 1), 28 bytes in all.
template <class T, size_t ValueSize>
void write_runs(Bytes& out, const std::vector<T>& v) {
  // Kept as an offset, not a pointer, because the appends below may reallocate `out`. The zero
  // written next is patched once the number of runs is known, and is already the right count for
  // an empty column.
  const size_t count_at = out.size();
  append_le<uint32_t>(out, 0);
  if (v.empty()) return;
  uint32_t runs = 0;
  size_t i = 0;
  while (i < v.size()) {
    size_t j = i + 1;
    while (j < v.size() && v[j] == v[i]) ++j;
    if constexpr (ValueSize == 8) {
      append_le<int64_t>(out, v[i]);
    } else {
      out.push_back(v[i] ? 1 : 0);
    }
    // The run length is stored as u32, so a column must not hold more values than that;
    // Writer::run clamps its row groups accordingly.
    append_le<uint32_t>(out, static_cast<uint32_t>(j - i));
    ++runs;
    i = j;
  }
  store_le<uint32_t>(out.data() + count_at, runs);
}

}  // namespace

// Values in null slots are encoded like the others and take part in the runs, so the lengths add
// up to the full row count, nulls included.
ColumnarResult<Bytes> rle_encode(const ColumnData& values, const NullBitmap* nulls) {
  Bytes out;
  if (const auto* v = std::get_if<Int64Values>(&values)) {
    detail::write_count_header(out, static_cast<uint32_t>(v->size()), nulls);
    write_runs<int64_t, 8>(out, *v);
  } else if (const auto* b = std::get_if<BoolValues>(&values)) {
    detail::write_count_header(out, static_cast<uint32_t>(b->size()), nulls);
    write_runs<uint8_t, 1>(out, *b);
  } else {
    return unexpected(columnar_format_error("RLE encoding requires Bool or Int64"));
  }
  return out;
}

ColumnarResult<DecodedColumn> rle_decode(ByteView chunk, LogicalType type, uint64_t max_rows) {
  const bool is_int = type.tag == LogicalTypeTag::Int64;
  if (!is_int && type.tag != LogicalTypeTag::Bool) {
    return unexpected(columnar_format_error("RLE decoding requires Bool or Int64"));
  }
  auto h = MORVEL_TRY(detail::read_count_header(chunk, "RLE header too short", max_rows));
  ByteCursor cur(chunk.subspan(h.body));
  auto runs = cur.read_le<uint32_t>();
  // The run count is read before the empty case is handled, so a chunk of zero rows must still
  // carry these four bytes, as write_runs emits them.
  if (!runs) return unexpected(columnar_format_error("RLE run_count truncated"));
  DecodedColumn out;
  out.nulls = std::move(h.nulls);
  if (h.count == 0) {
    out.data = empty_column(type);
    return out;
  }
  const size_t run_size = is_int ? 12 : 5;
  const uint8_t* p = cur.rest().data();
  // Dividing avoids a product that could overflow: 30 bytes left at 12 per run hold 2 whole runs,
  // so a stored count of 3 is refused. After this check the loops below can load from `p` without
  // further bounds tests.
  if (cur.remaining() / run_size < *runs) {
    return unexpected(
        columnar_format_error(is_int ? "RLE int64 run truncated" : "RLE bool run truncated"));
  }
  // The lengths are summed before anything is sized by them.
  uint64_t total = 0;
  // The length is the last 4 bytes of a run, at offset 8 for Int64 and 1 for Bool. Fewer than 2^32
  // lengths, each below 2^32, cannot overflow the 64-bit sum.
  for (uint32_t r = 0; r < *runs; ++r) total += load_le<uint32_t>(p + r * run_size + run_size - 4);
  // Equality is what keeps the fills below inside the output: `at` ends exactly at h.count. A run
  // of length 0 passes and writes nothing.
  if (total != h.count) return unexpected(columnar_format_error("RLE count mismatch"));
  if (is_int) {
    Int64Values v;
    detail::resize_output(v, h.count);
    size_t at = 0;
    for (uint32_t r = 0; r < *runs; ++r) {
      const int64_t value = load_le<int64_t>(p + r * 12);
      const uint32_t len = load_le<uint32_t>(p + r * 12 + 8);
      std::fill_n(v.data() + at, len, value);
      at += len;
    }
    out.data = std::move(v);
  } else {
    BoolValues v;
    detail::resize_output(v, h.count);
    size_t at = 0;
    for (uint32_t r = 0; r < *runs; ++r) {
      const uint8_t value = p[r * 5] != 0;
      const uint32_t len = load_le<uint32_t>(p + r * 5 + 1);
      std::fill_n(v.data() + at, len, value);
      at += len;
    }
    out.data = std::move(v);
  }
  return out;
}

ColumnarResult<Bytes> bitpack_encode(const ColumnData& values, const NullBitmap* nulls) {
  const auto* v = std::get_if<BoolValues>(&values);
  if (!v) return unexpected(columnar_format_error("Bitpack encoding requires Bool"));
  Bytes out;
  detail::write_count_header(out, static_cast<uint32_t>(v->size()), nulls);
  const size_t base = out.size();
  const size_t n = v->size();
  // The zero fill matters because the tail loop only ORs bits in; unused high bits of the last
  // byte stay 0. Ten rows take 2 bytes, and row 9 is bit 1 of the second. `dst` is taken after
  // this resize, which may move the buffer.
  out.resize(base + (n + 7) / 8, 0);
  uint8_t* dst = out.data() + base;
  const uint8_t* src = v->data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Eight 0/1 bytes gathered into one by a multiply: byte k lands on bit k.
    uint64_t w = load_le<uint64_t>(src + i) & 0x0101010101010101ull;
    // The multiplier has bits at 56 - 7k for k = 0..7, which move bit 8k of `w` to bit 56 + k. No
    // two partial products share a position, so nothing carries into the top byte. Rows
    // 1,0,1,0,0,0,0,0 give 0x05.
    dst[i >> 3] = static_cast<uint8_t>((w * 0x0102040810204080ull) >> 56);
  }
  for (; i < n; ++i) {
    if (src[i]) dst[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  }
  return out;
}

ColumnarResult<DecodedColumn> bitpack_decode(ByteView chunk, LogicalType type, uint64_t max_rows) {
  if (type.tag != LogicalTypeTag::Bool) {
    return unexpected(columnar_format_error("Bitpack decoding requires Bool"));
  }
  auto h = MORVEL_TRY(detail::read_count_header(chunk, "Bitpack header too short", max_rows));
  DecodedColumn out;
  out.nulls = std::move(h.nulls);
  const size_t c = h.count;
  if (c == 0) {
    out.data = BoolValues{};
    return out;
  }
  if (chunk.size() - h.body < (c + 7) / 8) {
    return unexpected(columnar_format_error("Bitpack data truncated"));
  }
  // Inverse of the encoder's multiply: entry 0x05 is 0x0000000000010001, which stored
  // little-endian yields the bytes 1,0,1,0,0,0,0,0. The table is built once, on the first call
  // that gets here, and only read afterwards.
  static const auto kSpread = [] {
    std::array<uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
      uint64_t w = 0;
      for (unsigned k = 0; k < 8; ++k) w |= uint64_t{(b >> k) & 1} << (8 * k);
      t[b] = w;
    }
    return t;
  }();
  const uint8_t* src = chunk.data() + h.body;
  BoolValues v;
  detail::resize_output(v, c);
  size_t i = 0;
  // Each store writes eight output bytes, so it runs only while eight rows remain; for c = 10 the
  // last two rows go through the single-bit loop instead of writing past the end of `v`.
  for (; i + 8 <= c; i += 8) store_le<uint64_t>(v.data() + i, kSpread[src[i >> 3]]);
  for (; i < c; ++i) v[i] = (src[i >> 3] >> (i & 7)) & 1;
  out.data = std::move(v);
  return out;
}

}  // namespace morvel::columnar
