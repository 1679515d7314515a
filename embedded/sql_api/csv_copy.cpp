// The CSV copies of one table in their own copy transaction (see
// sql/executor/bulk/copy_transaction.h): rows, index entries and HNSW records are committed
// together or not at all.
#include "embedded/sql_api/csv_copy.h"

#include <utility>

#include "embedded/database.h"
#include "embedded/database_state.h"
#include "sql/executor/bulk/copy_transaction.h"
#include "sql/executor/sql_error.h"

namespace morvel::embedded {

namespace {

EmbeddedResult<uint64_t> run_csv_copy(EmbeddedDatabase& db, sql::SharedSqlCatalog& catalog,
                                      const sql::CopyBody& body, sql::AutoCommitHnsw hnsw) {
  auto copied = sql::run_copy_transaction(db.state().store, catalog, body, hnsw);
  if (!copied) {
    return unexpected(EmbeddedError(sql::SqlError::from_executor_error(std::move(copied).error())));
  }
  return *copied;
}

}  // namespace

EmbeddedResult<uint64_t> EmbeddedDatabase::copy_from_csv(std::string_view table,
                                                         std::unique_ptr<CsvByteReader> source,
                                                         bool header) {
  return run_csv_copy(
      *this, state_->catalog,
      [&](sql::AutoCommitContext& context, const sql::SqlCatalog& committed) {
        return sql::copy_from_csv_into_table(context, committed, table, std::move(source), header);
      },
      sql::AutoCommitHnsw{&state_->hnsw_cache, &state_->hnsw_publish});
}

EmbeddedResult<uint64_t> EmbeddedDatabase::copy_to_csv(std::string_view table,
                                                       CsvByteWriter& destination, bool header) {
  return run_csv_copy(
      *this, state_->catalog,
      [&](sql::AutoCommitContext& context, const sql::SqlCatalog& committed) {
        return sql::copy_table_to_csv(context, committed, table, destination, header);
      },
      sql::AutoCommitHnsw{&state_->hnsw_cache, &state_->hnsw_publish});
}

}  // namespace morvel::embedded
