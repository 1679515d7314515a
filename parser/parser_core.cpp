#include "parser/parser_core.h"

#include "parser/errors.h"
#include "parser/grammar.h"

namespace morvel::parser {

Parser::Parser(std::string_view text, Arena& a) : arena(a), lexer(initLexer(text, a)) {
  current = nextToken(lexer);
}

bool equalsFolded(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(text[i]);
    unsigned char b = static_cast<unsigned char>(word[i]);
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

void error(const Parser& p, std::string_view msg) {
  std::string text = "Parse error at line ";
  text += std::to_string(p.current.span.startLine);
  text += ", col ";
  text += std::to_string(p.current.span.startCol);
  text += ": ";
  text += msg;
  text += " (got ";
  text += tokenKindName(p.current.kind);
  text += " '";
  text += p.current.text;
  text += "')";
  throw ParseError(std::move(text));
}

Token expect(Parser& p, TokenKind kind) {
  if (p.current.kind != kind) error(p, std::string("expected ") + std::string(tokenKindName(kind)));
  return advance(p);
}

void expectWord(Parser& p, std::string_view word) {
  if (!isWord(p, word)) error(p, "expected " + std::string(word));
  advance(p);
}

bool isNameToken(TokenKind k) {
  switch (k) {
    case tkIdent:
    case tkBegin:
    case tkStart:
    case tkTransaction:
    case tkCommit:
    case tkRollback:
    case tkSavepoint:
    case tkRelease:
    case tkFetch:
    case tkNext:
    case tkTies:
    case tkOnly:
    case tkRow:
      return true;
    default:
      return false;
  }
}

bool isColumnNameToken(TokenKind k) {
  return isNameToken(k) || k == tkFirst || k == tkLast || k == tkTime;
}

bool isAliasToken(TokenKind k) { return k != tkFetch && isNameToken(k); }

Token expectName(Parser& p, std::string_view what) {
  if (!isNameToken(p.current.kind)) error(p, "expected " + std::string(what));
  return advance(p);
}

Token expectColumnName(Parser& p, std::string_view what) {
  if (!isColumnNameToken(p.current.kind)) error(p, "expected " + std::string(what));
  return advance(p);
}

void treeTooDeep() {
  throw ParseError("SQL statement too deeply nested: syntax tree depth exceeds " +
                   std::to_string(kMaxTreeHeight));
}

void enterNesting(Parser& p) {
  if (p.depth >= kMaxNesting)
    throw ParseError("maximum SQL syntactic nesting depth of 128 exceeded");
  ++p.depth;
}

NodeList parseSqlStatements(std::string_view text, Arena& arena) {
  Parser p(text, arena);
  NodeList statements;
  while (check(p, tkSemicolon)) advance(p);
  while (!check(p, tkEof)) {
    p.paramCount = 0;
    size_t nodesBefore = arena.nodeCount;
    SqlNode* root = parseStatement(p);
    // A tree of at most kMaxTreeHeight nodes cannot be taller than the bound.
    if (arena.nodeCount - nodesBefore > kMaxTreeHeight && treeHeight(root) > kMaxTreeHeight)
      treeTooDeep();
    propagateSpans(root, root);
    statements.push(arena, root);
    while (check(p, tkSemicolon)) advance(p);
  }
  return statements;
}

}  // namespace morvel::parser
