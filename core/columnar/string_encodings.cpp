// Byte-string encodings, after the count-first header (u32 count c, presence byte, optional
// bitmap block):
//   dictionary (id 1), Binary: u32 dictionary size d, d entries (u32 length + bytes),
//                              then c u32 indices
//                      Fixed:  u16 length L, u32 d, d entries of L bytes, then c u32 indices
//   incremental strings (id 9, Binary): for c > 0 the first value (u32 length + bytes), then
//                      per further value u16 shared prefix p, u16 suffix length s, s bytes
// Dictionary entries are the distinct values in order of first appearance.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/columnar/chunk_header.h"
#include "core/columnar/column_encoding.h"

namespace morvel::columnar {
namespace {

template <class Column>
void write_indices(Bytes& out, const Column& values, bool fixed) {
  std::unordered_map<std::string_view, uint32_t> index;
  std::vector<ByteView> entries;
  std::vector<uint32_t> rows;
  rows.reserve(values.size());
  for (ByteView b : values) {
    auto [it, added] = index.try_emplace(as_string_view(b), static_cast<uint32_t>(entries.size()));
    if (added) entries.push_back(b);
    rows.push_back(it->second);
  }
  append_le<uint32_t>(out, static_cast<uint32_t>(entries.size()));
  for (ByteView e : entries) {
    if (!fixed) append_le<uint32_t>(out, static_cast<uint32_t>(e.size()));
    append(out, e);
  }
  detail::append_raw_values(out, rows);
}

// The c row indices after the dictionary, each checked against d. When the bytes cannot hold
// c indices the walk still runs, to report the first defect in row order.
ColumnarResult<const uint8_t*> check_indices(ByteCursor& cur, uint32_t c, uint32_t d) {
  const uint8_t* at = cur.rest().data();
  const size_t whole = std::min<size_t>(c, cur.remaining() / 4);
  uint32_t worst = 0;
  for (size_t i = 0; i < whole; ++i) worst = std::max(worst, load_le<uint32_t>(at + 4 * i));
  if (whole != 0 && worst >= d) {
    return unexpected(columnar_format_error("Dictionary index out of range"));
  }
  if (whole < c) return unexpected(columnar_format_error("Dictionary index truncated"));
  return at;
}

}  // namespace

ColumnarResult<Bytes> dictionary_encode(const ColumnData& values, const NullBitmap* nulls) {
  Bytes out;
  if (const auto* v = std::get_if<BinaryValues>(&values)) {
    detail::write_count_header(out, static_cast<uint32_t>(v->size()), nulls);
    if (v->empty()) {
      append_le<uint32_t>(out, 0);
    } else {
      write_indices(out, *v, false);
    }
  } else if (const auto* f = std::get_if<FixedValues>(&values)) {
    if (f->ragged()) return unexpected(columnar_format_error("fixed value length mismatch"));
    detail::write_count_header(out, static_cast<uint32_t>(f->size()), nulls);
    append_le<uint16_t>(out, f->length());
    if (f->empty()) {
      append_le<uint32_t>(out, 0);
    } else {
      write_indices(out, *f, true);
    }
  } else {
    return unexpected(columnar_format_error("Dictionary encoding requires Binary or Fixed"));
  }
  return out;
}

ColumnarResult<DecodedColumn> dictionary_decode(ByteView chunk, LogicalType type,
                                                uint64_t max_rows) {
  const bool fixed = type.tag == LogicalTypeTag::Fixed;
  if (!fixed && type.tag != LogicalTypeTag::Binary) {
    return unexpected(columnar_format_error("Dictionary decoding requires Binary or Fixed"));
  }
  auto h = MORVEL_TRY(detail::read_count_header(chunk, "Dictionary header too short", max_rows));
  ByteCursor cur(chunk.subspan(h.body));
  if (fixed) {
    auto len = cur.read_le<uint16_t>();
    if (!len) return unexpected(columnar_format_error("Dictionary fixed_len truncated"));
    if (*len != type.fixed_len) {
      return unexpected(columnar_format_error("Dictionary fixed length mismatch"));
    }
  }
  auto dict_size = cur.read_le<uint32_t>();
  if (!dict_size) return unexpected(columnar_format_error("Dictionary dict_count truncated"));
  DecodedColumn out;
  out.nulls = std::move(h.nulls);
  if (h.count == 0) {
    out.data = empty_column(type);
    return out;
  }
  const uint32_t d = *dict_size;
  const uint32_t c = h.count;
  if (fixed) {
    // Entries are found by position, so a lying size over zero-length entries allocates
    // nothing; every row then copies its entry's L bytes into one buffer.
    const size_t l = type.fixed_len;
    if (l != 0 && cur.remaining() / l < d) {
      return unexpected(columnar_format_error("Dictionary fixed entry truncated"));
    }
    const uint8_t* base = cur.rest().data();
    cur.skip(l * d);
    const uint8_t* idx = MORVEL_TRY(check_indices(cur, c, d));
    Bytes data;
    detail::resize_output(data, size_t{c} * l);
    for (uint32_t i = 0; i < c; ++i) {
      std::memcpy(data.data() + size_t{i} * l, base + size_t{load_le<uint32_t>(idx + 4 * i)} * l,
                  l);
    }
    out.data = FixedValues(std::move(data), c, type.fixed_len);
    return out;
  }
  // The entries, copied back to back into a buffer with slack so that every entry can be
  // moved as a 16-byte block.
  std::vector<uint64_t> entry_at;
  std::vector<uint32_t> entry_len;
  entry_at.reserve(std::min<size_t>(d, cur.remaining() / 4));
  entry_len.reserve(std::min<size_t>(d, cur.remaining() / 4));
  const uint8_t* dict_begin = cur.rest().data();
  for (uint32_t i = 0; i < d; ++i) {
    auto len = cur.read_le<uint32_t>();
    if (!len) return unexpected(columnar_format_error("Dictionary entry len truncated"));
    auto bytes = cur.read_bytes(*len);
    if (!bytes) return unexpected(columnar_format_error("Dictionary entry data truncated"));
    entry_at.push_back(static_cast<uint64_t>(bytes->data() - dict_begin));
    entry_len.push_back(*len);
  }
  Bytes dict(static_cast<size_t>(cur.rest().data() - dict_begin) + detail::kStringSlack);
  std::memcpy(dict.data(), dict_begin, dict.size() - detail::kStringSlack);
  const uint8_t* idx = MORVEL_TRY(check_indices(cur, c, d));

  std::vector<int64_t> offsets;
  detail::resize_output(offsets, size_t{c} + 1);
  offsets[0] = 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < c; ++i) {
    total += entry_len[load_le<uint32_t>(idx + 4 * i)];
    offsets[i + 1] = static_cast<int64_t>(total);
  }
  Bytes data;
  detail::resize_output(data, total + detail::kStringSlack);
  uint8_t* dst = data.data();
  const uint8_t* src = dict.data();
  for (uint32_t i = 0; i < c; ++i) {
    const uint32_t k = load_le<uint32_t>(idx + 4 * i);
    const uint32_t len = entry_len[k];
    // The dictionary and the output both keep 16 bytes of slack after their last byte.
    detail::copy_string(dst, 16, src + entry_at[k], 16, len);
    dst += len;
  }
  data.resize(total);
  out.data = BinaryValues(std::move(offsets), std::move(data));
  return out;
}

