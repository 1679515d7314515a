/*
 * Writes SQL values as debug text into a DebugWriter that the caller supplies. The SqlValue
 * overload switches on the value's kind, takes the leading name from type_name() and hands the
 * payload to the tuple, list and pair helpers. Arrays, map entries and struct fields come back
 * through write_debug, so nesting is handled by recursion on the same writer. Each group is
 * opened, told of each item or field before it is written, and closed last.
 */
#include "sql/storage/sql_value_text.h"

#include "common/overload.h"

namespace morvel::sql {
namespace {

// Name(payload).
template <class F>
void value_tuple(DebugWriter& w, std::string_view name, F&& payload) {
  // The payload writes to the same writer, so any group it opens must also be closed before it
  // returns, leaving g the innermost one again.
  DebugWriter::Group g = w.tuple(name);
  w.item(g);
  payload();
  w.close(g);
}

// Writes the items in vector order; an empty vector still opens and closes its group, without
// calling `element`.
template <class T, class F>
void value_list(DebugWriter& w, const std::vector<T>& items, F&& element) {
  DebugWriter::Group g = w.list();
  for (const T& item : items) {
    w.item(g);
    element(item);
  }
  w.close(g);
}

// Both halves go through write_debug, whose overload follows from their types, so a map value that
// is itself a container recurses.
template <class A, class B>
void value_pair(DebugWriter& w, const A& first, const B& second) {
  DebugWriter::Group g = w.tuple({});
  w.item(g);
  write_debug(w, first);
  w.item(g);
  write_debug(w, second);
  w.close(g);
}

}  // namespace

// The scale is not applied to the coefficient: 150 with scale 2 and 15 with scale 1 stay
// distinguishable.
void write_debug(DebugWriter& w, const DecimalValue& v) {
  DebugWriter::Group g = w.record("DecimalValue");
  w.field(g, "coefficient");
  w.int128(v.coefficient);
  w.field(g, "scale");
  w.unsigned_int(v.scale);
  w.close(g);
}

void write_debug(DebugWriter& w, const JsonValue& v) {
  value_tuple(w, "JsonValue", [&] { w.text(v.text()); });
}

// Each case reads the payload with the get of its own kind, so a new kind needs its own case here:
// without one, nothing is written for it.
void write_debug(DebugWriter& w, const SqlValue& v) {
  const std::string_view name = v.type_name();
  switch (v.kind()) {
    case SqlValueKind::Null:
      return w.name(name);
    case SqlValueKind::Integer:
      return value_tuple(w, name, [&] { w.signed_int(v.get<SqlValueKind::Integer>()); });
    case SqlValueKind::BigInt:
      return value_tuple(w, name, [&] { w.signed_int(v.get<SqlValueKind::BigInt>()); });
    case SqlValueKind::Float:
      return value_tuple(w, name, [&] { w.f32(v.get<SqlValueKind::Float>()); });
    case SqlValueKind::Double:
      return value_tuple(w, name, [&] { w.f64(v.get<SqlValueKind::Double>()); });
    case SqlValueKind::Text:
      return value_tuple(w, name, [&] { w.text(v.get<SqlValueKind::Text>()); });
    case SqlValueKind::Blob:
      return value_tuple(w, name, [&] {
        // Bytes are written as numbers, so the bytes 0x01 0xff give the items 1 and 255.
        value_list(w, v.get<SqlValueKind::Blob>(), [&](uint8_t b) { w.unsigned_int(b); });
      });
    case SqlValueKind::Boolean:
      return value_tuple(w, name, [&] { w.boolean(v.get<SqlValueKind::Boolean>()); });
    case SqlValueKind::Timestamp:
      // The stored integer goes out as it is, with no calendar formatting; Date and Time do the
      // same.
      return value_tuple(w, name, [&] { w.signed_int(v.get<SqlValueKind::Timestamp>()); });
    case SqlValueKind::Vector:
      return value_tuple(w, name, [&] {
        value_list(w, v.get<SqlValueKind::Vector>(), [&](float f) { w.f32(f); });
      });
    case SqlValueKind::Date:
      return value_tuple(w, name, [&] { w.signed_int(v.get<SqlValueKind::Date>()); });
    case SqlValueKind::Time:
      return value_tuple(w, name, [&] { w.signed_int(v.get<SqlValueKind::Time>()); });
    // The three parts are never folded together: 1 month and 30 days does not read as 2 months.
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
      return value_tuple(w, name, [&] { write_debug(w, v.get<SqlValueKind::Decimal>()); });
    case SqlValueKind::Json:
      return value_tuple(w, name, [&] { write_debug(w, v.get<SqlValueKind::Json>()); });
    case SqlValueKind::Array:
      return value_tuple(w, name, [&] {
        value_list(w, v.get<SqlValueKind::Array>(), [&](const SqlValue& e) { write_debug(w, e); });
      });
    case SqlValueKind::Map:
      return value_tuple(w, name, [&] {
        // Entries keep their stored order, with no sorting or merging of equal keys.
        value_list(w, v.get<SqlValueKind::Map>(),
                   [&](const SqlMapEntry& e) { value_pair(w, e.key, e.value); });
      });
    case SqlValueKind::Struct:
      return value_tuple(w, name, [&] {
        value_list(w, v.get<SqlValueKind::Struct>(),
                   [&](const SqlStructField& f) { value_pair(w, f.name, f.value); });
      });
  }
}

}  // namespace morvel::sql
