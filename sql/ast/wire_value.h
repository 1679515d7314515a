// The buffered values of a pre-scanned parser reply and the decode error. A WireValue is a view
// of one value in place in the reply: it keeps the width and signedness of its MessagePack
// encoding (uint16 stays uint16) at no cost, and reading it never allocates. Because the reply
// passed the bounded pre-scan (msgpack_scan.h), values are read without bounds checks; only
// decode_reply and the test entry make WireValues, always after the pre-scan.
//
// The rest of a choice tagged by "variant" is also a WireValue: the tagged map without its tag
// entry, or the tagged array without its first element.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/endian.h"
#include "common/result.h"

namespace morvel::sql::ast {

// The one error of every decoder: a message in the contract's wording.
struct AstDecodeError {
  std::string message;
};

using Status = Result<void, AstDecodeError>;

// Bounds of a reply decoded before any pre-scan (decode_reply's first attempt). The reply then
// lies in a copy followed by kReplyPadding bytes of 0xc1, so a one-byte form or a short name
// read at or just past `end` is in bounds and never matches; every longer length and count is
// checked against `end`. A bound hit, a reserved marker or too deep a walk sets `fault`, and
// decode_reply then takes the pre-scanned path, whose outcome it reports. Outside that attempt
// `end` is null and the reply has passed the pre-scan.
struct ReaderBounds {
  const uint8_t* end = nullptr;
  // Records, choices and lists that may still open; below zero: fault. Counted down, so that a
  // guard is one subtract and a sign test.
  int32_t room = INT32_MAX;
  bool fault = false;
};
extern constinit thread_local ReaderBounds reader_bounds [[gnu::tls_model("initial-exec")]];
inline constexpr size_t kReplyPadding = 256;

// One more record, choice or list open for its lifetime (`Levels` of them when a reader takes a
// choice and its record at once); false when that is too deep. The count is a template argument:
// a guard holding it was kept on the stack.
template <int32_t Levels>
class DepthGuardOf {
 public:
  // On a fault the room stays below zero until this guard ends; every user returns at once.
  DepthGuardOf() {
    if ((reader_bounds.room -= Levels) < 0) [[unlikely]]
      reader_bounds.fault = true;
  }
  ~DepthGuardOf() { reader_bounds.room += Levels; }
  DepthGuardOf(const DepthGuardOf&) = delete;
  DepthGuardOf& operator=(const DepthGuardOf&) = delete;
  // Asked before any other guard opens: the room is then below zero only by this one.
  bool ok() const { return reader_bounds.room >= 0; }
};
using DepthGuard = DepthGuardOf<1>;

// The error of a walk too deep for the reader bounds (decode_reply reports another outcome).
AstDecodeError depth_fault();

// What a MessagePack marker holds, with its encoding width.
enum class WireKind : uint8_t {
  Nil,
  Bool,
  U8,
  U16,
  U32,
  U64,
  I8,
  I16,
  I32,
  I64,
  F32,
  F64,
  Str,
  Bin,
  Array,
  Map,
  Ext,
  Reserved
};

// One decoded header: the kind, the scalar or length it carries and where its body starts.
struct WireHead {
  WireKind kind = WireKind::Nil;
  uint32_t length = 0;  // str / bin / ext bytes, array elements, map pairs
  // The scalar's bits: an unsigned value, a signed one (i), a float widened to double (f), a
  // boolean (b). Not a union, which would keep the head out of registers.
  uint64_t u = 0;
  const uint8_t* body = nullptr;  // str / bin / ext bytes, or the first element / entry
  const uint8_t* next = nullptr;  // just past the value for scalars, str, bin and ext; null for
                                  // arrays and maps (skip_value finds their end)

