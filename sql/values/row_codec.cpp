// Row bytes. All multi-byte integers little-endian.
//
//   offset 0            u16 value count n
//   offset 2            null bitmap, ceil(n/8) bytes: value i is NULL when bit (i mod 8) of
//                       byte (i div 8) is set (LSB first); bits beyond n are 0
//   offset 2+ceil(n/8)  per non-NULL value in column order: tag byte (the SqlValue variant
//                       number), then its payload
//
// Payloads by tag: 1 Integer i32 | 2 BigInt i64 | 3 Float 4-byte bit pattern | 4 Double 8-byte
// bit pattern | 5 Text u32 length + UTF-8 | 6 Blob u32 length + bytes | 7 Boolean 1 byte 0/1 |
// 8 Timestamp i64 | 9 Vector u32 count + count x 4-byte patterns | 10 Date i32 | 11 Time i64 |
// 12 Interval i32 months, i32 days, i64 micros | 13 Decimal 16-byte coefficient (low 8 bytes
// first) + scale byte | 14 Json u32 length + text | 15 Array u32 count + nested values |
// 16 Map u32 count + (nested key, nested value) pairs | 17 Struct u32 count + (u32 name length,
// name, nested value) fields | 0 Null: nothing (only inside nested values).
// A nested value is u32 length L, then L bytes: tag and payload. A nested NULL is 01 00 00 00 00.
#include "sql/values/row_codec.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "common/endian.h"
#include "common/utf8.h"

