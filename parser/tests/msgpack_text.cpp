/*
 * Turns MessagePack bytes into readable text by recursive descent, and any bytes into hex for
 * tests that compare them exactly. The decoder reads one marker byte, then either appends a scalar
 * or hands a list or map to container, which calls value again for its elements. The Reader goes
 * by reference through the whole recursion, so its position moves on in stream order and nothing
 * may be skipped without being read.
 */
#include "parser/tests/msgpack_text.h"

#include <cstring>
#include <stdexcept>

#include "parser/contract_writer.h"

namespace morvel::parser::test {

namespace {

// Holds a view, so the bytes must outlive it. The checks in byte and take keep pos from passing
// in.size().
struct Reader {
  std::string_view in;
  size_t pos = 0;

  uint8_t byte() {
    if (pos >= in.size()) throw std::runtime_error("truncated MessagePack");
    return static_cast<uint8_t>(in[pos++]);
  }
  // Reads n bytes, highest first: 01 00 gives (1 << 8) | 0 = 256. n may be at most 8, the width of
  // the result.
  uint64_t be(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | byte();
    return v;
  }
  std::string_view take(uint64_t n) {
    // Compares with what is left instead of adding n to pos, since a huge length from the input
    // could make that sum wrap.
    if (n > in.size() - pos) throw std::runtime_error("truncated MessagePack payload");
    std::string_view s = in.substr(pos, n);
    pos += n;
    return s;
  }
};

void quote(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void value(Reader& r, std::string& out, bool spans, int depth);

void container(Reader& r, std::string& out, bool spans, int depth, uint64_t n, bool isMap) {
  out.push_back(isMap ? '{' : '[');
  bool first = true;
  for (uint64_t i = 0; i < n; ++i) {
    if (isMap) {
      // Key and value are both decoded before the span test, because the reader must move past an
      // entry even when it is dropped.
      std::string key;
      value(r, key, spans, depth + 1);
      std::string val;
      value(r, val, spans, depth + 1);
      // The decoded key still has the quotes that quote put round it. Leaving before first is
      // cleared avoids a stray comma.
      if (!spans && (key == "\"span\"")) continue;
      if (!first) out += ", ";
      first = false;
      out += key.size() >= 2 && key.front() == '"' ? key.substr(1, key.size() - 2) : key;
      out += ": ";
      out += val;
    } else {
      if (!first) out += ", ";
      first = false;
      value(r, out, spans, depth + 1);
    }
  }
  out.push_back(isMap ? '}' : ']');
}

void value(Reader& r, std::string& out, bool spans, int depth) {
  // Input chooses the nesting, so this bound keeps it from using up the stack.
  if (depth > 2000) throw std::runtime_error("MessagePack nested too deeply");
  uint8_t b = r.byte();
  if (b <= 0x7f) {
    out += std::to_string(b);
  } else if (b >= 0xe0) {
    // The markers e0 to ff are the numbers -32 to -1 themselves: ff read as a signed byte is -1.
    out += std::to_string(static_cast<int8_t>(b));
  } else if ((b & 0xf0) == 0x80) {
    // The low bits of a short marker hold the count, so 82 is a map of two entries.
    container(r, out, spans, depth, b & 0x0f, true);
  } else if ((b & 0xf0) == 0x90) {
    container(r, out, spans, depth, b & 0x0f, false);
  } else if ((b & 0xe0) == 0xa0) {
    quote(out, r.take(b & 0x1f));
  } else {
    switch (b) {
      case 0xc0:
        out += "nil";
        break;
      case 0xc2:
        out += "false";
        break;
      case 0xc3:
        out += "true";
        break;
      case 0xcc:
        out += std::to_string(r.be(1));
        break;
      case 0xcd:
        out += std::to_string(r.be(2));
        break;
      case 0xce:
        out += std::to_string(r.be(4));
        break;
      case 0xcf:
        out += std::to_string(r.be(8));
        break;
      case 0xd0:
        // The cast to the width that was read brings back the sign: df becomes -33, not 223.
        out += std::to_string(static_cast<int8_t>(r.be(1)));
        break;
      case 0xd1:
        out += std::to_string(static_cast<int16_t>(r.be(2)));
        break;
      case 0xd2:
        out += std::to_string(static_cast<int32_t>(r.be(4)));
        break;
      case 0xd3:
        out += std::to_string(static_cast<int64_t>(r.be(8)));
        break;
      case 0xcb: {
        uint64_t bits = r.be(8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // The prefix tells a float from an integer of the same value.
        out += "f:" + numberText(d);
        break;
      }
      case 0xd9:
        quote(out, r.take(r.be(1)));
        break;
      case 0xda:
        quote(out, r.take(r.be(2)));
        break;
      case 0xdb:
        quote(out, r.take(r.be(4)));
        break;
      case 0xdc:
        container(r, out, spans, depth, r.be(2), false);
        break;
      case 0xdd:
        container(r, out, spans, depth, r.be(4), false);
        break;
      case 0xde:
        container(r, out, spans, depth, r.be(2), true);
        break;
      case 0xdf:
        container(r, out, spans, depth, r.be(4), true);
        break;
      default:
        throw std::runtime_error("unexpected MessagePack marker " + std::to_string(b));
    }
  }
}

}  // namespace

std::string msgpackToText(std::string_view bytes, bool withSpans) {
  Reader r{bytes};
  std::string out;
  value(r, out, withSpans, 0);
  // The input must be exactly one value.
  if (r.pos != bytes.size()) throw std::runtime_error("trailing bytes after MessagePack value");
  return out;
}

std::string toHex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index before the digits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace morvel::parser::test
