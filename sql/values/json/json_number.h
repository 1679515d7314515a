// The number text the engine writes for binary64 values in JSON and in its tagged texts.
#pragma once

#include <string>
#include <string_view>

namespace morvel::sql {

// Shortest round-trip digits of a finite binary64 value: plain notation with at least one digit
// each side of the point when the leading digit's power of ten lies in -5..15 (1.0, 0.00001,
// 1000000000000000.0), else scientific (1e+16, 2.5e-7).
std::string json_double_text(double v);
// The layout above for any shortest scientific text ("d[.ddd]e±X" as std::to_chars writes it),
// plain when the exponent lies in plain_low..plain_high.
std::string shortest_number_text(std::string_view scientific, int plain_low, int plain_high);

}  // namespace morvel::sql
