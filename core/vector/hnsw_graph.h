// The layered proximity graph behind an HNSW index: node slots addressed by u32 slot ids, each
// with its key, vector, metadata and one neighbour list per level, a key map and an entry
// point. It builds (levels from the key's CRC, heuristic neighbour selection, pruning),
// replaces and searches the graph. It takes no locks: HnswIndex calls it under its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "core/core_error.h"
#include "core/vector/distance_kernels.h"
#include "core/vector/hnsw_config.h"
#include "core/vector/hnsw_key_map.h"
#include "core/vector/hnsw_stats.h"
#include "core/vector/large_page_allocator.h"

namespace morvel {

struct HnswMetadata;

// A slot id with its similarity score to a query (higher is closer).
struct ScoredId {
  uint32_t id = 0;
  float score = 0.0f;
  friend bool operator==(const ScoredId&, const ScoredId&) = default;
};

class HnswGraph;

// What an index's stored node entries hold, known when this process wrote all of them or read
// them and found exactly what a full rewrite of the graph writes: the CRC-32 of each slot's
// record (0 for a slot without one) and their sum modulo 2^32. With it a flush writes only the
// records that changed and still seals the metadata as the full rewrite does.
struct HnswStoredImage {
  std::vector<uint32_t> node_crcs;
  uint32_t node_sum = 0;
};

// Read-only view of one filled slot. Valid until the graph is next changed.
class HnswNodeRef {
 public:
  HnswNodeRef(const HnswGraph& graph, uint32_t slot) : graph_(&graph), slot_(slot) {}

  ByteView key() const;
  std::span<const float> vector() const;
  ByteView metadata() const;
  float norm() const;
  bool deleted() const;
  // Number of neighbour lists (levels 0 .. count − 1); 0 for a node without lists.
  size_t list_count() const;
  // The ids linked on `level` (< list_count()).
  std::span<const uint32_t> links(size_t level) const;
  // Copies of all lists, level 0 first.
  std::vector<std::vector<uint32_t>> neighbors() const;
  // Number of neighbour lists minus one, 0 when there are none.
  uint64_t level() const { return list_count() == 0 ? 0 : list_count() - 1; }

 private:
  const HnswGraph* graph_;
  uint32_t slot_;
};

// Level of a key: floor(−ln((crc32(key) + 1) / (2^32 + 1)) / ln(m)), 0 when m ≤ 1. Fixed by
// the key and m, so it never changes between runs.
uint64_t node_level_from_key(ByteView key, uint64_t m);

// Rejects non-finite components and, under cosine, all-zero vectors (InvalidParameter
// "vector").
CoreResult<void> validate_hnsw_vector(std::span<const float> vector, Metric metric);

// What a graph needs to be put back as it was when the log began: its counters, the slot
// count, and a copy of every node taken before its first change. Filled by the changes that
// are handed the log; owned by the caller (a transaction's staging record). Costs what the
// changes touch, never a copy of the graph.
class HnswUndoLog {
 public:
  // The slots whose stored records may differ from when the log began, ascending: every node
  // saved before its first change and every slot added since (below `slot_count`, the graph's
  // count now).
  std::vector<uint32_t> changed_slots(size_t slot_count) const;
  // The keys entered into the key map since the log began, in order.
  const std::vector<Bytes>& added_keys() const { return added_keys_; }

 private:
  friend class HnswGraph;
  struct SavedNode {
    uint8_t state = 0;
    std::vector<std::byte> block;
    std::optional<std::vector<uint32_t>> overflow;
    Bytes key;
    Bytes metadata;
    std::vector<std::vector<uint32_t>> upper;
    float norm = 0.0f;
  };
  size_t slot_count_ = 0;
  size_t slots_capacity_ = 0;
  size_t free_capacity_ = 0;
  std::optional<uint32_t> entry_point_;
  uint64_t max_level_ = 0;
  uint64_t active_count_ = 0;
  uint64_t deleted_count_ = 0;
  std::vector<uint64_t> live_by_level_;
  uint64_t live_links_ = 0;
  uint64_t live_lists_ = 0;
  uint64_t live_bytes_ = 0;
  std::unordered_map<uint32_t, SavedNode> nodes_;  // slots below slot_count_, first change
  std::vector<uint32_t> taken_free_;               // free slot ids used, in order
  std::vector<Bytes> added_keys_;                  // keys entered into the key map
};

class HnswGraph {
 public:
  // An empty graph for a validated configuration, with the kernels for this processor.
  explicit HnswGraph(const HnswConfig& config);

  // Deep copy; the copy chooses its kernel set again (the same answer within one process).
  HnswGraph clone() const { return HnswGraph(*this); }
  HnswGraph(HnswGraph&&) noexcept = default;
  HnswGraph& operator=(HnswGraph&&) noexcept = default;

