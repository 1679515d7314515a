// Expression records: Expr with its ExprKind variants, CASE branches, ordering items, select
// items, table functions, assignments and ON CONFLICT.

#include <string>

#include "parser/contract_writer.h"
#include "parser/errors.h"

namespace morvel::parser {

namespace {

void writeColumnRef(PackStream& s, std::string_view table, bool hasTable, std::string_view column) {
  // {variant: "ColumnRef", table: ..., column: ...}
  packRaw(s,
          "\x83\xa7"
          "variant"
          "\xa9"
          "ColumnRef"
          "\xa5"
          "table");
  if (hasTable) {
    packStr(s, table);
  } else {
    packNil(s);
  }
  packStr(s, "column");
  packStr(s, column);
}

void writeFunctionCall(PackStream& s, SqlNode* node) {
  NodeList& kids = node->children();
  size_t n = kids.size();
  SqlNode* over = nullptr;
  SqlNode* filter = nullptr;
  SqlNode* within = nullptr;
  SqlNode* order = nullptr;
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
  bool extended = order || within || filter;
  packMapLen(s, extended ? 9 : 6);
  packStr(s, "variant");
  packStr(s, "FunctionCall");
  packStr(s, "name");
  packStr(s, nodeName(childAt(node, 0)));
  packStr(s, "args");
  if (node->star || n < 1) {
    packArrayLen(s, 0);
  } else {
    packArrayLen(s, n - 1);
    for (size_t i = 1; i < n; ++i) writeExpr(s, kids[i]);
  }
  packStr(s, "distinct");
  packBool(s, node->distinct);
  packStr(s, "star");
  packBool(s, node->star);
  if (extended) {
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
  }
  packStr(s, "over");
  if (over) {
    writeWindowSpec(s, over);
  } else {
    packNil(s);
  }
}

void writeBinary(PackStream& s, SqlNode* node) {
  BinOp op = node->binOp();
  SqlNode* left = node->binLeft();
  SqlNode* right = node->binRight();
  if (op >= opLike && op <= opNotSimilarTo) {
    SqlNode* pattern = right;
    SqlNode* escape = nullptr;
    if (right && right->kind == nkExprList) {
      NodeList& kids = right->children();
      pattern = childAt(right, 0);
      if (kids.size() >= 2) escape = kids[1];
    }
    packMapLen(s, 6);
    packStr(s, "variant");
    packStr(s, "Like");
    packStr(s, "expr");
    writeExpr(s, left);
    packStr(s, "pattern");
    writeExpr(s, pattern);
    packStr(s, "escape");
    writeExpr(s, escape);
    packStr(s, "negated");
    packBool(s, op == opNotLike || op == opNotILike || op == opNotGlob || op == opNotSimilarTo);
    packStr(s, "kind");
    packStr(s, likeKindName(op));
    return;
  }
  if (op == opIn || op == opNotIn) {
    if (!right) throw InternalFault("IN list without its list node");
    packMapLen(s, 4);
    packStr(s, "variant");
    packStr(s, "InList");
    packStr(s, "expr");
    writeExpr(s, left);
    packStr(s, "list");
    writeExprList(s, right->children());
    packStr(s, "negated");
    packBool(s, op == opNotIn);
    return;
  }
  if (op == opBetween || op == opNotBetween) {
    if (!right) throw InternalFault("BETWEEN without its bounds node");
    packMapLen(s, 5);
    packStr(s, "variant");
    packStr(s, "Between");
    packStr(s, "expr");
    writeExpr(s, left);
    packStr(s, "low");
    writeExpr(s, childAt(right, 0));
    packStr(s, "high");
    writeExpr(s, childAt(right, 1));
    packStr(s, "negated");
    packBool(s, op == opNotBetween);
    return;
  }
  packMapLen(s, 4);
  packStr(s, "variant");
  packStr(s, "BinaryOp");
  packStr(s, "left");
  writeExpr(s, left);
  packStr(s, "op");
  packStr(s, binaryOperatorName(op));
  packStr(s, "right");
  writeExpr(s, right);
}

void writeExprKind(PackStream& s, SqlNode* node) {
  switch (node->kind) {
    case nkIdentifier:
      writeColumnRef(s, {}, false, node->strVal());
      return;
    case nkColumnRef:
      writeColumnRef(s, nodeName(childAt(node, 0)), true, nodeName(childAt(node, 1)));
      return;
    case nkStar:
      writeColumnRef(s, {}, false, "*");
      return;
    case nkStringLit:
    case nkIntervalLit:
    case nkIntLit:
    case nkFloatLit:
    case nkBoolLit:
    case nkNull:
      packRaw(s,
              "\x82\xa7"
              "variant"
              "\xa7"
              "Literal"
              "\xa7"
              "literal");
      writeLiteral(s, node);
      return;
    case nkParameter:
      packMapLen(s, 2);
      packStr(s, "variant");
      packStr(s, "Parameter");
      packStr(s, "index");
      packInt(s, node->paramIndex);
      return;
    case nkBinaryOp:
      writeBinary(s, node);
      return;
    case nkUnaryOp: {
      UnOp op = node->unOp();
      if (op == opIsNull || op == opIsNotNull) {
        packMapLen(s, 3);
        packStr(s, "variant");
        packStr(s, "IsNull");
        packStr(s, "expr");
        writeExpr(s, node->unOperand());
        packStr(s, "negated");
        packBool(s, op == opIsNotNull);
        return;
      }
      packMapLen(s, 3);
      packStr(s, "variant");
      packStr(s, "UnaryOp");
      packStr(s, "op");
      packStr(s, unaryOperatorName(op));
      packStr(s, "operand");
      writeExpr(s, node->unOperand());
      return;
    }
    case nkRowConstructor:
      packMapLen(s, 2);
      packStr(s, "variant");
      packStr(s, "Row");
      packStr(s, "items");
      writeExprList(s, node->children());
      return;
    case nkTruthPredicate: {
      std::string value(nodeName(childAt(node, 1)));
      for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (!value.empty() && value[0] >= 'a' && value[0] <= 'z')
        value[0] = static_cast<char>(value[0] - 32);
      packMapLen(s, 4);
      packStr(s, "variant");
      packStr(s, "TruthPredicate");
      packStr(s, "expr");
      writeExpr(s, childAt(node, 0));
      packStr(s, "value");
      packStr(s, value);
      packStr(s, "negated");
      packBool(s, node->negated);
      return;
    }
    case nkIsDistinctFrom:
      packMapLen(s, 4);
      packStr(s, "variant");
      packStr(s, "IsDistinctFrom");
      packStr(s, "left");
      writeExpr(s, childAt(node, 0));
      packStr(s, "right");
      writeExpr(s, childAt(node, 1));
      packStr(s, "negated");
      packBool(s, node->negated);
      return;
    case nkCase:
      packMapLen(s, 4);
      packStr(s, "variant");
      packStr(s, "Case");
      packStr(s, "operand");
      writeExpr(s, node->caseOperand());
      packStr(s, "branches");
      packArrayLen(s, node->caseBranches().size());
      for (SqlNode* b : node->caseBranches()) writeCaseWhen(s, b);
      packStr(s, "else_expr");
      writeExpr(s, node->caseElse());
      return;
    case nkFunctionCall:
      writeFunctionCall(s, node);
      return;
    case nkCast:
    case nkTryCast:
      packMapLen(s, 3);
      packStr(s, "variant");
      packStr(s, node->kind == nkCast ? "Cast" : "TryCast");
      packStr(s, "expr");
      writeExpr(s, childAt(node, 0));
      packStr(s, "target_type");
      writeDataType(s, childAt(node, 1));
      return;
    case nkVectorLiteral:
      packMapLen(s, 2);
      packStr(s, "variant");
      packStr(s, "VectorLiteral");
      packStr(s, "values");
      packArrayLen(s, node->children().size());
      for (SqlNode* c : node->children()) {
        if (!c) throw InternalFault("vector literal element missing");
        packFloat(s, c->floatVal());
      }
      return;
    case nkScalarSubquery:
      packMapLen(s, 2);
      packStr(s, "variant");
      packStr(s, "ScalarSubquery");
      packStr(s, "subquery");
      writeStatement(s, childAt(node, 0));
      return;
    case nkInSubquery:
      packMapLen(s, 4);
      packStr(s, "variant");
      packStr(s, "InSubquery");
      packStr(s, "expr");
      writeExpr(s, childAt(node, 0));
      packStr(s, "subquery");
      writeStatement(s, childAt(node, 1));
      packStr(s, "negated");
      packBool(s, node->negated);
      return;
    case nkExists:
      packMapLen(s, 3);
      packStr(s, "variant");
      packStr(s, "Exists");
      packStr(s, "subquery");
      writeStatement(s, childAt(node, 0));
      packStr(s, "negated");
      packBool(s, node->negated);
      return;
    case nkQuantified:
      packMapLen(s, 5);
      packStr(s, "variant");
      packStr(s, "Quantified");
      packStr(s, "expr");
      writeExpr(s, childAt(node, 0));
      packStr(s, "op");
      packStr(s, binaryOperatorNameFromText(nodeName(childAt(node, 1))));
      packStr(s, "quantifier");
      packStr(s, quantifierName(node->quantifierAll));
      packStr(s, "subquery");
      writeStatement(s, childAt(node, 2));
      return;
    default:
      packMapLen(s, 2);
      packStr(s, "variant");
      packStr(s, "ColumnRef");
      packStr(s, "column");
      packStr(s, nodeName(node));
      return;
  }
}

}  // namespace

void writeExpr(PackStream& s, SqlNode* node) {
  while (node && node->kind == nkAlias) node = node->aliasExpr();
  if (!node) {
    packNil(s);
    return;
  }
  packRaw(s,
          "\x82\xa4"
          "kind");
  writeExprKind(s, node);
  packRaw(s,
          "\xa4"
          "span");
  writeSpan(s, node);
}

void writeCaseWhen(PackStream& s, SqlNode* node) {
  if (!node) throw InternalFault("CASE branch missing");
  packMapLen(s, 2);
  packStr(s, "when");
  writeExpr(s, node->caseWhen());
  packStr(s, "then");
  writeExpr(s, node->caseThen());
}

void writeOrderByExpr(PackStream& s, SqlNode* node) {
  if (!node) throw InternalFault("ordering item missing");
  packMapLen(s, 4);
  packStr(s, "expr");
  writeExpr(s, node->kind == nkAlias ? node->aliasExpr() : node);
  packStr(s, "asc");
  writeOptionalBool(s, node->ascending);
  packStr(s, "nulls_first");
  writeOptionalBool(s, node->nullsFirst);
  packStr(s, "span");
  writeSpan(s, node);
}

void writeExprList(PackStream& s, const NodeList& nodes) {
  packArrayLen(s, nodes.size());
  for (SqlNode* n : nodes) writeExpr(s, n);
}

void writeSelectItem(PackStream& s, SqlNode* node) {
  if (node->kind == nkStar) {
    packMapLen(s, 2);
    packStr(s, "variant");
    packStr(s, "Wildcard");
  } else if (node->kind == nkQualifiedStar) {
    packMapLen(s, 3);
    packStr(s, "variant");
    packStr(s, "QualifiedWildcard");
    packStr(s, "table");
    packStr(s, nodeName(childAt(node, 0)));
  } else if (node->kind == nkAlias) {
    packMapLen(s, 4);
    packStr(s, "variant");
    packStr(s, "Expr");
    packStr(s, "expr");
    writeExpr(s, node->aliasExpr());
    packStr(s, "alias");
    packStr(s, node->aliasName());
  } else {
    packRaw(s,
            "\x84\xa7"
            "variant"
            "\xa4"
            "Expr"
            "\xa4"
            "expr");
    writeExpr(s, node);
    packRaw(s,
            "\xa5"
            "alias"
            "\xc0");
  }
  packStr(s, "span");
  writeSpan(s, node);
}

void writeSelectItemList(PackStream& s, SqlNode* list) {
  if (!list) {
    packArrayLen(s, 0);
    return;
  }
  packArrayLen(s, list->children().size());
  for (SqlNode* item : list->children()) {
    if (!item) throw InternalFault("select item missing");
    writeSelectItem(s, item);
  }
}

void writeFromFunction(PackStream& s, SqlNode* fn, SqlNode* alias, const NameList& columns,
                       const SqlNode* spanNode) {
  NodeList& kids = fn->children();
  packMapLen(s, 8);
  packStr(s, "variant");
  packStr(s, "Function");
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
    packMapLen(s, 3);
    packStr(s, "variant");
    packStr(s, "DoUpdate");
    packStr(s, "assignments");
    writeAssignmentList(s, childAt(node, 0));
    packStr(s, "selection");
    if (kids.size() >= 2) {
      writeExpr(s, childAt(kids[1], 0));
    } else {
      packNil(s);
    }
  }
  packStr(s, "span");
  writeSpan(s, node);
}

}  // namespace morvel::parser
