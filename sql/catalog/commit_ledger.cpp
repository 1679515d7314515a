#include "sql/catalog/commit_ledger.h"

namespace morvel::sql {

bool CommitLedger::index_created_after(uint32_t index_id, uint64_t stamp) const {
  if (!any_index_created_after(stamp)) return false;
  std::lock_guard lock(mutex_);
  auto it = created_.find(index_id);
  return it != created_.end() && it->second > stamp;
}

bool CommitLedger::meets_later_commit(uint64_t stamp, std::span<const uint32_t> rows_of,
                                      std::span<const uint32_t> entries_of) const {
  std::lock_guard lock(mutex_);
  for (uint32_t id : rows_of) {
    auto it = tables_.find(id);
    if (it != tables_.end() && it->second.entry > stamp) return true;
  }
  for (uint32_t id : entries_of) {
    auto it = tables_.find(id);
    if (it != tables_.end() && (it->second.rows > stamp || it->second.entry > stamp)) return true;
  }
  return false;
}

void CommitLedger::record(std::span<const uint32_t> rows_of, std::span<const uint32_t> entries_of,
                          std::span<const uint32_t> created) {
  if (rows_of.empty() && entries_of.empty() && created.empty()) return;
  std::lock_guard lock(mutex_);
  const uint64_t number = last_.load(std::memory_order_relaxed) + 1;
  for (uint32_t id : rows_of) tables_[id].rows = number;
  for (uint32_t id : entries_of) tables_[id].entry = number;
  for (uint32_t id : created) created_[id] = number;
  if (!created.empty()) newest_index_.store(number, std::memory_order_release);
  last_.store(number, std::memory_order_release);
}

}  // namespace morvel::sql
