/*
 * Lays out floating-point values as JSON number text: std::to_chars finds the shortest round-trip
 * digits, and shortest_number_text places the point or the exponent.
 */
#include "sql/values/json/json_number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace morvel::sql {

std::string shortest_number_text(std::string_view scientific, int plain_low, int plain_high) {
  std::string sci(scientific);
  std::string out;
  if (sci[0] == '-') {
    out = "-";
    sci.erase(0, 1);
  }
  // The input must contain an 'e'; atoi reads the signed exponent behind it, so +02 becomes 2.
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp = std::atoi(sci.c_str() + e + 1);
  if (exp >= plain_low && exp <= plain_high) {
    // The three plain layouts: 1.5e-03 gives 0.0015, 1.2e+03 gives 1200.0, 1.2345e+02 gives
    // 123.45.
    if (exp < 0) {
      out += "0." + std::string(size_t(-exp - 1), '0') + digits;
    } else if (size_t(exp) + 1 >= digits.size()) {
      out += digits + std::string(size_t(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, size_t(exp) + 1) + "." + digits.substr(size_t(exp) + 1);
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exp));
  }
  return out;
}

std::string json_double_text(double v) {
  // Negative zero also compares equal to 0, so signbit decides the sign.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return shortest_number_text(std::string_view(buf, size_t(res.ptr - buf)), -5, 15);
}

}  // namespace morvel::sql
