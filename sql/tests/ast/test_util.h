// Test helpers for the syntax-tree decoders: decode one value written in the builder's text
// (msgpack_builder.h) as a given type, after the pre-scan, and get "ok" or the message.
#pragma once

#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "sql/ast/decode.h"
#include "sql/ast/decoders.h"
#include "sql/ast/msgpack_scan.h"
#include "sql/tests/ast/msgpack_builder.h"

namespace morvel::sql::ast::test {

// Decodes `bytes` as one buffered T; checks the decoder ends exactly at the value's end.
template <class T>
std::string decode_bytes_message(const Bytes& bytes, T* out = nullptr) {
  if (auto e = prescan_reply(bytes)) return std::string(msgpack_scan_message(*e));
  T value{};
  auto r = decode_value(WireValue::at(bytes.data()), value);
  if (!r) return r.error().message;
  EXPECT_EQ(*r, bytes.data() + bytes.size()) << "decoder stopped inside the value";
  if (out) *out = std::move(value);
  return "ok";
}

template <class T>
std::string decode_message(std::string_view text) {
  return decode_bytes_message<T>(mp(text));
}

template <class T>
T decode_ok(std::string_view text) {
  T value{};
  EXPECT_EQ(decode_bytes_message<T>(mp(text), &value), "ok") << text;
  return value;
}

// The found text of decode_reply's contract error, or "ok".
inline std::string reply_message(const Bytes& bytes) {
  auto r = decode_reply(bytes);
  if (r) return "ok";
  const auto* e = r.error().get_if<ParserError::UnexpectedToken>();
  if (e == nullptr) return "not a contract error";
  EXPECT_EQ(e->expected, kContractExpected);
  EXPECT_EQ(e->position.line, 0u);
  EXPECT_EQ(e->position.column, 0u);
  return e->found;
}
inline std::string reply_message(std::string_view text) { return reply_message(mp(text)); }

// A span written in the builder's text.
inline constexpr std::string_view kS = "{start: {line: 1, column: 1}, end: {line: 1, column: 9}}";

// Replaces every "S" word (a whole token) in a builder text by kS.
inline std::string with_spans(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool boundary_before = i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]));
    const bool boundary_after =
        i + 1 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 1]));
    if (text[i] == 'S' && boundary_before && boundary_after) {
      out += kS;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace morvel::sql::ast::test
