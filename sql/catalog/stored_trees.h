// The syntax trees the catalog keeps as JSON text: a view's query with the list of relations
// it reads, a table's constraint list and its columns' DEFAULT expressions. Texts are written
// in the stored form (sql/ast/json/ast_json.h), so what is written always reads back: a tree
// that could not be read back is refused when it is stored, never lost when the database is
// opened again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/ast/json/ast_json.h"
#include "sql/ast/statement.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/catalog/catalog_tree_codec.h"
#include "sql/errors/planner_error.h"

namespace morvel::sql::ast {

// Views.

// Sets the view's two texts, "morvel.view.definition" (the query statement's JSON) and
// "morvel.view.dependencies" (the sorted list of relations it reads), in `view.properties`.
// A query that is not a SELECT is F001 "non-SELECT view definition" at the query's start; a
// text that cannot be stored is T007 "cannot serialize view definition: ...". On an error the
// view is left unchanged.
Result<void, PlannerError> store_view_definition(const Statement& query, TableMetadata& view);

// The relations `query` reads, each name once, in byte order: every FROM table name at any
// depth that no WITH clause in scope defines.
Result<std::vector<std::string>, PlannerError> serialize_view_definition(const Select& query);

// The stored query of a view, a SELECT statement with the spans of its CREATE VIEW text. T007
// "view '{}' has no stored definition", "view '{}' definition is invalid: {}" or
// "view '{}' is not a SELECT".
Result<Statement, PlannerError> read_view_definition(const TableMetadata& view);

// Constraints and defaults.

// The stored text of a constraint list (a JSON array), or nothing for an empty list.
Result<std::optional<std::string>, AstJsonError> table_constraints_json(
    const std::vector<TableConstraint>& constraints);
// Sets `table.constraints_json` from the list; on an error the table is left unchanged.
Result<void, AstJsonError> set_table_constraints(TableMetadata& table,
                                                 const std::vector<TableConstraint>& constraints);
// The table's constraint list read back (none without a text).
Result<std::vector<TableConstraint>, AstDecodeError> table_constraints(const TableMetadata& table);

// The stored text of a DEFAULT expression.
Result<std::string, AstJsonError> column_default_json(const Expr& expr);
// The column's DEFAULT read back, or nothing when it has none.
Result<std::optional<Expr>, AstDecodeError> column_default(const ColumnMetadata& column);

// The checks that make opening a database read every stored constraint list and DEFAULT with
// the decoders: a text they refuse fails the load naming its table.
const CatalogTextChecks& stored_tree_checks();

}  // namespace morvel::sql::ast
