#include "sql/storage/range_changes.h"

#include "common/endian.h"
#include "core/kv/row_key.h"
#include "sql/values/relational_keys.h"

namespace morvel::sql {
namespace {

bool in_journal_range(ByteView key) {
  return !key.empty() && (key[0] == RowKey::kSpace || key[0] == kIndexKeyTag);
}

}  // namespace

CoreResult<void> SqlDataSnapshot::note_write(KvTransaction& txn, ByteView key) {
  if (!in_journal_range(key)) return {};
  auto it = touched_.lower_bound(key);
  if (it != touched_.end() && bytes_equal(it->first, key)) return {};
  std::optional<Bytes> old = MORVEL_TRY(txn.get(key));
  touched_.emplace_hint(it, Bytes(key.begin(), key.end()), std::move(old));
  return {};
}

void SqlDataSnapshot::note_before(Bytes key, std::optional<Bytes> value) {
  if (!in_journal_range(key)) return;
  touched_.try_emplace(std::move(key), std::move(value));
}

CoreResult<std::vector<ChangeEntry>> range_changes_of(
    const SqlDataSnapshot& snapshot, const std::map<Bytes, std::optional<Bytes>, BytesLess>& before,
    const std::map<Bytes, std::optional<Bytes>, BytesLess>& after) {
  std::vector<ChangeEntry> changes;
  auto b = before.begin();
  auto a = after.begin();
  static const std::optional<Bytes> kAbsent;
  // Merge of the two key lists in byte order.
  while (b != before.end() || a != after.end()) {
    const Bytes* key;
    const std::optional<Bytes>* old_value = &kAbsent;
    const std::optional<Bytes>* new_value = &kAbsent;
    if (a == after.end() || (b != before.end() && compare_bytes(b->first, a->first) < 0)) {
      key = &b->first;
      old_value = &b->second;
      ++b;
    } else if (b == before.end() || compare_bytes(a->first, b->first) < 0) {
      key = &a->first;
      new_value = &a->second;
      ++a;
    } else {
      key = &a->first;
      old_value = &b->second;
      new_value = &a->second;
      ++a;
      ++b;
    }
    if (*old_value == *new_value) continue;
    if ((*key)[0] == RowKey::kSpace) {
      if (key->size() != RowKey::kSize) {
        return unexpected(CoreError::invalid_format(
            "invalid SQL row key in journal: invalid canonical primary row-key encoding"));
      }
      ChangeEntry e;
      e.kind = uint32_t(*new_value ? ChangeKind::RowPut : ChangeKind::RowDelete);
      e.first = *key;
      e.second = *new_value ? **new_value : **old_value;
      changes.push_back(std::move(e));
      continue;
    }
    if (key->size() < 13) {
      return unexpected(CoreError::invalid_format("invalid SQL secondary-index key in journal"));
    }
    const uint32_t index_id = load_be<uint32_t>(key->data() + 1);
    auto table = snapshot.index_tables().find(index_id);
    if (table == snapshot.index_tables().end()) continue;  // an index created after the start
    ChangeEntry e;
    e.kind = uint32_t(*new_value ? ChangeKind::IndexPut : ChangeKind::IndexDelete);
    e.index_number = index_id;
    e.first = *key;
    e.second = RowKey::encode(table->second, load_be<uint64_t>(key->data() + key->size() - 8));
    changes.push_back(std::move(e));
  }
  return changes;
}

CoreResult<std::optional<RangeChangeRecord>> record_range_changes(SqlDataSnapshot snapshot,
                                                                  KvTransaction& txn) {
  std::map<Bytes, std::optional<Bytes>, BytesLess> now;
  for (const auto& [key, old] : snapshot.touched()) {
    std::optional<Bytes> value = MORVEL_TRY(txn.get(key));
    now.emplace_hint(now.end(), key, std::move(value));
  }
  std::vector<ChangeEntry> changes =
      MORVEL_TRY(range_changes_of(snapshot, snapshot.touched(), now));
  if (changes.empty()) return std::optional<RangeChangeRecord>();
  RangeChangeRecord record = MORVEL_TRY(
      append_range_changes(txn, snapshot.scope(), snapshot.range_id(), std::move(changes)));
  return std::optional<RangeChangeRecord>(std::move(record));
}

}  // namespace morvel::sql
