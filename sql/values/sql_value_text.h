// Diagnostic text of SQL values, written through the one writer (common/debug_writer.h):
// `Integer(42)`, `Text("abc")`, `Interval { months: 1, days: 2, micros: 3 }`,
// `Decimal(DecimalValue { coefficient: 12345, scale: 2 })`, `Json(JsonValue("true"))`,
// `Map([(Text("k"), Integer(1))])`. Floats print in their own precision.
#pragma once

#include "common/debug_writer.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

void write_debug(DebugWriter& w, const SqlValue& v);
void write_debug(DebugWriter& w, const DecimalValue& v);
void write_debug(DebugWriter& w, const JsonValue& v);
// The pairs of Map and Struct values: (key, value) and (field name, value).
void write_debug(DebugWriter& w, const SqlMapEntry& e);
void write_debug(DebugWriter& w, const SqlStructField& f);

}  // namespace morvel::sql
