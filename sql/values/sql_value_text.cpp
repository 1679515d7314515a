/*
 * Turns a SQL value into diagnostic text by switching on its variant and passing the variant's
 * name and payload to the writer. Decimals, JSON and the other structured payloads go through
 * further write_debug overloads, and map entries and struct fields lead back to the SqlValue
 * overload for their nested values.
 */
#include "sql/values/sql_value_text.h"

namespace morvel::sql {

void write_debug(DebugWriter& w, const SqlMapEntry& e) { write_debug_pair(w, e.key, e.value); }

// The name is a bare string, not a SqlValue, so unlike a text map key it gets no Text(...) around
// it.
void write_debug(DebugWriter& w, const SqlStructField& f) { write_debug_pair(w, f.name, f.value); }

// The coefficient is written unscaled: 1.00 shows coefficient 100 and scale 2, which keeps it
// distinct from 1.0 with 10 and 1. Each field call labels the value written right after it, so the
// two must stay together.
void write_debug(DebugWriter& w, const DecimalValue& v) {
  DebugWriter::Group g = w.record("DecimalValue");
  w.field(g, "coefficient");
  w.int128(v.coefficient);
  w.field(g, "scale");
  w.unsigned_int(v.scale);
  w.close(g);
}

void write_debug(DebugWriter& w, const JsonValue& v) {
  w.one_value("JsonValue", [&] { w.text(v.text()); });
}

// The name is only passed on inside the cases, so a variant without a case would write nothing at
// all.
void write_debug(DebugWriter& w, const SqlValue& v) {
  const std::string_view name = v.type_name();
  switch (v.kind()) {
    case SqlValueKind::Null:
      return w.name(name);
    case SqlValueKind::Integer:
      return w.one_value(name, [&] { w.signed_int(v.get<SqlValueKind::Integer>()); });
    case SqlValueKind::BigInt:
      return w.one_value(name, [&] { w.signed_int(v.get<SqlValueKind::BigInt>()); });
    case SqlValueKind::Float:
      return w.one_value(name, [&] { w.f32(v.get<SqlValueKind::Float>()); });
    case SqlValueKind::Double:
      return w.one_value(name, [&] { w.f64(v.get<SqlValueKind::Double>()); });
    case SqlValueKind::Text:
      return w.one_value(name, [&] { w.text(v.get<SqlValueKind::Text>()); });
    case SqlValueKind::Blob:
      return w.one_value(name, [&] { write_debug(w, v.get<SqlValueKind::Blob>()); });
    case SqlValueKind::Boolean:
      return w.one_value(name, [&] { w.boolean(v.get<SqlValueKind::Boolean>()); });
    // Written as the stored integer with no calendar formatting, as are Date and Time; the variant
    // name in front is what tells a Timestamp of 5 from a BigInt of 5.
    case SqlValueKind::Timestamp:
      return w.one_value(name, [&] { w.signed_int(v.get<SqlValueKind::Timestamp>()); });
    case SqlValueKind::Vector:
      return w.one_value(name, [&] { write_debug(w, v.get<SqlValueKind::Vector>()); });
    case SqlValueKind::Date:
      return w.one_value(name, [&] { w.signed_int(v.get<SqlValueKind::Date>()); });
    case SqlValueKind::Time:
      return w.one_value(name, [&] { w.signed_int(v.get<SqlValueKind::Time>()); });
    case SqlValueKind::Interval: {
      const IntervalValue& i = v.get<SqlValueKind::Interval>();
      DebugWriter::Group g = w.record(name);
      w.field(g, "months");
      w.signed_int(i.months);
      w.field(g, "days");
      w.signed_int(i.days);
      w.field(g, "micros");
      w.signed_int(i.micros);
      w.close(g);
      return;
    }
    case SqlValueKind::Decimal:
      return w.one_value(name, [&] { write_debug(w, v.get<SqlValueKind::Decimal>()); });
    case SqlValueKind::Json:
      return w.one_value(name, [&] { write_debug(w, v.get<SqlValueKind::Json>()); });
    case SqlValueKind::Array:
      return w.one_value(name, [&] { write_debug(w, v.get<SqlValueKind::Array>()); });
    case SqlValueKind::Map:
      return w.one_value(name, [&] { write_debug(w, v.get<SqlValueKind::Map>()); });
    case SqlValueKind::Struct:
      return w.one_value(name, [&] { write_debug(w, v.get<SqlValueKind::Struct>()); });
  }
}

}  // namespace morvel::sql
