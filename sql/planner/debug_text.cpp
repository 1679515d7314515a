#include "sql/planner/debug_text.h"

#include <fmt/format.h>

#include "common/unicode_tables.h"
#include "common/utf8.h"

namespace morvel::sql {
namespace {

// Characters not shown as themselves: those Unicode does not count as printable (controls,
// format characters, surrogates, private use, unassigned, separators other than the ASCII space)
// and extending marks, which would attach to the quote or to the character before them.
bool is_non_printable(char32_t cp) {
  using unicode::GeneralCategory;
  if (cp == ' ') return false;
  switch (unicode::general_category(cp)) {
    case GeneralCategory::Cc:
    case GeneralCategory::Cf:
    case GeneralCategory::Cs:
    case GeneralCategory::Co:
    case GeneralCategory::Cn:
    case GeneralCategory::Zl:
    case GeneralCategory::Zp:
    case GeneralCategory::Zs:
      return true;
    default:
      return unicode::is_grapheme_extend(cp);
  }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const std::optional<char32_t> decoded = decode_utf8_char(text, i);
    if (!decoded) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[start]));
      continue;
    }
    const char32_t cp = *decoded;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (is_non_printable(cp)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(cp));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
}

std::string debug_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    append_debug_quoted(out, names[i]);
  }
  out += "]";
  return out;
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(";
  append_debug_quoted(out, *text);
  out += ")";
  return out;
}

}  // namespace morvel::sql
