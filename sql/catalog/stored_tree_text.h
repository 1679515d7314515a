// The stored syntax trees of catalog records (DEFAULT expressions, constraint lists) read back
// for the records' diagnostic text (sql/catalog/catalog_metadata_text.h), so a column's default
// prints as the `Expr` it is and a table's constraints as their `TableConstraint` list.
#pragma once

#include "sql/catalog/catalog_metadata_text.h"

namespace morvel::sql::ast {

// Readers for write_debug(DebugWriter&, const TableMetadata&, const StoredTreeText&); a text
// that does not read back prints as its stored text.
const StoredTreeText& stored_tree_text();

}  // namespace morvel::sql::ast
