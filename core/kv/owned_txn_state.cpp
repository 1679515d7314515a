#include "core/kv/owned_txn_state.h"

#include <array>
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

// Runs `f` on the state record of an open transaction without an open cursor.
template <class F>
auto with_idle_state(Mutex<OwnedTxnState>* state, F f)
    -> decltype(f(std::declval<OwnedTxnState&>())) {
  if (state == nullptr) return unexpected(CoreError::TxnClosed{});
  auto st = state->lock_or_throw();
  MORVEL_TRY_VOID(check_idle(*st));
  return f(*st);
}

// Saves the entry of `key` for every streaming scan that has yet to read it, before it changes.
void save_for_watches(OwnedTxnState& s, ByteView key) {
  for (const auto& watch : s.write_watches) {
    if (!watch->ahead(key) || watch->saved.contains(key)) continue;
    WriteWatch::Saved saved;
    if (auto it = s.write_set.find(key); it != s.write_set.end()) {
      saved.had_entry = true;
      saved.value = it->owned_value();
    }
    watch->saved.emplace(Bytes(key.begin(), key.end()), std::move(saved));
  }
}

// Saves every entry streaming scans have yet to read, before the write set goes.
void save_all_for_watches(OwnedTxnState& s) {
  for (const auto& watch : s.write_watches) {
    auto it = watch->passed ? s.write_set.upper_bound(*watch->passed)
                            : s.write_set.lower_bound(watch->bounds.start);
    for (; it != s.write_set.end() && watch->bounds.admits(it->first); ++it) {
      watch->saved.try_emplace(Bytes(it->first.begin(), it->first.end()),
                               WriteWatch::Saved{true, it->owned_value()});
    }
  }
}

}  // namespace

void forget_write_watch(OwnedTxnState& s, const WriteWatch* watch) noexcept {
  auto& list = s.write_watches;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].get() == watch) {
      list[i] = std::move(list.back());
      list.pop_back();
      return;
    }
  }
}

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
  s.savepoints.emplace_back(id, s.undo.size());
  return id;
}

namespace {

// The undo log is charged at most this far behind what it holds, so that a statement of small
// writes charges it once in many writes.
constexpr uint64_t kUndoChargeStep = uint64_t{64} << 10;

void settle_undo(OwnedTxnState& s) {
  if (!s.undo_charge.bound()) return;
  const uint64_t held = s.undo.held_bytes();
  if (held > s.undo_charge.charged() + kUndoChargeStep) s.undo_charge.settle_to(held);
}

void clear_undo(OwnedTxnState& s) {
  s.undo.clear();
  s.undo_charge.release();
}

// What every write of `key` does around `write(fill)`: the watches saved first, and under a
// savepoint an undo entry put in place before it, which `fill(previous)` fills from the entry
// the write replaces (not called: the key had none); an allocation failure anywhere in the
// write leaves the write undone, and its entry goes too.
template <class Write>
void undoable_write(OwnedTxnState& s, ByteView key, Write&& write) {
  if (!s.write_watches.empty()) save_for_watches(s, key);
  if (s.savepoints.empty()) {
    write([](std::optional<ByteView>) {});
    return;
  }
  s.undo.begin(key);
  try {
    write([&s](std::optional<ByteView> previous) { s.undo.previous(previous); });
  } catch (...) {
    s.undo.pop_back();
    throw;
  }
  settle_undo(s);
}

}  // namespace

void record_write(OwnedTxnState& s, ByteView key, std::optional<ByteView> value) {
  record_write_at(s, s.write_set.spot(key), key, value);
}

void record_write_at(OwnedTxnState& s, const WriteSet::Spot& at, ByteView key,
                     std::optional<ByteView> value) {
  undoable_write(s, key, [&](auto fill) {
    if (const WriteEntry* before = at.entry()) fill(before->second);
    s.write_set.assign_at(at, key, value);
  });
}

CoreResult<void> rollback_to_savepoint(OwnedTxnState& s, SavepointId id) {
  const ptrdiff_t i = find_savepoint(s, id);
  if (i < 0) return unexpected(unknown_savepoint());
  const size_t mark = s.savepoints[i].second;
  // Newest first, so a key written twice ends with what it held at the savepoint.
  while (s.undo.size() > mark) {
    const UndoLog::Record u = s.undo.back();
    if (!s.write_watches.empty()) save_for_watches(s, u.key);
    if (u.had_entry) {
      s.write_set.assign(u.key, u.previous);
    } else {
      s.write_set.erase(u.key);
    }
    s.undo.pop_back();
  }
  const uint64_t held = s.undo.held_bytes();
  if (s.undo_charge.charged() > held) s.undo_charge.give_back(s.undo_charge.charged() - held);
  s.savepoints.resize(i + 1);
  return {};
}

CoreResult<void> release_savepoint(OwnedTxnState& s, SavepointId id) {
  const ptrdiff_t i = find_savepoint(s, id);
  if (i < 0) return unexpected(unknown_savepoint());
  s.savepoints.resize(i);
  // Entries after an older savepoint's mark still serve its rollback.
  if (s.savepoints.empty()) clear_undo(s);
  return {};
}

