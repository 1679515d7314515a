/*
 * Derives types, sizes, empty columns and slices from the column variant, and builds, slices,
 * counts and serializes the presence bitmaps beside it. Bitmaps are least significant bit first,
 * and a set bit marks a present value, so zero bits count as nulls. The block written by the
 * append function is what the decode function reads back: a u32 bit count, then the bitmap bytes.
 */
#include "core/columnar/column_data.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/endian.h"
#include "common/overload.h"

namespace morvel::columnar {

LogicalType logical_type_of(const ColumnData& data) {
  if (const auto* f = std::get_if<FixedValues>(&data)) return LogicalType::fixed(f->length());
  // The cast relies on the variant's alternatives standing in the same order as the LogicalTypeTag
  // values; reordering either one mislabels columns.
  return LogicalType{static_cast<LogicalTypeTag>(data.index()), 0};
}

size_t column_size(const ColumnData& data) {
  return std::visit([](const auto& v) { return v.size(); }, data);
}

ColumnData empty_column(LogicalType type) {
  switch (type.tag) {
    case LogicalTypeTag::Int64:
      return Int64Values{};
    case LogicalTypeTag::Float32:
      return Float32Values{};
    case LogicalTypeTag::Float64:
      return Float64Values{};
    case LogicalTypeTag::Bool:
      return BoolValues{};
    case LogicalTypeTag::Binary:
      return BinaryValues{};
    case LogicalTypeTag::Fixed:
      return FixedValues(type.fixed_len);
  }
  return Int64Values{};
}

ColumnData slice_column(const ColumnData& data, size_t begin, size_t end) {
  return std::visit(
      Overload{[&](const BinaryValues& v) -> ColumnData { return v.slice(begin, end); },
               [&](const FixedValues& f) -> ColumnData { return f.slice(begin, end); },
               [&](const auto& v) -> ColumnData {
                 return std::remove_cvref_t<decltype(v)>(v.begin() + begin, v.begin() + end);
               }},
      data);
}

uint64_t NullBitmap::null_count() const {
  uint64_t ones = 0;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) ones += std::popcount(load_le<uint64_t>(bytes.data() + i));
  for (; i < bytes.size(); ++i) ones += std::popcount(static_cast<unsigned>(bytes[i]));
  // Bits set past bit_count are counted too, so the clamp keeps the unsigned subtraction from
  // wrapping. Ten bits stored as FF 01 give 9 ones, hence 1 null.
  return ones >= bit_count ? 0 : bit_count - ones;
}

NullBitmap null_bitmap_from_bools(std::span<const bool> flags) {
  NullBitmap out;
  out.bit_count = flags.size();
  out.bytes.assign((flags.size() + 7) / 8, 0);
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) out.bytes[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  }
  return out;
}

// Positions past the source's bits come out as zero, that is, null.
NullBitmap slice_null_bitmap(const NullBitmap& bitmap, uint64_t begin, uint64_t end) {
  NullBitmap out;
  out.bit_count = end - begin;
  out.bytes.assign((out.bit_count + 7) / 8, 0);
  const uint64_t have = std::min<uint64_t>(bitmap.bit_count, uint64_t{bitmap.bytes.size()} * 8);
  if ((begin & 7) == 0) {
    // Byte-aligned: copy whole bytes, then clear what lies beyond the source's bits.
    const uint64_t valid_end = std::min(end, have);
    if (valid_end > begin) {
      const uint64_t bits = valid_end - begin;
      std::memcpy(out.bytes.data(), bitmap.bytes.data() + (begin >> 3), (bits + 7) / 8);
      // With begin 8, end 20 and 13 source bits, 5 bits are valid: one byte is copied and masked
      // with 0x1F.
      if (bits & 7) out.bytes[bits >> 3] &= static_cast<uint8_t>((1u << (bits & 7)) - 1);
    }
    return out;
  }
  for (uint64_t i = begin; i < end && i < have; ++i) {
    if ((bitmap.bytes[i >> 3] >> (i & 7)) & 1) {
      const uint64_t j = i - begin;
      out.bytes[j >> 3] |= static_cast<uint8_t>(1u << (j & 7));
    }
  }
  return out;
}

ColumnarResult<BitmapBlock> decode_null_bitmap(ByteView in) {
  if (in.size() < 4) return unexpected(columnar_format_error("bitmap header too short"));
  const uint32_t n = load_le<uint32_t>(in.data());
  // Widened to 64 bits first, since adding 7 to a count near the u32 maximum would wrap to a tiny
  // length.
  const uint64_t len = (uint64_t{n} + 7) / 8;
  if (in.size() - 4 < len) return unexpected(columnar_format_error("bitmap data truncated"));
  BitmapBlock block;
  block.bitmap.bit_count = n;
  block.bitmap.bytes.assign(in.begin() + 4, in.begin() + 4 + len);
  // Counts the 4-byte prefix too, so callers can step past the block: 10 bits give 6.
  block.size = 4 + len;
  return block;
}

void append_null_bitmap_block(Bytes& out, const NullBitmap& bitmap) {
  append_le<uint32_t>(out, static_cast<uint32_t>(bitmap.bit_count));
  // The byte length is not stored; the decoder derives it from the bit count, so bytes must hold
  // exactly bit_count / 8 rounded up.
  append(out, bitmap.bytes);
}

}  // namespace morvel::columnar
