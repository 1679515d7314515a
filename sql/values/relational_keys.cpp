// Key families (ids big-endian, so that byte order is numeric order):
//   row            01 | table id u32 | row id u64                  13 bytes   value: row bytes
//   index entry    02 | index id u32 | encoded values | row id u64            value: empty
//   row-id counter 04 | table id u32                               5 bytes    value: last id u64 BE
//
// Index value encoding: the SqlValue variant number as tag byte, then an order-preserving body:
//   00 Null       nothing
//   01 Integer    x XOR 0x80000000, 4 bytes BE          0A Date  same as Integer
//   02 BigInt     x XOR 0x8000000000000000, 8 bytes BE   08 Timestamp, 0B Time  same as BigInt
//   03 Float      bit pattern b: sign set -> NOT b, else b | sign bit; 4 bytes BE
//   04 Double     the same on 64 bits
//   05 Text       the UTF-8 bytes unescaped, then 00
//   06 Blob       u32 BE length, then the bytes (so blobs order by length first)
//   07 Boolean    00 false, 01 true
// Text bytes are not escaped: a text holding 00 encodes as a prefix-extension of its part before
// that byte, so a prefix match alone does not prove equal values (index_storage.cpp compares
// the stored values).
#include "sql/values/relational_keys.h"

#include <array>
#include <cstring>
#include <limits>

#include "common/endian.h"
#include "core/kv/row_key.h"

namespace morvel::sql {
namespace {

using K = SqlValueKind;

Bytes index_key_start(uint32_t index_id, size_t reserve) {
  Bytes out;
  out.reserve(reserve);
  append_index_key_prefix(index_id, out);
  return out;
}

}  // namespace

Bytes encode_row_key(uint32_t table_id, uint64_t row_id) {
  return RowKey::encode(table_id, row_id);
}

Bytes row_key_prefix(uint32_t table_id) {
  Bytes out;
  out.reserve(5);
  out.push_back(RowKey::kSpace);
  append_be<uint32_t>(out, table_id);
  return out;
}

StorageResult<std::pair<uint32_t, uint64_t>> decode_row_key(ByteView key) {
  auto k = ::morvel::decode_row_key(key);
  if (!k) return unexpected(StorageError::InvalidKeyFormat{});
  return std::pair{k->table_id, k->row_id};
}

Bytes row_id_counter_key(uint32_t table_id) {
  const auto key = row_id_counter_key_array(table_id);
  return Bytes(key.begin(), key.end());
}

Bytes index_key_prefix(uint32_t index_id) { return index_key_start(index_id, 5); }

void append_index_key_prefix(uint32_t index_id, Bytes& out) {
  out.push_back(kIndexKeyTag);
  append_be<uint32_t>(out, index_id);
}

StorageResult<void> append_index_key_prefix(uint32_t index_id, const SqlValue& value, Bytes& out) {
  const size_t before = out.size();
  append_index_key_prefix(index_id, out);
  auto r = encode_index_value(value, out);
  if (!r) out.resize(before);
  return r;
}

size_t write_fixed_index_value(const SqlValue& value, uint8_t* at) {
  const K kind = value.kind();
  switch (kind) {
    case K::Null:
      at[0] = 0x00;
      return 1;
    case K::Integer:
      at[0] = 0x01;
      store_be<uint32_t>(at + 1, static_cast<uint32_t>(value.get<K::Integer>()) ^ 0x80000000u);
      return 5;
    case K::Date:
      at[0] = 0x0A;
      store_be<uint32_t>(at + 1, static_cast<uint32_t>(value.get<K::Date>()) ^ 0x80000000u);
      return 5;
    case K::BigInt:
    case K::Timestamp:
    case K::Time: {
      const int64_t x = kind == K::BigInt      ? value.get<K::BigInt>()
                        : kind == K::Timestamp ? value.get<K::Timestamp>()
                                               : value.get<K::Time>();
      at[0] = static_cast<uint8_t>(kind);
      store_be<uint64_t>(at + 1, static_cast<uint64_t>(x) ^ 0x8000000000000000ull);
      return 9;
    }
    case K::Float: {
      uint32_t b;
      const float f = value.get<K::Float>();
      std::memcpy(&b, &f, sizeof b);
      b = (b & 0x80000000u) ? ~b : (b | 0x80000000u);
      at[0] = 0x03;
      store_be<uint32_t>(at + 1, b);
      return 5;
    }
    case K::Double: {
      uint64_t b;
      const double d = value.get<K::Double>();
      std::memcpy(&b, &d, sizeof b);
      b = (b & 0x8000000000000000ull) ? ~b : (b | 0x8000000000000000ull);
      at[0] = 0x04;
      store_be<uint64_t>(at + 1, b);
      return 9;
    }
    case K::Boolean:
      at[0] = 0x07;
      at[1] = value.get<K::Boolean>() ? 0x01 : 0x00;
      return 2;
    default:
      return 0;
  }
}

StorageResult<void> encode_index_value(const SqlValue& value, Bytes& out) {
  std::array<uint8_t, kFixedIndexValueMax> fixed;
  if (const size_t n = write_fixed_index_value(value, fixed.data())) {
    out.insert(out.end(), fixed.data(), fixed.data() + n);
    return {};
  }
  switch (value.kind()) {
    case K::Text: {
      const std::string& s = value.get<K::Text>();
      out.push_back(0x05);
      append(out, s);
      out.push_back(0x00);
      return {};
    }
    case K::Blob: {
      const Bytes& b = value.get<K::Blob>();
      if (b.size() > std::numeric_limits<uint32_t>::max()) {
        return unexpected(StorageError::TypeMismatch{
            "blob length exceeds u32::MAX (index encoding limit)", "Blob"});
      }
      out.push_back(0x06);
      append_be<uint32_t>(out, static_cast<uint32_t>(b.size()));
      append(out, b);
      return {};
    }
    default:
      return unexpected(
          StorageError::TypeMismatch{"indexable scalar type", std::string(value.type_name())});
  }
}

StorageResult<Bytes> encode_index_key(uint32_t index_id, const SqlValue& value, uint64_t row_id) {
  Bytes out = index_key_start(index_id, 21);
  MORVEL_TRY_VOID(encode_index_value(value, out));
  append_be<uint64_t>(out, row_id);
  return out;
}

StorageResult<Bytes> encode_index_key_prefix(uint32_t index_id, const SqlValue& value) {
  Bytes out;
  out.reserve(21);
  MORVEL_TRY_VOID(append_index_key_prefix(index_id, value, out));
  return out;
}

StorageResult<Bytes> encode_composite_index_key(uint32_t index_id, std::span<const SqlValue> values,
                                                uint64_t row_id) {
  Bytes out = index_key_start(index_id, 16 * values.size() + 13);
  for (const auto& v : values) MORVEL_TRY_VOID(encode_index_value(v, out));
  append_be<uint64_t>(out, row_id);
  return out;
}

StorageResult<Bytes> encode_composite_index_key_prefix(uint32_t index_id,
                                                       std::span<const SqlValue> values) {
  Bytes out = index_key_start(index_id, 16 * values.size() + 5);
  for (const auto& v : values) MORVEL_TRY_VOID(encode_index_value(v, out));
  return out;
}

}  // namespace morvel::sql
