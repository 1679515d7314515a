/*
 * Turns planned aggregate calls, window calls, projections and DML records into diagnostic text by
 * walking each value and feeding a DebugWriter. A struct opens a group with its name, writes its
 * fields in order and closes the group; a variant writes the name of the alternative it holds,
 * with that alternative's contents if it has any. The overloads call one another down the tree, so
 * a windowed sum passes from WindowExpr through WindowFunction and AggregateExpr to
 * AggregateFunction. The writer is the one piece of shared state, so the order of calls is the
 * order of the text. The records are read and never changed.
 */
#include "sql/planner/plan_records.h"

#include <string_view>

#include "common/overload.h"
#include "sql/ast/debug_text.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql {
namespace {

// Indexed by the numeric value of AggregateFunction::Kind, so the names must stand in the enum's
// order: Sum is 1 and finds the second name, BoolOr is 40 and finds the last of 41. The declared
// size rejects a surplus name at compile time, but a missing one would leave an empty name at the
// end, and a kind inserted mid-enum without its name here would shift the names after it.
constexpr std::string_view kAggregateNames[AggregateFunction::kKindCount] = {"Count",
                                                                             "Sum",
                                                                             "Total",
                                                                             "Avg",
                                                                             "Min",
                                                                             "Max",
                                                                             "GroupConcat",
                                                                             "StringAgg",
                                                                             "ArrayAgg",
                                                                             "JsonGroupArray",
                                                                             "JsonGroupObject",
                                                                             "JsonbAgg",
                                                                             "JsonbObjectAgg",
                                                                             "PercentileDisc",
                                                                             "PercentileCont",
                                                                             "QuantileCont",
                                                                             "Variance",
                                                                             "Stddev",
                                                                             "Covariance",
                                                                             "Corr",
                                                                             "Median",
                                                                             "Mode",
                                                                             "RegrCount",
                                                                             "RegrAvgX",
                                                                             "RegrAvgY",
                                                                             "RegrSxx",
                                                                             "RegrSyy",
                                                                             "RegrSxy",
                                                                             "RegrSlope",
                                                                             "RegrIntercept",
                                                                             "RegrR2",
                                                                             "AnyValue",
                                                                             "First",
                                                                             "Last",
                                                                             "ArgMin",
                                                                             "ArgMax",
                                                                             "BitAnd",
                                                                             "BitOr",
                                                                             "BitXor",
                                                                             "BoolAnd",
                                                                             "BoolOr"};

// Indexed by TableFunctionKind in the same way: GenerateSeries is 2 and finds the third name. The
// size comes from the list itself, so a new kind needs its name added here at the same position.
constexpr std::string_view kTableFunctionNames[] = {
    "Unnest", "UnnestWithOrdinality", "GenerateSeries", "JsonEach", "JsonTree", "FtsSearch"};

// Writes an expression that may be absent. The null test is passed as a flag beside the callback,
// which dereferences the box and so must run only when the flag is true.
void write_optional_expr(DebugWriter& w, const TypedExprBox& e) {
  w.optional(static_cast<bool>(e), [&] { write_debug(w, *e); });
}

// Name(value) for a variant with one value.
template <class T>
void write_one_value(DebugWriter& w, std::string_view name, const T& value) {
  // The inner call is resolved for each T, so the value is written by its own overload: Ntile
  // passes a typed expression, All a list of strings, Lag an OffsetWindowFunction.
  w.one_value(name, [&] { write_debug(w, value); });
}

}  // namespace

// Needed because the copy and move constructors declared in the class suppress the implicit
// default one. A fresh record takes its member initializers: kind Count, distinct false.
AggregateExpr::AggregateExpr() = default;
MORVEL_DEFINE_COPY_AND_MOVE(AggregateExpr);

void write_debug(DebugWriter& w, const AggregateFunction& v) {
  using K = AggregateFunction::Kind;
  const std::string_view name = kAggregateNames[static_cast<size_t>(v.kind)];
  DebugWriter::Group g = w.record(name);
  switch (v.kind) {
    case K::GroupConcat:
    case K::StringAgg:
      w.field(g, "separator");
      w.optional(v.separator.has_value(), [&] { w.text(*v.separator); });
      break;
    case K::PercentileDisc:
    case K::PercentileCont:
    case K::QuantileCont:
      w.field(g, "fraction");
      w.f64(v.fraction);
      break;
    case K::Variance:
    case K::Stddev:
    case K::Covariance:
      w.field(g, "sample");
      w.boolean(v.sample);
      break;
    default:
      break;  // a unit variant: the name alone
  }
  // Each break leaves just the switch, so all kinds reach this close, including those that wrote
  // no field.
  w.close(g);
}

