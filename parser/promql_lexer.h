#pragma once
// PromQL side of the library: its syntax tree, tokens, lexer and error. Nothing here is shared
// with the SQL side but the arena and the MessagePack primitives. Nodes live in the call's
// arena, so a tree of any shape is released without recursion.

#include <cstdint>
#include <string>
#include <string_view>

#include "parser/arena.h"
#include "parser/errors.h"

namespace morvel::parser {

/// A failed PromQL parse; the message carries line, column, offset and the text near it.
class PromQlParseError : public ReportedError {
  using ReportedError::ReportedError;
};

struct PromQlPosition {
  int64_t line = 1;
  int64_t column = 1;
  int64_t offset = 0;
};

/// `start` at the first byte of the first token; `end` just after the last byte (exclusive).
struct PromQlSpan {
  PromQlPosition start;
  PromQlPosition end;
};

inline PromQlSpan mergeSpan(const PromQlSpan& a, const PromQlSpan& b) { return {a.start, b.end}; }

enum PromQlTokenKind : uint8_t {
  ptkIdent,
  ptkNumber,
  ptkDuration,
  ptkString,
  ptkOffset,
  ptkBy,
  ptkWithout,
  ptkLBrace,
  ptkRBrace,
  ptkLBracket,
  ptkRBracket,
  ptkLParen,
  ptkRParen,
  ptkComma,
  ptkEq,
  ptkNeq,
  ptkRegexMatch,
  ptkRegexNoMatch,
  ptkPlus,
  ptkMinus,
  ptkMul,
  ptkDiv,
  ptkMod,
  ptkPow,
  ptkEof
};

struct PromQlToken {
  PromQlTokenKind kind = ptkEof;
  std::string_view text;  // source text; decoded content for strings; empty at the end
  PromQlPosition start;
  PromQlPosition end;
};

/// Scanning state over the lexer's own copy of the input (in the arena).
struct PromQlLexer {
  std::string_view input;
  Arena* arena = nullptr;
  int64_t pos = 0;
  int64_t line = 1;
  int64_t column = 1;
};

PromQlLexer initPromQlLexer(std::string_view text, Arena& arena);
/// The next token after white space; raises PromQlParseError on a lexical error.
PromQlToken nextPromQlToken(PromQlLexer& lexer);

/// Raises "PromQL parse error at line L, col C, offset O near 'NEAR': MESSAGE".
[[noreturn]] void promQlFail(const PromQlPosition& at, std::string_view near,
                             std::string_view message);

}  // namespace morvel::parser
