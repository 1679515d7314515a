// Full-text postings kept in step with a table's rows: the data-modification statements call
// these for every FTS index of the table, inside the statement's transaction, and CREATE INDEX
// fills a new index from the existing rows. A posting is the entry of a one-column TEXT index
// whose value is a term (sql/fts/fts_index.h).
#pragma once

#include <cstdint>
#include <span>

#include "core/kv/kv_store.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// Puts one posting per distinct term of the new row's indexed text, in term order.
Result<void, ExecutorError> fts_postings_on_insert(KvTransaction& txn, const IndexMetadata& index,
                                                   uint32_t table_id, uint64_t row_id,
                                                   std::span<const SqlValue> values);
// Deletes the postings of the old row's distinct terms.
Result<void, ExecutorError> fts_postings_on_delete(KvTransaction& txn, const IndexMetadata& index,
                                                   uint32_t table_id, uint64_t row_id,
                                                   std::span<const SqlValue> old_values);
// Leaves the postings when the indexed value is unchanged (sql_value_eq); otherwise deletes the
// old row's postings, then puts the new row's.
Result<void, ExecutorError> fts_postings_on_update(KvTransaction& txn, const IndexMetadata& index,
                                                   uint32_t table_id, uint64_t row_id,
                                                   std::span<const SqlValue> old_values,
                                                   std::span<const SqlValue> new_values);
// The postings of every stored row of the table, in row-id order (the backfill of CREATE
// INDEX, run after the option and definition checks).
Result<void, ExecutorError> build_fts_index(KvTransaction& txn, const TableMetadata& table,
                                            const IndexMetadata& index);

}  // namespace morvel::sql
