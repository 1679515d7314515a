// CREATE TABLE / INDEX / VIEW / SEQUENCE / CONTINUOUS AGGREGATE, DROP, ALTER and TRUNCATE, with
// column definitions, constraints, WITH options and sequence options.

#include <string>

#include "parser/grammar.h"

namespace morvel::parser {

namespace {

// Markers are identifier children with an empty span, appended before the object's name, so the
// name's index shifts: CREATE TABLE t has t at child 0, CREATE TEMP TABLE IF NOT EXISTS t has it
// at child 2.
SqlNode* markerNode(Parser& p, std::string_view text) { return newIdentNode(p.arena, text, {}); }

SqlNode* nameNode(Parser& p, std::string_view what) {
  Token t = expectName(p, what);
  return newIdentNode(p.arena, t.text, t.span);
}

// IF NOT EXISTS: appends the marker and sets the flag.
void parseIfNotExists(Parser& p, SqlNode* node) {
  if (!check(p, tkIf)) return;
  advance(p);
  expect(p, tkNot);
  expect(p, tkExists);
  node->ifNotExists = true;
  appendChild(p.arena, node, markerNode(p, "IF NOT EXISTS"));
}

// Call this before appending the name, so that the marker comes first. Without IF nothing is
// consumed; once IF is consumed, EXISTS is mandatory.
void parseIfExists(Parser& p, SqlNode* node) {
  if (!check(p, tkIf)) return;
  advance(p);
  expect(p, tkExists);
  node->ifExists = true;
  appendChild(p.arena, node, markerNode(p, "IF EXISTS"));
}

// Shared by column and table constraints. The keyword is stored both in ext.keyword and as the
// first child, so an expression appended later, as for DEFAULT, lands at index 1. An empty name
// means no CONSTRAINT name was written.
SqlNode* newConstraintNode(Parser& p, std::string_view keyword, std::string_view name,
                           SqlSpan span) {
  SqlNode* c = newNode(p.arena, nkConstraint, span);
  SqlNodeExtra& ext = c->mutableExt(p.arena);
  ext.keyword = keyword;
  ext.constraintName = name;
  appendChild(p.arena, c, newIdentNode(p.arena, keyword, span));
  return c;
}

// Returns one fixed upper-case spelling per action. Nothing is returned after the final error
// call, so this function relies on error not returning; other branches in this parser do the same.
std::string_view parseReferentialAction(Parser& p) {
  if (isWord(p, "cascade")) {
    advance(p);
    return "CASCADE";
  }
  if (check(p, tkSet)) {
    advance(p);
    expect(p, tkNull);
    return "SET NULL";
  }
  if (isWord(p, "restrict")) {
    advance(p);
    return "RESTRICT";
  }
  if (isWord(p, "no")) {
    advance(p);
    expectWord(p, "ACTION");
    return "NO ACTION";
  }
  error(p, "expected NO ACTION, RESTRICT, CASCADE, or SET NULL");
}

// The caller has consumed REFERENCES. The loop takes ON, DEFERRABLE and INITIALLY parts in any
// order and leaves the first token that fits none of them to the caller; a repeated ON DELETE
// overwrites the earlier one. REFERENCES t (id) ON DELETE SET NULL gives refTable t, refColumns id
// and onDelete SET NULL.
void parseReferencesClause(Parser& p, SqlNode* c) {
  SqlNodeExtra& ext = c->mutableExt(p.arena);
  ext.refTable = expectName(p, "referenced table").text;
  if (check(p, tkLParen)) ext.refColumns = parseParenNameList(p, "referenced column");
  for (;;) {
    if (check(p, tkOn)) {
      advance(p);
      if (check(p, tkDelete)) {
        advance(p);
        ext.onDelete = parseReferentialAction(p);
      } else if (check(p, tkUpdate)) {
        advance(p);
        ext.onUpdate = parseReferentialAction(p);
      } else {
        error(p, "expected DELETE or UPDATE after ON");
      }
    } else if (isWord(p, "deferrable")) {
      advance(p);
      ext.deferrable = true;
    } else if (isWord(p, "initially")) {
      advance(p);
      if (isWord(p, "deferred")) {
        advance(p);
        // Either INITIALLY form implies deferrable, even when DEFERRABLE itself was not written.
        ext.deferrable = true;
        ext.initiallyDeferred = true;
      } else if (isWord(p, "immediate")) {
        advance(p);
        ext.deferrable = true;
      } else {
        error(p, "expected DEFERRED or IMMEDIATE after INITIALLY");
      }
    } else {
      return;
    }
  }
}

// CHECK ( expr ) into the constraint's predicate; the caller consumed CHECK.
void parseCheckPredicate(Parser& p, SqlNode* c) {
  expect(p, tkLParen);
  SqlNode* e = parseExpr(p);
  // The expression goes into the extra data instead of through appendChild, so it has to be
  // adopted explicitly. parseColumnDef does the same for the column type and constraints.
  c->mutableExt(p.arena).predicate = e;
  SqlNode::adopt(c, e);
  expect(p, tkRParen);
}

// Lookahead that consumes nothing. A kind added here also needs a case in parseTableConstraint, or
// it would be parsed as CHECK.
bool startsTableConstraint(const Parser& p) {
  return check(p, tkPrimary) || check(p, tkUnique) || check(p, tkForeign) || check(p, tkCheck);
}

// Requires startsTableConstraint to hold: the first token is consumed unchecked and the default
// case takes any unlisted kind for CHECK. The node's span covers just that first keyword.
SqlNode* parseTableConstraint(Parser& p, std::string_view name) {
  Token kw = advance(p);
  SqlNode* c = nullptr;
  switch (kw.kind) {
    case tkPrimary:
      expect(p, tkKey);
      c = newConstraintNode(p, "PRIMARY KEY", name, kw.span);
      c->mutableExt(p.arena).columns = parseParenNameList(p, "constraint column");
      break;
    case tkUnique:
      c = newConstraintNode(p, "UNIQUE", name, kw.span);
      c->mutableExt(p.arena).columns = parseParenNameList(p, "constraint column");
      break;
    case tkForeign:
      expect(p, tkKey);
      c = newConstraintNode(p, "FOREIGN KEY", name, kw.span);
      c->mutableExt(p.arena).columns = parseParenNameList(p, "foreign key column");
      expect(p, tkReferences);
      parseReferencesClause(p, c);
      break;
    default:  // tkCheck
      c = newConstraintNode(p, "CHECK", name, kw.span);
      parseCheckPredicate(p, c);
      break;
  }
  return c;
}

// Words such as hnsw or cosine have token kinds of their own and do not arrive as tkIdent, so a
// keyword that should stay usable as an option value must be listed here. Signs are not listed: a
// value is one unsigned token.
bool isOptionValueToken(TokenKind k) {
  switch (k) {
    case tkIdent:
    case tkString:
    case tkInteger:
    case tkFloat:
    case tkInner:
    case tkText:
    case tkBoolean:
    case tkBool:
    case tkHnsw:
    case tkBtree:
    case tkCosine:
    case tkL2:
      return true;
    default:
      return false;
  }
}

Token expectOptionValue(Parser& p) {
  if (!isOptionValueToken(p.current.kind)) error(p, "expected option value");
  return advance(p);
}

// Returns text, not a number, and checks no range. The sign is a separate token: +5 becomes 5,
// while -5 has to be joined into a new string and copied to the arena, because the temporary dies
// on return.
std::string_view parseSequenceInteger(Parser& p) {
  bool minus = false;
  if (check(p, tkMinus)) {
    advance(p);
    minus = true;
  } else if (check(p, tkPlus)) {
    advance(p);
  }
  if (!check(p, tkInteger)) error(p, "expected sequence integer");
  Token t = advance(p);
  if (!minus) return t.text;
  return p.arena.copy("-" + std::string(t.text));
}

std::string_view optionText(Parser& p, std::string_view key, std::string_view value) {
  return p.arena.copy(std::string(key) + std::string(value));
}

}  // namespace

// Builds a flat list of strings in written order, repeats included. It stops without consuming at
// the first token that opens no option, so an empty list is valid and the caller must check what
// follows. START WITH 10 INCREMENT BY -2 NO CYCLE yields START=10, INCREMENT=-2 and NO CYCLE.
NameList parseSequenceOptions(Parser& p) {
  NameList out;
  Arena& a = p.arena;
  for (;;) {
    if (check(p, tkStart) || isWord(p, "start")) {
      advance(p);
      if (check(p, tkWith)) advance(p);
      out.push(a, optionText(p, "START=", parseSequenceInteger(p)));
    } else if (isWord(p, "increment")) {
      advance(p);
      if (check(p, tkBy)) advance(p);
      out.push(a, optionText(p, "INCREMENT=", parseSequenceInteger(p)));
    } else if (isWord(p, "minvalue")) {
      advance(p);
      out.push(a, optionText(p, "MINVALUE=", parseSequenceInteger(p)));
    } else if (isWord(p, "maxvalue")) {
      advance(p);
      out.push(a, optionText(p, "MAXVALUE=", parseSequenceInteger(p)));
    } else if (isWord(p, "cache")) {
      advance(p);
      out.push(a, optionText(p, "CACHE=", parseSequenceInteger(p)));
    } else if (isWord(p, "cycle")) {
      advance(p);
      out.push(a, "CYCLE");
    } else if (isWord(p, "no")) {
      advance(p);
      if (isWord(p, "cycle")) {
        out.push(a, "NO CYCLE");
      } else if (isWord(p, "minvalue")) {
        out.push(a, "NO MINVALUE");
      } else if (isWord(p, "maxvalue")) {
        out.push(a, "NO MAXVALUE");
      } else {
        error(p, "expected CYCLE, MINVALUE, or MAXVALUE after NO");
      }
      // Consumes the word after NO for all three branches above, which only tested it.
      advance(p);
    } else if (isWord(p, "restart")) {
      advance(p);
      if (check(p, tkWith)) advance(p);
      // The number is optional here, so it must be looked for first: parseSequenceInteger raises
      // an error when there is none. RESTART WITH 5 gives RESTART=5, a plain RESTART the bare
      // word.
      if (check(p, tkPlus) || check(p, tkMinus) || check(p, tkInteger)) {
        out.push(a, optionText(p, "RESTART=", parseSequenceInteger(p)));
      } else {
        out.push(a, "RESTART");
      }
    } else if (isWord(p, "owned")) {
      advance(p);
      expect(p, tkBy);
      // NONE is tested before a table name is tried. Otherwise both parts are required: OWNED BY
      // t.id is stored as OWNED BY=t.id.
      if (isWord(p, "none")) {
        advance(p);
        out.push(a, "OWNED BY NONE");
      } else {
        std::string_view table = expectName(p, "sequence owner table").text;
        expect(p, tkDot);
        std::string_view column = expectName(p, "sequence owner column").text;
        out.push(a, p.arena.copy("OWNED BY=" + std::string(table) + "." + std::string(column)));
      }
    } else {
      return out;
    }
  }
}

// Needs at least one pair, since a key is read before any comma or closing parenthesis is looked
// for; a trailing comma therefore also leads to a key being expected. The value's token kind is
// not kept: an integer 16 becomes a string node with the text 16.
SqlNode* parseWithOptions(Parser& p) {
  Arena& a = p.arena;
  SqlNode* node = newNode(a, nkWithOptions);
  expect(p, tkWith);
  expect(p, tkLParen);
  for (;;) {
    Token key = expectName(p, "option key");
    expect(p, tkEq);
    Token value = expectOptionValue(p);
    SqlNode* opt = newNode(a, nkIndexOption, key.span);
    appendChild(a, opt, newIdentNode(a, key.text, key.span));
    appendChild(a, opt, newStringNode(a, value.text, value.span));
    appendChild(a, node, opt);
    if (!check(p, tkComma)) break;
    advance(p);
  }
  expect(p, tkRParen);
  return node;
}

// Takes constraints in any order and ends at the first token that starts none, leaving it to the
// caller. ALTER TABLE ADD also calls this, so it must not assume an enclosing parenthesis. For a
// INT CONSTRAINT k NOT NULL DEFAULT 0 the column gets two constraints: NOT NULL named k, and an
// unnamed DEFAULT whose second child is 0.
SqlNode* parseColumnDef(Parser& p) {
  Arena& a = p.arena;
  Token name = expectName(p, "column name");
  SqlNode* type = parseTypeName(p);
  SqlNode* col = newNode(a, nkColumnDef, name.span);
  col->colName() = name.text;
  col->colType() = type;
  SqlNode::adopt(col, type);
  for (;;) {
    // Declared inside the loop so that a name applies to one constraint and does not leak into the
    // next.
    std::string_view pending;
    if (check(p, tkConstraint)) {
      advance(p);
      pending = expectName(p, "constraint name").text;
    }
    // Taken after the optional CONSTRAINT name, so the node's span points at the constraint's own
    // keyword.
    SqlSpan at = p.current.span;
    SqlNode* c = nullptr;
    if (check(p, tkPrimary)) {
      advance(p);
      expect(p, tkKey);
      c = newConstraintNode(p, "PRIMARY KEY", pending, at);
    } else if (check(p, tkNot)) {
      advance(p);
      expect(p, tkNull);
      c = newConstraintNode(p, "NOT NULL", pending, at);
    } else if (check(p, tkUnique)) {
      advance(p);
      c = newConstraintNode(p, "UNIQUE", pending, at);
    } else if (check(p, tkDefault)) {
      advance(p);
      c = newConstraintNode(p, "DEFAULT", pending, at);
      appendChild(a, c, parseExpr(p));
    } else if (check(p, tkCheck)) {
      advance(p);
      c = newConstraintNode(p, "CHECK", pending, at);
      parseCheckPredicate(p, c);
    } else if (check(p, tkReferences)) {
      advance(p);
      c = newConstraintNode(p, "REFERENCES", pending, at);
      parseReferencesClause(p, c);
    } else if (isWord(p, "generated")) {
      advance(p);
      // An identity column is stored as a constraint: ext.action tells ALWAYS from BY DEFAULT, and
      // the parenthesised sequence options may be absent. GENERATED ALWAYS AS IDENTITY (START WITH
      // 5) gives action ALWAYS and seqOptions START=5.
      c = newConstraintNode(p, "IDENTITY", pending, at);
      SqlNodeExtra& ext = c->mutableExt(a);
      if (isWord(p, "always")) {
        advance(p);
        ext.action = "ALWAYS";
      } else if (check(p, tkBy)) {
        advance(p);
        expect(p, tkDefault);
        ext.action = "BY DEFAULT";
      } else {
        error(p, "expected ALWAYS or BY DEFAULT after GENERATED");
      }
      expect(p, tkAs);
      expectWord(p, "IDENTITY");
      if (check(p, tkLParen)) {
        advance(p);
        ext.seqOptions = parseSequenceOptions(p);
        expect(p, tkRParen);
      }
    } else {
      // A pending name at this point means CONSTRAINT name was consumed but no constraint
      // followed; returning without the check would silently drop the name.
      if (!pending.empty()) error(p, "expected constraint after CONSTRAINT name");
      return col;
    }
    col->colConstraints().push(a, c);
    SqlNode::adopt(col, c);
  }
}

SqlNode* parseCreateTable(Parser& p, const Token& create, bool temporary) {
  Arena& a = p.arena;
  expect(p, tkTable);
  SqlNode* node = newNode(a, nkCreateTable, create.span);
  if (temporary) {
    node->temporary = true;
    appendChild(a, node, markerNode(p, "TEMPORARY"));
  }
  parseIfNotExists(p, node);
  appendChild(a, node, nameNode(p, "table name"));
  expect(p, tkLParen);
  // The first item is read as a column without a look for table constraints; those are recognised
  // only after a comma.
  appendChild(a, node, parseColumnDef(p));
  while (check(p, tkComma)) {
    advance(p);
    if (startsTableConstraint(p)) {
      appendChild(a, node, parseTableConstraint(p, {}));
    } else if (check(p, tkConstraint)) {
      advance(p);
      std::string_view name = expectName(p, "constraint name").text;
      // This check must come before the call, because parseTableConstraint would treat any other
      // token as CHECK.
      if (!startsTableConstraint(p))
        error(p, "expected PRIMARY KEY, UNIQUE, FOREIGN KEY, or CHECK constraint");
      appendChild(a, node, parseTableConstraint(p, name));
    } else {
      appendChild(a, node, parseColumnDef(p));
    }
  }
  expect(p, tkRParen);
  if (check(p, tkWith)) appendChild(a, node, parseWithOptions(p));
  return node;
}

// Children are the optional marker, index, table and column, then the optional method and options,
// which differ in kind: identifier against nkWithOptions. Exactly one column is accepted; (a, b)
// fails at the closing parenthesis.
SqlNode* parseCreateIndex(Parser& p, const Token& create) {
  Arena& a = p.arena;
  expect(p, tkIndex);
  SqlNode* node = newNode(a, nkCreateIndex, create.span);
  parseIfNotExists(p, node);
  SqlNode* index = nameNode(p, "index name");
  expect(p, tkOn);
  SqlNode* table = nameNode(p, "table name");
  expect(p, tkLParen);
  SqlNode* column = nameNode(p, "index column");
  expect(p, tkRParen);
  appendChild(a, node, index);
  appendChild(a, node, table);
  appendChild(a, node, column);
  if (check(p, tkUsing)) {
    advance(p);
    if (!check(p, tkHnsw) && !check(p, tkBtree) && !check(p, tkFts))
      error(p, "expected HNSW, BTREE, or FTS index method");
    Token m = advance(p);
    appendChild(a, node, newIdentNode(a, m.text, m.span));
  }
  if (check(p, tkWith)) appendChild(a, node, parseWithOptions(p));
  return node;
}

namespace {

// Judges the first FROM clause among the query's direct children. One plain table name passes,
// with or without an alias; two items, an item of another kind such as an aliased subquery, or no
// FROM at all give false.
bool fromIsSingleTable(SqlNode* query) {
  for (SqlNode* c : query->children()) {
    if (!c || c->kind != nkFromClause) continue;
    NodeList& items = c->children();
    if (items.size() != 1 || !items[0]) return false;
    SqlNode* item = items[0];
    if (item->kind == nkIdentifier) return true;
    return item->kind == nkAlias && item->aliasExpr() && item->aliasExpr()->kind == nkIdentifier;
  }
  return false;
}

// Looks at the direct items of the query's own GROUP BY and does not descend into nested queries.
bool hasGroupingSets(SqlNode* query) {
  for (SqlNode* c : query->children()) {
    if (!c || c->kind != nkGroupByClause) continue;
    for (SqlNode* g : c->children())
      if (g && (g->kind == nkRollup || g->kind == nkCube || g->kind == nkGroupingSets)) return true;
  }
  return false;
}

bool isContinuousAggregateOptionName(std::string_view text) {
  return equalsFolded(text, "retention") || equalsFolded(text, "refresh_interval");
}

// Accepts exactly two options in a fixed order, retention and then refresh_interval, so a reader
// can rely on their child positions. The duration text is only checked for being non-empty, not
// for its format. Most branches exist to give a precise message for each way the list can be
// wrong.
SqlNode* parseContinuousAggregateOptions(Parser& p) {
  Arena& a = p.arena;
  Token with = expect(p, tkWith);
  SqlNode* node = newNode(a, nkWithOptions, with.span);
  expect(p, tkLParen);
  static constexpr std::string_view kExpected[] = {"retention", "refresh_interval"};
  for (int i = 0; i < 2; ++i) {
    const std::string e(kExpected[i]);
    if (check(p, tkRParen)) error(p, "missing continuous aggregate option " + e);
    if (!check(p, tkIdent)) error(p, "expected continuous aggregate option " + e);
    std::string_view text = p.current.text;
    if (!isContinuousAggregateOptionName(text))
      error(p, "unknown continuous aggregate option " + std::string(text));
    if (!equalsFolded(text, e)) {
      // The name is known but is not the one expected. In the second round that leaves only
      // retention again, hence a duplicate; in the first round it is refresh_interval out of
      // order.
      if (i == 1) error(p, "duplicate continuous aggregate option " + std::string(text));
      error(p, "expected continuous aggregate option " + e);
    }
    Token name = advance(p);
    expect(p, tkEq);
    if (!check(p, tkString))
      error(p, "continuous aggregate option " + e + " requires a string duration");
    if (p.current.text.empty())
      error(p, "continuous aggregate option " + e + " requires a non-empty duration string");
    Token value = advance(p);
    SqlNode* opt = newNode(a, nkIndexOption, spanFromTo(name.span, value.span));
    appendChild(a, opt, newIdentNode(a, name.text, name.span));
    appendChild(a, opt, newStringNode(a, value.text, value.span));
    appendChild(a, node, opt);
    if (i == 0) {
      if (!check(p, tkComma)) error(p, "missing continuous aggregate option refresh_interval");
      advance(p);
    }
  }
  // Both options are present, so whatever follows a comma is an error. The branches only choose
  // the message, and none falls through to the closing parenthesis.
  if (check(p, tkComma)) {
    advance(p);
    if (check(p, tkRParen)) error(p, "unexpected trailing comma in continuous aggregate options");
    if (check(p, tkIdent)) {
      std::string text(p.current.text);
      if (isContinuousAggregateOptionName(text))
        error(p, "duplicate continuous aggregate option " + text);
      error(p, "unknown continuous aggregate option " + text);
    }
    error(p, "expected continuous aggregate option");
  }
  Token close = expect(p, tkRParen);
  // Extends the span to the closing parenthesis; parseCreateContinuousAggregate ends the whole
  // statement's span where this one ends.
  node->span.endLine = close.span.endLine;
  node->span.endCol = close.span.endCol;
  return node;
}

SqlNode* parseCreateContinuousAggregate(Parser& p, const Token& create) {
  Arena& a = p.arena;
  expectWord(p, "CONTINUOUS");
  expectWord(p, "AGGREGATE");
  Token name = expectName(p, "continuous aggregate name");
  expect(p, tkAs);
  if (!check(p, tkSelect)) error(p, "expected SELECT query after AS");
  SqlNode* query = nullptr;
  {
    // The extra block ends the nesting scope right after the query, before the options are read.
    NestingScope scope(p);
    query = parseQuery(p);
  }
  // Must run directly after parseQuery, while previousSpan still belongs to the query's last
  // token; reading the options would move it on.
  query->span.endLine = p.previousSpan.endLine;
  query->span.endCol = p.previousSpan.endCol;
  if (!fromIsSingleTable(query))
    error(p, "continuous aggregate query requires one source measurement");
  if (hasGroupingSets(query))
    error(p, "continuous aggregate queries do not support GROUPING SETS, ROLLUP, or CUBE");
  if (!check(p, tkWith)) error(p, "expected WITH options after continuous aggregate SELECT");
  SqlNode* options = parseContinuousAggregateOptions(p);
  // The end of the statement is checked here but not consumed, so the semicolon remains for the
  // caller.
  if (!check(p, tkSemicolon) && !check(p, tkEof))
    error(p, "unexpected token after continuous aggregate options");
  SqlNode* node = newNode(a, nkCreateContinuousAggregate, spanFromTo(create.span, options->span));
  appendChild(a, node, newIdentNode(a, name.text, name.span));
  appendChild(a, node, query);
  appendChild(a, node, options);
  return node;
}

}  // namespace

// The CREATE token is handed on so that the resulting nodes take their span from it. Each branch
// consumes its object word itself, except that parseCreateTable, parseCreateIndex and
// parseCreateContinuousAggregate still expect theirs as the current token.
SqlNode* parseCreate(Parser& p) {
  Arena& a = p.arena;
  Token create = expect(p, tkCreate);
  if (check(p, tkTable)) return parseCreateTable(p, create, false);
  if (check(p, tkIndex)) return parseCreateIndex(p, create);
  if (isWord(p, "sequence")) {
    advance(p);
    SqlNode* node = newNode(a, nkCreateSequence, create.span);
    parseIfNotExists(p, node);
    appendChild(a, node, nameNode(p, "sequence name"));
    node->mutableExt(a).seqOptions = parseSequenceOptions(p);
    return node;
  }
  if (isWord(p, "temp") || isWord(p, "temporary")) {
    // Only the TEMP word is consumed; parseCreateTable then insists on TABLE, so CREATE TEMP VIEW
    // is rejected there.
    advance(p);
    return parseCreateTable(p, create, true);
  }
  if (isWord(p, "view")) {
    advance(p);
    SqlNode* node = newNode(a, nkCreateView, create.span);
    parseIfNotExists(p, node);
    appendChild(a, node, nameNode(p, "view name"));
    // Appended even when no names are given, so the query always sits two places after the view
    // name and an empty list means the columns were not named.
    SqlNode* cols = newNode(a, nkColumnList);
    if (check(p, tkLParen)) {
      advance(p);
      appendChild(a, cols, nameNode(p, "view column name"));
      while (check(p, tkComma)) {
        advance(p);
        appendChild(a, cols, nameNode(p, "view column name"));
      }
      expect(p, tkRParen);
    }
    appendChild(a, node, cols);
    expect(p, tkAs);
    if (check(p, tkSelect)) {
      appendChild(a, node, parseQuery(p));
    } else if (check(p, tkWith)) {
      appendChild(a, node, parseWithQuery(p));
    } else {
      error(p, "CREATE VIEW requires a SELECT query");
    }
    return node;
  }
  if (isWord(p, "continuous")) return parseCreateContinuousAggregate(p, create);
  error(p, "expected TABLE, VIEW, INDEX, SEQUENCE, or CONTINUOUS AGGREGATE after CREATE");
}

SqlNode* parseDrop(Parser& p) {
  Arena& a = p.arena;
  Token drop = expect(p, tkDrop);
  NodeKind kind;
  std::string_view what;
  if (isWord(p, "sequence")) {
    kind = nkDropSequence;
    what = "sequence name";
  } else if (check(p, tkTable)) {
    kind = nkDropTable;
    what = "table name";
  } else if (check(p, tkIndex)) {
    kind = nkDropIndex;
    what = "index name";
  } else if (isWord(p, "view")) {
    kind = nkDropView;
    what = "view name";
  } else {
    error(p, "expected TABLE, VIEW, INDEX, or SEQUENCE after DROP");
  }
  // Consumes the object word for all four branches, which only tested it and chose the node kind
  // and message noun.
  advance(p);
  SqlNode* node = newNode(a, kind, drop.span);
  parseIfExists(p, node);
  appendChild(a, node, nameNode(p, what));
  return node;
}

// TABLE is optional, so TRUNCATE t and TRUNCATE TABLE t build the same tree. The span is saved
// first because the keyword is consumed before the node exists.
SqlNode* parseTruncate(Parser& p) {
  SqlSpan at = p.current.span;
  expectWord(p, "TRUNCATE");
  SqlNode* node = newNode(p.arena, nkTruncate, at);
  if (check(p, tkTable)) advance(p);
  appendChild(p.arena, node, nameNode(p, "table name"));
  return node;
}

namespace {

// TYPE x and SET DATA TYPE x yield the same nkAlterSetDataType node. The type or default
// expression is the node's child; the NOT NULL and DROP DEFAULT forms have none, their kind says
// everything.
SqlNode* parseAlterColumnOperation(Parser& p) {
  Arena& a = p.arena;
  if (isWord(p, "type")) {
    advance(p);
    SqlNode* op = newNode(a, nkAlterSetDataType);
    appendChild(a, op, parseTypeName(p));
    return op;
  }
  if (check(p, tkSet)) {
    advance(p);
    if (isWord(p, "data")) {
      advance(p);
      expectWord(p, "type");
      SqlNode* op = newNode(a, nkAlterSetDataType);
      appendChild(a, op, parseTypeName(p));
      return op;
    }
    if (check(p, tkDefault)) {
      advance(p);
      SqlNode* op = newNode(a, nkAlterSetDefault);
      appendChild(a, op, parseExpr(p));
      return op;
    }
    if (check(p, tkNot)) {
      advance(p);
      expect(p, tkNull);
      return newNode(a, nkAlterSetNotNull);
    }
    error(p, "expected DATA TYPE, DEFAULT, or NOT NULL after SET");
  }
  if (check(p, tkDrop)) {
    advance(p);
    if (check(p, tkDefault)) {
      advance(p);
      return newNode(a, nkAlterDropDefault);
    }
    if (check(p, tkNot)) {
      advance(p);
      expect(p, tkNull);
      return newNode(a, nkAlterDropNotNull);
    }
    error(p, "expected DEFAULT or NOT NULL after DROP");
  }
  error(p, "expected TYPE, SET, or DROP after ALTER COLUMN");
}

// Parses a single action; a comma after it is left to the caller. COLUMN may be omitted after ADD,
// DROP and ALTER.
SqlNode* parseAlterTableAction(Parser& p) {
  Arena& a = p.arena;
  if (isWord(p, "add")) {
    advance(p);
    if (isWord(p, "column")) advance(p);
    SqlNode* act = newNode(a, nkAlterAddColumn);
    parseIfNotExists(p, act);
    appendChild(a, act, parseColumnDef(p));
    return act;
  }
  if (check(p, tkDrop)) {
    advance(p);
    if (isWord(p, "column")) advance(p);
    SqlNode* act = newNode(a, nkAlterDropColumn);
    parseIfExists(p, act);
    appendChild(a, act, nameNode(p, "column name"));
    return act;
  }
  if (isWord(p, "rename")) {
    advance(p);
    // Here COLUMN is not optional, as it decides what is renamed: RENAME COLUMN a TO b renames a
    // column, RENAME TO b the table, and RENAME a TO b fails at the expected TO.
    if (isWord(p, "column")) {
      advance(p);
      SqlNode* act = newNode(a, nkAlterRenameColumn);
      appendChild(a, act, nameNode(p, "column name"));
      expect(p, tkTo);
      appendChild(a, act, nameNode(p, "new column name"));
      return act;
    }
    expect(p, tkTo);
    SqlNode* act = newNode(a, nkAlterRenameTable);
    appendChild(a, act, nameNode(p, "new table name"));
    return act;
  }
  if (check(p, tkAlter)) {
    advance(p);
    if (isWord(p, "column")) advance(p);
    SqlNode* act = newNode(a, nkAlterColumn);
    appendChild(a, act, nameNode(p, "column name"));
    appendChild(a, act, parseAlterColumnOperation(p));
    return act;
  }
  error(p, "expected ADD, DROP, RENAME, or ALTER action");
}

}  // namespace

// For a sequence the changes land in seqOptions, which may stay empty; for a table the action node
// is the last child, after the optional marker and the name.
SqlNode* parseAlter(Parser& p) {
  Arena& a = p.arena;
  Token alter = expect(p, tkAlter);
  if (isWord(p, "sequence")) {
    advance(p);
    SqlNode* node = newNode(a, nkAlterSequence, alter.span);
    parseIfExists(p, node);
    appendChild(a, node, nameNode(p, "sequence name"));
    node->mutableExt(a).seqOptions = parseSequenceOptions(p);
    return node;
  }
  expect(p, tkTable);
  SqlNode* node = newNode(a, nkAlterTable, alter.span);
  parseIfExists(p, node);
  appendChild(a, node, nameNode(p, "table name"));
  appendChild(a, node, parseAlterTableAction(p));
  return node;
}

}  // namespace morvel::parser
