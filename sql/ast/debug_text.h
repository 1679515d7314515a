// The diagnostic text of the syntax tree: every type by its own variant and field names (the
// names of the parser's reply) with its fields in declaration order, written through the one
// writer of common/debug_writer.h in its compact or alternate form. Spans print as
// `Span { start: Location { … }, end: Location { … } }`, or as `_` when the writer asks for
// placeholders (identity keys). `debug_text(value)` (common/debug_writer.h) gives the compact
// string. Distinct from the test text of ast_text.h.
#pragma once

#include "common/debug_writer.h"
#include "sql/ast/statement.h"

namespace morvel::sql::ast {

// Written directly (no descriptor walk): the pieces typed expressions carry.
void write_debug(DebugWriter& w, const Location& v);
void write_debug(DebugWriter& w, const Span& v);
void write_debug(DebugWriter& w, const Literal& v);
void write_debug(DebugWriter& w, const WindowFrameBound& v);

// Records and choices, written through their decoding descriptors.
// clang-format off
#define MORVEL_AST_DEBUG_TYPES(X)                                                              \
  X(Statement) X(StatementKind) X(Expr) X(ExprKind) X(DataType) X(StructField) X(CaseWhen)     \
  X(OrderByExpr) X(WindowSpec) X(WindowFrame) X(Select) X(Values) X(QueryBody) X(SelectItem)   \
  X(FromItem) X(GroupByItem) X(SetOperation) X(WithClause) X(CommonTableExpr) X(NamedWindow)   \
  X(CreateTable) X(ColumnDef) X(ColumnConstraint) X(TableConstraint) X(SequenceOptions)        \
  X(IndexOption) X(CreateIndex) X(AlterTable) X(AlterTableAction) X(AlterColumnAction)         \
  X(CreateSequence) X(AlterSequence) X(DropSequence) X(CreateView) X(DropView) X(DropTable)    \
  X(DropIndex) X(Truncate) X(CreateContinuousAggregate) X(ContinuousAggregateOption) X(Insert) \
  X(InsertSource) X(OnConflict) X(OnConflictAction) X(Assignment) X(Update) X(Delete) X(Merge) \
  X(MergeClause) X(MergeAction) X(CopyStatement) X(CopySource) X(CopyTarget) X(CopyOption)     \
  X(PragmaValue)

// Unit-only enumerations: the bare variant name.
#define MORVEL_AST_DEBUG_ENUMS(X)                                                            \
  X(BinaryOperator) X(UnaryOperator) X(LikeKind) X(TruthValue) X(Quantifier) X(VectorMetric) \
  X(WindowFrameUnits) X(SetOperator) X(JoinType) X(ExplainFormat) X(IsolationLevel)          \
  X(AccessMode) X(IndexMethod) X(ReferentialAction) X(IdentityGeneration) X(CopyDirection)
// clang-format on

#define MORVEL_AST_DECLARE_DEBUG(T) void write_debug(DebugWriter& w, const T& v);
MORVEL_AST_DEBUG_TYPES(MORVEL_AST_DECLARE_DEBUG)
#undef MORVEL_AST_DECLARE_DEBUG

#define MORVEL_AST_DECLARE_DEBUG_ENUM(E) \
  std::string_view debug_name(E v);      \
  inline void write_debug(DebugWriter& w, E v) { w.name(debug_name(v)); }
MORVEL_AST_DEBUG_ENUMS(MORVEL_AST_DECLARE_DEBUG_ENUM)
#undef MORVEL_AST_DECLARE_DEBUG_ENUM

}  // namespace morvel::sql::ast
