// Shared records of the contract: positions, spans, literals, window frames, data types,
// table references, name tables and option look-ups.

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "parser/contract_writer.h"
#include "parser/errors.h"
#include "parser/parser_core.h"

namespace morvel::parser {

namespace {

// Touches only a to z, whatever the locale, so the bytes of UTF-8 letters pass unchanged. It works
// on a copy: callers that find no match still return the text in the case it was written.
std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

}  // namespace

void writePosition(PackStream& s, int64_t line, int64_t column) {
  // MessagePack maps carry a count and no end mark, so this number must equal the pairs written
  // below it; the same holds for each map header in these writers.
  packMapLen(s, 2);
  packStr(s, "line");
  packInt(s, line);
  packStr(s, "column");
  packInt(s, column);
}

namespace {

// Appends the smallest MessagePack form of a signed integer at `p`; returns the new end.
uint8_t* putIntSlow(uint8_t* p, int64_t v) {
  // Writes the marker and then the number's low `width` bytes, highest first as MessagePack
  // requires: 300 with width 2 becomes cd 01 2c.
  auto be = [&](uint8_t marker, uint64_t x, int width) {
    *p++ = marker;
    for (int i = width - 1; i >= 0; --i) *p++ = static_cast<uint8_t>(x >> (8 * i));
  };
  if (v >= 0) {
    uint64_t u = static_cast<uint64_t>(v);
    if (u <= 127)
      *p++ = static_cast<uint8_t>(u);
    else if (u <= 0xff)
      be(0xcc, u, 1);
    else if (u <= 0xffff)
      be(0xcd, u, 2);
    else if (u <= 0xffffffffull)
      be(0xce, u, 4);
    else
      be(0xcf, u, 8);
  } else {
    // The two's complement bits are the encoding itself, so cutting them to the chosen width keeps
    // the value: -200 misses the one-byte range and becomes d1 ff 38.
    uint64_t u = static_cast<uint64_t>(v);
    if (v >= -32)
      *p++ = static_cast<uint8_t>(v);
    else if (v >= -128)
      be(0xd0, u, 1);
    else if (v >= -32768)
      be(0xd1, u, 2);
    else if (v >= -2147483648ll)
      be(0xd2, u, 4);
    else
      be(0xd3, u, 8);
  }
  return p;
}

// Positions are small: the one- and two-byte forms inline, the rest out of line.
[[gnu::always_inline]] inline uint8_t* putInt(uint8_t* p, int64_t v) {
  // The unsigned cast turns a negative number into a huge one, so it fails all three inline tests
  // and reaches putIntSlow, which handles the sign.
  if (static_cast<uint64_t>(v) <= 127) {
    *p = static_cast<uint8_t>(v);
    return p + 1;
  }
  if (static_cast<uint64_t>(v) <= 0xff) {
    p[0] = 0xcc;
    p[1] = static_cast<uint8_t>(v);
    return p + 2;
  }
  if (static_cast<uint64_t>(v) <= 0xffff) {
    p[0] = 0xcd;
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
    return p + 3;
  }
  return putIntSlow(p, v);
}

}  // namespace

// {start: {line, column}, end: {line, column}} with all four numbers below 128.
constexpr uint8_t kSmallSpan[41] = {0x82, 0xa5, 's', 't',  'a',  'r',  't', 0x82, 0xa4, 'l', 'i',
                                    'n',  'e',  0,   0xa6, 'c',  'o',  'l', 'u',  'm',  'n', 0,
                                    0xa3, 'e',  'n', 'd',  0x82, 0xa4, 'l', 'i',  'n',  'e', 0,
                                    0xa6, 'c',  'o', 'l',  'u',  'm',  'n', 0};
// The same 41 bytes behind the five-byte key "span", so a whole map entry can be copied at once.
// The two tables describe one layout and have to change together.
const uint8_t kSmallSpanEntry[46] = {
    0xa4, 's', 'p', 'a',  'n', 0x82, 0xa5, 's', 't', 'a', 'r', 't',  0x82, 0xa4, 'l', 'i',
    'n',  'e', 0,   0xa6, 'c', 'o',  'l',  'u', 'm', 'n', 0,   0xa3, 'e',  'n',  'd', 0x82,
    0xa4, 'l', 'i', 'n',  'e', 0,    0xa6, 'c', 'o', 'l', 'u', 'm',  'n',  0};

namespace {

// The image of a span whose lines are below 128 and whose columns both take the MessagePack
// form `marker` (cc: 128..255, cd: 256..65535), the form of every span past the first 127 bytes
// of a long line; each column's bytes follow its marker.
template <uint8_t kMarker>
struct ColumnSpanImage {
  static constexpr size_t kColumnBytes = kMarker == 0xcc ? 1 : 2;
  // 43 bytes for marker cc and 45 for cd: the marker takes over the old column byte, and only the
  // column's own bytes are added.
  static constexpr size_t kSize = sizeof kSmallSpan + 2 * kColumnBytes;
  // Where the numbers go: the lines' bytes and the columns' first byte after their marker.
  static constexpr size_t kLine1 = kSmallSpanLine1;
  // Each offset moves by the bytes inserted before it. With cd the second line goes from 32 to 34
  // and the second column starts at 43, filling the last two of the 45 bytes.
  static constexpr size_t kCol1 = kSmallSpanCol1 + 1;
  static constexpr size_t kLine2 = kSmallSpanLine2 + kColumnBytes;
  static constexpr size_t kCol2 = kSmallSpanCol2 + kColumnBytes + 1;
  uint8_t bytes[kSize] = {};
  constexpr ColumnSpanImage() {
    size_t n = 0;
    for (size_t i = 0; i < sizeof kSmallSpan; ++i) {
      bytes[n++] = kSmallSpan[i];
      if (i == kSmallSpanCol1 || i == kSmallSpanCol2) {
        // Overwrites the zero just copied with the marker, then skips the column's bytes. They
        // stay zero here and putColumnSpan fills them in.
        bytes[n - 1] = kMarker;
        n += kColumnBytes;
      }
    }
  }
};

template <uint8_t kMarker>
inline constexpr ColumnSpanImage<kMarker> kColumnSpan{};

// The caller must have checked that both lines are below 128 and both columns need exactly this
// marker. Nothing is tested here, and the casts would silently drop the higher bits of a larger
// number.
template <uint8_t kMarker>
[[gnu::always_inline]] inline void putColumnSpan(PackBlock& b, const SqlSpan& sp) {
  using Image = ColumnSpanImage<kMarker>;
  const SqlSpan s = sp;  // read before the copy, which may alias it as far as the compiler knows
  uint8_t* buf = b.cursor(Image::kSize);
  std::memcpy(buf, kColumnSpan<kMarker>.bytes, Image::kSize);
  buf[Image::kLine1] = static_cast<uint8_t>(s.startLine);
  buf[Image::kLine2] = static_cast<uint8_t>(s.endLine);
  if constexpr (Image::kColumnBytes == 1) {
    buf[Image::kCol1] = static_cast<uint8_t>(s.startCol);
    buf[Image::kCol2] = static_cast<uint8_t>(s.endCol);
  } else {
    // High byte first: column 300 is stored as 01 2c behind its cd marker.
    buf[Image::kCol1] = static_cast<uint8_t>(s.startCol >> 8);
    buf[Image::kCol1 + 1] = static_cast<uint8_t>(s.startCol);
    buf[Image::kCol2] = static_cast<uint8_t>(s.endCol >> 8);
    buf[Image::kCol2 + 1] = static_cast<uint8_t>(s.endCol);
  }
  b.advanceTo(buf + Image::kSize);
}

// The column's MessagePack form by its value: 0 below 128, 0xcc to 255, 0xcd to 65535, else 1.
inline uint32_t columnForm(int32_t col) {
  // A negative column wraps to a value above 65535 and gets form 1, which has no ready image, so
  // it is left to the general path.
  const uint32_t c = static_cast<uint32_t>(col);
  return c < 128 ? 0 : c < 256 ? 0xcc : c < 65536 ? 0xcd : 1;
}

}  // namespace

// Accepts any span. Or-ing the unsigned lines tests both at once, and a negative line fails that
// test. Columns of different forms, such as 90 and 140, find no image and are written number by
// number, each in its own smallest form.
void putSpanWide(PackBlock& b, const SqlSpan& sp) {
  // Lines below 128 and both columns of one form: the image of that form.
  if ((static_cast<uint32_t>(sp.startLine) | static_cast<uint32_t>(sp.endLine)) < 128) {
    const uint32_t form = columnForm(sp.startCol);
    if (form == columnForm(sp.endCol)) {
      if (form == 0xcd) {
        putColumnSpan<0xcd>(b, sp);
        return;
      }
      if (form == 0xcc) {
        putColumnSpan<0xcc>(b, sp);
        return;
      }
    }
  }
  // The keys between the numbers as four fixed runs.
  static constexpr char kStartLine[] =
      "\x82\xa5"
      "start"
      "\x82\xa4"
      "line";
  // The literals are split after each escape because a hex escape swallows every hex digit behind
  // it: unsplit, the c of "column" would be read as part of the escape. The same applies to the
  // other key runs.
  static constexpr char kColumn[] =
      "\xa6"
      "column";
  static constexpr char kEndLine[] =
      "\xa3"
      "end"
      "\x82\xa4"
      "line";
  // The worst case: the 41-byte small span, with each of its four numbers growing from one byte to
  // nine, gives 41 + 4 * 8 = 73.
  uint8_t* start = b.cursor(73);
  uint8_t* p = start;
  // The -1 leaves out the literal's closing NUL, which a reader would otherwise take for the
  // number 0.
  std::memcpy(p, kStartLine, sizeof kStartLine - 1);
  p = putInt(p + sizeof kStartLine - 1, sp.startLine);
  std::memcpy(p, kColumn, sizeof kColumn - 1);
  p = putInt(p + sizeof kColumn - 1, sp.startCol);
  std::memcpy(p, kEndLine, sizeof kEndLine - 1);
  p = putInt(p + sizeof kEndLine - 1, sp.endLine);
  std::memcpy(p, kColumn, sizeof kColumn - 1);
  p = putInt(p + sizeof kColumn - 1, sp.endCol);
  b.advanceTo(p);
}

void writeSpan(PackStream& s, const SqlNode* node) {
  PackBlock b(s);
  putSpan(b, node->effectiveSpan());
  b.close();
}

// A null node, a node without children, a null first child and a literal that is not a string all
// give an empty view. The result is a view rather than a copy, and writeDataType depends on that
// when it compares data pointers.
std::string_view nodeName(SqlNode* node) {
  // Loops down first children; only wrapper kinds repeat, so the walk ends at a name.
  while (node) {
    switch (node->kind) {
      case nkIdentifier:
      case nkStringLit:
        return node->strVal();
      case nkIntLit:
      case nkFloatLit:
      case nkBoolLit:
      case nkNull:
      case nkParameter:
        return {};
      default: {
        NodeList& list = node->children();
        if (list.empty()) return {};
        node = list[0];
      }
    }
  }
  return {};
}

// True when `text` (digits "." digits) is exactly what numberText makes of its value: no
// leading or trailing zero digit, at most 15 significant digits (so no shorter decimal names the
// same double) and a magnitude numberText writes in fixed notation. Literals written that way
// are copied instead of converted twice.
bool isShortestDecimal(std::string_view text) {
  size_t point = text.find('.');
  // Needs a digit on both sides of the point, so ".5", "5." and the empty text are converted
  // instead of copied.
  if (point == std::string_view::npos || point == 0 || point + 1 >= text.size()) return false;
  // A second point, a sign or an exponent fails here.
  for (size_t i = 0; i < text.size(); ++i)
    if (i != point && (text[i] < '0' || text[i] > '9')) return false;
  // Refuses "1.50", which numberText would shorten to "1.5". It also guarantees a nonzero last
  // digit, which is what stops the zero-counting loop below inside the text.
  if (text.back() == '0') return false;
  size_t fraction = text.size() - point - 1;
  size_t significant;
  if (point == 1 && text[0] == '0') {
    size_t zeros = 0;
    while (text[point + 1 + zeros] == '0') ++zeros;
    // Six zeros is the limit of numberText's fixed notation: 0.0000001 stays as it is, while one
    // more zero would come out as 1e-8.
    if (zeros > 6) return false;
    significant = fraction - zeros;
  } else {
    // A leading zero, as in "01.5", would not survive the conversion.
    if (text[0] == '0') return false;
    significant = point + fraction;
  }
  // With at least one digit after the point, this also keeps the whole part to 14 digits, well
  // inside the fixed range of numberText.
  return significant <= 15;
}

std::string numberText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Negative zero compares equal to zero, so only the sign bit tells them apart.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // [-]d[.ddd]e[+-]xx
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over and a minus is left in
  // place.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // value = 0.d1d2... x 10^point
  // Decides between fixed and exponent notation: 1e16 has point 17 and is written as
  // 10000000000000000.0, while 1e17 becomes 1e+17. isShortestDecimal assumes these limits, so a
  // change here has to be carried over there.
  if (point >= -6 && point <= 17) {
    if (point <= 0) {
      out += "0.";
      // For 0.05 the digits are "5" and point is -1, so one zero goes between "0." and the 5.
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point < n) {
      out.append(digits, 0, static_cast<size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(point));
    } else {
      // The digits end before the point: 1500 has digits "15" and point 4, so two zeros are added.
      // The closing ".0" keeps a whole double from looking like an integer.
      out += digits;
      out.append(static_cast<size_t>(point - n), '0');
      out += ".0";
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // point counts from in front of the first digit, the written exponent from behind it, hence
    // the -1. The exponent is not padded: 1.5e-9, not 1.5e-09.
    int x = point - 1;
    out.push_back(x < 0 ? '-' : '+');
    out += std::to_string(x < 0 ? -x : x);
  }
  return out;
}

namespace {

// {"variant": "Number", "value": …} up to the value.
constexpr char kNumberLiteralHead[] =
    "\x82\xa7"
    "variant"
    "\xa6"
    "Number"
    "\xa5"
    "value";

// Out of line: its text may be built in a std::string, whose set-up the other literals skip.
[[gnu::noinline]] void putFloatLiteral(PackBlock& b, SqlNode* node) {
  b.raw(kNumberLiteralHead);
  // "0.25" is copied as written, while "1.50" goes through numberText. An empty source fails the
  // test as well, so the value is then used.
  if (std::string_view src = node->floatSource(); isShortestDecimal(src)) {
    b.str(src);
  } else {
    b.str(numberText(node->floatVal()));
  }
}

}  // namespace

// Numbers are written as text under the variant "Number", not as MessagePack numbers: 42 gives the
// value "42". Integers and floats share that variant, so only the text tells them apart.
void putLiteral(PackBlock& b, SqlNode* node) {
  switch (node->kind) {
    case nkIntLit: {
      b.raw(kNumberLiteralHead);
      // The digits as written when the parser kept them, which are the value's text.
      if (std::string_view src = node->intSource(); !src.empty()) {
        b.str(src);
        return;
      }
      // At most 20 digits and a sign: always a fixstr.
      uint8_t* p = b.cursor(22);
      auto res = std::to_chars(reinterpret_cast<char*>(p + 1), reinterpret_cast<char*>(p + 22),
                               node->intVal());
      size_t n = static_cast<size_t>(res.ptr - reinterpret_cast<char*>(p + 1));
      // The length is known only after the digits are written, so the first byte was left free for
      // the string header: 42 becomes a2 34 32.
      p[0] = static_cast<uint8_t>(0xa0 + n);
      b.advanceTo(p + n + 1);
      return;
    }
    case nkFloatLit:
      putFloatLiteral(b, node);
      return;
    case nkStringLit:
    case nkIntervalLit:
      b.raw(
          "\x82\xa7"
          "variant");
      b.str(node->kind == nkStringLit ? "String" : "Interval");
      b.raw(
          "\xa5"
          "value");
      b.str(node->strVal());
      return;
    case nkBoolLit:
      b.raw(
          "\x82\xa7"
          "variant"
          "\xa7"
          "Boolean"
          "\xa5"
          "value");
      b.boolean(node->boolVal());
      return;
    default:
      // Every kind without a case of its own lands here and is written as Null with no error, so
      // callers have to pass literal nodes only.
      b.raw(
          "\x81\xa7"
          "variant"
          "\xa4"
          "Null");
      return;
  }
}

void writeLiteral(PackStream& s, SqlNode* node) {
  PackBlock b(s);
  putLiteral(b, node);
  b.close();
}

// The kinds follow the window from its start to its end: 0 unbounded preceding, 1 preceding, 2
// current row, 3 following, and any other value unbounded following. Only 1 and 3 read the offset
// and write a second pair.
void writeFrameBound(PackStream& s, SqlNode* node) {
  switch (node->frameBoundKind()) {
    case 0:
      packMapLen(s, 1);
      packStr(s, "variant");
      packStr(s, "UnboundedPreceding");
      return;
    case 1:
    case 3:
      packMapLen(s, 2);
      packStr(s, "variant");
      packStr(s, node->frameBoundKind() == 1 ? "Preceding" : "Following");
      packStr(s, "value");
      packUInt(s, node->frameOffset());
      return;
    case 2:
      packMapLen(s, 1);
      packStr(s, "variant");
      packStr(s, "CurrentRow");
      return;
    default:
      packMapLen(s, 1);
      packStr(s, "variant");
      packStr(s, "UnboundedFollowing");
      return;
  }
}

void writeWindowFrame(PackStream& s, SqlNode* node) {
  packMapLen(s, 3);
  packStr(s, "units");
  packStr(s, node->frameUnit() ? "Range" : "Rows");
  packStr(s, "start_bound");
  writeFrameBound(s, node->frameStart());
  packStr(s, "end_bound");
  writeFrameBound(s, node->frameEnd());
}

// Matches without regard to case, and several SQL names may share a variant, as SMALLINT and INT
// do. An unknown name must come back as the very view passed in, because writeDataType recognises
// it by its address.
std::string_view dataTypeVariantName(std::string_view typeName) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"INTEGER", "Integer"},
      {"INT", "Int"},
      {"SMALLINT", "Int"},
      {"BIGINT", "BigInt"},
      {"SMALLSERIAL", "SmallSerial"},
      {"SERIAL", "Serial"},
      {"BIGSERIAL", "BigSerial"},
      {"FLOAT", "Float"},
      {"REAL", "Float"},
      {"DOUBLE", "Double"},
      {"TEXT", "Text"},
      {"VARCHAR", "Text"},
      {"CHAR", "Text"},
      {"BLOB", "Blob"},
      {"BOOLEAN", "Boolean"},
      {"BOOL", "Bool"},
      {"TIMESTAMP", "Timestamp"},
      {"DATE", "Date"},
      {"TIME", "Time"},
      {"INTERVAL", "Interval"},
      {"DECIMAL", "Decimal"},
      {"NUMERIC", "Decimal"},
      {"JSON", "Json"},
      {"JSONB", "Json"},
      {"ARRAY", "Array"},
      {"LIST", "Array"},
      {"MAP", "Map"},
      {"STRUCT", "Struct"},
      {"VECTOR", "Vector"}};
  // The longest key, SMALLSERIAL, has 11 letters, so longer names skip the copy and the search. A
  // longer key in the table would need a higher limit.
  if (typeName.size() <= 11) {
    std::string upper = upperAscii(typeName);
    for (const auto& [name, variant] : kTable)
      if (upper == name) return variant;
  }
  return typeName;
}

