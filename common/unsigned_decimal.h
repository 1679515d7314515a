// The unsigned decimal numbers that option values, JSON path positions and tsvector positions
// are written in: one optional leading '+', then ASCII digits only.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace morvel {

// The value of `text`, or none when it is empty, holds anything but the one leading '+' and
// digits (no sign '-', no blanks), or exceeds 2^64 - 1.
inline std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace morvel