void write_debug(DebugWriter& w, const AggregateExpr& v) {
  // The group handle ties fields to their record. Nested writers open and close groups of their
  // own before the next field is written with this one.
  DebugWriter::Group g = w.record("AggregateExpr");
  w.field(g, "function");
  write_debug(w, v.function);
  w.field(g, "arg");
  write_optional_expr(w, v.arg);
  w.field(g, "extra_args");
  write_debug(w, v.extra_args);
  w.field(g, "distinct");
  w.boolean(v.distinct);
  w.field(g, "result_type");
  write_debug(w, v.result_type);
  w.field(g, "filter");
  write_optional_expr(w, v.filter);
  w.field(g, "order_by");
  write_debug(w, v.order_by);
  w.close(g);
}

void write_debug(DebugWriter& w, const OffsetWindowFunction& v) {
  DebugWriter::Group g = w.record("OffsetWindowFunction");
  w.field(g, "value");
  write_debug(w, v.value);
  w.field(g, "offset");
  write_optional_expr(w, v.offset);
  // The label differs from the member's name because `default` is a C++ keyword.
  w.field(g, "default");
  write_optional_expr(w, v.default_value);
  w.close(g);
}

void write_debug(DebugWriter& w, const ValueWindowFunction& v) {
  using V = ValueWindowFunction;
  // std::visit needs a handler for each alternative, so adding one to the variant without a lambda
  // here fails to compile, unlike a new aggregate kind.
  std::visit(Overload{
                 [&](const V::FirstValue& f) { write_one_value(w, "FirstValue", f.value); },
                 [&](const V::LastValue& f) { write_one_value(w, "LastValue", f.value); },
                 [&](const V::NthValue& f) {
                   // Two expressions need labels to tell them apart, so this alternative is
                   // written as a record and not as a name around one value.
                   DebugWriter::Group g = w.record("NthValue");
                   w.field(g, "value");
                   write_debug(w, f.value);
                   w.field(g, "nth");
                   write_debug(w, f.nth);
                   w.close(g);
                 },
             },
             v.value);
}

// Ranking functions have no arguments and are written as bare names. Lag and Lead hold the same
// payload type, so the name written here is all that distinguishes their texts.
void write_debug(DebugWriter& w, const WindowFunction& v) {
  using F = WindowFunction;
  std::visit(Overload{
                 [&](const F::RowNumber&) { w.name("RowNumber"); },
                 [&](const F::Rank&) { w.name("Rank"); },
                 [&](const F::DenseRank&) { w.name("DenseRank"); },
                 [&](const F::PercentRank&) { w.name("PercentRank"); },
                 [&](const F::CumeDist&) { w.name("CumeDist"); },
                 [&](const F::Ntile& f) { write_one_value(w, "Ntile", f.buckets); },
                 [&](const F::Aggregate& f) { write_one_value(w, "Aggregate", f.aggregate); },
                 [&](const F::Value& f) { write_one_value(w, "Value", f.function); },
                 [&](const F::Lag& f) { write_one_value(w, "Lag", f.function); },
                 [&](const F::Lead& f) { write_one_value(w, "Lead", f.function); },
             },
             v.value);
}

void write_debug(DebugWriter& w, const WindowExpr& v) {
  DebugWriter::Group g = w.record("WindowExpr");
  w.field(g, "function");
  write_debug(w, v.function);
  w.field(g, "partition_by");
  write_debug(w, v.partition_by);
  // This is the window's own ordering. A windowed aggregate can also carry an order_by inside its
  // call, which has already been written under the function field.
  w.field(g, "order_by");
  write_debug(w, v.order_by);
  w.field(g, "frame");
  w.optional(v.frame.has_value(), [&] { ast::write_debug(w, *v.frame); });
  w.field(g, "result_type");
  write_debug(w, v.result_type);
  w.close(g);
}

// A scoped enum does not convert to an index by itself, hence the cast. There is no range check:
// the value must be one of the six enumerators.
void write_debug(DebugWriter& w, TableFunctionKind v) {
  w.name(kTableFunctionNames[static_cast<size_t>(v)]);
}