// Unlike an unknown type name, an unknown metric is not refused: it is passed on as written.
std::string_view vectorMetricName(std::string_view metric) {
  std::string upper = upperAscii(metric);
  if (upper == "COSINE") return "Cosine";
  if (upper == "L2") return "L2";
  if (upper == "INNER") return "Inner";
  return metric;
}

// Child 0 carries the type's name and the parameters start at child 1. Element, key, value and
// field types are written by recursion, so nested types such as an array of maps need no case of
// their own.
void writeDataType(PackStream& s, SqlNode* node) {
  std::string_view variant = dataTypeVariantName(nodeName(node));
  NodeList& kids = node->children();
  if (variant == "Array") {
    packMapLen(s, 2);
    packStr(s, "variant");
    packStr(s, "Array");
    packStr(s, "element");
    writeDataType(s, childAt(node, 1));
  } else if (variant == "Map") {
    packMapLen(s, 3);
    packStr(s, "variant");
    packStr(s, "Map");
    packStr(s, "key");
    writeDataType(s, childAt(node, 1));
    packStr(s, "value");
    writeDataType(s, childAt(node, 2));
  } else if (variant == "Struct") {
    packMapLen(s, 2);
    packStr(s, "variant");
    packStr(s, "Struct");
    packStr(s, "fields");
    // After the type's name the children alternate between field name and field type: five
    // children make two fields, at 1 and 2 and at 3 and 4.
    size_t pairs = kids.size() > 0 ? (kids.size() - 1) / 2 : 0;
    packArrayLen(s, pairs);
    for (size_t i = 0; i < pairs; ++i) {
      packMapLen(s, 2);
      packStr(s, "name");
      packStr(s, nodeName(kids[1 + 2 * i]));
      packStr(s, "data_type");
      writeDataType(s, kids[2 + 2 * i]);
    }
  } else if (variant == "Vector") {
    // Stays 0 when the dimension is absent or is not an integer literal.
    uint64_t dimension = 0;
    if (kids.size() > 1 && kids[1] && kids[1]->kind == nkIntLit) {
      int64_t n = kids[1]->intVal();
      // The contract field is 32 bits wide: a larger dimension would be silently truncated.
      if (n > 4294967295ll) throw ValueError("VECTOR dimension must be between 0 and 4294967295");
      dimension = static_cast<uint64_t>(n);
    }
    packMapLen(s, 3);
    packStr(s, "variant");
    packStr(s, "Vector");
    packStr(s, "dimension");
    packUInt(s, dimension);
    packStr(s, "metric");
    if (kids.size() > 2) {
      packStr(s, vectorMetricName(nodeName(kids[2])));
    } else {
      // An absent metric is written as nil, not replaced by a default name.
      packNil(s);
    }
  } else if (variant == "Decimal") {
    // These defaults stand in for absent parameters: DECIMAL alone gives 38 and 0, DECIMAL(10)
    // gives 10 and 0.
    int64_t precision = 38;
    int64_t scale = 0;
    bool precisionGiven = kids.size() > 1 && kids[1] && kids[1]->kind == nkIntLit;
    bool scaleGiven = kids.size() > 2 && kids[2] && kids[2]->kind == nkIntLit;
    if (precisionGiven) precision = kids[1]->intVal();
    if (scaleGiven) scale = kids[2]->intVal();
    // Given values are checked before the casts to unsigned below, where a negative one would
    // wrap. The scale is measured against the precision in force, so DECIMAL(10, 12) is refused
    // although 12 is below 38.
    if ((precisionGiven && (precision < 1 || precision > 38)) ||
        (scaleGiven && (scale < 0 || scale > precision)))
      throw ValueError("DECIMAL requires 1 <= precision <= 38 and 0 <= scale <= precision");
    packMapLen(s, 3);
    packStr(s, "variant");
    packStr(s, "Decimal");
    packStr(s, "precision");
    packUInt(s, static_cast<uint64_t>(precision));
    packStr(s, "scale");
    packUInt(s, static_cast<uint64_t>(scale));
  } else {
    // The table's variants are texts of its own; an unknown name comes back as itself, and the
    // engine knows no such variant, so it is refused here, at the word the user wrote.
    const std::string_view name = nodeName(node);
    // Compares addresses, not letters: a user who writes "Text" gets the table's own "Text", which
    // is equal but lies elsewhere, and a comparison by content would refuse it. A node without a
    // name gives a null pointer on both sides and is refused too.
    if (variant.data() == name.data()) [[unlikely]] {
      // Points the error at the name itself when there is a child for it, since the whole node may
      // also cover parameters.
      const SqlNode* word = kids.size() > 0 && kids[0] ? kids[0] : node;
      errorAt(word->effectiveSpan(), "unknown type name", tkIdent, name);
    }
    packMapLen(s, 1);
    packStr(s, "variant");
    packStr(s, variant);
  }
}