  // Rebuilds a graph from its stored records: exactly one entry per slot id 0..slot_count−1,
  // the record bytes or none for an empty slot. Checks the version, the record formats, the
  // checksum, and that every vector has `dimension` components. Defined with the stored form.
  static CoreResult<HnswGraph> load(std::string_view name, const HnswMetadata& metadata,
                                    std::span<const std::optional<Bytes>> records);
  // The same from the records present only: (slot id, bytes) in ascending slot order, ids
  // below slot_count; every other slot is empty. Nothing of slot_count's size is allocated
  // before the checksum holds.
  // With `image`, also the stored image of the records: set when every record is exactly what
  // the writer writes for its node (no bytes after it, its level field as written) and no two
  // records share a key; left none otherwise.
  static CoreResult<HnswGraph> load_present(std::string_view name, const HnswMetadata& metadata,
                                            std::span<const std::pair<uint32_t, ByteView>> present,
                                            std::optional<HnswStoredImage>* image = nullptr);

  // Inserts `key`, or replaces the vector and metadata of its node (reviving a deleted one)
  // and links it again. Returns the node's slot id. Fails on a wrong length or an invalid
  // vector before changing anything.
  CoreResult<uint32_t> upsert(ByteView key, std::span<const float> vector, ByteView metadata);
  // The same, recording into `undo` what it changes (see begin_undo).
  CoreResult<uint32_t> upsert(ByteView key, std::span<const float> vector, ByteView metadata,
                              HnswUndoLog& undo);

  // Starts a log of the graph as it stands; changes handed the log record what they touch.
  HnswUndoLog begin_undo() const;
  // Puts the graph back as it was at begin_undo: every change handed the log is undone, so
  // the graph, its key map and its statistics equal those before (changes made without the
  // log in between are not allowed). The log is spent.
  void roll_back(HnswUndoLog&& undo);

  // Best-first search of one level from `entry` with a result list of `ef`. Returns the
  // pairs found (deleted nodes included) in compare_scored order. `counters` may be null.
  std::vector<ScoredId> search_layer(std::span<const float> query, float query_norm, uint32_t entry,
                                     uint64_t level, uint64_t ef, SearchStats* counters) const;
  // Greedy walk on one level towards the query; returns the closest slot reached.
  uint32_t greedy_closest(std::span<const float> query, float query_norm, uint32_t start,
                          uint64_t level, SearchStats* counters) const;

  // The live node with the highest level, lowest slot id among equals; none without one.
  std::optional<uint32_t> highest_live_node() const;

  // Marks a live node deleted and moves the counters; false when `slot` is not a live node.
  bool mark_deleted(uint32_t slot);
  bool mark_deleted(uint32_t slot, HnswUndoLog& undo);

  // Order of two scored pairs: higher score first (IEEE total order), then node key bytes
  // ascending (an empty or out-of-range slot counts as the empty key).
  bool compare_scored(const ScoredId& a, const ScoredId& b) const;

  // Statistics of the live nodes (see HnswStats). O(max_level): kept up to date as the graph
  // changes.
  HnswStats stats() const;
  // The same figures by a full pass over the slots (for checking the running totals).
  HnswStats stats_by_full_pass() const;

  const HnswConfig& config() const { return config_; }
  const DistanceKernels& kernels() const { return *kernels_; }
  size_t slot_count() const { return slots_.size(); }
  bool is_filled(uint32_t slot) const { return slot < state_.size() && state_[slot] != kEmpty; }
  bool is_live(uint32_t slot) const { return slot < state_.size() && state_[slot] == kLive; }
  // View of a filled slot; the caller checks is_filled first.
  HnswNodeRef node(uint32_t slot) const { return HnswNodeRef(*this, slot); }
  std::optional<uint32_t> find_key(ByteView key) const;
  size_t key_count() const { return key_to_id_.size(); }
  const std::vector<uint32_t>& free_ids() const { return free_ids_; }
  std::optional<uint32_t> entry_point() const { return entry_point_; }
  uint64_t max_level() const { return max_level_; }
  uint64_t active_count() const { return active_count_; }
  uint64_t deleted_count() const { return deleted_count_; }

  // Query score of a slot: −infinity for an empty or out-of-range slot.
  float query_score(std::span<const float> query, float query_norm, uint32_t slot) const;

 private:
  friend class HnswNodeRef;
  static constexpr uint8_t kEmpty = 0, kLive = 1, kDeleted = 2;
  // Level-0 count word of a list kept in overflow0_ (longer than the block holds).
  static constexpr uint32_t kOverflow = UINT32_MAX;

