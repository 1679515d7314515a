#include "core/kv/owned_txn_state.h"

#include <limits>

namespace morvel {
namespace {

CoreError unknown_savepoint() {
  return CoreError::InvalidParameter{"savepoint", "unknown savepoint identifier"};
}

// Index of `id` searching from the newest savepoint back, or -1.
ptrdiff_t find_savepoint(const OwnedTxnState& s, SavepointId id) {
  for (ptrdiff_t i = static_cast<ptrdiff_t>(s.savepoints.size()) - 1; i >= 0; --i) {
    if (s.savepoints[i].first == id) return i;
  }
  return -1;
}

}  // namespace

CoreResult<void> check_writable(const OwnedTxnState& s) {
  if (s.finished != 0) return unexpected(CoreError::TxnClosed{});
  if (s.mode == TxnMode::ReadOnly) return unexpected(CoreError::TxnReadOnly{});
  if (s.cursor_open) return unexpected(CoreError::TxnClosed{});
  return {};
}

CoreResult<void> check_idle(const OwnedTxnState& s) {
  if (s.finished != 0 || s.cursor_open) return unexpected(CoreError::TxnClosed{});
  return {};
}

CoreResult<SavepointId> push_savepoint(OwnedTxnState& s) {
  if (s.next_savepoint_id == std::numeric_limits<uint64_t>::max()) {
    return unexpected(CoreError::InvalidParameter{"savepoint", "savepoint identifier overflow"});
  }
  const SavepointId id = s.next_savepoint_id++;
  s.savepoints.emplace_back(id, s.write_set);
  return id;
}

CoreResult<void> rollback_to_savepoint(OwnedTxnState& s, SavepointId id) {
  const ptrdiff_t i = find_savepoint(s, id);
  if (i < 0) return unexpected(unknown_savepoint());
  s.write_set = s.savepoints[i].second;
  s.savepoints.resize(i + 1);
  return {};
}

CoreResult<void> release_savepoint(OwnedTxnState& s, SavepointId id) {
  const ptrdiff_t i = find_savepoint(s, id);
  if (i < 0) return unexpected(unknown_savepoint());
  s.savepoints.resize(i);
  return {};
}

}  // namespace morvel
