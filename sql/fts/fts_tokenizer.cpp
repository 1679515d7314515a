#include "sql/fts/fts_tokenizer.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

namespace morvel::sql {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The Unicode character classes of glibc's built-in C.UTF-8 locale, whatever the process's
// own locale is.
locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

// Numbers outside Nd that glibc does not class as alphabetic (superscripts, fractions,
// Roman numerals, circled numbers and the like).
bool other_number(uint32_t c) {
  return c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE) ||
         (c >= 0x2070 && c <= 0x2079) || (c >= 0x2080 && c <= 0x2089) ||
         (c >= 0x2150 && c <= 0x218B) || (c >= 0x2460 && c <= 0x249B) ||
         (c >= 0x24EA && c <= 0x24FF) || (c >= 0x2776 && c <= 0x2793) || c == 0x3007 ||
         (c >= 0x3021 && c <= 0x3029) || (c >= 0xFF10 && c <= 0xFF19);
}

bool word_char_impl(uint32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  const locale_t loc = unicode_locale();
  if (loc != locale_t(0) && (iswalpha_l(wint_t(c), loc) || iswdigit_l(wint_t(c), loc))) {
    return true;
  }
  return other_number(c);
}

bool decode(std::string_view s, size_t& pos, uint32_t& c) {
  const uint8_t b0 = uint8_t(s[pos]);
  size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    c = b0;
    ++pos;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return false;
  }
  if (s.size() - pos < len) {
    ++pos;
    return false;
  }
  for (size_t i = 1; i < len; ++i) {
    const uint8_t b = uint8_t(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return false;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return false;
  }
  pos += len;
  return true;
}

void append_utf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool next_fts_char(std::string_view s, size_t& pos, uint32_t& c) { return decode(s, pos, c); }

bool fts_word_char(uint32_t c) { return word_char_impl(c); }

bool fts_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

Result<void, std::string> check_text_search_config(std::string_view config) {
  if (ascii_iequals(config, "simple") || ascii_iequals(config, "english")) return {};
  return unexpected(fmt::format("unsupported text search configuration '{}'", config));
}

std::string normalize_fts_term(std::string_view config, std::string_view word) {
  std::string out;
  out.reserve(word.size());
  bool ascii = true;
  size_t pos = 0;
  const locale_t loc = unicode_locale();
  while (pos < word.size()) {
    uint32_t c;
    const size_t at = pos;
    if (!decode(word, pos, c)) {
      out.append(word.substr(at, pos - at));
      ascii = false;
      continue;
    }
    if (c < 0x80) {
      out += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      continue;
    }
    ascii = false;
    if (c == 0x0130) {  // İ: full lowercase mapping is i + combining dot above
      out += "i\xCC\x87";
      continue;
    }
    if (c == 0x03A3 && pos == word.size()) {  // capital sigma ending the word
      append_utf8(0x03C2, out);
      continue;
    }
    append_utf8(loc != locale_t(0) ? uint32_t(towlower_l(wint_t(c), loc)) : c, out);
  }
  if (ascii && ascii_iequals(config, "english")) {
    if (out.size() >= 6 && ends_with(out, "ing")) {
      out.resize(out.size() - 3);
    } else if (out.size() >= 5 && (ends_with(out, "ed") || ends_with(out, "es"))) {
      out.resize(out.size() - 2);
    } else if (out.size() >= 4 && ends_with(out, "s")) {
      out.resize(out.size() - 1);
    }
  }
  return out;
}

Result<std::vector<FtsToken>, std::string> fts_tokenize(std::string_view config,
                                                        std::string_view document) {
  MORVEL_TRY_VOID(check_text_search_config(config));
  if (document.size() > kFtsMaxDocumentBytes) {
    return unexpected(std::string("document exceeds 1048576 bytes"));
  }
  std::vector<FtsToken> tokens;
  size_t pos = 0;
  size_t word_start = 0;
  bool in_word = false;
  auto finish = [&](size_t end) -> Result<void, std::string> {
    if (tokens.size() >= kFtsMaxTokens) {
      return unexpected(std::string("document exceeds 65536 tokens"));
    }
    tokens.push_back(
        FtsToken{normalize_fts_term(config, document.substr(word_start, end - word_start)),
                 tokens.size() + 1, word_start, end});
    return {};
  };
  while (pos < document.size()) {
    const size_t at = pos;
    uint32_t c;
    const bool valid = decode(document, pos, c);
    const bool word = valid && word_char_impl(c);
    if (word && !in_word) {
      word_start = at;
      in_word = true;
    } else if (!word && in_word) {
      in_word = false;
      MORVEL_TRY_VOID(finish(at));
    }
  }
  if (in_word) MORVEL_TRY_VOID(finish(document.size()));
  return tokens;
}

}  // namespace morvel::sql
