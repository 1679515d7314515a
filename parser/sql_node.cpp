/*
 * Holds the out-of-line part of the syntax tree: name tables for kinds and operators, the two
 * fault raisers, access to the extra fields, several node constructors and a height walk. A
 * constructor here gets its node from newNode in the caller's arena, fills the private slots that
 * the accessors for that kind later read, and links its children back through SqlNode::adopt. An
 * accessor used on the wrong kind ends in fieldFault, which takes the kind's name from the table
 * below. The tables are indexed by enumerator value, so they and the enumerations in the header
 * must change together. Nodes keep text as string_view, so the characters must outlive the tree.
 */
#include "parser/sql_node.h"

#include <array>
#include <string>
#include <vector>

#include "parser/errors.h"

namespace morvel::parser {

namespace {

// Indexed directly by NodeKind, so entry k must spell enumerator k. A kind inserted in the middle
// of the enumeration needs its name at the same place here, or each later kind is reported under
// its neighbour's name.
constexpr std::string_view kNodeKindNames[] = {"nkSelect",
                                               "nkExplain",
                                               "nkValues",
                                               "nkWithClause",
                                               "nkCommonTableExpr",
                                               "nkCteColumnList",
                                               "nkInsert",
                                               "nkUpdate",
                                               "nkDelete",
                                               "nkMerge",
                                               "nkMergeWhen",
                                               "nkReturningClause",
                                               "nkOnConflict",
                                               "nkCopy",
                                               "nkCreateTable",
                                               "nkDropTable",
                                               "nkCreateView",
                                               "nkDropView",
                                               "nkAlterTable",
                                               "nkAlterAddColumn",
                                               "nkAlterDropColumn",
                                               "nkAlterRenameColumn",
                                               "nkAlterRenameTable",
                                               "nkAlterColumn",
                                               "nkAlterSetDataType",
                                               "nkAlterSetDefault",
                                               "nkAlterDropDefault",
                                               "nkAlterSetNotNull",
                                               "nkAlterDropNotNull",
                                               "nkTruncate",
                                               "nkCreateIndex",
                                               "nkCreateContinuousAggregate",
                                               "nkDropIndex",
                                               "nkCreateSequence",
                                               "nkAlterSequence",
                                               "nkDropSequence",
                                               "nkPragma",
                                               "nkBegin",
                                               "nkSetTransaction",
                                               "nkCommit",
                                               "nkRollback",
                                               "nkSavepoint",
                                               "nkRollbackToSavepoint",
                                               "nkReleaseSavepoint",
                                               "nkStatementList",
                                               "nkIdentifier",
                                               "nkStringLit",
                                               "nkIntervalLit",
                                               "nkIntLit",
                                               "nkFloatLit",
                                               "nkBoolLit",
                                               "nkNull",
                                               "nkParameter",
                                               "nkStar",
                                               "nkQualifiedStar",
                                               "nkColumnRef",
                                               "nkBinaryOp",
                                               "nkUnaryOp",
                                               "nkRowConstructor",
                                               "nkTruthPredicate",
                                               "nkIsDistinctFrom",
                                               "nkCase",
                                               "nkCaseWhen",
                                               "nkFunctionCall",
                                               "nkWindowSpec",
                                               "nkWindowClause",
                                               "nkNamedWindow",
                                               "nkQualifyClause",
                                               "nkDistinctOnClause",
                                               "nkAggFilterClause",
                                               "nkWithinGroupClause",
                                               "nkWindowFrame",
                                               "nkWindowFrameBound",
                                               "nkPartitionByClause",
                                               "nkCast",
                                               "nkTryCast",
                                               "nkAlias",
                                               "nkFromClause",
                                               "nkFromTable",
                                               "nkFromJoin",
                                               "nkFromDerived",
                                               "nkFromFunction",
                                               "nkWhereClause",
                                               "nkOrderByClause",
                                               "nkOrderByExpr",
                                               "nkGroupByClause",
                                               "nkRollup",
                                               "nkCube",
                                               "nkGroupingSets",
                                               "nkGroupingSet",
                                               "nkHavingClause",
                                               "nkLimitClause",
                                               "nkOffsetClause",
                                               "nkSetOperation",
                                               "nkJoin",
                                               "nkUsingClause",
                                               "nkColumnDef",
                                               "nkTypeName",
                                               "nkDataTypeVector",
                                               "nkConstraint",
                                               "nkExprList",
                                               "nkColumnList",
                                               "nkWithOptions",
                                               "nkIndexOption",
                                               "nkVectorLiteral",
                                               "nkScalarSubquery",
                                               "nkInSubquery",
                                               "nkExists",
                                               "nkQuantified"};
// Catches a missing or surplus name, but not two names in the wrong order, since it compares
// lengths alone.
static_assert(sizeof(kNodeKindNames) / sizeof(kNodeKindNames[0]) == nkKindCount);
// Makes a change in the number of kinds a deliberate step. The childless-kind bitmap in the header
// has two 64-bit words, so it has room for 128 kinds: the last one, nkQuantified, is 108 and falls
// in word 1, bit 44. A new kind counts as having children unless it is added to that bitmap's
// list.
static_assert(nkKindCount == 109);

// Indexed by BinOp value in declaration order; entry 6, for example, is "opAdd".
constexpr std::string_view kBinOpNames[] = {
    "opEq",        "opNeq",        "opLt",        "opLe",           "opGt",    "opGe",
    "opAdd",       "opSub",        "opMul",       "opDiv",          "opMod",   "opStringConcat",
    "opAnd",       "opOr",         "opLike",      "opNotLike",      "opILike", "opNotILike",
    "opGlob",      "opNotGlob",    "opSimilarTo", "opNotSimilarTo", "opIn",    "opNotIn",
    "opBetween",   "opNotBetween", "opIs",        "opBitAnd",       "opBitOr", "opBitXor",
    "opShiftLeft", "opShiftRight"};
static_assert(sizeof(kBinOpNames) / sizeof(kBinOpNames[0]) == binOpCount);

// Must keep unOpCount entries in UnOp order, because unOpName checks its argument against
// unOpCount and not against the length of this array.
constexpr std::string_view kUnOpNames[] = {"opNot", "opNeg", "opIsNull", "opIsNotNull", "opBitNot"};

// One record shared by all nodes that have no extras. It is const because a change to it would
// show up in each of those nodes at once.
const SqlNodeExtra kEmptyExtra{};

}  // namespace

// Reached from the accessors through requireFieldKind. Reading strVal of an nkSelect node gives:
// field 'strVal' is not accessible for type 'SqlNode' using 'kind = nkSelect'.
void fieldFault(const char* field, NodeKind kind) {
  throw InternalFault(std::string("field '") + field +
                      "' is not accessible for type 'SqlNode' using 'kind = " +
                      std::string(nodeKindName(kind)) + "'");
}

namespace {}  // namespace

// Throws in both cases and never returns to the caller. Index 5 in a container of size 3 gives
// "index 5 not in 0 .. 2".
void raiseIndexFault(size_t index, size_t size) {
  // The empty case must come first: size is unsigned, so size - 1 below would wrap to the largest
  // size_t for a size of 0.
  if (size == 0) throw InternalFault("index out of bounds, the container is empty");
  throw InternalFault("index " + std::to_string(index) + " not in 0 .. " +
                      std::to_string(size - 1));
}

// Takes an int rather than a NodeKind so that negative and too large values can be tested before
// indexing; 109, the count itself, already gives an empty view. The result points at string
// literals and so does not depend on an arena.
std::string_view nodeKindName(int kind) {
  return kind >= 0 && kind < nkKindCount ? kNodeKindNames[kind] : std::string_view{};
}
std::string_view binOpName(int op) {
  return op >= 0 && op < binOpCount ? kBinOpNames[op] : std::string_view{};
}
std::string_view unOpName(int op) {
  return op >= 0 && op < unOpCount ? kUnOpNames[op] : std::string_view{};
}

// A reference taken while the node has no extras refers to the shared empty record and does not
// follow a later mutableExt call; call ext() again after writing.
const SqlNodeExtra& SqlNode::ext() const { return extra_ ? *extra_ : kEmptyExtra; }

// The node keeps a plain pointer to the record, so the arena passed on the first call must live as
// long as the node. Later calls return the same record and leave their arena argument unused.
SqlNodeExtra& SqlNode::mutableExt(Arena& arena) {
  if (!extra_) extra_ = arena.make<SqlNodeExtra>();
  return *extra_;
}

SqlNode* newIntervalNode(Arena& a, std::string_view text, SqlSpan span) {
  SqlNode* n = newNode(a, nkIntervalLit, span);
  n->text_ = text;
  return n;
}
// The value sits in a union with the integer and frame-offset slots, and the kind set here is what
// makes floatVal the right reader. The source text goes into the general text slot, from which
// floatSource returns it.
SqlNode* newFloatNode(Arena& a, double value, SqlSpan span, std::string_view source) {
  SqlNode* n = newNode(a, nkFloatLit, span);
  n->float_ = value;
  n->text_ = source;
  return n;
}
// The flag slot also serves setAll on nkSetOperation nodes; the kind check in the accessors keeps
// the two uses apart.
SqlNode* newBoolNode(Arena& a, bool value, SqlSpan span) {
  SqlNode* n = newNode(a, nkBoolLit, span);
  n->flag_ = value;
  return n;
}
// These two carry no value beyond kind and span.
SqlNode* newNullNode(Arena& a, SqlSpan span) { return newNode(a, nkNull, span); }
SqlNode* newStarNode(Arena& a, SqlSpan span) { return newNode(a, nkStar, span); }

// A null operand is accepted, as adopt ignores it. Adopting lets an operand without a position of
// its own report this node's span through effectiveSpan.
SqlNode* newUnaryNode(Arena& a, UnOp op, SqlNode* operand, SqlSpan span) {
  SqlNode* n = newNode(a, nkUnaryOp, span);
  n->op_ = op;
  n->a_ = operand;
  SqlNode::adopt(n, operand);
  return n;
}
// Builds nkJoin only, although the join accessors also accept nkFromJoin. The slots must match
// those accessors: a_ is joinLeft, b_ joinRight, c_ joinCond, op_ joinKind and names_ joinUsing.
// The kind is a plain byte holding a JoinKind value, such as 1 for joinLeft, and is not
// range-checked here.
SqlNode* newJoinNode(Arena& a, uint8_t kind, SqlNode* left, SqlNode* right, SqlNode* cond,
                     NameList usingNames, bool natural, SqlSpan span) {
  SqlNode* n = newNode(a, nkJoin, span);
  n->op_ = kind;
  n->a_ = left;
  n->b_ = right;
  n->c_ = cond;
  n->names_ = usingNames;
  n->natural = natural;
  SqlNode::adopt(n, left);
  SqlNode::adopt(n, right);
  SqlNode::adopt(n, cond);
  return n;
}
// The target hangs in the a_ slot and not in a child list: nkAlias is a childless kind, so calling
// children() on the result raises a fault.
SqlNode* newAliasNode(Arena& a, SqlNode* target, std::string_view name, NameList columns,
                      SqlSpan span) {
  SqlNode* n = newNode(a, nkAlias, span);
  n->a_ = target;
  n->text_ = name;
  n->names_ = columns;
  SqlNode::adopt(n, target);
  return n;
}
SqlNode* newCallNode(Arena& a, std::string_view name, SqlNode* arg1, SqlNode* arg2, SqlNode* arg3) {
  // Without a first argument the span stays 0/0, and effectiveSpan then uses the nearest ancestor
  // that has a position.
  SqlSpan span = arg1 ? arg1->span : SqlSpan{};
  SqlNode* n = newNode(a, nkFunctionCall, span);
  // The name must be appended first, since the arguments are found by their place after it. The
  // arguments are passed on without a null test.
  appendChild(a, n, newIdentNode(a, name, span));
  appendChild(a, n, arg1);
  appendChild(a, n, arg2);
  appendChild(a, n, arg3);
  return n;
}

// Keeps its own stack on the heap, so a very deep expression cannot exhaust the call stack. Each
// entry carries its depth, which makes the visiting order irrelevant to the maximum. For a binary
// node over two identifiers, the root is taken at depth 1, both operands at depth 2, and the
// result is 2. The links must form no cycle, or the loop would not end; parent_ is therefore not
// followed.
size_t treeHeight(SqlNode* root) {
  if (!root) return 0;
  struct Item {
    SqlNode* node;
    size_t depth;
  };
  std::vector<Item> stack;
  stack.push_back({root, 1});
  size_t best = 0;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.depth > best) best = it.depth;
    SqlNode* n = it.node;
    // The slots are read directly, without the kind-checking accessors, so one loop serves all
    // kinds; slots a kind does not use stay null and are skipped.
    for (SqlNode* c : {n->a_, n->b_, n->c_})
      if (c) stack.push_back({c, it.depth + 1});
    // This one list holds the ordinary children, the branches of a CASE or the constraints of a
    // column, depending on the kind.
    for (SqlNode* c : n->list_)
      if (c) stack.push_back({c, it.depth + 1});
    // The predicate is a subtree kept in the extra record, outside the slots above, so it needs
    // its own step to count towards the height. A new node pointer added to SqlNodeExtra would
    // need the same.
    if (n->extra_ && n->extra_->predicate) stack.push_back({n->extra_->predicate, it.depth + 1});
  }
  return best;
}

}  // namespace morvel::parser
