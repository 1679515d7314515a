// The records of the write-ahead log: what one committed write set looks like in memory and
// on disk, with the encoder and the checking decoder that replay uses.
//
// Record layout (little-endian, may be split over ring segments):
//   0       u64  LSN
//   8       u32  B = payload length + 4 (at least 5)
//   12      B-4  payload: type byte, then
//                0 Put:    varint key len, key, varint value len, value
//                1 Delete: varint key len, key, varint 0
//                2 Batch:  varint op count, per op: op type (0 put, 1 delete), varint key
//                          len, key, varint value len, value (len 0 and no bytes for a delete)
//   8+B     u32  CRC-32 of bytes 0 .. 7+B
// Varints are unsigned LEB128 of a u64, shortest form, at most ten bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "core/core_error.h"
#include "core/kv/write_set.h"

namespace morvel::lsm {

inline constexpr size_t kWalRecordHeader = 12;

struct WalBatchOp {
  Bytes key;
  std::optional<Bytes> value;  // absent for a delete
  uint8_t op_type = 0;         // 0 put, 1 delete

  bool operator==(const WalBatchOp&) const = default;
};

struct WalPut {
  Bytes key;
  Bytes value;
  bool operator==(const WalPut&) const = default;
};
struct WalDelete {
  Bytes key;
  bool operator==(const WalDelete&) const = default;
};
struct WalBatch {
  std::vector<WalBatchOp> ops;  // all share the record's LSN
  bool operator==(const WalBatch&) const = default;
};

// One log record in memory; it owns its bytes.
struct WalEntry {
  std::variant<WalPut, WalDelete, WalBatch> payload;
  uint64_t lsn = 0;

  bool operator==(const WalEntry&) const = default;
};

// Reads one varint from the first `available` bytes: (value, bytes used), or InvalidFormat
// "varint truncated" / "varint overflow" (continuation bit on the tenth byte).
CoreResult<std::pair<uint64_t, size_t>> decode_varint(ByteView bytes, size_t available);

// The payload bytes (type byte first) of an entry.
Bytes encode_wal_payload(const WalEntry& entry);
// The whole record: InvalidFormat "WAL entry too large" when B would not fit a u32.
CoreResult<Bytes> encode_wal_record(const WalEntry& entry);
// The record of a batch holding the write set's entries in key order (puts, and deletes for
// its deletes): the bytes encode_wal_record gives for that WalBatch, without copying them.
CoreResult<Bytes> encode_wal_batch_record(uint64_t lsn, const WriteSet& writes);
// A callable borrowed for the length of the call it is passed to: the parts of a record are
// handed on through it without a std::function's copy (and allocation) for every record.
template <class Signature>
class WalCallRef;
template <class R, class... Args>
class WalCallRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, WalCallRef> &&
           std::is_invocable_r_v<R, F&, Args...>)
      WalCallRef(F&& f)  // implicit: takes a lambda where it is passed
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::add_pointer_t<std::remove_reference_t<F>>>(o))(
              std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};
// Takes the next piece of a record being written (valid only during the call).
using WalPieceSink = WalCallRef<CoreResult<void>(ByteView)>;
// The length of encode_wal_batch_record's record, or its "WAL entry too large" error.
CoreResult<uint64_t> wal_batch_record_length(const WriteSet& writes);
// The same length counted a write at a time, for a caller that walks the writes anyway.
class WalBatchLength {
 public:
  void add(ByteView key, std::optional<ByteView> value);
  // The record's length for `count` writes (the number added), or "WAL entry too large".
  CoreResult<uint64_t> record_length(size_t count) const;

 private:
  uint64_t ops_ = 0;
};
// encode_wal_batch_record's bytes handed to `sink` in pieces of at most about 1 MiB instead of
// built whole, so a large commit's record never sits in memory at once. Stops at the sink's
// first error.
CoreResult<void> write_wal_batch_record(uint64_t lsn, const WriteSet& writes,
                                        const WalPieceSink& sink);
// As write_wal_batch_record, given the record's length (wal_batch_record_length's) so that the
// writes are not walked once more to count it.
CoreResult<void> write_wal_batch_record(uint64_t lsn, const WriteSet& writes, uint64_t total,
                                        const WalPieceSink& sink);
// Decodes one record from `bytes`, checking its CRC: (entry, bytes consumed = B + 12).
CoreResult<std::pair<WalEntry, size_t>> decode_wal_record(ByteView bytes);

}  // namespace morvel::lsm
