/*
 * Turns resolved types and typed expressions into debug text by mutual recursion over overloads
 * that share one DebugWriter. The TypedExpr overload writes a node's kind, type and span; the kind
 * overload visits the variant and comes back to TypedExpr for child expressions. TypedFields keeps
 * a record's group open while its fields are chained, and close() ends it. The string functions at
 * the end start this walk, either at the whole expression or at its kind. Labels and field order
 * feed the keys as well as the diagnostics, so changing one changes both.
 */
#include "sql/typed/typed_expr_text.h"

#include <string_view>

#include "common/overload.h"
#include "sql/ast/debug_text.h"

namespace morvel::sql {
namespace {

// Writes `e` as an optional value: None for an absent child, Some(TypedExpr { ... }).
void write_optional_typed(DebugWriter& w, const TypedExprBox& e) {
  // The box is dereferenced inside the callback, not before the call: an absent child must reach
  // optional() as false without being touched.
  w.optional(static_cast<bool>(e), [&] { write_debug(w, *e); });
}

// Both plan() and ScalarSubquery come through here, so a plan is written alike in either place.
void write_subquery_plan(DebugWriter& w, const LogicalPlanBox& p) { write_debug(w, p); }

// Field writers for the records below.
struct TypedFields {
  DebugWriter& w;
  // Left accessible so that callers can add a field that has no helper, such as "frame" or "over",
  // to the same open record.
  DebugWriter::Group g;

