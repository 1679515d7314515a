// Reading values in place in a pre-scanned reply, and the texts of decode messages.
#include "sql/ast/wire_value.h"

#include <charconv>
#include <cmath>

#include "common/endian.h"
#include "common/utf8.h"
#include "fmt/format.h"

namespace morvel::sql::ast {

// Each thread has its own bounds, so decodes running on different threads do not disturb one
// another. With the default null `end`, read_head_any makes no length check and skip_value_any
// takes its plain loop.
constinit thread_local ReaderBounds reader_bounds;

AstDecodeError depth_fault() { return {"reader bounds exceeded"}; }

namespace {

WireHead unchecked_head(const uint8_t* p);

// Bytes the value at `p` takes at least: all of a scalar, str, bin or ext; the header and one
// byte an element of an array or map.
uint64_t least_size(const WireHead& h, const uint8_t* p) {
  // A lambda, so that the subtraction is made only for kinds that set `body`; scalars and fixext
  // leave it null.
  const auto header = [&] { return static_cast<uint64_t>(h.body - p); };
  switch (h.kind) {
    case WireKind::Array:
    case WireKind::Str:
    case WireKind::Bin:
      // The sum is 64 bits wide, so a length near 2^32 cannot wrap round to a small size. An array
      // header of 5 bytes claiming 1000 elements needs at least 1005 bytes, which refuses an
      // absurd count before any element is read.
      return header() + h.length;
    case WireKind::Map:
      return header() + 2 * uint64_t{h.length};
    case WireKind::Ext:
      // The fixext markers (0xd4 to 0xd8) set only `next` and leave `body` null, so they are sized
      // like scalars below.
      if (h.body != nullptr) return header() + h.length + 1;  // and the type byte
      [[fallthrough]];
    default:
      return static_cast<uint64_t>(h.next - p);
  }
}

}  // namespace

// Decodes first and checks afterwards: unchecked_head may read a length or scalar of up to 8 bytes
// past the marker, which the padding behind a bounded reply covers. With 5 bytes left, c4 0a (bin
// of 10 bytes) needs 12, so the head comes back as Reserved with the fault set.
WireHead read_head_any(const uint8_t* p) {
  WireHead h = unchecked_head(p);
  if (h.kind == WireKind::Reserved) {
    reader_bounds.fault = true;
    // A Reserved head stays on its marker, so a caller that goes on reading meets the same marker
    // again instead of running further into the padding.
    h.next = p;
  } else if (const uint8_t* end = reader_bounds.end) [[unlikely]] {
    // Past the end only the padding's Reserved markers are read, so here p < end.
    if (least_size(h, p) > static_cast<uint64_t>(end - p)) {
      reader_bounds.fault = true;
      // The whole head is reset, so the refused length and body cannot be used by a caller that
      // looks at them before the kind.
      h = WireHead{};
      h.kind = WireKind::Reserved;
      h.next = p;
    }
  }
  return h;
}

// Serves the forms that WireValue::at does not take apart itself. Scalars leave `count_` at 0 and
// `first_` null; their value is read again from `p_` through head(). A refused header gives kind
// Reserved, also with no body.
void WireValue::take_head(const uint8_t* p) {
  const WireHead h = read_head_any(p);
  kind_ = h.kind;
  count_ = h.length;
  first_ = h.body;
}

namespace {

// Decodes one marker with what follows it and checks nothing against the end. The ranges are
// tested in ascending order, each relying on the ones before it, and the switch gets only 0xc0 to
// 0xdf. For arrays and maps `next` stays null, since their end is known only after walking the
// contents.
WireHead unchecked_head(const uint8_t* p) {
  WireHead h;
  const uint8_t m = *p;
  const uint8_t* q = p + 1;
  auto scalar = [&](WireKind k, size_t width) {
    h.kind = k;
    h.next = q + width;
  };
  auto bytes = [&](WireKind k, size_t width) {
    h.kind = k;
    // The length field is `width` bytes, big-endian, and the body follows it: da 01 00 gives
    // length 256, with the body 3 bytes past the marker.
    h.length = width == 1 ? q[0] : width == 2 ? load_be<uint16_t>(q) : load_be<uint32_t>(q);
    h.body = q + width;
    h.next = h.body + h.length;
  };
  auto container = [&](WireKind k, size_t width) {
    h.kind = k;
    h.length = width == 2 ? load_be<uint16_t>(q) : load_be<uint32_t>(q);
    h.body = q + width;
  };
  if (m <= 0x7f) {
    h.kind = WireKind::U8;
    h.u = m;
    h.next = q;
  } else if (m <= 0x8f) {
    h.kind = WireKind::Map;
    h.length = m & 0x0f;
    h.body = q;
  } else if (m <= 0x9f) {
    h.kind = WireKind::Array;
    h.length = m & 0x0f;
    h.body = q;
  } else if (m <= 0xbf) {
    h.kind = WireKind::Str;
    h.length = m & 0x1f;
    h.body = q;
    h.next = q + h.length;
  } else if (m >= 0xe0) {
    h.kind = WireKind::I8;
    // The cast to a signed byte makes 0xff -1 and 0xe0 -32; set_i then keeps the sign across all
    // 64 bits.
    h.set_i(static_cast<int8_t>(m));
    h.next = q;
  } else {
    switch (m) {
      case 0xc0:
        scalar(WireKind::Nil, 0);
        break;
      case 0xc2:
        scalar(WireKind::Bool, 0);
        h.u = 0;
        break;
      case 0xc3:
        scalar(WireKind::Bool, 0);
        h.u = 1;
        break;
      case 0xc4:
        bytes(WireKind::Bin, 1);
        break;
      case 0xc5:
        bytes(WireKind::Bin, 2);
        break;
      case 0xc6:
        bytes(WireKind::Bin, 4);
        break;
      case 0xc7:
        bytes(WireKind::Ext, 1);
        // The ext length counts the data without the type byte, so `next` needs one more: c7 03 is
        // followed by 1 type byte and 3 data bytes, 6 bytes in all.
        h.next += 1;
        break;
      case 0xc8:
        bytes(WireKind::Ext, 2);
        h.next += 1;
        break;
      case 0xc9:
        bytes(WireKind::Ext, 4);
        h.next += 1;
        break;
      case 0xca:
        scalar(WireKind::F32, 4);
        h.set_f(load_be<float>(q));
        break;
      case 0xcb:
        scalar(WireKind::F64, 8);
        h.set_f(load_be<double>(q));
        break;
      case 0xcc:
        scalar(WireKind::U8, 1);
        h.u = q[0];
        break;
      case 0xcd:
        scalar(WireKind::U16, 2);
        h.u = load_be<uint16_t>(q);
        break;
      case 0xce:
        scalar(WireKind::U32, 4);
        h.u = load_be<uint32_t>(q);
        break;
      case 0xcf:
        scalar(WireKind::U64, 8);
        h.u = load_be<uint64_t>(q);
        break;
      case 0xd0:
        scalar(WireKind::I8, 1);
        h.set_i(static_cast<int8_t>(q[0]));
        break;
      case 0xd1:
        scalar(WireKind::I16, 2);
        h.set_i(load_be<int16_t>(q));
        break;
      case 0xd2:
        scalar(WireKind::I32, 4);
        h.set_i(load_be<int32_t>(q));
        break;
      case 0xd3:
        scalar(WireKind::I64, 8);
        h.set_i(load_be<int64_t>(q));
        break;
      case 0xd4:
        // The widths of the five fixext forms are the type byte plus 1, 2, 4, 8 or 16 data bytes.
        // Length and body stay unset, which least_size uses to tell them from the forms with a
        // length field.
        scalar(WireKind::Ext, 2);
        break;
      case 0xd5:
        scalar(WireKind::Ext, 3);
        break;
      case 0xd6:
        scalar(WireKind::Ext, 5);
        break;
      case 0xd7:
        scalar(WireKind::Ext, 9);
        break;
      case 0xd8:
        scalar(WireKind::Ext, 17);
        break;
      case 0xd9:
        bytes(WireKind::Str, 1);
        break;
      case 0xda:
        bytes(WireKind::Str, 2);
        break;
      case 0xdb:
        bytes(WireKind::Str, 4);
        break;
      case 0xdc:
        container(WireKind::Array, 2);
        break;
      case 0xdd:
        container(WireKind::Array, 4);
        break;
      case 0xde:
        container(WireKind::Map, 2);
        break;
      case 0xdf:
        container(WireKind::Map, 4);
        break;
      default:
        scalar(WireKind::Reserved, 0);
        break;  // 0xc1, refused by the pre-scan
    }
  }
  return h;
}

}  // namespace

namespace {

// Under reader bounds a passed-over value is walked level by level, so that it cannot hide nesting
// the pre-scan refuses: at most kSkipLevels open; a Reserved head stops the walk where it stands.
constexpr uint32_t kSkipLevels = 64;
// `top` counts the values still to read in the innermost open container, and `pending` holds the
// same count for the containers around it. For 92 01 91 02 the outer array sets `top` to 2; after
// 01 and the inner header, 0 is pushed and `top` is 1; after 02 both levels are popped and the
// walk ends. After a fault the result is not the end of the value, so callers have to look at
// `reader_bounds.fault`.
const uint8_t* skip_bounded(const uint8_t* p) {
  uint32_t pending[kSkipLevels];
  uint32_t open = 0;
  uint32_t top = 1;
  for (;;) {
    // A loop and not a single test, because one value may complete several containers at once.
    while (top == 0) {
      if (open == 0) return p;
      top = pending[--open];
    }
    --top;
    const WireHead h = read_head(p);
    // read_head has already set the fault here. This is also what ends a walk whose short
    // container claims more elements than the reply holds, as it runs into the 0xc1 padding.
    if (h.kind == WireKind::Reserved) return p;
    if (h.kind != WireKind::Array && h.kind != WireKind::Map) {
      p = h.next;
      continue;
    }
    p = h.body;
    const uint32_t elements = h.kind == WireKind::Map ? 2 * h.length : h.length;
    // An empty container opens no level, so it is accepted even with kSkipLevels already open.
    if (elements == 0) continue;
    if (open == kSkipLevels) {
      reader_bounds.fault = true;
      return p;
    }
    pending[open++] = top;
    top = elements;
  }
}

}  // namespace

// With the pre-scan passed, depth needs no limit, so one count of values still to read serves for
// all levels. For 81 a1 61 92 01 02 it goes 1, 2 (key and value), 1, 2 (two elements), 1, 0. The
// count is 64 bits because a single map32 may add nearly 2^33.
const uint8_t* skip_value_any(const uint8_t* p) {
  if (reader_bounds.end != nullptr) return skip_bounded(p);
  uint64_t pending = 1;
  while (pending != 0) {
    --pending;
    const WireHead h = read_head(p);
    if (h.kind == WireKind::Array) {
      pending += h.length;
      p = h.body;
    } else if (h.kind == WireKind::Map) {
      pending += 2 * uint64_t{h.length};
      p = h.body;
    } else {
      p = h.next;
    }
  }
  return p;
}

// The view points into the reply and is valid only as long as the reply's bytes are.
std::string_view body_view(const WireHead& h) {
  return {reinterpret_cast<const char*>(h.body), h.length};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  ByteView rest = as_bytes(bytes);
  while (!rest.empty()) {
    auto err = validate_utf8(rest);
    if (!err) {
      out.append(as_string_view(rest));
      break;
    }
    out.append(as_string_view(rest.first(err->valid_up_to)));
    out.append("\xEF\xBF\xBD");
    // An error length of 0 means the text breaks off inside a sequence, so the whole remainder
    // becomes one U+FFFD. Otherwise only the bad bytes are dropped and the scan goes on: "a\xFFb"
    // becomes "a", U+FFFD, "b".
    const size_t bad = err->error_len == 0 ? rest.size() - err->valid_up_to : err->error_len;
    rest = rest.subspan(err->valid_up_to + bad);
  }
  return out;
}

namespace {

// Escapes a text for a message: backslash before quote and backslash, control characters as
// \n, \r, \t, \0 or \u{..}.
void append_escaped(std::string& out, std::string_view text) {
  // The bytes are taken as unsigned, so those from 0x80 up are not mistaken for control characters
  // and UTF-8 sequences pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Without an exponent a double can take well over 300 characters, as for 1e308 or the smallest
  // subnormals; 400 bytes hold the longest, so the result of to_chars is not tested.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Keeps a float apart from an integer in messages: 5 becomes "5.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string describe(const WireValue& v) {
  // The rest forms are settled before head() is called, because their data pointer stands at the
  // first remaining entry or element; a head read there would describe that entry and not the
  // container.
  if (v.form() == WireValue::Form::MapRest) return "map";
  if (v.form() == WireValue::Form::ArrayRest) return "sequence";
  const WireHead h = v.head();
  switch (h.kind) {
    case WireKind::Nil:
      return "unit value";
    case WireKind::Bool:
      return h.b() ? "boolean `true`" : "boolean `false`";
    case WireKind::U8:
    case WireKind::U16:
    case WireKind::U32:
    case WireKind::U64:
      return fmt::format("integer `{}`", h.u);
    case WireKind::I8:
    case WireKind::I16:
    case WireKind::I32:
    case WireKind::I64:
      return fmt::format("integer `{}`", h.i());
    case WireKind::F32:
    case WireKind::F64:
      // An F32 was widened to double when read, so its digits are those of the double: 0.1f shows
      // as 0.10000000149011612.
      return "floating point `" + float_text(h.f()) + "`";
    case WireKind::Str: {
      const std::string_view text = body_view(h);
      // A str marker does not promise valid UTF-8; text that fails is described as bytes and never
      // quoted in the message.
      if (!is_valid_utf8(as_bytes(text))) return "byte array";
      std::string out = "string \"";
      append_escaped(out, text);
      out += '"';
      return out;
    }
    case WireKind::Bin:
      return "byte array";
    case WireKind::Array:
      return "sequence";
    case WireKind::Map:
      return "map";
    case WireKind::Ext:
    case WireKind::Reserved:
      return "newtype struct";
  }
  return "unit value";
}

AstDecodeError invalid_type(const WireValue& found, std::string_view expected) {
  return invalid_type_text(describe(found), expected);
}
// For callers that already have the description of what was found and no WireValue to describe.
AstDecodeError invalid_type_text(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found, expected)};
}
AstDecodeError invalid_value(const WireValue& found, std::string_view expected) {
  return invalid_value_text(describe(found), expected);
}
AstDecodeError invalid_value_text(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected)};
}
AstDecodeError invalid_length(uint64_t count, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", count, expected)};
}
AstDecodeError trailing_elements(uint64_t count, uint64_t fields) {
  return {fmt::format("invalid length {}, expected {} element{} in sequence", count, fields,
                      fields == 1 ? "" : "s")};
}
AstDecodeError missing_field(std::string_view field) {
  return {fmt::format("missing field `{}`", field)};
}
AstDecodeError duplicate_field(std::string_view field) {
  return {fmt::format("duplicate field `{}`", field)};
}

// The names are inserted as given, without escaping. From three names on, the form changes from
// "or" to a comma list after "one of".
std::string name_list(const std::string_view* names, size_t n) {
  if (n == 0) return "no names";
  if (n == 1) return fmt::format("`{}`", names[0]);
  if (n == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// The offending name may hold arbitrary bytes, so it goes through lossy_utf8 before it enters the
// message; the expected names are used as they are.
AstDecodeError unknown_variant(std::string_view name, const std::string_view* names, size_t n) {
  return {fmt::format("unknown variant `{}`, expected {}", lossy_utf8(name), name_list(names, n))};
}
AstDecodeError unknown_field(std::string_view name, const std::string_view* names, size_t n) {
  return {fmt::format("unknown field `{}`, expected {}", lossy_utf8(name), name_list(names, n))};
}

}  // namespace morvel::sql::ast
