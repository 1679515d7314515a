/*
 * Prints the catalog records as diagnostic text through a DebugWriter. Each record opens a group,
 * writes its fields by name and closes the group, and nested values go to the write_debug overload
 * of their own type. The StoredTreeText passed in travels from a table to its columns, so that
 * stored JSON can be shown as a syntax tree. Nothing here changes the records.
 */
#include "sql/catalog/catalog_metadata_text.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "sql/ast/debug_text.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql {
namespace {

// Tries the reader first and falls back to the raw JSON when there is none or it returns false.
// The writer's size is noted beforehand, so a reader that wrote half a tree and then failed is cut
// back to that mark and the output does not mix both forms.
void write_stored_tree(DebugWriter& w, bool (*reader)(DebugWriter&, std::string_view),
                       const std::string& json) {
  if (reader != nullptr) {
    // A reader that fails part-way leaves nothing behind.
    const size_t mark = w.size();
    if (reader(w, json)) return;
    w.truncate(mark);
  }
  w.text(json);
}

// The three-part name a table's or index's record carries after its id.
template <class Metadata>
void write_qualified_name(DebugWriter& w, DebugWriter::Group& g, const Metadata& v) {
  w.field(g, "name");
  w.text(v.name);
  w.field(g, "catalog_name");
  w.text(v.catalog_name);
  w.field(g, "namespace_name");
  w.text(v.namespace_name);
}

}  // namespace

void write_debug(DebugWriter& w, TableType v) {
  static constexpr std::string_view kNames[] = {"Managed", "External", "Temporary", "View"};
  // The array is indexed by the enum's number, so its order must follow the declaration: View is 3
  // and picks the fourth name. A new enumerator needs a name here too, or the read goes past the
  // end; the same holds for the other name tables below.
  w.name(kNames[static_cast<size_t>(v)]);
}

void write_debug(DebugWriter& w, DataSourceFormat v) {
  static constexpr std::string_view kNames[] = {"Morvel", "Parquet", "Delta"};
  w.name(kNames[static_cast<size_t>(v)]);
}

void write_debug(DebugWriter& w, StorageType v) {
  w.name(v == StorageType::Row ? "Row" : "Columnar");
}

void write_debug(DebugWriter& w, CompressionType v) {
  static constexpr std::string_view kNames[] = {"None", "Lz4", "Zstd"};
  w.name(kNames[static_cast<size_t>(v)]);
}

void write_debug(DebugWriter& w, RowIdMode v) { w.name(v == RowIdMode::None ? "None" : "Direct"); }

void write_debug(DebugWriter& w, const StorageOptions& v) {
  DebugWriter::Group g = w.record("StorageOptions");
  w.field(g, "storage_type");
  write_debug(w, v.storage_type);
  w.field(g, "compression");
  write_debug(w, v.compression);
  w.field(g, "row_group_size");
  w.unsigned_int(v.row_group_size);
  w.field(g, "row_id_mode");
  write_debug(w, v.row_id_mode);
  w.close(g);
}

void write_debug(DebugWriter& w, const ColumnMetadata& v, const StoredTreeText& trees) {
  DebugWriter::Group g = w.record("ColumnMetadata");
  w.field(g, "name");
  w.text(v.name);
  w.field(g, "data_type");
  write_debug(w, v.data_type);
  w.field(g, "not_null");
  w.boolean(v.not_null);
  w.field(g, "primary_key");
  w.boolean(v.primary_key);
  w.field(g, "unique");
  w.boolean(v.unique);
  w.field(g, "default");
  // The lambda dereferences the optional, so the presence flag passed beside it has to come from
  // the same field.
  w.optional(v.default_json.has_value(),
             [&] { write_stored_tree(w, trees.default_expr, *v.default_json); });
  w.field(g, "generated_sequence");
  write_debug(w, v.generated_sequence);
  w.field(g, "generated_sequence_options");
  w.optional(v.generated_sequence_options.has_value(),
             [&] { ast::write_debug(w, *v.generated_sequence_options); });
  w.close(g);
}

void write_debug(DebugWriter& w, const TableMetadata& v, const StoredTreeText& trees) {
  DebugWriter::Group g = w.record("TableMetadata");
  w.field(g, "table_id");
  w.unsigned_int(v.table_id);
  write_qualified_name(w, g, v);
  w.field(g, "table_type");
  write_debug(w, v.table_type);
  w.field(g, "data_source_format");
  write_debug(w, v.data_source_format);
  w.field(g, "columns");
  DebugWriter::Group columns = w.list();
  for (const ColumnMetadata& c : v.columns) {
    w.item(columns);
    write_debug(w, c, trees);
  }
  w.close(columns);
  w.field(g, "primary_key");
  write_debug(w, v.primary_key);
  w.field(g, "constraints");
  if (v.constraints_json) {
    write_stored_tree(w, trees.constraints, *v.constraints_json);
  } else {
    // Absent constraints print as an empty list, the same kind of value a reader would write,
    // instead of as a missing optional.
    w.name("[]");
  }
  w.field(g, "storage_options");
  write_debug(w, v.storage_options);
  w.field(g, "storage_location");
  write_debug(w, v.storage_location);
  w.field(g, "comment");
  write_debug(w, v.comment);
  w.field(g, "properties");
  // An unordered_map iterates in an unspecified order, so the entries are sorted by key first.
  // Pointers are sorted instead of pairs, which avoids copying the strings; they stay valid
  // because `v` is not modified meanwhile.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(v.properties.size());
  for (const auto& e : v.properties) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  DebugWriter::Group props = w.map();
  for (const auto* e : entries) {
    w.item(props);
    w.text(e->first);
    w.map_value();
    w.text(e->second);
  }
  w.close(props);
  w.close(g);
}

void write_debug(DebugWriter& w, const IndexMetadata& v) {
  DebugWriter::Group g = w.record("IndexMetadata");
  w.field(g, "index_id");
  w.unsigned_int(v.index_id);
  write_qualified_name(w, g, v);
  w.field(g, "table");
  w.text(v.table);
  w.field(g, "columns");
  write_debug(w, v.columns);
  w.field(g, "column_indices");
  write_debug(w, v.column_indices);
  w.field(g, "unique");
  w.boolean(v.unique);
  w.field(g, "method");
  w.optional(v.method.has_value(), [&] { ast::write_debug(w, *v.method); });
  w.field(g, "options");
  write_debug(w, v.options);
  w.close(g);
}

}  // namespace morvel::sql
