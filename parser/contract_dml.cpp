// Contract records of the data-changing statements and COPY: Insert, Update, Delete, Merge and
// CopyStatement.

#include "parser/contract_writer.h"
#include "parser/errors.h"

namespace morvel::parser {

namespace {

// No RETURNING clause is written as an empty array, not as nil, so the entry has the same type
// either way.
void writeReturning(PackStream& s, SqlNode* clause) {
  if (clause) {
    writeSelectItemList(s, clause);
  } else {
    packArrayLen(s, 0);
  }
}

// An absent clause gives an empty array, as for RETURNING. It serves both the "from" entry of
// UPDATE and the "using" entry of DELETE.
void writeFromList(PackStream& s, SqlNode* from) {
  if (!from) {
    packArrayLen(s, 0);
    return;
  }
  packArrayLen(s, from->children().size());
  for (SqlNode* item : from->children()) writeFromItem(s, item, true);
}

// The clause node is a wrapper whose child 0 is the condition. Without a clause the entry is nil,
// since a single expression has no empty form.
void writeSelection(PackStream& s, SqlNode* where) {
  if (where) {
    writeExpr(s, childAt(where, 0));
  } else {
    packNil(s);
  }
}

// FROM, WHERE and RETURNING children of UPDATE and DELETE; a later one replaces an earlier one.
struct ChangeClauses {
  SqlNode* from = nullptr;
  SqlNode* where = nullptr;
  SqlNode* returning = nullptr;
};
// Sorts by node kind and not by position, so the clauses may come in any order. The table and the
// assignments match none of the tests and are passed over. A clause that is absent leaves its
// field null, which the three writers above accept.
ChangeClauses fileChangeClauses(SqlNode* node) {
  ChangeClauses c;
  for (SqlNode* child : node->children()) {
    if (!child) continue;
    if (child->kind == nkFromClause) c.from = child;
    if (child->kind == nkWhereClause) c.where = child;
    if (child->kind == nkReturningClause) c.returning = child;
  }
  return c;
}

void writeMergeClause(PackStream& s, SqlNode* when) {
  const SqlNodeExtra& ext = when->ext();
  packMapLen(s, 4);
  packStr(s, "matched");
  // Any keyword other than exactly "MATCHED" is written as false.
  packBool(s, ext.keyword == "MATCHED");
  packStr(s, "condition");
  if (ext.predicate) {
    writeExpr(s, ext.predicate);
  } else {
    packNil(s);
  }
  packStr(s, "action");
  // The action is a nested map with its own count, separate from the 4 entries of the clause. An
  // action that is none of the three named ones ends up as DoNothing.
  if (ext.action == "UPDATE") {
    packMapLen(s, 2);
    packStr(s, "variant");
    packStr(s, "Update");
    packStr(s, "assignments");
    writeAssignmentList(s, childAt(when, 0));
  } else if (ext.action == "DELETE") {
    writeUnitVariant(s, "Delete");
  } else if (ext.action == "INSERT") {
    NodeList& kids = when->children();
    SqlNode* first = childAt(when, 0);
    // The column list is optional and, when there, comes before the values. Children {column list,
    // values} put the values at index 1; a single child is taken as the values at index 0, and the
    // columns become an empty array.
    bool hasColumns = kids.size() >= 2 && first && first->kind == nkColumnList;
    packMapLen(s, 3);
    packStr(s, "variant");
    packStr(s, "Insert");
    packStr(s, "columns");
    if (hasColumns) {
      packArrayLen(s, first->children().size());
      for (SqlNode* c : first->children()) packStr(s, nodeName(c));
    } else {
      packArrayLen(s, 0);
    }
    packStr(s, "values");
    writeExprList(s, childAt(when, hasColumns ? 1 : 0)->children());
  } else {
    writeUnitVariant(s, "DoNothing");
  }
  packStr(s, "span");
  writeSpan(s, when);
}

// Splits at the first '=' only: "A=B=C" gives name "A" and value "B=C". Without '=' the search
// returns npos, so substr(0, npos) is the whole text as name and the value is "TRUE". A text
// ending in its only '=' gives an empty value.
void writeCopyOption(PackStream& s, std::string_view text) {
  size_t eq = text.find('=');
  packMapLen(s, 2);
  packStr(s, "name");
  packStr(s, text.substr(0, eq));
  packStr(s, "value");
  packStr(s, eq == std::string_view::npos ? std::string_view("TRUE") : text.substr(eq + 1));
}

}  // namespace

// Child 0 is the table and child 1 may be a column list; everything after that is sorted by kind.
// The rows are only counted in the first loop, because their array length must be packed before
// the first row.
void writeInsert(PackStream& s, SqlNode* node) {
  NodeList& kids = node->children();
  SqlNode* table = childAt(node, 0);
  SqlNode* columns =
      kids.size() >= 2 && kids[1] && kids[1]->kind == nkColumnList ? kids[1] : nullptr;
  SqlNode* onConflict = nullptr;
  SqlNode* returning = nullptr;
  SqlNode* query = nullptr;
  size_t rows = 0;
  // Starts behind the column list if there is one. The loop that writes the rows below uses the
  // same start and the same test, which keeps `rows` equal to the number of rows written.
  for (size_t i = columns ? 2 : 1; i < kids.size(); ++i) {
    SqlNode* c = kids[i];
    if (!c) continue;
    switch (c->kind) {
      case nkOnConflict:
        onConflict = c;
        break;
      case nkReturningClause:
        returning = c;
        break;
      case nkSelect:
      case nkValues:
        query = c;
        break;
      case nkExprList:
        ++rows;
        break;
      default:
        break;
    }
  }
  packMapLen(s, 7);
  packStr(s, "variant");
  packStr(s, "Insert");
  packStr(s, "table");
  packStr(s, nodeName(table));
  packStr(s, "columns");
  // A statement without a column list gives nil, which a reader can tell apart from a list that is
  // empty.
  if (columns) {
    packArrayLen(s, columns->children().size());
    for (SqlNode* c : columns->children()) packStr(s, nodeName(c));
  } else {
    packNil(s);
  }
  packStr(s, "source");
  packMapLen(s, 2);
  packStr(s, "variant");
  // A query takes precedence over counted rows: a SELECT is written as Select, a VALUES node as
  // Query. Plain rows, one nkExprList each, are used when neither is present, and no rows at all
  // give an empty array.
  if (query && query->kind == nkSelect) {
    packStr(s, "Select");
    packStr(s, "select");
    writeSelectQuery(s, query);
  } else if (query) {
    packStr(s, "Query");
    packStr(s, "query");
    writeQueryBody(s, query);
  } else {
    packStr(s, "Values");
    packStr(s, "values");
    packArrayLen(s, rows);
    for (size_t i = columns ? 2 : 1; i < kids.size(); ++i)
      if (kids[i] && kids[i]->kind == nkExprList) writeExprList(s, kids[i]->children());
  }
  packStr(s, "on_conflict");
  writeOnConflict(s, onConflict);
  packStr(s, "returning");
  writeReturning(s, returning);
  packStr(s, "span");
  writeSpan(s, node);
}

// Table and assignments have fixed positions; the remaining clauses are found by kind. Absent
// clauses still get their entry, so the map has 7 entries for every UPDATE.
void writeUpdate(PackStream& s, SqlNode* node) {
  SqlNode* table = childAt(node, 0);
  SqlNode* assignments = childAt(node, 1);
  ChangeClauses c = fileChangeClauses(node);
  packMapLen(s, 7);
  packStr(s, "variant");
  packStr(s, "Update");
  packStr(s, "table");
  packStr(s, nodeName(table));
  packStr(s, "assignments");
  writeAssignmentList(s, assignments);
  packStr(s, "from");
  writeFromList(s, c.from);
  packStr(s, "selection");
  writeSelection(s, c.where);
  packStr(s, "returning");
  writeReturning(s, c.returning);
  packStr(s, "span");
  writeSpan(s, node);
}

// Differs from UPDATE in having no assignments, hence 6 entries, and in writing the FROM clause
// node under the key "using".
void writeDelete(PackStream& s, SqlNode* node) {
  SqlNode* table = childAt(node, 0);
  ChangeClauses c = fileChangeClauses(node);
  packMapLen(s, 6);
  packStr(s, "variant");
  packStr(s, "Delete");
  packStr(s, "table");
  packStr(s, nodeName(table));
  packStr(s, "using");
  writeFromList(s, c.from);
  packStr(s, "selection");
  writeSelection(s, c.where);
  packStr(s, "returning");
  writeReturning(s, c.returning);
  packStr(s, "span");
  writeSpan(s, node);
}

// Target, source and join condition are children 0 to 2; WHEN clauses and RETURNING follow from
// index 3. The clauses are counted first and written later in child order, wherever RETURNING
// stands among them.
void writeMerge(PackStream& s, SqlNode* node) {
  NodeList& kids = node->children();
  SqlNode* target = childAt(node, 0);
  SqlNode* source = childAt(node, 1);
  SqlNode* on = childAt(node, 2);
  SqlNode* returning = nullptr;
  size_t clauses = 0;
  for (size_t i = 3; i < kids.size(); ++i) {
    if (!kids[i]) continue;
    if (kids[i]->kind == nkMergeWhen) ++clauses;
    if (kids[i]->kind == nkReturningClause) returning = kids[i];
  }
  packMapLen(s, 7);
  packStr(s, "variant");
  packStr(s, "Merge");
  packStr(s, "target");
  writeFromItem(s, target, true);
  packStr(s, "source");
  writeFromItem(s, source, true);
  packStr(s, "on");
  writeExpr(s, on);
  packStr(s, "clauses");
  packArrayLen(s, clauses);
  for (size_t i = 3; i < kids.size(); ++i)
    if (kids[i] && kids[i]->kind == nkMergeWhen) writeMergeClause(s, kids[i]);
  packStr(s, "returning");
  writeReturning(s, returning);
  packStr(s, "span");
  writeSpan(s, node);
}

void writeCopy(PackStream& s, SqlNode* node) {
  SqlNode* first = childAt(node, 0);
  const SqlNodeExtra& ext = node->ext();
  packMapLen(s, 6);
  packStr(s, "variant");
  packStr(s, "Copy");
  packStr(s, "source");
  // The first child decides the source: a SELECT or VALUES node is written as a query, anything
  // else as a table name. The column names of the table form come from the statement's own extra
  // data, not from children.
  if (first && (first->kind == nkSelect || first->kind == nkValues)) {
    packMapLen(s, 2);
    packStr(s, "variant");
    packStr(s, "Query");
    packStr(s, "query");
    writeQueryBody(s, first);
  } else {
    packMapLen(s, 3);
    packStr(s, "variant");
    packStr(s, "Table");
    packStr(s, "name");
    packStr(s, nodeName(first));
    packStr(s, "columns");
    writeNameList(s, ext.columns);
  }
  packStr(s, "direction");
  // Everything but exactly "FROM" counts as To; the target below likewise falls back to Stdout.
  packStr(s, ext.direction == "FROM" ? "From" : "To");
  packStr(s, "target");
  if (ext.target == "FILE") {
    packMapLen(s, 2);
    packStr(s, "variant");
    packStr(s, "File");
    packStr(s, "path");
    // For a file target the path is held in the `action` field.
    packStr(s, ext.action);
  } else {
    writeUnitVariant(s, ext.target == "STDIN" ? "Stdin" : "Stdout");
  }
  packStr(s, "options");
  packArrayLen(s, ext.options.size());
  for (std::string_view o : ext.options) writeCopyOption(s, o);
  packStr(s, "span");
  writeSpan(s, node);
}

}  // namespace morvel::parser
