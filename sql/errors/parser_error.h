// ParserError: the parser bridge's failure for SQL text that does not parse. The embedded API
// turns it into the coded SQL error; positions are the parser's line and column.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/error_variant.h"

namespace morvel::sql {

struct SourcePosition {
  uint64_t line = 0;
  uint64_t column = 0;
};

// Kinds of ParserError, in variant order (index() is the position).
struct ParserErrorKinds {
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
};

}  // namespace morvel::sql
// Copy, move and destruction are compiled once, in sql_layer_errors.cpp (see
// common/error_variant.h).
extern template class morvel::ErrorVariant<morvel::sql::ParserErrorKinds>;
namespace morvel::sql {

class ParserError : public ErrorVariant<ParserErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;
};

}  // namespace morvel::sql
