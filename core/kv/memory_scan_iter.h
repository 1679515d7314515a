// The in-memory form of KvScanIterator: a streaming merge of a MemoryTransaction's write set
// over the committed map, holding the committed read lock for its whole life. Internal to
// core/kv; callers see it only through KvScanIterator.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/kv/memory_kv.h"
#include "core/kv/memory_transaction.h"
#include "core/kv/memory_txn_state.h"

namespace morvel {

class MemoryScanIter {
 public:
  // Bounds: keys >= start, and < end when set, starting with prefix when set.
  MemoryScanIter(std::shared_ptr<MemoryTxnState> state, CommittedLock::ReadGuard guard, Bytes start,
                 std::optional<Bytes> end, std::optional<Bytes> prefix);
  MemoryScanIter(const MemoryScanIter&) = delete;
  MemoryScanIter& operator=(const MemoryScanIter&) = delete;
  ~MemoryScanIter();

  // One merge step: the next key of the view, with no value when the write set deletes it.
  std::optional<KvEntry> next_entry();
  // Merge steps until a key with a value, or the end.
  std::optional<KvPair> next();
  // As next, as views into the committed map or the write set: they stay valid while the
  // iterator lives and the transaction writes nothing. A gathered pair other than the run's
  // last is handed out here, without a call: row scans take every pair through this step.
  std::optional<std::pair<ByteView, ByteView>> next_view() {
    if (gathered_pos_ + 1 < gathered_count_) return hand_out();
    return next_view_slow();
  }
  // The gathered pairs left before the run's last, handed out together as next_view would hand
  // them out one by one (empty when fewer than two are left). The run's last goes through
  // next_view, whose hand-out meets what follows the run as a step would. The views stay valid
  // as next_view's do.
  std::span<const std::pair<ByteView, ByteView>> take_run() {
    const size_t left = gathered_count_ - gathered_pos_;
    if (left < 2) return {};
    MemoryKv::note_scan_used(scan_record_);
    const std::span<const std::pair<ByteView, ByteView>> run(gathered_.data() + gathered_pos_,
                                                             left - 1);
    gathered_pos_ = gathered_count_ - 1;
    return run;
  }

 private:
  // One merge step as views; `value` absent when the write set deletes the key.
  struct StepView {
    ByteView key;
    std::optional<ByteView> value;
  };
  std::optional<StepView> step();
  bool in_bounds(ByteView key) const;
  void refill_committed();
  // Records the changed keys refill_committed passed over on its way to the next visible key,
  // once the caller asks for what follows them.
  void note_stale_ahead();
  void refill_write();
  // With only committed data left to read (no own write or range deletion ahead), views of the
  // next run of committed pairs its snapshot holds, gathered in one walk with their values
  // prefetched; false when there is none to gather. The walk stops before any entry changed
  // since the snapshot, which refill_committed meets as a step would: once the last gathered
  // pair is handed out.
  bool gather();
  // Records the gathered keys handed out since the last call as reads, as the steps that hand
  // them out one by one record each: a key gathered but never handed out was not read.
  void record_handed_out();
  // The hand-out step of a gathered pair; take_gathered also meets what follows the run's last.
  std::pair<ByteView, ByteView> hand_out() {
    MemoryKv::note_scan_used(scan_record_);
    return gathered_[gathered_pos_++];
  }
  std::optional<std::pair<ByteView, ByteView>> take_gathered();
  std::optional<std::pair<ByteView, ByteView>> next_view_slow();

  std::shared_ptr<MemoryTxnState> state_;
  CommittedLock::ReadGuard guard_;
  std::optional<Bytes> end_;
  std::optional<Bytes> prefix_;
  uint64_t snapshot_;
  bool record_reads_;
  CommittedMap::const_iterator cit_;
  // The first committed entry past the bounds: the map cannot change while the iterator holds
  // the read lock, so the end is found once instead of comparing every key with it.
  CommittedMap::const_iterator cend_;
  WriteSet::const_iterator wit_;
  bool committed_done_ = false;
  bool write_done_ = false;
  static constexpr size_t kGather = 64;
  std::array<std::pair<ByteView, ByteView>, kGather> gathered_;
  size_t gathered_count_ = 0;
  size_t gathered_pos_ = 0;
  size_t recorded_pos_ = 0;  // gathered_[0, recorded_pos_) are in the read set
  // Keys changed after the snapshot between the last pair handed out and the next one.
  std::vector<Bytes> stale_ahead_;
  OpenScanRecord scan_record_;  // registered with the store while the iterator lives
};

}  // namespace morvel
