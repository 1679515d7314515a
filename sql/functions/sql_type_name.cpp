/*
 * Writes a resolved type as SQL text by appending to a string the caller owns. One switch on the
 * kind picks the word, and array, map and struct types call the same function again for their
 * inner types, so a nested name grows left to right in a single buffer. sql_type_name is the
 * wrapper that starts from an empty string.
 */
#include "sql/functions/sql_type_name.h"

#include <fmt/format.h>

namespace morvel::sql {

void append_sql_type_name(const ResolvedType& t, std::string& out) {
  using K = ResolvedType::Kind;
  switch (t.kind()) {
    case K::Integer:
      out += "INTEGER";
      return;
    case K::BigInt:
      out += "BIGINT";
      return;
    case K::Float:
      out += "FLOAT";
      return;
    case K::Double:
      out += "DOUBLE";
      return;
    case K::Text:
      out += "TEXT";
      return;
    case K::Blob:
      out += "BLOB";
      return;
    case K::Boolean:
      out += "BOOLEAN";
      return;
    case K::Timestamp:
      out += "TIMESTAMP";
      return;
    case K::Date:
      out += "DATE";
      return;
    case K::Time:
      out += "TIME";
      return;
    case K::Interval:
      out += "INTERVAL";
      return;
    case K::Decimal: {
      // A decimal without a payload still gets a name, DECIMAL(0,0).
      const auto* d = t.decimal_payload();
      fmt::format_to(std::back_inserter(out), "DECIMAL({},{})", d ? d->precision : 0,
                     d ? d->scale : 0);
      return;
    }
    case K::Json:
      out += "JSON";
      return;
    case K::Array:
      out += "ARRAY<";
      append_sql_type_name(t.array_payload()->element.get(), out);
      out += '>';
      return;
    case K::Map:
      out += "MAP<";
      append_sql_type_name(t.map_payload()->key.get(), out);
      out += ',';
      append_sql_type_name(t.map_payload()->value.get(), out);
      out += '>';
      return;
    case K::Struct: {
      out += "STRUCT<";
      // Commas go between fields without a blank after them, as in STRUCT<a INTEGER,b TEXT>; a
      // struct with no fields gives STRUCT<>.
      bool first = true;
      for (const auto& f : t.struct_payload()->fields) {
        if (!first) out += ',';
        first = false;
        out += f.name;
        out += ' ';
        append_sql_type_name(f.type, out);
      }
      out += '>';
      return;
    }
    case K::Vector: {
      const auto* v = t.vector_payload();
      static constexpr const char* kMetric[] = {"Cosine", "L2", "Inner"};
      // The metric is used as an index, so kMetric must keep the order of the enum's values; 3 or
      // more is written as Cosine.
      const auto m = static_cast<unsigned>(v->metric);
      fmt::format_to(std::back_inserter(out), "VECTOR({}, {})", v->dimension,
                     m < 3 ? kMetric[m] : "Cosine");
      return;
    }
    case K::Null:
      out += "NULL";
      return;
  }
}

std::string sql_type_name(const ResolvedType& t) {
  std::string out;
  append_sql_type_name(t, out);
  return out;
}

}  // namespace morvel::sql