  int64_t i() const { return static_cast<int64_t>(u); }
  double f() const { return std::bit_cast<double>(u); }
  bool b() const { return u != 0; }
  void set_i(int64_t v) { u = static_cast<uint64_t>(v); }
  void set_f(double v) { u = std::bit_cast<uint64_t>(v); }
};

// Every marker; read_head handles the one-byte forms itself, which are most of a reply. Under
// reader bounds, a header whose length or count runs past the end reads as Reserved, and a
// Reserved head never moves on (`next` is the marker itself).
WireHead read_head_any(const uint8_t* p);
[[gnu::always_inline]] inline WireHead read_head(const uint8_t* p) {
  const uint8_t m = *p;
  WireHead h;
  if (m <= 0x7f) {
    h.kind = WireKind::U8;
    h.u = m;
    h.next = p + 1;
  } else if (m >= 0xa0 && m <= 0xbf) {
    h.kind = WireKind::Str;
    h.length = m & 0x1f;
    h.body = p + 1;
    h.next = h.body + h.length;
  } else if (m <= 0x9f) {
    h.kind = m <= 0x8f ? WireKind::Map : WireKind::Array;
    h.length = m & 0x0f;
    h.body = p + 1;
  } else if (m == 0xc0) {
    h.next = p + 1;  // nil
  } else if ((m | 1) == 0xc3) {
    h.kind = WireKind::Bool;
    h.u = m == 0xc3;
    h.next = p + 1;
  } else {
    return read_head_any(p);
  }
  return h;
}
// Just past the complete value at `p` (containers with all they hold); no recursion.
const uint8_t* skip_value_any(const uint8_t* p);
// Mostly a key or a name: the one-byte forms and fixstr are passed over here.
[[gnu::always_inline]] inline const uint8_t* skip_value(const uint8_t* p) {
  const uint8_t m = *p;
  if (m >= 0xa0 && m <= 0xbf) return p + 1 + (m & 0x1f);
  if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) return p + 1;
  return skip_value_any(p);
}

class WireValue {
 public:
  enum class Form : uint8_t { Plain, MapRest, ArrayRest };

  WireValue() = default;
  // The one-byte forms are taken apart here, member by member: a WireHead built and copied
  // whole would be stored in pieces and read back in one wide load, which stalls.
  [[gnu::always_inline]] static WireValue at(const uint8_t* p) {
    WireValue v(p);
    const uint8_t m = *p;
    if (m <= 0x7f) {
      v.kind_ = WireKind::U8;
    } else if (m <= 0x9f) {
      v.kind_ = m <= 0x8f ? WireKind::Map : WireKind::Array;
      v.count_ = m & 0x0f;
      v.first_ = p + 1;
    } else if (m <= 0xbf) {
      v.kind_ = WireKind::Str;
      v.count_ = m & 0x1f;
      v.first_ = p + 1;
    } else if (m == 0xc0) {
      v.kind_ = WireKind::Nil;
    } else if ((m | 1) == 0xc3) {
      v.kind_ = WireKind::Bool;
    } else {
      v.take_head(p);
    }
    return v;
  }
  static WireValue map_rest(const uint8_t* first_entry, uint32_t pairs, uint32_t tag_entry) {
    WireValue v(first_entry);
    v.form_ = Form::MapRest;
    v.kind_ = WireKind::Map;
    v.first_ = first_entry;
    v.count_ = pairs;
    v.tag_entry_ = tag_entry;
    return v;
  }
  static WireValue array_rest(const uint8_t* first_element, uint32_t elements) {
    WireValue v(first_element);
    v.form_ = Form::ArrayRest;
    v.kind_ = WireKind::Array;
    v.first_ = first_element;
    v.count_ = elements;
    return v;
  }

  Form form() const { return form_; }
  const uint8_t* data() const { return p_; }
  WireHead head() const { return read_head(p_); }
  WireKind kind() const { return kind_; }
  bool is_nil() const { return form_ == Form::Plain && *p_ == 0xc0; }
  bool is_map() const { return kind() == WireKind::Map; }
  bool is_array() const { return kind() == WireKind::Array; }

  // Number of pairs of a map (without a rest's tag entry) or elements of an array.
  uint32_t size() const {
    return form_ == Form::MapRest && tag_entry_ < count_ ? count_ - 1 : count_;
  }
  // First entry (map) or element (array), and for a map rest the entry index to pass over.
  const uint8_t* first() const { return first_; }
  // Entries or elements as stored, a rest's tag entry included.
  uint32_t raw_count() const { return count_; }
  uint32_t tag_entry() const { return form_ == Form::MapRest ? tag_entry_ : UINT32_MAX; }

 private:
  explicit WireValue(const uint8_t* p) : p_(p) {}
  void take_head(const uint8_t* p);
  const uint8_t* p_ = nullptr;
  const uint8_t* first_ = nullptr;  // body of a plain value
  uint32_t count_ = 0;              // length of a plain value
  WireKind kind_ = WireKind::Nil;
  uint32_t tag_entry_ = UINT32_MAX;
  Form form_ = Form::Plain;
};

