/*
 * Turns a compact text notation into MessagePack bytes. A recursive-descent parser walks the text
 * with one shared cursor and appends each value's encoding to a byte buffer, relying on the free
 * put_ helpers to choose the smallest header or integer form. Containers are encoded child by
 * child into temporary buffers first, since their count has to precede their content. Malformed
 * structure ends in an exception that carries the cursor position.
 */
#include "sql/tests/ast/msgpack_builder.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvel::sql::ast::test {

namespace {

// Appends the low `width` bytes of v, most significant first, as MessagePack requires: 0x1234 with
// width 2 gives 12 34. Higher bytes are dropped, which is what lets sign-extended negatives pass
// through here.
void put_be(Bytes& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Below 128 the byte is the value itself; beyond that a tag names the width, so 128 becomes cc 80
// and 300 becomes cd 01 2c.
void put_uint(Bytes& out, uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    out.push_back(0xcc);
    put_be(out, v, 1);
  } else if (v <= 0xffff) {
    out.push_back(0xcd);
    put_be(out, v, 2);
  } else if (v <= 0xffffffff) {
    out.push_back(0xce);
    put_be(out, v, 4);
  } else {
    out.push_back(0xcf);
    put_be(out, v, 8);
  }
}

// Non-negative values take the unsigned forms, so 200 is cc c8 and not a signed int16. Negatives
// keep their two's complement low bytes: -1 is the single byte ff, -200 is d1 ff 38.
void put_int(Bytes& out, int64_t v) {
  if (v >= 0) return put_uint(out, static_cast<uint64_t>(v));
  if (v >= -32) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v >= -128) {
    out.push_back(0xd0);
    put_be(out, static_cast<uint64_t>(v), 1);
  } else if (v >= -32768) {
    out.push_back(0xd1);
    put_be(out, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN) {
    out.push_back(0xd2);
    put_be(out, static_cast<uint64_t>(v), 4);
  } else {
    out.push_back(0xd3);
    put_be(out, static_cast<uint64_t>(v), 8);
  }
}

// Binary has no short form, so even an empty one takes two header bytes. A string under 32 bytes
// fits its length in the low five bits of the tag: length 5 gives a5, length 40 gives d9 28.
void put_str_header(Bytes& out, size_t n, bool bin) {
  if (bin) {
    if (n <= 0xff) {
      out.push_back(0xc4);
      put_be(out, n, 1);
    } else if (n <= 0xffff) {
      out.push_back(0xc5);
      put_be(out, n, 2);
    } else {
      out.push_back(0xc6);
      put_be(out, n, 4);
    }
    return;
  }
  if (n < 32) {
    out.push_back(static_cast<uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    out.push_back(0xd9);
    put_be(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(0xda);
    put_be(out, n, 2);
  } else {
    out.push_back(0xdb);
    put_be(out, n, 4);
  }
}

// For a map, n counts pairs, not keys plus values. There is no one-byte length form, so 15 array
// elements give 9f and 16 give dc 00 10.
void put_container_header(Bytes& out, size_t n, bool map) {
  if (n < 16) {
    out.push_back(static_cast<uint8_t>((map ? 0x80 : 0x90) | n));
  } else if (n <= 0xffff) {
    out.push_back(map ? 0xde : 0xdc);
    put_be(out, n, 2);
  } else {
    out.push_back(map ? 0xdf : 0xdd);
    put_be(out, n, 4);
  }
}

// Single-use: the cursor only starts at zero on construction. It holds a view, so the text must
// outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  Bytes parse() {
    Bytes out;
    value(out);
    ws();
    if (i_ != t_.size()) fail("trailing text");
    return out;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw std::invalid_argument(std::string(what) + " at " + std::to_string(i_) + " in " +
                                std::string(t_));
  }
  // Commas count as blanks, which makes separators optional and lets a trailing comma pass before
  // a closing bracket.
  void ws() {
    while (i_ < t_.size() && (std::isspace(static_cast<unsigned char>(t_[i_])) || t_[i_] == ','))
      ++i_;
  }
  // Skips blanks even when it returns false; the token itself is consumed only on a match.
  bool eat(std::string_view s) {
    ws();
    if (t_.substr(i_, s.size()) == s) {
      i_ += s.size();
      return true;
    }
    return false;
  }
  // A backslash followed by x takes two hex digits as one byte; before any other character it just
  // makes that character literal, so an escaped quote does not end the string.
  std::string quoted() {
    if (t_[i_] != '"') fail("expected quote");
    ++i_;
    std::string s;
    while (i_ < t_.size() && t_[i_] != '"') {
      if (t_[i_] == '\\' && i_ + 1 < t_.size()) {
        ++i_;
        if (t_[i_] == 'x') {
          s.push_back(static_cast<char>(
              std::strtoul(std::string(t_.substr(i_ + 1, 2)).c_str(), nullptr, 16)));
          i_ += 3;
          continue;
        }
      }
      s.push_back(t_[i_++]);
    }
    ++i_;
    return s;
  }
  std::string word() {
    size_t b = i_;
    // A colon is not in the set, so in i8:-1 the word stops after the type name and the number is
    // read separately.
    while (i_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '_' ||
                              t_[i_] == '-' || t_[i_] == '.' || t_[i_] == '+'))
      ++i_;
    if (b == i_) fail("expected a value");
    return std::string(t_.substr(b, i_ - b));
  }