  struct Slot {
    Bytes key;
    Bytes metadata;
    std::vector<std::vector<uint32_t>> upper;  // levels 1 .. lists − 1
  };

  HnswGraph(const HnswGraph&);
  HnswGraph& operator=(const HnswGraph&) = delete;

  CoreResult<void> check_vector(std::span<const float> vector) const;
  // Saves a node of the logged graph before its first change (no log: nothing).
  void touch(uint32_t slot);
  CoreResult<uint32_t> insert(ByteView key, std::span<const float> vector, ByteView metadata);
  void relink(uint32_t r);
  void link_on_levels(uint32_t n, std::span<const float> query, float query_norm, uint32_t start,
                      uint64_t top_level);
  std::vector<uint32_t> select_neighbors(std::vector<ScoredId> candidates, size_t m) const;
  void connect(uint32_t n, const std::vector<uint32_t>& selected, uint64_t level);
  void shrink_neighbors(uint32_t t, uint64_t level, size_t m);
  float pair_score(uint32_t a, uint32_t b) const;
  // The key of a slot, as the key map reads it.
  auto slot_key() const {
    return [this](uint32_t id) { return ByteView(slots_[id].key); };
  }
  void sort_scored(std::vector<ScoredId>& pairs) const;
  // Query scores of ids[0..n) into out[0..n), each equal to query_score's bit for bit; `out`
  // has room for n + 3 (a short group of the four-pair kernels writes four).
  void score_ids(std::span<const float> query, float query_norm, const uint32_t* ids, size_t n,
                 float* out) const;

  // Slot storage. Each slot has one fixed block: its number of lists, the level-0 list (a
  // count word and room for 2 × m ids) and the vector, so a search step touches one region
  // per node.
  void add_slots(size_t count);
  uint32_t* block_links(uint32_t slot) {
    return reinterpret_cast<uint32_t*>(blocks_.data() + size_t(slot) * stride_);
  }
  const uint32_t* block_links(uint32_t slot) const {
    return reinterpret_cast<const uint32_t*>(blocks_.data() + size_t(slot) * stride_);
  }
  float* block_vector(uint32_t slot) {
    return reinterpret_cast<float*>(blocks_.data() + size_t(slot) * stride_ + links_bytes_);
  }
  const float* block_vector(uint32_t slot) const {
    return reinterpret_cast<const float*>(blocks_.data() + size_t(slot) * stride_ + links_bytes_);
  }
  std::span<const float> vector_of(uint32_t slot) const {
    return {block_vector(slot), size_t(config_.dimension)};
  }
  uint32_t list_count(uint32_t slot) const { return block_links(slot)[0]; }
  bool has_list(uint32_t slot, uint64_t level) const {
    return is_filled(slot) && level < list_count(slot);
  }
  // The list of a slot on a level; has_list must hold.
  std::span<const uint32_t> list(uint32_t slot, uint64_t level) const;
  void set_list(uint32_t slot, uint64_t level, std::span<const uint32_t> ids);
  void append_link(uint32_t slot, uint64_t level, uint32_t id);
  void set_list_count(uint32_t slot, uint32_t lists);

  // Running totals behind stats(): every change of a live node's lists or liveness moves them.
  void count_node(uint32_t slot, int sign);
  void count_links(uint32_t owner, int64_t delta) {
    if (state_[owner] == kLive) live_links_ += delta;
  }

  HnswConfig config_;
  const DistanceKernels* kernels_;
  size_t level0_room_;  // ids a block's level-0 list holds: 2 × m
  size_t links_bytes_;  // list count, level-0 count and level0_room_ ids, rounded up
  size_t stride_;       // bytes per block, rounded up
  std::vector<Slot> slots_;
  std::vector<uint8_t> state_;  // per slot: kEmpty, kLive, kDeleted
  // Slot i at i × stride_ (zeros for empty slots).
  std::vector<std::byte, LargePageAllocator<std::byte>> blocks_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> overflow0_;
  std::vector<float> norms_;
  std::vector<uint32_t> free_ids_;
  std::optional<uint32_t> entry_point_;
  HnswKeyMap key_to_id_;  // over slots_[id].key
  uint64_t max_level_ = 0;
  uint64_t active_count_ = 0;
  uint64_t deleted_count_ = 0;

  std::vector<uint64_t> live_by_level_;  // live nodes per level
  uint64_t live_links_ = 0;              // ids in the lists of live nodes
  uint64_t live_lists_ = 0;              // lists of live nodes
  uint64_t live_bytes_ = 0;              // Σ 104 + key + 4 × vector + metadata, live nodes

  HnswUndoLog* undo_ = nullptr;  // set only while a logged change runs
};

}  // namespace morvel
