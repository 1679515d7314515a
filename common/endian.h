// Fixed-width integer codecs in little- and big-endian order, and a bounds-checked cursor
// for reading them from outside bytes. Floats travel as their IEEE-754 bit patterns.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "common/bytes.h"

namespace morvel {

template <class T>
concept FixedWidth = std::is_integral_v<T> || std::is_same_v<T, float> || std::is_same_v<T, double>;

namespace detail {
template <class T>
using UnsignedOf =
    std::conditional_t<sizeof(T) == 1, uint8_t,
                       std::conditional_t<sizeof(T) == 2, uint16_t,
                                          std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
}  // namespace detail

template <FixedWidth T>
inline T load_le(const uint8_t* p) {
  detail::UnsignedOf<T> u;
  std::memcpy(&u, p, sizeof u);
  if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
  return std::bit_cast<T>(u);
}
template <FixedWidth T>
inline T load_be(const uint8_t* p) {
  detail::UnsignedOf<T> u;
  std::memcpy(&u, p, sizeof u);
  if constexpr (std::endian::native == std::endian::little) u = std::byteswap(u);
  return std::bit_cast<T>(u);
}
template <FixedWidth T>
inline void store_le(uint8_t* p, T v) {
  auto u = std::bit_cast<detail::UnsignedOf<T>>(v);
  if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
  std::memcpy(p, &u, sizeof u);
}
template <FixedWidth T>
inline void store_be(uint8_t* p, T v) {
  auto u = std::bit_cast<detail::UnsignedOf<T>>(v);
  if constexpr (std::endian::native == std::endian::little) u = std::byteswap(u);
  std::memcpy(p, &u, sizeof u);
}
template <FixedWidth T>
inline void append_le(Bytes& out, T v) {
  size_t n = out.size();
  out.resize(n + sizeof(T));
  store_le(out.data() + n, v);
}
template <FixedWidth T>
inline void append_be(Bytes& out, T v) {
  size_t n = out.size();
  out.resize(n + sizeof(T));
  store_be(out.data() + n, v);
}

// Reads fixed-width values and byte runs from a view; every read checks the bytes left and
// returns nullopt (consuming nothing) when they run out.
class ByteCursor {
 public:
  explicit ByteCursor(ByteView in) : in_(in) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  ByteView rest() const { return in_.subspan(pos_); }

  template <FixedWidth T>
  std::optional<T> read_le() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = load_le<T>(in_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  template <FixedWidth T>
  std::optional<T> read_be() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = load_be<T>(in_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  std::optional<ByteView> read_bytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteView v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }
  // Reads consecutive little-endian fields of a fixed layout into `out...`, in order, with one
  // bounds check for all of them; false (consuming nothing, `out` untouched) when they do not
  // all fit.
  template <FixedWidth... T>
  bool read_le_into(T&... out) {
    if (remaining() < (sizeof(T) + ...)) return false;
    ((out = load_le<T>(in_.data() + pos_), pos_ += sizeof(T)), ...);
    return true;
  }
  // Consumes `expected` (a magic number) when the next bytes are exactly it; false otherwise,
  // consuming nothing.
  bool read_magic(ByteView expected) {
    if (remaining() < expected.size() || !bytes_equal(in_.subspan(pos_, expected.size()), expected))
      return false;
    pos_ += expected.size();
    return true;
  }

 private:
  ByteView in_;
  size_t pos_ = 0;
};

}  // namespace morvel
