// The splice of rendered literals into SQL text at its placeholders.
#include "embedded/sql_api/placeholders.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "sql/parse/sql_text_scan.h"

namespace morvel::embedded {

using sql::text_scan::split_at_placeholders;
using sql::text_scan::would_fuse;

Result<SplicedSql, size_t> splice_placeholder_literals_at(std::string_view sql,
                                                          std::span<const std::string> literals) {
  std::vector<std::string_view> segments = split_at_placeholders(sql);
  const size_t placeholders = segments.size() - 1;
  if (placeholders != literals.size()) {
    return unexpected(placeholders);
  }
  SplicedSql spliced;
  if (placeholders == 0) {
    spliced.text = std::string(sql);
    return spliced;
  }
  size_t total = sql.size();
  for (const std::string& lit : literals) total += lit.size() + 2;  // room for two separators
  std::string& out = spliced.text;
  out.reserve(total);
  spliced.literal_at.reserve(placeholders);
  for (size_t k = 0; k < placeholders; ++k) {
    out.append(segments[k]);
    const std::string& lit = literals[k];
    if (!lit.empty() && would_fuse(out, lit.front())) out.push_back(' ');
    spliced.literal_at.push_back(out.size());
    if (lit.empty()) continue;
    out.append(lit);
    // A following literal is checked against this one's end when it is spliced.
    const std::string_view rest = segments[k + 1];
    if (!rest.empty() && would_fuse(lit, rest.front())) out.push_back(' ');
  }
  out.append(segments.back());
  return spliced;
}

Result<std::string, size_t> splice_placeholder_literals(std::string_view sql,
                                                        std::span<const std::string> literals) {
  auto spliced = splice_placeholder_literals_at(sql, literals);
  if (!spliced) return unexpected(spliced.error());
  return std::move(spliced->text);
}

std::string quote_sql_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  // Runs between apostrophes in one append each, every apostrophe doubled.
  for (size_t at = 0;;) {
    const size_t quote = text.find('\'', at);
    if (quote == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, quote + 1 - at));
    out.push_back('\'');
    at = quote + 1;
  }
  out.push_back('\'');
  return out;
}

std::string format_float_literal(double v) {
  // Shortest round-trip digits in scientific form, then laid out positionally (as
  // positional_from_scientific does), written into one stack buffer: a parameter's float is
  // formatted on every execution.
  char sci[64];
  const auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold every double's shortest form
  const char* p = sci;
  // The longest: "-0." and 323 zeros before 17 digits, or 309 digits and ".0".
  char out[400];
  size_t n = 0;
  if (*p == '-') {
    out[n++] = '-';
    ++p;
  }
  char digits[24];
  size_t count = 0;
  for (; p != sci_end && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exp = 0;
  ++p;  // the 'e'
  if (p != sci_end && *p == '+') ++p;
  std::from_chars(p, sci_end, exp);
  // value = 0.digits × 10^(exp + 1)
  const int point = exp + 1;  // digits before the decimal point
  const int total = static_cast<int>(count);
  if (point <= 0) {
    out[n++] = '0';
    out[n++] = '.';
    for (int i = point; i < 0; ++i) out[n++] = '0';
    std::memcpy(out + n, digits, count);
    n += count;
  } else if (point >= total) {
    std::memcpy(out + n, digits, count);
    n += count;
    for (int i = total; i < point; ++i) out[n++] = '0';
    out[n++] = '.';
    out[n++] = '0';
  } else {
    std::memcpy(out + n, digits, static_cast<size_t>(point));
    n += static_cast<size_t>(point);
    out[n++] = '.';
    std::memcpy(out + n, digits + point, count - static_cast<size_t>(point));
    n += count - static_cast<size_t>(point);
  }
  return std::string(out, n);
}

void append_vector_elements(std::string& out, std::span<const double> values) {
  for (const double v : values) {
    if (out.size() > 1) out.append(", ");
    out.append(format_float_literal(v));
  }
}

std::vector<std::string> literals_with_vectors(std::span<const std::string> literals,
                                               std::span<const std::vector<double>> vectors) {
  std::vector<std::string> out(literals.begin(), literals.end());
  for (size_t k = 0; k < vectors.size() && k < out.size(); ++k) {
    if (vectors[k].empty()) continue;
    std::string text(1, '[');
    append_vector_elements(text, vectors[k]);
    text.push_back(']');
    out[k] = std::move(text);
  }
  return out;
}

}  // namespace morvel::embedded