ColumnarResult<Bytes> incremental_string_encode(const ColumnData& values, const NullBitmap* nulls) {
  const auto* v = std::get_if<BinaryValues>(&values);
  if (!v) return unexpected(columnar_format_error("IncrementalString encoding requires Binary"));
  Bytes out;
  detail::write_count_header(out, static_cast<uint32_t>(v->size()), nulls);
  if (v->empty()) return out;
  detail::reserve_output(out, out.size() + 4 + v->data().size() + 4 * v->size());
  ByteView prev = (*v)[0];
  append_le<uint32_t>(out, static_cast<uint32_t>(prev.size()));
  append(out, prev);
  for (size_t i = 1; i < v->size(); ++i) {
    const ByteView cur = (*v)[i];
    // The shared prefix may be shortened to fit its u16; a suffix that still does not fit
    // cannot be stored in this encoding at all.
    const size_t limit = std::min<size_t>({prev.size(), cur.size(), size_t{0xFFFF}});
    size_t p = 0;
    while (p < limit && prev[p] == cur[p]) ++p;
    const size_t s = cur.size() - p;
    if (s > 0xFFFF) return unexpected(columnar_format_error(kIncrementalSuffixTooLong));
    append_le<uint16_t>(out, static_cast<uint16_t>(p));
    append_le<uint16_t>(out, static_cast<uint16_t>(s));
    out.insert(out.end(), cur.begin() + p, cur.end());
    prev = cur;
  }
  return out;
}

