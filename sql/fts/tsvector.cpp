#include "sql/fts/tsvector.h"

#include <algorithm>
#include <charconv>

namespace morvel::sql {
namespace {

void append_decimal(uint64_t v, std::string& out) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(res.ptr - buf));
}

Result<uint64_t, std::string> read_position(std::string_view piece) {
  if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
  uint64_t v = 0;
  const bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    auto res = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (res.ec == std::errc() && res.ptr == piece.data() + piece.size()) return v;
  }
  return unexpected(std::string("invalid TSVECTOR position"));
}

Result<void, std::string> read_entry(std::string_view entry, size_t& positions,
                                     std::vector<FtsToken>& out) {
  const size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return unexpected(std::string("invalid TSVECTOR entry"));
  const std::string_view quoted = entry.substr(0, colon);
  if (quoted.size() < 2 || quoted.front() != '\'' || quoted.back() != '\'') {
    return unexpected(std::string("invalid TSVECTOR term"));
  }
  std::string term;
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  term.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    term += inner[i];
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  std::string_view rest = entry.substr(colon + 1);
  while (true) {
    const size_t comma = rest.find(',');
    if (positions >= kTsvectorMaxPositions) {
      return unexpected(std::string("TSVECTOR exceeds 65536 positions"));
    }
    const uint64_t p = MORVEL_TRY(read_position(rest.substr(0, comma)));
    ++positions;
    out.push_back(FtsToken{term, p, 0, 0});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {};
}

}  // namespace

Result<std::string, std::string> format_tsvector(std::vector<FtsToken> tokens) {
  std::stable_sort(tokens.begin(), tokens.end(), [](const FtsToken& a, const FtsToken& b) {
    return a.term != b.term ? a.term < b.term : a.position < b.position;
  });
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const bool first_of_term = i == 0 || tokens[i].term != tokens[i - 1].term;
    if (first_of_term) {
      if (i != 0) out += ' ';
      out += '\'';
      for (char c : tokens[i].term) {
        out += c;
        if (c == '\'') out += '\'';
      }
      out += "':";
    } else {
      out += ',';
    }
    append_decimal(tokens[i].position, out);
    if (out.size() > kTsvectorMaxBytes) {
      return unexpected(std::string("TSVECTOR exceeds 1048576 bytes"));
    }
  }
  return out;
}

Result<std::vector<FtsToken>, std::string> parse_tsvector_text(std::string_view text) {
  if (text.size() > kTsvectorMaxBytes) {
    return unexpected(std::string("TSVECTOR exceeds 1048576 bytes"));
  }
  std::vector<FtsToken> tokens;
  size_t positions = 0;
  size_t pos = 0;
  size_t entry_start = std::string_view::npos;
  while (pos < text.size()) {
    const size_t at = pos;
    uint32_t c;
    const bool space = next_fts_char(text, pos, c) && fts_white_space(c);
    if (space && entry_start != std::string_view::npos) {
      MORVEL_TRY_VOID(read_entry(text.substr(entry_start, at - entry_start), positions, tokens));
      entry_start = std::string_view::npos;
    } else if (!space && entry_start == std::string_view::npos) {
      entry_start = at;
    }
  }
  if (entry_start != std::string_view::npos) {
    MORVEL_TRY_VOID(read_entry(text.substr(entry_start), positions, tokens));
  }
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const FtsToken& a, const FtsToken& b) { return a.position < b.position; });
  return tokens;
}

}  // namespace morvel::sql