std::string_view binaryOperatorName(BinOp op) {
  switch (op) {
    case opEq:
      return "Eq";
    case opNeq:
      return "Neq";
    case opLt:
      return "Lt";
    case opLe:
      return "LtEq";
    case opGt:
      return "Gt";
    case opGe:
      return "GtEq";
    case opAdd:
      return "Add";
    case opSub:
      return "Sub";
    case opMul:
      return "Mul";
    case opDiv:
      return "Div";
    case opMod:
      return "Mod";
    case opStringConcat:
      return "StringConcat";
    case opAnd:
      return "And";
    case opOr:
      return "Or";
    case opBitAnd:
      return "BitAnd";
    case opBitOr:
      return "BitOr";
    case opBitXor:
      return "BitXor";
    case opShiftLeft:
      return "ShiftLeft";
    case opShiftRight:
      return "ShiftRight";
    default:
      // Operators without a case keep the name from binOpName, so a new one appears under that
      // name until it is given a case here.
      return binOpName(op);
  }
}

// Finds the operator whose binOpName equals the text and returns its contract name. Text that
// names no operator comes back unchanged, so the result may be a view of the caller's text and
// must not outlive it.
std::string_view binaryOperatorNameFromText(std::string_view text) {
  for (int op = 0; op < binOpCount; ++op) {
    if (binOpName(op) == text) {
      std::string_view mapped = binaryOperatorName(static_cast<BinOp>(op));
      return mapped == text ? text : mapped;
    }
  }
  return text;
}

