// The placeholder scan, literal splicing and the two literal texts that need no interpreter.
#include "python/embedded/sql/placeholder_scan.h"

#include <charconv>
#include <cstdlib>

#include "sql/parse/sql_text_scan.h"

namespace morvel::py {

namespace {

bool is_quote_char(char c) { return c == '\'' || c == '"'; }

// True when the lexer would read the end of `before` and a following `next` as one token (or
// the start of a comment) instead of two. Words and numbers run on over word bytes (7 and 1 read
// 71, TRUE and x read TRUEx), a digit and a point make a fraction, a sign after "1e" (or "1e"
// before a signed number) continues an exponent, two hyphens start a comment; a quote beside a
// quote is kept apart as well, so that no doubled quote can join two strings.
bool would_fuse(std::string_view before, char next) {
  using namespace sql::text_scan;
  if (before.empty()) return false;
  const auto l = static_cast<unsigned char>(before.back());
  const auto r = static_cast<unsigned char>(next);
  if (is_word_byte(l) && is_word_byte(r)) return true;
  if ((is_digit(l) && r == '.') || (l == '.' && is_digit(r))) return true;
  if (is_quote_char(before.back()) && is_quote_char(next)) return true;
  if ((l == '-' && r == '-') || (l == '/' && r == '*')) return true;
  const auto digit_at = [&](size_t back) {
    return before.size() >= back &&
           is_digit(static_cast<unsigned char>(before[before.size() - back]));
  };
  if ((l == 'e' || l == 'E') && (r == '+' || r == '-') && digit_at(2)) return true;
  if ((l == '+' || l == '-') && is_digit(r) && before.size() >= 3) {
    const char e = before[before.size() - 2];
    return (e == 'e' || e == 'E') && digit_at(3);
  }
  return false;
}

}  // namespace

Result<std::string, BindingError> scan_sql_placeholders(std::string_view sql,
                                                        std::span<const std::string> literals) {
  std::vector<std::string_view> segments = sql::text_scan::split_at_placeholders(sql);
  const size_t placeholders = segments.size() - 1;
  if (placeholders != literals.size()) {
    return unexpected(BindingError::param_count_mismatch(placeholders, literals.size()));
  }
  if (placeholders == 0) return std::string(sql);
  size_t total = sql.size();
  for (const std::string& lit : literals) total += lit.size() + 2;  // room for two separators
  std::string out;
  out.reserve(total);
  for (size_t k = 0; k < placeholders; ++k) {
    out.append(segments[k]);
    const std::string& lit = literals[k];
    if (lit.empty()) continue;
    if (would_fuse(out, lit.front())) out.push_back(' ');
    out.append(lit);
    // A following literal is checked against this one's end when it is spliced.
    const std::string_view rest = segments[k + 1];
    if (!rest.empty() && would_fuse(lit, rest.front())) out.push_back(' ');
  }
  out.append(segments.back());
  return out;
}

std::string quote_sql_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

std::string format_float_literal(double v) {
  // Shortest round-trip digits in scientific form, then laid out positionally.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold every double's shortest form
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // The value is 0.d1d2d3… × 10^(exponent + 1): the point goes after `point` digits.
  const long point = static_cast<long>(exponent) + 1;
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace morvel::py