// The column's name and index are written as stored, without checking that they refer to the same
// column.
void write_debug(DebugWriter& w, const TypedAssignment& v) {
  DebugWriter::Group g = w.record("TypedAssignment");
  w.field(g, "column");
  w.text(v.column);
  w.field(g, "column_index");
  w.unsigned_int(v.column_index);
  w.field(g, "value");
  write_debug(w, v.value);
  w.close(g);
}

void write_debug(DebugWriter& w, const ProjectedColumn& v) {
  DebugWriter::Group g = w.record("ProjectedColumn");
  w.field(g, "expr");
  write_debug(w, v.expr);
  w.field(g, "alias");
  write_debug(w, v.alias);
  w.close(g);
}

void write_debug(DebugWriter& w, const Projection& v) {
  // The element types differ: All lists plain column names, while Columns lists ProjectedColumn
  // records, each with its expression and alias.
  std::visit(Overload{
                 [&](const Projection::All& a) { write_one_value(w, "All", a.columns); },
                 [&](const Projection::Columns& c) { write_one_value(w, "Columns", c.columns); },
             },
             v.value);
}

// Both bounds are written even when they hold their defaults of 1000 and 100000.
void write_debug(DebugWriter& w, const RecursiveCteLimits& v) {
  DebugWriter::Group g = w.record("RecursiveCteLimits");
  w.field(g, "max_iterations");
  w.unsigned_int(v.max_iterations);
  w.field(g, "max_rows");
  w.unsigned_int(v.max_rows);
  w.close(g);
}

void write_debug(DebugWriter& w, const JoinedDmlSource& v) {
  DebugWriter::Group g = w.record("JoinedDmlSource");
  w.field(g, "table");
  w.text(v.table);
  w.field(g, "condition");
  write_optional_expr(w, v.condition);
  w.close(g);
}

// A missing WHERE appears as an absent selection within DoUpdate, so the field itself is written
// either way.
void write_debug(DebugWriter& w, const OnConflictActionPlan& v) {
  using A = OnConflictActionPlan;
  std::visit(Overload{
                 [&](const A::DoNothing&) { w.name("DoNothing"); },
                 [&](const A::DoUpdate& u) {
                   DebugWriter::Group g = w.record("DoUpdate");
                   w.field(g, "assignments");
                   write_debug(w, u.assignments);
                   w.field(g, "selection");
                   write_optional_expr(w, u.selection);
                   w.close(g);
                 },
             },
             v.value);
}

// The conflict target and the constraint name are both written, whichever of them was given,
// followed by the nested action.
void write_debug(DebugWriter& w, const OnConflictPlan& v) {
  DebugWriter::Group g = w.record("OnConflictPlan");
  w.field(g, "columns");
  write_debug(w, v.columns);
  w.field(g, "constraint");
  write_debug(w, v.constraint);
  w.field(g, "action");
  write_debug(w, v.action);
  w.close(g);
}

void write_debug(DebugWriter& w, const MergeActionPlan& v) {
  using A = MergeActionPlan;
  std::visit(Overload{
                 [&](const A::Update& u) {
                   // Update has a single member, yet it is written as a record so that the
                   // assignments keep their label, as they do in DoUpdate.
                   DebugWriter::Group g = w.record("Update");
                   w.field(g, "assignments");
                   write_debug(w, u.assignments);
                   w.close(g);
                 },
                 [&](const A::Insert& i) {
                   // Columns and values are written as two separate lists, not as pairs, and their
                   // lengths are not compared here.
                   DebugWriter::Group g = w.record("Insert");
                   w.field(g, "columns");
                   write_debug(w, i.columns);
                   w.field(g, "values");
                   write_debug(w, i.values);
                   w.close(g);
                 },
                 [&](const A::DoNothing&) { w.name("DoNothing"); },
             },
             v.value);
}

void write_debug(DebugWriter& w, const MergeClausePlan& v) {
  DebugWriter::Group g = w.record("MergeClausePlan");
  // Written for both kinds of clause: false stands for WHEN NOT MATCHED.
  w.field(g, "matched");
  w.boolean(v.matched);
  w.field(g, "condition");
  write_optional_expr(w, v.condition);
  w.field(g, "action");
  write_debug(w, v.action);
  w.close(g);
}

}  // namespace morvel::sql