namespace morvel::sql {
namespace {

using K = SqlValueKind;

unexpected<StorageError> corrupted(std::string reason) {
  return unexpected(StorageError::corrupted(std::move(reason)));
}

template <class T>
T bits_of(auto v) {
  T b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Encoding runs in two passes: `payload_size` applies every check the reader makes and returns
// the exact byte count, so the output grows once; `write_payload` then writes unchecked.

StorageResult<size_t> payload_size(const SqlValue& value, uint32_t depth);

StorageResult<size_t> nested_size(const SqlValue& value, uint32_t depth) {
  if (depth > kRowMaxDepth) return corrupted("nested value exceeds depth 16");
  if (value.is_null()) return size_t{5};
  return 5 + MORVEL_TRY(payload_size(value, depth));
}

StorageResult<size_t> bytes_size(size_t length, const char* what) {
  if (length > kRowMaxBytesLength) {
    return corrupted(fmt::format("{} length exceeds limit: {}", what, length));
  }
  return 4 + length;
}

StorageResult<void> check_count(size_t count, const char* what) {
  if (count > kRowMaxCollectionCount) {
    return corrupted(fmt::format("{} length exceeds limit: {}", what, count));
  }
  return {};
}

StorageResult<size_t> payload_size(const SqlValue& value, uint32_t depth) {
  if (depth > kRowMaxDepth) return corrupted("nested value exceeds depth 16");
  switch (value.kind()) {
    case K::Null:
      return size_t{0};
    case K::Boolean:
      return size_t{1};
    case K::Integer:
    case K::Float:
    case K::Date:
      return size_t{4};
    case K::BigInt:
    case K::Double:
    case K::Timestamp:
    case K::Time:
      return size_t{8};
    case K::Interval:
      return size_t{16};
    case K::Decimal:
      return size_t{17};
    case K::Text: {
      const std::string& s = value.get<K::Text>();
      const size_t n = MORVEL_TRY(bytes_size(s.size(), "text"));
      if (!is_valid_utf8(as_bytes(s))) return corrupted("invalid UTF-8 in Text");
      return n;
    }
    case K::Blob:
      return bytes_size(value.get<K::Blob>().size(), "blob");
    case K::Json:
      return bytes_size(value.get<K::Json>().text().size(), "JSON");
    case K::Vector: {
      const size_t n = value.get<K::Vector>().size();
      if (n > kRowMaxVectorLength) {
        return corrupted(fmt::format("vector length exceeds limit: {}", n));
      }
      return 4 + 4 * n;
    }
    case K::Array: {
      const auto& items = value.get<K::Array>();
      MORVEL_TRY_VOID(check_count(items.size(), "array"));
      size_t n = 4;
      for (const auto& item : items) n += MORVEL_TRY(nested_size(item, depth + 1));
      return n;
    }
    case K::Map: {
      const auto& entries = value.get<K::Map>();
      MORVEL_TRY_VOID(check_count(entries.size(), "map"));
      size_t n = 4;
      for (const auto& e : entries) {
        n += MORVEL_TRY(nested_size(e.key, depth + 1));
        n += MORVEL_TRY(nested_size(e.value, depth + 1));
      }
      return n;
    }
    case K::Struct: {
      const auto& fields = value.get<K::Struct>();
      MORVEL_TRY_VOID(check_count(fields.size(), "struct"));
      size_t n = 4;
      for (const auto& f : fields) {
        // A field name has no reader limit of its own beyond its u32 length.
        if (f.name.size() > std::numeric_limits<uint32_t>::max()) {
          return corrupted("struct field name length exceeds u32::MAX");
        }
        if (!is_valid_utf8(as_bytes(f.name))) {
          return corrupted("invalid UTF-8 in struct field name");
        }
        n += 4 + f.name.size() + MORVEL_TRY(nested_size(f.value, depth + 1));
      }
      return n;
    }
  }
  return size_t{0};
}

template <class T>
uint8_t* put(uint8_t* p, T v) {
  store_le<T>(p, v);
  return p + sizeof(T);
}

uint8_t* put_bytes(uint8_t* p, const void* data, size_t n) {
  p = put<uint32_t>(p, static_cast<uint32_t>(n));
  if (n != 0) std::memcpy(p, data, n);
  return p + n;
}

uint8_t* write_payload(const SqlValue& value, uint8_t* p);

uint8_t* write_nested(const SqlValue& value, uint8_t* p) {
  uint8_t* length_at = p;
  p += 4;
  *p++ = static_cast<uint8_t>(value.kind());
  p = write_payload(value, p);
  store_le<uint32_t>(length_at, static_cast<uint32_t>(p - length_at - 4));
  return p;
}

uint8_t* write_payload(const SqlValue& value, uint8_t* p) {
  switch (value.kind()) {
    case K::Null:
      return p;
    case K::Integer:
      return put<int32_t>(p, value.get<K::Integer>());
    case K::BigInt:
      return put<int64_t>(p, value.get<K::BigInt>());
    case K::Float:
      return put<uint32_t>(p, bits_of<uint32_t>(value.get<K::Float>()));
    case K::Double:
      return put<uint64_t>(p, bits_of<uint64_t>(value.get<K::Double>()));
    case K::Text: {
      const std::string& s = value.get<K::Text>();
      return put_bytes(p, s.data(), s.size());
    }
    case K::Blob: {
      const Bytes& b = value.get<K::Blob>();
      return put_bytes(p, b.data(), b.size());
    }
    case K::Boolean:
      *p = value.get<K::Boolean>() ? 1 : 0;
      return p + 1;
    case K::Timestamp:
      return put<int64_t>(p, value.get<K::Timestamp>());
    case K::Vector: {
      const auto& v = value.get<K::Vector>();
      p = put<uint32_t>(p, static_cast<uint32_t>(v.size()));
      for (float f : v) p = put<uint32_t>(p, bits_of<uint32_t>(f));
      return p;
    }
    case K::Date:
      return put<int32_t>(p, value.get<K::Date>());
    case K::Time:
      return put<int64_t>(p, value.get<K::Time>());
    case K::Interval: {
      const auto& iv = value.get<K::Interval>();
      p = put<int32_t>(p, iv.months);
      p = put<int32_t>(p, iv.days);
      return put<int64_t>(p, iv.micros);
    }
    case K::Decimal: {
      const auto& d = value.get<K::Decimal>();
      const auto u = static_cast<unsigned __int128>(d.coefficient);
      p = put<uint64_t>(p, static_cast<uint64_t>(u));
      p = put<uint64_t>(p, static_cast<uint64_t>(u >> 64));
      *p = d.scale;
      return p + 1;
    }
    case K::Json: {
      const std::string& s = value.get<K::Json>().text();
      return put_bytes(p, s.data(), s.size());
    }
    case K::Array: {
      const auto& items = value.get<K::Array>();
      p = put<uint32_t>(p, static_cast<uint32_t>(items.size()));
      for (const auto& item : items) p = write_nested(item, p);
      return p;
    }
    case K::Map: {
      const auto& entries = value.get<K::Map>();
      p = put<uint32_t>(p, static_cast<uint32_t>(entries.size()));
      for (const auto& e : entries) {
        p = write_nested(e.key, p);
        p = write_nested(e.value, p);
      }
      return p;
    }
    case K::Struct: {
      const auto& fields = value.get<K::Struct>();
      p = put<uint32_t>(p, static_cast<uint32_t>(fields.size()));
      for (const auto& f : fields) {
        p = put_bytes(p, f.name.data(), f.name.size());
        p = write_nested(f.value, p);
      }
      return p;
    }
  }
  return p;
}

}  // namespace

StorageResult<void> encode_value(const SqlValue& value, Bytes& out, uint32_t depth) {
  const size_t n = MORVEL_TRY(payload_size(value, depth));
  const size_t at = out.size();
  out.resize(at + n);
  write_payload(value, out.data() + at);
  return {};
}

StorageResult<void> encode_nested_value(const SqlValue& value, Bytes& out, uint32_t depth) {
  const size_t n = MORVEL_TRY(nested_size(value, depth));
  const size_t at = out.size();
  out.resize(at + n);
  write_nested(value, out.data() + at);
  return {};
}

StorageResult<Bytes> encode_row(std::span<const SqlValue> values) {
  Bytes out;
  MORVEL_TRY_VOID(encode_row_into(values, out));
  return out;
}

namespace {

// payload_size of a kind whose payloads all have one size, without the call; 0 for the others.
constexpr size_t fixed_payload_size(K kind) {
  switch (kind) {
    case K::Boolean:
      return 1;
    case K::Integer:
    case K::Float:
    case K::Date:
      return 4;
    case K::BigInt:
    case K::Double:
    case K::Timestamp:
    case K::Time:
      return 8;
    case K::Interval:
      return 16;
    case K::Decimal:
      return 17;
    default:
      return 0;
  }
}

}  // namespace

StorageResult<void> encode_row_into(std::span<const SqlValue> values, Bytes& out) {
  const size_t n = values.size();
  if (n > 65535) return corrupted("row column count exceeds u16::MAX (design limit)");
  const size_t bitmap = (n + 7) / 8;
  size_t total = 2 + bitmap;
  for (const auto& v : values) {
    if (v.is_null()) continue;
    if (const size_t fixed = fixed_payload_size(v.kind()); fixed != 0) {
      total += 1 + fixed;
    } else {
      total += 1 + MORVEL_TRY(payload_size(v, 0));
    }
  }
  out.clear();
  out.resize(total);
  uint8_t* p = put<uint16_t>(out.data(), static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) {
    if (values[i].is_null()) p[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  p += bitmap;
  for (const auto& v : values) {
    if (v.is_null()) continue;
    *p++ = static_cast<uint8_t>(v.kind());
    p = write_payload(v, p);
  }
  return {};
}

StorageResult<void> append_row_value(const SqlValue& value, Bytes& out) {
  const size_t size = 1 + MORVEL_TRY(payload_size(value, 0));
  const size_t at = out.size();
  out.resize(at + size);
  uint8_t* p = out.data() + at;
  *p++ = static_cast<uint8_t>(value.kind());
  write_payload(value, p);
  return {};
}

void append_row_bytes(SqlValueKind kind, ByteView payload, Bytes& out) {
  const size_t at = out.size();
  out.resize(at + 5 + payload.size());
  uint8_t* p = out.data() + at;
  *p++ = static_cast<uint8_t>(kind);
  put_bytes(p, payload.data(), payload.size());
}

namespace {

// The cursor's reads with this layer's error: CorruptedData with the given reason.
template <class T>
StorageResult<T> read(ByteCursor& c, const char* reason) {
  auto v = c.read_le<T>();
  if (!v) return corrupted(reason);
  return *v;
}
StorageResult<ByteView> bytes(ByteCursor& c, size_t n, const char* reason) {
  auto v = c.read_bytes(n);
  if (!v) return corrupted(reason);
  return *v;
}
// A nested element: u32 length then that many bytes.
StorageResult<ByteView> nested(ByteCursor& c, const char* length_reason, const char* bytes_reason) {
  const uint32_t len = MORVEL_TRY(read<uint32_t>(c, length_reason));
  return bytes(c, len, bytes_reason);
}

}  // namespace

namespace {

// Decoders write into a value in place, so that payloads are built once and never moved.
StorageResult<void> decode_into(uint8_t tag, ByteCursor& c, uint32_t depth, SqlValue& out);

StorageResult<void> decode_nested_into(ByteView element, uint32_t depth, SqlValue& out) {
  ByteCursor c(element);
  const uint8_t tag = MORVEL_TRY(read<uint8_t>(c, "missing nested type tag"));
  MORVEL_TRY_VOID(decode_into(tag, c, depth, out));
  if (!c.at_end()) return corrupted("trailing nested value bytes");
  return {};
}

StorageResult<void> decode_into(uint8_t tag, ByteCursor& c, uint32_t depth, SqlValue& out) {
  if (depth > kRowMaxDepth) return corrupted("nested value exceeds depth 16");
  switch (tag) {
    case 0:
      out = SqlValue::null();
      return {};
    case 1:
      out.emplace<K::Integer>(MORVEL_TRY(read<int32_t>(c, "truncated Integer value")));
      return {};
    case 2:
      out.emplace<K::BigInt>(MORVEL_TRY(read<int64_t>(c, "truncated BigInt value")));
      return {};
    case 3:
      out.emplace<K::Float>(bits_of<float>(MORVEL_TRY(read<uint32_t>(c, "truncated Float value"))));
      return {};
    case 4:
      out.emplace<K::Double>(
          bits_of<double>(MORVEL_TRY(read<uint64_t>(c, "truncated Double value"))));
      return {};
    case 5: {
      const uint32_t len = MORVEL_TRY(read<uint32_t>(c, "truncated Text length"));
      if (len > kRowMaxBytesLength) {
        return corrupted(fmt::format("text length exceeds limit: {}", len));
      }
      const ByteView b = MORVEL_TRY(bytes(c, len, "truncated Text payload"));
      if (!is_valid_utf8(b)) return corrupted("invalid UTF-8 in Text");
      out.emplace<K::Text>(as_string_view(b));
      return {};
    }
    case 6: {
      const uint32_t len = MORVEL_TRY(read<uint32_t>(c, "truncated Blob length"));
      if (len > kRowMaxBytesLength) {
        return corrupted(fmt::format("blob length exceeds limit: {}", len));
      }
      const ByteView b = MORVEL_TRY(bytes(c, len, "truncated Blob payload"));
      out.emplace<K::Blob>(b.begin(), b.end());
      return {};
    }
    case 7: {
      const uint8_t b = MORVEL_TRY(read<uint8_t>(c, "truncated Boolean"));
      if (b > 1) return corrupted(fmt::format("invalid boolean value: {}", b));
      out.emplace<K::Boolean>(b == 1);
      return {};
    }
    case 8:
      out.emplace<K::Timestamp>(MORVEL_TRY(read<int64_t>(c, "truncated Timestamp value")));
      return {};
    case 9: {
      const uint32_t count = MORVEL_TRY(read<uint32_t>(c, "truncated Vector length"));
      if (count > kRowMaxVectorLength) {
        return corrupted(fmt::format("vector length exceeds limit: {}", count));
      }
      const ByteView b = MORVEL_TRY(bytes(c, size_t{count} * 4, "truncated Vector payload"));
      auto& v = out.emplace<K::Vector>(count);
      for (size_t i = 0; i < count; ++i) v[i] = bits_of<float>(load_le<uint32_t>(b.data() + 4 * i));
      return {};
    }
    case 10:
      out.emplace<K::Date>(MORVEL_TRY(read<int32_t>(c, "truncated Date value")));
      return {};
    case 11:
      out.emplace<K::Time>(MORVEL_TRY(read<int64_t>(c, "truncated Time value")));
      return {};
    case 12: {
      IntervalValue iv;
      iv.months = MORVEL_TRY(read<int32_t>(c, "truncated Interval months"));
      iv.days = MORVEL_TRY(read<int32_t>(c, "truncated Interval days"));
      iv.micros = MORVEL_TRY(read<int64_t>(c, "truncated Interval micros"));
      out.emplace<K::Interval>(iv);
      return {};
    }
    case 13: {
      const ByteView b = MORVEL_TRY(bytes(c, 16, "truncated Decimal coefficient"));
      const uint8_t scale = MORVEL_TRY(read<uint8_t>(c, "truncated Decimal scale"));
      const auto lo = static_cast<unsigned __int128>(load_le<uint64_t>(b.data()));
      const auto hi = static_cast<unsigned __int128>(load_le<uint64_t>(b.data() + 8));
      out.emplace<K::Decimal>(DecimalValue{static_cast<__int128>((hi << 64) | lo), scale});
      return {};
    }
    case 14: {
      const uint32_t len = MORVEL_TRY(read<uint32_t>(c, "truncated JSON length"));
      if (len > kRowMaxBytesLength) {
        return corrupted(fmt::format("JSON length exceeds limit: {}", len));
      }
      const ByteView b = MORVEL_TRY(bytes(c, len, "truncated JSON payload"));
      if (!is_valid_utf8(b)) return corrupted("invalid UTF-8 in JSON");
      auto json = JsonValue::parse(as_string_view(b));
      if (!json) return corrupted("invalid JSON payload");
      out.emplace<K::Json>(std::move(*json));
      return {};
    }
    case 15: {
      const uint32_t count = MORVEL_TRY(read<uint32_t>(c, "truncated Array length"));
      if (count > kRowMaxCollectionCount) {
        return corrupted(fmt::format("array length exceeds limit: {}", count));
      }
      auto& items = out.emplace<K::Array>();
      items.reserve(std::min<size_t>(count, c.remaining() / 4));
      for (uint32_t i = 0; i < count; ++i) {
        const ByteView e =
            MORVEL_TRY(nested(c, "truncated nested value length", "truncated nested value"));
        MORVEL_TRY_VOID(decode_nested_into(e, depth + 1, items.emplace_back()));
      }
      return {};
    }
    case 16: {
      const uint32_t count = MORVEL_TRY(read<uint32_t>(c, "truncated Map length"));
      if (count > kRowMaxCollectionCount) {
        return corrupted(fmt::format("map length exceeds limit: {}", count));
      }
      auto& entries = out.emplace<K::Map>();
      entries.reserve(std::min<size_t>(count, c.remaining() / 8));
      for (uint32_t i = 0; i < count; ++i) {
        SqlMapEntry& entry = entries.emplace_back();
        const ByteView k = MORVEL_TRY(nested(c, "truncated map key length", "truncated map key"));
        MORVEL_TRY_VOID(decode_nested_into(k, depth + 1, entry.key));
        const ByteView v =
            MORVEL_TRY(nested(c, "truncated map value length", "truncated map value"));
        MORVEL_TRY_VOID(decode_nested_into(v, depth + 1, entry.value));
      }
      return {};
    }
    case 17: {
      const uint32_t count = MORVEL_TRY(read<uint32_t>(c, "truncated Struct length"));
      if (count > kRowMaxCollectionCount) {
        return corrupted(fmt::format("struct length exceeds limit: {}", count));
      }
      auto& fields = out.emplace<K::Struct>();
      fields.reserve(std::min<size_t>(count, c.remaining() / 8));
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t len = MORVEL_TRY(read<uint32_t>(c, "truncated struct field name length"));
        const ByteView name = MORVEL_TRY(bytes(c, len, "truncated struct field name"));
        if (!is_valid_utf8(name)) return corrupted("invalid UTF-8 in struct field name");
        SqlStructField& field = fields.emplace_back();
        field.name.assign(as_string_view(name));
        const ByteView e =
            MORVEL_TRY(nested(c, "truncated struct field length", "truncated struct field"));
        MORVEL_TRY_VOID(decode_nested_into(e, depth + 1, field.value));
      }
      return {};
    }
    default:
      return corrupted(fmt::format("unknown type tag: 0x{:02x}", tag));
  }
}

}  // namespace

StorageResult<SqlValue> decode_nested_value(ByteView element, uint32_t depth) {
  SqlValue v;
  MORVEL_TRY_VOID(decode_nested_into(element, depth, v));
  return v;
}

StorageResult<SqlValue> decode_value(uint8_t tag, ByteView data, size_t& pos, uint32_t depth) {
  ByteCursor c(pos <= data.size() ? data.subspan(pos) : ByteView());
  SqlValue v;
  MORVEL_TRY_VOID(decode_into(tag, c, depth, v));
  pos += c.position();
  return v;
}

StorageResult<std::vector<SqlValue>> decode_row(ByteView data) {
  ByteCursor c(data);
  const uint16_t n = MORVEL_TRY(read<uint16_t>(c, "missing column count"));
  const ByteView bits = MORVEL_TRY(bytes(c, (size_t{n} + 7) / 8, "missing null bitmap"));
  std::vector<SqlValue> values(n);
  for (size_t i = 0; i < n; ++i) {
    if (bits[i / 8] & (1u << (i % 8))) continue;
    const uint8_t tag = MORVEL_TRY(read<uint8_t>(c, "missing type tag"));
    MORVEL_TRY_VOID(decode_into(tag, c, 0, values[i]));
  }
  if (!c.at_end()) return corrupted("trailing bytes after decoding row");
  return values;
}

namespace {

// Steps over `n` bytes; false when they are not there.
bool skip_bytes(ByteCursor& c, size_t n) { return c.read_bytes(n).has_value(); }

bool skip_counted(ByteCursor& c, size_t unit) {
  const auto n = c.read_le<uint32_t>();
  return n && skip_bytes(c, size_t{*n} * unit);
}

// Steps over `count` nested elements (u32 length, then that many bytes); stops at the first one
// that is not there, so a huge count costs no more than the bytes present.
bool skip_nested(ByteCursor& c, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    if (!skip_counted(c, 1)) return false;
  }
  return true;
}

// The payload length of a value of `tag` whose length its first four bytes at most tell (the
// flat kinds), from the `left` bytes at `p`; none for the nested kinds and unknown tags. A
// length prefix that is not all there gives 4, which the bytes present cannot hold.
[[gnu::always_inline]] inline std::optional<size_t> flat_payload_length(uint8_t tag,
                                                                        const uint8_t* p,
                                                                        size_t left) {
  switch (tag) {
    case 0:
      return 0;
    case 7:
      return 1;
    case 1:
    case 3:
    case 10:
      return 4;
    case 2:
    case 4:
    case 8:
    case 11:
      return 8;
    case 12:
      return 16;
    case 13:
      return 17;
    case 5:
    case 6:
    case 14:
      return left < 4 ? 4 : 4 + size_t{load_le<uint32_t>(p)};
    case 9:
      return left < 4 ? 4 : 4 + size_t{load_le<uint32_t>(p)} * 4;
    default:
      return std::nullopt;
  }
}

// Steps over the payload of a value of `tag` by its layout alone, the payload unchecked.
bool skip_payload(uint8_t tag, ByteCursor& c) {
  const ByteView rest = c.rest();
  if (const auto len = flat_payload_length(tag, rest.data(), rest.size())) {
    return skip_bytes(c, *len);
  }
  switch (tag) {
    case 15:
    case 16: {
      const auto count = c.read_le<uint32_t>();
      return count && skip_nested(c, uint64_t{*count} * (tag == 16 ? 2 : 1));
    }
    case 17: {
      const auto count = c.read_le<uint32_t>();
      if (!count) return false;
      for (uint32_t i = 0; i < *count; ++i) {
        if (!skip_counted(c, 1) || !skip_counted(c, 1)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

template <SqlValueKind K, class T>
void set_in_place(SqlValue& out, T v) {
  if (auto* p = out.get_if<K>()) {
    *p = v;
  } else {
    out.emplace<K>(v);
  }
}

// A Text payload at `p` (u32 length, then that many bytes of valid UTF-8): its bytes, `p`
// stepped past it; none (and `p` unmoved) when it is cut short, too long or not UTF-8.
std::optional<ByteView> text_at(const uint8_t*& p, const uint8_t* end) {
  const auto left = static_cast<size_t>(end - p);
  if (left < 4) return std::nullopt;
  const uint32_t len = load_le<uint32_t>(p);
  if (len > kRowMaxBytesLength || left - 4 < len) return std::nullopt;
  const ByteView b(p + 4, len);
  if (!is_valid_utf8(b)) return std::nullopt;
  p += 4 + size_t{len};
  return b;
}

// How read_plain went: the value read, its bytes failing, or a kind it leaves to decode_into.
enum class PlainRead { Read, Failed, Other };

// The usual kinds (the fixed-width numbers and texts) read straight from the bytes at `p`, `p`
// stepped past them. With `out` the value is decoded in place: a value that already holds the
// kind keeps its storage (a row's text reuses its string). Without, its bytes are only checked
// exactly as decoding would, which also answers for Float; nothing is built.
PlainRead read_plain(uint8_t tag, const uint8_t*& p, const uint8_t* end, SqlValue* out) {
  const auto left = static_cast<size_t>(end - p);
  switch (tag) {
    case 1:
      if (left < 4) return PlainRead::Failed;
      if (out) set_in_place<K::Integer>(*out, load_le<int32_t>(p));
      p += 4;
      return PlainRead::Read;
    case 3:
      if (out) return PlainRead::Other;
      if (left < 4) return PlainRead::Failed;
      p += 4;
      return PlainRead::Read;
    case 2:
      if (left < 8) return PlainRead::Failed;
      if (out) set_in_place<K::BigInt>(*out, load_le<int64_t>(p));
      p += 8;
      return PlainRead::Read;
    case 4:
      if (left < 8) return PlainRead::Failed;
      if (out) set_in_place<K::Double>(*out, bits_of<double>(load_le<uint64_t>(p)));
      p += 8;
      return PlainRead::Read;
    case 5: {
      const auto b = text_at(p, end);
      if (!b) return PlainRead::Failed;
      if (!out) return PlainRead::Read;
      if (auto* text = out->get_if<K::Text>()) {
        text->assign(as_string_view(*b));
      } else {
        out->emplace<K::Text>(as_string_view(*b));
      }
      return PlainRead::Read;
    }
    default:
      return PlainRead::Other;
  }
}

// One non-NULL value at `p` (just after its tag) in the given mode; false on a failure, whose
// reason the caller takes from decode_row. The usual kinds are read straight from the bytes.
bool decode_column(uint8_t tag, uint8_t mode, const uint8_t*& p, const uint8_t* end,
                   SqlValue& out) {
  const auto left = static_cast<size_t>(end - p);
  const bool read = mode == kColumnDecode || mode == kColumnCheck;
  if (read) {
    const PlainRead r = read_plain(tag, p, end, mode == kColumnCheck ? nullptr : &out);
    if (r != PlainRead::Other) return r == PlainRead::Read;
  }
  if (!read) {
    // The flat payloads are stepped over by their lengths alone, without a cursor.
    if (const auto len = flat_payload_length(tag, p, left)) {
      if (left < *len) return false;
      if (mode == kColumnSkip && !out.is_null()) out = SqlValue::null();
      p += *len;
      return true;
    }
  }
  ByteCursor c(ByteView(p, left));
  bool ok;
  if (read) {
    ok = decode_into(tag, c, 0, out).has_value();
  } else {
    if (mode == kColumnSkip && !out.is_null()) out = SqlValue::null();
    ok = skip_payload(tag, c);
  }
  p += c.position();
  return ok;
}

}  // namespace

StorageResult<void> decode_row_columns_into(ByteView data, std::span<const uint8_t> modes,
                                            std::vector<SqlValue>& values) {
  const uint8_t* p = data.data();
  const uint8_t* const end = p + data.size();
  bool walked = data.size() >= 2;
  if (walked) {
    const size_t n = load_le<uint16_t>(p);
    const size_t bitmap = (n + 7) / 8;
    walked = static_cast<size_t>(end - p) - 2 >= bitmap;
    if (walked) {
      const uint8_t* const bits = p + 2;
      p = bits + bitmap;
      values.resize(n);
      SqlValue* const out = values.data();
      for (size_t i = 0; i < n; ++i) {
        const uint8_t mode = i < modes.size() ? modes[i] : kColumnDecode;
        if (bits[i / 8] & (1u << (i % 8))) {
          if (mode != kColumnKeep && !out[i].is_null()) out[i] = SqlValue::null();
          continue;
        }
        if (p == end) {
          walked = false;
          break;
        }
        const uint8_t tag = *p++;
        if (!decode_column(tag, mode, p, end, out[i])) {
          walked = false;
          break;
        }
      }
    }
  }
  // Any failure gives decode_row's own error, as if every column had been read.
  if (!walked || p != end) {
    auto full = decode_row(data);
    if (!full) return unexpected(std::move(full).error());
    values = std::move(*full);
  }
  return {};
}

StorageResult<std::vector<SqlValue>> decode_row_columns(ByteView data,
                                                        std::span<const uint8_t> wanted) {
  std::vector<SqlValue> values;
  MORVEL_TRY_VOID(decode_row_columns_into(data, wanted, values));
  return values;
}

}  // namespace morvel::sql
