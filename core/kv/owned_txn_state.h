// The state record of an owned transaction (both engines use it) and the rules that are the
// same for both: the refusal checks, the savepoint stack, and the handle operations that only
// touch the state record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/poison_lock.h"
#include "core/core_error.h"
#include "core/kv/memory_charge.h"
#include "core/kv/owned_transaction.h"
#include "core/kv/txn_types.h"

namespace morvel {

// What writes made under a savepoint replaced in the write set, newest last, so that a savepoint
// rollback can put it back: one record per write, the keys and replaced values in one buffer,
// so that logging a write allocates nothing once the buffer has grown and releasing a
// statement's savepoint frees nothing. A replaced value of kApartBytes or more is kept in a
// block of its own: the buffer would otherwise copy a statement's wide rows each time it grows.
class UndoLog {
 public:
  struct Record {
    ByteView key;
    bool had_entry = false;
    std::optional<ByteView> previous;  // the replaced entry (a delete is nullopt) if had_entry
  };

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // Opens the record of a write of `key`; previous() then gives the entry it replaces.
  // Either both the record and its key bytes are added or, on a throw, neither.
  void begin(ByteView key) {
    const size_t at = bytes_.size();
    bytes_.insert(bytes_.end(), key.begin(), key.end());
    try {
      records_.push_back({at, key.size(), false, false, false, 0});
    } catch (...) {
      bytes_.resize(at);
      throw;
    }
  }
  // On a throw the newest record is left as it was.
  void previous(std::optional<ByteView> value) {
    Stored& r = records_.back();
    if (value) {
      if (value->size() >= kApartBytes) {
        apart_.emplace_back(value->begin(), value->end());
        apart_bytes_ += value->size();
        r.apart = true;
      } else {
        bytes_.insert(bytes_.end(), value->begin(), value->end());
      }
      r.has_value = true;
      r.value_size = value->size();
    }
    r.had_entry = true;
  }
  // The newest record: its views hold until it is popped or the log changes.
  Record back() const {
    const Stored& r = records_.back();
    Record out{ByteView(bytes_.data() + r.key_at, r.key_size), r.had_entry, std::nullopt};
    if (r.apart) {
      out.previous = ByteView(apart_.back());
    } else if (r.has_value) {
      out.previous = ByteView(bytes_.data() + r.key_at + r.key_size, r.value_size);
    }
    return out;
  }
  void pop_back() {
    if (records_.back().apart) {
      apart_bytes_ -= apart_.back().size();
      apart_.pop_back();
    }
    bytes_.resize(records_.back().key_at);
    records_.pop_back();
  }
  // What the log's records and bytes take, for its memory charge.
  uint64_t held_bytes() const {
    return bytes_.size() + records_.size() * sizeof(Stored) + apart_bytes_;
  }
  void clear() {
    records_.clear();
    apart_.clear();
    apart_bytes_ = 0;
    // A large statement's buffer goes back; a small one is kept for the next statement.
    if (bytes_.capacity() > kKeptBytes) {
      Bytes().swap(bytes_);
    } else {
      bytes_.clear();
    }
  }

 private:
  static constexpr size_t kKeptBytes = size_t{1} << 20;
  static constexpr size_t kApartBytes = size_t{64} << 10;
  struct Stored {
    size_t key_at = 0;
    size_t key_size = 0;
    bool had_entry = false;
    bool has_value = false;
    bool apart = false;     // the value is apart_'s entry of this record
    size_t value_size = 0;  // the value follows the key, unless apart
  };
  std::vector<Stored> records_;
  Bytes bytes_;
  std::vector<Bytes> apart_;  // one per record with `apart`, in the records' order
  uint64_t apart_bytes_ = 0;
};

// What an open streaming scan of the transaction has yet to read of its own write set, as it
// stood when the scan began: before the transaction changes the entry of a key the scan has not
// reached, the entry (or its absence) is saved here. Guarded by the state lock.
struct WriteWatch {
  struct Saved {
    bool had_entry = false;
    std::optional<Bytes> value;  // the entry when had_entry (a delete is nullopt)
  };
  ScanBounds bounds;
  std::optional<Bytes> passed;  // the scan has read every key up to this one
  std::map<Bytes, Saved, BytesLess> saved;

