// Expression records: Expr with its ExprKind variants, CASE branches, ordering items, select
// items, table functions, assignments and ON CONFLICT.

#include <string>

#include "parser/contract_writer.h"
#include "parser/errors.h"

namespace morvel::parser {

namespace {

// {variant: "ColumnRef", table: ..., column: ...} up to the table's value.
constexpr char kColumnRefHead[] =
    "\x83\xa7"
    "variant"
    "\xa9"
    "ColumnRef"
    "\xa5"
    "table";

// Completes the head, which declares 3 entries and ends right after the "table" key: the table's
// value must come next, then the column. `hasTable` separates a missing qualifier (nil) from a
// qualifier that happens to be an empty string.
void writeColumnRef(PackBlock& b, std::string_view table, bool hasTable, std::string_view column) {
  b.raw(kColumnRefHead);
  if (hasTable) {
    b.str(table);
  } else {
    b.nil();
  }
  b.raw(
      "\xa6"
      "column");
  b.str(column);
}

// The children are the name, the arguments and then any trailing clauses. The clauses are peeled
// off the end until `n` covers just name and arguments. The ordering, WITHIN GROUP and FILTER
// entries are written as a group of three if at least one of them is present, and left out
// together otherwise.
void writeFunctionCall(PackBlock& b, SqlNode* node) {
  NodeList& kids = node->children();
  size_t n = kids.size();
  SqlNode* over = nullptr;
  SqlNode* filter = nullptr;
  SqlNode* within = nullptr;
  SqlNode* order = nullptr;
  // With children {name, a, b, filter, window}, `n` falls from 5 to 3, leaving two arguments.
  // Stopping at 1 keeps the name from being peeled, and a null child also ends the loop, so it
  // stays an argument and is written as nil.
  while (n >= 2 && kids[n - 1]) {
    SqlNode* c = kids[n - 1];
    if (c->kind == nkWindowSpec)
      over = c;
    else if (c->kind == nkAggFilterClause)
      filter = c;
    else if (c->kind == nkWithinGroupClause)
      within = c;
    else if (c->kind == nkOrderByClause)
      order = c;
    else
      break;
    --n;
  }
  // A window does not count here, because "over" is among the 6 basic entries and is nil when
  // absent. The extended form adds 3, which makes 9.
  bool extended = order || within || filter;
  b.mapLen(extended ? 9 : 6);
  b.raw(
      "\xa7"
      "variant"
      "\xac"
      "FunctionCall"
      "\xa4"
      "name");
  b.str(nodeName(childAt(node, 0)));
  b.raw(
      "\xa4"
      "args");
  // With the star flag the argument array is empty, whatever children remain.
  if (node->star || n < 1) {
    b.arrayLen(0);
  } else {
    b.arrayLen(n - 1);
    for (size_t i = 1; i < n; ++i) putExpr(b, kids[i]);
  }
  b.ensure();
  b.raw(
      "\xa8"
      "distinct");
  b.boolean(node->distinct);
  b.raw(
      "\xa4"
      "star");
  b.boolean(node->star);
  if (extended) {
    // The ordering items and the filter are written through the stream, not the block. The block
    // is suspended for that time and must be resumed before "over" is added to it.
    PackStream& s = b.suspend();
    packStr(s, "order_by");
    if (order) {
      packArrayLen(s, order->children().size());
      for (SqlNode* item : order->children()) writeOrderByExpr(s, item);
    } else {
      packArrayLen(s, 0);
    }
    packStr(s, "within_group");
    if (within) {
      packArrayLen(s, within->children().size());
      for (SqlNode* item : within->children()) writeOrderByExpr(s, item);
    } else {
      packArrayLen(s, 0);
    }
    packStr(s, "filter");
    if (filter) {
      writeExpr(s, childAt(filter, 0));
    } else {
      packNil(s);
    }
    b.resume();
  }
  b.raw(
      "\xa4"
      "over");
  if (over) {
    writeWindowSpec(b.suspend(), over);
    b.resume();
  } else {
    b.nil();
  }
}

// One node kind fans out into four records: Like, InList, Between and BinaryOp. The negated
// operators of the first three share a record with their positive form and differ in the "negated"
// flag.
void writeBinary(PackBlock& b, SqlNode* node) {
  BinOp op = node->binOp();
  SqlNode* left = node->binLeft();
  SqlNode* right = node->binRight();
  // The range test depends on the declaration order of the operators: all pattern operators,
  // negated ones included, must lie between opLike and opNotSimilarTo. An operator added inside
  // that range is written as a Like record, and if it is a negated one it also has to join the
  // list for "negated" below.
  if (op >= opLike && op <= opNotSimilarTo) {
    SqlNode* pattern = right;
    SqlNode* escape = nullptr;
    // With an ESCAPE the right side is a list of pattern and escape; otherwise it is the pattern
    // itself. Without an escape the pointer stays null and putExpr turns it into nil.
    if (right && right->kind == nkExprList) {
      NodeList& kids = right->children();
      pattern = childAt(right, 0);
      if (kids.size() >= 2) escape = kids[1];
    }
    b.raw(
        "\x86\xa7"
        "variant"
        "\xa4"
        "Like"
        "\xa4"
        "expr");
    putExpr(b, left);
    b.raw(
        "\xa7"
        "pattern");
    putExpr(b, pattern);
    b.raw(
        "\xa6"
        "escape");
    putExpr(b, escape);
    b.raw(
        "\xa7"
        "negated");
    b.boolean(op == opNotLike || op == opNotILike || op == opNotGlob || op == opNotSimilarTo);
    b.raw(
        "\xa4"
        "kind");
    b.str(likeKindName(op));
    return;
  }
  if (op == opIn || op == opNotIn) {
    // The operator promises a list node on the right, so null is an internal error and not an
    // empty list.
    if (!right) throw InternalFault("IN list without its list node");
    b.raw(
        "\x84\xa7"
        "variant"
        "\xa6"
        "InList"
        "\xa4"
        "expr");
    putExpr(b, left);
    b.raw(
        "\xa4"
        "list");
    putExprList(b, right->children());
    b.ensure();
    b.raw(
        "\xa7"
        "negated");
    b.boolean(op == opNotIn);
    return;
  }
  if (op == opBetween || op == opNotBetween) {
    if (!right) throw InternalFault("BETWEEN without its bounds node");
    b.raw(
        "\x85\xa7"
        "variant"
        "\xa7"
        "Between"
        "\xa4"
        "expr");
    putExpr(b, left);
    b.raw(
        "\xa3"
        "low");
    // The bounds are children 0 and 1 of the right-hand node, low before high.
    putExpr(b, childAt(right, 0));
    b.raw(
        "\xa4"
        "high");
    putExpr(b, childAt(right, 1));
    b.raw(
        "\xa7"
        "negated");
    b.boolean(op == opNotBetween);
    return;
  }
  b.raw(
      "\x84\xa7"
      "variant"
      "\xa8"
      "BinaryOp"
      "\xa4"
      "left");
  putExpr(b, left);
  b.raw(
      "\xa2"
      "op");
  b.str(binaryOperatorName(op));
  b.raw(
      "\xa5"
      "right");
  putExpr(b, right);
}

// A branch is a plain map of two entries, without variant or span. A null branch throws, because
// the caller has already packed the number of branches.
void putCaseWhen(PackBlock& b, SqlNode* node) {
  if (!node) throw InternalFault("CASE branch missing");
  b.ensure();
  b.raw(
      "\x82\xa4"
      "when");
  putExpr(b, node->caseWhen());
  b.raw(
      "\xa4"
      "then");
  putExpr(b, node->caseThen());
}

// The head of a variant's map: its `entries` (the "variant" entry included) and that entry.
void packVariantMap(PackStream& s, uint64_t entries, std::string_view variant) {
  packMapLen(s, entries);
  packStr(s, "variant");
  packStr(s, variant);
}

// Expression kinds outside the common set, through the primitives.
void writeRareExprKind(PackStream& s, SqlNode* node) {
  switch (node->kind) {
    case nkTruthPredicate: {
      // The word is brought to one leading capital: "UNKNOWN" becomes "unknown" and then
      // "Unknown". The copy is needed because the letters are changed in place. An empty word
      // skips the second step, which would otherwise read its first character.
      std::string value(nodeName(childAt(node, 1)));
      for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (!value.empty() && value[0] >= 'a' && value[0] <= 'z')
        value[0] = static_cast<char>(value[0] - 32);
      packVariantMap(s, 4, "TruthPredicate");
      packStr(s, "expr");
      writeExpr(s, childAt(node, 0));
      packStr(s, "value");
      packStr(s, value);
      packStr(s, "negated");
      packBool(s, node->negated);
      return;
    }
    case nkIsDistinctFrom:
      packVariantMap(s, 4, "IsDistinctFrom");
      packStr(s, "left");
      writeExpr(s, childAt(node, 0));
      packStr(s, "right");
      writeExpr(s, childAt(node, 1));
      packStr(s, "negated");
      packBool(s, node->negated);
      return;
    case nkVectorLiteral:
      packVariantMap(s, 2, "VectorLiteral");
      packStr(s, "values");
      packArrayLen(s, node->children().size());
      for (SqlNode* c : node->children()) {
        // The length is packed from the full child list, so a missing element cannot be skipped.
        if (!c) throw InternalFault("vector literal element missing");
        packFloat(s, c->floatVal());
      }
      return;
    case nkScalarSubquery:
      packVariantMap(s, 2, "ScalarSubquery");
      packStr(s, "subquery");
      writeStatement(s, childAt(node, 0));
      return;
    case nkInSubquery:
      packVariantMap(s, 4, "InSubquery");
      packStr(s, "expr");
      writeExpr(s, childAt(node, 0));
      packStr(s, "subquery");
      writeStatement(s, childAt(node, 1));
      packStr(s, "negated");
      packBool(s, node->negated);
      return;
    case nkExists:
      packVariantMap(s, 3, "Exists");
      packStr(s, "subquery");
      writeStatement(s, childAt(node, 0));
      packStr(s, "negated");
      packBool(s, node->negated);
      return;
    case nkQuantified:
      packVariantMap(s, 5, "Quantified");
      packStr(s, "expr");
      writeExpr(s, childAt(node, 0));
      packStr(s, "op");
      // The operator is held as text in child 1, so its name is looked up from that text and not
      // from an operator code as in writeBinary.
      packStr(s, binaryOperatorNameFromText(nodeName(childAt(node, 1))));
      packStr(s, "quantifier");
      packStr(s, quantifierName(node->quantifierAll));
      packStr(s, "subquery");
      writeStatement(s, childAt(node, 2));
      return;
    default:
      // Kinds not named in either switch land here and are written as a column under the node's
      // name, with 2 entries and no "table".
      packVariantMap(s, 2, "ColumnRef");
      packStr(s, "column");
      packStr(s, nodeName(node));
      return;
  }
}

// The common expression kinds straight into the block; the rare ones through the primitives.
void writeExprKind(PackBlock& b, SqlNode* node) {
  switch (node->kind) {
    case nkIdentifier:
      // The most frequent expression, a column by its bare name.
      b.raw(kColumnRefHead);
      // The nil for the table and the "column" key are joined in one piece. The result is the same
      // bytes that writeColumnRef gives with `hasTable` false.
      b.raw(
          "\xc0\xa6"
          "column");
      b.str(node->strVal());
      return;
    case nkColumnRef:
      writeColumnRef(b, nodeName(childAt(node, 0)), true, nodeName(childAt(node, 1)));
      return;
    case nkStar:
      // A star is written as a column named "*" without a table.
      writeColumnRef(b, {}, false, "*");
      return;
    case nkStringLit:
    case nkIntervalLit:
    case nkIntLit:
    case nkFloatLit:
    case nkBoolLit:
    case nkNull:
      b.raw(
          "\x82\xa7"
          "variant"
          "\xa7"
          "Literal"
          "\xa7"
          "literal");
      putLiteral(b, node);
      return;
    case nkParameter:
      b.raw(
          "\x82\xa7"
          "variant"
          "\xa9"
          "Parameter"
          "\xa5"
          "index");
      b.integer(node->paramIndex());
      return;
    case nkBinaryOp:
      writeBinary(b, node);
      return;
    case nkUnaryOp: {
      UnOp op = node->unOp();
      // Both null tests become one IsNull record; IS NOT NULL sets "negated". The other unary
      // operators keep their name in "op".
      if (op == opIsNull || op == opIsNotNull) {
        b.raw(
            "\x83\xa7"
            "variant"
            "\xa6"
            "IsNull"
            "\xa4"
            "expr");
        putExpr(b, node->unOperand());
        b.raw(
            "\xa7"
            "negated");
        b.boolean(op == opIsNotNull);
        return;
      }
      b.raw(
          "\x83\xa7"
          "variant"
          "\xa7"
          "UnaryOp"
          "\xa2"
          "op");
      b.str(unaryOperatorName(op));
      b.raw(
          "\xa7"
          "operand");
      putExpr(b, node->unOperand());
      return;
    }
    case nkRowConstructor:
      b.raw(
          "\x82\xa7"
          "variant"
          "\xa3"
          "Row"
          "\xa5"
          "items");
      putExprList(b, node->children());
      return;
    case nkCase:
      b.raw(
          "\x84\xa7"
          "variant"
          "\xa4"
          "Case"
          "\xa7"
          "operand");
      // A CASE without an operand has a null pointer here, which putExpr writes as nil; a missing
      // ELSE below is handled the same way.
      putExpr(b, node->caseOperand());
      b.raw(
          "\xa8"
          "branches");
      b.arrayLen(node->caseBranches().size());
      for (SqlNode* br : node->caseBranches()) putCaseWhen(b, br);
      b.ensure();
      b.raw(
          "\xa9"
          "else_expr");
      putExpr(b, node->caseElse());
      return;
    case nkFunctionCall:
      writeFunctionCall(b, node);
      return;
    case nkCast:
    case nkTryCast:
      b.raw(
          "\x83\xa7"
          "variant");
      // Both casts have the same layout, so just the variant's name depends on the node kind.
      b.str(node->kind == nkCast ? "Cast" : "TryCast");
      b.raw(
          "\xa4"
          "expr");
      putExpr(b, childAt(node, 0));
      b.raw(
          "\xab"
          "target_type");
      // The type is written through the stream, hence the suspend and resume around it.
      writeDataType(b.suspend(), childAt(node, 1));
      b.resume();
      return;
    default:
      // Handing over the stream needs the block suspended first; without the resume, putExpr could
      // not go on to add the span to the same block.
      writeRareExprKind(b.suspend(), node);
      b.resume();
      return;
  }
}

// A put… writer run on a block of its own over `s`.
template <auto Put, class Arg>
void writeInOwnBlock(PackStream& s, const Arg& arg) {
  PackBlock b(s);
  Put(b, arg);
  b.close();
}

}  // namespace

// Null elements stay in the array as nil, because putExpr writes one value for any pointer.
void putExprList(PackBlock& b, const NodeList& nodes) {
  b.arrayLen(nodes.size());
  for (SqlNode* n : nodes) putExpr(b, n);
}

// Aliases are stripped first, nested ones too, so the alias name is lost here and the span is that
// of the inner expression. Writers that need the alias must read it beforehand, as putSelectItem
// does. The result is nil for null, otherwise a map of kind and span. Both paths call ensure()
// near their end, and the fixed keys that follow an operand elsewhere are written without another
// call.
void putExpr(PackBlock& b, SqlNode* node) {
  while (node && node->kind == nkAlias) node = node->aliasExpr();
  b.ensure();
  if (!node) {
    b.nil();
    return;
  }
  b.raw(
      "\x82\xa4"
      "kind");
  writeExprKind(b, node);
  b.ensure();
  putSpanEntry(b, node->effectiveSpan());
}

void writeExpr(PackStream& s, SqlNode* node) { writeInOwnBlock<putExpr>(s, node); }

void writeCaseWhen(PackStream& s, SqlNode* node) { writeInOwnBlock<putCaseWhen>(s, node); }

// Null throws here, unlike in putExpr. The expression is written without its alias, but the item's
// span is still taken from the alias node. The two sort flags are written as optional values, so
// an unstated direction need not be reported as a choice.
void putOrderByExpr(PackBlock& b, SqlNode* node) {
  if (!node) throw InternalFault("ordering item missing");
  b.ensure();
  b.raw(
      "\x84\xa4"
      "expr");
  putExpr(b, node->kind == nkAlias ? node->aliasExpr() : node);
  b.raw(
      "\xa3"
      "asc");
  putOptionalBool(b, node->ascending);
  b.raw(
      "\xab"
      "nulls_first");
  putOptionalBool(b, node->nullsFirst);
  putSpanEntry(b, node->effectiveSpan());
}

void writeOrderByExpr(PackStream& s, SqlNode* node) { writeInOwnBlock<putOrderByExpr>(s, node); }

void writeExprList(PackStream& s, const NodeList& nodes) { writeInOwnBlock<putExprList>(s, nodes); }

// Every form ends with the span, which is therefore part of the counts: 2 for a star, 3 for a
// qualified star, 4 for an expression.
void putSelectItem(PackBlock& b, SqlNode* node) {
  b.ensure();
  if (node->kind == nkStar) {
    b.raw(
        "\x82\xa7"
        "variant"
        "\xa8"
        "Wildcard");
  } else if (node->kind == nkQualifiedStar) {
    b.raw(
        "\x83\xa7"
        "variant"
        "\xb1"
        "QualifiedWildcard"
        "\xa5"
        "table");
    // The qualifier before the star is child 0.
    b.str(nodeName(childAt(node, 0)));
  } else if (node->kind == nkAlias) {
    b.raw(
        "\x84\xa7"
        "variant"
        "\xa4"
        "Expr"
        "\xa4"
        "expr");
    // The alias is taken apart here because putExpr would drop its name. The span at the end
    // belongs to the alias node, while the inner expression carries its own.
    putExpr(b, node->aliasExpr());
    b.raw(
        "\xa5"
        "alias");
    b.str(node->aliasName());
  } else {
    b.raw(
        "\x84\xa7"
        "variant"
        "\xa4"
        "Expr"
        "\xa4"
        "expr");
    putExpr(b, node);
    // The trailing \xc0 is the nil value of "alias", so both expression forms have the same 4
    // entries.
    b.raw(
        "\xa5"
        "alias"
        "\xc0");
  }
  putSpanEntry(b, node->effectiveSpan());
}

void writeSelectItem(PackStream& s, SqlNode* node) { writeInOwnBlock<putSelectItem>(s, node); }

// Without a list the result is an empty array. A null item inside a list throws, since the length
// has already been packed.
void putSelectItemList(PackBlock& b, SqlNode* list) {
  if (!list) {
    b.arrayLen(0);
    return;
  }
  b.arrayLen(list->children().size());
  for (SqlNode* item : list->children()) {
    if (!item) throw InternalFault("select item missing");
    putSelectItem(b, item);
  }
}

void writeSelectItemList(PackStream& s, SqlNode* list) {
  writeInOwnBlock<putSelectItemList>(s, list);
}

// Child 0 of `fn` is the function name and the rest are arguments, so three children give an array
// of 2. Alias, column names and span node come from the caller, which lets the span differ from
// that of `fn`.
void writeFromFunction(PackStream& s, SqlNode* fn, SqlNode* alias, const NameList& columns,
                       const SqlNode* spanNode) {
  NodeList& kids = fn->children();
  packVariantMap(s, 8, "Function");
  packStr(s, "name");
  packStr(s, nodeName(childAt(fn, 0)));
  packStr(s, "args");
  packArrayLen(s, kids.size() - 1);
  for (size_t i = 1; i < kids.size(); ++i) writeExpr(s, kids[i]);
  packStr(s, "alias");
  if (alias) {
    packStr(s, alias->aliasName());
  } else {
    packNil(s);
  }
  packStr(s, "columns");
  writeNameList(s, columns);
  packStr(s, "lateral");
  packBool(s, fn->lateral);
  packStr(s, "with_ordinality");
  packBool(s, fn->withOrdinality);
  packStr(s, "span");
  writeSpan(s, spanNode);
}

// Writes just the elements, without an array header, so the caller must pack the length first.
// Each assignment is a binary node with the column on the left and the value on the right.
void writeAssignments(PackStream& s, SqlNode* list) {
  for (SqlNode* a : list->children()) {
    if (!a) throw InternalFault("assignment missing");
    packMapLen(s, 3);
    packStr(s, "column");
    packStr(s, nodeName(a->binLeft()));
    packStr(s, "value");
    writeExpr(s, a->binRight());
    packStr(s, "span");
    writeSpan(s, a);
  }
}

void writeAssignmentList(PackStream& s, SqlNode* list) {
  packArrayLen(s, list->children().size());
  writeAssignments(s, list);
}

// No clause is written as nil. Any action other than exactly "NOTHING" is treated as an update,
// with the assignments in child 0.
void writeOnConflict(PackStream& s, SqlNode* node) {
  if (!node) {
    packNil(s);
    return;
  }
  const SqlNodeExtra& ext = node->ext();
  packMapLen(s, 4);
  packStr(s, "columns");
  writeNameList(s, ext.columns);
  packStr(s, "constraint");
  writeOptionalString(s, ext.constraintName);
  packStr(s, "action");
  if (ext.action == "NOTHING") {
    writeUnitVariant(s, "DoNothing");
  } else {
    NodeList& kids = node->children();
    packVariantMap(s, 3, "DoUpdate");
    packStr(s, "assignments");
    writeAssignmentList(s, childAt(node, 0));
    packStr(s, "selection");
    if (kids.size() >= 2) {
      // The second child wraps the condition, which is its child 0; without that child "selection"
      // is nil.
      writeExpr(s, childAt(kids[1], 0));
    } else {
      packNil(s);
    }
  }
  packStr(s, "span");
  writeSpan(s, node);
}

}  // namespace morvel::parser
