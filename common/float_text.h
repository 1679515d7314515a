// The shortest round-trip text of a floating-point value laid out positionally (never with an
// exponent), shared by SQL's CAST to text and the literals bound parameters are written as.
#pragma once

#include <string>
#include <string_view>

namespace morvel {

// `scientific`, the text std::to_chars writes in std::chars_format::scientific ([-]d[.ddd]e±xx),
// rewritten with the same digits and no exponent: leading "0." and zeros for a negative
// exponent, trailing zeros for one past the digits (no point then), the point inside them
// otherwise. "-" stays in front.
std::string positional_from_scientific(std::string_view scientific);

}  // namespace morvel