std::string_view unaryOperatorName(UnOp op) {
  switch (op) {
    case opNot:
      return "Not";
    case opNeg:
      return "Minus";
    case opBitNot:
      return "BitNot";
    default:
      return unOpName(op);
  }
}

// The negated operators give the same name as the plain ones: opNotGlob is "Glob" too. The
// negation is lost here, so a caller that needs it has to write it separately.
std::string_view likeKindName(BinOp op) {
  switch (op) {
    case opILike:
    case opNotILike:
      return "ILike";
    case opGlob:
    case opNotGlob:
      return "Glob";
    case opSimilarTo:
    case opNotSimilarTo:
      return "SimilarTo";
    default:
      return "Like";
  }
}

std::string_view quantifierName(bool all) { return all ? "All" : "Any"; }

std::string_view setOperatorName(uint8_t op) {
  // Any code other than 1 and 2 counts as Union.
  return op == 1 ? "Intersect" : op == 2 ? "Except" : "Union";
}

std::string_view joinTypeName(uint8_t kind) {
  switch (kind) {
    case 1:
      return "Left";
    case 2:
      return "Right";
    case 3:
      return "Full";
    case 4:
      return "Cross";
    default:
      // Covers 0 and every code above 4.
      return "Inner";
  }
}

// Compares without regard to case, but "SET NULL" must have exactly one space. Whatever is not
// listed, the empty text included, becomes "NoAction".
std::string_view referentialActionName(std::string_view action) {
  std::string upper = upperAscii(action);
  if (upper == "RESTRICT") return "Restrict";
  if (upper == "SET NULL") return "SetNull";
  if (upper == "CASCADE") return "Cascade";
  return "NoAction";
}

