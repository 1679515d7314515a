#pragma once
// Test helper: decodes a MessagePack reply into a compact readable text, for example
// [{kind: {variant: "Commit"}, span: {...}}]. With spans off, every entry whose key is "span"
// is left out, which keeps expected trees short. Throws std::runtime_error on malformed input.

#include <cstdint>
#include <string>
#include <string_view>

namespace morvel::parser::test {

std::string msgpackToText(std::string_view bytes, bool withSpans = true);

/// Hex of bytes, lower case, no separators.
std::string toHex(std::string_view bytes);

}  // namespace morvel::parser::test
