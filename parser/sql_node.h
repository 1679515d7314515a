#pragma once
// The SQL syntax tree: SqlNode and its enumerations. The grammar (sql_parser*.cpp) builds one
// tree per statement in the parse call's Arena; the contract writers (contract_*.cpp) read it.
// Variant fields are reached through accessors that check the node kind, so a writer that reads
// a field its node does not carry raises an InternalFault instead of reading garbage.

#include <array>
#include <cstdint>
#include <string_view>

#include "parser/arena.h"

namespace morvel::parser {

/// Source range: 1-based lines and byte columns; start 0/0 means "no position yet". The input
/// is at most 1 MiB, so 32 bits hold every position (and keep tokens and nodes small).
struct SqlSpan {
  int32_t startLine = 0;
  int32_t startCol = 0;
  int32_t endLine = 0;
  int32_t endCol = 0;
};

inline bool spanIsEmpty(const SqlSpan& s) { return s.startLine == 0 && s.startCol == 0; }

enum NodeKind : uint8_t {
  nkSelect,
  nkExplain,
  nkValues,
  nkWithClause,
  nkCommonTableExpr,
  nkCteColumnList,
  nkInsert,
  nkUpdate,
  nkDelete,
  nkMerge,
  nkMergeWhen,
  nkReturningClause,
  nkOnConflict,
  nkCopy,
  nkCreateTable,
  nkDropTable,
  nkCreateView,
  nkDropView,
  nkAlterTable,
  nkAlterAddColumn,
  nkAlterDropColumn,
  nkAlterRenameColumn,
  nkAlterRenameTable,
  nkAlterColumn,
  nkAlterSetDataType,
  nkAlterSetDefault,
  nkAlterDropDefault,
  nkAlterSetNotNull,
  nkAlterDropNotNull,
  nkTruncate,
  nkCreateIndex,
  nkCreateContinuousAggregate,
  nkDropIndex,
  nkCreateSequence,
  nkAlterSequence,
  nkDropSequence,
  nkPragma,
  nkBegin,
  nkSetTransaction,
  nkCommit,
  nkRollback,
  nkSavepoint,
  nkRollbackToSavepoint,
  nkReleaseSavepoint,
  nkStatementList,
  nkIdentifier,
  nkStringLit,
  nkIntervalLit,
  nkIntLit,
  nkFloatLit,
  nkBoolLit,
  nkNull,
  nkParameter,
  nkStar,
  nkQualifiedStar,
  nkColumnRef,
  nkBinaryOp,
  nkUnaryOp,
  nkRowConstructor,
  nkTruthPredicate,
  nkIsDistinctFrom,
  nkCase,
  nkCaseWhen,
  nkFunctionCall,
  nkWindowSpec,
  nkWindowClause,
  nkNamedWindow,
  nkQualifyClause,
  nkDistinctOnClause,
  nkAggFilterClause,
  nkWithinGroupClause,
  nkWindowFrame,
  nkWindowFrameBound,
  nkPartitionByClause,
  nkCast,
  nkTryCast,
  nkAlias,
  nkFromClause,
  nkFromTable,
  nkFromJoin,
  nkFromDerived,
  nkFromFunction,
  nkWhereClause,
  nkOrderByClause,
  nkOrderByExpr,
  nkGroupByClause,
  nkRollup,
  nkCube,
  nkGroupingSets,
  nkGroupingSet,
  nkHavingClause,
  nkLimitClause,
  nkOffsetClause,
  nkSetOperation,
  nkJoin,
  nkUsingClause,
  nkColumnDef,
  nkTypeName,
  nkDataTypeVector,
  nkConstraint,
  nkExprList,
  nkColumnList,
  nkWithOptions,
  nkIndexOption,
  nkVectorLiteral,
  nkScalarSubquery,
  nkInSubquery,
  nkExists,
  nkQuantified,
  nkKindCount  // not a kind: the number of kinds (109)
};

enum BinOp : uint8_t {
  opEq,
  opNeq,
  opLt,
  opLe,
  opGt,
  opGe,
  opAdd,
  opSub,
  opMul,
  opDiv,
  opMod,
  opStringConcat,
  opAnd,
  opOr,
  opLike,
  opNotLike,
  opILike,
  opNotILike,
  opGlob,
  opNotGlob,
  opSimilarTo,
  opNotSimilarTo,
  opIn,
  opNotIn,
  opBetween,
  opNotBetween,
  opIs,
  opBitAnd,
  opBitOr,
  opBitXor,
  opShiftLeft,
  opShiftRight,
  binOpCount
};

enum UnOp : uint8_t { opNot, opNeg, opIsNull, opIsNotNull, opBitNot, unOpCount };

/// Values of `setOp` and `joinKind`.
enum SetOpKind : uint8_t { setUnion = 0, setIntersect = 1, setExcept = 2 };
enum JoinKind : uint8_t { joinInner = 0, joinLeft = 1, joinRight = 2, joinFull = 3, joinCross = 4 };

/// Name tables: the member's name ("nkSelect", "opEq", "opNot"), "" outside the enumeration.
std::string_view nodeKindName(int kind);
std::string_view binOpName(int op);
std::string_view unOpName(int op);

struct SqlNode;
using NodeList = ArenaVec<SqlNode*>;
using NameList = ArenaVec<std::string_view>;

/// The rarely used common fields (constraints, COPY, sequences, MERGE), kept apart so that the
/// nodes of ordinary expressions stay small. Read through SqlNode::ext(), which never fails.
struct SqlNodeExtra {
  std::string_view keyword;
  std::string_view constraintName;
  NameList columns;
  std::string_view refTable;
  NameList refColumns;
  std::string_view onDelete;
  std::string_view onUpdate;
  bool deferrable = false;
  bool initiallyDeferred = false;
  SqlNode* predicate = nullptr;
  std::string_view action;
  std::string_view direction;
  std::string_view target;
  NameList options;
  NameList seqOptions;
};

/// One node of the syntax tree. Children may be null where an optional part is absent.
struct SqlNode {
  SqlSpan span;
  bool distinct = false;
  bool star = false;
  bool negated = false;
  bool natural = false;
  bool lateral = false;
  bool withOrdinality = false;
  bool recursive = false;
  bool analyze = false;
  bool withTies = false;
  bool quantifierAll = false;
  // Optional statement words, set by the parser beside their marker children ("TEMPORARY",
  // "IF NOT EXISTS", "IF EXISTS"); the writers test these, never the marker texts, so a name
  // that spells a marker stays a name.
  bool temporary = false;
  bool ifNotExists = false;
  bool ifExists = false;
  NodeKind kind;
  int8_t ascending = -1;   // -1 not given, 0 DESC, 1 ASC
  int8_t nullsFirst = -1;  // -1 not given, 0 NULLS LAST, 1 NULLS FIRST

