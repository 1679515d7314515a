// How the embedded entries classify a statement: whether it writes (so its text needs a
// read-write transaction), whether it changes rows (so its changes go to the change journal)
// and whether it changes the schema (so the table-info cache is cleared at commit). An EXPLAIN
// ANALYZE is classified as the statement it runs; a plain EXPLAIN is neither.
#pragma once

#include <span>

#include "sql/ast/statement.h"

namespace morvel::embedded {

// False only for plain EXPLAIN, SELECT, VALUES and PRAGMA describe, show_tables, show_indexes.
bool is_write_statement(const sql::ast::Statement& statement);
// ALTER TABLE, TRUNCATE, INSERT, UPDATE, DELETE, MERGE, COPY.
bool is_row_changing_statement(const sql::ast::Statement& statement);
// CREATE/DROP TABLE, VIEW and INDEX, ALTER TABLE, and the sequence statements.
bool is_schema_changing_statement(const sql::ast::Statement& statement);

// Whether the statement changes HNSW indexes only through the statement context's index map
// (SELECT, VALUES, a plain EXPLAIN, INSERT, UPDATE, DELETE, MERGE), so that the indexes the map
// publishes at commit keep the database's HNSW cache in step; after any other the cache is
// emptied.
bool keeps_hnsw_cache(const sql::ast::Statement& statement);

bool any_write_statement(std::span<const sql::ast::Statement> statements);

}  // namespace morvel::embedded
