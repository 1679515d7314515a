// Test helper: MessagePack bytes from a compact text, so that test tables can spell replies
// with every encoding width. Syntax: {k: v, ...} maps, [a, b] arrays, "text" (str), nil, true,
// false, plain integers in the smallest encoding (fixint, uint8..64, int8..64), typed scalars
// u8:5 u16:5 u32:5 u64:5 i8:-1 i16:.. i32:.. i64:.. f32:1.5 f64:1.5, bin"abc" or bin[1, 2],
// ext (a fixext1), and raw bytes x"c1 00". Keys may be bare words: {variant: "Commit"}.
#pragma once

#include <string_view>

#include "common/bytes.h"

namespace morvel::sql::ast::test {

// Throws std::invalid_argument on malformed text.
Bytes mp(std::string_view text);

}  // namespace morvel::sql::ast::test
