// Contract records of the table and view definitions: CreateTable with its columns and
// constraints, AlterTable, CreateView and CreateContinuousAggregate.

#include <string>

#include "parser/contract_writer.h"
#include "parser/errors.h"

namespace morvel::parser {

namespace {

// Takes the kind from the node's keyword, or from its name when the keyword is empty, and folds it
// to upper case. Both constraint writers below compare the result with upper-case literals, so
// "not null" and "NOT NULL" select the same branch. Spacing is kept as it stands and has to match
// the literal exactly.
std::string constraintKind(SqlNode* c) {
  std::string_view text = c->ext().keyword;
  if (text.empty()) text = nodeName(c);
  std::string upper(text);
  // Only ASCII letters change: 'a' (97) becomes 'A' (65), and other bytes stay as they are
  // whatever the locale.
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  return upper;
}

// `entries` is the size of the whole map: the two entries written here plus those the caller still
// has to add, the closing span included. For a default that is variant, name, value and span, so
// 4. If the count and the entries written differ, a reader takes the bytes that follow for the
// wrong element.
void writeConstraintHead(PackStream& s, std::string_view variant, SqlNode* c, size_t entries) {
  packMapLen(s, entries);
  packStr(s, "variant");
  packStr(s, variant);
  packStr(s, "name");
  writeOptionalString(s, c->ext().constraintName);
}

// A missing expression becomes nil, so the key written just before still gets a value and the
// map's count holds.
void writeOptionalExpr(PackStream& s, SqlNode* e) {
  if (e) {
    writeExpr(s, e);
  } else {
    packNil(s);
  }
}

// Adds four entries to a map that is already open, and both callers include them in their count. A
// column reference has 2 from the head, 2 of its own, these 4 and the span, which makes 9.
void writeReferenceTail(PackStream& s, const SqlNodeExtra& ext) {
  packStr(s, "on_delete");
  packStr(s, referentialActionName(ext.onDelete));
  packStr(s, "on_update");
  packStr(s, referentialActionName(ext.onUpdate));
  packStr(s, "deferrable");
  packBool(s, ext.deferrable);
  packStr(s, "initially_deferred");
  packBool(s, ext.initiallyDeferred);
}

// The branches write everything but the span, which is added once after the chain. Each count
// below therefore includes one entry that its branch does not write.
void writeColumnConstraint(PackStream& s, SqlNode* c) {
  std::string kind = constraintKind(c);
  const SqlNodeExtra& ext = c->ext();
  if (kind == "PRIMARY KEY" || kind == "NOT NULL" || kind == "UNIQUE") {
    writeConstraintHead(s,
                        kind == "UNIQUE"     ? "Unique"
                        : kind == "NOT NULL" ? "NotNull"
                                             : "PrimaryKey",
                        c, 3);
  } else if (kind == "DEFAULT") {
    writeConstraintHead(s, "Default", c, 4);
    packStr(s, "value");
    NodeList& kids = c->children();
    // The value is the second child; with fewer than two children the entry is nil.
    writeOptionalExpr(s, kids.size() >= 2 ? kids[1] : nullptr);
  } else if (kind == "CHECK") {
    writeConstraintHead(s, "Check", c, 4);
    packStr(s, "expression");
    writeOptionalExpr(s, ext.predicate);
  } else if (kind == "REFERENCES") {
    writeConstraintHead(s, "References", c, 9);
    packStr(s, "table");
    packStr(s, ext.refTable);
    packStr(s, "columns");
    writeNameList(s, ext.refColumns);
    writeReferenceTail(s, ext);
  } else if (kind == "IDENTITY") {
    writeConstraintHead(s, "Identity", c, 5);
    packStr(s, "generation");
    // Anything that is not exactly "ALWAYS" is reported as ByDefault.
    packStr(s, ext.action == "ALWAYS" ? "Always" : "ByDefault");
    packStr(s, "options");
    writeSequenceOptions(s, ext.seqOptions);
  } else {
    // An unlisted kind is passed on under its upper-case text instead of being rejected. Its map
    // has no name entry, just variant and span.
    packMapLen(s, 2);
    packStr(s, "variant");
    packStr(s, kind);
  }
  packStr(s, "span");
  writeSpan(s, c);
}

// The table-level forms carry their own column list, so PRIMARY KEY and UNIQUE need 4 entries here
// against 3 in the column form. A foreign key counts 2 for the head, 3 of its own, 4 from the
// reference tail and the span: 10.
void writeTableConstraint(PackStream& s, SqlNode* c) {
  std::string kind = constraintKind(c);
  const SqlNodeExtra& ext = c->ext();
  if (kind == "PRIMARY KEY" || kind == "UNIQUE") {
    writeConstraintHead(s, kind == "UNIQUE" ? "Unique" : "PrimaryKey", c, 4);
    packStr(s, "columns");
    writeNameList(s, ext.columns);
  } else if (kind == "CHECK") {
    writeConstraintHead(s, "Check", c, 4);
    packStr(s, "expression");
    writeOptionalExpr(s, ext.predicate);
  } else if (kind == "FOREIGN KEY") {
    writeConstraintHead(s, "ForeignKey", c, 10);
    packStr(s, "columns");
    writeNameList(s, ext.columns);
    packStr(s, "referenced_table");
    packStr(s, ext.refTable);
    packStr(s, "referenced_columns");
    writeNameList(s, ext.refColumns);
    writeReferenceTail(s, ext);
  } else {
    // Unlike the column form, an unknown kind ends the writing. The start of the CreateTable
    // record has been packed by then, so what `s` received is incomplete.
    throw ValueError("unsupported table constraint " + kind);
  }
  packStr(s, "span");
  writeSpan(s, c);
}

// `op` is the second child of an nkAlterColumn action. The type change and the new default read
// their operand from child 0; the other three carry no data and go out as unit variants.
void writeAlterColumnAction(PackStream& s, SqlNode* op) {
  switch (op->kind) {
    case nkAlterSetDataType:
      packMapLen(s, 2);
      packStr(s, "variant");
      packStr(s, "SetDataType");
      packStr(s, "data_type");
      writeDataType(s, childAt(op, 0));
      return;
    case nkAlterSetDefault:
      packMapLen(s, 2);
      packStr(s, "variant");
      packStr(s, "SetDefault");
      packStr(s, "value");
      writeExpr(s, childAt(op, 0));
      return;
    case nkAlterDropDefault:
      writeUnitVariant(s, "DropDefault");
      return;
    case nkAlterSetNotNull:
      writeUnitVariant(s, "SetNotNull");
      return;
    case nkAlterDropNotNull:
      writeUnitVariant(s, "DropNotNull");
      return;
    default:
      throw ParseError("invalid ALTER COLUMN operation");
  }
}

void writeAlterTableAction(PackStream& s, SqlNode* act) {
  switch (act->kind) {
    case nkAlterAddColumn:
      packMapLen(s, 3);
      packStr(s, "variant");
      packStr(s, "AddColumn");
      packStr(s, "if_not_exists");
      packBool(s, act->ifNotExists);
      packStr(s, "column");
      // With IF NOT EXISTS a marker child takes index 0, which moves the column definition to
      // index 1.
      writeColumnDef(s, childAt(act, act->ifNotExists ? 1 : 0));
      return;
    case nkAlterDropColumn:
      packMapLen(s, 3);
      packStr(s, "variant");
      packStr(s, "DropColumn");
      packStr(s, "if_exists");
      packBool(s, act->ifExists);
      packStr(s, "name");
      // IF EXISTS shifts the name by one in the same way.
      packStr(s, nodeName(childAt(act, act->ifExists ? 1 : 0)));
      return;
    case nkAlterRenameColumn:
      packMapLen(s, 3);
      packStr(s, "variant");
      packStr(s, "RenameColumn");
      packStr(s, "old_name");
      packStr(s, nodeName(childAt(act, 0)));
      packStr(s, "new_name");
      packStr(s, nodeName(childAt(act, 1)));
      return;
    case nkAlterRenameTable:
      packMapLen(s, 2);
      packStr(s, "variant");
      packStr(s, "RenameTable");
      packStr(s, "new_name");
      packStr(s, nodeName(childAt(act, 0)));
      return;
    case nkAlterColumn:
      packMapLen(s, 3);
      packStr(s, "variant");
      packStr(s, "AlterColumn");
      packStr(s, "name");
      packStr(s, nodeName(childAt(act, 0)));
      packStr(s, "action");
      writeAlterColumnAction(s, childAt(act, 1));
      return;
    default:
      throw ParseError("invalid ALTER TABLE action");
  }
}

}  // namespace

// Shared by CREATE TABLE and ADD COLUMN, so a change to this map alters both records.
void writeColumnDef(PackStream& s, SqlNode* col) {
  packMapLen(s, 4);
  packStr(s, "name");
  packStr(s, col->colName());
  packStr(s, "data_type");
  writeDataType(s, col->colType());
  packStr(s, "constraints");
  NodeList& cons = col->colConstraints();
  packArrayLen(s, cons.size());
  for (SqlNode* c : cons) {
    // The array length already counts every list slot, so skipping a null here would leave the
    // array one element short.
    if (!c) throw InternalFault("column constraint missing");
    writeColumnConstraint(s, c);
  }
  packStr(s, "span");
  writeSpan(s, col);
}

// Goes over the children three times: once to find the name and options and to count, then once
// each to write columns and constraints. The counting has to come first because an array's length
// precedes its elements, and the two kinds may be mixed in the child list.
void writeCreateTable(PackStream& s, SqlNode* node) {
  NodeList& kids = node->children();
  // The marker children come first; the flags say how many there are.
  size_t first = (node->temporary ? 1 : 0) + (node->ifNotExists ? 1 : 0);
  std::string_view name;
  bool named = false;
  size_t columns = 0, constraints = 0;
  SqlNode* with = nullptr;
  for (size_t i = first; i < kids.size(); ++i) {
    SqlNode* c = kids[i];
    if (!c) continue;
    // The first identifier after the markers is the table name; later ones are ignored.
    if (c->kind == nkIdentifier && !named) {
      name = c->strVal();
      named = true;
    }
    if (c->kind == nkColumnDef) ++columns;
    if (c->kind == nkConstraint) ++constraints;
    // If there are several option nodes the last one is used; with none, `with` stays null and is
    // handed on like that.
    if (c->kind == nkWithOptions) with = c;
  }
  packMapLen(s, 8);
  packStr(s, "variant");
  packStr(s, "CreateTable");
  packStr(s, "if_not_exists");
  packBool(s, node->ifNotExists);
  packStr(s, "temporary");
  packBool(s, node->temporary);
  packStr(s, "name");
  packStr(s, name);
  packStr(s, "columns");
  packArrayLen(s, columns);
  // This test and the one for constraints below must select the same children as the counting
  // loop, nulls skipped included, or the packed lengths no longer fit.
  for (size_t i = first; i < kids.size(); ++i)
    if (kids[i] && kids[i]->kind == nkColumnDef) writeColumnDef(s, kids[i]);
  packStr(s, "constraints");
  packArrayLen(s, constraints);
  for (size_t i = first; i < kids.size(); ++i)
    if (kids[i] && kids[i]->kind == nkConstraint) writeTableConstraint(s, kids[i]);
  packStr(s, "with_options");
  writeWithOptions(s, with);
  packStr(s, "span");
  writeSpan(s, node);
}

void writeAlterTable(PackStream& s, SqlNode* node) {
  // The marker child shifts both operands: name and action sit at 0 and 1, or at 1 and 2 with IF
  // EXISTS.
  size_t f = node->ifExists ? 1 : 0;
  SqlNode* name = childAt(node, f);
  SqlNode* action = childAt(node, f + 1);
  packMapLen(s, 5);
  packStr(s, "variant");
  packStr(s, "AlterTable");
  packStr(s, "if_exists");
  packBool(s, node->ifExists);
  packStr(s, "name");
  packStr(s, nodeName(name));
  packStr(s, "action");
  writeAlterTableAction(s, action);
  packStr(s, "span");
  writeSpan(s, node);
}

void writeCreateView(PackStream& s, SqlNode* node) {
  // Name, column list and query follow the optional marker, so with IF NOT EXISTS they are
  // children 1, 2 and 3.
  size_t f = node->ifNotExists ? 1 : 0;
  SqlNode* name = childAt(node, f);
  SqlNode* columns = childAt(node, f + 1);
  SqlNode* query = childAt(node, f + 2);
  packMapLen(s, 6);
  packStr(s, "variant");
  packStr(s, "CreateView");
  packStr(s, "if_not_exists");
  packBool(s, node->ifNotExists);
  packStr(s, "name");
  packStr(s, nodeName(name));
  packStr(s, "columns");
  // A column list node without children gives an empty array, not nil.
  packArrayLen(s, columns->children().size());
  for (SqlNode* c : columns->children()) packStr(s, nodeName(c));
  packStr(s, "query");
  writeStatement(s, query);
  packStr(s, "span");
  writeSpan(s, node);
}

// The positions are fixed here, with no marker to shift them. The name has a span entry of its own
// beside the span of the whole statement.
void writeCreateContinuousAggregate(PackStream& s, SqlNode* node) {
  SqlNode* name = childAt(node, 0);
  SqlNode* query = childAt(node, 1);
  SqlNode* options = childAt(node, 2);
  packMapLen(s, 6);
  packStr(s, "variant");
  packStr(s, "CreateContinuousAggregate");
  packStr(s, "name");
  packStr(s, name->strVal());
  packStr(s, "name_span");
  writeSpan(s, name);
  packStr(s, "query");
  writeSelectWire(s, query);
  packStr(s, "options");
  packArrayLen(s, options->children().size());
  for (SqlNode* opt : options->children()) writeContinuousAggregateOption(s, opt);
  packStr(s, "span");
  writeSpan(s, node);
}

}  // namespace morvel::parser