void putNameList(PackBlock& b, const NameList& names) {
  b.arrayLen(names.size());
  for (std::string_view n : names) {
    // Repeated for each name because the list may have any length, which one call before the loop
    // could not cover.
    b.ensure();
    b.str(n);
  }
}

// Carries three states in one integer: -1 means not given and becomes nil, 0 is false and any
// other value is true.
void putOptionalBool(PackBlock& b, int64_t value) {
  if (value == -1) {
    b.nil();
  } else {
    b.boolean(value != 0);
  }
}

// alias may be null and is then written as nil, but spanNode is always read and must not be null.
// With withColumns set, an empty list still gives a "columns" entry holding an empty array.
void putTableRef(PackBlock& b, std::string_view name, SqlNode* alias, const NameList& columns,
                 const SqlNode* spanNode, bool withColumns) {
  b.ensure();
  // The count must follow the flag: variant, name, alias and span make four, and columns is the
  // fifth.
  b.mapLen(withColumns ? 5 : 4);
  b.raw(
      "\xa7"
      "variant"
      "\xa5"
      "Table"
      "\xa4"
      "name");
  b.str(name);
  b.raw(
      "\xa5"
      "alias");
  if (alias) {
    b.str(alias->aliasName());
  } else {
    b.nil();
  }
  if (withColumns) {
    b.raw(
        "\xa7"
        "columns");
    putNameList(b, columns);
  }
  b.ensure();
  putSpanEntry(b, spanNode->effectiveSpan());
}

