#pragma once
// Writers of the syntax-tree contract: the MessagePack image of a statement list that
// morvel_parse_sql returns. Records are maps with keys in a fixed order, tagged choices carry
// "variant" first, enumerations are strings, absent values nil, SQL numbers decimal text.
// Shared records live in contract_common.cpp, statements in contract_statement.cpp,
// expressions in contract_expr.cpp and queries in contract_query.cpp.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "parser/pack_stream.h"
#include "parser/sql_node.h"

namespace morvel::parser {

[[noreturn]] void raiseIndexFault(size_t index, size_t size);

/// Child `i` of a node with children; InternalFault (index out of range) when missing.
[[gnu::always_inline]] inline SqlNode* childAt(SqlNode* node, size_t i) {
  NodeList& list = node->children();
  if (i >= list.size()) [[unlikely]]
    raiseIndexFault(i, list.size());
  return list[i];
}

// Shared records and name tables.
void writePosition(PackStream& s, int64_t line, int64_t column);
void writeSpan(PackStream& s, const SqlNode* node);
/// The Span record {start: {line, column}, end: {line, column}} of `span` into an open block
/// (at most 73 bytes).
void putSpanWide(PackBlock& b, const SqlSpan& span);
/// The fixed image of a span whose four numbers are below 128, and where they go in it; the
/// entry image is the same preceded by the key "span".
extern const uint8_t kSmallSpan[41];
extern const uint8_t kSmallSpanEntry[46];
inline constexpr size_t kSmallSpanLine1 = 13, kSmallSpanCol1 = 21, kSmallSpanLine2 = 32,
                        kSmallSpanCol2 = 40;
namespace detail {
inline bool spanIsSmall(const SqlSpan& sp) {
  return (static_cast<uint64_t>(sp.startLine) | static_cast<uint64_t>(sp.startCol) |
          static_cast<uint64_t>(sp.endLine) | static_cast<uint64_t>(sp.endCol)) < 128;
}
template <size_t N>
[[gnu::always_inline]] inline void putSmallSpanImage(PackBlock& b, const uint8_t (&image)[N],
                                                     const SqlSpan& sp) {
  constexpr size_t at = N - sizeof kSmallSpan;
  // Read before the copy, which may alias the span as far as the compiler knows.
  const SqlSpan s = sp;
  uint8_t* buf = b.cursor(N);
  std::memcpy(buf, image, N);
  buf[at + kSmallSpanLine1] = static_cast<uint8_t>(s.startLine);
  buf[at + kSmallSpanCol1] = static_cast<uint8_t>(s.startCol);
  buf[at + kSmallSpanLine2] = static_cast<uint8_t>(s.endLine);
  buf[at + kSmallSpanCol2] = static_cast<uint8_t>(s.endCol);
  b.advanceTo(buf + N);
}
}  // namespace detail
// Spans are the most frequent record of every reply: the common small form is the fixed image
// with the four numbers patched in.
inline void putSpan(PackBlock& b, const SqlSpan& sp) {
  if (!detail::spanIsSmall(sp)) [[unlikely]] {
    putSpanWide(b, sp);
    return;
  }
  detail::putSmallSpanImage(b, kSmallSpan, sp);
}
/// The key "span" and the span record, in one copy for the small form.
inline void putSpanEntry(PackBlock& b, const SqlSpan& sp) {
  if (!detail::spanIsSmall(sp)) [[unlikely]] {
    b.raw(
        "\xa4"
        "span");
    putSpanWide(b, sp);
    return;
  }
  detail::putSmallSpanImage(b, kSmallSpanEntry, sp);
}
// Block forms of the hot records: each writes the same bytes as its write* counterpart into an
// open block, renewing the block's room at its start and around nested records.
void putExpr(PackBlock& b, SqlNode* node);
void putExprList(PackBlock& b, const NodeList& nodes);
void putLiteral(PackBlock& b, SqlNode* node);
void putOptionalBool(PackBlock& b, int64_t value);
void putNameList(PackBlock& b, const NameList& names);
void putOrderByExpr(PackBlock& b, SqlNode* node);
void putSelectItemList(PackBlock& b, SqlNode* list);
void putTableRef(PackBlock& b, std::string_view name, SqlNode* alias, const NameList& columns,
                 const SqlNode* spanNode, bool withColumns);
std::string_view nodeName(SqlNode* node);
void writeLiteral(PackStream& s, SqlNode* node);
/// Contract text of a double: shortest round-trip digits, fixed or scientific notation.
std::string numberText(double value);
/// True when a decimal literal's text is already numberText of its value (it is then copied).
bool isShortestDecimal(std::string_view text);
void writeFrameBound(PackStream& s, SqlNode* node);
void writeWindowFrame(PackStream& s, SqlNode* node);
void writeDataType(PackStream& s, SqlNode* node);
std::string_view dataTypeVariantName(std::string_view typeName);
std::string_view vectorMetricName(std::string_view metric);
std::string_view binaryOperatorName(BinOp op);
std::string_view binaryOperatorNameFromText(std::string_view text);
std::string_view unaryOperatorName(UnOp op);
std::string_view likeKindName(BinOp op);
std::string_view quantifierName(bool all);
std::string_view setOperatorName(uint8_t op);
std::string_view joinTypeName(uint8_t kind);
std::string_view referentialActionName(std::string_view action);
void writeTableRef(PackStream& s, std::string_view name, SqlNode* alias, const NameList& columns,
                   const SqlNode* spanNode, bool withColumns);
void writeOptionalNameList(PackStream& s, const NameList& names);
void writeNameList(PackStream& s, const NameList& names);
void writeOptionalBool(PackStream& s, int64_t value);
void writeOptionalString(PackStream& s, std::string_view text);
std::string_view optionValue(const NameList& options, std::string_view key);
void writeOptionalIntOption(PackStream& s, const NameList& options, std::string_view key);

// Statements.
void writeStatement(PackStream& s, SqlNode* node);
void writeStatementKind(PackStream& s, SqlNode* node);
void writeStatementArray(PackStream& s, const NodeList& statements);
void writeUnitVariant(PackStream& s, std::string_view variant);
void writePragmaKind(PackStream& s, SqlNode* node);
void writeTransactionStatement(PackStream& s, std::string_view variant, SqlNode* node);
void writeSavepointStatement(PackStream& s, std::string_view variant, SqlNode* node);
void writeSequenceOptions(PackStream& s, const NameList& options);
void writeWithOptions(PackStream& s, SqlNode* node);
void writeContinuousAggregateOption(PackStream& s, SqlNode* option);

// Data-changing statements and COPY.
void writeInsert(PackStream& s, SqlNode* node);
void writeUpdate(PackStream& s, SqlNode* node);
void writeDelete(PackStream& s, SqlNode* node);
void writeMerge(PackStream& s, SqlNode* node);
void writeCopy(PackStream& s, SqlNode* node);

// Table and view definitions.
void writeCreateTable(PackStream& s, SqlNode* node);
void writeColumnDef(PackStream& s, SqlNode* col);
void writeAlterTable(PackStream& s, SqlNode* node);
void writeCreateView(PackStream& s, SqlNode* node);
void writeCreateContinuousAggregate(PackStream& s, SqlNode* node);

// Expressions.
void writeExpr(PackStream& s, SqlNode* node);
void writeCaseWhen(PackStream& s, SqlNode* node);
void writeOrderByExpr(PackStream& s, SqlNode* node);
void writeExprList(PackStream& s, const NodeList& nodes);
void writeSelectItem(PackStream& s, SqlNode* node);
void writeSelectItemList(PackStream& s, SqlNode* list);
void writeFromFunction(PackStream& s, SqlNode* fn, SqlNode* alias, const NameList& columns,
                       const SqlNode* spanNode);
/// The Assignment maps of a list node's children (the caller writes the array header).
void writeAssignments(PackStream& s, SqlNode* list);
void writeAssignmentList(PackStream& s, SqlNode* list);
void writeOnConflict(PackStream& s, SqlNode* node);

// Queries.
void writeQueryBody(PackStream& s, SqlNode* node);
void writeSelectQuery(PackStream& s, SqlNode* node);
void putSelectQuery(PackBlock& b, SqlNode* node);
void writeSelect(PackStream& s, SqlNode* node, bool full);
void writeSelectWire(PackStream& s, SqlNode* node);
void writeValuesQuery(PackStream& s, SqlNode* node);
void writeWithClause(PackStream& s, SqlNode* node);
void writeCommonTableExpr(PackStream& s, SqlNode* node);
void writeGroupByItem(PackStream& s, SqlNode* node);
void writeWindowSpec(PackStream& s, SqlNode* node);
void writeFromItem(PackStream& s, SqlNode* node, bool full);
void writeDerivedTable(PackStream& s, SqlNode* derived, SqlNode* alias, const NameList& columns,
                       const SqlNode* spanNode, bool full);

}  // namespace morvel::parser
