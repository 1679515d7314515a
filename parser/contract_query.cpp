// Query records: Select (and the restricted SelectWire), Values, set operations, WITH clauses,
// GROUP BY items, named windows, window definitions and FROM items.

#include <string>

#include "parser/contract_writer.h"
#include "parser/errors.h"

namespace morvel::parser {

namespace {

// The clauses of a SELECT or VALUES node, filed by kind (a later clause replaces an earlier).
struct QueryParts {
  SqlNode* with = nullptr;
  SqlNode* distinctOn = nullptr;
  SqlNode* from = nullptr;
  SqlNode* groupBy = nullptr;
  SqlNode* windows = nullptr;
  SqlNode* orderBy = nullptr;
  SqlNode* limit = nullptr;
  SqlNode* offset = nullptr;
  // The next three hold the expression inside their clause, not the clause node as the fields
  // above do, so they can be written directly.
  SqlNode* where = nullptr;
  SqlNode* having = nullptr;
  SqlNode* qualify = nullptr;
  SqlNode* projection = nullptr;
  bool distinct = false;
  // Counted only, and written from the node's children again: the record stays small enough
  // to be set up without a block fill.
  uint32_t setOpCount = 0;
  uint32_t rowCount = 0;
};

// Sorts the children by kind in one pass, so their order in the node does not matter except among
// expression lists. Null children are skipped. With `isValues`, the clauses only a SELECT has are
// ignored and each expression list counts as a row; otherwise an expression list is the
// projection.
QueryParts fileParts(SqlNode* node, bool isValues) {
  QueryParts q;
  for (SqlNode* c : node->children()) {
    if (!c) continue;
    switch (c->kind) {
      case nkWithClause:
        q.with = c;
        break;
      case nkOrderByClause:
        q.orderBy = c;
        break;
      case nkLimitClause:
        q.limit = c;
        break;
      case nkOffsetClause:
        q.offset = c;
        break;
      case nkSetOperation:
        ++q.setOpCount;
        break;
      default:
        if (isValues) {
          if (c->kind == nkExprList) ++q.rowCount;
          // Leaves the outer switch, so a VALUES node never reaches the SELECT-only kinds below.
          break;
        }
        switch (c->kind) {
          case nkDistinctOnClause:
            q.distinctOn = c;
            break;
          case nkFromClause:
            q.from = c;
            break;
          case nkGroupByClause:
            q.groupBy = c;
            break;
          case nkWindowClause:
            q.windows = c;
            break;
          case nkWhereClause:
            // childAt raises InternalFault for a WHERE node without children. A child that is
            // present but null leaves the field null, which is later written as nil.
            q.where = childAt(c, 0);
            break;
          case nkHavingClause:
            q.having = childAt(c, 0);
            break;
          case nkQualifyClause:
            q.qualify = childAt(c, 0);
            break;
          case nkExprList:
            // The exception to "later replaces earlier": the first expression list stays the
            // projection.
            if (!q.projection) q.projection = c;
            break;
          case nkIdentifier:
            // Plain DISTINCT arrives as an identifier child with exactly this upper-case text,
            // while DISTINCT ON has a node kind of its own.
            if (c->strVal() == "DISTINCT") q.distinct = true;
            break;
          default:
            break;
        }
    }
  }
  return q;
}

// For LIMIT and OFFSET: an absent clause and a clause without children both come out as nil, where
// childAt would raise a fault for the latter.
void putFirstChildExpr(PackBlock& b, SqlNode* clause) {
  if (!clause || clause->children().empty()) {
    b.nil();
  } else {
    putExpr(b, clause->children()[0]);
  }
}

// An absent ORDER BY is an empty array, not nil, so readers can iterate over it without a check.
void putOrderList(PackBlock& b, SqlNode* clause) {
  if (!clause) {
    b.arrayLen(0);
    return;
  }
  b.arrayLen(clause->children().size());
  for (SqlNode* item : clause->children()) putOrderByExpr(b, item);
}

void writeFirstChildExpr(PackStream& s, SqlNode* clause) {
  PackBlock b(s);
  putFirstChildExpr(b, clause);
  b.close();
}

void writeOrderList(PackStream& s, SqlNode* clause) {
  PackBlock b(s);
  putOrderList(b, clause);
  b.close();
}

// The set operations among the children of `query`, `count` of them.
void writeSetOperations(PackStream& s, SqlNode* query, size_t count) {
  // The header goes out before the elements, so `count` must come from the same test as the loop
  // below: non-null children of kind nkSetOperation, as fileParts counts them. A differing count
  // would make a reader take the following key for an element, or the reverse.
  packArrayLen(s, count);
  for (SqlNode* op : query->children()) {
    if (!op || op->kind != nkSetOperation) continue;
    packMapLen(s, 4);
    packStr(s, "operator");
    packStr(s, setOperatorName(op->setOp()));
    packStr(s, "all");
    packBool(s, op->setAll());
    packStr(s, "right");
    // The right operand is a full query body, so it can carry set operations of its own and
    // recurse back into this function.
    writeQueryBody(s, op->setRight());
    packStr(s, "span");
    writeSpan(s, op);
  }
}

void writeNamedWindow(PackStream& s, SqlNode* node) {
  packMapLen(s, 3);
  packStr(s, "name");
  packStr(s, childAt(node, 0)->strVal());
  packStr(s, "spec");
  writeWindowSpec(s, childAt(node, 1));
  packStr(s, "span");
  writeSpan(s, node);
}

void putFromItem(PackBlock& b, SqlNode* node, bool full);

// Writes a join as a map of seven entries (the 0x87 header). Either side may itself be a join, so
// a chain of joins becomes nested maps through the mutual recursion with putFromItem. The block's
// room is renewed after each nested item, since that item may have used up what was left.
void putJoin(PackBlock& b, SqlNode* node, bool full) {
  // Keys are prebuilt MessagePack: 0xa0 plus the length, then the text, so "\xa7" introduces the
  // seven letters of "variant". A changed key needs a changed length byte. The literals are split
  // after the escape because a hex escape would otherwise swallow following letters such as the
  // "f" of "from".
  b.raw(
      "\x87\xa7"
      "variant"
      "\xa4"
      "Join"
      "\xa4"
      "left");
  putFromItem(b, node->joinLeft(), full);
  b.ensure();
  b.raw(
      "\xa5"
      "right");
  putFromItem(b, node->joinRight(), full);
  b.ensure();
  b.raw(
      "\xa9"
      "join_type");
  b.str(joinTypeName(node->joinKind()));
  b.raw(
      "\xa9"
      "condition");
  putExpr(b, node->joinCond());
  b.ensure();
  b.raw(
      "\xa5"
      "using");
  const NameList& names = node->joinUsing();
  // No USING list is written as nil here, unlike the column lists of derived tables, which go
  // through writeNameList.
  if (names.empty()) {
    b.nil();
  } else {
    putNameList(b, names);
  }
  b.ensure();
  putSpanEntry(b, node->effectiveSpan());
}

// A FROM item: tables and joins in the block, the rarer forms through the primitives.
void putFromItem(PackBlock& b, SqlNode* node, bool full) {
  static const NameList kNoNames{};
  b.ensure();
  if (!node) {
    b.nil();
    return;
  }
  switch (node->kind) {
    case nkIdentifier:
      putTableRef(b, node->strVal(), nullptr, kNoNames, node, full);
      return;
    case nkJoin:
    case nkFromJoin:
      putJoin(b, node, full);
      return;
    case nkAlias: {
      SqlNode* target = node->aliasExpr();
      // Aliased subqueries and table functions leave the switch and go to writeFromItem, which
      // unwraps the alias again. Other alias targets are written as a table reference that takes
      // its alias, columns and span from the alias node.
      if (target && (target->kind == nkFromDerived || target->kind == nkFromFunction)) break;
      putTableRef(b, nodeName(target), node, node->aliasColumns(), node, full);
      return;
    }
    default:
      break;
  }
  // The stream writer appends to the stream itself, so the block has to be suspended while it runs
  // and resumed before the next put call. The two functions do not bounce an item back and forth:
  // writeFromItem finishes every kind that gets here by itself.
  writeFromItem(b.suspend(), node, full);
  b.resume();
}

}  // namespace

// Accepts just the two node kinds that can stand as a subquery, CTE body or set operand. Each
// writes its own complete map, span included or not as that writer defines.
void writeQueryBody(PackStream& s, SqlNode* node) {
  if (node && node->kind == nkSelect) {
    writeSelectQuery(s, node);
  } else if (node && node->kind == nkValues) {
    writeValuesQuery(s, node);
  } else {
    // Null is tested first because the message below reads the node's kind. A missing body is an
    // internal fault, an unexpected kind a parse error.
    if (!node) throw InternalFault("query body missing");
    throw ParseError("unsupported query body node for MessagePack: " +
                     std::string(nodeKindName(node->kind)));
  }
}

namespace {

// An optional clause's expression, nil without a call when absent (most SELECTs have no HAVING
// and no QUALIFY).
void putOptionalExpr(PackBlock& b, SqlNode* expr) {
  if (expr) {
    putExpr(b, expr);
  } else {
    b.nil();
  }
}

// With `header`, the Select map's header first: 16 entries with a WITH clause, else 15.
void putSelect(PackBlock& b, SqlNode* node, bool full, bool header) {
  QueryParts q = fileParts(node, false);
  // The count must match the keys written below. "with" is the one key left out when its clause is
  // absent; the others are written regardless, as nil, false or an empty array. Without `header`
  // the caller has to write a map header that covers these entries and its own.
  if (header) b.mapLen(q.with ? 16 : 15);
  b.raw(
      "\xa7"
      "variant"
      "\xa6"
      "Select");
  // In the restricted form a WITH clause is dropped silently, as are DISTINCT ON, named windows,
  // QUALIFY and WITH TIES.
  if (full && q.with) {
    b.raw(
        "\xa4"
        "with");
    writeWithClause(b.suspend(), q.with);
    b.resume();
  }
  b.raw(
      "\xa8"
      "distinct");
  b.boolean(q.distinct);
  if (full) {
    b.raw(
        "\xab"
        "distinct_on");
    if (q.distinctOn) {
      putExprList(b, q.distinctOn->children());
    } else {
      b.arrayLen(0);
    }
  }
  b.ensure();
  b.raw(
      "\xaa"
      "projection");
  if (q.projection) {
    putSelectItemList(b, q.projection);
  } else {
    b.arrayLen(0);
  }
  b.ensure();
  b.raw(
      "\xa4"
      "from");
  if (q.from) {
    b.arrayLen(q.from->children().size());
    for (SqlNode* item : q.from->children()) putFromItem(b, item, full);
  } else {
    b.arrayLen(0);
  }
  b.ensure();
  b.raw(
      "\xa9"
      "selection");
  putOptionalExpr(b, q.where);
  b.ensure();
  b.raw(
      "\xa8"
      "group_by");
  // Three shapes: nil without GROUP BY, an array of variant maps in the full form, and a plain
  // expression list in the restricted one. The restricted form therefore does not tag ROLLUP, CUBE
  // or GROUPING SETS through writeGroupByItem.
  if (!q.groupBy) {
    b.nil();
  } else if (full) {
    PackStream& s = b.suspend();
    packArrayLen(s, q.groupBy->children().size());
    for (SqlNode* item : q.groupBy->children()) writeGroupByItem(s, item);
    b.resume();
  } else {
    putExprList(b, q.groupBy->children());
  }
  b.ensure();
  b.raw(
      "\xa6"
      "having");
  putOptionalExpr(b, q.having);
  b.ensure();
  if (full) {
    b.raw(
        "\xa7"
        "windows");
    if (q.windows) {
      PackStream& s = b.suspend();
      packArrayLen(s, q.windows->children().size());
      for (SqlNode* w : q.windows->children()) writeNamedWindow(s, w);
      b.resume();
    } else {
      b.arrayLen(0);
    }
    b.raw(
        "\xa7"
        "qualify");
    putOptionalExpr(b, q.qualify);
    b.ensure();
  }
  b.raw(
      "\xae"
      "set_operations");
  // The common case of no set operations gives the same empty array as writeSetOperations would,
  // but without suspending the block.
  if (q.setOpCount == 0) {
    b.arrayLen(0);
  } else {
    writeSetOperations(b.suspend(), node, q.setOpCount);
    b.resume();
  }
  b.raw(
      "\xa8"
      "order_by");
  putOrderList(b, q.orderBy);
  b.ensure();
  b.raw(
      "\xa5"
      "limit");
  putFirstChildExpr(b, q.limit);
  b.ensure();
  b.raw(
      "\xa6"
      "offset");
  putFirstChildExpr(b, q.offset);
  b.ensure();
  if (full) {
    b.raw(
        "\xaf"
        "limit_with_ties");
    // WITH TIES is a flag on the LIMIT node, so a query without LIMIT yields false.
    b.boolean(q.limit && q.limit->withTies);
  }
}

}  // namespace

// Renews the room before putSelect, which starts writing at once. This matters when the block
// already holds bytes, as in writeStatement. No span is written here; it belongs to the enclosing
// record.
void putSelectQuery(PackBlock& b, SqlNode* node) {
  b.ensure();
  putSelect(b, node, true, true);
}

void writeSelectQuery(PackStream& s, SqlNode* node) {
  PackBlock b(s);
  putSelectQuery(b, node);
  b.close();
}

// Writes the entries of the Select map without its header, so the caller must have written one
// first. With `full` set, that header has to allow for the optional "with" entry as well.
void writeSelect(PackStream& s, SqlNode* node, bool full) {
  PackBlock b(s);
  putSelect(b, node, full, false);
  b.close();
}

void writeSelectWire(PackStream& s, SqlNode* node) {
  // Eleven entries come from the restricted form of putSelect, from "variant" to "offset"; the
  // span added below makes twelve.
  packMapLen(s, 12);
  writeSelect(s, node, false);
  packStr(s, "span");
  writeSpan(s, node);
}

void writeValuesQuery(PackStream& s, SqlNode* node) {
  QueryParts q = fileParts(node, true);
  // Eight fixed entries including the span, plus "with" when present. Unlike the full Select map,
  // the Values map carries its span itself.
  packMapLen(s, q.with ? 9 : 8);
  packStr(s, "variant");
  packStr(s, "Values");
  if (q.with) {
    packStr(s, "with");
    writeWithClause(s, q.with);
  }
  packStr(s, "rows");
  // rowCount was taken with the same test as the loop below. For the children WITH, row, row,
  // LIMIT it is 2, and the other two nodes are skipped.
  packArrayLen(s, q.rowCount);
  for (SqlNode* row : node->children())
    if (row && row->kind == nkExprList) writeExprList(s, row->children());
  packStr(s, "set_operations");
  writeSetOperations(s, node, q.setOpCount);
  packStr(s, "order_by");
  writeOrderList(s, q.orderBy);
  packStr(s, "limit");
  writeFirstChildExpr(s, q.limit);
  packStr(s, "offset");
  writeFirstChildExpr(s, q.offset);
  packStr(s, "limit_with_ties");
  packBool(s, q.limit && q.limit->withTies);
  packStr(s, "span");
  writeSpan(s, node);
}

void writeWithClause(PackStream& s, SqlNode* node) {
  packMapLen(s, 3);
  packStr(s, "recursive");
  packBool(s, node->recursive);
  packStr(s, "ctes");
  packArrayLen(s, node->children().size());
  for (SqlNode* cte : node->children()) {
    // The array header already promises this entry, so a null one cannot be skipped without
    // breaking the count; the same holds for grouping sets below.
    if (!cte) throw InternalFault("common table expression missing");
    writeCommonTableExpr(s, cte);
  }
  packStr(s, "span");
  writeSpan(s, node);
}

void writeCommonTableExpr(PackStream& s, SqlNode* node) {
  NodeList& kids = node->children();
  SqlNode* columns = nullptr;
  SqlNode* query = nullptr;
  // The column list is optional and sits between name and query: children are name, columns, query
  // or name, query. Without a list of the right kind in slot 1, that slot is taken as the query,
  // and writeQueryBody rejects it if it is null or of another kind.
  if (kids.size() >= 3 && kids[1] && kids[1]->kind == nkCteColumnList) {
    columns = kids[1];
    query = kids[2];
  } else {
    query = childAt(node, 1);
  }
  packMapLen(s, 4);
  packStr(s, "name");
  packStr(s, nodeName(childAt(node, 0)));
  packStr(s, "columns");
  if (columns) {
    packArrayLen(s, columns->children().size());
    for (SqlNode* c : columns->children()) packStr(s, nodeName(c));
  } else {
    packArrayLen(s, 0);
  }
  packStr(s, "query");
  writeQueryBody(s, query);
  packStr(s, "span");
  writeSpan(s, node);
}

// Wraps one GROUP BY element in a two-entry map whose second key depends on the variant: ROLLUP
// (a, b) gives "Rollup" with "exprs" holding a and b, while GROUPING SETS gives "sets", an array
// of expression lists. Anything else, null included, goes out as "Expr".
void writeGroupByItem(PackStream& s, SqlNode* node) {
  packMapLen(s, 2);
  packStr(s, "variant");
  if (node && (node->kind == nkRollup || node->kind == nkCube)) {
    packStr(s, node->kind == nkRollup ? "Rollup" : "Cube");
    packStr(s, "exprs");
    writeExprList(s, node->children());
  } else if (node && node->kind == nkGroupingSets) {
    packStr(s, "GroupingSets");
    packStr(s, "sets");
    packArrayLen(s, node->children().size());
    for (SqlNode* set : node->children()) {
      if (!set) throw InternalFault("grouping set missing");
      writeExprList(s, set->children());
    }
  } else {
    packStr(s, "Expr");
    packStr(s, "expr");
    writeExpr(s, node);
  }
}

// Finds the parts by kind, so their order does not matter and a repeated kind replaces the earlier
// one. An identifier child names the base window. A missing base or frame is nil, but missing
// PARTITION BY and ORDER BY are empty arrays. The node itself must not be null.
void writeWindowSpec(PackStream& s, SqlNode* node) {
  SqlNode* base = nullptr;
  SqlNode* partition = nullptr;
  SqlNode* order = nullptr;
  SqlNode* frame = nullptr;
  for (SqlNode* c : node->children()) {
    if (!c) continue;
    switch (c->kind) {
      case nkIdentifier:
        base = c;
        break;
      case nkPartitionByClause:
        partition = c;
        break;
      case nkOrderByClause:
        order = c;
        break;
      case nkWindowFrame:
        frame = c;
        break;
      default:
        break;
    }
  }
  packMapLen(s, 4);
  packStr(s, "base");
  if (base) {
    packStr(s, base->strVal());
  } else {
    packNil(s);
  }
  packStr(s, "partition_by");
  if (partition) {
    writeExprList(s, partition->children());
  } else {
    packArrayLen(s, 0);
  }
  packStr(s, "order_by");
  writeOrderList(s, order);
  packStr(s, "frame");
  if (frame) {
    writeWindowFrame(s, frame);
  } else {
    packNil(s);
  }
}

void writeDerivedTable(PackStream& s, SqlNode* derived, SqlNode* alias, const NameList& columns,
                       const SqlNode* spanNode, bool full) {
  // The sixth entry is "lateral", written in the full form alone; this count and the condition
  // further down must change together.
  packMapLen(s, full ? 6 : 5);
  packStr(s, "variant");
  packStr(s, "Derived");
  packStr(s, "subquery");
  writeQueryBody(s, childAt(derived, 0));
  packStr(s, "alias");
  if (alias) {
    packStr(s, alias->aliasName());
  } else {
    packNil(s);
  }
  packStr(s, "columns");
  writeNameList(s, columns);
  if (full) {
    packStr(s, "lateral");
    packBool(s, derived->lateral);
  }
  packStr(s, "span");
  // For an aliased subquery writeFromItem passes the alias node here, so the span is that of the
  // alias node and not of the inner derived table.
  writeSpan(s, spanNode);
}

void writeFromItem(PackStream& s, SqlNode* node, bool full) {
  static const NameList kNoNames{};
  if (!node) {
    packNil(s);
    return;
  }
  switch (node->kind) {
    case nkIdentifier:
      writeTableRef(s, node->strVal(), nullptr, kNoNames, node, full);
      return;
    case nkJoin:
    // Joins have one implementation, the block form; here it just gets a block of its own, closed
    // before returning.
    case nkFromJoin: {
      PackBlock b(s);
      putJoin(b, node, full);
      b.close();
      return;
    }
    case nkFromDerived:
      writeDerivedTable(s, node, nullptr, kNoNames, node, full);
      return;
    case nkFromFunction:
      writeFromFunction(s, node, nullptr, kNoNames, node);
      return;
    case nkAlias: {
      SqlNode* target = node->aliasExpr();
      if (target && target->kind == nkFromDerived) {
        writeDerivedTable(s, target, node, node->aliasColumns(), node, full);
      } else if (target && target->kind == nkFromFunction) {
        writeFromFunction(s, target, node, node->aliasColumns(), node);
      } else {
        writeTableRef(s, nodeName(target), node, node->aliasColumns(), node, full);
      }
      return;
    }
    default:
      // A kind without a case of its own is not rejected but written as a table reference under
      // whatever nodeName yields.
      writeTableRef(s, nodeName(node), nullptr, kNoNames, node, full);
      return;
  }
}

}  // namespace morvel::parser
