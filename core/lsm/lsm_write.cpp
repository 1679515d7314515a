// The write side of LsmKv: commit with its conflict check, the flush of memtables to table
// files (which releases the log they cover), and the checkpoint, which in container mode
// also records the point reached and rewrites the container file.
#include <fmt/format.h>

#include "common/clock.h"
#include "core/lsm/checkpoint_meta.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/lsm_manifest.h"
#include "core/lsm/sstable_writer.h"
#include "core/storage/format/container_file.h"

namespace morvel::lsm {
namespace {

CoreError log_not_open() {
  return CoreError::InvalidParameter{"store", "the store has no open write-ahead log"};
}

}  // namespace

CoreResult<void> LsmKv::commit(uint64_t snapshot, const ReadSet& reads, WriteSet writes) {
  if (writes.empty()) return {};
  if (!opened_) return unexpected(log_not_open());
  // An owned scan of this thread holds the gate; blocking it would wait for ourselves.
  if (gate_->entered_by_current_thread()) return unexpected(CoreError::TxnClosed{});
  GateBlock block = gate_->block();
  auto cs = commit_lock_.lock_or_throw();

  // Conflict check against the newest stored versions; a read error fails the commit. Without
  // a commit since the snapshot no key can conflict, and the keys are not looked up one by one.
  const bool newer = any_version_above(snapshot);
  auto conflicts = [&](ByteView key) { return has_version_above(key, snapshot); };
  if (newer) {
    for (ByteView k : reads) {
      if (MORVEL_TRY(conflicts(k))) return unexpected(CoreError::TxnConflict{});
    }
  }
  size_t deletes = 0;
  const auto check_write = [&](WriteSet::const_iterator w) -> CoreResult<void> {
    const auto [k, v] = *w;
    if (!v) ++deletes;
    // Only an 8-byte value can be a counter's, to be merged below.
    if (!newer && (!v || v->size() != 8)) return {};
    if (reads.contains(k)) return {};  // checked above
    // A counter's write never meets another's: it is stored as the larger value.
    auto stored = [&]() -> std::optional<Bytes> {
      auto found = get_at_snapshot(k, UINT64_MAX);
      if (!found || !*found) return std::nullopt;
      return std::move(**found).value;
    };
    if (auto merged = merged_counter_write(counters_, k, v, stored)) {
      // Same size as the write it replaces: rewritten in place, the set's order unchanged.
      writes.overwrite(w, *merged);
      return {};
    }
    if (MORVEL_TRY(conflicts(k))) return unexpected(CoreError::TxnConflict{});
    return {};
  };
  // The same walk counts the log record's length and the memtable bytes of the writes as they
  // will be stored (a merged counter's value included), so the set is not walked again for them.
  WalBatchLength record;
  uint64_t memtable_charge_sum = 0;
  for (auto w = writes.begin(); w != writes.end(); ++w) {
    MORVEL_TRY_VOID(check_write(w));
    const auto [k, v] = *w;
    record.add(k, v);
    memtable_charge_sum += memtable_charge(k.size(), v);
  }
  // A deleted counter starts again from what is stored.
  counters_.forget_deleted(writes, deletes);

  uint64_t seq;
  {
    auto s = sequence_.lock_or_throw();
    seq = next_sequence_.fetch_add(1, std::memory_order_acq_rel);
    s->pending_commit = seq;
  }
  struct ClearPending {
    LsmKv* store;
    ~ClearPending() { store->sequence_.lock_ignoring_poison()->pending_commit = 0; }
  } clear_pending{this};

  {
    // Written to the log in pieces as it is encoded, never whole in memory.
    const uint64_t length = MORVEL_TRY(record.record_length(writes.size()));
    auto w = wal_.write_or_throw();
    if (!w->wal) return unexpected(log_not_open());
    Wal& wal = *w->wal;
    AppendResult appended =
        MORVEL_TRY(wal.append_record_pieces(length, seq, [&](const WalPieceSink& sink) {
          return write_wal_batch_record(seq, writes, length, sink);
        }));
    io_stats_->wal_write_bytes.fetch_add(appended.bytes_written, std::memory_order_relaxed);
    w->appended += appended.bytes_written;
    // Every commit ends with its record on disk; the sync mode only says who forces it.
    const auto kind = wal.config().sync_mode.kind;
    const bool flushed = kind == WalSyncMode::Kind::EveryAppend ||
                         (kind == WalSyncMode::Kind::Batched && wal.unsynced_bytes() == 0);
    if (!flushed) MORVEL_TRY(wal.sync_wal_file());
  }
  cs->dirty = true;
  cs->checkpointed = false;

  // A commit that fills the memtable would be inserted and written out at once: its table is
  // written from the memtable and the write set instead, so its versions never take memtable
  // memory. A table that fails leaves the commit to the usual way, under the same table id.
  std::optional<uint64_t> table_id;
  if (commit_fills_memtable(memtable_charge_sum)) {
    table_id = take_table_id();
    bool registered = false;
    auto flushed = flush_with_commit(writes, seq, *table_id, registered);
    if (registered) {
      if (!flushed) cs->deferred_flush_error = std::move(flushed).error();
      return {};
    }
  }
  {
    auto active = active_memtable_.read_or_throw();
    (*active)->insert_writes(writes, seq);
  }
  { sequence_.lock_or_throw()->pending_commit = 0; }

  memtable_bytes();
  uint64_t active_bytes;
  {
    auto active = active_memtable_.read_or_throw();
    active_bytes = (*active)->approximate_bytes();
  }
  if (active_bytes >= options_.memtable_flush_bytes) {
    // The commit is durable and visible: a failing flush must not make the caller retry it.
    // The memtable stays queued; the next flush or checkpoint retries and reports.
    if (auto r = flush_memtable_locked(*cs, table_id); !r) {
      cs->deferred_flush_error = std::move(r).error();
    }
  }
  return {};
}

bool LsmKv::commit_fills_memtable(uint64_t charge) {
  const uint64_t bytes = active_memtable_.read_or_throw()->get()->approximate_bytes();
  return bytes + charge >= options_.memtable_flush_bytes &&
         immutable_memtables_.read_or_throw()->empty();
}

CoreResult<void> LsmKv::flush_with_commit(const WriteSet& writes, uint64_t seq, uint64_t table_id,
                                          bool& registered) {
  uint64_t log_mark;
  {
    auto w = wal_.read_or_throw();
    log_mark = w->appended;
  }
  const std::optional<uint64_t> oldest = oldest_snapshot();
  std::shared_ptr<Memtable> active = *active_memtable_.read_or_throw();
  TableMeta meta = MORVEL_TRY(active->read_versions([&](const VersionMap& versions) {
    return SstableWriter::write_commit(*this, versions, writes, seq, oldest, table_id);
  }));
  register_table(std::move(meta));
  registered = true;
  // The table holds the commit: visible from here on, and the memtable's versions twice
  // (which reads resolve as any equal versions) until the memtable goes.
  { sequence_.lock_or_throw()->pending_commit = 0; }
  auto frozen = freeze_active_memtable();
  const uint64_t next = next_sequence_.load(std::memory_order_acquire);
  frozen->set_freeze_mark(log_mark, next == 0 ? 0 : next - 1);
  {
    auto queue = immutable_memtables_.write_or_throw();
    if (!queue->empty() && queue->front() == frozen) queue->pop_front();
  }
  MORVEL_TRY_VOID(release_log_through(*frozen));
  memtable_bytes();
  return {};
}

CoreResult<void> LsmKv::flush_memtable_locked(CommitState& cs, std::optional<uint64_t> table_id) {
  uint64_t log_mark;
  {
    auto w = wal_.read_or_throw();
    log_mark = w->appended;
  }
  auto frozen = freeze_active_memtable();
  const uint64_t next = next_sequence_.load(std::memory_order_acquire);
  frozen->set_freeze_mark(log_mark, next == 0 ? 0 : next - 1);
  memtable_bytes();
  // Every frozen memtable is written at once rather than kept queued up to
  // max_immutable_memtables: nothing writes in the background, so a queued memtable only
  // holds memory (up to a memtable's limit each) and keeps the log from being released.
  // The queue keeps a memtable only while its table is being written or cannot be.
  return flush_immutable_locked(cs, 0, table_id);
}

CoreResult<void> LsmKv::flush_immutable_locked(CommitState& cs, uint64_t keep,
                                               std::optional<uint64_t> table_id) {
  (void)cs;
  while (true) {
    std::shared_ptr<ImmutableMemtable> front;
    {
      auto queue = immutable_memtables_.read_or_throw();
      if (queue->size() <= keep) break;
      front = queue->front();
    }
    MORVEL_TRY_VOID(SstableWriter::write_memtable(*this, *front, oldest_snapshot(),
                                                  std::exchange(table_id, {})));
    bool removed = false;
    {
      auto queue = immutable_memtables_.write_or_throw();
      if (!queue->empty() && queue->front() == front) {
        queue->pop_front();
        removed = true;
      }
    }
    if (!removed) break;
    MORVEL_TRY_VOID(release_log_through(*front));
  }
  memtable_bytes();
  return {};
}

CoreResult<void> LsmKv::release_log_through(const ImmutableMemtable& written) {
  if (!opened_) return {};
  uint64_t releasable;
  {
    auto w = wal_.read_or_throw();
    releasable = written.log_mark() > w->released ? written.log_mark() - w->released : 0;
  }
  if (releasable == 0) return {};
  // Record first that everything up to the memtable's last sequence is in table files, so
  // that an open after a crash skips those records even when the log start moved back.
  CheckpointMeta meta;
  meta.last_sequence = written.last_sequence();
  meta.written_at_ms = checkpoint_now_ms();
  MORVEL_TRY_VOID(write_checkpoint_meta(data_dir_ / "checkpoint.meta", meta));
  auto w = wal_.write_or_throw();
  if (!w->wal) return {};
  Wal& wal = *w->wal;
  const uint64_t bytes = std::min(releasable, wal.used());
  if (bytes > 0) MORVEL_TRY_VOID(wal.advance_start((wal.start_offset() + bytes) % wal.ring_len()));
  w->released = written.log_mark();
  return {};
}

CoreResult<void> LsmKv::flush() {
  if (gate_->entered_by_current_thread()) return unexpected(CoreError::TxnClosed{});
  GateBlock block = gate_->block();
  auto cs = commit_lock_.lock_or_throw();
  MORVEL_TRY_VOID(flush_memtable_locked(*cs));
  MORVEL_TRY_VOID(flush_immutable_locked(*cs, 0));
  cs->deferred_flush_error.reset();
  return {};
}

CoreResult<void> LsmKv::checkpoint() {
  if (gate_->entered_by_current_thread()) return unexpected(CoreError::TxnClosed{});
  GateBlock block = gate_->block();
  auto cs = commit_lock_.lock_or_throw();
  if (!container_file_) {
    MORVEL_TRY_VOID(flush_memtable_locked(*cs));
    MORVEL_TRY_VOID(flush_immutable_locked(*cs, 0));
    cs->dirty = false;
    cs->deferred_flush_error.reset();
    return {};
  }
  if (!cs->dirty && cs->checkpointed) return {};
  MORVEL_TRY_VOID(flush_memtable_locked(*cs));
  MORVEL_TRY_VOID(flush_immutable_locked(*cs, 0));
  cs->deferred_flush_error.reset();
  const uint64_t next = next_sequence_.load(std::memory_order_acquire);
  const uint64_t last_sequence = next == 0 ? 0 : next - 1;
  CheckpointMeta meta;
  meta.last_sequence = last_sequence;
  meta.written_at_ms = checkpoint_now_ms();
  MORVEL_TRY_VOID(write_checkpoint_meta(data_dir_ / "checkpoint.meta", meta));
  MORVEL_TRY_VOID(write_container(last_sequence));
  if (opened_) {
    auto w = wal_.write_or_throw();
    if (w->wal) {
      MORVEL_TRY_VOID(w->wal->advance_start(w->wal->end_offset()));
      w->released = w->appended;
    }
  }
  cs->dirty = false;
  cs->checkpointed = true;
  return {};
}

CoreResult<void> LsmKv::write_container(uint64_t last_sequence) {
  const std::vector<std::vector<TableMeta>> levels = tables();
  std::filesystem::path temp = *container_file_;
  temp.replace_extension("morvel.tmp");
  const uint64_t now_us = static_cast<uint64_t>(std::max<int64_t>(0, wall_now_micros()));
  storage::ContainerWriter writer =
      MORVEL_TRY(storage::ContainerWriter::create(temp, now_us, now_us));
  LsmManifest manifest;
  uint64_t entries = 0, bytes = 0;
  for (const auto& level : levels) {
    for (const auto& t : level) {
      const auto path = table_path(t.table_id);
      Bytes file = MORVEL_TRY(read_file(path));
      SstableReader reader = MORVEL_TRY(SstableReader::open(path));
      const uint32_t section = MORVEL_TRY(writer.add_section(1, file));
      manifest.tables.push_back(LsmManifestTable{t.table_id, static_cast<uint32_t>(t.level),
                                                 section, file.size(), reader.header().entry_count,
                                                 t.first_key, t.last_key});
      entries += reader.header().entry_count;
      bytes += file.size();
    }
  }
  manifest.last_sequence = last_sequence;
  manifest.next_sequence = last_sequence + 1;
  manifest.written_at_ms = checkpoint_now_ms();
  Bytes encoded = MORVEL_TRY(manifest.encode());
  MORVEL_TRY(writer.add_section(0, encoded));
  writer.record_summary(entries, bytes, last_sequence);
  MORVEL_TRY_VOID(std::move(writer).finish(*container_file_));
  return {};
}

}  // namespace morvel::lsm
