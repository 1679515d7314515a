// Decoders of the DDL records: tables with their columns, constraints and ALTER actions,
// views, indexes, sequences, and continuous aggregates with their SELECT wire form.
#include "sql/ast/ast_text.h"
#include "sql/ast/decoders.h"

namespace morvel::sql::ast {

using P = Presence;

// The order of the fields is also their order in the array form, here and in the records below.
// Moving one changes which array element it is read from, while the map form finds it by key.
MORVEL_GENERAL_RECORD(IndexOption, "struct IndexOption", field<&IndexOption::key>("key"),
                      field<&IndexOption::value>("value"), field<&IndexOption::span>("span"))

using SO = SequenceOptions;
// Every option but `restart_default` is Optional, so a statement that sets only the increment may
// leave the others nil. `restart_default` is a field of its own beside `restart` and has to be
// supplied even when no restart value is.
MORVEL_GENERAL_RECORD(
    SequenceOptions, "struct SequenceOptions", field<&SO::start>("start", P::Optional),
    field<&SO::increment>("increment", P::Optional),
    field<&SO::min_value>("min_value", P::Optional),
    field<&SO::max_value>("max_value", P::Optional), field<&SO::cache>("cache", P::Optional),
    field<&SO::cycle>("cycle", P::Optional), field<&SO::restart>("restart", P::Optional),
    field<&SO::restart_default>("restart_default"), field<&SO::owned_by>("owned_by", P::Optional))

MORVEL_RECORD(ColumnDef, "struct ColumnDef", field<&ColumnDef::name>("name"),
              field<&ColumnDef::data_type>("data_type"),
              field<&ColumnDef::constraints>("constraints"), field<&ColumnDef::span>("span"))

using CC = ColumnConstraint;
// The position of a name is the index of its alternative: NotNull is 0, Default 3 and Identity 6.
// All seven have a record below, and each takes a constraint name marked DefaultedNone, as a
// constraint may be written without one.
MORVEL_TAGGED(ColumnConstraint, "ColumnConstraint", "NotNull", "PrimaryKey", "Unique", "Default",
              "Check", "References", "Identity")
MORVEL_RECORD(CC::NotNull, "struct variant ColumnConstraint::NotNull",
              field<&CC::NotNull::name>("name", P::DefaultedNone),
              field<&CC::NotNull::span>("span"))
MORVEL_RECORD(CC::PrimaryKey, "struct variant ColumnConstraint::PrimaryKey",
              field<&CC::PrimaryKey::name>("name", P::DefaultedNone),
              field<&CC::PrimaryKey::span>("span"))
MORVEL_RECORD(CC::Unique, "struct variant ColumnConstraint::Unique",
              field<&CC::Unique::name>("name", P::DefaultedNone), field<&CC::Unique::span>("span"))
MORVEL_RECORD(CC::Default, "struct variant ColumnConstraint::Default",
              field<&CC::Default::name>("name", P::DefaultedNone),
              field<&CC::Default::value>("value"), field<&CC::Default::span>("span"))
MORVEL_RECORD(CC::Check, "struct variant ColumnConstraint::Check",
              field<&CC::Check::name>("name", P::DefaultedNone),
              field<&CC::Check::expression>("expression"), field<&CC::Check::span>("span"))
MORVEL_RECORD(CC::References, "struct variant ColumnConstraint::References",
              field<&CC::References::name>("name", P::DefaultedNone),
              field<&CC::References::table>("table"),
              field<&CC::References::columns>("columns", P::Defaulted),
              field<&CC::References::on_delete>("on_delete"),
              field<&CC::References::on_update>("on_update"),
              field<&CC::References::deferrable>("deferrable"),
              field<&CC::References::initially_deferred>("initially_deferred"),
              field<&CC::References::span>("span"))
MORVEL_GENERAL_RECORD(CC::Identity, "struct variant ColumnConstraint::Identity",
                      field<&CC::Identity::name>("name", P::DefaultedNone),
                      field<&CC::Identity::generation>("generation"),
                      field<&CC::Identity::options>("options"), field<&CC::Identity::span>("span"))

using TC = TableConstraint;
// Shares names such as PrimaryKey and Check with ColumnConstraint, but the indexes differ: Check
// is 2 here and 4 there, so an index from one list means nothing in the other. The records here
// carry their own column lists; in a ForeignKey `referenced_columns` is Defaulted while `columns`
// is not.
MORVEL_TAGGED(TableConstraint, "TableConstraint", "PrimaryKey", "Unique", "Check", "ForeignKey")
MORVEL_RECORD(TC::PrimaryKey, "struct variant TableConstraint::PrimaryKey",
              field<&TC::PrimaryKey::name>("name", P::DefaultedNone),
              field<&TC::PrimaryKey::columns>("columns"), field<&TC::PrimaryKey::span>("span"))
MORVEL_RECORD(TC::Unique, "struct variant TableConstraint::Unique",
              field<&TC::Unique::name>("name", P::DefaultedNone),
              field<&TC::Unique::columns>("columns"), field<&TC::Unique::span>("span"))
MORVEL_RECORD(TC::Check, "struct variant TableConstraint::Check",
              field<&TC::Check::name>("name", P::DefaultedNone),
              field<&TC::Check::expression>("expression"), field<&TC::Check::span>("span"))
MORVEL_GENERAL_RECORD(TC::ForeignKey, "struct variant TableConstraint::ForeignKey",
                      field<&TC::ForeignKey::name>("name", P::DefaultedNone),
                      field<&TC::ForeignKey::columns>("columns"),
                      field<&TC::ForeignKey::referenced_table>("referenced_table"),
                      field<&TC::ForeignKey::referenced_columns>("referenced_columns",
                                                                 P::Defaulted),
                      field<&TC::ForeignKey::on_delete>("on_delete"),
                      field<&TC::ForeignKey::on_update>("on_update"),
                      field<&TC::ForeignKey::deferrable>("deferrable"),
                      field<&TC::ForeignKey::initially_deferred>("initially_deferred"),
                      field<&TC::ForeignKey::span>("span"))

using ACA = AlterColumnAction;
// Just SetDataType and SetDefault have records. DropDefault, SetNotNull and DropNotNull carry no
// fields, so the tag says everything about them.
MORVEL_TAGGED(AlterColumnAction, "AlterColumnAction", "SetDataType", "SetDefault", "DropDefault",
              "SetNotNull", "DropNotNull")
MORVEL_GENERAL_RECORD(ACA::SetDataType, "struct variant AlterColumnAction::SetDataType",
                      field<&ACA::SetDataType::data_type>("data_type"))
MORVEL_GENERAL_RECORD(ACA::SetDefault, "struct variant AlterColumnAction::SetDefault",
                      field<&ACA::SetDefault::value>("value"))

using ATA = AlterTableAction;
// AlterColumn nests a second tagged choice under "action". Dropping a column's default is
// therefore read in two steps: AlterColumn gives the column name here, then DropDefault is
// resolved in the AlterColumnAction list.
MORVEL_TAGGED(AlterTableAction, "AlterTableAction", "AddColumn", "DropColumn", "RenameColumn",
              "RenameTable", "AlterColumn")
MORVEL_GENERAL_RECORD(ATA::AddColumn, "struct variant AlterTableAction::AddColumn",
                      field<&ATA::AddColumn::if_not_exists>("if_not_exists"),
                      field<&ATA::AddColumn::column>("column"))
MORVEL_GENERAL_RECORD(ATA::DropColumn, "struct variant AlterTableAction::DropColumn",
                      field<&ATA::DropColumn::if_exists>("if_exists"),
                      field<&ATA::DropColumn::name>("name"))
MORVEL_GENERAL_RECORD(ATA::RenameColumn, "struct variant AlterTableAction::RenameColumn",
                      field<&ATA::RenameColumn::old_name>("old_name"),
                      field<&ATA::RenameColumn::new_name>("new_name"))
MORVEL_GENERAL_RECORD(ATA::RenameTable, "struct variant AlterTableAction::RenameTable",
                      field<&ATA::RenameTable::new_name>("new_name"))
MORVEL_GENERAL_RECORD(ATA::AlterColumn, "struct variant AlterTableAction::AlterColumn",
                      field<&ATA::AlterColumn::name>("name"),
                      field<&ATA::AlterColumn::action>("action"))

MORVEL_RECORD(CreateTable, "struct CreateTable",
              field<&CreateTable::if_not_exists>("if_not_exists"),
              field<&CreateTable::temporary>("temporary", P::Defaulted),
              field<&CreateTable::name>("name"), field<&CreateTable::columns>("columns"),
              field<&CreateTable::constraints>("constraints"),
              field<&CreateTable::with_options>("with_options"), field<&CreateTable::span>("span"))
MORVEL_GENERAL_RECORD(DropTable, "struct DropTable", field<&DropTable::if_exists>("if_exists"),
                      field<&DropTable::name>("name"), field<&DropTable::span>("span"))
MORVEL_GENERAL_RECORD(CreateView, "struct CreateView",
                      field<&CreateView::if_not_exists>("if_not_exists"),
                      field<&CreateView::name>("name"), field<&CreateView::columns>("columns"),
                      field<&CreateView::query>("query"), field<&CreateView::span>("span"))
MORVEL_GENERAL_RECORD(DropView, "struct DropView", field<&DropView::if_exists>("if_exists"),
                      field<&DropView::name>("name"), field<&DropView::span>("span"))
MORVEL_GENERAL_RECORD(AlterTable, "struct AlterTable", field<&AlterTable::if_exists>("if_exists"),
                      field<&AlterTable::name>("name"), field<&AlterTable::action>("action"),
                      field<&AlterTable::span>("span"))
MORVEL_GENERAL_RECORD(Truncate, "struct Truncate", field<&Truncate::name>("name"),
                      field<&Truncate::span>("span"))
// `method` may be nil or left out of a map, but in the array form its element must be there, as
// every optional field's: a short array reports the number of elements present.
MORVEL_GENERAL_RECORD(CreateIndex, "struct CreateIndex",
                      field<&CreateIndex::if_not_exists>("if_not_exists"),
                      field<&CreateIndex::name>("name"), field<&CreateIndex::table>("table"),
                      field<&CreateIndex::column>("column"),
                      field<&CreateIndex::method>("method", P::Optional),
                      field<&CreateIndex::options>("options"), field<&CreateIndex::span>("span"))
MORVEL_GENERAL_RECORD(DropIndex, "struct DropIndex", field<&DropIndex::if_exists>("if_exists"),
                      field<&DropIndex::name>("name"), field<&DropIndex::span>("span"))
MORVEL_GENERAL_RECORD(CreateSequence, "struct CreateSequence",
                      field<&CreateSequence::if_not_exists>("if_not_exists"),
                      field<&CreateSequence::name>("name"),
                      field<&CreateSequence::options>("options"),
                      field<&CreateSequence::span>("span"))
MORVEL_GENERAL_RECORD(AlterSequence, "struct AlterSequence",
                      field<&AlterSequence::if_exists>("if_exists"),
                      field<&AlterSequence::name>("name"),
                      field<&AlterSequence::options>("options"),
                      field<&AlterSequence::span>("span"))
MORVEL_GENERAL_RECORD(DropSequence, "struct DropSequence",
                      field<&DropSequence::if_exists>("if_exists"),
                      field<&DropSequence::name>("name"), field<&DropSequence::span>("span"))

// Continuous aggregates: these records refuse keys that name no field.
namespace {

// The narrower SELECT of a continuous aggregate, converted to a Select once decoded.
struct SelectWire {
  // The query's tag, read as an ordinary text field and compared with "Select" after the whole
  // record is decoded.
  std::string variant;
  Box<WithClause> with;
  bool distinct = false;
  std::vector<SelectItem> projection;
  std::vector<FromItem> from;
  Box<Expr> selection;
  // Plain expressions, where Select holds GroupByItem values. The optional keeps a query without
  // GROUP BY apart from one with an empty list.
  std::optional<std::vector<Expr>> group_by;
  Box<Expr> having;
  std::vector<SetOperation> set_operations;
  std::vector<OrderByExpr> order_by;
  Box<Expr> limit;
  Box<Expr> offset;
  Span span;
};

using SW = SelectWire;
// Thirteen entries, in array order. write_select_wire does not walk this table but writes the same
// entries by hand, taking only their number from here. A new field therefore needs a member in
// SelectWire, an entry here, a move in decode_select_wire and a write at the same position in
// write_select_wire.
constexpr FieldDesc kSelectWireFields[] = {
    field<&SW::variant>("variant"),
    field<&SW::with>("with", P::DefaultedNone),
    field<&SW::distinct>("distinct"),
    field<&SW::projection>("projection"),
    field<&SW::from>("from"),
    field<&SW::selection>("selection", P::Optional),
    field<&SW::group_by>("group_by", P::Optional),
    field<&SW::having>("having", P::Optional),
    field<&SW::set_operations>("set_operations", P::Defaulted),
    field<&SW::order_by>("order_by"),
    field<&SW::limit>("limit", P::Optional),
    field<&SW::offset>("offset", P::Optional),
    field<&SW::span>("span"),
};
// With unknown keys refused, "variant" has to be listed as a field, or the tag itself would make
// the record fail.
constexpr RecordDesc kSelectWire{"struct SelectWire", kSelectWireFields, KeyRule::RejectUnknown};

// Decodes into a local SelectWire and moves the parts over once the record and its tag have both
// been accepted, so a failure leaves `out` as it was. On success the result is the position after
// the record.
Next decode_select_wire(const WireValue& v, Select& out) {
  SelectWire wire;
  auto r = decode_record(v, &wire, kSelectWire);
  if (!r) return r;
  // This runs after the fields are read, so a query of another shape usually fails above, on an
  // unknown or absent key. The check catches a record with the right fields and a different tag:
  // "Values" gives "expected nested query variant `Select`, found `Values`".
  if (wire.variant != "Select") {
    return unexpected(
        AstDecodeError{"expected nested query variant `Select`, found `" + wire.variant + "`"});
  }
  out.with = std::move(wire.with);
  out.distinct = wire.distinct;
  out.projection = std::move(wire.projection);
  out.from = std::move(wire.from);
  out.selection = std::move(wire.selection);
  // An absent list leaves `out.group_by` unset. A present one is set even when empty, and each
  // expression is wrapped in turn: [a, b] becomes two GroupByItem::Expr items in the same order.
  if (wire.group_by) {
    auto& items = out.group_by.emplace();
    items.reserve(wire.group_by->size());
    for (Expr& e : *wire.group_by) items.push_back(GroupByItem{GroupByItem::Expr{std::move(e)}});
  }
  out.having = std::move(wire.having);
  out.set_operations = std::move(wire.set_operations);
  out.order_by = std::move(wire.order_by);
  out.limit = std::move(wire.limit);
  out.offset = std::move(wire.offset);
  out.span = wire.span;
  // `r` still holds the position that decode_record returned; the moves above do not touch the
  // reply.
  return r;
}

// Writes a Select in the wire form (the text form shows it as the Select it is).
void write_select_wire(TreeWriter& w, const Select& s) {
  // Both readable forms end here, so the code below deals with the Map and Array modes alone.
  if (w.text_mode() || w.debug_mode()) return write_value(w, s);
  TreeWriter& out = w;
  // The JSON form has no WITH clause here.
  const bool json = out.json_form();
  // The header goes out before the entries, so this number must equal what is written below: all
  // 13 entries, or 12 in the JSON form, which skips "with".
  const size_t n = std::size(kSelectWireFields) - (json ? 1 : 0);
  if (out.mode() == TreeWriter::Mode::Map) {
    out.map_header(n);
  } else {
    out.array_header(n);
  }
  // Writes keys in Map mode and nothing in Array mode, so one sequence of writes serves both. In
  // an array the position alone identifies a value, which is why the order below must follow
  // kSelectWireFields.
  auto key = [&](std::string_view k) {
    if (out.mode() == TreeWriter::Mode::Map) out.str(k);
  };
  key("variant");
  out.str("Select");
  // This condition must stay the same as the one behind `n`; otherwise the header would announce
  // one entry too many or too few.
  if (!json) {
    key("with");
    write_value(out, s.with);
  }
  key("distinct");
  out.boolean(s.distinct);
  key("projection");
  write_value(out, s.projection);
  key("from");
  write_value(out, s.from);
  key("selection");
  write_value(out, s.selection);
  key("group_by");
  // Nil stands for no GROUP BY, and an empty array for a list that is set but empty.
  // decode_select_wire keeps the same distinction.
  if (!s.group_by) {
    out.nil();
  } else {
    out.array_header(s.group_by->size());
    // The array header has already promised one value per item, so each pass writes exactly one.
    // The wire form has room for plain expressions only, and any other kind of grouping item is
    // written as nil: an expression followed by such an item gives two elements, the second nil.
    for (const GroupByItem& g : *s.group_by) {
      if (const auto* e = std::get_if<GroupByItem::Expr>(&g.value)) {
        write_value(out, e->expr);
      } else {
        // Only the JSON form reports a grouping item it cannot express; the other forms write the
        // nil without an error.
        if (json) out.refuse(continuous_aggregate_grouping_error());
        out.nil();  // not expressible in this form
      }
    }
  }
  key("having");
  write_value(out, s.having);
  key("set_operations");
  write_value(out, s.set_operations);
  key("order_by");
  write_value(out, s.order_by);
  key("limit");
  write_value(out, s.limit);
  key("offset");
  write_value(out, s.offset);
  key("span");
  write_value(out, s.span);
}

// The boxed query of a continuous aggregate (never null once decoded).
Next decode_select_wire_box(const WireValue& v, Box<Select>& out) {
  // The Select is allocated before decoding because decode_select_wire fills an existing object.
  // Any query the box held before is released here, even if decoding then fails.
  out = Box<Select>(new Select());
  auto r = decode_select_wire(v, *out);
  // Drops the still empty Select, so that a failed decode leaves a null box and not a query that
  // looks valid.
  if (!r) out.reset();
  return r;
}
void write_select_wire_box(TreeWriter& w, const Box<Select>& s) {
  // A null box is written as a default Select, which keeps the record's full number of entries.
  // The object is constant and built once, so all calls can share it.
  static const Select kEmpty{};
  write_select_wire(w, s ? *s : kEmpty);
}

using CAO = ContinuousAggregateOption;
// Key and value each have a span of their own besides that of the whole option, so a message can
// point at either part.
constexpr FieldDesc kOptionFields[] = {
    field<&CAO::key>("key"),     field<&CAO::key_span>("key_span"),
    field<&CAO::value>("value"), field<&CAO::value_span>("value_span"),
    field<&CAO::span>("span"),
};
constexpr RecordDesc kOption{"struct ContinuousAggregateOption", kOptionFields,
                             KeyRule::RejectUnknown};

using CCA = CreateContinuousAggregate;
// `query` is the one field with its own decode and write functions. They replace the usual
// handling of a boxed Select, which would not use the narrower SelectWire form. The two must be
// changed together, since one reads what the other writes.
constexpr FieldDesc kAggregateFields[] = {
    field<&CCA::name>("name"),
    field<&CCA::name_span>("name_span"),
    field_with<&CCA::query, &decode_select_wire_box, &write_select_wire_box>("query"),
    field<&CCA::options>("options"),
    field<&CCA::span>("span"),
};
// Refusing unknown keys applies at each level separately: this descriptor covers the statement's
// own keys, while kOption and kSelectWire cover those of the nested records.
constexpr RecordDesc kAggregate{"struct CreateContinuousAggregate", kAggregateFields,
                                KeyRule::RejectUnknown};

}  // namespace

// The pointer only selects the overload by its type and is never read, so a null pointer serves as
// well. The reference stays valid throughout the program, as the descriptor is a namespace
// constant.
const RecordDesc& record_desc(DescTag, const ContinuousAggregateOption*) { return kOption; }
const RecordDesc& record_desc(DescTag, const CreateContinuousAggregate*) { return kAggregate; }
// These functions are written out by hand for the two records whose descriptors refuse unknown
// keys. They sit outside the unnamed namespace so that other source files can link to them.
Next decode_value(const WireValue& v, ContinuousAggregateOption& out) {
  return decode_record(v, &out, kOption);
}
// The path runs from decode_record over kAggregate to decode_select_wire_box for "query", and from
// there to decode_select_wire. An error at any of these steps is returned to the caller.
Next decode_value(const WireValue& v, CreateContinuousAggregate& out) {
  return decode_record(v, &out, kAggregate);
}
// Writing uses the same descriptor as decoding, so names and order cannot drift apart.
void write_value(TreeWriter& w, const ContinuousAggregateOption& v) {
  write_record(w, &v, kOption);
}
// Reaches write_select_wire_box for the query, which in text and debug modes hands over to the
// ordinary Select writer.
void write_value(TreeWriter& w, const CreateContinuousAggregate& v) {
  write_record(w, &v, kAggregate);
}

}  // namespace morvel::sql::ast
