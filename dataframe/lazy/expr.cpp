// Diagnostic text, column collection and builders of FrameExpr. The text is behaviour: it names
// unnamed output columns and goes into cache keys, so every separator is fixed.
#include "dataframe/lazy/expr.h"

#include <arrow/scalar.h>
#include <arrow/type.h>

#include "common/debug_writer.h"
#include "common/overload.h"

namespace morvel::dataframe {

// Pairs with MORVEL_DECLARE_COPY_AND_MOVE in the class. A FrameExpr holds further FrameExprs
// through Box and std::vector, so copying one copies its whole subtree.
MORVEL_DEFINE_COPY_AND_MOVE(FrameExpr);

// The type given here and the scalar built by literal_arrow_scalar must agree for each kind,
// because callers may use one to type a column and the other to fill it. A new Kind needs a case
// in both.
std::shared_ptr<arrow::DataType> literal_arrow_type(const FrameLiteral& literal) {
  using K = FrameLiteral::Kind;
  switch (literal.kind) {
    case K::Null:
      return arrow::null();
    case K::Boolean:
      return arrow::boolean();
    case K::Int64:
      return arrow::int64();
    case K::Float64:
      return arrow::float64();
    case K::Utf8:
      return arrow::utf8();
  }
  // Reached only when kind holds a value outside the enumerators. Such a literal is typed as null,
  // and literal_arrow_scalar falls back the same way.
  return arrow::null();
}

std::shared_ptr<arrow::Scalar> literal_arrow_scalar(const FrameLiteral& literal) {
  using K = FrameLiteral::Kind;
  // Only the member that belongs to the kind is read. The others keep their defaults, so a Float64
  // literal of 2.5 still has int64 == 0, and that zero must not be taken for its value.
  switch (literal.kind) {
    case K::Null:
      return std::make_shared<arrow::NullScalar>();
    case K::Boolean:
      return std::make_shared<arrow::BooleanScalar>(literal.boolean);
    case K::Int64:
      return std::make_shared<arrow::Int64Scalar>(literal.int64);
    case K::Float64:
      return std::make_shared<arrow::DoubleScalar>(literal.float64);
    case K::Utf8:
      return std::make_shared<arrow::StringScalar>(literal.utf8);
  }
  return std::make_shared<arrow::NullScalar>();
}

namespace {

using G = DebugWriter::Group;

// The kind's name wraps the value, which keeps an integer and a float literal of the same number
// apart in the text: Int64(1) is never written as Float64.
void write_literal(DebugWriter& w, const FrameLiteral& v) {
  using K = FrameLiteral::Kind;
  switch (v.kind) {
    case K::Null:
      return w.name("Null");
    case K::Boolean:
      return w.one_value("Boolean", [&] { w.boolean(v.boolean); });
    case K::Int64:
      return w.one_value("Int64", [&] { w.signed_int(v.int64); });
    case K::Float64:
      return w.one_value("Float64", [&] { w.f64(v.float64); });
    case K::Utf8:
      return w.one_value("Utf8", [&] { w.text(v.utf8); });
  }
}

// The replacement text is written for Replace only, as it has no meaning for the other kinds. The
// result also goes into the cache key of a ConcatStr, so two behaviours that act differently must
// give different texts.
void write_behavior(DebugWriter& w, const NullBehavior& b) {
  switch (b.kind) {
    case NullBehavior::Kind::Propagate:
      return w.name("Propagate");
    case NullBehavior::Kind::Ignore:
      return w.name("Ignore");
    case NullBehavior::Kind::Replace:
      return w.one_value("Replace", [&] { w.text(b.replacement); });
  }
}

// Every parameter of a function has to appear here. The cache key of a Function node is built from
// this text, so leaving out a pattern or a capture group would give two different calls one key,
// and they would then count as the same subexpression.
void write_string_fn(DebugWriter& w, const FrameStringFunction& f) {
  using S = FrameStringFunction;
  std::visit(Overload{
                 [&](const S::ToLowercase&) { w.name("ToLowercase"); },
                 [&](const S::ToUppercase&) { w.name("ToUppercase"); },
                 [&](const S::Contains& c) {
                   G g = w.record("Contains");
                   w.field(g, "pattern");
                   w.text(c.pattern);
                   w.close(g);
                 },
                 [&](const S::Replace& c) {
                   G g = w.record("Replace");
                   w.field(g, "pattern");
                   w.text(c.pattern);
                   w.field(g, "replacement");
                   w.text(c.replacement);
                   w.close(g);
                 },
                 [&](const S::StripChars& c) {
                   G g = w.record("StripChars");
                   w.field(g, "chars");
                   // chars is an optional, so it goes through write_debug rather than the plain
                   // text call used for the other strings.
                   write_debug(w, c.chars);
                   w.close(g);
                 },
                 [&](const S::Split& c) {
                   G g = w.record("Split");
                   w.field(g, "separator");
                   w.text(c.separator);
                   w.close(g);
                 },
                 [&](const S::LenChars&) { w.name("LenChars"); },
                 [&](const S::Extract& c) {
                   G g = w.record("Extract");
                   w.field(g, "pattern");
                   w.text(c.pattern);
                   w.field(g, "capture_group");
                   w.unsigned_int(c.capture_group);
                   w.close(g);
                 },
             },
             f.fn);
}

// The offsets are written in the order from, to. Both are named, so converting from A to B and
// from B to A give different texts and different cache keys.
void write_datetime_fn(DebugWriter& w, const FrameDatetimeFunction& f) {
  using D = FrameDatetimeFunction;
  std::visit(Overload{
                 [&](const D::Year&) { w.name("Year"); },
                 [&](const D::Month&) { w.name("Month"); },
                 [&](const D::Day&) { w.name("Day"); },
                 [&](const D::Weekday&) { w.name("Weekday"); },
                 [&](const D::ToString&) { w.name("ToString"); },
                 [&](const D::ConvertTimeZone& c) {
                   G g = w.record("ConvertTimeZone");
                   w.field(g, "from_offset");
                   w.text(c.from_offset);
                   w.field(g, "to_offset");
                   w.text(c.to_offset);
                   w.close(g);
                 },
             },
             f.fn);
}

void write_list_fn(DebugWriter& w, const FrameListFunction& f) {
  using L = FrameListFunction;
  std::visit(Overload{
                 [&](const L::Len&) { w.name("Len"); },
                 [&](const L::Contains& c) {
                   G g = w.record("Contains");
                   w.field(g, "value");
                   w.text(c.value);
                   w.close(g);
                 },
                 [&](const L::Join& c) {
                   G g = w.record("Join");
                   w.field(g, "separator");
                   w.text(c.separator);
                   w.field(g, "null_value");
                   // null_value is optional like the chars of StripChars and is written the same
                   // way.
                   write_debug(w, c.null_value);
                   w.close(g);
                 },
             },
             f.fn);
}

// Wraps the function in its family's name, because the families reuse names: a string search gives
// String(Contains { pattern: "x" }) and a list search gives List(Contains { value: "x" }).
void write_function(DebugWriter& w, const FrameFunction& f) {
  std::visit(
      Overload{
          [&](const FrameStringFunction& s) {
            w.one_value("String", [&] { write_string_fn(w, s); });
          },
          [&](const FrameDatetimeFunction& d) {
            w.one_value("Datetime", [&] { write_datetime_fn(w, d); });
          },
          [&](const FrameListFunction& l) { w.one_value("List", [&] { write_list_fn(w, l); }); },
      },
      f);
}

// Walks the tree depth first and writes every node into the same writer, so a child's text lands
// in the middle of its parent's. Unlike a cache key, the text keeps aliases and needs no schema,
// so there is a text for every tree, with aggregations and wildcards included.
void write_expr(DebugWriter& w, const FrameExpr& e) {
  using E = FrameExpr;
  std::visit(
      Overload{
          [&](const E::Column& c) { w.one_value("Column", [&] { w.text(c.name); }); },
          [&](const E::Literal& l) { w.one_value("Literal", [&] { write_literal(w, l.value); }); },
          [&](const E::BinaryOp& b) {
            // Fields are written in the order left, op, right. Operand order therefore shows in
            // the text, and a - b differs from b - a.
            G g = w.record("BinaryOp");
            w.field(g, "left");
            write_expr(w, *b.left);
            w.field(g, "op");
            w.name(dataframe::to_string(b.op));
            w.field(g, "right");
            write_expr(w, *b.right);
            w.close(g);
          },
          [&](const E::UnaryOp& u) {
            G g = w.record("UnaryOp");
            w.field(g, "op");
            w.name(dataframe::to_string(u.op));
            w.field(g, "expr");
            write_expr(w, *u.expr);
            w.close(g);
          },
          [&](const E::Agg& a) {
            G g = w.record("Agg");
            w.field(g, "func");
            w.name(dataframe::to_string(a.func));
            w.field(g, "expr");
            write_expr(w, *a.expr);
            w.close(g);
          },
          [&](const E::Function& f) {
            G g = w.record("Function");
            w.field(g, "input");
            write_expr(w, *f.input);
            w.field(g, "function");
            write_function(w, f.function);
            w.close(g);
          },
          [&](const E::ConcatStr& c) {
            G g = w.record("ConcatStr");
            w.field(g, "inputs");
            // The list is a group of its own inside the record. It must be closed before the
            // record's next field is written, and each element is announced with item before its
            // text. No inputs leave an empty list.
            G l = w.list();
            for (const FrameExpr& in : c.inputs) {
              w.item(l);
              write_expr(w, in);
            }
            w.close(l);
            w.field(g, "separator");
            w.text(c.separator);
            w.field(g, "null_behavior");
            write_behavior(w, c.null_behavior);
            w.close(g);
          },
          [&](const E::Alias& a) {
            // The alias name is written after the expression it names, so alias(col("a"), "b")
            // reads Alias { expr: Column("a"), name: "b" }.
            G g = w.record("Alias");
            w.field(g, "expr");
            write_expr(w, *a.expr);
            w.field(g, "name");
            w.text(a.name);
            w.close(g);
          },
          [&](const E::Wildcard&) { w.name("Wildcard"); },
      },
      e.node);
}

template <class F>
std::string written(F&& write) {
  // The writer works on this string and lives in the inner scope, so it is destroyed before the
  // finished text is returned.
  std::string out;
  {
    DebugWriter w(out);
    write(w);
  }
  return out;
}

}  // namespace

std::string_view to_string(FrameBinaryOperator op) {
  // Indexed by the operator's fixed code, so the order must follow the enum: Eq is 4 and kNames[4]
  // is "Eq". A new operator needs its name at the matching place, since the lookup has no bounds
  // check. The names also end up in cache keys.
  static constexpr std::string_view kNames[] = {"Add", "Sub", "Mul", "Div", "Eq",  "Neq",
                                                "Gt",  "Lt",  "Ge",  "Le",  "And", "Or"};
  return kNames[static_cast<uint8_t>(op)];
}

// The argument is ignored because Not is the only unary operator. A second one would need a real
// lookup here, or both would share text and cache keys.
std::string_view to_string(FrameUnaryOperator) { return "Not"; }

std::string_view to_string(FrameAggFunc func) {
  // Same rule as for the binary operators: the position is the enum value, so Count (2) finds the
  // third entry.
  static constexpr std::string_view kNames[] = {"Sum", "Mean", "Count", "Min", "Max"};
  return kNames[static_cast<uint8_t>(func)];
}

std::string to_string(const FrameLiteral& literal) {
  return written([&](DebugWriter& w) { write_literal(w, literal); });
}
std::string to_string(const FrameFunction& function) {
  return written([&](DebugWriter& w) { write_function(w, function); });
}
std::string to_string(const NullBehavior& behavior) {
  return written([&](DebugWriter& w) { write_behavior(w, behavior); });
}
std::string FrameExpr::to_string() const {
  return written([&](DebugWriter& w) { write_expr(w, *this); });
}

// Only adds to `out`, so one set can gather the columns of several expressions. An alias
// contributes the columns below it and not its own name: alias(a + b, "c") adds a and b. A
// wildcard adds nothing, so an empty result does not prove that no columns are read; a caller that
// cares must look for Wildcard itself, as push_down_projections does for a selection.
void FrameExpr::collect_columns(std::unordered_set<std::string>& out) const {
  std::visit(Overload{
                 [&](const Column& c) { out.insert(c.name); },
                 [&](const Literal&) {},
                 [&](const BinaryOp& b) {
                   b.left->collect_columns(out);
                   b.right->collect_columns(out);
                 },
                 [&](const UnaryOp& u) { u.expr->collect_columns(out); },
                 [&](const Agg& a) { a.expr->collect_columns(out); },
                 [&](const Function& f) { f.input->collect_columns(out); },
                 [&](const ConcatStr& c) {
                   for (const FrameExpr& in : c.inputs) in.collect_columns(out);
                 },
                 [&](const Alias& a) { a.expr->collect_columns(out); },
                 [&](const Wildcard&) {},
             },
             node);
}

FrameExpr col(std::string name) { return {FrameExpr::Column{std::move(name)}}; }
FrameExpr lit(FrameLiteral value) { return {FrameExpr::Literal{std::move(value)}}; }
// The builders take their operands by value and move them into freshly allocated boxes. Passing an
// lvalue copies its whole subtree, so std::move is worth using on large expressions. Neither types
// nor column names are checked here.
FrameExpr binary(FrameExpr left, FrameBinaryOperator op, FrameExpr right) {
  return {FrameExpr::BinaryOp{std::move(left), op, std::move(right)}};
}
FrameExpr alias(FrameExpr expr, std::string name) {
  return {FrameExpr::Alias{std::move(expr), std::move(name)}};
}
FrameExpr not_(FrameExpr expr) {
  return {FrameExpr::UnaryOp{FrameUnaryOperator::Not, std::move(expr)}};
}
// The inputs stay in the order given, which shows in both the text and the cache key.
FrameExpr concat_str(std::vector<FrameExpr> inputs, std::string separator,
                     NullBehavior null_behavior) {
  return {FrameExpr::ConcatStr{std::move(inputs), std::move(separator), std::move(null_behavior)}};
}
FrameExpr FrameExpr::eq(FrameExpr left, FrameExpr right) {
  return binary(std::move(left), FrameBinaryOperator::Eq, std::move(right));
}
// Always makes one new And node and flattens nothing. The optimizer's build_and is the one that
// splits and regroups conjunctions.
FrameExpr FrameExpr::and_(FrameExpr left, FrameExpr right) {
  return binary(std::move(left), FrameBinaryOperator::And, std::move(right));
}

}  // namespace morvel::dataframe
