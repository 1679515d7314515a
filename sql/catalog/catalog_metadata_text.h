// Diagnostic text of the catalog records (TableMetadata, ColumnMetadata, IndexMetadata,
// StorageOptions and their enumerations), written through the one writer
// (common/debug_writer.h). Every field prints in declaration order; a table's properties print
// as a map sorted by key, so the text is the same in every process.
#pragma once

#include <string_view>

#include "common/debug_writer.h"
#include "sql/catalog/catalog_metadata.h"

namespace morvel::sql {

// The catalog keeps a column's DEFAULT expression and a table's constraint list as the JSON
// texts of their syntax trees. A reader of those texts writes the trees (an `Expr`, a sequence
// of `TableConstraint`) and returns true; without one, or when it returns false, the stored
// text itself is printed as a quoted text in the tree's place.
struct StoredTreeText {
  bool (*default_expr)(DebugWriter& w, std::string_view json) = nullptr;
  bool (*constraints)(DebugWriter& w, std::string_view json) = nullptr;
};

void write_debug(DebugWriter& w, TableType v);
void write_debug(DebugWriter& w, DataSourceFormat v);
void write_debug(DebugWriter& w, StorageType v);
void write_debug(DebugWriter& w, CompressionType v);
void write_debug(DebugWriter& w, RowIdMode v);
void write_debug(DebugWriter& w, const StorageOptions& v);
void write_debug(DebugWriter& w, const ColumnMetadata& v, const StoredTreeText& trees = {});
void write_debug(DebugWriter& w, const TableMetadata& v, const StoredTreeText& trees = {});
void write_debug(DebugWriter& w, const IndexMetadata& v);

}  // namespace morvel::sql
