#pragma once
// Core of the recursive-descent SQL parser: the Parser state with its one-token cursor and
// re-scanning look-ahead, the expectations every grammar procedure uses, positioned errors and
// the nesting guard. The grammar itself lives in the sql_*_parser.cpp files (grammar.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parser/arena.h"
#include "parser/lexer.h"
#include "parser/sql_node.h"

namespace morvel::parser {

/// Most syntactic levels (parentheses, subqueries, calls, prefix operators...) open at once.
inline constexpr int64_t kMaxNesting = 128;

/// Tallest statement tree accepted. Loops build left-deep chains (a+b+..., a AND b AND ...,
/// a[1][1]..., FROM a, b, ...) that the nesting guard does not see; every later walk is
/// recursive, so taller trees are refused before any walk.
inline constexpr size_t kMaxTreeHeight = 1000;

/// Raises the tree-height error; loops that build left-deep chains call it as soon as a chain
/// alone exceeds kMaxTreeHeight, before the tree grows further.
[[noreturn]] void treeTooDeep();

/// Counts one more link of a loop-built chain.
inline void countChainLink(size_t& links) {
  if (++links > kMaxTreeHeight) treeTooDeep();
}

/// State of one parse; belongs to one call on one thread.
struct Parser {
  Lexer lexer;
  // Aligned, so that its span, copied as one 16-byte unit, never spans two cache lines.
  alignas(16) Token current;
  SqlSpan previousSpan;  // of the token before current
  Arena& arena;
  int64_t depth = 0;
  int64_t paramCount = 0;

  Parser(std::string_view text, Arena& a);
};

/// Returns the current token and moves to the next.
inline Token advance(Parser& p) {
  Token taken = p.current;  // no copy where the caller drops it
  p.previousSpan = p.current.span;
  scanToken(p.lexer, p.current);
  return taken;
}
inline bool check(const Parser& p, TokenKind kind) { return p.current.kind == kind; }
/// ASCII case-folded equality of two texts.
bool equalsFolded(std::string_view text, std::string_view word);
/// True when the current token is an identifier spelling `word` (case folded).
inline bool isWord(const Parser& p, std::string_view word) {
  return p.current.kind == tkIdent && equalsFolded(p.current.text, word);
}
/// Kind of the token after the current one / after that one; the cursor does not move.
TokenKind peekKind(const Parser& p);
TokenKind peekKind2(const Parser& p);
/// The token after the current one.
Token peekToken(const Parser& p);

/// Raises the positioned ParseError "Parse error at line L, col C: MSG (got KIND 'TEXT')".
/// At a tkMalformed token MSG names the token's own fault ("unterminated string literal",
/// "unterminated quoted identifier", "invalid number literal") whatever the caller expected.
[[noreturn]] void error(const Parser& p, std::string_view msg);
/// The same message at the start of `at`, naming `kind` and `got` as the token found.
[[noreturn]] void errorAt(const SqlSpan& at, std::string_view msg, TokenKind kind,
                          std::string_view got);

/// Raises "expected " + the kind's name, or + `what`, at the current token.
[[noreturn]] void expectedKind(const Parser& p, TokenKind kind);
[[noreturn]] void expectedWhat(const Parser& p, std::string_view what);

inline Token expect(Parser& p, TokenKind kind) {
  if (p.current.kind != kind) [[unlikely]]
    expectedKind(p, kind);
  return advance(p);
}
void expectWord(Parser& p, std::string_view word);

/// Keywords that may serve as names (with tkIdent).
inline bool isNameToken(TokenKind k) { return tokenHasCategory(k, kcName); }
/// The wider set of expectColumnName: isNameToken plus FIRST, LAST, TIME.
inline bool isColumnNameToken(TokenKind k) { return tokenHasCategory(k, kcColumn); }
/// Implicit aliases: isNameToken without FETCH.
inline bool isAliasToken(TokenKind k) { return tokenHasCategory(k, kcAlias); }
inline Token expectName(Parser& p, std::string_view what) {
  if (!isNameToken(p.current.kind)) [[unlikely]]
    expectedWhat(p, what);
  return advance(p);
}
inline Token expectColumnName(Parser& p, std::string_view what) {
  if (!isColumnNameToken(p.current.kind)) [[unlikely]]
    expectedWhat(p, what);
  return advance(p);
}

/// Nesting guard: the 129th open level raises "maximum SQL syntactic nesting depth of 128
/// exceeded".
[[noreturn]] void nestingTooDeep();
inline void enterNesting(Parser& p) {
  if (p.depth >= kMaxNesting) [[unlikely]]
    nestingTooDeep();
  ++p.depth;
}
inline void leaveNesting(Parser& p) { --p.depth; }

/// RAII form of enterNesting/leaveNesting.
struct NestingScope {
  Parser& p;
  explicit NestingScope(Parser& parser) : p(parser) { enterNesting(p); }
  ~NestingScope() { leaveNesting(p); }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;
};

/// Span from the start of `a` to the end of `b`.
inline SqlSpan spanFromTo(const SqlSpan& a, const SqlSpan& b) {
  return {a.startLine, a.startCol, b.endLine, b.endCol};
}

/// Parses the whole text into statement trees; a node without a position takes its nearest
/// positioned ancestor's span through effectiveSpan. Nodes and the list live in `arena`. Raises
/// ParseError / ValueError / InternalFault.
NodeList parseSqlStatements(std::string_view text, Arena& arena);

}  // namespace morvel::parser
