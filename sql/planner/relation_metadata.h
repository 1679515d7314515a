// Metadata of relations that exist only inside a plan (a derived table, a table function's
// result, a view body, VALUES, the one-row relation "__literal__" of a SELECT without FROM, a
// table CREATE TABLE is about to create), and the catalog column records of column definitions.
// Column resolution works on TableMetadata, so these relations get one too: id 0, catalog and
// namespace "default", default storage options. Nothing here touches the catalog.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "sql/ast/ddl.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/planner_error.h"

namespace morvel::sql {

// The name of the one-row relation a query without FROM reads.
inline constexpr std::string_view kLiteralTableName = "__literal__";

// A Managed, Morvel-format table of that name over `columns` (moved in unchanged): id 0,
// catalog and namespace "default", no primary key, no constraints, Row storage with Lz4,
// 100000 rows per group, Direct row ids, no location or comment, no properties. Never fails.
TableMetadata relation_table_metadata(std::string name, std::vector<ColumnMetadata> columns);
// relation_table_metadata named "__literal__".
TableMetadata literal_table_metadata(std::vector<ColumnMetadata> columns);

// The catalog record of one column definition: the name as written; the resolved type (the
// serial types as their integers); NOT NULL, PRIMARY KEY (which also sets not_null) and UNIQUE;
// the last DEFAULT as its stored JSON text; for an IDENTITY or serial column the generated
// sequence "__morvel_auto__pending__<name>" (CREATE TABLE puts the table name in place of
// "pending") and, for IDENTITY, a copy of its options. ALWAYS and BY DEFAULT give the same
// record; CHECK and REFERENCES leave no trace. Fails only when the DEFAULT expression cannot be
// stored (T007 "cannot serialize column default: ..."), so no default is ever dropped silently.
Result<ColumnMetadata, PlannerError> column_metadata_from_def(const ast::ColumnDef& def);

// column_metadata_from_def of every definition, in order; the first failure is returned.
Result<std::vector<ColumnMetadata>, PlannerError> column_metadata_from_defs(
    const std::vector<ast::ColumnDef>& defs);

// "__morvel_auto__" + table + "__" + column: the sequence that numbers a serial column.
std::string generated_sequence_name(std::string_view table, std::string_view column);

}  // namespace morvel::sql
