// Plain encoding (id 0, and id 5 read alike). Chunk layout:
//   offset 0        1 byte   presence byte (0 no bitmap, non-zero: bitmap block follows)
//   offset 1        4+ceil(n/8) bitmap block (u32 bit count n, bitmap bytes), when present
//   offset p        4 bytes  value count c (p = 1, or 5 + ceil(n/8) with a bitmap)
//   offset p+4      values:  Int64 c*8, Float32 c*4, Float64 c*8, Bool c*1 (non-zero = true),
//                            Binary per value u32 length + bytes,
//                            Fixed u16 length L (also for c = 0), then c*L bytes
// All integers and floats little-endian; floats as their bit patterns.
#include <fmt/format.h>

#include <cstring>

#include "core/columnar/chunk_header.h"
#include "core/columnar/column_encoding.h"

namespace morvel::columnar {
namespace {

template <class T>
ColumnarResult<std::vector<T>> read_fixed_width(ByteCursor& cur, uint32_t c, const char* msg) {
  if (cur.remaining() / sizeof(T) < c) return unexpected(columnar_format_error(msg));
  std::vector<T> out;
  detail::load_raw_values(out, cur.rest().data(), c);
  cur.skip(size_t{c} * sizeof(T));
  return out;
}

// The failure of a walk over `count` values (u32 length, bytes) from p that the bytes up to
// `end` cannot hold: the message of the first field that is cut.
ColumnarError first_cut_binary(const uint8_t* p, const uint8_t* end, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (end - p < 4) break;
    const uint32_t len = load_le<uint32_t>(p);
    if (static_cast<size_t>(end - p - 4) < len) {
      return columnar_format_error("plain binary data truncated");
    }
    p += 4 + size_t{len};
  }
  return columnar_format_error("plain binary len truncated");
}

// c values of a u32 length and that many bytes each, into one offsets array and one buffer.
// Every value takes at least four bytes, so both are sized from the bytes present: at most
// remaining - 4c bytes of values can be whole.
ColumnarResult<BinaryValues> read_binary(ByteCursor& cur, uint32_t c) {
  const uint8_t* p = cur.rest().data();
  const uint8_t* const end = p + cur.remaining();
  if (cur.remaining() / 4 < c) return unexpected(first_cut_binary(p, end, c));
  const size_t room = cur.remaining() - size_t{c} * 4;
  std::vector<int64_t> offsets;
  detail::resize_output(offsets, size_t{c} + 1);
  Bytes data;
  detail::resize_output(data, room + detail::kStringSlack);
  offsets[0] = 0;
  uint8_t* const out = data.data();
  size_t total = 0;
  for (uint32_t i = 0; i < c; ++i) {
    const uint32_t len = load_le<uint32_t>(p);
    // Beyond `room` the values left cannot all be whole.
    if (room - total < len) return unexpected(first_cut_binary(p, end, c - i));
    p += 4;
    detail::copy_string(out + total, 16, p, static_cast<size_t>(end - p), len);
    p += len;
    total += len;
    offsets[i + 1] = static_cast<int64_t>(total);
  }
  data.resize(total);
  cur.skip(static_cast<size_t>(p - cur.rest().data()));
  return BinaryValues(std::move(offsets), std::move(data));
}

}  // namespace

ColumnarResult<Bytes> plain_encode(const ColumnData& values, const NullBitmap* nulls) {
  Bytes out;
  out.push_back(nulls ? 1 : 0);
  if (nulls) append_null_bitmap_block(out, *nulls);
  const auto count = static_cast<uint32_t>(column_size(values));
  append_le<uint32_t>(out, count);
  std::visit(
      [&](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, BinaryValues>) {
          const size_t base = out.size();
          const size_t total = 4 * v.size() + v.data().size();
          detail::reserve_output(out, base + total);
          out.resize(base + total);
          uint8_t* dst = out.data() + base;
          for (ByteView b : v) {
            store_le<uint32_t>(dst, static_cast<uint32_t>(b.size()));
            if (!b.empty()) std::memcpy(dst + 4, b.data(), b.size());
            dst += 4 + b.size();
          }
        } else if constexpr (std::is_same_v<V, FixedValues>) {
          append_le<uint16_t>(out, v.length());
          append(out, v.data());
        } else {
          detail::append_raw_values(out, v);
        }
      },
      values);
  return out;
}

ColumnarResult<DecodedColumn> plain_decode(ByteView chunk, LogicalType type, uint64_t max_rows) {
  if (chunk.empty()) return unexpected(columnar_format_error("plain data empty"));
  DecodedColumn out;
  size_t pos = 1;
  if (chunk[0] != 0) {
    BitmapBlock block = MORVEL_TRY(decode_null_bitmap(chunk.subspan(1)));
    out.nulls = std::move(block.bitmap);
    pos += block.size;
  }
  ByteCursor cur(chunk.subspan(pos));
  auto count = cur.read_le<uint32_t>();
  if (!count) return unexpected(columnar_format_error("plain count truncated"));
  const uint32_t c = *count;
  if (c > max_rows) {
    return unexpected(
        columnar_format_error(fmt::format("value count {} exceeds row count {}", c, max_rows)));
  }
  switch (type.tag) {
    case LogicalTypeTag::Int64:
      out.data = MORVEL_TRY(read_fixed_width<int64_t>(cur, c, "plain int64 truncated"));
      break;
    case LogicalTypeTag::Float32:
      out.data = MORVEL_TRY(read_fixed_width<float>(cur, c, "plain float32 truncated"));
      break;
    case LogicalTypeTag::Float64:
      out.data = MORVEL_TRY(read_fixed_width<double>(cur, c, "plain float64 truncated"));
      break;
    case LogicalTypeTag::Bool: {
      if (cur.remaining() < c) return unexpected(columnar_format_error("plain bool truncated"));
      BoolValues v(c);
      const uint8_t* p = cur.rest().data();
      for (uint32_t i = 0; i < c; ++i) v[i] = p[i] != 0;
      out.data = std::move(v);
      break;
    }
    case LogicalTypeTag::Binary:
      out.data = MORVEL_TRY(read_binary(cur, c));
      break;
    case LogicalTypeTag::Fixed: {
      auto len = cur.read_le<uint16_t>();
      if (!len) return unexpected(columnar_format_error("plain fixed len truncated"));
      if (*len != type.fixed_len) {
        return unexpected(columnar_format_error("plain fixed length mismatch"));
      }
      const size_t l = *len;
      if (l != 0 && cur.remaining() / l < c) {
        return unexpected(columnar_format_error("plain fixed data truncated"));
      }
      Bytes data;
      detail::resize_output(data, size_t{c} * l);
      if (!data.empty()) std::memcpy(data.data(), cur.rest().data(), data.size());
      out.data = FixedValues(std::move(data), c, *len);
      break;
    }
  }
  return out;
}

}  // namespace morvel::columnar
