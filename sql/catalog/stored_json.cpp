/*
 * Checks JSON text and reads two simple shapes from it without building a tree. One scanner walks
 * the text by a single position, and the three reading functions drive it, each insisting that
 * nothing but whitespace follows the value. Strings are decoded only when the caller passes
 * somewhere to put them; other values are just checked or kept as raw text. Quoting goes the other
 * way, from plain text to a JSON string.
 */
#include "sql/catalog/stored_json.h"

#include <cstdint>

#include "common/bytes.h"
#include "common/utf8.h"

namespace morvel::sql {
namespace {

// Bounds the recursion of value(), and so its stack use. The outermost value has depth 0, so a
// value inside 128 others is still read and one inside 129 is refused.
constexpr int kMaxDepth = 128;

// `pos` never passes the end of `in`, which the subtraction in hex4 and the substr calls rely on.
// After a failure the position is not restored, so a scanner that failed is not used further.
struct Scanner {
  std::string_view in;
  size_t pos = 0;
  std::string error;

  // Returns false so callers can fail in one statement. The first message wins: a bad digit in a
  // low surrogate isn't overwritten by the broader message that follows.
  bool fail(std::string what) {
    if (error.empty()) error = what + " at byte " + std::to_string(pos);
    return false;
  }
  void skip_ws() {
    while (pos < in.size() &&
           (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r')) {
      ++pos;
    }
  }
  bool eat(char c) {
    if (pos < in.size() && in[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t& out) {
    if (in.size() - pos < 4) return fail("truncated \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(in[pos + i]);
      if (h < 0) return fail("invalid \\u escape");
      out = out * 16 + static_cast<uint32_t>(h);
    }
    // Moves only after all four digits are good, so an error names the place where the digits
    // begin.
    pos += 4;
    return true;
  }
  // Splits the code point into six-bit groups behind a length-marking first byte: 0x20AC becomes
  // E2 82 AC. Surrogates don't get here, since string() refuses or combines them.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // At the opening quote.
  bool string(std::string* out) {
    // With a null `out` the string is checked but not kept. On failure `out` may already hold part
    // of the text.
    if (!eat('"')) return fail("expected string");
    const size_t start = pos;
    while (true) {
      if (pos >= in.size()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(in[pos]);
      if (c == '"') break;
      if (c < 0x20) return fail("control character in string");
      if (c != '\\') {
        // Bytes of multi-byte characters are copied one by one; their validity is checked over the
        // whole string at the end.
        if (out) out->push_back(static_cast<char>(c));
        ++pos;
        continue;
      }
      ++pos;
      if (pos >= in.size()) return fail("unterminated string");
      const char e = in[pos++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            // A high surrogate needs a second escape right behind it. The pair D83D DE00 gives
            // 0x10000 + 0xF400 + 0x200 = 0x1F600.
            if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return fail("lone high surrogate");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) put_utf8(*out, cp);
          // Skips the push after the switch, which is for the one-character escapes.
          continue;
        }
        default:
          return fail("invalid escape");
      }
      if (out) out->push_back(plain);
    }
    // Runs on the raw text between the quotes, where escapes are plain ASCII and can't upset the
    // check.
    if (validate_utf8(as_bytes(in.substr(start, pos - start)))) return fail("invalid UTF-8");
    ++pos;
    return true;
  }
  bool digits() {
    const size_t start = pos;
    while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') ++pos;
    return pos > start;
  }
  bool number() {
    eat('-');
    // Nothing may follow a leading zero but a fraction or exponent: for 01 the scan stops after 0,
    // and the caller then trips over the 1.
    if (eat('0')) {
    } else if (!digits()) {
      return fail("invalid number");
    }
    if (eat('.') && !digits()) return fail("invalid number");
    if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
      ++pos;
      if (!eat('+')) eat('-');
      if (!digits()) return fail("invalid number");
    }
    return true;
  }
  bool word(std::string_view w) {
    // Matches just the word's own length; in nullx the x is left for the caller to refuse.
    if (in.substr(pos, w.size()) != w) return fail("invalid literal");
    pos += w.size();
    return true;
  }
  // Checks one value and stops right behind it, leaving trailing whitespace unread. Repeated
  // object keys are accepted.
  bool value(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    skip_ws();
    if (pos >= in.size()) return fail("unexpected end");
    switch (in[pos]) {
      case '"':
        return string(nullptr);
      case '[': {
        ++pos;
        skip_ws();
        // The empty array is handled before the loop, so a closing bracket after a comma, as in
        // [1,], is refused as a value.
        if (eat(']')) return true;
        while (true) {
          if (!value(depth + 1)) return false;
          skip_ws();
          if (eat(']')) return true;
          if (!eat(',')) return fail("expected ',' or ']'");
        }
      }
      case '{': {
        ++pos;
        skip_ws();
        if (eat('}')) return true;
        while (true) {
          skip_ws();
          if (!string(nullptr)) return false;
          skip_ws();
          if (!eat(':')) return fail("expected ':'");
          if (!value(depth + 1)) return false;
          skip_ws();
          if (eat('}')) return true;
          if (!eat(',')) return fail("expected ',' or '}'");
        }
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        // Any other character ends up here, so a stray letter is reported as an invalid number.
        return number();
    }
  }
};

}  // namespace

std::optional<std::string> json_syntax_error(std::string_view text) {
  Scanner s{text, 0, {}};
  if (!s.value(0)) return s.error;
  s.skip_ws();
  // One value must fill the text: 1 2 passes value() but fails here.
  if (s.pos != text.size()) {
    s.fail("trailing characters");
    return s.error;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> parse_json_string_array(std::string_view text) {
  Scanner s{text, 0, {}};
  std::vector<std::string> out;
  s.skip_ws();
  if (!s.eat('[')) return std::nullopt;
  s.skip_ws();
  // An empty array gives an empty list, distinct from the nullopt of a text that doesn't fit.
  if (!s.eat(']')) {
    while (true) {
      s.skip_ws();
      std::string item;
      if (!s.string(&item)) return std::nullopt;
      out.push_back(std::move(item));
      s.skip_ws();
      if (s.eat(']')) break;
      if (!s.eat(',')) return std::nullopt;
    }
  }
  s.skip_ws();
  if (s.pos != text.size()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_json_object_raw(
    std::string_view text) {
  Scanner s{text, 0, {}};
  std::vector<std::pair<std::string, std::string>> out;
  s.skip_ws();
  if (!s.eat('{')) return std::nullopt;
  s.skip_ws();
  if (!s.eat('}')) {
    while (true) {
      s.skip_ws();
      std::string key;
      if (!s.string(&key)) return std::nullopt;
      s.skip_ws();
      if (!s.eat(':')) return std::nullopt;
      s.skip_ws();
      // Taken after the whitespace, so the kept slice is exactly the value: {"a": [1, 2] } gives a
      // with [1, 2]. Pairs stay in text order, repeated keys included.
      const size_t start = s.pos;
      // Starts at depth 1 because the object around the value counts as depth 0.
      if (!s.value(1)) return std::nullopt;
      out.emplace_back(std::move(key), std::string(text.substr(start, s.pos - start)));
      s.skip_ws();
      if (s.eat('}')) break;
      if (!s.eat(',')) return std::nullopt;
    }
  }
  s.skip_ws();
  if (s.pos != text.size()) return std::nullopt;
  return out;
}

std::string json_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly taken for control
    // characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace morvel::sql
