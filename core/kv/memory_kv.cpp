#include "core/kv/memory_kv.h"

#include <limits>
#include <vector>

namespace morvel {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }

// True when `key` changed (value or deletion) after `snapshot`.
bool changed_after(const CommittedMap& map, ByteView key, uint64_t snapshot) {
  auto it = map.find(key);
  return it != map.end() && it->second.version > snapshot;
}

// A token for the calling thread: the address of a per-thread variable, unique among the
// threads alive at once.
uintptr_t this_thread_token() {
  thread_local char token;
  return reinterpret_cast<uintptr_t>(&token);
}

}  // namespace

void MemoryKv::note_scan_opened(OpenScanRecord& scan) {
  scan.holder.store(this_thread_token(), std::memory_order_release);
  open_scans_.lock_or_throw()->push_back(&scan);
  open_scan_count_.fetch_add(1, std::memory_order_acq_rel);
}

void MemoryKv::note_scan_used(OpenScanRecord& scan) {
  const uintptr_t me = this_thread_token();
  if (scan.holder.load(std::memory_order_relaxed) != me) {
    scan.holder.store(me, std::memory_order_release);
  }
}

void MemoryKv::note_scan_closed(OpenScanRecord& scan) {
  // Runs in destructors: it must not throw, so it takes the lock even when poisoned.
  auto scans = open_scans_.lock_ignoring_poison();
  for (size_t i = 0; i < scans->size(); ++i) {
    if ((*scans)[i] == &scan) {
      (*scans)[i] = scans->back();
      scans->pop_back();
      open_scan_count_.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
  }
}

bool MemoryKv::thread_holds_scan() {
  if (!any_scan_open()) return false;
  const uintptr_t me = this_thread_token();
  auto scans = open_scans_.lock_or_throw();
  for (const OpenScanRecord* scan : *scans) {
    if (scan->holder.load(std::memory_order_acquire) == me) return true;
  }
  return false;
}

SnapshotLease& SnapshotLease::operator=(SnapshotLease&& o) noexcept {
  if (this != &o) {
    release();
    store_ = std::exchange(o.store_, nullptr);
    version_ = o.version_;
  }
  return *this;
}

void SnapshotLease::release() {
  if (auto* s = std::exchange(store_, nullptr)) s->release_snapshot(version_);
}

std::shared_ptr<MemoryKv> MemoryKv::create(std::optional<uint64_t> memory_limit) {
  return std::make_shared<MemoryKv>(memory_limit);
}

MemoryKv::MemoryKv(std::optional<uint64_t> memory_limit)
    : memory_limit_(LockMessage{"memory limit lock poisoned"}, memory_limit),
      gate_(SnapshotGate::create()) {}

void MemoryKv::set_memory_limit(std::optional<uint64_t> limit) {
  *memory_limit_.write_or_throw() = limit;
}

std::optional<uint64_t> MemoryKv::memory_limit() { return *memory_limit_.read_or_throw(); }

SnapshotLease MemoryKv::acquire_snapshot() {
  // Reading the version under the registry lock orders this begin against a commit's pruning:
  // either the commit sees this snapshot, or this snapshot already includes the commit.
  auto reg = snapshots_.lock_or_throw();
  const uint64_t v = commit_version();
  ++(*reg)[v];
  return SnapshotLease(this, v);
}

void MemoryKv::release_snapshot(uint64_t version) {
  drop_snapshot(*snapshots_.lock_ignoring_poison(), version);
}

void MemoryKv::drop_snapshot(SnapshotRegistry& registry, uint64_t version) {
  auto it = registry.find(version);
  if (it != registry.end() && --it->second == 0) registry.erase(it);
}

void MemoryKv::prune_deletions(CommittedData& data, std::optional<uint64_t> oldest) {
  // A deletion at version d can only conflict with a snapshot below d; snapshots taken from
  // now on are at least the current version.
  const uint64_t horizon = oldest.value_or(kMaxU64);
  uint64_t freed = 0;
  while (!data.traces.empty() && data.traces.begin()->first <= horizon) {
    auto entry = data.traces.begin()->second;
    freed += entry->first.size();
    data.traces.erase(data.traces.begin());
    data.map.erase(entry);
  }
  if (freed != 0) trace_bytes_.fetch_sub(freed, std::memory_order_acq_rel);
}

CoreResult<void> MemoryKv::commit_writes(SnapshotLease& snapshot, const ReadSet& reads,
                                         WriteSet writes) {
  // A scan of this thread (a plain one, or an owned cursor holding the gate) would make the
  // block below wait for ourselves.
  if (thread_holds_scan() || gate_->entered_by_current_thread()) {
    return unexpected(CoreError::TxnClosed{});
  }
  GateBlock gate = gate_->block();
  auto data = committed_.write_or_throw();
  CommittedMap& map = data->map;

  const uint64_t snapshot_version = snapshot.version();
  for (ByteView key : reads) {
    if (changed_after(map, key, snapshot_version)) return unexpected(CoreError::TxnConflict{});
  }
  for (const auto& [key, value] : writes) {
    if (changed_after(map, key, snapshot_version)) return unexpected(CoreError::TxnConflict{});
  }

  // Validation no longer needs this transaction's snapshot. The registry stays locked until
  // the new version is taken: a snapshot registered later sees this commit, one registered
  // earlier keeps the deletion traces it needs.
  auto registry = snapshots_.lock_or_throw();
  if (snapshot.store_ == this) {
    drop_snapshot(*registry, snapshot.version_);
    snapshot.store_ = nullptr;
  }
  const std::optional<uint64_t> oldest =
      registry->empty() ? std::nullopt : std::optional<uint64_t>(registry->begin()->first);
  prune_deletions(*data, oldest);
  // Every open snapshot predates this commit, so its deletions leave traces iff one is open.
  const bool keep_traces = oldest.has_value();

  // Signed byte deltas, kept as separate sums so that no step overflows: values, and traces.
  uint64_t added = 0, removed = 0, traces_added = 0, traces_removed = 0;
  for (const auto& [key, value] : writes) {
    if (value) added = saturating_add(added, saturating_add(key.size(), value->size()));
    auto it = map.find(key);
    if (it == map.end()) continue;
    if (it->second.value) {
      removed = saturating_add(removed, saturating_add(key.size(), it->second.value->size()));
      if (!value && keep_traces) traces_added = saturating_add(traces_added, key.size());
    } else if (value) {
      traces_removed = saturating_add(traces_removed, key.size());
    }
  }
  const uint64_t used = used_bytes();
  const uint64_t new_used = added >= removed
                                ? saturating_add(used, added - removed)
                                : (removed - added > used ? 0 : used - (removed - added));
  const uint64_t traces = deletion_trace_bytes();
  const uint64_t new_traces =
      saturating_add(traces - std::min(traces, traces_removed), traces_added);
  if (saturating_add(added, traces_added) > saturating_add(removed, traces_removed)) {
    const uint64_t requested = saturating_add(new_used, new_traces);
    auto limit = memory_limit_.read_or_throw();
    if (limit->has_value() && requested > **limit) {
      return unexpected(CoreError::MemoryLimitExceeded{**limit, requested});
    }
  }

  const uint64_t v = commit_version_.fetch_add(1, std::memory_order_acq_rel) + 1;
  registry.native().unlock();
  while (!writes.empty()) {
    auto node = writes.extract(writes.begin());
    if (node.mapped()) {
      auto [it, inserted] = map.try_emplace(to_string(node.key()));
      CommittedEntry& entry = it->second;
      if (!entry.value) {
        // A new key, or one over its deletion trace: absent from that deletion (or for every
        // open snapshot, when no trace is left) until this commit.
        if (!inserted) data->traces.erase(DeletionTrace{entry.version, it});
        entry.absent_from = inserted ? 0 : entry.version;
        entry.born = v;
      }
      entry.value = std::move(node.mapped());
      entry.version = v;
    } else {
      auto it = map.find(node.key());
      // Deleting an absent key (or one already deleted) changes nothing.
      if (it == map.end() || !it->second.value) continue;
      if (!keep_traces) {
        map.erase(it);
        continue;
      }
      it->second.value.reset();
      it->second.version = v;
      data->traces.emplace(v, it);
    }
  }
  used_bytes_.store(new_used, std::memory_order_release);
  trace_bytes_.store(new_traces, std::memory_order_release);
  return {};
}

}  // namespace morvel
