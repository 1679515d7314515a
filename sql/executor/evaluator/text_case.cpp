#include "sql/executor/evaluator/text_case.h"

#include <array>
#include <memory>
#include <vector>

#include "common/unicode_tables.h"
#include "common/utf8.h"
#include "sql/executor/evaluator/utf8_chars.h"

namespace morvel::sql {
namespace text_case {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;

// Start of the character that ends just before byte `i`.
size_t previous_char_start(std::string_view s, size_t i) {
  size_t p = i - 1;
  for (size_t k = 0; k < 3 && p > 0 && (static_cast<uint8_t>(s[p]) & 0xc0) == 0x80; ++k) --p;
  return p;
}

// The final-sigma context: a cased letter before (past case-ignorables) and none after.
bool is_final_sigma(std::string_view s, size_t at, size_t len) {
  bool cased_before = false;
  for (size_t i = at; i > 0;) {
    i = previous_char_start(s, i);
    char32_t cp;
    utf8_decode_at(s, i, cp);
    if (unicode::is_case_ignorable(cp)) continue;
    cased_before = unicode::is_cased(cp);
    break;
  }
  if (!cased_before) return false;
  for (size_t i = at + len; i < s.size();) {
    char32_t cp;
    i += utf8_decode_at(s, i, cp);
    if (unicode::is_case_ignorable(cp)) continue;
    return !unicode::is_cased(cp);
  }
  return true;
}

void append_mapping(std::string& out, const unicode::CaseMapping& m) {
  for (char32_t c : m) append_utf8(out, c);
}

// The one-character mappings of the Basic Multilingual Plane, looked up in two steps: 256
// blocks of 256 code points, a block without any mapping left out. kSlow marks a code point
// whose mapping takes several characters or depends on context (capital sigma in lower case).
constexpr uint32_t kSlow = 0xffffffff;
struct BmpCaseTable {
  std::array<const uint32_t*, 256> blocks{};
  std::vector<std::unique_ptr<std::array<uint32_t, 256>>> storage;

  explicit BmpCaseTable(bool upper) {
    for (uint32_t block = 0; block < 256; ++block) {
      auto values = std::make_unique<std::array<uint32_t, 256>>();
      bool any = false;
      for (uint32_t k = 0; k < 256; ++k) {
        const char32_t cp = block << 8 | k;
        const unicode::CaseMapping m = upper ? unicode::full_upper(cp) : unicode::full_lower(cp);
        uint32_t v = m.size == 1 ? static_cast<uint32_t>(m.cps[0]) : kSlow;
        if (!upper && cp == kCapitalSigma) v = kSlow;
        if (cp >= 0xd800 && cp <= 0xdfff) v = cp;
        (*values)[k] = v;
        any = any || v != cp;
      }
      if (any) {
        blocks[block] = values->data();
        storage.push_back(std::move(values));
      }
    }
  }
  // The single mapped code point, `cp` itself, or kSlow.
  uint32_t map(char32_t cp) const {
    if (cp > 0xffff) return kSlow;
    const uint32_t* b = blocks[cp >> 8];
    return b == nullptr ? static_cast<uint32_t>(cp) : b[cp & 0xff];
  }
};

const BmpCaseTable& upper_table() {
  static const BmpCaseTable table(true);
  return table;
}
const BmpCaseTable& lower_table() {
  static const BmpCaseTable table(false);
  return table;
}

}  // namespace text_case

void append_upper(std::string_view text, std::string& out) {
  using namespace text_case;
  out.reserve(out.size() + text.size());
  const BmpCaseTable& table = upper_table();
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b);
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = utf8_decode_at(text, i, cp);
    if (len == 1) {
      out += static_cast<char>(b);  // not UTF-8: kept as it is
    } else if (const uint32_t m = table.map(cp); m == cp) {
      out.append(text.data() + i, len);
    } else if (m != kSlow) {
      append_utf8(out, m);
    } else {
      append_mapping(out, unicode::full_upper(cp));
    }
    i += len;
  }
}

void append_lower(std::string_view text, size_t from, size_t to, std::string& out) {
  using namespace text_case;
  out.reserve(out.size() + (to - from));
  const BmpCaseTable& table = lower_table();
  for (size_t i = from; i < to;) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = utf8_decode_at(text, i, cp);
    if (len == 1) {
      out += static_cast<char>(b);
    } else if (const uint32_t m = table.map(cp); m == cp) {
      out.append(text.data() + i, len);
    } else if (m != kSlow) {
      append_utf8(out, m);
    } else if (cp == kCapitalSigma && is_final_sigma(text, i, len)) {
      append_utf8(out, kFinalSigma);
    } else {
      append_mapping(out, unicode::full_lower(cp));
    }
    i += len;
  }
}

std::string initcap_text(std::string_view text) {
  using namespace text_case;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A piece: its first character, the rest up to and including one white-space character.
    char32_t cp;
    const size_t first = utf8_decode_at(text, i, cp);
    std::string_view one = text.substr(i, first);
    if (first == 1 && static_cast<uint8_t>(text[i]) >= 0x80) {
      out += one;
    } else {
      append_upper(one, out);
    }
    i += first;
    if (unicode::is_white_space(cp)) continue;
    size_t end = i;
    while (end < text.size()) {
      char32_t c;
      end += utf8_decode_at(text, end, c);
      if (unicode::is_white_space(c)) break;
    }
    append_lower(text, i, end, out);
    i = end;
  }
  return out;
}

bool is_unicode_white_space(char32_t cp) { return unicode::is_white_space(cp); }

}  // namespace morvel::sql
