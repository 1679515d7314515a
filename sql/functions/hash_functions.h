// The hash and encoding family: sha256, md5, simhash, hamming_distance, gen_random_uuid,
// uuidv7, hex, unhex, encode, decode. Digests come from libcrypto; the hex and Base64 codecs,
// simhash and the UUID texts are our own and are exposed for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "sql/functions/function_values.h"

namespace morvel::sql {

// Largest byte or text input of the family (16 MiB; exactly this many bytes is allowed).
inline constexpr size_t kHashInputLimit = 16777216;

// Upper-case hex of every byte, high nibble first.
std::string hex_upper(ByteView bytes);
// Hex digits of either case; errors: "Odd number of digits",
// "Invalid character 'c' at position i" (zero-based byte position).
Result<Bytes, std::string> decode_hex(std::string_view text);

// Standard alphabet with '=' padding to a multiple of four.
std::string encode_base64(ByteView bytes);
// Canonical Base64 only: padded, no white space, zero unused bits in the last symbol. The
// error is the message the decode function reports.
Result<Bytes, std::string> decode_base64(std::string_view text);

// 64-bit similarity hash of the text's ASCII-white-space separated tokens: every distinct
// token's SHA-256 prefix votes +1 or -1 on each bit; bit k is set when its vote is positive.
int64_t simhash(std::string_view text);

// Canonical lower-case hyphenated UUID texts. uuid_v7_text is thread-safe: texts made by one
// process never go back in time and rise within one millisecond.
std::string uuid_v4_text();
std::string uuid_v7_text();

// The family evaluator: `name` is the lower-case SQL name; every failure is an
// InvalidArgument naming it.
FunctionResult evaluate_hash_function(std::string_view name, FunctionArgs args);

}  // namespace morvel::sql
