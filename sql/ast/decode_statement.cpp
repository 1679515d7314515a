// Decoders of statements from buffered values: the Statement record, the 28 statement kinds,
// and the variants that hold their fields themselves (EXPLAIN, PRAGMA, transactions,
// savepoints).
#include "sql/ast/decoders.h"

namespace morvel::sql::ast {

using P = Presence;
using SK = StatementKind;

MORVEL_RECORD_DESC(Statement, "struct Statement", field<&Statement::kind>("kind"),
                   field<&Statement::span>("span"))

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

MORVEL_RECORD(SK::Explain, "struct variant StatementKind::Explain",
              field<&SK::Explain::analyze>("analyze"), field<&SK::Explain::format>("format"),
              field<&SK::Explain::statement>("statement"))
MORVEL_RECORD(SK::Pragma, "struct variant StatementKind::Pragma", field<&SK::Pragma::name>("name"),
              field<&SK::Pragma::value>("value", P::Optional))
MORVEL_RECORD(SK::Begin, "struct variant StatementKind::Begin",
              field<&SK::Begin::isolation_level>("isolation_level", P::Optional),
              field<&SK::Begin::access_mode>("access_mode", P::Optional))
MORVEL_RECORD(SK::SetTransaction, "struct variant StatementKind::SetTransaction",
              field<&SK::SetTransaction::isolation_level>("isolation_level", P::Optional),
              field<&SK::SetTransaction::access_mode>("access_mode", P::Optional))
MORVEL_RECORD(SK::Savepoint, "struct variant StatementKind::Savepoint",
              field<&SK::Savepoint::name>("name"))
MORVEL_RECORD(SK::RollbackToSavepoint, "struct variant StatementKind::RollbackToSavepoint",
              field<&SK::RollbackToSavepoint::name>("name"))
MORVEL_RECORD(SK::ReleaseSavepoint, "struct variant StatementKind::ReleaseSavepoint",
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