ColumnarResult<DecodedColumn> incremental_string_decode(ByteView chunk, LogicalType type,
                                                        uint64_t max_rows) {
  if (type.tag != LogicalTypeTag::Binary) {
    return unexpected(columnar_format_error("IncrementalString decoding requires Binary"));
  }
  auto h =
      MORVEL_TRY(detail::read_count_header(chunk, "IncrementalString header too short", max_rows));
  DecodedColumn out;
  out.nulls = std::move(h.nulls);
  if (h.count == 0) {
    out.data = BinaryValues{};
    return out;
  }
  ByteCursor cur(chunk.subspan(h.body));
  auto first_len = cur.read_le<uint32_t>();
  if (!first_len) return unexpected(columnar_format_error("IncrementalString first len truncated"));
  auto first = cur.read_bytes(*first_len);
  if (!first) return unexpected(columnar_format_error("IncrementalString first value truncated"));
  const uint32_t c = h.count;
  const uint8_t* const body = cur.rest().data();
  const uint8_t* const end = body + cur.remaining();

  // First pass: check every value's header and suffix and lay out the offsets. Each further
  // value takes at least four bytes, so the offsets are sized only when the bytes can hold
  // them; otherwise the walk alone finds the defect.
  const bool fits = (c - 1) <= cur.remaining() / 4;
  std::vector<int64_t> offsets;
  if (fits) {
    detail::resize_output(offsets, size_t{c} + 1);
    offsets[0] = 0;
    offsets[1] = *first_len;
  }
  uint64_t prev_len = *first_len;
  uint64_t total = prev_len;
  const uint8_t* p = body;
  for (uint32_t i = 1; i < c; ++i) {
    if (end - p < 4) return unexpected(columnar_format_error("IncrementalString header truncated"));
    const uint16_t shared = load_le<uint16_t>(p);
    const uint16_t s = load_le<uint16_t>(p + 2);
    p += 4;
    if (static_cast<size_t>(end - p) < s) {
      return unexpected(columnar_format_error("IncrementalString suffix truncated"));
    }
    p += s;
    prev_len = std::min<uint64_t>(shared, prev_len) + s;
    total += prev_len;
    if (fits) offsets[i + 1] = static_cast<int64_t>(total);
  }
  if (!fits) return unexpected(columnar_format_error("IncrementalString header truncated"));

  // Second pass: each value is the previous value's first bytes, then its suffix. The
  // shared part is copied forward in 16-byte blocks from the previous value, which lies
  // wholly before it; bytes a block carries past the shared part are overwritten next.
  Bytes data;
  detail::resize_output(data, total + detail::kStringSlack);
  uint8_t* const out_begin = data.data();
  std::memcpy(out_begin, first->data(), first->size());
  p = body;
  for (uint32_t i = 1; i < c; ++i) {
    const uint16_t s = load_le<uint16_t>(p + 2);
    p += 4;
    uint8_t* dst = out_begin + offsets[i];
    const uint8_t* prev = out_begin + offsets[i - 1];
    const size_t shared = static_cast<size_t>(offsets[i + 1] - offsets[i]) - s;
    for (size_t k = 0; k < shared; k += 16) std::memmove(dst + k, prev + k, 16);
    detail::copy_string(dst + shared, 16, p, static_cast<size_t>(end - p), s);
    p += s;
  }
  data.resize(total);
  out.data = BinaryValues(std::move(offsets), std::move(data));
  return out;
}

}  // namespace morvel::columnar
