// Byte strings for keys, values, rows and records. Order is unsigned, byte by byte, with a
// shorter prefix first — the order every store and index in the system sorts by.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvel {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string_view as_string_view(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::string to_string(ByteView b) { return std::string(as_string_view(b)); }

// Unsigned lexicographic comparison: <0, 0, >0.
inline int compare_bytes(ByteView a, ByteView b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n != 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
inline bool bytes_equal(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
inline bool starts_with(ByteView b, ByteView prefix) {
  return b.size() >= prefix.size() && bytes_equal(b.first(prefix.size()), prefix);
}

inline void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
inline void append(Bytes& out, std::string_view s) { append(out, as_bytes(s)); }

// Room for `more` elements past the size, at least doubling the capacity when it grows: a
// long batch is made room for once, short ones still grow geometrically.
template <class Vector>
void reserve_more(Vector& v, size_t more) {
  if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

// The smallest byte string greater than every string starting with `prefix`, or empty when
// there is none (prefix empty or all 0xFF): the exclusive end of a prefix scan.
Bytes prefix_successor(ByteView prefix);
// The same into `out` (its room kept: no allocation once it has grown).
void prefix_successor_into(ByteView prefix, Bytes& out);

// Lower-case hex without separators ("0aff"), for messages and tests.
std::string to_hex(ByteView b);
// Parses hex text, ignoring spaces; returns false on an odd digit count or a non-hex character.
bool from_hex(std::string_view hex, Bytes& out);

// Transparent hash and order for maps keyed by Bytes and looked up by ByteView.
struct BytesHash {
  using is_transparent = void;
  size_t operator()(ByteView b) const noexcept;
  size_t operator()(const Bytes& b) const noexcept { return (*this)(ByteView(b)); }
};
struct BytesEqual {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const noexcept { return bytes_equal(a, b); }
};
struct BytesLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const noexcept { return compare_bytes(a, b) < 0; }
};

}  // namespace morvel
