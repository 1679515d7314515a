#include "sql/storage/catalog_index_state.h"

#include <algorithm>

#include "core/kv/row_key.h"
#include "core/vector/hnsw_persistence.h"
#include "sql/storage/table_storage.h"

namespace morvel::sql {

Result<void, ExecutorError> remove_hnsw_index_state(KvTransaction& txn, bool read_write,
                                                    std::string_view index_name, bool if_exists) {
  auto store_failure = [](CoreError e) { return unexpected(ExecutorError::Hnsw{std::move(e)}); };
  if (!read_write) return store_failure(CoreError::TxnReadOnly{});
  auto index = read_hnsw_index(index_name, txn);
  if (!index) {
    if (if_exists && index.error().kind() == CoreError::Kind::IndexNotFound) return {};
    return store_failure(std::move(index).error());
  }
  if (auto r = delete_hnsw_nodes(index_name, txn); !r) return store_failure(std::move(r).error());
  if (auto r = delete_hnsw_keys(index_name, txn); !r) return store_failure(std::move(r).error());
  if (auto r = txn.delete_key(hnsw_meta_key(index_name)); !r) {
    return store_failure(std::move(r).error());
  }
  return {};
}

Result<void, ExecutorError> backfill_index(KvTransaction& txn, const TableMetadata& table,
                                           const IndexMetadata& index,
                                           const IndexRowAdder& add_row) {
  TableStorage storage(txn, table);
  uint64_t next = 0;
  std::vector<StoredRow> batch;
  batch.reserve(kBackfillBatchRows);
  while (true) {
    batch.clear();
    {
      // The scan ends before the rows are added, so no scan is open while the index writes.
      auto scan = storage.scan_rows(next, std::nullopt);
      if (!scan) return unexpected(ExecutorError(std::move(scan).error()));
      while (batch.size() < kBackfillBatchRows) {
        auto row = scan->next();
        if (!row) return unexpected(ExecutorError(std::move(row).error()));
        if (!*row) break;
        batch.push_back(std::move(**row));
      }
    }
    if (batch.empty()) return {};
    for (const auto& [row_id, values] : batch) {
      MORVEL_TRY_VOID(add_row(txn, index, row_id, values));
    }
    if (batch.back().first == UINT64_MAX) return {};
    next = batch.back().first + 1;
  }
}

std::vector<uint32_t> tables_written(const SqlDataSnapshot& changes) {
  // Every change of a row writes its row key (an index entry changes only with its row), so
  // the row groups name the tables; they come in ascending table id.
  std::vector<uint32_t> out;
  auto take = [&](ByteView prefix) {
    if (const std::optional<uint32_t> table = decode_row_key_table(prefix)) out.push_back(*table);
  };
  changes.touched().for_each_group(take);
  if (changes.deleted_groups().empty()) return out;
  for (const Bytes& prefix : changes.deleted_groups()) take(ByteView(prefix));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace morvel::sql
