// The CSV copies of one table in their own copy transaction (see
// sql/executor/bulk/copy_transaction.h): rows, index entries and HNSW records are committed
// together or not at all.
#include "embedded/sql_api/csv_copy.h"

#include <functional>
#include <utility>

#include "embedded/database.h"
#include "embedded/database_state.h"
#include "sql/executor/bulk/copy_transaction.h"
#include "sql/executor/sql_error.h"
#include "sql/storage/catalog_index_state.h"

namespace morvel::embedded {

namespace {

EmbeddedResult<uint64_t> run_csv_copy(EmbeddedDatabase& db, sql::SharedSqlCatalog& catalog,
                                      const sql::CopyBody& body, sql::AutoCommitHnsw hnsw,
                                      std::string_view written_table = {}) {
  // The copy holds the catalog for reading through its commit, so no catalog change commits
  // meanwhile; its number, taken before the catalog is let go, refuses the commit of one that
  // began before it.
  auto number = [&](const sql::SqlCatalog& committed) {
    if (const sql::TableMetadata* t = committed.find_table(written_table)) {
      sql::CommitMarks{.rows_of = {t->table_id}, .catalog = {}}.record(db.state().commits);
    }
  };
  std::function<void(const sql::SqlCatalog&)> on_commit;
  if (!written_table.empty()) on_commit = number;
  auto copied = sql::run_copy_transaction(db.state().store, catalog, body, hnsw, on_commit);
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
      sql::AutoCommitHnsw{&state_->hnsw_cache, &state_->hnsw_publish}, table);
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