  void value(Bytes& out) {
    ws();
    if (i_ >= t_.size()) fail("unexpected end");
    const char c = t_[i_];
    if (c == '{') {
      ++i_;
      std::vector<Bytes> parts;
      while (!eat("}")) {
        Bytes k, v;
        ws();
        size_t save = i_;
        std::string id;
        while (i_ < t_.size() &&
               (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '_'))
          id.push_back(t_[i_++]);
        // Bare words become string keys unless they also spell a value. A key named u8 or nil must
        // therefore be quoted to be a string, while bin and x stay plain names unless their
        // literal body follows directly.
        const bool typed = id == "u8" || id == "u16" || id == "u32" || id == "u64" || id == "i8" ||
                           id == "i16" || id == "i32" || id == "i64" || id == "f32" || id == "f64";
        const bool word_value =
            id == "nil" || id == "true" || id == "false" || id == "ext" ||
            (id == "bin" && i_ < t_.size() && (t_[i_] == '"' || t_[i_] == '[')) ||
            (id == "x" && i_ < t_.size() && t_[i_] == '"');
        if (!id.empty() && std::isalpha(static_cast<unsigned char>(id[0])) && !typed &&
            !word_value) {
          put_str_header(k, id.size(), false);
          k.insert(k.end(), id.begin(), id.end());
        } else {
          // Rewinds so that value() reads the key from its start; this is how quoted, numeric and
          // typed keys work.
          i_ = save;
          value(k);
        }
        if (!eat(":")) fail("expected ':'");
        value(v);
        parts.push_back(std::move(k));
        parts.push_back(std::move(v));
      }
      // Parts alternate key and value, so half their number is the pair count. Order and duplicate
      // keys are kept as written.
      put_container_header(out, parts.size() / 2, true);
      for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
      return;
    }
    if (c == '[') {
      ++i_;
      std::vector<Bytes> parts;
      while (!eat("]")) {
        Bytes v;
        value(v);
        parts.push_back(std::move(v));
      }
      put_container_header(out, parts.size(), false);
      for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
      return;
    }
    if (c == '"') {
      std::string s = quoted();
      put_str_header(out, s.size(), false);
      out.insert(out.end(), s.begin(), s.end());
      return;
    }
    if (t_.substr(i_, 3) == "bin") {
      i_ += 3;
      if (t_[i_] == '"') {
        std::string s = quoted();
        put_str_header(out, s.size(), true);
        out.insert(out.end(), s.begin(), s.end());
        return;
      }
      if (!eat("[")) fail("expected bin body");
      Bytes body;
      while (!eat("]")) {
        ws();
        body.push_back(static_cast<uint8_t>(std::stoul(word())));
      }
      put_str_header(out, body.size(), true);
      out.insert(out.end(), body.begin(), body.end());
      return;
    }
    if (t_.substr(i_, 2) == "x\"") {
      ++i_;
      std::string hex = quoted();
      std::string digits;
      for (char h : hex)
        if (!std::isspace(static_cast<unsigned char>(h))) digits.push_back(h);
      // These bytes go out with no header, yet count as one element of an enclosing container,
      // whatever they encode.
      for (size_t j = 0; j + 1 < digits.size(); j += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(j, 2), nullptr, 16)));
      return;
    }
    std::string w = word();
    if (w == "nil") return out.push_back(0xc0);
    if (w == "true") return out.push_back(0xc3);
    if (w == "false") return out.push_back(0xc2);
    if (w == "ext") {
      out.push_back(0xd4);
      out.push_back(1);
      out.push_back(0);
      return;
    }
    const bool typed = w == "u8" || w == "u16" || w == "u32" || w == "u64" || w == "i8" ||
                       w == "i16" || w == "i32" || w == "i64" || w == "f32" || w == "f64";
    // The tag fixes the width regardless of magnitude: u16:5 gives cd 00 05, where plain 5 gives
    // 05.
    if (typed && i_ < t_.size() && t_[i_] == ':') {
      ++i_;
      std::string n = word();
      auto tag = [&](uint8_t m, int width, uint64_t v) {
        out.push_back(m);
        put_be(out, v, width);
      };
      if (w == "u8") return tag(0xcc, 1, std::stoull(n));
      if (w == "u16") return tag(0xcd, 2, std::stoull(n));
      if (w == "u32") return tag(0xce, 4, std::stoull(n));
      if (w == "u64") return tag(0xcf, 8, std::stoull(n));
      if (w == "i8") return tag(0xd0, 1, static_cast<uint64_t>(std::stoll(n)));
      if (w == "i16") return tag(0xd1, 2, static_cast<uint64_t>(std::stoll(n)));
      if (w == "i32") return tag(0xd2, 4, static_cast<uint64_t>(std::stoll(n)));
      if (w == "i64") return tag(0xd3, 8, static_cast<uint64_t>(std::stoll(n)));
      if (w == "f32") {
        float f = std::stof(n);
        uint32_t b;
        // Copies the bit pattern so that put_be can order it: f32:1.5 is 3fc00000, written as ca
        // 3f c0 00 00.
        std::memcpy(&b, &f, 4);
        return tag(0xca, 4, b);
      }
      if (w == "f64") {
        double d = std::stod(n);
        uint64_t b;
        std::memcpy(&b, &d, 8);
        return tag(0xcb, 8, b);
      }
      fail("unknown typed scalar");
    }
    if (w[0] == '-') return put_int(out, std::stoll(w));
    if (std::isdigit(static_cast<unsigned char>(w[0]))) return put_uint(out, std::stoull(w));
    fail("unknown word");
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

Bytes mp(std::string_view text) { return Parser(text).parse(); }

}  // namespace morvel::sql::ast::test
