#include "sql/executor/fts_bridge/fts_bridge.h"

#include "sql/fts/fts_index.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/index_upkeep.h"
#include "sql/values/sql_value_eq.h"

namespace morvel::sql {
namespace fts_bridge_detail {

using EK = ExecutorErrorKinds;

enum class PostingChange : uint8_t { Put, Delete };

Result<void, ExecutorError> change_postings(KvTransaction& txn, const IndexMetadata& index,
                                            uint32_t table_id, uint64_t row_id,
                                            std::span<const SqlValue> values,
                                            PostingChange change) {
  const std::vector<std::string> terms = MORVEL_TRY(update_fts_postings(index, values));
  IndexMetadata entry_index = index;
  entry_index.column_indices = {0};
  entry_index.unique = false;
  IndexStorage storage(txn, entry_index, table_id);
  for (const std::string& term : terms) {
    const SqlValue key[] = {SqlValue::text(term)};
    auto done =
        change == PostingChange::Put ? storage.insert(key, row_id) : storage.remove(key, row_id);
    if (!done) return unexpected(ExecutorError(EK::Storage{std::move(done.error())}));
  }
  return {};
}

const SqlValue& indexed_value(const IndexMetadata& index, std::span<const SqlValue> values) {
  static const SqlValue kNull;
  return !index.column_indices.empty() && index.column_indices[0] < values.size()
             ? values[index.column_indices[0]]
             : kNull;
}

}  // namespace fts_bridge_detail

Result<void, ExecutorError> fts_postings_on_insert(KvTransaction& txn, const IndexMetadata& index,
                                                   uint32_t table_id, uint64_t row_id,
                                                   std::span<const SqlValue> values) {
  using namespace fts_bridge_detail;
  return change_postings(txn, index, table_id, row_id, values, PostingChange::Put);
}

Result<void, ExecutorError> fts_postings_on_delete(KvTransaction& txn, const IndexMetadata& index,
                                                   uint32_t table_id, uint64_t row_id,
                                                   std::span<const SqlValue> old_values) {
  using namespace fts_bridge_detail;
  return change_postings(txn, index, table_id, row_id, old_values, PostingChange::Delete);
}

Result<void, ExecutorError> fts_postings_on_update(KvTransaction& txn, const IndexMetadata& index,
                                                   uint32_t table_id, uint64_t row_id,
                                                   std::span<const SqlValue> old_values,
                                                   std::span<const SqlValue> new_values) {
  using namespace fts_bridge_detail;
  if (sql_value_eq(indexed_value(index, old_values), indexed_value(index, new_values))) {
    return {};
  }
  MORVEL_TRY_VOID(change_postings(txn, index, table_id, row_id, old_values, PostingChange::Delete));
  return change_postings(txn, index, table_id, row_id, new_values, PostingChange::Put);
}

Result<void, ExecutorError> build_fts_index(KvTransaction& txn, const TableMetadata& table,
                                            const IndexMetadata& index) {
  using namespace fts_bridge_detail;
  return for_each_table_row(txn, table, [&](const StoredRow& row) {
    return fts_postings_on_insert(txn, index, table.table_id, row.first, row.second);
  });
}

}  // namespace morvel::sql
