// Declarations of every syntax-tree decoder (one decode_value per type) and the name tables of
// the plain-name choices, shared by the decoder sources. Internal to sql/ast.
#pragma once

#include <array>
#include <string_view>

#include "common/endian.h"
#include "sql/ast/debug_text.h"
#include "sql/ast/statement.h"
#include "sql/ast/wire_record.h"

namespace morvel::sql::ast {

// Declares the overloads that read each syntax-tree type from a WireValue and write it back
// through a TreeWriter, with the tables both directions work from. Callers name no type: the type
// of the out parameter picks decode_value, and a typed pointer picks record_desc or choice_desc.
// Spans alone are decoded inline here, by a block compare that falls back to an ordinary call. The
// macros at the end turn one field or name list into the matching definitions for a decoder
// source. This first macro specializes PlainChoice for an enum, with #E giving the descriptor its
// name and static arrays keeping its span and index pointer valid.
#define MORVEL_PLAIN_CHOICE(E, ...)                                                           \
  template <>                                                                                 \
  struct PlainChoice<E> {                                                                     \
    static constexpr std::string_view kNames[] = {__VA_ARGS__};                               \
    static constexpr NameIndex kIndex = make_name_index(kNames);                              \
    static constexpr ChoiceDesc desc{#E, std::span<const std::string_view>(kNames), &kIndex}; \
  }

// The descriptor built here is named "BinaryOperator" from the macro argument and holds 19 names,
// "Add" at index 0 through "ShiftRight" at index 18. The macro does not compare the list with the
// enum, so a new operator has to be added in both places by hand.
MORVEL_PLAIN_CHOICE(BinaryOperator, "Add", "Sub", "Mul", "Div", "Mod", "Eq", "Neq", "Lt", "Gt",
                    "LtEq", "GtEq", "And", "Or", "StringConcat", "BitAnd", "BitOr", "BitXor",
                    "ShiftLeft", "ShiftRight");
MORVEL_PLAIN_CHOICE(UnaryOperator, "Not", "Minus", "BitNot");
MORVEL_PLAIN_CHOICE(LikeKind, "Like", "ILike", "Glob", "SimilarTo");
// Three names, so this is an enum with its own table and not a boolean: "Unknown" is a value in
// its own right beside "True" and "False".
MORVEL_PLAIN_CHOICE(TruthValue, "True", "False", "Unknown");
MORVEL_PLAIN_CHOICE(Quantifier, "Any", "All");
// "Inner" is also a name of JoinType below. The two do not clash, because each enum has its own
// specialization with its own kNames and kIndex, and a lookup goes through the table of one enum.
MORVEL_PLAIN_CHOICE(VectorMetric, "Cosine", "L2", "Inner");
MORVEL_PLAIN_CHOICE(WindowFrameUnits, "Rows", "Range");
MORVEL_PLAIN_CHOICE(SetOperator, "Union", "Intersect", "Except");
// These are bare kinds of join. FromItem::Join is a separate type, a record with its own
// descriptor and decoder further down.
MORVEL_PLAIN_CHOICE(JoinType, "Inner", "Left", "Right", "Full", "Cross");
MORVEL_PLAIN_CHOICE(ExplainFormat, "Text", "Json");
MORVEL_PLAIN_CHOICE(IsolationLevel, "ReadUncommitted", "ReadCommitted", "RepeatableRead",
                    "Serializable");
MORVEL_PLAIN_CHOICE(AccessMode, "ReadOnly", "ReadWrite");
// The spellings are exact strings, capitals included: "BTree" and "Hnsw" are the entries as the
// index is built from them, so changing the case of one changes the name that the table holds.
MORVEL_PLAIN_CHOICE(IndexMethod, "BTree", "Hnsw", "Fts");
MORVEL_PLAIN_CHOICE(ReferentialAction, "NoAction", "Restrict", "Cascade", "SetNull");
MORVEL_PLAIN_CHOICE(IdentityGeneration, "Always", "ByDefault");
// This is the last use of the macro, which is undefined right after it. A table for another plain
// enum has to go above that point, and inside this namespace, as it specializes PlainChoice there.
MORVEL_PLAIN_CHOICE(CopyDirection, "From", "To");

#undef MORVEL_PLAIN_CHOICE

// Record types: a descriptor, a decoder and a writer each.
const RecordDesc& record_desc(DescTag, const Location*);
// The pattern for all types below: the value to read comes in as v, the result is stored in a
// caller-owned out, and the overload is chosen by the type of out. Declaring every overload up
// front lets a decoder in one source call those defined in another, whatever order the types nest
// in.
Next decode_value(const WireValue& v, Location& out);
// Writers mirror the decoders. The tree is taken by const reference and the output goes to w, so
// nothing is returned. For types defined by the macros below, the writer uses the same descriptor
// as the decoder, which keeps the field names of both directions in step.
void write_value(TreeWriter& w, const Location& v);
// Span has a descriptor like other records, but its decode_value is defined inline in this header.
// MORVEL_RECORD and MORVEL_RECORD_DESC cannot be used for it, since both would define that same
// overload a second time.
const RecordDesc& record_desc(DescTag, const Span*);
namespace detail {

// The span as the parser writes it when all four positions are below 128: a fixed image with the
// positions at kSpanPositions.
constexpr uint8_t kSpanImage[41] = {0x82, 0xa5, 's', 't',  'a',  'r',  't', 0x82, 0xa4, 'l', 'i',
                                    'n',  'e',  0,   0xa6, 'c',  'o',  'l', 'u',  'm',  'n', 0,
                                    0xa3, 'e',  'n', 'd',  0x82, 0xa4, 'l', 'i',  'n',  'e', 0,
                                    0xa6, 'c',  'o', 'l',  'u',  'm',  'n', 0};
// Offsets into kSpanImage of the bytes that vary, in the order start line, start column, end line,
// end column. Each follows its key: "line" takes bytes 9 to 12, so its value is byte 13, and
// "column" takes 15 to 20, so its value is byte 21. take_small_span repeats these four numbers as
// literals, so a change to the image has to update both.
constexpr size_t kSpanPositions[4] = {13, 21, 32, 40};

// The image as three 16-byte blocks (at 0, 16 and 25: the last ends at the image's end), and
// masks of their fixed bytes.
using SpanBlock = uint8_t __attribute__((vector_size(16)));
// The compare data, built once at compile time. Row k of both arrays belongs to the 16 input bytes
// that start at kSpanBlockAt[k].
struct SpanBlocks {
  // Expected bytes. The four positions are 0 here, which the mask relies on: XOR with 0 leaves the
  // input byte as it is. Rows are 16 bytes long, so aligning the array aligns every row.
  alignas(16) uint8_t image[3][16] = {};
  // Which bits of the input have to equal the image: a 1 bit is compared, a 0 bit is ignored.
  alignas(16) uint8_t fixed[3][16] = {};
};
// 41 bytes are not a multiple of 16, so the last block starts at 41 - 16 = 25 and overlaps the
// second, which covers 16 to 31. Bytes 25 to 31 are compared twice, which changes nothing.
// Starting the last block at 32 would read up to byte 47, past the end of the image.
inline constexpr size_t kSpanBlockAt[3] = {0, 16, sizeof kSpanImage - 16};
// Cuts the image into the three overlapping rows and derives the mask from kSpanPositions, so the
// offsets and the mask cannot drift apart.
constexpr SpanBlocks span_blocks() {
  SpanBlocks b;
  for (size_t k = 0; k < 3; ++k) {
    for (size_t i = 0; i < 16; ++i) {
      // Maps a row and column to an offset in the image. For k = 1, i = 5 this is 21, the start
      // column; for k = 2, i = 7 and i = 15 it is 32 and 40, the two end positions.
      const size_t at = kSpanBlockAt[k] + i;
      bool position = false;
      // Accumulates with "or" over all four offsets, so the flag stays set once one of them
      // matches.
      for (size_t q : kSpanPositions) position = position || q == at;
      // The image byte is copied for positions too. There it is 0, as the compare of the top bit
      // needs.
      b.image[k][i] = kSpanImage[at];
      // A position's byte must be below 128: only its top bit is compared (with 0).
      b.fixed[k][i] = position ? 0x80 : 0xff;
    }
  }
  return b;
}
// Evaluated at compile time, so a decoder does no set-up work. Being inline, it is one object
// shared by all sources, as the inline function below refers to it from each of them.
inline constexpr SpanBlocks kSpanBlocks = span_blocks();

// The fixed image by three block compares; only under reader bounds, where the 41 bytes are there
// to read whatever the value at `p` is.
[[gnu::always_inline]] inline const uint8_t* take_small_span(const uint8_t* p, Span& out) {
  // Collects the differences of all three blocks. It has to start at zero, as bits are only ever
  // added to it.
  SpanBlock diff = {};
#pragma GCC unroll 3
  // There is no early exit: all three blocks are read even if the first already differs. That is
  // why p needs 41 readable bytes before the value is known to be a span at all. The unroll
  // request turns the fixed three rounds into straight-line code.
  for (size_t k = 0; k < 3; ++k) {
    SpanBlock block, image, fixed;
    // p points anywhere in the input, so the block may be unaligned. Copying with memcpy is valid
    // for any alignment, where a load through a SpanBlock pointer would not be.
    std::memcpy(&block, p + kSpanBlockAt[k], sizeof block);
    std::memcpy(&image, kSpanBlocks.image[k], sizeof image);
    std::memcpy(&fixed, kSpanBlocks.fixed[k], sizeof fixed);
    // XOR leaves a bit set where input and image differ, and the mask drops the bits that may
    // differ. For a position holding 5, (0x05 ^ 0) & 0x80 is 0 and it passes; for 0x85 the result
    // is 0x80 and the span is refused. For a key byte the mask is 0xff, so one wrong bit is enough
    // to refuse.
    diff |= (block ^ image) & fixed;
  }
  // The 16-byte vector is viewed as two 64-bit words so that one scalar test covers it. Byte order
  // does not matter, since the words are only tested for zero.
  uint64_t words[2];
  std::memcpy(words, &diff, sizeof words);
  // Null means "not this shape", not a decoding error. out has not been touched at this point, so
  // the caller can go on to the general decoder with the same object.
  if ((words[0] | words[1]) != 0) return nullptr;
  // The mask has shown each of these four bytes to be at most 127, so the byte is the number
  // itself and needs no further decoding. Storing comes after the test for that reason.
  out.start.line = p[13];
  out.start.column = p[21];
  out.end.line = p[32];
  out.end.column = p[40];
  // The image has a fixed length, so the value ends exactly 41 bytes after its start, and that is
  // where reading goes on.
  return p + sizeof kSpanImage;
}

}  // namespace detail

// Any span value by the general rules (the parser's shape first).
Next decode_span_value(const WireValue& v, Span& out);
// Every node carries a span: the parser's fixed image is read where the span is met, without a
// call.
[[gnu::always_inline]] inline Next decode_value(const WireValue& v, Span& out) {
  // Both conditions guard the raw read. Only a Plain value is read through data() here, and a set
  // reader_bounds.end is the sign that the block reads may run for the full 41 bytes even when the
  // value at hand is shorter. Dropping the second test could read past the end of the input for a
  // short value near its end.
  if (v.form() == WireValue::Form::Plain && reader_bounds.end != nullptr) {
    if (const uint8_t* end = detail::take_small_span(v.data(), out)) return end;
  }
  // Reached for other forms, for input without reader bounds and for spans that are not in the
  // small fixed shape. None of these is an error in itself; decode_span_value decides what the
  // value is.
  return decode_span_value(v, out);
}
// The span map in the parser's own shape, or null (nothing decided) for any other value.
const uint8_t* take_span(const uint8_t* p, Span& out);
void write_value(TreeWriter& w, const Span& v);
// Expr is a record and so has a record_desc, while ExprKind, declared with the choices, has a
// choice_desc. The node and its kind are decoded by different overloads, and changing the fields
// of one does not alter the table of the other. Statement and StatementKind are split in the same
// way.
const RecordDesc& record_desc(DescTag, const Expr*);
Next decode_value(const WireValue& v, Expr& out);
// A boxed expression is built with its kind's alternative in place (the parser's shape).
Next decode_value(const WireValue& v, Box<Expr>& out);
void write_value(TreeWriter& w, const Expr& v);
const RecordDesc& record_desc(DescTag, const CaseWhen*);
Next decode_value(const WireValue& v, CaseWhen& out);
void write_value(TreeWriter& w, const CaseWhen& v);
const RecordDesc& record_desc(DescTag, const OrderByExpr*);
Next decode_value(const WireValue& v, OrderByExpr& out);
void write_value(TreeWriter& w, const OrderByExpr& v);
const RecordDesc& record_desc(DescTag, const WindowSpec*);
Next decode_value(const WireValue& v, WindowSpec& out);
void write_value(TreeWriter& w, const WindowSpec& v);
const RecordDesc& record_desc(DescTag, const WindowFrame*);
Next decode_value(const WireValue& v, WindowFrame& out);
void write_value(TreeWriter& w, const WindowFrame& v);
// Not to be confused with the plain Literal near the end of the declarations. This one is a record
// with a descriptor; the other is a choice for which just a decoder and a writer are declared.
const RecordDesc& record_desc(DescTag, const ExprKind::Literal*);
Next decode_value(const WireValue& v, ExprKind::Literal& out);
void write_value(TreeWriter& w, const ExprKind::Literal& v);
const RecordDesc& record_desc(DescTag, const ExprKind::ColumnRef*);
Next decode_value(const WireValue& v, ExprKind::ColumnRef& out);
void write_value(TreeWriter& w, const ExprKind::ColumnRef& v);
const RecordDesc& record_desc(DescTag, const ExprKind::BinaryOp*);
Next decode_value(const WireValue& v, ExprKind::BinaryOp& out);
void write_value(TreeWriter& w, const ExprKind::BinaryOp& v);
const RecordDesc& record_desc(DescTag, const ExprKind::UnaryOp*);
Next decode_value(const WireValue& v, ExprKind::UnaryOp& out);
void write_value(TreeWriter& w, const ExprKind::UnaryOp& v);
const RecordDesc& record_desc(DescTag, const ExprKind::Case*);
Next decode_value(const WireValue& v, ExprKind::Case& out);
void write_value(TreeWriter& w, const ExprKind::Case& v);
const RecordDesc& record_desc(DescTag, const ExprKind::FunctionCall*);
Next decode_value(const WireValue& v, ExprKind::FunctionCall& out);
void write_value(TreeWriter& w, const ExprKind::FunctionCall& v);
const RecordDesc& record_desc(DescTag, const ExprKind::Cast*);
Next decode_value(const WireValue& v, ExprKind::Cast& out);
void write_value(TreeWriter& w, const ExprKind::Cast& v);
const RecordDesc& record_desc(DescTag, const ExprKind::TryCast*);
Next decode_value(const WireValue& v, ExprKind::TryCast& out);
void write_value(TreeWriter& w, const ExprKind::TryCast& v);
const RecordDesc& record_desc(DescTag, const ExprKind::Between*);
Next decode_value(const WireValue& v, ExprKind::Between& out);
void write_value(TreeWriter& w, const ExprKind::Between& v);
const RecordDesc& record_desc(DescTag, const ExprKind::Like*);
Next decode_value(const WireValue& v, ExprKind::Like& out);
void write_value(TreeWriter& w, const ExprKind::Like& v);
const RecordDesc& record_desc(DescTag, const ExprKind::InList*);
Next decode_value(const WireValue& v, ExprKind::InList& out);
void write_value(TreeWriter& w, const ExprKind::InList& v);
const RecordDesc& record_desc(DescTag, const ExprKind::IsNull*);
Next decode_value(const WireValue& v, ExprKind::IsNull& out);
void write_value(TreeWriter& w, const ExprKind::IsNull& v);
const RecordDesc& record_desc(DescTag, const ExprKind::Row*);
Next decode_value(const WireValue& v, ExprKind::Row& out);
void write_value(TreeWriter& w, const ExprKind::Row& v);
const RecordDesc& record_desc(DescTag, const ExprKind::TruthPredicate*);
Next decode_value(const WireValue& v, ExprKind::TruthPredicate& out);
void write_value(TreeWriter& w, const ExprKind::TruthPredicate& v);
const RecordDesc& record_desc(DescTag, const ExprKind::IsDistinctFrom*);
Next decode_value(const WireValue& v, ExprKind::IsDistinctFrom& out);
void write_value(TreeWriter& w, const ExprKind::IsDistinctFrom& v);
const RecordDesc& record_desc(DescTag, const ExprKind::VectorLiteral*);
Next decode_value(const WireValue& v, ExprKind::VectorLiteral& out);
void write_value(TreeWriter& w, const ExprKind::VectorLiteral& v);
const RecordDesc& record_desc(DescTag, const ExprKind::ScalarSubquery*);
Next decode_value(const WireValue& v, ExprKind::ScalarSubquery& out);
void write_value(TreeWriter& w, const ExprKind::ScalarSubquery& v);
const RecordDesc& record_desc(DescTag, const ExprKind::InSubquery*);
Next decode_value(const WireValue& v, ExprKind::InSubquery& out);
void write_value(TreeWriter& w, const ExprKind::InSubquery& v);
const RecordDesc& record_desc(DescTag, const ExprKind::Exists*);
Next decode_value(const WireValue& v, ExprKind::Exists& out);
void write_value(TreeWriter& w, const ExprKind::Exists& v);
const RecordDesc& record_desc(DescTag, const ExprKind::Quantified*);
Next decode_value(const WireValue& v, ExprKind::Quantified& out);
void write_value(TreeWriter& w, const ExprKind::Quantified& v);
const RecordDesc& record_desc(DescTag, const ExprKind::Parameter*);
Next decode_value(const WireValue& v, ExprKind::Parameter& out);
void write_value(TreeWriter& w, const ExprKind::Parameter& v);
// These nested types of DataType are records in their own right, so each has its own field table.
// DataType itself is read as a choice, through the choice_desc declared further down.
const RecordDesc& record_desc(DescTag, const DataType::Decimal*);
Next decode_value(const WireValue& v, DataType::Decimal& out);
void write_value(TreeWriter& w, const DataType::Decimal& v);
const RecordDesc& record_desc(DescTag, const DataType::Array*);
Next decode_value(const WireValue& v, DataType::Array& out);
void write_value(TreeWriter& w, const DataType::Array& v);
const RecordDesc& record_desc(DescTag, const DataType::Map*);
Next decode_value(const WireValue& v, DataType::Map& out);
void write_value(TreeWriter& w, const DataType::Map& v);
const RecordDesc& record_desc(DescTag, const DataType::Struct*);
Next decode_value(const WireValue& v, DataType::Struct& out);
void write_value(TreeWriter& w, const DataType::Struct& v);
const RecordDesc& record_desc(DescTag, const DataType::Vector*);
Next decode_value(const WireValue& v, DataType::Vector& out);
void write_value(TreeWriter& w, const DataType::Vector& v);
const RecordDesc& record_desc(DescTag, const StructField*);
Next decode_value(const WireValue& v, StructField& out);
void write_value(TreeWriter& w, const StructField& v);
const RecordDesc& record_desc(DescTag, const Select*);
Next decode_value(const WireValue& v, Select& out);
void write_value(TreeWriter& w, const Select& v);
const RecordDesc& record_desc(DescTag, const Values*);
Next decode_value(const WireValue& v, Values& out);
void write_value(TreeWriter& w, const Values& v);
const RecordDesc& record_desc(DescTag, const SetOperation*);
Next decode_value(const WireValue& v, SetOperation& out);
void write_value(TreeWriter& w, const SetOperation& v);
const RecordDesc& record_desc(DescTag, const SelectItem::Wildcard*);
Next decode_value(const WireValue& v, SelectItem::Wildcard& out);
void write_value(TreeWriter& w, const SelectItem::Wildcard& v);
const RecordDesc& record_desc(DescTag, const SelectItem::QualifiedWildcard*);
Next decode_value(const WireValue& v, SelectItem::QualifiedWildcard& out);
void write_value(TreeWriter& w, const SelectItem::QualifiedWildcard& v);
// SelectItem::Expr, GroupByItem::Expr and the plain Expr are three distinct types with three
// descriptors. Inside a scope where a short name means the nested type, the overload for that type
// is chosen, so the qualified name matters when a pointer is passed to record_desc.
const RecordDesc& record_desc(DescTag, const SelectItem::Expr*);
Next decode_value(const WireValue& v, SelectItem::Expr& out);
void write_value(TreeWriter& w, const SelectItem::Expr& v);
const RecordDesc& record_desc(DescTag, const GroupByItem::Expr*);
Next decode_value(const WireValue& v, GroupByItem::Expr& out);
void write_value(TreeWriter& w, const GroupByItem::Expr& v);
const RecordDesc& record_desc(DescTag, const GroupByItem::Rollup*);
Next decode_value(const WireValue& v, GroupByItem::Rollup& out);
void write_value(TreeWriter& w, const GroupByItem::Rollup& v);
const RecordDesc& record_desc(DescTag, const GroupByItem::Cube*);
Next decode_value(const WireValue& v, GroupByItem::Cube& out);
void write_value(TreeWriter& w, const GroupByItem::Cube& v);
const RecordDesc& record_desc(DescTag, const GroupByItem::GroupingSets*);
Next decode_value(const WireValue& v, GroupByItem::GroupingSets& out);
void write_value(TreeWriter& w, const GroupByItem::GroupingSets& v);
const RecordDesc& record_desc(DescTag, const NamedWindow*);
Next decode_value(const WireValue& v, NamedWindow& out);
void write_value(TreeWriter& w, const NamedWindow& v);
const RecordDesc& record_desc(DescTag, const WithClause*);
Next decode_value(const WireValue& v, WithClause& out);
void write_value(TreeWriter& w, const WithClause& v);
const RecordDesc& record_desc(DescTag, const CommonTableExpr*);
Next decode_value(const WireValue& v, CommonTableExpr& out);
void write_value(TreeWriter& w, const CommonTableExpr& v);
const RecordDesc& record_desc(DescTag, const FromItem::Table*);
Next decode_value(const WireValue& v, FromItem::Table& out);
void write_value(TreeWriter& w, const FromItem::Table& v);
const RecordDesc& record_desc(DescTag, const FromItem::Join*);
Next decode_value(const WireValue& v, FromItem::Join& out);
void write_value(TreeWriter& w, const FromItem::Join& v);
const RecordDesc& record_desc(DescTag, const FromItem::Derived*);
Next decode_value(const WireValue& v, FromItem::Derived& out);
void write_value(TreeWriter& w, const FromItem::Derived& v);
const RecordDesc& record_desc(DescTag, const FromItem::Function*);
Next decode_value(const WireValue& v, FromItem::Function& out);
void write_value(TreeWriter& w, const FromItem::Function& v);
const RecordDesc& record_desc(DescTag, const Statement*);
Next decode_value(const WireValue& v, Statement& out);
void write_value(TreeWriter& w, const Statement& v);
const RecordDesc& record_desc(DescTag, const StatementKind::Explain*);
Next decode_value(const WireValue& v, StatementKind::Explain& out);
void write_value(TreeWriter& w, const StatementKind::Explain& v);
const RecordDesc& record_desc(DescTag, const StatementKind::Pragma*);
Next decode_value(const WireValue& v, StatementKind::Pragma& out);
void write_value(TreeWriter& w, const StatementKind::Pragma& v);
const RecordDesc& record_desc(DescTag, const StatementKind::Begin*);
Next decode_value(const WireValue& v, StatementKind::Begin& out);
void write_value(TreeWriter& w, const StatementKind::Begin& v);
const RecordDesc& record_desc(DescTag, const StatementKind::SetTransaction*);
Next decode_value(const WireValue& v, StatementKind::SetTransaction& out);
void write_value(TreeWriter& w, const StatementKind::SetTransaction& v);
const RecordDesc& record_desc(DescTag, const StatementKind::Savepoint*);
Next decode_value(const WireValue& v, StatementKind::Savepoint& out);
void write_value(TreeWriter& w, const StatementKind::Savepoint& v);
const RecordDesc& record_desc(DescTag, const StatementKind::RollbackToSavepoint*);
Next decode_value(const WireValue& v, StatementKind::RollbackToSavepoint& out);
void write_value(TreeWriter& w, const StatementKind::RollbackToSavepoint& v);
const RecordDesc& record_desc(DescTag, const StatementKind::ReleaseSavepoint*);
Next decode_value(const WireValue& v, StatementKind::ReleaseSavepoint& out);
void write_value(TreeWriter& w, const StatementKind::ReleaseSavepoint& v);
const RecordDesc& record_desc(DescTag, const CreateTable*);
Next decode_value(const WireValue& v, CreateTable& out);
void write_value(TreeWriter& w, const CreateTable& v);
const RecordDesc& record_desc(DescTag, const DropTable*);
Next decode_value(const WireValue& v, DropTable& out);
void write_value(TreeWriter& w, const DropTable& v);
const RecordDesc& record_desc(DescTag, const CreateView*);
Next decode_value(const WireValue& v, CreateView& out);
void write_value(TreeWriter& w, const CreateView& v);
const RecordDesc& record_desc(DescTag, const DropView*);
Next decode_value(const WireValue& v, DropView& out);
void write_value(TreeWriter& w, const DropView& v);
const RecordDesc& record_desc(DescTag, const AlterTable*);
Next decode_value(const WireValue& v, AlterTable& out);
void write_value(TreeWriter& w, const AlterTable& v);
const RecordDesc& record_desc(DescTag, const Truncate*);
Next decode_value(const WireValue& v, Truncate& out);
void write_value(TreeWriter& w, const Truncate& v);
const RecordDesc& record_desc(DescTag, const CreateIndex*);
Next decode_value(const WireValue& v, CreateIndex& out);
void write_value(TreeWriter& w, const CreateIndex& v);
const RecordDesc& record_desc(DescTag, const DropIndex*);
Next decode_value(const WireValue& v, DropIndex& out);
void write_value(TreeWriter& w, const DropIndex& v);
const RecordDesc& record_desc(DescTag, const CreateSequence*);
Next decode_value(const WireValue& v, CreateSequence& out);
void write_value(TreeWriter& w, const CreateSequence& v);
const RecordDesc& record_desc(DescTag, const AlterSequence*);
Next decode_value(const WireValue& v, AlterSequence& out);
void write_value(TreeWriter& w, const AlterSequence& v);
const RecordDesc& record_desc(DescTag, const DropSequence*);
Next decode_value(const WireValue& v, DropSequence& out);
void write_value(TreeWriter& w, const DropSequence& v);
const RecordDesc& record_desc(DescTag, const CreateContinuousAggregate*);
Next decode_value(const WireValue& v, CreateContinuousAggregate& out);
void write_value(TreeWriter& w, const CreateContinuousAggregate& v);
const RecordDesc& record_desc(DescTag, const ContinuousAggregateOption*);
Next decode_value(const WireValue& v, ContinuousAggregateOption& out);
void write_value(TreeWriter& w, const ContinuousAggregateOption& v);
const RecordDesc& record_desc(DescTag, const IndexOption*);
Next decode_value(const WireValue& v, IndexOption& out);
void write_value(TreeWriter& w, const IndexOption& v);
const RecordDesc& record_desc(DescTag, const SequenceOptions*);
Next decode_value(const WireValue& v, SequenceOptions& out);
void write_value(TreeWriter& w, const SequenceOptions& v);
const RecordDesc& record_desc(DescTag, const ColumnDef*);
Next decode_value(const WireValue& v, ColumnDef& out);
void write_value(TreeWriter& w, const ColumnDef& v);
const RecordDesc& record_desc(DescTag, const ColumnConstraint::NotNull*);
Next decode_value(const WireValue& v, ColumnConstraint::NotNull& out);
void write_value(TreeWriter& w, const ColumnConstraint::NotNull& v);
const RecordDesc& record_desc(DescTag, const ColumnConstraint::PrimaryKey*);
Next decode_value(const WireValue& v, ColumnConstraint::PrimaryKey& out);
void write_value(TreeWriter& w, const ColumnConstraint::PrimaryKey& v);
const RecordDesc& record_desc(DescTag, const ColumnConstraint::Unique*);
Next decode_value(const WireValue& v, ColumnConstraint::Unique& out);
void write_value(TreeWriter& w, const ColumnConstraint::Unique& v);
const RecordDesc& record_desc(DescTag, const ColumnConstraint::Default*);
Next decode_value(const WireValue& v, ColumnConstraint::Default& out);
void write_value(TreeWriter& w, const ColumnConstraint::Default& v);
const RecordDesc& record_desc(DescTag, const ColumnConstraint::Check*);
Next decode_value(const WireValue& v, ColumnConstraint::Check& out);
void write_value(TreeWriter& w, const ColumnConstraint::Check& v);
const RecordDesc& record_desc(DescTag, const ColumnConstraint::References*);
Next decode_value(const WireValue& v, ColumnConstraint::References& out);
void write_value(TreeWriter& w, const ColumnConstraint::References& v);
const RecordDesc& record_desc(DescTag, const ColumnConstraint::Identity*);
Next decode_value(const WireValue& v, ColumnConstraint::Identity& out);
void write_value(TreeWriter& w, const ColumnConstraint::Identity& v);
// ColumnConstraint has records with the same short names PrimaryKey, Unique and Check. They are
// unrelated types here: each has its own descriptor, so a field added to the table-level record
// does not appear in the column-level one.
const RecordDesc& record_desc(DescTag, const TableConstraint::PrimaryKey*);
Next decode_value(const WireValue& v, TableConstraint::PrimaryKey& out);
void write_value(TreeWriter& w, const TableConstraint::PrimaryKey& v);
const RecordDesc& record_desc(DescTag, const TableConstraint::Unique*);
Next decode_value(const WireValue& v, TableConstraint::Unique& out);
void write_value(TreeWriter& w, const TableConstraint::Unique& v);
const RecordDesc& record_desc(DescTag, const TableConstraint::Check*);
Next decode_value(const WireValue& v, TableConstraint::Check& out);
void write_value(TreeWriter& w, const TableConstraint::Check& v);
const RecordDesc& record_desc(DescTag, const TableConstraint::ForeignKey*);
Next decode_value(const WireValue& v, TableConstraint::ForeignKey& out);
void write_value(TreeWriter& w, const TableConstraint::ForeignKey& v);
const RecordDesc& record_desc(DescTag, const AlterTableAction::AddColumn*);
Next decode_value(const WireValue& v, AlterTableAction::AddColumn& out);
void write_value(TreeWriter& w, const AlterTableAction::AddColumn& v);
const RecordDesc& record_desc(DescTag, const AlterTableAction::DropColumn*);
Next decode_value(const WireValue& v, AlterTableAction::DropColumn& out);
void write_value(TreeWriter& w, const AlterTableAction::DropColumn& v);
const RecordDesc& record_desc(DescTag, const AlterTableAction::RenameColumn*);
Next decode_value(const WireValue& v, AlterTableAction::RenameColumn& out);
void write_value(TreeWriter& w, const AlterTableAction::RenameColumn& v);
const RecordDesc& record_desc(DescTag, const AlterTableAction::RenameTable*);
Next decode_value(const WireValue& v, AlterTableAction::RenameTable& out);
void write_value(TreeWriter& w, const AlterTableAction::RenameTable& v);
const RecordDesc& record_desc(DescTag, const AlterTableAction::AlterColumn*);
Next decode_value(const WireValue& v, AlterTableAction::AlterColumn& out);
void write_value(TreeWriter& w, const AlterTableAction::AlterColumn& v);
const RecordDesc& record_desc(DescTag, const AlterColumnAction::SetDataType*);
Next decode_value(const WireValue& v, AlterColumnAction::SetDataType& out);
void write_value(TreeWriter& w, const AlterColumnAction::SetDataType& v);
const RecordDesc& record_desc(DescTag, const AlterColumnAction::SetDefault*);
Next decode_value(const WireValue& v, AlterColumnAction::SetDefault& out);
void write_value(TreeWriter& w, const AlterColumnAction::SetDefault& v);
const RecordDesc& record_desc(DescTag, const Insert*);
Next decode_value(const WireValue& v, Insert& out);
void write_value(TreeWriter& w, const Insert& v);
// InsertSource::Values and InsertSource::Select are separate from the query records Values and
// Select above. Overload resolution goes by the full type, so the two pairs never share a field
// table.
const RecordDesc& record_desc(DescTag, const InsertSource::Values*);
Next decode_value(const WireValue& v, InsertSource::Values& out);
void write_value(TreeWriter& w, const InsertSource::Values& v);
const RecordDesc& record_desc(DescTag, const InsertSource::Select*);
Next decode_value(const WireValue& v, InsertSource::Select& out);
void write_value(TreeWriter& w, const InsertSource::Select& v);
const RecordDesc& record_desc(DescTag, const InsertSource::Query*);
Next decode_value(const WireValue& v, InsertSource::Query& out);
void write_value(TreeWriter& w, const InsertSource::Query& v);
const RecordDesc& record_desc(DescTag, const OnConflict*);
Next decode_value(const WireValue& v, OnConflict& out);
void write_value(TreeWriter& w, const OnConflict& v);
const RecordDesc& record_desc(DescTag, const OnConflictAction::DoUpdate*);
Next decode_value(const WireValue& v, OnConflictAction::DoUpdate& out);
void write_value(TreeWriter& w, const OnConflictAction::DoUpdate& v);
const RecordDesc& record_desc(DescTag, const Assignment*);
Next decode_value(const WireValue& v, Assignment& out);
void write_value(TreeWriter& w, const Assignment& v);
const RecordDesc& record_desc(DescTag, const Update*);
Next decode_value(const WireValue& v, Update& out);
void write_value(TreeWriter& w, const Update& v);
const RecordDesc& record_desc(DescTag, const Delete*);
Next decode_value(const WireValue& v, Delete& out);
void write_value(TreeWriter& w, const Delete& v);
const RecordDesc& record_desc(DescTag, const Merge*);
Next decode_value(const WireValue& v, Merge& out);
void write_value(TreeWriter& w, const Merge& v);
const RecordDesc& record_desc(DescTag, const MergeClause*);
Next decode_value(const WireValue& v, MergeClause& out);
void write_value(TreeWriter& w, const MergeClause& v);
// MergeAction::Update and MergeAction::Insert are likewise separate from the statement records
// Update and Insert, with descriptors of their own.
const RecordDesc& record_desc(DescTag, const MergeAction::Update*);
Next decode_value(const WireValue& v, MergeAction::Update& out);
void write_value(TreeWriter& w, const MergeAction::Update& v);
const RecordDesc& record_desc(DescTag, const MergeAction::Insert*);
Next decode_value(const WireValue& v, MergeAction::Insert& out);
void write_value(TreeWriter& w, const MergeAction::Insert& v);
const RecordDesc& record_desc(DescTag, const CopyStatement*);
Next decode_value(const WireValue& v, CopyStatement& out);
void write_value(TreeWriter& w, const CopyStatement& v);
const RecordDesc& record_desc(DescTag, const CopySource::Table*);
Next decode_value(const WireValue& v, CopySource::Table& out);
void write_value(TreeWriter& w, const CopySource::Table& v);
const RecordDesc& record_desc(DescTag, const CopySource::Query*);
Next decode_value(const WireValue& v, CopySource::Query& out);
void write_value(TreeWriter& w, const CopySource::Query& v);
const RecordDesc& record_desc(DescTag, const CopyTarget::File*);
Next decode_value(const WireValue& v, CopyTarget::File& out);
void write_value(TreeWriter& w, const CopyTarget::File& v);
const RecordDesc& record_desc(DescTag, const CopyOption*);
Next decode_value(const WireValue& v, CopyOption& out);
void write_value(TreeWriter& w, const CopyOption& v);

// Choices tagged by "variant".
const ChoiceDesc& choice_desc(DescTag, const ExprKind*);
// A choice has the same trio as a record, with choice_desc in place of record_desc: its descriptor
// lists the names of the alternatives and not fields. Types defined with MORVEL_TAGGED must have a
// nested Value that is a std::variant, because the macro checks the number of names against its
// size.
Next decode_value(const WireValue& v, ExprKind& out);
void write_value(TreeWriter& w, const ExprKind& v);
const ChoiceDesc& choice_desc(DescTag, const DataType*);
Next decode_value(const WireValue& v, DataType& out);
void write_value(TreeWriter& w, const DataType& v);
const ChoiceDesc& choice_desc(DescTag, const QueryBody*);
Next decode_value(const WireValue& v, QueryBody& out);
void write_value(TreeWriter& w, const QueryBody& v);
const ChoiceDesc& choice_desc(DescTag, const SelectItem*);
Next decode_value(const WireValue& v, SelectItem& out);
void write_value(TreeWriter& w, const SelectItem& v);
const ChoiceDesc& choice_desc(DescTag, const GroupByItem*);
Next decode_value(const WireValue& v, GroupByItem& out);
void write_value(TreeWriter& w, const GroupByItem& v);
const ChoiceDesc& choice_desc(DescTag, const FromItem*);
Next decode_value(const WireValue& v, FromItem& out);
void write_value(TreeWriter& w, const FromItem& v);
const ChoiceDesc& choice_desc(DescTag, const StatementKind*);
Next decode_value(const WireValue& v, StatementKind& out);
void write_value(TreeWriter& w, const StatementKind& v);
const ChoiceDesc& choice_desc(DescTag, const ColumnConstraint*);
Next decode_value(const WireValue& v, ColumnConstraint& out);
void write_value(TreeWriter& w, const ColumnConstraint& v);
const ChoiceDesc& choice_desc(DescTag, const TableConstraint*);
Next decode_value(const WireValue& v, TableConstraint& out);
void write_value(TreeWriter& w, const TableConstraint& v);
const ChoiceDesc& choice_desc(DescTag, const AlterTableAction*);
Next decode_value(const WireValue& v, AlterTableAction& out);
void write_value(TreeWriter& w, const AlterTableAction& v);
const ChoiceDesc& choice_desc(DescTag, const AlterColumnAction*);
// AlterColumnAction is a choice of its own, distinct from AlterTableAction::AlterColumn, which is
// a record. Each has its own overload, so a new kind of column change belongs in this choice's
// name list and not in that of AlterTableAction.
Next decode_value(const WireValue& v, AlterColumnAction& out);
void write_value(TreeWriter& w, const AlterColumnAction& v);
const ChoiceDesc& choice_desc(DescTag, const InsertSource*);
Next decode_value(const WireValue& v, InsertSource& out);
void write_value(TreeWriter& w, const InsertSource& v);
const ChoiceDesc& choice_desc(DescTag, const OnConflictAction*);
Next decode_value(const WireValue& v, OnConflictAction& out);
void write_value(TreeWriter& w, const OnConflictAction& v);
const ChoiceDesc& choice_desc(DescTag, const MergeAction*);
Next decode_value(const WireValue& v, MergeAction& out);
void write_value(TreeWriter& w, const MergeAction& v);
const ChoiceDesc& choice_desc(DescTag, const CopySource*);
Next decode_value(const WireValue& v, CopySource& out);
void write_value(TreeWriter& w, const CopySource& v);
const ChoiceDesc& choice_desc(DescTag, const CopyTarget*);
Next decode_value(const WireValue& v, CopyTarget& out);
void write_value(TreeWriter& w, const CopyTarget& v);

// Adjacently tagged and untagged choices.
Next decode_value(const WireValue& v, Literal& out);
void write_value(TreeWriter& w, const Literal& v);
Next decode_value(const WireValue& v, WindowFrameBound& out);
void write_value(TreeWriter& w, const WindowFrameBound& v);
Next decode_value(const WireValue& v, PragmaValue& out);
void write_value(TreeWriter& w, const PragmaValue& v);

// Defines the descriptor, decoder and writer of a record type from its fields:
// `MORVEL_RECORD(T, "struct T", field<&T::a>("a"), ...)`. MORVEL_RECORD_DESC leaves the
// writer to be written by hand.
#define MORVEL_RECORD_DESC(T, EXPECTING, ...)                                          \
  template <>                                                                          \
  struct RecordFields<T> {                                                             \
    static constexpr FieldDesc kFields[] = {__VA_ARGS__};                              \
    static constexpr RecordDesc kDesc{EXPECTING, std::span<const FieldDesc>(kFields)}; \
  };                                                                                   \
  const RecordDesc& record_desc(DescTag, const T*) { return RecordFields<T>::kDesc; }  \
  Next decode_value(const WireValue& v, T& out) { return decode_fields<RecordFields<T>>(v, &out); }
// Adds the usual writer, which walks the record with the descriptor that the decoder uses, so one
// field list serves both directions. The functions defined are not inline: use the macro once per
// type, in one source file and inside this namespace, or the program gets duplicate definitions.
// The decoder receives the table as a template argument, through RecordFields, and so is generated
// for each record. record_desc ignores its pointer's value and uses only its type.
#define MORVEL_RECORD(T, EXPECTING, ...)        \
  MORVEL_RECORD_DESC(T, EXPECTING, __VA_ARGS__) \
  void write_value(TreeWriter& w, const T& v) { write_record(w, &v, record_desc(DescTag{}, &v)); }

// As MORVEL_RECORD, for the records of statements and clauses the parser rarely writes (DDL
// beyond tables, sessions, MERGE, COPY, table functions): they are read by the general rules
// (decode_record), which give the same outcome, messages included, as the generated in-order
// reader. That reader is inlined field by field for each record: for these its code cost more
// compile time, in every build, than its speed is worth where few statements of a kind come.
#define MORVEL_GENERAL_RECORD(T, EXPECTING, ...)                                       \
  template <>                                                                          \
  struct RecordFields<T> {                                                             \
    static constexpr auto kFields = general_fields(std::array{__VA_ARGS__});           \
    static constexpr RecordDesc kDesc{EXPECTING, std::span<const FieldDesc>(kFields)}; \
  };                                                                                   \
  const RecordDesc& record_desc(DescTag, const T*) { return RecordFields<T>::kDesc; }  \
  Next decode_value(const WireValue& v, T& out) {                                      \
    return decode_record(v, &out, record_desc(DescTag{}, &out));                       \
  }                                                                                    \
  void write_value(TreeWriter& w, const T& v) { write_record(w, &v, record_desc(DescTag{}, &v)); }

// Defines the descriptor, decoder and writer of an internally tagged choice:
// `MORVEL_TAGGED(T, "T", "A", "B")`, names in variant order. MORVEL_TAGGED_DESC leaves the
// decoder to be written by hand.
#define MORVEL_TAGGED_DESC(T, NAME, ...)                                                         \
  const ChoiceDesc& choice_desc(DescTag, const T*) {                                             \
    static constexpr std::string_view kNames[] = {__VA_ARGS__};                                  \
    static_assert(std::size(kNames) == std::variant_size_v<T::Value>);                           \
    static constexpr NameIndex kIndex = make_name_index(kNames);                                 \
    static constexpr ChoiceDesc kDesc{NAME, std::span<const std::string_view>(kNames), &kIndex}; \
    return kDesc;                                                                                \
  }                                                                                              \
  void write_value(TreeWriter& w, const T& v) { write_tagged(w, v, choice_desc(DescTag{}, &v)); }
// For MORVEL_TAGGED(T, "T", "A", "B"), T::Value must have exactly two alternatives, "A" for the
// first and "B" for the second. The static_assert compares the counts only: two names in swapped
// order still compile, so the order has to be kept by hand when a variant changes. The _DESC form
// already includes the writer and leaves out the decoder, the reverse of MORVEL_RECORD_DESC, which
// includes the decoder and leaves out the writer.
#define MORVEL_TAGGED(T, NAME, ...)                             \
  MORVEL_TAGGED_DESC(T, NAME, __VA_ARGS__)                      \
  Next decode_value(const WireValue& v, T& out) {               \
    return decode_tagged(v, out, choice_desc(DescTag{}, &out)); \
  }

}  // namespace morvel::sql::ast
