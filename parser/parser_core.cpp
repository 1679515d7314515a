/*
 * Runs a SQL parse on one current token: the Parser constructor loads the first, and
 * parseSqlStatements hands statement after statement to parseStatement until tkEof. Look-ahead
 * scans on a copy of the lexer, so the cursor stays where it is. The expectation helpers end in
 * errorAt, which builds the message and throws ParseError, so a failed check abandons the whole
 * call and no partial list is returned.
 */
#include "parser/parser_core.h"

#include "parser/errors.h"
#include "parser/grammar.h"

namespace morvel::parser {

// `lexer` is declared before `current` and is therefore ready when the body scans; a new Parser
// already holds its first token.
Parser::Parser(std::string_view text, Arena& a) : lexer(initLexer(text, a)), arena(a) {
  current = nextToken(lexer);
}

bool equalsFolded(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(text[i]);
    unsigned char b = static_cast<unsigned char>(word[i]);
    // Only A to Z are folded; bytes of 0x80 and above must match exactly.
    if (a >= 'A' && a <= 'Z') a += 32;
    if (b >= 'A' && b <= 'Z') b += 32;
    if (a != b) return false;
  }
  return true;
}

TokenKind peekKind(const Parser& p) {
  Lexer copy = p.lexer;
  return nextToken(copy).kind;
}

TokenKind peekKind2(const Parser& p) {
  Lexer copy = p.lexer;
  nextToken(copy);
  return nextToken(copy).kind;
}

Token peekToken(const Parser& p) {
  Lexer copy = p.lexer;
  return nextToken(copy);
}

void errorAt(const SqlSpan& at, std::string_view msg, TokenKind kind, std::string_view got) {
  std::string text = "Parse error at line ";
  text += std::to_string(at.startLine);
  text += ", col ";
  text += std::to_string(at.startCol);
  text += ": ";
  text += msg;
  text += " (got ";
  text += tokenKindName(kind);
  text += " '";
  text += got;
  text += "')";
  throw ParseError(std::move(text));
}

void error(const Parser& p, std::string_view msg) {
  const Token& t = p.current;
  if (t.kind == tkMalformed) [[unlikely]] {
    // Whatever the grammar expected here, the token itself is the fault.
    const char first = t.text.empty() ? 0 : t.text[0];
    // The text shown loses its opening quote: an unclosed 'abc is reported as (got tkString
    // 'abc').
    if (first == '\'') errorAt(t.span, "unterminated string literal", tkString, t.text.substr(1));
    if (first == '"') errorAt(t.span, "unterminated quoted identifier", tkIdent, t.text.substr(1));
    // A dot alone picks the kind shown: 10abc gives tkInteger, 1.5x gives tkFloat.
    errorAt(t.span, "invalid number literal",
            t.text.find('.') == std::string_view::npos ? tkInteger : tkFloat, t.text);
  }
  errorAt(t.span, msg, t.kind, t.text);
}

void expectedKind(const Parser& p, TokenKind kind) {
  error(p, std::string("expected ") + std::string(tokenKindName(kind)));
}

void expectedWhat(const Parser& p, std::string_view what) {
  error(p, "expected " + std::string(what));
}

void expectWord(Parser& p, std::string_view word) {
  if (!isWord(p, word)) error(p, "expected " + std::string(word));
  advance(p);
}

void treeTooDeep() {
  throw ParseError("SQL statement too deeply nested: syntax tree depth exceeds " +
                   std::to_string(kMaxTreeHeight));
}

void nestingTooDeep() { throw ParseError("maximum SQL syntactic nesting depth of 128 exceeded"); }

NodeList parseSqlStatements(std::string_view text, Arena& arena) {
  Parser p(text, arena);
  NodeList statements;
  while (check(p, tkSemicolon)) advance(p);
  while (!check(p, tkEof)) {
    p.paramCount = 0;
    // Statements share the arena, so the size of one is a difference: growth from 300 to 1300
    // nodes is 1000 and skips the treeHeight walk, while growth to 1301 needs it.
    size_t nodesBefore = arena.nodeCount;
    SqlNode* root = parseStatement(p);
    // A tree of at most kMaxTreeHeight nodes cannot be taller than the bound.
    if (arena.nodeCount - nodesBefore > kMaxTreeHeight && treeHeight(root) > kMaxTreeHeight)
      treeTooDeep();
    statements.push(arena, root);
    while (check(p, tkSemicolon)) advance(p);
  }
  return statements;
}

}  // namespace morvel::parser