  SqlNode(NodeKind k, const SqlSpan& s) : span(s), kind(k) {}

  /// The extra fields for reading (a shared empty record when none were set).
  const SqlNodeExtra& ext() const;
  /// The extra fields for writing, created on first use.
  SqlNodeExtra& mutableExt(Arena& arena);

  // Variant fields; each accessor raises the field-access InternalFault on a wrong kind.
  std::string_view& strVal();
  int64_t& intVal();
  /// The literal's decimal text as written when the parser kept it, else empty (nkIntLit).
  std::string_view intSource();
  double& floatVal();
  /// The literal's text as written when the parser kept it, else empty (nkFloatLit).
  std::string_view floatSource();
  bool& boolVal();
  BinOp& binOp();
  SqlNode*& binLeft();
  SqlNode*& binRight();
  UnOp& unOp();
  SqlNode*& unOperand();
  SqlNode*& caseOperand();
  NodeList& caseBranches();
  SqlNode*& caseElse();
  SqlNode*& caseWhen();
  SqlNode*& caseThen();
  uint8_t& setOp();
  bool& setAll();
  SqlNode*& setRight();
  uint8_t& frameUnit();
  SqlNode*& frameStart();
  SqlNode*& frameEnd();
  uint8_t& frameBoundKind();
  uint64_t& frameOffset();
  uint8_t& joinKind();
  SqlNode*& joinLeft();
  SqlNode*& joinRight();
  SqlNode*& joinCond();
  NameList& joinUsing();
  SqlNode*& aliasExpr();
  std::string_view& aliasName();
  NameList& aliasColumns();
  std::string_view& colName();
  SqlNode*& colType();
  NodeList& colConstraints();
  std::string_view& isolationLevel();
  /// "ReadOnly", "ReadWrite" or empty when not given.
  std::string_view accessMode();
  void setAccessMode(bool readOnly);
  /// nkExplain: "Text" or "Json".
  std::string_view& format();
  /// nkParameter: 1-based position among the statement's parameters.
  int64_t& paramIndex();
  NodeList& children();

  /// True when the kind carries a `children` list.
  bool hasChildren() const { return kindHasChildren(kind); }
  static bool kindHasChildren(NodeKind k);

