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
  auto reg = snapshots_.lock_ignoring_poison();
  auto it = reg->find(version);
  if (it != reg->end() && --it->second == 0) reg->erase(it);
}

std::optional<uint64_t> MemoryKv::oldest_snapshot() {
  auto reg = snapshots_.lock_or_throw();
  if (reg->empty()) return std::nullopt;
  return reg->begin()->first;
}

void MemoryKv::prune_deletions(CommittedData& data) {
  if (data.deletions.empty()) return;
  // A deletion at version d can only conflict with a snapshot below d; snapshots taken from
  // now on are at least the current version.
  const uint64_t horizon = oldest_snapshot().value_or(kMaxU64);
  while (!data.deletions.empty() && data.deletions.front().first <= horizon) {
    auto& [version, key] = data.deletions.front();
    auto it = data.map.find(key);
    if (it != data.map.end() && !it->second.value && it->second.version == version) {
      data.map.erase(it);
    }
    data.deletions.pop_front();
  }
}

CoreResult<void> MemoryKv::commit_writes(uint64_t snapshot, const ReadSet& reads, WriteSet writes) {
  if (thread_holds_scan()) return unexpected(CoreError::TxnClosed{});
  GateBlock gate = gate_->block();
  auto data = committed_.write_or_throw();
  CommittedMap& map = data->map;

  for (const Bytes& key : reads) {
    if (changed_after(map, key, snapshot)) return unexpected(CoreError::TxnConflict{});
  }
  for (const auto& [key, value] : writes) {
    if (changed_after(map, key, snapshot)) return unexpected(CoreError::TxnConflict{});
  }

  // Signed byte delta, kept as separate sums so that no step overflows.
  uint64_t added = 0, removed = 0;
  for (const auto& [key, value] : writes) {
    if (value) added = saturating_add(added, saturating_add(key.size(), value->size()));
    auto it = map.find(key);
    if (it != map.end() && it->second.value) {
      removed = saturating_add(removed, saturating_add(key.size(), it->second.value->size()));
    }
  }
  const uint64_t used = used_bytes();
  uint64_t new_used;
  if (added > removed) {
    new_used = saturating_add(used, added - removed);
    auto limit = memory_limit_.read_or_throw();
    if (limit->has_value() && new_used > **limit) {
      return unexpected(CoreError::MemoryLimitExceeded{**limit, new_used});
    }
  } else {
    const uint64_t freed = removed - added;
    new_used = freed > used ? 0 : used - freed;
  }

  const uint64_t v = commit_version_.fetch_add(1, std::memory_order_acq_rel) + 1;
  while (!writes.empty()) {
    auto node = writes.extract(writes.begin());
    if (node.mapped()) {
      auto [it, inserted] = map.try_emplace(stored_key(node.key()));
      CommittedEntry& entry = it->second;
      if (!entry.value) {
        // A new key, or one over its deletion trace: absent from that deletion (or for every
        // open snapshot, when no trace is left) until this commit.
        entry.absent_from = inserted ? 0 : entry.version;
        entry.born = v;
      }
      entry.value = std::move(node.mapped());
      entry.version = v;
    } else {
      auto it = map.find(node.key());
      // Deleting an absent key (or one already deleted) changes nothing.
      if (it == map.end() || !it->second.value) continue;
      it->second.value.reset();
      it->second.version = v;
      data->deletions.emplace_back(v, it->first);
    }
  }
  used_bytes_.store(new_used, std::memory_order_release);
  prune_deletions(*data);
  return {};
}

}  // namespace morvel
