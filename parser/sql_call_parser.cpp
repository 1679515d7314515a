// Function calls and their special forms, the trailing WITHIN GROUP / FILTER / OVER clauses,
// window definitions and frames, type names, select items and sort items.

#include <string>

#include "parser/errors.h"
#include "parser/grammar.h"

namespace morvel::parser {

// ---- Function calls -----------------------------------------------------------------------

SqlNode* makeOperatorCall(Parser& p, std::string_view name, const Token& op, SqlNode* left,
                          SqlNode* right) {
  Arena& a = p.arena;
  // An operator becomes an ordinary call with the children name, left, right. The call spans both
  // operands, while the name node keeps the operator's own span.
  SqlNode* call = newNode(a, nkFunctionCall, spanFromTo(left->span, right->span));
  appendChild(a, call, newIdentNode(a, name, op.span));
  appendChild(a, call, left);
  appendChild(a, call, right);
  return call;
}

namespace {

// Starts at the comma, so the caller must have read the first argument; with no comma it adds
// nothing.
void appendCommaArgs(Parser& p, SqlNode* call) {
  while (check(p, tkComma)) {
    advance(p);
    appendChild(p.arena, call, parseExpr(p));
  }
}

// One or more comma-separated items read by `item`, appended to `clause`.
void appendItemList(Parser& p, SqlNode* clause, SqlNode* (*item)(Parser&)) {
  appendChild(p.arena, clause, item(p));
  while (check(p, tkComma)) {
    advance(p);
    appendChild(p.arena, clause, item(p));
  }
}

// `ORDER BY items` or `PARTITION BY items` from its first keyword: a `kind` clause spanning
// that keyword.
SqlNode* parseByClause(Parser& p, NodeKind kind, SqlNode* (*item)(Parser&)) {
  // Takes the first keyword without testing it: callers have already checked for it.
  Token kw = advance(p);
  expect(p, tkBy);
  SqlNode* clause = newNode(p.arena, kind, kw.span);
  appendItemList(p, clause, item);
  return clause;
}

}  // namespace

// Reads a call whose name is already consumed. Child 0 is the name and the arguments follow in
// order. The special forms are turned into plain calls, so later code sees the same shape for
// "SUBSTRING(s FROM 2 FOR 3)" and "SUBSTRING(s, 2, 3)".
SqlNode* parseFunctionCall(Parser& p, const Token& name) {
  Arena& a = p.arena;
  NestingScope scope(p);
  SqlNode* call = newNode(a, nkFunctionCall, name.span);
  expect(p, tkLParen);
  // The name that goes into the tree. Only substring and position replace it; other calls keep the
  // spelling of the source.
  std::string_view label = name.text;
  enum { general, extract, substring, position, trim } form = general;
  // The special forms have names of distinct lengths: one length test per call.
  switch (name.text.size()) {
    case 9:
      if (equalsFolded(name.text, "substring")) {
        label = "SUBSTR";
        form = substring;
      }
      break;
    case 8:
      if (equalsFolded(name.text, "position")) {
        label = "STRPOS";
        form = position;
      }
      break;
    case 7:
      if (equalsFolded(name.text, "extract")) form = extract;
      break;
    case 4:
      if (equalsFolded(name.text, "trim")) form = trim;
      break;
    default:
      break;
  }
  appendChild(a, call, newIdentNode(a, label, name.span));
  // An empty list is accepted for every form, leaving a call with just its name child.
  if (!check(p, tkRParen)) {
    switch (form) {
      case extract: {
        Token part = expectColumnName(p, "date part");
        std::string lower(part.text);
        // Lowercases ASCII letters only, independent of locale: EXTRACT(YEAR FROM ts) gets the
        // arguments 'year' and ts.
        for (char& c : lower)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        // The string lower ends with this block, so the node is given the view returned by a.copy.
        appendChild(a, call, newStringNode(a, a.copy(lower), part.span));
        expect(p, tkFrom);
        appendChild(a, call, parseExpr(p));
        break;
      }
      case substring:
        appendChild(a, call, parseExpr(p));
        if (check(p, tkFrom)) {
          advance(p);
          appendChild(a, call, parseExpr(p));
          // FOR is looked for only after FROM, so "SUBSTRING(s FOR 3)" fails at the closing
          // parenthesis.
          if (check(p, tkFor)) {
            advance(p);
            appendChild(a, call, parseExpr(p));
          }
        }
        appendCommaArgs(p, call);
        break;
      case position: {
        // Read with parseConcat and not parseExpr, so that the IN is left for the check below and
        // not taken as part of the expression.
        SqlNode* needle = parseConcat(p);
        if (check(p, tkIn)) {
          advance(p);
          // The IN form names the needle first but STRPOS gets it second: POSITION('b' IN s)
          // becomes STRPOS(s, 'b'). The comma form keeps its written order.
          appendChild(a, call, parseExpr(p));
          appendChild(a, call, needle);
        } else {
          appendChild(a, call, needle);
          appendCommaArgs(p, call);
        }
        break;
      }
      case trim:
        appendChild(a, call, parseExpr(p));
        if (check(p, tkFrom)) {
          advance(p);
          appendChild(a, call, parseExpr(p));
        } else {
          appendCommaArgs(p, call);
        }
        break;
      case general:
        if (check(p, tkStar)) {
          Token star = advance(p);
          // A star is recorded twice, as a flag and as a child. The break then skips DISTINCT,
          // further arguments and ORDER BY, so "f(*, x)" fails at the closing parenthesis.
          call->star = true;
          appendChild(a, call, newStarNode(a, star.span));
          break;
        }
        if (check(p, tkDistinct)) {
          advance(p);
          call->distinct = true;
        }
        appendChild(a, call, parseExpr(p));
        appendCommaArgs(p, call);
        if (check(p, tkOrder)) {
          // The sort clause becomes a child after the arguments. parseCallSuffixes finds it by its
          // kind, and code that counts arguments has to leave it out.
          appendChild(a, call, parseByClause(p, nkOrderByClause, parseOrderItem));
        }
        break;
    }
  }
  expect(p, tkRParen);
  parseCallSuffixes(p, call);
  return call;
}

// ---- WITHIN GROUP, FILTER, OVER -----------------------------------------------------------

void parseCallSuffixes(Parser& p, SqlNode* call) {
  // The three suffixes are optional but tried once each in this order, so a FILTER written after
  // OVER is left unread.
  Arena& a = p.arena;
  // "within" is matched as a word, so it counts only when GROUP comes next; otherwise it stays
  // unread for the caller. "filter" below needs its parenthesis for the same reason.
  if (isWord(p, "within") && peekKind(p) == tkGroup) {
    Token within = advance(p);
    expect(p, tkGroup);
    expect(p, tkLParen);
    expect(p, tkOrder);
    expect(p, tkBy);
    SqlNode* clause = newNode(a, nkWithinGroupClause, within.span);
    appendItemList(p, clause, parseOrderItem);
    Token close = expect(p, tkRParen);
    clause->span = spanFromTo(within.span, close.span);
    // Looks for an ORDER BY that parseFunctionCall took from inside the parentheses, since one
    // call may not have two sort orders.
    for (SqlNode* c : call->children())
      if (c && c->kind == nkOrderByClause)
        error(p, "cannot combine an aggregate ORDER BY argument with WITHIN GROUP");
    appendChild(a, call, clause);
  }
  if (isWord(p, "filter") && peekKind(p) == tkLParen) {
    Token filter = advance(p);
    expect(p, tkLParen);
    expect(p, tkWhere);
    SqlNode* clause = newNode(a, nkAggFilterClause, filter.span);
    appendChild(a, clause, parseExpr(p));
    Token close = expect(p, tkRParen);
    clause->span = spanFromTo(filter.span, close.span);
    appendChild(a, call, clause);
  }
  if (check(p, tkOver)) appendChild(a, call, parseOver(p));
}

namespace {

// Token kinds accepted as a window name. The kinds for PARTITION, ORDER, ROWS and RANGE are left
// out because each starts a clause of the window body.
bool isWindowNameToken(TokenKind k) {
  return k == tkIdent || k == tkFetch || k == tkNext || k == tkTies || k == tkOnly || k == tkRow;
}

// Each part is optional but the order is fixed: base window name, PARTITION BY, ORDER BY, frame.
// "()" gives a spec without children, and a part out of order fails at the closing parenthesis in
// parseWindowSpec.
void parseWindowSpecBody(Parser& p, SqlNode* spec) {
  Arena& a = p.arena;
  if (isWindowNameToken(p.current.kind)) {
    Token name = advance(p);
    appendChild(a, spec, newIdentNode(a, name.text, name.span));
  }
  if (check(p, tkPartition)) appendChild(a, spec, parseByClause(p, nkPartitionByClause, parseExpr));
  if (check(p, tkOrder)) appendChild(a, spec, parseByClause(p, nkOrderByClause, parseOrderItem));
  if (check(p, tkRows) || check(p, tkRange)) appendChild(a, spec, parseWindowFrame(p));
}

// Bound kinds run from the start of the partition to its end: 0 unbounded preceding, 1 offset
// preceding, 2 current row, 3 offset following, 4 unbounded following. "3 PRECEDING" gives kind 1
// and offset 3.
SqlNode* parseFrameBound(Parser& p) {
  Arena& a = p.arena;
  Token first = p.current;
  SqlNode* bound = newNode(a, nkWindowFrameBound, first.span);
  if (isWord(p, "unbounded")) {
    advance(p);
    if (isWord(p, "preceding")) {
      bound->frameBoundKind() = 0;
    } else if (isWord(p, "following")) {
      bound->frameBoundKind() = 4;
    } else {
      error(p, "expected PRECEDING or FOLLOWING after UNBOUNDED");
    }
    advance(p);
  } else if (isWord(p, "current")) {
    advance(p);
    if (!check(p, tkRow)) error(p, "expected row");
    advance(p);
    bound->frameBoundKind() = 2;
  } else if (check(p, tkInteger)) {
    Token num = advance(p);
    uint64_t value = 0;
    for (char c : num.text) {
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
      // 1844674407370955161 a digit of 5 reaches exactly UINT64_MAX and passes, while 6 lowers the
      // quotient to 1844674407370955160 and fails.
      if (value > (UINT64_MAX - digit) / 10)
        error(p, "window frame offset exceeds unsigned 64-bit range");
      value = value * 10 + digit;
    }
    if (isWord(p, "preceding")) {
      bound->frameBoundKind() = 1;
    } else if (isWord(p, "following")) {
      bound->frameBoundKind() = 3;
    } else {
      error(p, "expected PRECEDING or FOLLOWING after window frame offset");
    }
    advance(p);
    // The offset is stored only for kinds 1 and 3; the other kinds do not set it.
    bound->frameOffset() = value;
  } else {
    error(p, "expected window frame bound");
  }
  bound->span = spanFromTo(first.span, p.previousSpan);
  return bound;
}

}  // namespace

// "OVER w" and "OVER (w)" both give a window spec with the name as its only child; they differ
// only in their spans.
SqlNode* parseOver(Parser& p) {
  Arena& a = p.arena;
  NestingScope scope(p);
  Token over = expect(p, tkOver);
  if (isWindowNameToken(p.current.kind)) {
    Token name = advance(p);
    SqlNode* spec = newNode(a, nkWindowSpec, spanFromTo(over.span, name.span));
    appendChild(a, spec, newIdentNode(a, name.text, name.span));
    return spec;
  }
  SqlNode* spec = parseWindowSpec(p);
  // Only the start moves back to the OVER keyword; the end set by parseWindowSpec at the closing
  // parenthesis stays.
  spec->span.startLine = over.span.startLine;
  spec->span.startCol = over.span.startCol;
  return spec;
}

SqlNode* parseWindowSpec(Parser& p) {
  Token open = expect(p, tkLParen);
  SqlNode* spec = newNode(p.arena, nkWindowSpec, open.span);
  parseWindowSpecBody(p, spec);
  Token close = expect(p, tkRParen);
  spec->span = spanFromTo(open.span, close.span);
  return spec;
}

SqlNode* parseWindowFrame(Parser& p) {
  // The caller has checked for ROWS or RANGE, so the unit is 1 for RANGE and 0 for ROWS.
  Token unit = advance(p);
  SqlNode* frame = newNode(p.arena, nkWindowFrame, unit.span);
  frame->frameUnit() = unit.kind == tkRange ? 1 : 0;
  if (check(p, tkBetween)) {
    advance(p);
    frame->frameStart() = parseFrameBound(p);
    // The bounds sit in their own slots and do not pass through appendChild, so adopt is called
    // for each of them.
    SqlNode::adopt(frame, frame->frameStart());
    expect(p, tkAnd);
    frame->frameEnd() = parseFrameBound(p);
    SqlNode::adopt(frame, frame->frameEnd());
  } else {
    SqlNode* start = parseFrameBound(p);
    // A single bound gets CURRENT ROW as its end: "ROWS 3 PRECEDING" is stored like "ROWS BETWEEN
    // 3 PRECEDING AND CURRENT ROW". The added node borrows the span of the start, so the frame's
    // span ends at text that was written.
    SqlNode* end = newNode(p.arena, nkWindowFrameBound, start->span);
    end->frameBoundKind() = 2;
    frame->frameStart() = start;
    frame->frameEnd() = end;
    SqlNode::adopt(frame, start);
    SqlNode::adopt(frame, end);
  }
  frame->span = spanFromTo(unit.span, frame->frameEnd()->span);
  return frame;
}

// ---- Type names ---------------------------------------------------------------------------

namespace {

bool isTypeWordToken(TokenKind k) { return tokenHasCategory(k, kcType); }

// Closes one level of type arguments. In "ARRAY<ARRAY<INT>>" the two closing signs arrive as one
// shift token: the inner type takes the first half and leaves the second as the current token for
// the outer type.
void expectCloseAngle(Parser& p) {
  if (check(p, tkGt)) {
    advance(p);
    return;
  }
  if (check(p, tkShiftRight)) {
    Token both = p.current;
    // End columns are inclusive, so the first half starts and ends on the same column and the
    // second begins one further.
    Token first{{both.span.startLine, both.span.startCol, both.span.startLine, both.span.startCol},
                ">",
                tkGt};
    Token second{{both.span.startLine, both.span.startCol + 1, both.span.endLine, both.span.endCol},
                 ">",
                 tkGt};
    p.previousSpan = first.span;
    // Replaces the current token without calling advance, so the token after the pair is read only
    // when the outer type consumes this half.
    p.current = second;
    return;
  }
  error(p, "expected tkGt");
}

}  // namespace

// Child 0 is the type's name, followed by element types, struct fields or parameters. Nested types
// recurse through here.
SqlNode* parseTypeName(Parser& p) {
  Arena& a = p.arena;
  if (!isTypeWordToken(p.current.kind)) error(p, "expected type name");
  Token word = advance(p);
  SqlNode* type = newNode(a, nkTypeName, word.span);
  appendChild(a, type, newIdentNode(a, word.text, word.span));
  bool isArray = equalsFolded(word.text, "array") || equalsFolded(word.text, "list");
  bool isMap = equalsFolded(word.text, "map");
  bool isStruct = equalsFolded(word.text, "struct");
  // ARRAY, LIST and MAP carry their element types; without them there is no type to write.
  if ((isArray || isMap) && !check(p, tkLt))
    error(p, isMap ? "expected '<' and the key and value types after MAP"
                   : "expected '<' and the element type after " +
                         std::string(equalsFolded(word.text, "list") ? "LIST" : "ARRAY"));
  // STRUCT alone may stand without an angle bracket and then goes on to the parameter check below.
  if ((isArray || isMap || isStruct) && check(p, tkLt)) {
    NestingScope scope(p);
    advance(p);
    if (isArray) {
      appendChild(a, type, parseTypeName(p));
    } else if (isMap) {
      appendChild(a, type, parseTypeName(p));
      expect(p, tkComma);
      appendChild(a, type, parseTypeName(p));
    } else {
      for (;;) {
        Token field = expectName(p, "struct field name");
        // Fields are stored flat as name, type, name, type: "STRUCT<a INT, b TEXT>" adds four
        // children after the type's name.
        appendChild(a, type, newIdentNode(a, field.text, field.span));
        appendChild(a, type, parseTypeName(p));
        if (!check(p, tkComma)) break;
        advance(p);
      }
    }
    expectCloseAngle(p);
    return type;
  }
  if (check(p, tkLParen)) {
    NestingScope scope(p);
    advance(p);
    appendChild(a, type, parseExpr(p));
    if (check(p, tkComma)) {
      advance(p);
      // A word as second parameter is stored as a name, and only that one token is taken, so an
      // expression starting with an identifier fails at the closing parenthesis. There are at most
      // two parameters.
      if (check(p, tkIdent) || check(p, tkInner) || check(p, tkCosine) || check(p, tkL2)) {
        Token metric = advance(p);
        appendChild(a, type, newIdentNode(a, metric.text, metric.span));
      } else {
        appendChild(a, type, parseExpr(p));
      }
    }
    expect(p, tkRParen);
  }
  return type;
}

// ---- Select items and sort items ----------------------------------------------------------

SqlNode* parseSelectItem(Parser& p) {
  SqlNode* e = parseExpr(p);
  // Without AS only the tokens allowed by isAliasToken name the item; after AS expectColumnName
  // decides. Both ways wrap the expression in the same alias node.
  if (isAliasToken(p.current.kind)) {
    Token alias = advance(p);
    return newAliasNode(p.arena, e, alias.text, {}, alias.span);
  }
  if (check(p, tkAs)) {
    advance(p);
    Token alias = expectColumnName(p, "alias");
    return newAliasNode(p.arena, e, alias.text, {}, alias.span);
  }
  return e;
}

// Needs at least one item, and each comma must be followed by another.
void parseSelectItems(Parser& p, SqlNode* list) {
  appendChild(p.arena, list, parseSelectItem(p));
  while (check(p, tkComma)) {
    advance(p);
    appendChild(p.arena, list, parseSelectItem(p));
  }
}

SqlNode* parseOrderItem(Parser& p) {
  SqlNode* item = parseExpr(p);
  if (check(p, tkAsc) || check(p, tkDesc)) {
    Token dir = advance(p);
    bool asc = dir.kind == tkAsc;
    // A direction wraps the expression in an alias node named ASC or DESC that holds the flag.
    // Without one the bare expression is returned and ascending is not set here.
    item = newAliasNode(p.arena, item, asc ? "ASC" : "DESC", {}, dir.span);
    item->ascending = asc ? 1 : 0;
  }
  if (check(p, tkNulls)) {
    advance(p);
    if (check(p, tkFirst)) {
      // Set on whatever item is by now: the alias node after a direction, otherwise the expression
      // node itself, as in "x NULLS LAST".
      item->nullsFirst = 1;
    } else if (check(p, tkLast)) {
      item->nullsFirst = 0;
    } else {
      error(p, "expected FIRST or LAST after NULLS");
    }
    advance(p);
  }
  return item;
}

}  // namespace morvel::parser
