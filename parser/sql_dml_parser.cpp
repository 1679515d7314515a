// INSERT, UPDATE and DELETE with ON CONFLICT and RETURNING, and the pieces other statements
// reuse: assignment lists, parenthesised name lists and RETURNING.

#include "parser/grammar.h"

namespace morvel::parser {

// At least one name is required, so a caller whose list is optional must test for the opening
// parenthesis first. Duplicates are kept, and only the text survives, not the positions.
NameList parseParenNameList(Parser& p, std::string_view what) {
  NameList names;
  expect(p, tkLParen);
  names.push(p.arena, expectName(p, what).text);
  while (check(p, tkComma)) {
    advance(p);
    names.push(p.arena, expectName(p, what).text);
  }
  expect(p, tkRParen);
  return names;
}

// SET a = 1, b = a + 2 becomes two opEq nodes with the target column on the left. The first = is
// consumed here; any further one is left to parseExpr as part of the value.
SqlNode* parseAssignmentList(Parser& p) {
  Arena& a = p.arena;
  SqlNode* list = newNode(a, nkExprList);
  for (;;) {
    Token col = expectName(p, "column name");
    expect(p, tkEq);
    SqlNode* value = parseExpr(p);
    appendChild(a, list, newBinaryNode(a, opEq, newIdentNode(a, col.text, col.span), value, {}));
    if (!check(p, tkComma)) return list;
    advance(p);
  }
}

SqlNode* parseReturning(Parser& p) {
  SqlSpan at = p.current.span;
  expectWord(p, "RETURNING");
  SqlNode* clause = newNode(p.arena, nkReturningClause, at);
  parseSelectItems(p, clause);
  return clause;
}

/// WHERE condition as an nkWhereClause without span; the caller checked tkWhere.
SqlNode* parseWhereClause(Parser& p) {
  expect(p, tkWhere);
  SqlNode* where = newNode(p.arena, nkWhereClause);
  appendChild(p.arena, where, parseExpr(p));
  return where;
}

namespace {

// One value of a VALUES row. Most are a lone literal: that is parsed as the primary it is,
// without the descent through every precedence level; anything longer is parsed again as the
// expression it starts (the lexer is a plain value, so going back costs a copy).
SqlNode* parseRowValue(Parser& p) {
  switch (p.current.kind) {
    case tkInteger:
    case tkFloat:
    case tkString:
    case tkNull:
    case tkTrue:
    case tkFalse: {
      // All three fields must be saved and restored together, or the lexer, current token and
      // previous span would disagree. For 1 + 2, parsePrimary takes 1 and stops at the plus, so
      // the state goes back to 1 and parseExpr reads the whole sum. For a plain 1 before a comma
      // the first result stands.
      const Lexer lexer = p.lexer;
      const Token current = p.current;
      const SqlSpan previous = p.previousSpan;
      SqlNode* value = parsePrimary(p);
      if (check(p, tkComma) || check(p, tkRParen)) return value;
      p.lexer = lexer;
      p.current = current;
      p.previousSpan = previous;
      break;
    }
    default:
      break;
  }
  return parseExpr(p);
}

// The target is a column list, a constraint name or absent, and goes into the extra data. DO
// NOTHING leaves the node without children; DO UPDATE adds the assignment list and, if written, a
// WHERE clause.
SqlNode* parseOnConflict(Parser& p) {
  Arena& a = p.arena;
  Token on = expect(p, tkOn);
  expectWord(p, "CONFLICT");
  SqlNode* node = newNode(a, nkOnConflict, on.span);
  SqlNodeExtra& ext = node->mutableExt(a);
  if (check(p, tkLParen)) {
    ext.columns = parseParenNameList(p, "conflict target column");
  } else if (check(p, tkOn)) {
    advance(p);
    expect(p, tkConstraint);
    ext.constraintName = expectName(p, "conflict constraint name").text;
  }
  expectWord(p, "DO");
  if (isWord(p, "nothing")) {
    advance(p);
    ext.action = "NOTHING";
    return node;
  }
  if (!check(p, tkUpdate)) error(p, "expected NOTHING or UPDATE after ON CONFLICT DO");
  advance(p);
  ext.action = "UPDATE";
  expect(p, tkSet);
  appendChild(a, node, parseAssignmentList(p));
  if (check(p, tkWhere)) appendChild(a, node, parseWhereClause(p));
  return node;
}

Token expectTableName(Parser& p) { return expectName(p, "table name"); }

}  // namespace

// The column list is a child only when written, so readers must tell the children apart by kind.
// Each VALUES row is its own nkExprList; row lengths are not compared with each other or with the
// column list here.
SqlNode* parseInsert(Parser& p) {
  Arena& a = p.arena;
  Token kw = expect(p, tkInsert);
  expect(p, tkInto);
  SqlNode* node = newNode(a, nkInsert, kw.span);
  Token table = expectTableName(p);
  appendChild(a, node, newIdentNode(a, table.text, table.span));
  if (check(p, tkLParen)) {
    advance(p);
    SqlNode* cols = newNode(a, nkColumnList);
    for (;;) {
      appendChild(a, cols, newIdentNode(a, expectName(p, "column name").text, {}));
      if (!check(p, tkComma)) break;
      advance(p);
    }
    expect(p, tkRParen);
    appendChild(a, node, cols);
  }
  if (check(p, tkSelect) || check(p, tkWith)) {
    NestingScope scope(p);
    appendChild(a, node, check(p, tkWith) ? parseWithQuery(p) : parseQuery(p));
  } else {
    expect(p, tkValues);
    for (;;) {
      expect(p, tkLParen);
      SqlNode* row = newNode(a, nkExprList);
      appendChild(a, row, parseRowValue(p));
      while (check(p, tkComma)) {
        advance(p);
        appendChild(a, row, parseRowValue(p));
      }
      expect(p, tkRParen);
      appendChild(a, node, row);
      if (!check(p, tkComma)) break;
      advance(p);
    }
  }
  // ON is taken only when CONFLICT follows; otherwise it stays unread for the caller.
  if (check(p, tkOn) && peekIsIdent(p, "conflict")) appendChild(a, node, parseOnConflict(p));
  if (isWord(p, "returning")) appendChild(a, node, parseReturning(p));
  return node;
}

// Clauses are tried once in a fixed order: SET, FROM, WHERE, RETURNING. One written out of order
// is left unread for the caller.
SqlNode* parseUpdate(Parser& p) {
  Arena& a = p.arena;
  Token kw = expect(p, tkUpdate);
  SqlNode* node = newNode(a, nkUpdate, kw.span);
  Token table = expectTableName(p);
  appendChild(a, node, newIdentNode(a, table.text, table.span));
  expect(p, tkSet);
  appendChild(a, node, parseAssignmentList(p));
  if (check(p, tkFrom)) {
    advance(p);
    appendChild(a, node, parseFromClause(p));
  }
  if (check(p, tkWhere)) appendChild(a, node, parseWhereClause(p));
  if (isWord(p, "returning")) appendChild(a, node, parseReturning(p));
  return node;
}

SqlNode* parseDelete(Parser& p) {
  Arena& a = p.arena;
  Token kw = expect(p, tkDelete);
  expect(p, tkFrom);
  SqlNode* node = newNode(a, nkDelete, kw.span);
  Token table = expectTableName(p);
  appendChild(a, node, newIdentNode(a, table.text, table.span));
  // USING takes the same table list as the FROM of an UPDATE, so after the keyword both go through
  // parseFromClause and add the same kind of child.
  if (check(p, tkUsing)) {
    advance(p);
    appendChild(a, node, parseFromClause(p));
  }
  if (check(p, tkWhere)) appendChild(a, node, parseWhereClause(p));
  if (isWord(p, "returning")) appendChild(a, node, parseReturning(p));
  return node;
}

}  // namespace morvel::parser