  /// The predicate of an nkMergeWhen or a CHECK constraint, or null (never creates extras).
  SqlNode* extraPredicate() const { return extra_ ? extra_->predicate : nullptr; }

  /// The span the reply gives this node: its own, or for a node without a position that of the
  /// nearest ancestor with one (a statement root without a position keeps its empty span).
  const SqlSpan& effectiveSpan() const {
    const SqlNode* n = this;
    while (spanIsEmpty(n->span) && n->parent_) n = n->parent_;
    return n->span;
  }
  /// Records `child` (may be null) as hanging under `parent` for effectiveSpan; every link from
  /// a node to a child node is recorded through this or the constructors.
  static void adopt(SqlNode* parent, SqlNode* child) {
    if (child) child->parent_ = parent;
  }

 private:
  // Storage shared by the variant fields; reached through the accessors above, and directly
  // only by the constructors and the tree walks below.
  friend SqlNode* newIdentNode(Arena&, std::string_view, const SqlSpan&);
  friend SqlNode* newStringNode(Arena&, std::string_view, const SqlSpan&);
  friend SqlNode* newIntervalNode(Arena&, std::string_view, SqlSpan);
  friend SqlNode* newIntNode(Arena&, int64_t, const SqlSpan&, std::string_view);
  friend SqlNode* newFloatNode(Arena&, double, SqlSpan, std::string_view);
  friend SqlNode* newBoolNode(Arena&, bool, SqlSpan);
  friend SqlNode* newUnaryNode(Arena&, UnOp, SqlNode*, SqlSpan);
  friend SqlNode* newBinaryNode(Arena&, BinOp, SqlNode*, SqlNode*, SqlSpan);
  friend SqlNode* newJoinNode(Arena&, uint8_t, SqlNode*, SqlNode*, SqlNode*, NameList, bool,
                              SqlSpan);
  friend SqlNode* newAliasNode(Arena&, SqlNode*, std::string_view, NameList, SqlSpan);
  friend size_t treeHeight(SqlNode*);

