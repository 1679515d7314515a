/*
 * Turns scientific notation into plain decimal text by moving the point through the existing
 * digits, so no rounding takes place.
 */
#include "common/float_text.h"

#include <charconv>

namespace morvel {

// The input must contain an 'e', which rules out inf and nan.
std::string positional_from_scientific(std::string_view sci) {
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // value = 0.digits × 10^(exp + 1)
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  // "1.5e-03" has point -2 and gives "0.0015"; "1.5e+03" has point 4 and gives "1500"; "1.234e+01"
  // has point 2 and gives "12.34".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace morvel
