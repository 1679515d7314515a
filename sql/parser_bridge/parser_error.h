// ParserError: the parser bridge's failure for SQL text that does not parse. The embedded API
// turns it into the coded SQL error; positions are the parser's line and column.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvel::sql {

struct SourcePosition {
  uint64_t line = 0;
  uint64_t column = 0;
};

class ParserError {
 public:
  struct UnexpectedToken {
    SourcePosition position;
    std::string expected;
    std::string found;
  };
  struct ExpectedButFound {
    SourcePosition position;
    std::string expected;
    std::string found;
  };
  struct UnterminatedString {
    SourcePosition position;
  };
  struct InvalidNumber {
    SourcePosition position;
    std::string literal;
  };
  struct InvalidVector {
    SourcePosition position;
  };
  struct RecursionLimit {
    uint64_t depth = 0;
  };
  struct InternalDefect {
    std::string detail;
  };

  using Variant = std::variant<UnexpectedToken, ExpectedButFound, UnterminatedString, InvalidNumber,
                               InvalidVector, RecursionLimit, InternalDefect>;

  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, ParserError>) &&
      std::is_constructible_v<Variant, V&&> ParserError(V&& v) : v_(std::forward<V>(v)) {}

  size_t index() const { return v_.index(); }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

}  // namespace morvel::sql