  // 136 bytes in all: the rare fields share these slots by kind, so that a short statement's
  // tree fits the arena's inline block.
  std::string_view text_;
  union {
    int64_t int_ = 0;
    double float_;
    uint64_t u64_;
  };
  uint8_t op_ = 0;
  bool flag_ = false;
  SqlNode* a_ = nullptr;
  SqlNode* b_ = nullptr;
  SqlNode* c_ = nullptr;
  NodeList list_;
  NameList names_;
  SqlNodeExtra* extra_ = nullptr;
  SqlNode* parent_ = nullptr;  // the node this one hangs under (effectiveSpan)
};
static_assert(sizeof(void*) != 8 || sizeof(SqlNode) == 136);

/// Raises the InternalFault for reading variant field `field` of a node of kind `kind`.
[[noreturn]] void fieldFault(const char* field, NodeKind kind);

namespace detail {
inline void requireFieldKind(const SqlNode* n, bool ok, const char* field) {
  if (!ok) [[unlikely]]
    fieldFault(field, n->kind);
}
}  // namespace detail
using detail::requireFieldKind;

namespace detail {
// Bit k set when kind k keeps no child list.
constexpr std::array<uint64_t, 2> buildChildlessKinds() {
  std::array<uint64_t, 2> bits{};
  for (NodeKind k :
       {nkIdentifier, nkStringLit, nkIntervalLit, nkIntLit, nkFloatLit, nkBoolLit, nkBinaryOp,
        nkUnaryOp, nkCase, nkCaseWhen, nkSetOperation, nkWindowFrame, nkWindowFrameBound, nkJoin,
        nkFromJoin, nkAlias, nkColumnDef, nkBegin, nkSetTransaction}) {
    bits[k >> 6] |= uint64_t{1} << (k & 63);
  }
  return bits;
}
inline constexpr std::array<uint64_t, 2> kChildlessKinds = buildChildlessKinds();
}  // namespace detail

inline bool SqlNode::kindHasChildren(NodeKind k) {
  return ((detail::kChildlessKinds[k >> 6] >> (k & 63)) & 1) == 0;
}

inline std::string_view& SqlNode::strVal() {
  requireFieldKind(this, kind == nkIdentifier || kind == nkStringLit || kind == nkIntervalLit,
                   "strVal");
  return text_;
}
inline int64_t& SqlNode::intVal() {
  requireFieldKind(this, kind == nkIntLit, "intVal");
  return int_;
}
inline std::string_view SqlNode::intSource() {
  requireFieldKind(this, kind == nkIntLit, "intSource");
  return text_;
}
inline double& SqlNode::floatVal() {
  requireFieldKind(this, kind == nkFloatLit, "floatVal");
  return float_;
}
inline std::string_view SqlNode::floatSource() {
  requireFieldKind(this, kind == nkFloatLit, "floatSource");
  return text_;
}
inline bool& SqlNode::boolVal() {
  requireFieldKind(this, kind == nkBoolLit, "boolVal");
  return flag_;
}
inline BinOp& SqlNode::binOp() {
  requireFieldKind(this, kind == nkBinaryOp, "binOp");
  return reinterpret_cast<BinOp&>(op_);
}
inline SqlNode*& SqlNode::binLeft() {
  requireFieldKind(this, kind == nkBinaryOp, "binLeft");
  return a_;
}
inline SqlNode*& SqlNode::binRight() {
  requireFieldKind(this, kind == nkBinaryOp, "binRight");
  return b_;
}
inline UnOp& SqlNode::unOp() {
  requireFieldKind(this, kind == nkUnaryOp, "unOp");
  return reinterpret_cast<UnOp&>(op_);
}
inline SqlNode*& SqlNode::unOperand() {
  requireFieldKind(this, kind == nkUnaryOp, "unOperand");
  return a_;
}
inline SqlNode*& SqlNode::caseOperand() {
  requireFieldKind(this, kind == nkCase, "caseOperand");
  return a_;
}
inline NodeList& SqlNode::caseBranches() {
  requireFieldKind(this, kind == nkCase, "caseBranches");
  return list_;
}
inline SqlNode*& SqlNode::caseElse() {
  requireFieldKind(this, kind == nkCase, "caseElse");
  return c_;
}
inline SqlNode*& SqlNode::caseWhen() {
  requireFieldKind(this, kind == nkCaseWhen, "caseWhen");
  return a_;
}
inline SqlNode*& SqlNode::caseThen() {
  requireFieldKind(this, kind == nkCaseWhen, "caseThen");
  return b_;
}
inline uint8_t& SqlNode::setOp() {
  requireFieldKind(this, kind == nkSetOperation, "setOp");
  return op_;
}
inline bool& SqlNode::setAll() {
  requireFieldKind(this, kind == nkSetOperation, "setAll");
  return flag_;
}
inline SqlNode*& SqlNode::setRight() {
  requireFieldKind(this, kind == nkSetOperation, "setRight");
  return a_;
}
inline uint8_t& SqlNode::frameUnit() {
  requireFieldKind(this, kind == nkWindowFrame, "frameUnit");
  return op_;
}
inline SqlNode*& SqlNode::frameStart() {
  requireFieldKind(this, kind == nkWindowFrame, "frameStart");
  return a_;
}
inline SqlNode*& SqlNode::frameEnd() {
  requireFieldKind(this, kind == nkWindowFrame, "frameEnd");
  return b_;
}
inline uint8_t& SqlNode::frameBoundKind() {
  requireFieldKind(this, kind == nkWindowFrameBound, "frameBoundKind");
  return op_;
}
inline uint64_t& SqlNode::frameOffset() {
  requireFieldKind(this, kind == nkWindowFrameBound, "frameOffset");
  return u64_;
}
inline uint8_t& SqlNode::joinKind() {
  requireFieldKind(this, kind == nkJoin || kind == nkFromJoin, "joinKind");
  return op_;
}
inline SqlNode*& SqlNode::joinLeft() {
  requireFieldKind(this, kind == nkJoin || kind == nkFromJoin, "joinLeft");
  return a_;
}
inline SqlNode*& SqlNode::joinRight() {
  requireFieldKind(this, kind == nkJoin || kind == nkFromJoin, "joinRight");
  return b_;
}
inline SqlNode*& SqlNode::joinCond() {
  requireFieldKind(this, kind == nkJoin || kind == nkFromJoin, "joinCond");
  return c_;
}
inline NameList& SqlNode::joinUsing() {
  requireFieldKind(this, kind == nkJoin || kind == nkFromJoin, "joinUsing");
  return names_;
}
inline SqlNode*& SqlNode::aliasExpr() {
  requireFieldKind(this, kind == nkAlias, "aliasExpr");
  return a_;
}
inline std::string_view& SqlNode::aliasName() {
  requireFieldKind(this, kind == nkAlias, "aliasName");
  return text_;
}
inline NameList& SqlNode::aliasColumns() {
  requireFieldKind(this, kind == nkAlias, "aliasColumns");
  return names_;
}
inline std::string_view& SqlNode::colName() {
  requireFieldKind(this, kind == nkColumnDef, "colName");
  return text_;
}
inline SqlNode*& SqlNode::colType() {
  requireFieldKind(this, kind == nkColumnDef, "colType");
  return a_;
}
inline NodeList& SqlNode::colConstraints() {
  requireFieldKind(this, kind == nkColumnDef, "colConstraints");
  return list_;
}
inline std::string_view& SqlNode::isolationLevel() {
  requireFieldKind(this, kind == nkBegin || kind == nkSetTransaction, "isolationLevel");
  return text_;
}
inline std::string_view SqlNode::accessMode() {
  requireFieldKind(this, kind == nkBegin || kind == nkSetTransaction, "accessMode");
  return op_ == 0 ? std::string_view{} : op_ == 1 ? "ReadOnly" : "ReadWrite";
}
inline void SqlNode::setAccessMode(bool readOnly) {
  requireFieldKind(this, kind == nkBegin || kind == nkSetTransaction, "accessMode");
  op_ = readOnly ? 1 : 2;
}
inline std::string_view& SqlNode::format() {
  requireFieldKind(this, kind == nkExplain, "format");
  return text_;
}
inline int64_t& SqlNode::paramIndex() {
  requireFieldKind(this, kind == nkParameter, "paramIndex");
  return int_;
}
[[gnu::always_inline]] inline NodeList& SqlNode::children() {
  requireFieldKind(this, hasChildren(), "children");
  return list_;
}

// Constructors; every node lives in the given arena. The frequent ones are inline and take the
// span by reference: one passed in two registers was put together again through the stack, and
// the node's copy of it waited for those stores.
[[gnu::always_inline]] inline SqlNode* newNode(Arena& a, NodeKind kind, const SqlSpan& span = {}) {
  ++a.nodeCount;
  return a.make<SqlNode>(kind, span);
}
inline SqlNode* newIdentNode(Arena& a, std::string_view text, const SqlSpan& span) {
  SqlNode* n = newNode(a, nkIdentifier, span);
  n->text_ = text;
  return n;
}
inline SqlNode* newStringNode(Arena& a, std::string_view text, const SqlSpan& span) {
  SqlNode* n = newNode(a, nkStringLit, span);
  n->text_ = text;
  return n;
}
SqlNode* newIntervalNode(Arena& a, std::string_view text, SqlSpan span);
/// `source`: the literal's digits as written when they are exactly the value's decimal text.
inline SqlNode* newIntNode(Arena& a, int64_t value, const SqlSpan& span,
                           std::string_view source = {}) {
  SqlNode* n = newNode(a, nkIntLit, span);
  n->int_ = value;
  n->text_ = source;
  return n;
}
/// `source`: the literal's text as written, when the value came straight from it.
SqlNode* newFloatNode(Arena& a, double value, SqlSpan span, std::string_view source = {});
SqlNode* newBoolNode(Arena& a, bool value, SqlSpan span);
SqlNode* newNullNode(Arena& a, SqlSpan span);
SqlNode* newStarNode(Arena& a, SqlSpan span);
SqlNode* newUnaryNode(Arena& a, UnOp op, SqlNode* operand, SqlSpan span);
inline SqlNode* newBinaryNode(Arena& a, BinOp op, SqlNode* left, SqlNode* right, SqlSpan span) {
  SqlNode* n = newNode(a, nkBinaryOp, span);
  n->op_ = op;
  n->a_ = left;
  n->b_ = right;
  SqlNode::adopt(n, left);
  SqlNode::adopt(n, right);
  return n;
}
SqlNode* newJoinNode(Arena& a, uint8_t kind, SqlNode* left, SqlNode* right, SqlNode* cond,
                     NameList usingNames, bool natural, SqlSpan span);
SqlNode* newAliasNode(Arena& a, SqlNode* target, std::string_view name, NameList columns,
                      SqlSpan span);
/// nkFunctionCall with the first argument's span: [name identifier, arg1, arg2, arg3].
SqlNode* newCallNode(Arena& a, std::string_view name, SqlNode* arg1, SqlNode* arg2, SqlNode* arg3);

/// Appends a child to a node that carries `children`.
[[gnu::always_inline]] inline void appendChild(Arena& a, SqlNode* parent, SqlNode* child) {
  parent->children().push(a, child);
  SqlNode::adopt(parent, child);
}

/// Height of the tree under `root` (a lone node is 1), computed without recursion.
size_t treeHeight(SqlNode* root);

}  // namespace morvel::parser
