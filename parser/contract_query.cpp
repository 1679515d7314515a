// Query records: Select (and the restricted SelectWire), Values, set operations, WITH clauses,
// GROUP BY items, named windows, window specifications and FROM items.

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
  SqlNode* where = nullptr;
  SqlNode* having = nullptr;
  SqlNode* qualify = nullptr;
  SqlNode* projection = nullptr;
  bool distinct = false;
  std::vector<SqlNode*> setOps;
  std::vector<SqlNode*> rows;
};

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
        q.setOps.push_back(c);
        break;
      default:
        if (isValues) {
          if (c->kind == nkExprList) q.rows.push_back(c);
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
            q.where = childAt(c, 0);
            break;
          case nkHavingClause:
            q.having = childAt(c, 0);
            break;
          case nkQualifyClause:
            q.qualify = childAt(c, 0);
            break;
          case nkExprList:
            if (!q.projection) q.projection = c;
            break;
          case nkIdentifier:
            if (c->strVal() == "DISTINCT") q.distinct = true;
            break;
          default:
            break;
        }
    }
  }
  return q;
}

void writeFirstChildExpr(PackStream& s, SqlNode* clause) {
  if (!clause || clause->children().empty()) {
    packNil(s);
  } else {
    writeExpr(s, clause->children()[0]);
  }
}

void writeOrderList(PackStream& s, SqlNode* clause) {
  if (!clause) {
    packArrayLen(s, 0);
    return;
  }
  packArrayLen(s, clause->children().size());
  for (SqlNode* item : clause->children()) writeOrderByExpr(s, item);
}

void writeSetOperations(PackStream& s, const std::vector<SqlNode*>& ops) {
  packArrayLen(s, ops.size());
  for (SqlNode* op : ops) {
    packMapLen(s, 4);
    packStr(s, "operator");
    packStr(s, setOperatorName(op->setOp()));
    packStr(s, "all");
    packBool(s, op->setAll());
    packStr(s, "right");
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

void writeJoin(PackStream& s, SqlNode* node, bool full) {
  packMapLen(s, 7);
  packStr(s, "variant");
  packStr(s, "Join");
  packStr(s, "left");
  writeFromItem(s, node->joinLeft(), full);
  packStr(s, "right");
  writeFromItem(s, node->joinRight(), full);
  packStr(s, "join_type");
  packStr(s, joinTypeName(node->joinKind()));
  packStr(s, "condition");
  writeExpr(s, node->joinCond());
  packStr(s, "using");
  writeOptionalNameList(s, node->joinUsing());
  packStr(s, "span");
  writeSpan(s, node);
}

}  // namespace

void writeQueryBody(PackStream& s, SqlNode* node) {
  if (node && node->kind == nkSelect) {
    writeSelectQuery(s, node);
  } else if (node && node->kind == nkValues) {
    writeValuesQuery(s, node);
  } else {
    if (!node) throw InternalFault("query body missing");
    throw ParseError("unsupported query body node for MessagePack: " +
                     std::string(nodeKindName(node->kind)));
  }
}

void writeSelectQuery(PackStream& s, SqlNode* node) {
  bool hasWith = false;
  for (SqlNode* c : node->children())
    if (c && c->kind == nkWithClause) hasWith = true;
  packMapLen(s, hasWith ? 16 : 15);
  writeSelect(s, node, true);
}

void writeSelect(PackStream& s, SqlNode* node, bool full) {
  QueryParts q = fileParts(node, false);
  packStr(s, "variant");
  packStr(s, "Select");
  if (full && q.with) {
    packStr(s, "with");
    writeWithClause(s, q.with);
  }
  packStr(s, "distinct");
  packBool(s, q.distinct);
  if (full) {
    packStr(s, "distinct_on");
    if (q.distinctOn) {
      writeExprList(s, q.distinctOn->children());
    } else {
      packArrayLen(s, 0);
    }
  }
  packStr(s, "projection");
  if (q.projection) {
    writeSelectItemList(s, q.projection);
  } else {
    packArrayLen(s, 0);
  }
  packStr(s, "from");
  if (q.from) {
    packArrayLen(s, q.from->children().size());
    for (SqlNode* item : q.from->children()) writeFromItem(s, item, full);
  } else {
    packArrayLen(s, 0);
  }
  packStr(s, "selection");
  writeExpr(s, q.where);
  packStr(s, "group_by");
  if (!q.groupBy) {
    packNil(s);
  } else if (full) {
    packArrayLen(s, q.groupBy->children().size());
    for (SqlNode* item : q.groupBy->children()) writeGroupByItem(s, item);
  } else {
    writeExprList(s, q.groupBy->children());
  }
  packStr(s, "having");
  writeExpr(s, q.having);
  if (full) {
    packStr(s, "windows");
    if (q.windows) {
      packArrayLen(s, q.windows->children().size());
      for (SqlNode* w : q.windows->children()) writeNamedWindow(s, w);
    } else {
      packArrayLen(s, 0);
    }
    packStr(s, "qualify");
    writeExpr(s, q.qualify);
  }
  packStr(s, "set_operations");
  writeSetOperations(s, q.setOps);
  packStr(s, "order_by");
  writeOrderList(s, q.orderBy);
  packStr(s, "limit");
  writeFirstChildExpr(s, q.limit);
  packStr(s, "offset");
  writeFirstChildExpr(s, q.offset);
  if (full) {
    packStr(s, "limit_with_ties");
    packBool(s, q.limit && q.limit->withTies);
  }
}

void writeSelectWire(PackStream& s, SqlNode* node) {
  packMapLen(s, 12);
  writeSelect(s, node, false);
  packStr(s, "span");
  writeSpan(s, node);
}

void writeValuesQuery(PackStream& s, SqlNode* node) {
  QueryParts q = fileParts(node, true);
  packMapLen(s, q.with ? 9 : 8);
  packStr(s, "variant");
  packStr(s, "Values");
  if (q.with) {
    packStr(s, "with");
    writeWithClause(s, q.with);
  }
  packStr(s, "rows");
  packArrayLen(s, q.rows.size());
  for (SqlNode* row : q.rows) writeExprList(s, row->children());
  packStr(s, "set_operations");
  writeSetOperations(s, q.setOps);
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
    case nkFromJoin:
      writeJoin(s, node, full);
      return;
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
      writeTableRef(s, nodeName(node), nullptr, kNoNames, node, full);
      return;
  }
}

}  // namespace morvel::parser
