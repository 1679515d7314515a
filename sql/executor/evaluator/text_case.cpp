#include "sql/executor/evaluator/text_case.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "common/unicode_tables.h"
#include "common/utf8.h"
#include "sql/executor/evaluator/utf8_chars.h"

namespace morvel::sql {
namespace text_case {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kSmallSigma = 0x03C3;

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

char* write_utf8(char* w, char32_t cp) {
  std::string tmp;
  append_utf8(tmp, cp);
  std::memcpy(w, tmp.data(), tmp.size());
  return w + tmp.size();
}

// The mappings of the Basic Multilingual Plane as ready UTF-8: 256 blocks of 256 code points,
// a block without any mapping left out. An entry holds the output's length in its low byte and
// up to 7 output bytes above it; length 0 sends the character to the general path (capital
// sigma in lower case, whose result depends on its context, and outputs over 7 bytes).
struct BmpCaseTable {
  std::array<const uint64_t*, 256> blocks{};
  std::vector<std::unique_ptr<std::array<uint64_t, 256>>> storage;
  // Every two-byte character (U+0080..U+07FF) by its 11 bits, unchanged ones included.
  std::array<uint64_t, 2048> two_byte{};

  explicit BmpCaseTable(bool upper) {
    for (uint32_t block = 0; block < 256; ++block) {
      auto values = std::make_unique<std::array<uint64_t, 256>>();
      bool any = false;
      for (uint32_t k = 0; k < 256; ++k) {
        const char32_t cp = block << 8 | k;
        const unicode::CaseMapping m = upper ? unicode::full_upper(cp) : unicode::full_lower(cp);
        std::string bytes;
        for (char32_t c : m) append_utf8(bytes, c);
        const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
        any = any || (!surrogate && (m.size != 1 || m.cps[0] != cp));
        uint64_t entry = 0;
        if (surrogate) {
          entry = 0;  // never decoded from valid UTF-8
        } else if (bytes.size() <= 7 && !(!upper && cp == kCapitalSigma)) {
          entry = bytes.size();
          for (size_t b = 0; b < bytes.size(); ++b) {
            entry |= uint64_t{static_cast<uint8_t>(bytes[b])} << (8 * (b + 1));
          }
        }
        (*values)[k] = entry;
      }
      // Unchanged characters are entries of their own bytes; only capital sigma's lower case
      // is 0 and takes the general path.
      for (uint32_t k = 0; k < 256 && block < 8; ++k) {
        if ((block << 8 | k) >= 0x80) two_byte[block << 8 | k] = (*values)[k];
      }
      if (any) {
        blocks[block] = values->data();
        storage.push_back(std::move(values));
      }
    }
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

// Eight ASCII bytes at once: the letters of one case flipped to the other.
uint64_t flip_ascii_case(uint64_t x, bool upper) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  const uint64_t lo = (upper ? 0x80 - 'a' : 0x80 - 'A') * kOnes;
  const uint64_t hi = (upper ? 0x80 - 'z' - 1 : 0x80 - 'Z' - 1) * kOnes;
  const uint64_t in_range = ((x + lo) ^ (x + hi)) & (0x80 * kOnes);
  return x ^ (in_range >> 2);
}

// No mapping takes more than three times the bytes of its character; table entries are
// stored 8 bytes at a time, so the output keeps 8 bytes of room past that.
constexpr size_t kSlack = 8;

// Writes the converted bytes [from, to) of `text` at `w`; returns the end of what it wrote.
template <bool Upper>
char* convert_into(const BmpCaseTable& table, std::string_view text, size_t from, size_t to,
                   char* w) {
  const char* s = text.data();
  size_t i = from;
  while (i < to) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (i + 8 <= to) {
        uint64_t x;
        std::memcpy(&x, s + i, 8);
        if ((x & 0x8080808080808080) == 0) {
          x = flip_ascii_case(x, Upper);
          std::memcpy(w, &x, 8);
          w += 8;
          i += 8;
          continue;
        }
      }
      *w++ = static_cast<char>(Upper ? (b >= 'a' && b <= 'z' ? b - 32 : b)
                                     : (b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    char32_t cp;
    size_t len;
    if ((b & 0xe0) == 0xc0 && i + 1 < to) {
      const uint64_t entry =
          table.two_byte[(b & 0x1f) << 6 | (static_cast<uint8_t>(s[i + 1]) & 0x3f)];
      if (entry != 0) {
        const uint64_t bytes = entry >> 8;
        std::memcpy(w, &bytes, 8);
        w += entry & 0xff;
        i += 2;
        continue;
      }
      cp = static_cast<char32_t>((b & 0x1f) << 6 | (static_cast<uint8_t>(s[i + 1]) & 0x3f));
      len = 2;
    } else if ((b & 0xf0) == 0xe0 && i + 2 < to) {
      cp = static_cast<char32_t>((b & 0x0f) << 12 | (static_cast<uint8_t>(s[i + 1]) & 0x3f) << 6 |
                                 (static_cast<uint8_t>(s[i + 2]) & 0x3f));
      len = 3;
    } else {
      len = utf8_decode_at(text, i, cp);
    }
    const uint64_t* block = cp <= 0xffff && len > 1 ? table.blocks[cp >> 8] : nullptr;
    if (len == 1 || (cp <= 0xffff && block == nullptr)) {
      std::memcpy(w, s + i, len);  // unchanged, or a byte that is not UTF-8
      w += len;
    } else if (const uint64_t entry = block != nullptr ? block[cp & 0xff] : 0; entry != 0) {
      const uint64_t bytes = entry >> 8;
      std::memcpy(w, &bytes, 8);
      w += entry & 0xff;
    } else if (!Upper && cp == kCapitalSigma) {
      w = write_utf8(w, is_final_sigma(text, i, len) ? kFinalSigma : kSmallSigma);
    } else {
      for (char32_t c : Upper ? unicode::full_upper(cp) : unicode::full_lower(cp)) {
        w = write_utf8(w, c);
      }
    }
    i += len;
  }
  return w;
}

template <bool Upper>
void convert_case(std::string_view text, size_t from, size_t to, std::string& out) {
  const BmpCaseTable& table = Upper ? upper_table() : lower_table();
  const size_t base = out.size();
  out.resize_and_overwrite(base + (to - from) * 3 + kSlack, [&](char* start, size_t) {
    return static_cast<size_t>(convert_into<Upper>(table, text, from, to, start + base) - start);
  });
}

}  // namespace text_case

void append_upper(std::string_view text, std::string& out) {
  using namespace text_case;
  convert_case<true>(text, 0, text.size(), out);
}

void append_lower(std::string_view text, size_t from, size_t to, std::string& out) {
  using namespace text_case;
  convert_case<false>(text, from, to, out);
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
