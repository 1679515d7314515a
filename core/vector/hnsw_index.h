// The named HNSW index the rest of the system holds: one graph behind a reader-writer lock,
// upserts and deletes with per-transaction staging for rollback, searches with their counters,
// and cached statistics. Searches run in parallel; writers take the lock exclusively and are
// let in before searches that arrive after them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/writer_preferring_lock.h"
#include "core/core_error.h"
#include "core/vector/hnsw_graph.h"
#include "core/vector/hnsw_stats.h"
#include "core/vector/hnsw_txn_state.h"

namespace morvel {

struct HnswSearchHit {
  Bytes key;
  Bytes metadata;
  float distance = 0.0f;  // from the score by the metric's rule
};

struct HnswSearchOutput {
  std::vector<HnswSearchHit> hits;  // best first
  SearchStats stats;
};

// Index names may not contain ':'. The stored keys do not delimit the name, so "a" and "a:b"
// would share key prefixes and one index's rewrite would delete the other's entries.
// InvalidParameter "name".
CoreResult<void> validate_hnsw_index_name(std::string_view name);

// Thread-safe. Holders share an index (and so its graph) through std::shared_ptr.
class HnswIndex {
 public:
  // Validates the name and `config` and wraps a new empty graph; fails with the validation
  // error.
  static CoreResult<HnswIndex> create(Bytes name, const HnswConfig& config);
  // Wraps any graph (new or loaded) and computes its statistics; cannot fail.
  static HnswIndex from_graph(Bytes name, HnswGraph graph);

  HnswIndex(HnswIndex&& other) noexcept;
  HnswIndex& operator=(HnswIndex&&) = delete;

  // Inserts `key` or replaces its vector and metadata. The first call of a transaction (even
  // one that then fails) begins the undo log in `staging`; each call then records the nodes
  // it changes, so it costs what an insertion costs. A failed check leaves the graph
  // unchanged.
  CoreResult<void> upsert(ByteView key, std::span<const float> vector, ByteView metadata,
                          HnswTxnState& staging);
  // The bulk-build form: 8-byte row key (big-endian row id), empty metadata, no staging.
  CoreResult<void> upsert_row(ByteView row_key, std::span<const float> vector);
  // Marks the key's live node deleted: true when one was, false when there was none.
  CoreResult<bool> remove(ByteView key, HnswTxnState& staging);
  // Up to k nearest live nodes, best first; `ef_search` defaults to 50 and is raised to k.
  CoreResult<HnswSearchOutput> search(std::span<const float> query, uint64_t k,
                                      std::optional<uint64_t> ef_search) const;
  // A copy of the cached statistics.
  HnswStats stats() const;
  // Undoes the staged changes (if any), the stored metadata with them, and resets the
  // staging.
  void rollback_staged(HnswTxnState& staging);

  // The value of the index's stored metadata entry that the graph in memory corresponds to
  // (as last read from or written to a transaction), or none when unknown. A holder of a
  // cached index compares it with the entry its own transaction sees before using the index
  // there instead of reading it again.
  std::optional<Bytes> stored_meta() const;
  // A note beside the graph, not part of it: writers that only read the graph set it. The
  // stored image goes with the metadata: none unless given with it.
  void set_stored_meta(std::optional<Bytes> meta,
                       std::optional<HnswStoredImage> image = std::nullopt) const;
  // Takes the stored image out (none when unknown): a flush that writes from it gives it back
  // with the metadata it wrote, and one that fails leaves it unknown.
  std::optional<HnswStoredImage> take_stored_image() const;

  const Bytes& name() const { return name_; }
  std::string name_text() const { return to_string(name_); }

  // Runs `fn(const HnswGraph&)` under the shared lock (persistence, tests).
  template <class Fn>
  decltype(auto) with_graph(Fn&& fn) const {
    std::shared_lock lock(graph_lock_);
    return fn(graph_);
  }

 private:
  HnswIndex(Bytes name, HnswGraph graph);
  CoreResult<void> wait_not_busy(const char* operation);
  // Begins the undo log on a transaction's first change; the graph lock is held exclusively.
  void begin_staging(HnswTxnState& staging);

  Bytes name_;
  // Writers first: a stream of searches must not hold an upsert off. Not poison-checked:
  // writers leave a usable graph.
  mutable WriterPreferringLock graph_lock_;
  HnswGraph graph_;
  HnswStats stats_;  // guarded by graph_lock_
  // Busy marker: nothing in the system sets it today; writers still wait on it.
  std::mutex busy_mutex_;
  std::condition_variable busy_cv_;
  bool busy_ = false;
  mutable std::mutex meta_mutex_;
  mutable std::optional<Bytes> stored_meta_;             // guarded by meta_mutex_
  mutable std::optional<HnswStoredImage> stored_image_;  // guarded by meta_mutex_; with the meta
};

}  // namespace morvel
