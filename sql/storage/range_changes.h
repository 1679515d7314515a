// The range-change record of one read-write transaction: every row key and secondary-index key
// whose presence or value differs from the transaction's start, with the scope's next epoch.
// Built from the keys the transaction itself wrote, each compared with its value before the
// transaction's first write of it, so its cost follows the size of the change, not of the
// database.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "core/core_error.h"
#include "core/kv/change_journal.h"
#include "core/kv/kv_store.h"
#include "core/kv/memory_charge.h"
#include "sql/storage/touched_keys.h"

namespace morvel::sql {

class SqlDataSnapshot {
 public:
  using IndexTables = std::map<uint32_t, uint32_t>;  // index id → its table id

  // Scope "local-default", range id 1.
  SqlDataSnapshot()
      : scope_(to_bytes("local-default")), index_tables_(std::make_shared<const IndexTables>()) {}
  SqlDataSnapshot(Bytes scope, uint64_t range_id, IndexTables index_tables)
      : scope_(std::move(scope)),
        range_id_(range_id),
        index_tables_(std::make_shared<const IndexTables>(std::move(index_tables))) {}
  // A snapshot sharing its index map with the others of the same catalog.
  static SqlDataSnapshot sharing(Bytes scope, uint64_t range_id,
                                 std::shared_ptr<const IndexTables> index_tables) {
    return SqlDataSnapshot(Shared{}, std::move(scope), range_id, std::move(index_tables));
  }

  // Charges the notes kept from now on to an in-memory store's memory account (null: none), so
  // that its memory limit bounds them; they are given back when the snapshot goes.
  void charge_to(std::shared_ptr<MemoryKv> store) { charge_.bind(std::move(store)); }

  // Must be called before every put or delete of the transaction; keys outside [0x01, 0x03)
  // are ignored. The first call for a key keeps the value the transaction sees before writing
  // it (its value at the snapshot). MemoryLimitExceeded when the charged account has no room
  // for the note; nothing is kept then.
  CoreResult<void> note_write(KvTransaction& txn, ByteView key);
  // As note_write, with the value the transaction sees given by the caller (read by a scan).
  // The bytes are copied into the note; the views need last only for the call.
  CoreResult<void> note_before(ByteView key, std::optional<ByteView> value);
  // As note_before of each of `keys` (ascending, distinct, of one group: a table's rows or one
  // index's entries) with `value`, merged among the group's notes in one pass. MemoryLimitExceeded
  // when the account has no room for all the new notes; none is kept then.
  CoreResult<void> note_sorted_before(std::span<const ByteView> keys,
                                      std::optional<ByteView> value);
  // Notes every key of a group (`prefix`: 0x01 or 0x02 and a u32 id, a table's rows or an
  // index's entries) at once, after the plain in-memory transaction that records the changes
  // deleted the group's range (delete_range): the record then reads the group's keys from the
  // store's snapshot and the transaction (MemoryTransaction::walk_range_states) instead of from
  // notes, and later notes of its keys are passed over. The transaction must have begun with
  // this snapshot (nothing written before it), since the values before come from the store.
  // False, and nothing noted, for another prefix.
  bool note_deleted_group(ByteView prefix);
  // Whether note_deleted_group takes `prefix`.
  static bool is_key_group(ByteView prefix);
  // The groups note_deleted_group took, ascending.
  const std::vector<Bytes>& deleted_groups() const { return deleted_groups_; }

  const Bytes& scope() const { return scope_; }
  uint64_t range_id() const { return range_id_; }
  const IndexTables& index_tables() const { return *index_tables_; }
  // Key → value before the transaction's first write (none: the key was absent).
  const TouchedKeys& touched() const { return touched_; }
  // TouchedKeys::drain over the notes, their charge given back with each group freed.
  template <class Fn, class GroupEnd>
  auto drain_touched(Fn&& fn, GroupEnd&& group_end) {
    return touched_.drain(fn, [&](uint64_t bytes) {
      auto done = group_end();
      if (done) charge_.give_back(bytes);
      return done;
    });
  }
  // Hands the touched keys over, leaving none.
  TouchedKeys release_touched() { return std::exchange(touched_, {}); }

 private:
  struct Shared {};
  SqlDataSnapshot(Shared, Bytes scope, uint64_t range_id,
                  std::shared_ptr<const IndexTables> index_tables)
      : scope_(std::move(scope)), range_id_(range_id), index_tables_(std::move(index_tables)) {}
  // Whether the key lies in a group noted whole.
  bool in_deleted_group(ByteView key) const;

  Bytes scope_;
  uint64_t range_id_ = 1;
  std::shared_ptr<const IndexTables> index_tables_;
  MemoryCharge charge_;  // declared first: given back after the notes are freed
  TouchedKeys touched_;
  std::vector<Bytes> deleted_groups_;
};

// The changes of the keys in ascending byte order: a key 0x01… as RowPut (its new value) or
// RowDelete (its old value), a key 0x02… of an index the snapshot knows as IndexPut or
// IndexDelete with the indexed row's key. InvalidFormat "invalid SQL row key in journal: invalid
// canonical primary row-key encoding" / "invalid SQL secondary-index key in journal".
CoreResult<std::vector<ChangeEntry>> range_changes_of(
    const SqlDataSnapshot& snapshot, const std::map<Bytes, std::optional<Bytes>, BytesLess>& before,
    const std::map<Bytes, std::optional<Bytes>, BytesLess>& after);

// Computes the changes from the written keys and, when there is any, writes the record and
// the new epoch into `txn`; nothing is written on failure or without a change.
CoreResult<std::optional<RangeChangeRecord>> record_range_changes(SqlDataSnapshot snapshot,
                                                                  KvTransaction& txn);

// What record_range_changes writes, built straight into the record's value as the touched keys
// are compared (no list of changes beside it), for records of any size; the snapshot is only
// read. Returns the record's key, or none when nothing changed (nothing is written then, nor on
// failure). The same errors as record_range_changes.
CoreResult<std::optional<Bytes>> write_range_changes(const SqlDataSnapshot& snapshot,
                                                     KvTransaction& txn);
// As write_range_changes, using the notes up as it goes (a table's or an index's keys at a
// time, once their changes are encoded), so that the notes and the record are never held whole
// together. The snapshot is left without notes (some may be left after a failure).
CoreResult<std::optional<Bytes>> write_range_changes(SqlDataSnapshot&& snapshot,
                                                     KvTransaction& txn);

}  // namespace morvel::sql
