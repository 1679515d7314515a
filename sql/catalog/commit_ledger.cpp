/*
 * Numbers commits and remembers, for each table id and index id, the last number that touched it.
 * A transaction takes the newest number with hold(), later asks whether a higher one concerns its
 * tables, and its own commit is then numbered by record(). Ending a hold or recording a commit may
 * drop marks no held stamp needs. One mutex guards this state; newest_index_ can also be read
 * without it.
 */
#include "sql/catalog/commit_ledger.h"

#include <algorithm>

namespace morvel::sql {

CommitLedger::Hold CommitLedger::hold() {
  std::lock_guard lock(mutex_);
  const uint64_t stamp = last_.load(std::memory_order_relaxed);
  // Numbers never fall, so an equal stamp can only be the last entry, and appending keeps held_
  // ascending.
  if (!held_.empty() && held_.back().first == stamp) {
    ++held_.back().second;
  } else {
    held_.emplace_back(stamp, 1);
  }
  return Hold(this, stamp);
}

void CommitLedger::let_go(uint64_t stamp) {
  std::lock_guard lock(mutex_);
  auto it = std::lower_bound(held_.begin(), held_.end(), stamp,
                             [](const auto& held, uint64_t s) { return held.first < s; });
  if (it == held_.end() || it->first != stamp) return;
  if (--it->second > 0) return;
  const bool oldest = it == held_.begin();
  held_.erase(it);
  // Only losing the oldest stamp can raise the limit below which marks go.
  if (oldest) drop_unneeded_now_and_then();
}

bool CommitLedger::index_created_after(uint32_t index_id, uint64_t stamp) const {
  if (!any_index_created_after(stamp)) return false;
  std::lock_guard lock(mutex_);
  auto it = created_.find(index_id);
  return it != created_.end() && it->second > stamp;
}

bool CommitLedger::meets_later_commit(uint64_t stamp, std::span<const uint32_t> rows_of,
                                      std::span<const uint32_t> entries_of) const {
  std::lock_guard lock(mutex_);
  // With stamp 5 and a row commit numbered 7 on the table, a row writer passes here, but an entry
  // change is refused below.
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
  ++numbered_since_walk_;
  drop_unneeded_now_and_then();
}

// Every held stamp is at least the oldest, and a stamp taken later is the newest number: a mark
// up to the oldest is later than none of them.
void CommitLedger::drop_unneeded_now_and_then() {
  const size_t kept = tables_.size() + created_.size();
  // With 100 marks a walk waits for 50 numbered commits.
  if (kept < kLeastWalked || 2 * numbered_since_walk_ < kept) return;
  numbered_since_walk_ = 0;
  // With no stamp held, every mark goes.
  const uint64_t oldest = held_.empty() ? last_.load(std::memory_order_relaxed) : held_[0].first;
  std::erase_if(tables_,
                [&](const auto& t) { return t.second.rows <= oldest && t.second.entry <= oldest; });
  std::erase_if(created_, [&](const auto& c) { return c.second <= oldest; });
}

size_t CommitLedger::entry_count() const {
  std::lock_guard lock(mutex_);
  return tables_.size() + created_.size();
}

}  // namespace morvel::sql
