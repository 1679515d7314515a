// The header every encoding but plain starts its chunk with: u32 value count, a presence
// byte, and the bitmap block when the presence byte is non-zero. Internal to the encodings.
#pragma once

#include <fmt/format.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "common/endian.h"
#include "core/columnar/column_data.h"

namespace morvel::columnar::detail {

inline void write_count_header(Bytes& out, uint32_t count, const NullBitmap* nulls) {
  append_le<uint32_t>(out, count);
  out.push_back(nulls ? 1 : 0);
  if (nulls) append_null_bitmap_block(out, *nulls);
}

struct CountHeader {
  uint32_t count = 0;
  std::optional<NullBitmap> nulls;
  size_t body = 0;  // offset of the encoding's own fields
};

// Reads the count-first header; `too_short` is the encoding's message for fewer than five
// bytes. A count above `max_rows` is refused here, before any decoder sizes a list by it.
inline ColumnarResult<CountHeader> read_count_header(ByteView in, const char* too_short,
                                                     uint64_t max_rows) {
  if (in.size() < 5) return unexpected(columnar_format_error(too_short));
  CountHeader h;
  h.count = load_le<uint32_t>(in.data());
  h.body = 5;
  if (in[4] != 0) {
    BitmapBlock block = MORVEL_TRY(decode_null_bitmap(in.subspan(5)));
    h.nulls = std::move(block.bitmap);
    h.body += block.size;
  }
  if (h.count > max_rows) {
    return unexpected(columnar_format_error(
        fmt::format("value count {} exceeds row count {}", h.count, max_rows)));
  }
  return h;
}

// Sizes a decoder's output list. Large outputs ask for huge pages first: decoding is bound by
// first-touch page faults on fresh memory, and huge pages take 512 times fewer of them.
template <class T>
inline void resize_output(std::vector<T>& v, size_t count) {
  constexpr size_t kHuge = size_t{2} << 20;
  if (count * sizeof(T) >= 2 * kHuge && v.capacity() < count) {
    v.reserve(count);
    const auto begin = reinterpret_cast<uintptr_t>(v.data());
    const uintptr_t from = (begin + kHuge - 1) & ~uintptr_t{kHuge - 1};
    const uintptr_t to = (begin + count * sizeof(T)) & ~uintptr_t{kHuge - 1};
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
  v.resize(count);
}

// Reserves room for a large encoder output the same way.
inline void reserve_output(Bytes& out, size_t bytes) {
  if (out.capacity() >= bytes) return;
  if (bytes < (size_t{4} << 20)) {
    out.reserve(bytes);
    return;
  }
  Bytes grown;
  resize_output(grown, bytes);
  grown.resize(out.size());
  std::memcpy(grown.data(), out.data(), out.size());
  out = std::move(grown);
}

template <class T>
inline void append_raw_values(Bytes& out, const std::vector<T>& v) {
  const size_t n = out.size();
  reserve_output(out, n + v.size() * sizeof(T));
  out.resize(n + v.size() * sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    if (!v.empty()) std::memcpy(out.data() + n, v.data(), v.size() * sizeof(T));
  } else {
    for (size_t i = 0; i < v.size(); ++i) store_le(out.data() + n + i * sizeof(T), v[i]);
  }
}

// Random-access iterator over little-endian values of T stored back to back at any alignment.
template <class T>
struct LittleEndianIterator {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = T;
  const uint8_t* p = nullptr;
  T operator*() const { return load_le<T>(p); }
  T operator[](difference_type i) const { return load_le<T>(p + i * difference_type(sizeof(T))); }
  LittleEndianIterator& operator++() {
    p += sizeof(T);
    return *this;
  }
  LittleEndianIterator operator++(int) {
    LittleEndianIterator old = *this;
    p += sizeof(T);
    return old;
  }
  LittleEndianIterator& operator--() {
    p -= sizeof(T);
    return *this;
  }
  LittleEndianIterator operator--(int) {
    LittleEndianIterator old = *this;
    p -= sizeof(T);
    return old;
  }
  LittleEndianIterator& operator+=(difference_type n) {
    p += n * difference_type(sizeof(T));
    return *this;
  }
  LittleEndianIterator& operator-=(difference_type n) {
    p -= n * difference_type(sizeof(T));
    return *this;
  }
  friend LittleEndianIterator operator+(LittleEndianIterator a, difference_type n) {
    return a += n;
  }
  friend LittleEndianIterator operator+(difference_type n, LittleEndianIterator a) {
    return a += n;
  }
  friend LittleEndianIterator operator-(LittleEndianIterator a, difference_type n) {
    return a -= n;
  }
  friend difference_type operator-(LittleEndianIterator a, LittleEndianIterator b) {
    return (a.p - b.p) / difference_type(sizeof(T));
  }
  friend auto operator<=>(const LittleEndianIterator&, const LittleEndianIterator&) = default;
};

// Fills `v` with `count` little-endian values read from p: one pass, with no zeroing of the
// output first (a resize would write every element twice).
template <class T>
inline void load_raw_values(std::vector<T>& v, const uint8_t* p, size_t count) {
  constexpr size_t kHuge = size_t{2} << 20;
  if (count * sizeof(T) >= 2 * kHuge && v.capacity() < count) {
    std::vector<T> fresh;
    fresh.reserve(count);
    const auto begin = reinterpret_cast<uintptr_t>(fresh.data());
    const uintptr_t from = (begin + kHuge - 1) & ~uintptr_t{kHuge - 1};
    const uintptr_t to = (begin + count * sizeof(T)) & ~uintptr_t{kHuge - 1};
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    v = std::move(fresh);
  }
  LittleEndianIterator<T> first{p};
  v.assign(first, first + static_cast<std::ptrdiff_t>(count));
}

// Copies a byte string of `len` bytes. Strings of at most 16 bytes are moved as one 16-byte
// block when `src_room` and `dst_room` (bytes readable at src, writable at dst) allow it:
// decoders keep 16 bytes of slack at the end of their output for this.
inline void copy_string(uint8_t* dst, size_t dst_room, const uint8_t* src, size_t src_room,
                        size_t len) {
  if (len <= 16 && src_room >= 16 && dst_room >= 16) {
    std::memcpy(dst, src, 16);
  } else if (len != 0) {
    std::memcpy(dst, src, len);
  }
}

// Slack a decoder keeps after its string output for copy_string's block moves.
inline constexpr size_t kStringSlack = 16;

}  // namespace morvel::columnar::detail