// Readers of the exact shapes the parser writes. Each takes its shape at `p` and moves past it,
// or returns false having read nothing beyond the first byte that differs; a caller then reads
// the value by the generic rules, so results and messages stay the same. `p` must stand at a
// pre-scanned value.
// Names are short: two overlapping word loads beat a byte loop and a call of memcmp. Reads
// exactly b.size() bytes at `a`.
// One word of each at offset `at` (a function, not a lambda: GCC left the lambda uninlined).
template <class Word>
[[gnu::always_inline]] inline bool same_word(const uint8_t* a, const uint8_t* b, size_t at) {
  Word x, y;
  std::memcpy(&x, a + at, sizeof x);
  std::memcpy(&y, b + at, sizeof y);
  return x == y;
}
[[gnu::always_inline]] inline bool same_bytes(const uint8_t* a, std::string_view b) {
  const auto* q = reinterpret_cast<const uint8_t*>(b.data());
  const size_t n = b.size();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (!same_word<uint64_t>(a, q, i)) return false;
    }
    return same_word<uint64_t>(a, q, n - 8);
  }
  if (n >= 4) return same_word<uint32_t>(a, q, 0) && same_word<uint32_t>(a, q, n - 4);
  if (n >= 2) return same_word<uint16_t>(a, q, 0) && same_word<uint16_t>(a, q, n - 2);
  return n == 0 || a[0] == q[0];
}

// The text is a literal, so its length is known where this is inlined and the comparison is a
// few word loads; the body is read only once the marker shows a fixstr of that length.
template <size_t N>
[[gnu::always_inline]] inline bool take_fixstr(const uint8_t*& p, const char (&text)[N]) {
  static_assert(N >= 2 && N <= 32);
  if (*p != (0xa0 | (N - 1)) || !same_bytes(p + 1, {text, N - 1})) return false;
  p += N;
  return true;
}
// The head of a record whose first field is a choice tagged first, {"kind": {"variant": ...},
// ...}, as the parser writes expressions and statements: 82 a4 "kind" 8N a7 "variant", compared
// as two words. Gives N (1 to 15), the kind's entry count with the tag's, or 0 for another
// start. Reads 15 bytes at `p`: only under reader bounds, whose padding makes them readable.
[[gnu::always_inline]] inline uint32_t kind_head(const uint8_t* p) {
  constexpr uint64_t kLow = 0xa780'646e'696b'a482u;  // bytes 0..7, N masked out
  constexpr uint64_t kLowMask = 0xfff0'ffff'ffff'ffffu;
  constexpr uint64_t kHigh = 0x746e'6169'7261'76a7u;  // bytes 7..14
  const uint64_t low = load_le<uint64_t>(p);
  if ((low & kLowMask) != kLow || load_le<uint64_t>(p + 7) != kHigh) return 0;
  return static_cast<uint32_t>(low >> 48) & 0x0fu;
}
// Where the tag's value (the variant's name) stands after a kind_head.
inline constexpr size_t kKindHeadSize = 15;

// An unsigned integer of any width.
inline bool take_unsigned(const uint8_t*& p, uint64_t& out) {
  const uint8_t m = *p;
  if (m <= 0x7f) {
    out = m;
    p += 1;
    return true;
  }
  if (m < 0xcc || m > 0xcf) return false;
  const unsigned width = 1u << (m - 0xcc);
  uint64_t v = 0;
  for (unsigned i = 1; i <= width; ++i) v = (v << 8) | p[i];
  out = v;
  p += 1 + width;
  return true;
}

// "integer `5`", "string \"a\"", "unit value", "map", ... : what a message says it found.
std::string describe(const WireValue& v);
// The bytes of a str or bin body.
std::string_view body_view(const WireHead& h);
// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Message builders; each returns the error ready to return.
AstDecodeError invalid_type(const WireValue& found, std::string_view expected);
AstDecodeError invalid_type_text(std::string_view found, std::string_view expected);
AstDecodeError invalid_value(const WireValue& found, std::string_view expected);
AstDecodeError invalid_value_text(std::string_view found, std::string_view expected);
AstDecodeError invalid_length(uint64_t count, std::string_view expected);
// "invalid length {count}, expected {fields} elements in sequence" ("1 element" for one).
AstDecodeError trailing_elements(uint64_t count, uint64_t fields);
AstDecodeError missing_field(std::string_view field);
AstDecodeError duplicate_field(std::string_view field);
AstDecodeError unknown_variant(std::string_view name, const std::string_view* names, size_t n);
AstDecodeError unknown_field(std::string_view name, const std::string_view* names, size_t n);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::string_view* names, size_t n);
// Decimal digits of a float: shortest round-trip, no exponent, ".0" when integral.
std::string float_text(double v);

}  // namespace morvel::sql::ast
