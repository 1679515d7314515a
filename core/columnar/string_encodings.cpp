// Byte-string encodings, after the count-first header (u32 count c, presence byte, optional
// bitmap block):
//   dictionary (id 1), Binary: u32 dictionary size d, d entries (u32 length + bytes),
//                              then c u32 indices
//                      Fixed:  u16 length L, u32 d, d entries of L bytes, then c u32 indices
//   incremental strings (id 9, Binary): for c > 0 the first value (u32 length + bytes), then
//                      per further value u16 shared prefix p, u16 suffix length s, s bytes
// Dictionary entries are the distinct values in order of first appearance.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/columnar/chunk_header.h"
#include "core/columnar/column_encoding.h"

namespace morvel::columnar {
namespace {

void write_indices(Bytes& out, const std::vector<Bytes>& values, bool fixed) {
  std::unordered_map<std::string_view, uint32_t> index;
  std::vector<const Bytes*> entries;
  std::vector<uint32_t> rows;
  rows.reserve(values.size());
  for (const Bytes& b : values) {
    auto [it, added] = index.try_emplace(as_string_view(b), static_cast<uint32_t>(entries.size()));
    if (added) entries.push_back(&b);
    rows.push_back(it->second);
  }
  append_le<uint32_t>(out, static_cast<uint32_t>(entries.size()));
  for (const Bytes* e : entries) {
    if (!fixed) append_le<uint32_t>(out, static_cast<uint32_t>(e->size()));
    append(out, *e);
  }
  detail::append_raw_values(out, rows);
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
    detail::write_count_header(out, static_cast<uint32_t>(f->values.size()), nulls);
    append_le<uint16_t>(out, f->length);
    if (f->values.empty()) {
      append_le<uint32_t>(out, 0);
    } else {
      write_indices(out, f->values, true);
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
  // Entries stay views into the chunk. Fixed entries are found by position, so a lying
  // size over zero-length entries allocates nothing.
  std::vector<ByteView> entries;
  const uint8_t* fixed_base = nullptr;
  const size_t l = type.fixed_len;
  if (fixed) {
    if (l != 0 && cur.remaining() / l < d) {
      return unexpected(columnar_format_error("Dictionary fixed entry truncated"));
    }
    fixed_base = cur.rest().data();
    cur.skip(l * d);
  } else {
    entries.reserve(std::min<size_t>(d, cur.remaining() / 4));
    for (uint32_t i = 0; i < d; ++i) {
      auto len = cur.read_le<uint32_t>();
      if (!len) return unexpected(columnar_format_error("Dictionary entry len truncated"));
      auto bytes = cur.read_bytes(*len);
      if (!bytes) return unexpected(columnar_format_error("Dictionary entry data truncated"));
      entries.push_back(*bytes);
    }
  }
  const uint32_t c = h.count;
  std::vector<Bytes> rows;
  rows.reserve(std::min<size_t>(c, cur.remaining() / 4));
  for (uint32_t i = 0; i < c; ++i) {
    auto idx = cur.read_le<uint32_t>();
    if (!idx) return unexpected(columnar_format_error("Dictionary index truncated"));
    if (*idx >= d) return unexpected(columnar_format_error("Dictionary index out of range"));
    if (fixed) {
      const uint8_t* e = fixed_base + size_t{*idx} * l;
      rows.emplace_back(e, e + l);
    } else {
      rows.emplace_back(entries[*idx].begin(), entries[*idx].end());
    }
  }
  if (fixed) {
    out.data = FixedValues{std::move(rows), type.fixed_len};
  } else {
    out.data = std::move(rows);
  }
  return out;
}

ColumnarResult<Bytes> incremental_string_encode(const ColumnData& values, const NullBitmap* nulls) {
  const auto* v = std::get_if<BinaryValues>(&values);
  if (!v) return unexpected(columnar_format_error("IncrementalString encoding requires Binary"));
  Bytes out;
  detail::write_count_header(out, static_cast<uint32_t>(v->size()), nulls);
  if (v->empty()) return out;
  append_le<uint32_t>(out, static_cast<uint32_t>((*v)[0].size()));
  append(out, (*v)[0]);
  for (size_t i = 1; i < v->size(); ++i) {
    const Bytes& prev = (*v)[i - 1];
    const Bytes& cur = (*v)[i];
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
  BinaryValues v;
  v.reserve(1 + std::min<size_t>(h.count - 1, cur.remaining() / 4));
  v.emplace_back(first->begin(), first->end());
  for (uint32_t i = 1; i < h.count; ++i) {
    auto p = cur.read_le<uint16_t>();
    auto s = p ? cur.read_le<uint16_t>() : std::nullopt;
    if (!s) return unexpected(columnar_format_error("IncrementalString header truncated"));
    auto suffix = cur.read_bytes(*s);
    if (!suffix) return unexpected(columnar_format_error("IncrementalString suffix truncated"));
    const Bytes& prev = v.back();
    const size_t shared = std::min<size_t>(*p, prev.size());
    Bytes value;
    value.reserve(shared + suffix->size());
    value.insert(value.end(), prev.begin(), prev.begin() + shared);
    value.insert(value.end(), suffix->begin(), suffix->end());
    v.push_back(std::move(value));
  }
  out.data = std::move(v);
  return out;
}

}  // namespace morvel::columnar