  bool ahead(ByteView key) const {
    if (compare_bytes(key, bounds.start) < 0 || !bounds.admits(key)) return false;
    return !passed || compare_bytes(key, *passed) > 0;
  }
};

// Guarded by the owning transaction's state lock.
struct OwnedTxnState {
  // Each savepoint marks the undo log's length when it was taken (oldest first). Writes made
  // while any savepoint exists log what they replaced, so a savepoint costs nothing and a
  // rollback costs the writes made after it, not the size of the write set.
  std::vector<std::pair<SavepointId, size_t>> savepoints;
  // The undo log's charge, bound where the write set's is: a statement that rewrites the
  // transaction's own wide rows keeps their former values here. Given back as the log shrinks
  // and when it is cleared; declared first, so that it is given back after the log is freed.
  MemoryCharge undo_charge;
  UndoLog undo;
  ReadSet read_set = make_read_set();
  uint64_t txn_id = 0;
  uint64_t snapshot_seq = 0;
  // The write set's charge on an in-memory store's memory account (unbound on disk); declared
  // first, so that it is given back after the set is freed.
  MemoryCharge charge;
  WriteSet write_set;
  SavepointId next_savepoint_id = 1;
  TxnMode mode = TxnMode::ReadOnly;
  bool cursor_open = false;
  uint8_t finished = 0;  // 0 active, 1 commit started, 2 rolled back
  // A read passed over a key changed after the snapshot (the engine keeps only the newest
  // version), so what it reported may miss a key that existed at the snapshot.
  bool stale_read = false;
  // The open streaming scans that see the write set as it stood when they began.
  std::vector<std::shared_ptr<WriteWatch>> write_watches;
};

// Drops `watch` from the open scans' list (order is not kept); no-op when absent.
void forget_write_watch(OwnedTxnState& s, const WriteWatch* watch) noexcept;

// TxnClosed when finished; for put/delete then TxnReadOnly, then TxnClosed with a cursor open.
CoreResult<void> check_writable(const OwnedTxnState& s);
// TxnClosed when finished or a cursor is open (savepoints, scans, commit, rollback).
CoreResult<void> check_idle(const OwnedTxnState& s);

// Puts `value` (nullopt: a delete) for `key` into the write set, logging what it replaced
// while a savepoint exists; the caller has made check_writable first.
void record_write(OwnedTxnState& s, ByteView key, std::optional<ByteView> value);
// record_write of a `key` whose place in the write set is `at` (no change to the set since).
void record_write_at(OwnedTxnState& s, const WriteSet::Spot& at, ByteView key,
                     std::optional<ByteView> value);

// Savepoint rules; the caller has made check_idle first.
CoreResult<SavepointId> push_savepoint(OwnedTxnState& s);
CoreResult<void> rollback_to_savepoint(OwnedTxnState& s, SavepointId id);
CoreResult<void> release_savepoint(OwnedTxnState& s, SavepointId id);

// What commit hands the engine to validate and apply.
struct CommitInput {
  // The writes' charge, held until they are applied or dropped (declared first: it is given
  // back after they are freed).
  MemoryCharge charge;
  WriteSet writes;
  ReadSet reads;
  uint64_t snapshot_seq = 0;
  TxnMode mode = TxnMode::ReadOnly;
  bool stale_read = false;
  // The open streaming scans that see the write set as it stood when they began.
  std::vector<std::shared_ptr<WriteWatch>> write_watches;
};
// Commit's part on the state record: finishes the transaction and takes its writes and reads.
// TxnClosed when it is finished already, or while a cursor is open (the transaction is then
// finished as rolled back, so the cursor records nothing more).
CoreResult<CommitInput> take_commit_input(Mutex<OwnedTxnState>& state);
// Rollback's part on the state record: TxnClosed when finished already; otherwise finished as
// rolled back, then TxnClosed while a cursor is open, else its writes and reads dropped.
CoreResult<void> finish_rollback(OwnedTxnState& s);

// Marks the transaction's scan cursor closed; a cursor's destructor passes `ignore_poison` so
// that it never throws.
void mark_cursor_closed(Mutex<OwnedTxnState>& state, bool ignore_poison);

// An owned transaction handle of either engine: writes and savepoints go to the state record
// alone. The engine keeps the record where its open cursor can reach it too and gives it up on
// commit or rollback, after which open_state() returns null and every operation TxnClosed.
class OwnedTxnHandle : public OwnedTransaction {
 public:
  uint64_t id() const override { return id_; }
  TxnMode mode() const override { return mode_; }
  CoreResult<void> put(Bytes key, Bytes value) override;
  CoreResult<void> delete_key(Bytes key) override;
  CoreResult<void> write_view(ByteView key, std::optional<ByteView> value) override {
    return write(key, value);
  }
  CoreResult<SavepointId> savepoint() override;
  CoreResult<void> rollback_to_savepoint(SavepointId id) override;
  CoreResult<void> release_savepoint(SavepointId id) override;
  CoreResult<std::unique_ptr<OwnedScanCursor>> scan_prefix(ByteView prefix) override {
    return open_scan(ScanBounds::for_prefix(prefix));
  }
  CoreResult<std::unique_ptr<OwnedScanCursor>> scan_range(ByteView start, ByteView end) override {
    return open_scan(ScanBounds::for_range(start, end));
  }
  CoreResult<std::unique_ptr<OwnedScanCursor>> scan_from(ByteView start) override {
    return open_scan(ScanBounds::from(start));
  }
  std::optional<std::optional<Bytes>> own_write(ByteView key) override;
  OwnOverwriteOutcome overwrite_own(ByteView key, void* context, OwnOverwrite next) override;

 protected:
  virtual Mutex<OwnedTxnState>* open_state() = 0;
  virtual CoreResult<std::unique_ptr<OwnedScanCursor>> open_scan(ScanBounds bounds) = 0;
  // A write's refusals, charge and record under the held state lock, for a `key` whose place
  // in the write set is `at`.
  static CoreResult<void> write_at(OwnedTxnState& st, const WriteSet::Spot& at, ByteView key,
                                   std::optional<ByteView> value);

  uint64_t id_ = 0;
  TxnMode mode_ = TxnMode::ReadOnly;

 private:
  CoreResult<void> write(ByteView key, std::optional<ByteView> value);
};

}  // namespace morvel