void writeTableRef(PackStream& s, std::string_view name, SqlNode* alias, const NameList& columns,
                   const SqlNode* spanNode, bool withColumns) {
  PackBlock b(s);
  putTableRef(b, name, alias, columns, spanNode, withColumns);
  b.close();
}

void writeNameList(PackStream& s, const NameList& names) {
  PackBlock b(s);
  putNameList(b, names);
  b.close();
}

// An empty list becomes nil here, whereas writeNameList writes an empty array; a reader can tell
// the two apart, so they are not interchangeable.
void writeOptionalNameList(PackStream& s, const NameList& names) {
  if (names.empty()) {
    packNil(s);
  } else {
    writeNameList(s, names);
  }
}

void writeOptionalBool(PackStream& s, int64_t value) {
  if (value == -1) {
    packNil(s);
  } else {
    packBool(s, value != 0);
  }
}

// Empty and absent text look the same to the reader: both are nil.
void writeOptionalString(PackStream& s, std::string_view text) {
  if (text.empty()) {
    packNil(s);
  } else {
    packStr(s, text);
  }
}

// Options are "key=value" texts and the first match wins. The "=" must follow the key directly, so
// the key "size" does not match "size_max=5". An option with nothing after the "=" gives the same
// empty result as a missing one.
std::string_view optionValue(const NameList& options, std::string_view key) {
  for (std::string_view opt : options) {
    // The length test comes first because it keeps the index key.size() inside the option.
    if (opt.size() > key.size() && opt.substr(0, key.size()) == key && opt[key.size()] == '=')
      return opt.substr(key.size() + 1);
  }
  return {};
}

void writeOptionalIntOption(PackStream& s, const NameList& options, std::string_view key) {
  std::string_view text = optionValue(options, key);
  if (text.empty()) {
    packNil(s);
    return;
  }
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end must be checked as well:
  // "10s" would otherwise pass as 10. A number too large for 64 bits is reported through ec.
  if (ec != std::errc() || ptr != text.data() + text.size())
    throw ValueError("invalid integer: " + std::string(text));
  packInt(s, value);
}

}  // namespace morvel::parser
