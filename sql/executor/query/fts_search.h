// FTS_SEARCH(table, column, query [, configuration]): the rows of one table whose TEXT column
// matches a text-search query, in row-id order, each with its row id, the document, its rank
// and a highlighted, HTML-escaped headline. With a full-text index on the column (and the
// query made of plain terms) only the rows the index lists are read, by row id.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/catalog_metadata.h"
#include "sql/executor/query/plan_output.h"
#include "sql/fts/tsquery.h"

namespace morvel::sql {

inline constexpr size_t kFtsSearchRowLimit = 100000;

// Rows of [row_id BIGINT, document TEXT, rank DOUBLE, headline TEXT], each carrying its stored
// row id. Failures, in this order: the arguments ("invalid operation: FTS_SEARCH - missing
// argument", "... - expected TEXT, found <type>"), TableNotFound, ColumnNotFound, "the searched
// column must be TEXT", "unsupported or missing FTS index format version", the query's,
// tokeniser's and headline's messages, "row id exceeds BIGINT", "result exceeds 100000 rows";
// index and row reads as storage errors. Reads through the statement's transaction only.
Result<std::vector<Row>, ExecutorError> fts_search(const QueryContext& ctx,
                                                   std::span<const SqlValue> args);

// Argument i as text, or the argument error above.
Result<std::string, ExecutorError> fts_text_argument(std::span<const SqlValue> args, size_t i);

// The first FTS index over exactly `column` whose "config" option (else "simple") equals
// `config` ignoring ASCII case; null when there is none.
const IndexMetadata* find_fts_index(std::span<const IndexMetadata* const> indexes, uint64_t column,
                                    std::string_view config);

// Row ids, in key order, of the entries of the one-column index `index_id` whose key value is
// `value`. "invalid key format" for a key that is not one of this index's entries; a
// TypeMismatch ("single-column index") for an index of another width.
Result<std::vector<uint64_t>, ExecutorError> lookup_index_row_ids(
    std::span<const uint64_t> index_columns, KvTransaction& txn, uint32_t index_id,
    const SqlValue& value);

}  // namespace morvel::sql
