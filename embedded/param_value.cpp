#include "embedded/param_value.h"

#include <charconv>
#include <cstring>

namespace morvel::embedded {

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

std::string param_literal(const ParamValue& p) {
  switch (p.kind) {
    case ParamValue::Kind::Integer: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, p.integer).ptr;
      return std::string(digits, end);
    }
    case ParamValue::Kind::Double:
      return format_float_literal(p.real);
    case ParamValue::Kind::Text:
      return quote_sql_text(p.text);
    case ParamValue::Kind::Literal:
      break;
  }
  return p.text;
}

std::vector<std::string> param_literals(std::span<const ParamValue> params) {
  std::vector<std::string> out;
  out.reserve(params.size());
  for (const ParamValue& p : params) out.push_back(param_literal(p));
  return out;
}

std::vector<ParamValue> literal_params(std::span<const std::string> literals) {
  std::vector<ParamValue> out;
  out.reserve(literals.size());
  for (const std::string& lit : literals) out.push_back(ParamValue::literal(lit));
  return out;
}

}  // namespace morvel::embedded