CoreResult<CommitInput> take_commit_input(Mutex<OwnedTxnState>& state) {
  auto st = state.lock_or_throw();
  if (st->finished != 0) return unexpected(CoreError::TxnClosed{});
  if (st->cursor_open) {
    st->finished = 2;
    return unexpected(CoreError::TxnClosed{});
  }
  st->finished = 1;
  if (!st->write_watches.empty()) save_all_for_watches(*st);
  CommitInput in;
  in.writes = std::exchange(st->write_set, WriteSet{});
  in.charge = std::move(st->charge);
  in.reads = std::exchange(st->read_set, make_read_set());
  st->savepoints.clear();
  clear_undo(*st);
  in.snapshot_seq = st->snapshot_seq;
  in.mode = st->mode;
  in.stale_read = st->stale_read;
  return in;
}

CoreResult<void> finish_rollback(OwnedTxnState& s) {
  if (s.finished != 0) return unexpected(CoreError::TxnClosed{});
  s.finished = 2;
  if (s.cursor_open) return unexpected(CoreError::TxnClosed{});
  if (!s.write_watches.empty()) save_all_for_watches(s);
  s.write_set.clear();
  s.charge.release();
  s.read_set.clear();
  s.savepoints.clear();
  clear_undo(s);
  return {};
}

void mark_cursor_closed(Mutex<OwnedTxnState>& state, bool ignore_poison) {
  if (ignore_poison) {
    state.lock_ignoring_poison()->cursor_open = false;
  } else {
    state.lock_or_throw()->cursor_open = false;
  }
}

CoreResult<void> OwnedTxnHandle::write(ByteView key, std::optional<ByteView> value) {
  Mutex<OwnedTxnState>* state = open_state();
  if (state == nullptr) return unexpected(CoreError::TxnClosed{});
  auto st = state->lock_or_throw();
  return write_at(*st, st->write_set.spot(key), key, value);
}

CoreResult<void> OwnedTxnHandle::write_at(OwnedTxnState& st, const WriteSet::Spot& at, ByteView key,
                                          std::optional<ByteView> value) {
  MORVEL_TRY_VOID(check_writable(st));
  uint64_t more = key.size() + (value ? value->size() : 0) + kWriteEntryOverhead;
  if (!st.savepoints.empty()) {
    // The undo log copies the value this write replaces: it counts against the limit too.
    const WriteEntry* before = at.entry();
    if (before != nullptr && before->second) more += before->second->size();
  }
  MORVEL_TRY_VOID(st.charge.check_write(key.size(), more));
  record_write_at(st, at, key, value);
  st.charge.settle_to(st.write_set.held_bytes());
  return {};
}

CoreResult<void> OwnedTxnHandle::put(Bytes key, Bytes value) { return write(key, ByteView(value)); }

CoreResult<void> OwnedTxnHandle::delete_key(Bytes key) { return write(key, std::nullopt); }

CoreResult<SavepointId> OwnedTxnHandle::savepoint() {
  return with_idle_state(open_state(), [](OwnedTxnState& s) { return push_savepoint(s); });
}

CoreResult<void> OwnedTxnHandle::rollback_to_savepoint(SavepointId id) {
  return with_idle_state(open_state(),
                         [id](OwnedTxnState& s) { return morvel::rollback_to_savepoint(s, id); });
}

CoreResult<void> OwnedTxnHandle::release_savepoint(SavepointId id) {
  return with_idle_state(open_state(),
                         [id](OwnedTxnState& s) { return morvel::release_savepoint(s, id); });
}

OwnOverwriteOutcome OwnedTxnHandle::overwrite_own(ByteView key, void* context, OwnOverwrite next) {
  using Outcome = OwnOverwriteOutcome;
  // The same answers as own_write for "none": an ended transaction, or no entry.
  Mutex<OwnedTxnState>* state = open_state();
  if (state == nullptr) return Outcome::NoOwnWrite;
  auto st = state->lock_or_throw();
  const auto it = st->write_set.find(key);
  if (it == st->write_set.end()) return Outcome::NoOwnWrite;
  if (!check_writable(*st)) return Outcome::Declined;
  const std::optional<ByteView> own = (*it).second;
  constexpr size_t kLargest = 64;
  if (!own || own->size() > kLargest) return Outcome::Declined;
  if (!st->charge.check(key.size() + own->size() + kWriteEntryOverhead)) {
    return Outcome::Declined;
  }
  std::array<uint8_t, kLargest> value;
  const std::span<uint8_t> out(value.data(), own->size());
  if (!next(context, *own, out)) return Outcome::Declined;
  undoable_write(*st, key, [&](auto fill) {
    fill(*own);
    st->write_set.overwrite(it, out);
  });
  st->charge.settle_to(st->write_set.held_bytes());
  return Outcome::Written;
}

std::optional<std::optional<Bytes>> OwnedTxnHandle::own_write(ByteView key) {
  Mutex<OwnedTxnState>* state = open_state();
  if (state == nullptr) return std::nullopt;
  auto st = state->lock_or_throw();
  auto it = st->write_set.find(key);
  if (it == st->write_set.end()) return std::nullopt;
  return it->owned_value();
}

}  // namespace morvel
