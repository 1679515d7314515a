// The range-change journal: records of row and index changes stored as key-value entries
// under one fixed prefix, numbered per scope by epochs kept beside them, all written through
// one KvTransaction so that a record and its epoch become visible together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "core/kv/kv_store.h"
#include "core/kv/memory_charge.h"

namespace morvel {

class MemoryTransaction;

// Stored layouts (this file writes them):
//
// Every journal key begins with the 21-byte prefix 0x00 "morvel/range-change/".
//
// Record key: prefix | scope bytes | 0x00 | origin u64 BE | epoch u64 BE | 0x00 | identity.
//
// Record value, integers little-endian, byte strings and texts as u64 LE length + bytes:
//   scope, origin u64, epoch u64, previous_epoch (u8 0 = absent, or u8 1 + u64),
//   identity, changes: u64 count, then per entry u32 kind, for kinds 2 and 3 a u32
//   index_number, first (length + bytes), second (length + bytes).
// `identity` is the lowercase hex SHA-256 of the `changes` field exactly as encoded.
//
// Epoch state key: prefix | "epoch/" | scope bytes; value: the scope's latest epoch, u64 BE.

inline constexpr std::string_view kRangeChangePrefix{"\0morvel/range-change/", 21};

enum class ChangeKind : uint32_t {
  RowPut = 0,
  RowDelete = 1,
  IndexPut = 2,
  IndexDelete = 3,
};

// One change. Row kinds: first = row key, second = the row's new value (put) or old value
// (delete, empty when none). Index kinds: first = index entry bytes, second = the indexed
// row's RowKey, and index_number = the number after the index key's first byte.
struct ChangeEntry {
  uint32_t kind = 0;
  uint32_t index_number = 0;  // stored only for kinds 2 and 3
  Bytes first;
  Bytes second;
};

struct RangeChangeRecord {
  Bytes scope;
  uint64_t origin = 0;
  uint64_t epoch = 0;
  std::optional<uint64_t> previous_epoch;
  std::string identity;
  std::vector<ChangeEntry> changes;
};

// The `changes` field as encoded in the value (the bytes `identity` hashes).
Bytes encode_change_list(const std::vector<ChangeEntry>& changes);
// Lowercase hex SHA-256 of the encoded change list.
std::string change_list_identity(const std::vector<ChangeEntry>& changes);
Bytes range_change_record_key(const RangeChangeRecord& record);
Bytes encode_range_change_value(const RangeChangeRecord& record);
Bytes range_change_epoch_key(ByteView scope);

// Stores the record under its key; returns the key, or the put's error unchanged.
CoreResult<Bytes> change_journal_append(KvTransaction& txn, const RangeChangeRecord& record);

// InvalidFormat "range-change epoch overflow".
CoreError range_change_epoch_overflow();

// Appends one record for `scope` with the next epoch (1 for a new scope), its identity
// computed from `changes`, and stores the new epoch, all in `txn`. Fails with InvalidFormat
// "invalid range-change epoch state" for a stored epoch that is not 8 bytes, or the overflow
// error at the largest epoch; nothing is written then. Returns the record.
CoreResult<RangeChangeRecord> append_range_changes(KvTransaction& txn, ByteView scope,
                                                   uint64_t origin,
                                                   std::vector<ChangeEntry> changes);

// A record's value built as its changes are added, for records too large to hold twice (a bulk
// load's): room for the fields before the change list is kept at the front of the first block,
// the changes are encoded after it, and append hashes the list where it lies and fills the fields
// in. Past the first block the list goes on in fixed-size blocks, so that a large record is never
// regrown by copying; append copies them into the record's place in an in-memory transaction's
// write set (elsewhere, into one exactly-sized value), freeing each as it goes, so the record is
// never held whole twice. The record it writes equals append_range_changes's for the same
// changes. One thread.
class RangeChangeWriter {
 public:
  explicit RangeChangeWriter(ByteView scope);
  // With `txn` an active read-write in-memory transaction, a list past the first block is
  // written straight into its write set (MemoryTransaction::grow_value) and append places it
  // there, so the record is never copied before the commit; `txn` must outlive the writer.
  // Otherwise (another engine or state) as the one-argument form.
  RangeChangeWriter(ByteView scope, KvTransaction& txn);
  RangeChangeWriter(const RangeChangeWriter&) = delete;
  RangeChangeWriter& operator=(const RangeChangeWriter&) = delete;
  ~RangeChangeWriter();
  // Encodes one change (index_number is stored only for kinds 2 and 3).
  void add(uint32_t kind, uint32_t index_number, ByteView first, ByteView second);
  uint64_t count() const { return count_; }
  // The bytes held so far.
  size_t size() const { return size_; }
  // What the writer's bytes are charged to (unbound: nothing). append gives the charge back as
  // it writes the record, whose bytes the write set's charge then covers.
  MemoryCharge& charge() { return charge_; }
  // As append_range_changes: takes the scope's next epoch, writes the record and the epoch into
  // `txn` and returns the record without its changes; the same errors, and nothing written on
  // them. Consumes the encoded changes. With `key`, the record's key is also written there.
  CoreResult<RangeChangeRecord> append(KvTransaction& txn, uint64_t origin, Bytes* key = nullptr);
  // As append, without the record given back (nothing of it copied out).
  CoreResult<void> append_record(KvTransaction& txn, uint64_t origin, Bytes* key = nullptr);

 private:
  struct Head;
  // append's work; the record's fields into `out` when given.
  CoreResult<void> write_record(KvTransaction& txn, uint64_t origin, Bytes* key,
                                RangeChangeRecord* out);
  // Where the next entry of `size` bytes goes: the end of the last block, or a new block.
  uint8_t* room_for(size_t size);

  // Moves what value_ holds into the write set of `into_`; from then on the list grows there.
  void move_into_write_set();
  // append's end for a list in the write set (`room`: the header's room before the list).
  CoreResult<void> append_in_set(Head& head, size_t room, Bytes* key, RangeChangeRecord* out);
  size_t record_key_size() const {
    return kRangeChangePrefix.size() + scope_.size() + 1 + 8 + 8 + 1 + 64;
  }

  struct Scratch;
  Scratch* scratch_ = nullptr;    // the thread's kept buffers, or own_
  std::unique_ptr<Scratch> own_;  // when another writer of the thread holds them
  ByteView scope_;                // in the scratch's room
  Bytes value_;              // header room, then the change list (its count filled in by append)
  std::vector<Bytes> more_;  // the rest of the list, in order
  MemoryTransaction* into_ = nullptr;
  bool in_set_ = false;  // the value so far lies in into_'s write set, not in value_
  size_t size_ = 0;
  uint64_t count_ = 0;
  MemoryCharge charge_;
};

// Key list: u32 LE count, then per key u32 LE length + bytes. InvalidFormat "key too long" for
// a key longer than 2^32 − 1 bytes; InvalidFormat "too many keys" past 2^32 − 1 keys.
CoreResult<Bytes> encode_key_list(const std::vector<Bytes>& keys);

}  // namespace morvel
