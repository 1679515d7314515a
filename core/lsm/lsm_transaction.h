// The plain transaction of the LSM store: it reads at a snapshot sequence, buffers its writes
// in a write set, records the keys it read from the store, and hands both sets to
// LsmKv::commit. Scans build their whole merged result before returning, except the streamed
// range scan.
#pragma once

#include <memory>
#include <vector>

#include "core/kv/kv_engine.h"
#include "core/lsm/lsm_kv.h"

namespace morvel::lsm {

class LsmKv;

class LsmTransaction final : public EngineTransaction {
 public:
  // Draws the snapshot, then the transaction id, from the store's counters.
  LsmTransaction(std::shared_ptr<LsmKv> store, TxnMode mode);
  ~LsmTransaction() override;

  TxnMode mode() const override { return mode_; }
  uint64_t snapshot_seq() const { return snapshot_seq_; }
  uint64_t txn_id() const { return txn_id_; }
  const ReadSet& read_set() const { return *read_set_; }

  // Own write first (not recorded); otherwise records the key and reads at the snapshot.
  CoreResult<std::optional<Bytes>> get(ByteView key) override;
  // As get of each key in turn, the own writes found by one walk of the write set.
  CoreResult<void> get_ascending(std::span<const ByteView> keys,
                                 std::vector<std::optional<Bytes>>& out) override;
  // The first key scan_range_streaming would hand out, and the same keys recorded, found by
  // searching each source of the store instead of opening the stream (LsmKv::first_key_at).
  std::optional<CoreResult<std::optional<Bytes>>> first_key(ByteView start, ByteView end) override;
  // TxnReadOnly in a read-only transaction.
  CoreResult<void> put(Bytes key, Bytes value) override;
  CoreResult<void> delete_key(Bytes key) override;
  // The write set copies the bytes: no copy is made on the way in.
  CoreResult<void> put_view(ByteView key, ByteView value) override;
  CoreResult<void> delete_view(ByteView key) override;
  // Every key of the range is recorded in the read set, deletions and own writes included.
  CoreResult<KvScanIterator> scan_prefix(ByteView prefix) override;
  CoreResult<KvScanIterator> scan_range(ByteView start, ByteView end) override;
  // Streamed from the store's sources, over the own writes of the range as they are when it
  // opens; keys are recorded as the stream reaches them (a read-write transaction), so one
  // that is not consumed to its end records only what it reached.
  CoreResult<KvScanIterator> scan_range_streaming(ByteView start, ByteView end) override;
  // One collection of the range at the snapshot, then a tombstone for every key the
  // transaction sees there. The commit checks every key of the range as a scan's read would
  // be: those deleted at the snapshot are recorded as read, the others as the tombstones
  // written. The tombstones are written when a read of the transaction meets the range, a
  // write goes past it, or at commit, so that ranges deleted in descending order (a table's
  // indexes, then its rows) are written ascending, each past the write set's last entry.
  CoreResult<void> delete_range(ByteView start, ByteView end) override;
  // Hands both sets to the store when read-write with writes; otherwise succeeds at once.
  CoreResult<void> commit() override;
  CounterAllocator* counters() override;
  std::optional<std::optional<Bytes>> own_write(ByteView key) override;

 private:
  // get of a key the transaction has not written.
  CoreResult<std::optional<Bytes>> get_unwritten(ByteView key);
  CoreResult<KvScanIterator> scan(ByteView lower, std::optional<ByteView> upper,
                                  std::optional<ByteView> prefix);
  // Records the keys of a collected range (ascending) as read, as one batch.
  void record_reads(const LsmScanView& view);
  // Writes the tombstones of the ranges delete_range has collected but not yet written.
  void place_pending() {
    if (!pending_.empty()) place_pending_ranges();
  }
  // place_pending before a read of the keys in [lo, hi) (hi absent: no end), when a collected
  // range meets them. A write needs it for no other reason than order: the tombstones placed
  // later leave a written key as it is, as a deletion before the write would.
  void place_pending_for(ByteView lo, std::optional<ByteView> hi) {
    if (!pending_.empty() && pending_meets(lo, hi, false)) place_pending_ranges();
  }
  // The same for the keys in [lo, hi], hi included.
  void place_pending_through(ByteView lo, ByteView hi) {
    if (!pending_.empty() && pending_meets(lo, hi, true)) place_pending_ranges();
  }
  // Before a write of `key` past the start of a collected range: the collected ranges are
  // placed first, so that their tombstones go ahead of it in the write set's order.
  void place_pending_before_write(ByteView key) {
    if (!pending_.empty() && compare_bytes(key, pending_.back().start) > 0) place_pending_ranges();
  }
  bool pending_meets(ByteView lo, std::optional<ByteView> hi, bool hi_included) const;
  void place_pending_ranges();
  // At commit: records as read each 8-byte write in a deleted range whose key held a version
  // at the snapshot and is not yet recorded (delete_range passed it over).
  void record_deleted_range_counters();

  // Shared with the streamed scans, which record the keys they reach.
  std::shared_ptr<ReadSet> read_set_ = std::make_shared<ReadSet>(make_read_set());
  std::shared_ptr<LsmKv> store_;
  uint64_t snapshot_seq_ = 0;
  uint64_t txn_id_ = 0;
  WriteSet write_set_;
  // The ranges delete_range deleted, [start, end).
  std::vector<std::pair<Bytes, Bytes>> deleted_ranges_;
  // Collected ranges whose tombstones are not yet written, each ending at or before the
  // start of the one ahead of it.
  struct PendingRange {
    Bytes start;
    Bytes end;
    RangeKeys keys;
  };
  std::vector<PendingRange> pending_;
  // An 8-byte value was written after a range was deleted.
  bool counter_after_range_ = false;
  TxnMode mode_;
};

}  // namespace morvel::lsm
