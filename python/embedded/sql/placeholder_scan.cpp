// The placeholder scan, literal splicing and the two literal texts that need no interpreter.
#include "python/embedded/sql/placeholder_scan.h"

#include <charconv>
#include <cstdlib>
#include <utility>

#include "embedded/sql_api/placeholders.h"

namespace morvel::py {

Result<std::string, BindingError> scan_sql_placeholders(std::string_view sql,
                                                        std::span<const std::string> literals) {
  auto bound = embedded::splice_placeholder_literals(sql, literals);
  if (!bound) {
    return unexpected(BindingError::param_count_mismatch(bound.error(), literals.size()));
  }
  return std::move(*bound);
}

Result<embedded::SplicedSql, BindingError> scan_sql_placeholders_at(
    std::string_view sql, std::span<const std::string> literals) {
  auto spliced = embedded::splice_placeholder_literals_at(sql, literals);
  if (!spliced) {
    return unexpected(BindingError::param_count_mismatch(spliced.error(), literals.size()));
  }
  return std::move(*spliced);
}

// Works byte by byte, which suits UTF-8 because no byte of a multi-byte character equals the
// apostrophe. For example, it's becomes 'it''s', and empty text becomes ''.
std::string quote_sql_text(std::string_view text) {
  std::string out;
  // Room for the text and its two delimiters; doubled apostrophes can still make the string grow.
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
  // The sign goes out first and stays out of `digits`, so -0.0, written by to_chars as -0e+00,
  // ends as -0.0.
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  // atoi needs a terminated string, hence the copy; it accepts the sign in exponents such as +03
  // and -04.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // The value is 0.d1d2d3… × 10^(exponent + 1): the point goes after `point` digits.
  const long point = static_cast<long>(exponent) + 1;
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    // 0.00015 is 1.5e-04: digits 15, point -3, so three zeros come before the digits.
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // 100 is 1e+02: digits 1, point 3, so two zeros are added, giving 100.0.
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
    out += ".0";
  } else {
    // 1234.5 is 1.2345e+03: digits 12345, point 4, so the split falls after 1234.
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace morvel::py
