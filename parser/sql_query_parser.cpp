// Queries: SELECT cores, VALUES, set operations, the ORDER BY / LIMIT / OFFSET / FETCH tail,
// WITH clauses, subqueries; the FROM clause with joins; GROUP BY forms.

#include "parser/errors.h"
#include "parser/grammar.h"

namespace morvel::parser {

// ---- Query bodies -------------------------------------------------------------------------

SqlNode* parseAnyQuery(Parser& p) {
  // WITH is split off here because parseQuery begins at parseSetOperand, which takes just SELECT
  // or VALUES. CTE bodies, parenthesised subqueries and derived tables come back through this
  // function, so a WITH may open any of them.
  if (check(p, tkWith)) return parseWithQuery(p);
  return parseQuery(p);
}

// The check up front exists for the message: without it a wrong first token would reach
// parseSetOperand, whose error does not mention WITH.
SqlNode* parseQueryStatement(Parser& p) {
  if (!check(p, tkSelect) && !check(p, tkValues) && !check(p, tkWith))
    error(p, "expected SELECT, VALUES, or WITH query");
  return parseAnyQuery(p);
}

// The optional clauses are tested once each in a fixed order, so a misplaced one, such as WHERE
// after GROUP BY, is not consumed and stays the current token for the caller. Children are
// appended in that same order and an absent clause leaves no placeholder, so a child has to be
// found by kind and not by index. ORDER BY and the LIMIT tail are left to parseQuery, because they
// apply to a whole set operation.
SqlNode* parseSelectCore(Parser& p) {
  Arena& a = p.arena;
  Token kw = expect(p, tkSelect);
  SqlNode* select = newNode(a, nkSelect, kw.span);
  // Both forms put a child before the select list. `DISTINCT ON (a, b)` gives an
  // nkDistinctOnClause with two expressions and a span from DISTINCT to the closing parenthesis;
  // plain DISTINCT gives an identifier node with an empty span.
  if (check(p, tkDistinct)) {
    Token distinct = advance(p);
    if (check(p, tkOn)) {
      advance(p);
      expect(p, tkLParen);
      if (check(p, tkRParen)) error(p, "expected expression in DISTINCT ON list");
      SqlNode* clause = newNode(a, nkDistinctOnClause);
      appendChild(a, clause, parseExpr(p));
      while (check(p, tkComma)) {
        advance(p);
        appendChild(a, clause, parseExpr(p));
      }
      Token close = expect(p, tkRParen);
      clause->span = spanFromTo(distinct.span, close.span);
      appendChild(a, select, clause);
    } else {
      appendChild(a, select, newIdentNode(a, "DISTINCT", {}));
    }
  }
  SqlNode* list = newNode(a, nkExprList);
  parseSelectItems(p, list);
  appendChild(a, select, list);

  if (check(p, tkFrom)) {
    advance(p);
    appendChild(a, select, parseFromClause(p));
  }
  if (check(p, tkWhere)) {
    advance(p);
    SqlNode* where = newNode(a, nkWhereClause);
    appendChild(a, where, parseExpr(p));
    appendChild(a, select, where);
  }
  if (check(p, tkGroup)) {
    advance(p);
    expect(p, tkBy);
    SqlNode* group = newNode(a, nkGroupByClause);
    appendChild(a, group, parseGroupingElement(p));
    while (check(p, tkComma)) {
      advance(p);
      appendChild(a, group, parseGroupingElement(p));
    }
    appendChild(a, select, group);
  }
  // HAVING is tested on its own, so it is accepted without a GROUP BY.
  if (check(p, tkHaving)) {
    advance(p);
    SqlNode* having = newNode(a, nkHavingClause);
    appendChild(a, having, parseExpr(p));
    appendChild(a, select, having);
  }
  if (check(p, tkWindow)) {
    Token wkw = advance(p);
    SqlNode* clause = newNode(a, nkWindowClause, wkw.span);
    // `WINDOW w AS (...), v AS (...)` gives two nkNamedWindow children, each holding its name
    // first and its specification second. The span is widened after parseWindowSpec, since the end
    // is not known earlier.
    for (;;) {
      Token name = expectName(p, "window name");
      SqlNode* named = newNode(a, nkNamedWindow, name.span);
      appendChild(a, named, newIdentNode(a, name.text, name.span));
      expect(p, tkAs);
      SqlNode* spec = parseWindowSpec(p);
      appendChild(a, named, spec);
      named->span = spanFromTo(name.span, spec->span);
      appendChild(a, clause, named);
      if (!check(p, tkComma)) break;
      advance(p);
    }
    appendChild(a, select, clause);
  }
  if (check(p, tkQualify)) {
    Token qkw = advance(p);
    SqlNode* qualify = newNode(a, nkQualifyClause, qkw.span);
    appendChild(a, qualify, parseExpr(p));
    appendChild(a, select, qualify);
  }
  return select;
}

namespace {

// An operand is a bare SELECT or VALUES core; a parenthesis or a WITH at this point is refused.
// The function has no return after error, so it relies on error never returning.
SqlNode* parseSetOperand(Parser& p) {
  if (check(p, tkSelect)) return parseSelectCore(p);
  if (check(p, tkValues)) return parseValues(p);
  error(p, "expected SELECT or VALUES query body");
}

// The right operand is held through setRight and is not appended as a child, so the adopt call
// that links it to the node is made by hand. Code that walks only the child list does not reach
// it.
SqlNode* makeSetOperation(Parser& p, uint8_t op, const SqlSpan& span, bool all, SqlNode* right) {
  SqlNode* node = newNode(p.arena, nkSetOperation, span);
  node->setOp() = op;
  node->setAll() = all;
  node->setRight() = right;
  SqlNode::adopt(node, right);
  return node;
}

}  // namespace

// INTERSECT binds tighter than UNION and EXCEPT because parseQuery takes whole terms from here.
// The result is the first operand itself, with each later operand hung on it as an nkSetOperation
// child; there is no separate root node for the set operation.
SqlNode* parseIntersectTerm(Parser& p) {
  SqlNode* first = parseSetOperand(p);
  while (check(p, tkIntersect)) {
    Token kw = advance(p);
    bool all = false;
    if (check(p, tkAll)) {
      advance(p);
      all = true;
    }
    SqlNode* right = parseSetOperand(p);
    appendChild(p.arena, first, makeSetOperation(p, setIntersect, kw.span, all, right));
  }
  return first;
}

// Operators of equal rank apply left to right in child order. `A UNION B INTERSECT C` returns A
// with one UNION child whose right side is B carrying INTERSECT C, while `A INTERSECT B UNION C`
// returns A with an INTERSECT child followed by a UNION child.
SqlNode* parseQuery(Parser& p) {
  SqlNode* left = parseIntersectTerm(p);
  while (check(p, tkUnion) || check(p, tkExcept)) {
    Token kw = advance(p);
    bool all = false;
    if (check(p, tkAll)) {
      advance(p);
      all = true;
    }
    SqlNode* right = parseIntersectTerm(p);
    uint8_t op = kw.kind == tkUnion ? setUnion : setExcept;
    appendChild(p.arena, left, makeSetOperation(p, op, kw.span, all, right));
  }
  // Operands never read ORDER BY themselves, so in `A UNION B ORDER BY x` the clause is met here
  // and attached to A, the node that stands for the whole query. The same holds for the LIMIT tail
  // below.
  if (check(p, tkOrder)) {
    advance(p);
    expect(p, tkBy);
    SqlNode* order = newNode(p.arena, nkOrderByClause);
    appendChild(p.arena, order, parseOrderItem(p));
    while (check(p, tkComma)) {
      advance(p);
      appendChild(p.arena, order, parseOrderItem(p));
    }
    appendChild(p.arena, left, order);
  }
  parseLimitOffset(p, left);
  return left;
}

// Accepts LIMIT, OFFSET and FETCH in either order and gathers them in locals first. FETCH is
// stored as an nkLimitClause, so it shares the duplicate check with LIMIT.
void parseLimitOffset(Parser& p, SqlNode* query) {
  Arena& a = p.arena;
  SqlNode* limit = nullptr;
  SqlNode* offset = nullptr;
  bool limitAll = false;
  for (;;) {
    if (check(p, tkLimit)) {
      if (limit || limitAll) error(p, "multiple LIMIT clauses are not allowed");
      advance(p);
      // LIMIT ALL leaves no node behind, so the flag is what makes a later LIMIT or FETCH count as
      // a duplicate.
      if (check(p, tkAll)) {
        advance(p);
        limitAll = true;
      } else {
        limit = newNode(a, nkLimitClause);
        appendChild(a, limit, parseExpr(p));
      }
    } else if (check(p, tkOffset)) {
      if (offset) error(p, "multiple OFFSET clauses are not allowed");
      advance(p);
      offset = newNode(a, nkOffsetClause);
      appendChild(a, offset, parseExpr(p));
      if (check(p, tkRow) || check(p, tkRows)) advance(p);
    } else if (check(p, tkFetch)) {
      if (limit || limitAll) error(p, "multiple LIMIT clauses are not allowed");
      advance(p);
      if (!check(p, tkFirst) && !check(p, tkNext)) error(p, "expected FIRST or NEXT after FETCH");
      advance(p);
      limit = newNode(a, nkLimitClause);
      // The count may be left out: `FETCH FIRST ROW ONLY` means one row. This test must come
      // before parseExpr, because ROW is also allowed as a name and would be read as a column.
      if (check(p, tkRow) || check(p, tkRows)) {
        appendChild(a, limit, newIntNode(a, 1, p.current.span));
      } else {
        appendChild(a, limit, parseExpr(p));
      }
      // Tested before the ROW check so that `FETCH FIRST 10 PERCENT ROWS` gets its own message and
      // not the general one about ROW or ROWS.
      if (isWord(p, "percent")) error(p, "FETCH ... PERCENT is not supported");
      if (!check(p, tkRow) && !check(p, tkRows)) error(p, "expected ROW or ROWS after FETCH count");
      advance(p);
      if (check(p, tkOnly)) {
        advance(p);
      } else if (check(p, tkWith)) {
        advance(p);
        if (!check(p, tkTies)) error(p, "expected TIES after WITH in FETCH clause");
        advance(p);
        limit->withTies = true;
      } else {
        error(p, "expected ONLY or WITH TIES in FETCH clause");
      }
    } else {
      break;
    }
  }
  // Appending after the loop fixes the child order: `OFFSET 5 LIMIT 10` and `LIMIT 10 OFFSET 5`
  // both yield the limit first, then the offset.
  if (limit) appendChild(a, query, limit);
  if (offset) appendChild(a, query, offset);
}

SqlNode* parseValues(Parser& p) {
  Arena& a = p.arena;
  Token kw = expect(p, tkValues);
  SqlNode* values = newNode(a, nkValues, kw.span);
  for (;;) {
    expect(p, tkLParen);
    if (check(p, tkRParen)) error(p, "expected expression in VALUES row");
    SqlNode* row = newNode(a, nkExprList);
    SqlNode* first = parseExpr(p);
    appendChild(a, row, first);
    while (check(p, tkComma)) {
      advance(p);
      appendChild(a, row, parseExpr(p));
    }
    Token close = expect(p, tkRParen);
    // A row's span starts at its first expression, not at the opening parenthesis, and ends at the
    // closing one.
    row->span = spanFromTo(first->span, close.span);
    appendChild(a, values, row);
    if (!check(p, tkComma)) break;
    advance(p);
  }
  return values;
}

// Returns the main query, not the WITH node: the clause becomes a child of that query. RECURSIVE
// is one flag on the clause and covers the whole list of CTEs. Each CTE holds its name, then an
// optional column list, then its body.
SqlNode* parseWithQuery(Parser& p) {
  Arena& a = p.arena;
  Token kw = expect(p, tkWith);
  SqlNode* with = newNode(a, nkWithClause, kw.span);
  if (check(p, tkRecursive)) {
    advance(p);
    with->recursive = true;
  }
  for (;;) {
    Token name = expectName(p, "common table expression name");
    SqlNode* cte = newNode(a, nkCommonTableExpr, name.span);
    appendChild(a, cte, newIdentNode(a, name.text, name.span));
    if (check(p, tkLParen)) {
      Token open = advance(p);
      SqlNode* cols = newNode(a, nkCteColumnList, open.span);
      for (;;) {
        Token col = expectName(p, "common table expression column name");
        appendChild(a, cols, newIdentNode(a, col.text, col.span));
        if (!check(p, tkComma)) break;
        advance(p);
      }
      expect(p, tkRParen);
      appendChild(a, cte, cols);
    }
    expect(p, tkAs);
    expect(p, tkLParen);
    if (!check(p, tkSelect) && !check(p, tkValues) && !check(p, tkWith))
      error(p, "expected SELECT, VALUES, or WITH in common table expression");
    {
      // A body counts as one nesting level, so WITH inside WITH bodies stays bounded.
      NestingScope scope(p);
      appendChild(a, cte, parseAnyQuery(p));
    }
    expect(p, tkRParen);
    appendChild(a, with, cte);
    if (!check(p, tkComma)) break;
    advance(p);
  }
  // A second WITH directly after the list is refused here; nesting is possible only inside a CTE
  // body.
  if (!check(p, tkSelect) && !check(p, tkValues))
    error(p, "expected SELECT or VALUES after WITH clause");
  SqlNode* root = parseQuery(p);
  // The query is already built, so the clause goes in at the front and shifts the other children
  // by one. insertFront does not go through appendChild, hence the explicit adopt. The span start
  // then moves back to the WITH keyword, leaving its end as it was.
  root->children().insertFront(a, with);
  SqlNode::adopt(root, with);
  root->span.startLine = kw.span.startLine;
  root->span.startCol = kw.span.startCol;
  return root;
}

// The nesting scope is opened before the recursion into parseAnyQuery and lasts until the closing
// parenthesis is read, so each subquery inside a subquery adds a level.
SqlNode* parseParenSubquery(Parser& p) {
  NestingScope scope(p);
  expect(p, tkLParen);
  if (!check(p, tkSelect) && !check(p, tkValues) && !check(p, tkWith))
    error(p, "expected SELECT, VALUES, or WITH subquery");
  SqlNode* query = parseAnyQuery(p);
  expect(p, tkRParen);
  return query;
}

// NOT is not read here; the caller passes it as `negated` and must leave EXISTS as the current
// token.
SqlNode* parseExists(Parser& p, bool negated) {
  Token kw = expect(p, tkExists);
  SqlNode* node = newNode(p.arena, nkExists, kw.span);
  node->negated = negated;
  appendChild(p.arena, node, parseParenSubquery(p));
  return node;
}

// The caller has already consumed `left` and the operator and must stop on the quantifier word,
// which is taken without a check. Any word other than ALL leaves quantifierAll false. For `x > ALL
// (SELECT ...)` the children are x, an identifier with the operator's name, and the subquery.
SqlNode* parseQuantified(Parser& p, SqlNode* left, BinOp op) {
  Token kw = advance(p);
  SqlNode* node = newNode(p.arena, nkQuantified, kw.span);
  node->quantifierAll = kw.kind == tkAll;
  appendChild(p.arena, node, left);
  appendChild(p.arena, node, newIdentNode(p.arena, binOpName(op), kw.span));
  appendChild(p.arena, node, parseParenSubquery(p));
  return node;
}

// ---- FROM clause --------------------------------------------------------------------------

namespace {

// `left` followed by its keyword joins (JOIN, INNER, LEFT, RIGHT, FULL, CROSS, NATURAL), which
// associate to the left; stops at a comma or any other token. Each join counts as a link of
// the FROM list's chain.
SqlNode* parseJoinChain(Parser& p, SqlNode* left, size_t& links) {
  Arena& a = p.arena;
  for (;;) {
    bool natural = false;
    uint8_t kind = joinInner;
    if (check(p, tkNatural)) {
      advance(p);
      natural = true;
      // Once NATURAL is consumed a join must follow, since the final else below would otherwise
      // return and silently drop the word.
      if (!check(p, tkJoin) && !check(p, tkInner) && !check(p, tkLeft) && !check(p, tkRight) &&
          !check(p, tkFull) && !check(p, tkCross))
        error(p, "expected JOIN");
    }
    if (check(p, tkJoin)) {
      advance(p);
    } else if (check(p, tkInner)) {
      advance(p);
      expect(p, tkJoin);
    } else if (check(p, tkLeft) || check(p, tkRight) || check(p, tkFull)) {
      Token kw = advance(p);
      // OUTER is optional and leaves no trace: `LEFT JOIN` and `LEFT OUTER JOIN` both give
      // joinLeft.
      kind = kw.kind == tkLeft ? joinLeft : kw.kind == tkRight ? joinRight : joinFull;
      if (check(p, tkOuter)) advance(p);
      expect(p, tkJoin);
    } else if (check(p, tkCross)) {
      advance(p);
      expect(p, tkJoin);
      kind = joinCross;
    } else {
      return left;
    }
    // Counted before the right side is parsed, so the limit on links applies before more of the
    // tree is built.
    countChainLink(links);
    SqlNode* right = parseFromItem(p);
    SqlNode* cond = nullptr;
    NameList usingNames;
    if (check(p, tkOn)) {
      advance(p);
      cond = parseExpr(p);
    } else if (check(p, tkUsing)) {
      usingNames = parseUsingColumns(p);
    }
    // The new join becomes the left side of the next one: `a JOIN b ON x LEFT JOIN c ON y` yields
    // a left join whose left side is the inner join of a and b. The loop keeps long chains from
    // recursing in the parser.
    left = newJoinNode(a, kind, left, right, cond, usingNames, natural, {});
  }
}

}  // namespace

// Comma-separated items, each with its keyword joins: a keyword join binds tighter than a
// comma, so `a, b JOIN c ON x` is a cross join of a with the inner join of b and c.
SqlNode* parseFromClause(Parser& p) {
  Arena& a = p.arena;
  SqlNode* clause = newNode(a, nkFromClause, p.current.span);
  size_t links = 0;
  // The first item counts as a link too, and the counter is shared with parseJoinChain by
  // reference. `a, b JOIN c ON x` therefore counts 3: one for a, one for the comma and one for
  // JOIN.
  countChainLink(links);
  SqlNode* left = parseJoinChain(p, parseFromItem(p), links);
  while (check(p, tkComma)) {
    countChainLink(links);
    advance(p);
    SqlNode* right = parseJoinChain(p, parseFromItem(p), links);
    left = newJoinNode(a, joinCross, left, right, nullptr, {}, false, {});
  }
  appendChild(a, clause, left);
  return clause;
}

SqlNode* parseFromItem(Parser& p) {
  Arena& a = p.arena;
  bool lateral = false;
  // LATERAL is not a keyword, so two tokens of lookahead decide. Before `(SELECT`, `(VALUES`,
  // `(WITH` or `name(` it is a modifier; otherwise it is left in place and read below as a table
  // name.
  if (isWord(p, "lateral")) {
    TokenKind k1 = peekKind(p);
    TokenKind k2 = peekKind2(p);
    if (k1 == tkLParen && (k2 == tkSelect || k2 == tkValues || k2 == tkWith)) {
      advance(p);
      lateral = true;
    } else if (k1 == tkIdent && k2 == tkLParen) {
      advance(p);
      lateral = true;
    }
  }
  // A parenthesis here can only open a query; a parenthesised join such as `(a JOIN b)` is
  // refused.
  if (check(p, tkLParen)) {
    NestingScope scope(p);
    Token open = advance(p);
    if (!check(p, tkSelect) && !check(p, tkValues) && !check(p, tkWith))
      error(p, "expected SELECT, VALUES, or WITH in FROM derived table");
    SqlNode* query = parseAnyQuery(p);
    expect(p, tkRParen);
    SqlNode* derived = newNode(a, nkFromDerived, open.span);
    derived->lateral = lateral;
    appendChild(a, derived, query);
    return parseTableAlias(p, derived);
  }
  Token name = expectName(p, "table name");
  // A name followed directly by a parenthesis is a table function, so a column alias list needs an
  // alias before it: `t x(a)`, not `t(a)`. Only an unqualified name can be a function, as the dot
  // is handled afterwards.
  if (check(p, tkLParen)) return parseTableAlias(p, parseFromFunction(p, name, lateral));
  std::string_view text = name.text;
  SqlSpan span = name.span;
  if (check(p, tkDot)) {
    advance(p);
    Token second = expectName(p, "qualified table name");
    std::string joined;
    joined.reserve(name.text.size() + 1 + second.text.size());
    joined.append(name.text).append(".").append(second.text);
    // `joined` dies at the end of this block while the node keeps a view of the text, so the bytes
    // are copied into the arena. `s.t` becomes one identifier with the text "s.t", not two nodes.
    text = a.copy(joined);
    span = spanFromTo(name.span, second.span);
  }
  return parseTableAlias(p, newIdentNode(a, text, span));
}

// The function's name is the first child and the arguments follow, so an empty argument list
// leaves one child. The nesting scope bounds calls nested through the arguments.
SqlNode* parseFromFunction(Parser& p, const Token& name, bool lateral) {
  Arena& a = p.arena;
  NestingScope scope(p);
  expect(p, tkLParen);
  SqlNode* fn = newNode(a, nkFromFunction, name.span);
  fn->lateral = lateral;
  appendChild(a, fn, newIdentNode(a, name.text, name.span));
  if (!check(p, tkRParen)) {
    appendChild(a, fn, parseExpr(p));
    while (check(p, tkComma)) {
      advance(p);
      appendChild(a, fn, parseExpr(p));
    }
  }
  expect(p, tkRParen);
  // WITH is consumed only when an identifier follows; otherwise it is left for the caller.
  if (check(p, tkWith) && peekKind(p) == tkIdent) {
    advance(p);
    if (!isWord(p, "ordinality")) error(p, "expected ORDINALITY after WITH");
    advance(p);
    fn->withOrdinality = true;
  }
  return fn;
}

// Without an alias the item comes back unchanged; with one it is wrapped in an alias node. After
// AS any name will do, while an implicit alias must pass isAliasToken, so that a word starting the
// next clause is not swallowed.
SqlNode* parseTableAlias(Parser& p, SqlNode* item) {
  Arena& a = p.arena;
  Token alias;
  if (check(p, tkAs)) {
    advance(p);
    alias = expectName(p, "alias");
  } else if (isAliasToken(p.current.kind)) {
    alias = advance(p);
  } else {
    return item;
  }
  NameList columns;
  if (check(p, tkLParen)) {
    advance(p);
    for (;;) {
      Token col = expectName(p, "table alias column name");
      columns.push(a, col.text);
      if (!check(p, tkComma)) break;
      advance(p);
    }
    expect(p, tkRParen);
    if (item->kind != nkFromDerived && item->kind != nkFromFunction && item->kind != nkIdentifier)
      error(p, "column aliases are only supported for FROM-clause relations");
  }
  return newAliasNode(a, item, alias.text, columns, alias.span);
}

NameList parseUsingColumns(Parser& p) {
  expect(p, tkUsing);
  expect(p, tkLParen);
  NameList names;
  for (;;) {
    Token col = expectName(p, "USING column");
    names.push(p.arena, col.text);
    if (!check(p, tkComma)) break;
    advance(p);
  }
  expect(p, tkRParen);
  return names;
}

// ---- GROUP BY -----------------------------------------------------------------------------

bool peekIsIdent(const Parser& p, std::string_view word) {
  // Looks one token ahead without consuming. A keyword token never matches, even when its spelling
  // equals `word`.
  Token next = peekToken(p);
  return next.kind == tkIdent && equalsFolded(next.text, word);
}

// Callers must have checked both the word and the parenthesis after it, as the word is consumed
// unseen.
SqlNode* parseRollupCube(Parser& p, NodeKind kind) {
  Token word = advance(p);
  expect(p, tkLParen);
  SqlNode* node = newNode(p.arena, kind, word.span);
  if (check(p, tkRParen))
    error(p, kind == nkRollup ? "expected expression in ROLLUP list"
                              : "expected expression in CUBE list");
  appendChild(p.arena, node, parseExpr(p));
  while (check(p, tkComma)) {
    advance(p);
    appendChild(p.arena, node, parseExpr(p));
  }
  Token close = expect(p, tkRParen);
  node->span = spanFromTo(word.span, close.span);
  return node;
}

// One entry becomes one nkGroupingSet: `a` gives a set of one, `(a, b)` a set of two, and `()` a
// set without children, which stands for the grand total.
SqlNode* parseGroupingSetEntry(Parser& p) {
  Arena& a = p.arena;
  if ((isWord(p, "rollup") || isWord(p, "cube")) && peekKind(p) == tkLParen)
    error(p, "ROLLUP and CUBE cannot be nested inside GROUPING SETS");
  if (isWord(p, "grouping") && peekIsIdent(p, "sets"))
    error(p, "GROUPING SETS cannot be nested inside GROUPING SETS");
  SqlNode* set = newNode(a, nkGroupingSet, p.current.span);
  if (!check(p, tkLParen)) {
    SqlNode* e = parseExpr(p);
    appendChild(a, set, e);
    set->span = e->span;
    return set;
  }
  Token open = advance(p);
  if (check(p, tkRParen)) {
    Token close = advance(p);
    set->span = spanFromTo(open.span, close.span);
    return set;
  }
  appendChild(a, set, parseExpr(p));
  while (check(p, tkComma)) {
    advance(p);
    appendChild(a, set, parseExpr(p));
  }
  Token close = expect(p, tkRParen);
  set->span = spanFromTo(open.span, close.span);
  return set;
}

// ROLLUP, CUBE and GROUPING are plain identifiers, so each counts as syntax only with the right
// token after it. A column named `cube`, or a call `grouping(x)`, falls through to parseExpr.
SqlNode* parseGroupingElement(Parser& p) {
  Arena& a = p.arena;
  if (check(p, tkIdent)) {
    if (isWord(p, "rollup") && peekKind(p) == tkLParen) return parseRollupCube(p, nkRollup);
    if (isWord(p, "cube") && peekKind(p) == tkLParen) return parseRollupCube(p, nkCube);
    if (isWord(p, "grouping") && peekIsIdent(p, "sets")) {
      Token word = advance(p);
      advance(p);  // SETS
      expect(p, tkLParen);
      SqlNode* sets = newNode(a, nkGroupingSets, word.span);
      if (check(p, tkRParen)) error(p, "expected at least one grouping set in GROUPING SETS");
      appendChild(a, sets, parseGroupingSetEntry(p));
      while (check(p, tkComma)) {
        advance(p);
        appendChild(a, sets, parseGroupingSetEntry(p));
      }
      Token close = expect(p, tkRParen);
      sets->span = spanFromTo(word.span, close.span);
      return sets;
    }
    return parseExpr(p);
  }
  // A bare `()` is rewritten as `GROUPING SETS (())`, so later code sees one form. It must be
  // caught before parseExpr, which is handed every other parenthesised element.
  if (check(p, tkLParen) && peekKind(p) == tkRParen) {
    Token open = advance(p);
    Token close = advance(p);
    SqlSpan span = spanFromTo(open.span, close.span);
    SqlNode* sets = newNode(a, nkGroupingSets, span);
    appendChild(a, sets, newNode(a, nkGroupingSet, span));
    return sets;
  }
  return parseExpr(p);
}

}  // namespace morvel::parser
