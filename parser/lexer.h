#pragma once
// SQL lexer: turns the text of one parse call into tokens on demand. It works on bytes, never
// fails, and keeps 1-based line and byte-column positions. The parser core (parser_core.h)
// copies the Lexer value to look ahead, so a Lexer is a small plain value.

#include <cstdint>
#include <string_view>

#include "parser/arena.h"
#include "parser/sql_node.h"
#include "parser/sql_tokens.h"

namespace morvel::parser {

enum TokenKind : uint8_t {
#define MORVEL_TOKEN_KIND(name, ...) tk##name,
#define MORVEL_NO_KIND(name, word)
  MORVEL_SQL_TOKENS(MORVEL_TOKEN_KIND, MORVEL_TOKEN_KIND, MORVEL_NO_KIND)
#undef MORVEL_TOKEN_KIND
#undef MORVEL_NO_KIND
      tkKindCount
};
static_assert(tkKindCount == 160);

/// A token the lexer could not complete: quoted text whose closing quote never comes, or a
/// number with word bytes glued to it (0x42F, 10abc, 1_000). Its text is the whole run as
/// written, the opening quote included. No grammar rule accepts it, so the parse stops at it,
/// and error() names what is wrong (see malformedTokenMessage).
inline constexpr TokenKind tkMalformed = tkNotKw;

/// Category flags of each kind (sql_tokens.h).
inline constexpr uint8_t kTokenCategories[tkKindCount] = {
#define MORVEL_TOKEN_CATEGORY(name, category) category,
#define MORVEL_KEYWORD_CATEGORY(name, word, category) category,
#define MORVEL_NO_CATEGORY(name, word)
    MORVEL_SQL_TOKENS(MORVEL_TOKEN_CATEGORY, MORVEL_KEYWORD_CATEGORY, MORVEL_NO_CATEGORY)
#undef MORVEL_TOKEN_CATEGORY
#undef MORVEL_KEYWORD_CATEGORY
#undef MORVEL_NO_CATEGORY
};
inline bool tokenHasCategory(TokenKind k, uint8_t category) {
  return kTokenCategories[k] & category;
}

/// The member's name ("tkIdent" ... "tkEof"); "" outside the enumeration.
std::string_view tokenKindName(int kind);

/// One token. `text` views the input, or the arena for a quoted text with doubled quotes.
/// The span comes first: the lexer stores it as one 16-byte unit and token copies move it as
/// one, so a copy read back at once is forwarded from the store instead of waiting for it.
struct Token {
  SqlSpan span;
  std::string_view text;
  TokenKind kind = tkEof;
};

/// Scanning state over one input; the arena must outlive it. `input` is the lexer's own copy,
/// followed in the arena by kInputPadding zero bytes, so scanning may look a few bytes ahead
/// without bounds checks. A plain value: the parser copies it to look ahead.
struct Lexer {
  std::string_view input;
  Arena* arena = nullptr;
  const char* next = nullptr;       // the next unread byte
  const char* lineStart = nullptr;  // where its line starts: its column is next - lineStart + 1
  int32_t line = 1;                 // its line
};

/// Zero bytes that follow a lexer's copy of its input.
inline constexpr size_t kInputPadding = 16;

/// A lexer at the start of a copy of `text` made in `arena`.
Lexer initLexer(std::string_view text, Arena& arena);

/// The next token; after the last one, tkEof for ever.
Token nextToken(Lexer& lexer);
/// nextToken into `out` (every field is set), without a temporary.
void scanToken(Lexer& lexer, Token& out);
/// scanToken without its short paths: the general scanner they must agree with (for tests).
void scanTokenLongWay(Lexer& lexer, Token& out);

/// Keyword kind of a word under ASCII case folding, or tkIdent.
TokenKind keywordKind(std::string_view word);

}  // namespace morvel::parser