  // Opens the record at once. No destructor closes it, so every use has to end in close().
  TypedFields(DebugWriter& writer, std::string_view name) : w(writer), g(writer.record(name)) {}
  // Writes a present child bare, as TypedExpr { ... }, where optional() would wrap it in
  // Some(...). An absent box becomes None instead of being dereferenced.
  TypedFields& expr(std::string_view name, const TypedExprBox& e) {
    w.field(g, name);
    if (e) {
      write_debug(w, *e);
    } else {
      w.none();
    }
    return *this;
  }
  TypedFields& optional(std::string_view name, const TypedExprBox& e) {
    w.field(g, name);
    write_optional_typed(w, e);
    return *this;
  }
  TypedFields& flag(std::string_view name, bool v) {
    w.field(g, name);
    w.boolean(v);
    return *this;
  }
  // The write_debug call depends on T, so overloads in the namespaces of T and DebugWriter are
  // also found when the template is instantiated. A field of a new type needs such an overload.
  template <class T>
  TypedFields& value(std::string_view name, const T& v) {
    w.field(g, name);
    write_debug(w, v);
    return *this;
  }
  template <class T>
  TypedFields& list(std::string_view name, const std::vector<T>& v) {
    w.field(g, name);
    write_debug(w, v);
    return *this;
  }
  TypedFields& plan(std::string_view name, const LogicalPlanBox& p) {
    w.field(g, name);
    write_subquery_plan(w, p);
    return *this;
  }
  // Returns void, which ends a chain. A named TypedFields must get its hand-written fields before
  // this call.
  void close() { w.close(g); }
};

}  // namespace

// The cast carries over the number, not the name, so both enums must give a metric the same value.
// Reordering one alone would print another metric's name.
void write_debug(DebugWriter& w, VectorMetric m) {
  w.name(ast::debug_name(static_cast<ast::VectorMetric>(m)));
}

// Payloads are dereferenced unchecked, so a case may use just the accessor of its own kind.
// Element, key, value and field types recurse: an array of decimals gives "Array(Decimal {
// precision: 10, scale: 2 })".
void write_debug(DebugWriter& w, const ResolvedType& t) {
  using K = ResolvedType::Kind;
  switch (t.kind()) {
    case K::Decimal: {
      DebugWriter::Group g = w.record("Decimal");
      w.field(g, "precision");
      w.unsigned_int(t.decimal_payload()->precision);
      w.field(g, "scale");
      w.unsigned_int(t.decimal_payload()->scale);
      w.close(g);
      return;
    }
    case K::Array:
      return w.one_value("Array", [&] { write_debug(w, *t.array_payload()->element); });
    case K::Map: {
      DebugWriter::Group g = w.record("Map");
      w.field(g, "key");
      write_debug(w, *t.map_payload()->key);
      w.field(g, "value");
      write_debug(w, *t.map_payload()->value);
      w.close(g);
      return;
    }
    case K::Struct:
      return w.one_value("Struct", [&] {
        DebugWriter::Group fields = w.list();
        // Stored order is kept, so structs whose differently named fields are swapped get
        // different text.
        for (const auto& f : t.struct_payload()->fields) {
          w.item(fields);
          write_debug_pair(w, f.name, f.type);
        }
        w.close(fields);
      });
    case K::Vector: {
      DebugWriter::Group g = w.record("Vector");
      w.field(g, "dimension");
      w.unsigned_int(t.vector_payload()->dimension);
      w.field(g, "metric");
      write_debug(w, t.vector_payload()->metric);
      w.close(g);
      return;
    }
    // A new kind without its own case lands here and shows no more than type_name() returns, so
    // parameters that must tell types apart need a case above.
    default:
      w.name(t.type_name());
  }
}

// Child expressions pass through here even when a key is built, so their resolved types count
// towards the key although the root's type does not.
void write_debug(DebugWriter& w, const TypedExpr& e) {
  DebugWriter::Group g = w.record("TypedExpr");
  w.field(g, "kind");
  write_debug(w, e.kind);
  w.field(g, "resolved_type");
  write_debug(w, e.resolved_type);
  w.field(g, "span");
  ast::write_debug(w, e.span);
  w.close(g);
}

void write_debug(DebugWriter& w, const TypedCaseWhen& c) {
  TypedFields(w, "TypedCaseWhen").value("when", c.when).value("then", c.then).close();
}

// Both flags are written whatever their value, so sorts differing just in direction or null
// placement stay distinct.
void write_debug(DebugWriter& w, const SortExpr& s) {
  TypedFields(w, "SortExpr")
      .value("expr", s.expr)
      .flag("asc", s.asc)
      .flag("nulls_first", s.nulls_first)
      .close();
}

void write_debug(DebugWriter& w, const TypedWindowSpec& s) {
  TypedFields f(w, "TypedWindowSpec");
  f.list("partition_by", s.partition_by).list("order_by", s.order_by);
  // The frame reports presence through has_value() and is not an expression box, so it is written
  // by hand, before close().
  w.field(f.g, "frame");
  w.optional(s.frame.has_value(), [&] { ast::write_debug(w, *s.frame); });
  f.close();
}

void write_debug(DebugWriter& w, const TypedExprKind& k) {
  using T = TypedExprKind;
  // There is no catch-all lambda, so a new variant alternative does not compile until it is given
  // its text here.
  std::visit(
      Overload{
          [&](const T::Literal& n) {
            w.one_value("Literal", [&] { ast::write_debug(w, n.literal); });
          },
          [&](const T::ColumnRef& n) {
            // The index stands beside the names, so equally named columns at different positions
            // do not share a key.
            TypedFields(w, "ColumnRef")
                .value("table", n.table)
                .value("column", n.column)
                .value("column_index", n.column_index)
                .close();
          },
          [&](const T::BinaryOp& n) {
            TypedFields(w, "BinaryOp")
                .expr("left", n.left)
                .value("op", n.op)
                .expr("right", n.right)
                .close();
          },
          [&](const T::UnaryOp& n) {
            TypedFields(w, "UnaryOp").value("op", n.op).expr("operand", n.operand).close();
          },
          [&](const T::Case& n) {
            TypedFields(w, "Case")
                .optional("operand", n.operand)
                .list("branches", n.branches)
                .optional("else_expr", n.else_expr)
                .close();
          },
          [&](const T::FunctionCall& n) {
            // COUNT(x) and COUNT(DISTINCT x) differ here in the distinct flag alone; dropping it
            // would merge their aggregate keys.
            TypedFields f(w, "FunctionCall");
            f.value("name", n.name)
                .list("args", n.args)
                .flag("distinct", n.distinct)
                .flag("star", n.star)
                .optional("filter", n.filter)
                .list("order_by", n.order_by);
            w.field(f.g, "over");
            w.optional(n.over.has_value(), [&] { write_debug(w, *n.over); });
            f.close();
          },
          [&](const T::Cast& n) {
            // The full target type is written, so casts of one operand to DECIMAL(10,2) and
            // DECIMAL(10,4) differ in "scale" and get different keys.
            TypedFields(w, "Cast").expr("expr", n.expr).value("target_type", n.target_type).close();
          },
          [&](const T::TryCast& n) {
            TypedFields(w, "TryCast")
                .expr("expr", n.expr)
                .value("target_type", n.target_type)
                .close();
          },
          [&](const T::Between& n) {
            TypedFields(w, "Between")
                .expr("expr", n.expr)
                .expr("low", n.low)
                .expr("high", n.high)
                .flag("negated", n.negated)
                .close();
          },
          [&](const T::Like& n) {
            TypedFields(w, "Like")
                .expr("expr", n.expr)
                .expr("pattern", n.pattern)
                .optional("escape", n.escape)
                .flag("negated", n.negated)
                .value("kind", n.kind)
                .close();
          },
          [&](const T::InList& n) {
            TypedFields(w, "InList")
                .expr("expr", n.expr)
                .list("list", n.list)
                .flag("negated", n.negated)
                .close();
          },
          [&](const T::IsNull& n) {
            TypedFields(w, "IsNull").expr("expr", n.expr).flag("negated", n.negated).close();
          },
          [&](const T::VectorLiteral& n) {
            w.one_value("VectorLiteral", [&] { write_debug(w, n.values); });
          },
          [&](const T::ScalarSubquery& n) {
            w.one_value("ScalarSubquery", [&] { write_subquery_plan(w, n.subquery); });
          },
          [&](const T::InSubquery& n) {
            TypedFields(w, "InSubquery")
                .expr("expr", n.expr)
                .plan("subquery", n.subquery)
                .flag("negated", n.negated)
                .close();
          },
          [&](const T::Exists& n) {
            TypedFields(w, "Exists")
                .plan("subquery", n.subquery)
                .flag("negated", n.negated)
                .close();
          },
          [&](const T::Quantified& n) {
            TypedFields(w, "Quantified")
                .expr("expr", n.expr)
                .value("op", n.op)
                .value("quantifier", n.quantifier)
                .plan("subquery", n.subquery)
                .close();
          },
      },
      k.value);
}

std::string resolved_type_debug_text(const ResolvedType& t) { return debug_text(t); }

std::string typed_expr_debug_text(const TypedExpr& e) { return debug_text(e); }

std::string typed_expr_kind_debug_text(const TypedExpr& e) { return debug_text(e.kind); }

std::string typed_expr_key(const TypedExpr& e) {
  // Starting at e.kind leaves out the root's span, and the final true blanks the nested ones. With
  // x + 1 written in two places, the spans of x and 1 differ but both print as "_", so the keys
  // match.
  return write_debug_string([&](DebugWriter& w) { write_debug(w, e.kind); }, DebugForm::Compact,
                            true);
}

}  // namespace morvel::sql
