// Statement dispatch, EXPLAIN, PRAGMA, transactions and savepoints.

#include "parser/errors.h"
#include "parser/grammar.h"

namespace morvel::parser {

namespace {

// Shared by both ways a statement can fail to start: an unknown identifier and a token with no
// case in the switch.
constexpr std::string_view kNoStatement =
    "expected SQL statement (SHOW, DESCRIBE, EXPLAIN, WITH, SELECT, INSERT, UPDATE, DELETE, "
    "MERGE, COPY, CREATE, DROP, ALTER, TRUNCATE, PRAGMA, BEGIN, START TRANSACTION, SET "
    "TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE)";

// Moves only the end of the span, to the last token consumed. Call it after the final advance of
// the statement and before anything else is read.
void endSpanAtPrevious(Parser& p, SqlNode* node) {
  node->span.endLine = p.previousSpan.endLine;
  node->span.endCol = p.previousSpan.endCol;
}

}  // namespace

// The first token alone picks the statement parser, which still finds that token unconsumed. Input
// after the statement is not examined here beyond one semicolon.
SqlNode* parseStatement(Parser& p) {
  SqlNode* root = nullptr;
  switch (p.current.kind) {
    case tkIdent:
      // Statement words that are not keywords, so that they stay usable as names.
      if (isWord(p, "merge")) {
        root = parseMerge(p);
      } else if (isWord(p, "copy")) {
        root = parseCopy(p);
      } else if (isWord(p, "show")) {
        root = parseShow(p);
      } else if (isWord(p, "describe") || isWord(p, "desc")) {
        root = parseDescribe(p);
      } else if (isWord(p, "truncate")) {
        root = parseTruncate(p);
      } else {
        error(p, kNoStatement);
      }
      break;
    // DESC is a keyword because ORDER BY uses it, so it arrives as its own kind, whereas DESCRIBE
    // arrives as an identifier. Both lead to parseDescribe.
    case tkDesc:
      root = parseDescribe(p);
      break;
    case tkSelect:
    case tkValues:
    case tkWith:
      root = parseQueryStatement(p);
      break;
    case tkExplain:
      root = parseExplain(p);
      break;
    case tkInsert:
      root = parseInsert(p);
      break;
    case tkUpdate:
      root = parseUpdate(p);
      break;
    case tkDelete:
      root = parseDelete(p);
      break;
    case tkCreate:
      root = parseCreate(p);
      break;
    case tkDrop:
      root = parseDrop(p);
      break;
    case tkAlter:
      root = parseAlter(p);
      break;
    case tkPragma:
      root = parsePragma(p);
      break;
    case tkBegin:
    case tkStart:
      root = parseBegin(p);
      break;
    case tkSet:
      root = parseSetTransaction(p);
      break;
    case tkCommit:
      root = parseCommit(p);
      break;
    case tkRollback:
      root = parseRollback(p);
      break;
    case tkSavepoint:
      root = parseSavepoint(p);
      break;
    case tkRelease:
      root = parseRelease(p);
      break;
    default:
      error(p, kNoStatement);
  }
  // The statement's span is already set, so the semicolon is not part of it.
  if (check(p, tkSemicolon)) advance(p);
  return root;
}

// ANALYZE may stand before the parentheses or inside them, but not both: `EXPLAIN ANALYZE
// (ANALYZE)` is a duplicate. The explained statement is parsed by parseStatement and becomes the
// only child.
SqlNode* parseExplain(Parser& p) {
  Token kw = expect(p, tkExplain);
  SqlNode* node = newNode(p.arena, nkExplain, kw.span);
  node->format() = "Text";
  if (isWord(p, "analyze")) {
    advance(p);
    node->analyze = true;
  }
  if (check(p, tkLParen)) {
    advance(p);
    // The format starts out as "Text", so its value cannot tell whether FORMAT was written; this
    // flag can. It also catches `FORMAT TEXT, FORMAT JSON`.
    bool sawFormat = false;
    for (;;) {
      if (isWord(p, "analyze")) {
        if (node->analyze) error(p, "duplicate ANALYZE explain option");
        advance(p);
        node->analyze = true;
      } else if (isWord(p, "format")) {
        if (sawFormat) error(p, "duplicate FORMAT explain option");
        advance(p);
        sawFormat = true;
        if (check(p, tkJson)) {
          advance(p);
          node->format() = "Json";
        } else if (check(p, tkText)) {
          advance(p);
        } else {
          error(p, "expected JSON or TEXT explain format");
        }
      } else {
        error(p, "expected ANALYZE or FORMAT explain option");
      }
      if (!check(p, tkComma)) break;
      advance(p);
    }
    expect(p, tkRParen);
  }
  // A nested EXPLAIN is refused at once, so a long EXPLAIN EXPLAIN ... chain cannot recurse.
  if (check(p, tkExplain)) error(p, "EXPLAIN requires a query, DML, DDL, or PRAGMA statement");
  SqlNode* inner = parseStatement(p);
  // Transaction statements are recognised by node kind after parsing, so a malformed one reports
  // its own syntax error first.
  switch (inner->kind) {
    case nkExplain:
    case nkBegin:
    case nkSetTransaction:
    case nkCommit:
    case nkRollback:
    case nkSavepoint:
    case nkRollbackToSavepoint:
    case nkReleaseSavepoint:
      error(p, "EXPLAIN requires a query, DML, DDL, or PRAGMA statement");
    default:
      break;
  }
  appendChild(p.arena, node, inner);
  // The end is copied from the inner node and not from previousSpan, because the nested
  // parseStatement may already have consumed a semicolon.
  node->span.endLine = inner->span.endLine;
  node->span.endCol = inner->span.endCol;
  return node;
}

SqlNode* parsePragma(Parser& p) {
  Token kw = expect(p, tkPragma);
  SqlNode* node = newNode(p.arena, nkPragma, kw.span);
  Token name = expectName(p, "pragma name");
  appendChild(p.arena, node, newIdentNode(p.arena, name.text, name.span));
  if (check(p, tkEq)) {
    advance(p);
    if (check(p, tkInteger)) {
      Token v = advance(p);
      appendChild(p.arena, node, newIntNode(p.arena, parseIntegerText(v.text), v.span));
    } else if (check(p, tkString)) {
      Token v = advance(p);
      appendChild(p.arena, node, newStringNode(p.arena, v.text, v.span));
    } else {
      error(p, "expected integer or string pragma value");
    }
  }
  return node;
}

namespace {

// Reads a comma-separated list and stores the results on `node`. An empty isolation level or
// access mode means not given, which is also how duplicates are found. For `READ ONLY, ISOLATION
// LEVEL SERIALIZABLE` the first pass sets the access mode, the comma forces a second pass, and
// that sets "Serializable".
void parseTransactionCharacteristics(Parser& p, SqlNode* node, bool required) {
  bool afterComma = false;
  bool readOne = false;
  for (;;) {
    if (isWord(p, "isolation")) {
      if (!node->isolationLevel().empty()) error(p, "duplicate transaction isolation level");
      advance(p);
      expectWord(p, "level");
      if (!check(p, tkIdent)) error(p, "expected transaction isolation level");
      if (isWord(p, "repeatable")) {
        advance(p);
        expectWord(p, "read");
        node->isolationLevel() = "RepeatableRead";
      } else if (isWord(p, "read")) {
        // This READ belongs to the isolation level. It is consumed inside this branch, so it
        // cannot be mistaken for the READ that opens an access mode below.
        advance(p);
        if (isWord(p, "uncommitted")) {
          advance(p);
          node->isolationLevel() = "ReadUncommitted";
        } else if (isWord(p, "committed")) {
          advance(p);
          node->isolationLevel() = "ReadCommitted";
        } else {
          error(p, "expected COMMITTED or UNCOMMITTED after READ");
        }
      } else if (isWord(p, "serializable")) {
        advance(p);
        node->isolationLevel() = "Serializable";
      } else {
        error(p, "expected transaction isolation level");
      }
    } else if (isWord(p, "read")) {
      if (!node->accessMode().empty()) error(p, "duplicate transaction access mode");
      advance(p);
      if (check(p, tkOnly)) {
        advance(p);
        node->setAccessMode(true);
      } else if (isWord(p, "write")) {
        advance(p);
        node->setAccessMode(false);
      } else {
        error(p, "expected ONLY or WRITE after READ");
      }
    } else if (isWord(p, "deferred") || isWord(p, "immediate") || isWord(p, "exclusive")) {
      // Refused by name; otherwise `BEGIN IMMEDIATE` would end the loop quietly and leave the word
      // unread for the caller.
      error(p, "unsupported transaction characteristic");
    } else {
      // Any other token ends the list without being consumed, which is an error only when a comma
      // has promised another entry.
      if (afterComma) error(p, "expected transaction characteristic after comma");
      break;
    }
    readOne = true;
    if (!check(p, tkComma)) break;
    advance(p);
    afterComma = true;
  }
  if (required && !readOne) error(p, "expected transaction characteristic");
}

}  // namespace

// Serves both BEGIN and START, so the keyword is taken with advance. TRANSACTION is optional after
// BEGIN but required after START. The characteristics may be absent, in which case both fields
// stay empty.
SqlNode* parseBegin(Parser& p) {
  Token kw = advance(p);
  SqlNode* node = newNode(p.arena, nkBegin, kw.span);
  if (kw.kind == tkStart) {
    expect(p, tkTransaction);
  } else if (check(p, tkTransaction)) {
    advance(p);
  }
  parseTransactionCharacteristics(p, node, false);
  endSpanAtPrevious(p, node);
  return node;
}

// SET is accepted only as SET TRANSACTION, and `required` is true because the statement would say
// nothing without a characteristic.
SqlNode* parseSetTransaction(Parser& p) {
  Token kw = expect(p, tkSet);
  expect(p, tkTransaction);
  SqlNode* node = newNode(p.arena, nkSetTransaction, kw.span);
  parseTransactionCharacteristics(p, node, true);
  endSpanAtPrevious(p, node);
  return node;
}

SqlNode* parseCommit(Parser& p) {
  Token kw = expect(p, tkCommit);
  SqlNode* node = newNode(p.arena, nkCommit, kw.span);
  if (check(p, tkTransaction)) {
    advance(p);
    // Needed just in this branch: for a bare COMMIT the keyword's span is already the whole
    // statement.
    endSpanAtPrevious(p, node);
  }
  return node;
}

// Yields one of two kinds: nkRollback for the whole transaction, or nkRollbackToSavepoint with the
// name as its child when TO follows. TRANSACTION may be written before TO in either case.
SqlNode* parseRollback(Parser& p) {
  Token kw = expect(p, tkRollback);
  if (check(p, tkTransaction)) advance(p);
  if (check(p, tkTo)) {
    advance(p);
    // SAVEPOINT is taken as the optional keyword whenever it appears, although it may also serve
    // as a name. A savepoint called `savepoint` therefore needs the word twice: `ROLLBACK TO
    // SAVEPOINT savepoint`.
    if (check(p, tkSavepoint)) advance(p);
    Token name = expectName(p, "savepoint name");
    SqlNode* node = newNode(p.arena, nkRollbackToSavepoint, spanFromTo(kw.span, name.span));
    appendChild(p.arena, node, newIdentNode(p.arena, name.text, name.span));
    return node;
  }
  SqlNode* node = newNode(p.arena, nkRollback, kw.span);
  endSpanAtPrevious(p, node);
  return node;
}

// The name is required, and the span runs from the keyword to the name, so no later adjustment of
// its end is needed.
SqlNode* parseSavepoint(Parser& p) {
  Token kw = expect(p, tkSavepoint);
  Token name = expectName(p, "savepoint name");
  SqlNode* node = newNode(p.arena, nkSavepoint, spanFromTo(kw.span, name.span));
  appendChild(p.arena, node, newIdentNode(p.arena, name.text, name.span));
  return node;
}

SqlNode* parseRelease(Parser& p) {
  Token kw = expect(p, tkRelease);
  // As in parseRollback, the optional keyword wins over a savepoint of the same name. `RELEASE s`
  // and `RELEASE SAVEPOINT s` build the same kind of node and differ only in their spans.
  if (check(p, tkSavepoint)) advance(p);
  Token name = expectName(p, "savepoint name");
  SqlNode* node = newNode(p.arena, nkReleaseSavepoint, spanFromTo(kw.span, name.span));
  appendChild(p.arena, node, newIdentNode(p.arena, name.text, name.span));
  return node;
}

}  // namespace morvel::parser
