// The compact binary record layout shared by manifests, catalog records, segment metadata,
// HNSW metadata and sequence states:
//   integers and floats   fixed width, little-endian
//   bool                  one byte, 0 or 1
//   string, bytes         u64 length, then the bytes (strings UTF-8)
//   sequence              u64 element count, then the elements
//   optional              one tag byte, 0 absent / 1 present, then the value
//   tagged choice         u32 variant index, then that variant's fields
// A record has no header, version or length of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/endian.h"
#include "common/result.h"

namespace morvel {

class BinaryWriter {
 public:
  BinaryWriter() = default;
  explicit BinaryWriter(size_t reserve) { out_.reserve(reserve); }

  template <FixedWidth T>
  BinaryWriter& put(T v) {
    append_le(out_, v);
    return *this;
  }
  BinaryWriter& u8(uint8_t v) { return put(v); }
  BinaryWriter& u16(uint16_t v) { return put(v); }
  BinaryWriter& u32(uint32_t v) { return put(v); }
  BinaryWriter& u64(uint64_t v) { return put(v); }
  BinaryWriter& i32(int32_t v) { return put(v); }
  BinaryWriter& i64(int64_t v) { return put(v); }
  BinaryWriter& f32(float v) { return put(v); }
  BinaryWriter& f64(double v) { return put(v); }
  BinaryWriter& boolean(bool v) { return u8(v ? 1 : 0); }
  BinaryWriter& str(std::string_view s) { return bytes(as_bytes(s)); }
  BinaryWriter& bytes(ByteView b) {
    u64(b.size());
    append(out_, b);
    return *this;
  }
  BinaryWriter& raw(ByteView b) {
    append(out_, b);
    return *this;
  }
  BinaryWriter& seq_len(uint64_t n) { return u64(n); }
  BinaryWriter& option_tag(bool present) { return u8(present ? 1 : 0); }
  BinaryWriter& variant(uint32_t index) { return u32(index); }

  const Bytes& bytes_so_far() const { return out_; }
  Bytes finish() && { return std::move(out_); }

 private:
  Bytes out_;
};

// A failure of the reader. `message` is the display text; `end_of_input` marks the two texts
// that mean the record ended early (readers of older, shorter layouts key on it).
struct BinaryError {
  std::string message;
  bool end_of_input = false;

  static BinaryError eof() { return {"io error: unexpected end of file", true}; }
  static BinaryError short_string() { return {"io error: ", true}; }
  static BinaryError trailing() {
    return {"Slice had bytes remaining after deserialization", false};
  }
};

template <class T>
using BinaryResult = Result<T, BinaryError>;

// Reads a record from outside bytes. Never allocates more than the remaining input can hold:
// strings and byte runs are checked against the bytes left, and `reserve_bound` caps a
// sequence's reservation by the bytes its elements need at the least.
class BinaryReader {
 public:
  explicit BinaryReader(ByteView in) : cur_(in) {}

  template <FixedWidth T>
  BinaryResult<T> get() {
    if (auto v = cur_.read_le<T>()) return *v;
    return unexpected(BinaryError::eof());
  }
  BinaryResult<uint8_t> u8() { return get<uint8_t>(); }
  BinaryResult<uint16_t> u16() { return get<uint16_t>(); }
  BinaryResult<uint32_t> u32() { return get<uint32_t>(); }
  BinaryResult<uint64_t> u64() { return get<uint64_t>(); }
  BinaryResult<int32_t> i32() { return get<int32_t>(); }
  BinaryResult<int64_t> i64() { return get<int64_t>(); }
  BinaryResult<float> f32() { return get<float>(); }
  BinaryResult<double> f64() { return get<double>(); }

  // "invalid u8 while decoding bool, expected 0 or 1, found N".
  BinaryResult<bool> boolean();
  // UTF-8 checked: "string is not valid utf8: …".
  BinaryResult<std::string> str();
  BinaryResult<Bytes> bytes();
  // A view into the input instead of a copy.
  BinaryResult<ByteView> bytes_view();
  // Element count of a sequence; fails at once when even `min_element_size`-byte elements
  // could not fit in the bytes left.
  BinaryResult<uint64_t> seq_len(size_t min_element_size = 1);
  // Optional tag: "tag for enum is not valid, found N" for bytes other than 0 and 1.
  BinaryResult<bool> option_tag();
  // Variant index below `variant_count`:
  // "invalid value: integer `N`, expected variant index 0 <= i < COUNT".
  BinaryResult<uint32_t> variant(uint32_t variant_count);
  BinaryResult<ByteView> raw(size_t n);

  // Fails with "Slice had bytes remaining after deserialization" if input is left.
  BinaryResult<void> finish() const;

  size_t remaining() const { return cur_.remaining(); }
  size_t position() const { return cur_.position(); }

  // How many elements to reserve for a sequence of `count` elements of at least `min_size`
  // bytes each, given the bytes left (and an absolute cap).
  size_t reserve_bound(uint64_t count, size_t min_size, size_t cap = 1 << 20) const;

 private:
  ByteCursor cur_;
};

}  // namespace morvel
