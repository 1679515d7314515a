// Decoders of statements from buffered values: the Statement record, the 28 statement kinds,
// and the variants that hold their fields themselves (EXPLAIN, PRAGMA, transactions,
// savepoints).
#include "sql/ast/decoders.h"

namespace morvel::sql::ast {

using P = Presence;
using SK = StatementKind;

template <>
struct RecordFields<Statement> {
  static constexpr FieldDesc kFields[] = {field<&Statement::kind>("kind"),
                                          field<&Statement::span>("span")};
  static constexpr RecordDesc kDesc{"struct Statement", std::span<const FieldDesc>(kFields)};
};
const RecordDesc& record_desc(DescTag, const Statement*) { return RecordFields<Statement>::kDesc; }

// A nested statement (a subquery, EXPLAIN's, a view's query) as the parser writes it,
// {"kind": {"variant": "Name", ...}, "span": S}, under reader bounds: the kind's tag taken from
// its head, its content handed to the variant's decoder as decode_tagged would, then the span,
// under the generated reader's depth guards. False, with `out` reset, when the second entry is
// not the span; otherwise the outcome is in `r`.
namespace {

bool statement_in_shape(const uint8_t* p, uint32_t entries, uint32_t index, Statement& out,
                        Next& r) {
  const DepthGuard record;
  if (!record.ok()) [[unlikely]] {
    r = unexpected(depth_fault());
    return true;
  }
  const uint8_t* q = nullptr;
  {
    const DepthGuard choice;
    if (!choice.ok()) [[unlikely]] {
      r = unexpected(depth_fault());
      return true;
    }
    const WireValue rest = WireValue::map_rest(p + 7, entries, 0);  // the kind's first entry
    Next kind = decode_variant_content(index, rest, out.kind.value);
    if (!kind) {
      r = unexpected(tagged_content_error(rest, std::move(kind).error()));
      return true;
    }
    q = *kind;
  }
  if (!take_fixstr(q, "span")) {
    out = Statement{};
    return false;
  }
  r = decode_value(WireValue::at(q), out.span);
  return true;
}

}  // namespace

// Any other shape is read by the generated reader from the start.
Next decode_value(const WireValue& v, Statement& out) {
  using F = RecordFields<Statement>;
  if (v.form() == WireValue::Form::Plain && reader_bounds.end != nullptr) {
    const uint8_t* p = v.data();
    const uint32_t entries = kind_head(p);
    const uint32_t index =
        entries != 0 ? find_fixstr_variant(p + kKindHeadSize, choice_desc(DescTag{}, &out.kind))
                     : kNoVariant;
    Next r = nullptr;
    if (index != kNoVariant && statement_in_shape(p, entries, index, out, r)) return r;
  }
  return decode_fields<F>(v, &out);
}

// Text: the kind alone, then "@span" when spans are shown.
void write_value(TreeWriter& w, const Statement& v) {
  if (!w.text_mode()) return write_record(w, &v, record_desc(DescTag{}, &v));
  write_value(w, v.kind);
  if (w.spans()) {
    w.raw("@");
    write_value(w, v.span);
  }
}

MORVEL_TAGGED(StatementKind, "StatementKind", "Explain", "CreateTable", "DropTable", "CreateView",
              "DropView", "AlterTable", "Truncate", "CreateIndex", "DropIndex", "CreateSequence",
              "AlterSequence", "DropSequence", "CreateContinuousAggregate", "Pragma", "Begin",
              "SetTransaction", "Commit", "Rollback", "Savepoint", "RollbackToSavepoint",
              "ReleaseSavepoint", "Select", "Values", "Insert", "Update", "Delete", "Merge", "Copy")

MORVEL_GENERAL_RECORD(SK::Explain, "struct variant StatementKind::Explain",
                      field<&SK::Explain::analyze>("analyze"),
                      field<&SK::Explain::format>("format"),
                      field<&SK::Explain::statement>("statement"))
MORVEL_GENERAL_RECORD(SK::Pragma, "struct variant StatementKind::Pragma",
                      field<&SK::Pragma::name>("name"),
                      field<&SK::Pragma::value>("value", P::Optional))
MORVEL_RECORD(SK::Begin, "struct variant StatementKind::Begin",
              field<&SK::Begin::isolation_level>("isolation_level", P::Optional),
              field<&SK::Begin::access_mode>("access_mode", P::Optional))
MORVEL_GENERAL_RECORD(SK::SetTransaction, "struct variant StatementKind::SetTransaction",
                      field<&SK::SetTransaction::isolation_level>("isolation_level", P::Optional),
                      field<&SK::SetTransaction::access_mode>("access_mode", P::Optional))
MORVEL_GENERAL_RECORD(SK::Savepoint, "struct variant StatementKind::Savepoint",
                      field<&SK::Savepoint::name>("name"))
MORVEL_GENERAL_RECORD(SK::RollbackToSavepoint, "struct variant StatementKind::RollbackToSavepoint",
                      field<&SK::RollbackToSavepoint::name>("name"))
MORVEL_GENERAL_RECORD(SK::ReleaseSavepoint, "struct variant StatementKind::ReleaseSavepoint",
                      field<&SK::ReleaseSavepoint::name>("name"))

// Untagged: an integer, else a text.
Next decode_value(const WireValue& v, PragmaValue& out) {
  int64_t number = 0;
  if (auto r = decode_value(v, number)) {
    out.value = number;
    return r;
  }
  std::string text;
  if (auto r = decode_value(v, text)) {
    out.value = std::move(text);
    return r;
  }
  return unexpected(AstDecodeError{"data did not match any variant of untagged enum PragmaValue"});
}

// Diagnostic text: Int(n) or Text("...").
void write_value(TreeWriter& w, const PragmaValue& v) {
  if (w.debug_mode()) {
    DebugWriter& d = w.debug();
    const int64_t* n = std::get_if<int64_t>(&v.value);
    return d.one_value(n != nullptr ? "Int" : "Text", [&] {
      if (n != nullptr) {
        d.signed_int(*n);
      } else {
        d.text(std::get<std::string>(v.value));
      }
    });
  }
  if (const int64_t* n = std::get_if<int64_t>(&v.value)) {
    w.sint(*n);
  } else {
    w.str(std::get<std::string>(v.value));
  }
}

}  // namespace morvel::sql::ast
