#include "core/vector/hnsw_graph.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <queue>
#include <unordered_set>

#include "common/crc32.h"

namespace morvel {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// IEEE 754 total order as a signed integer: comparing keys compares scores, with −0 < +0 and
// NaNs at the ends. The mapping is its own inverse.
inline int32_t order_key(float f) {
  int32_t b = std::bit_cast<int32_t>(f);
  return b ^ ((b >> 31) & 0x7fffffff);
}
inline float from_order_key(int32_t k) {
  return std::bit_cast<float>(k ^ ((k >> 31) & 0x7fffffff));
}

// A heap entry: ordered by (score in total order, slot id).
struct HeapEntry {
  int32_t key;
  uint32_t id;
};
struct HigherFirst {  // max-heap: highest score, then highest id, on top
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    return a.key != b.key ? a.key < b.key : a.id < b.id;
  }
};
struct LowerFirst {  // min-heap: lowest score, then lowest id, on top
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    return a.key != b.key ? a.key > b.key : a.id > b.id;
  }
};

// Visited marks of the calling thread: one stamp per slot, a new epoch per search, so a search
// costs no clearing. Searches on one thread never nest.
struct VisitedMarks {
  std::vector<uint32_t> marks;
  uint32_t epoch = 0;

  void begin(size_t slots) {
    if (marks.size() < slots) marks.resize(slots, 0);
    if (++epoch == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      epoch = 1;
    }
  }
};
thread_local VisitedMarks t_visited;

inline void bump(uint64_t& counter) {
  if (counter != UINT64_MAX) ++counter;
}

inline uint64_t node_bytes(size_t key, uint64_t dimension, size_t metadata) {
  return 104 + key + 4 * dimension + metadata;
}

}  // namespace

uint64_t node_level_from_key(ByteView key, uint64_t m) {
  if (m <= 1) return 0;
  uint32_t h = crc32(key);
  double u = (double(h) + 1.0) / 4294967297.0;
  double level = std::floor(-std::log(u) * (1.0 / std::log(double(m))));
  if (!(level > 0.0)) return 0;
  if (level >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(level);
}

CoreResult<void> validate_hnsw_vector(std::span<const float> vector, Metric metric) {
  bool all_zero = true;
  for (float v : vector) {
    if (!std::isfinite(v)) {
      return unexpected(
          CoreError::invalid_parameter("vector", "HNSW vectors must contain only finite values"));
    }
    if (v != 0.0f) all_zero = false;
  }
  if (metric == Metric::COSINE && all_zero) {
    return unexpected(
        CoreError::invalid_parameter("vector", "cosine HNSW vectors must have a non-zero norm"));
  }
  return {};
}

HnswGraph::HnswGraph(const HnswConfig& config)
    : config_(config), kernels_(&kernels_for_processor()) {}

HnswGraph::HnswGraph(const HnswGraph& other)
    : config_(other.config_),
      kernels_(&kernels_for_processor()),
      state_(other.state_),
      vectors_(other.vectors_),
      norms_(other.norms_),
      entry_point_(other.entry_point_),
      key_to_id_(other.key_to_id_),
      max_level_(other.max_level_),
      active_count_(other.active_count_),
      deleted_count_(other.deleted_count_),
      live_by_level_(other.live_by_level_),
      live_links_(other.live_links_),
      live_lists_(other.live_lists_),
      live_bytes_(other.live_bytes_) {
  // The memory estimate counts list capacities, so a copy keeps them: statistics after a
  // rollback to a copy equal those before.
  slots_.reserve(other.slots_.capacity());
  slots_ = other.slots_;
  free_ids_.reserve(other.free_ids_.capacity());
  free_ids_ = other.free_ids_;
}

HnswNodeRef HnswGraph::node(uint32_t slot) const {
  const Slot& s = slots_[slot];
  return HnswNodeRef{s.key, vector_of(slot), s.metadata, s.neighbors, norms_[slot],
                     state_[slot] == kDeleted};
}

std::optional<uint32_t> HnswGraph::find_key(ByteView key) const {
  auto it = key_to_id_.find(key);
  if (it == key_to_id_.end()) return std::nullopt;
  return it->second;
}

float HnswGraph::query_score(std::span<const float> query, float query_norm,
                             uint32_t slot) const {
  if (!is_filled(slot)) return kNegInf;
  const float* v = vectors_.data() + size_t(slot) * config_.dimension;
  size_t n = std::min<size_t>(query.size(), config_.dimension);
  switch (config_.metric) {
    case Metric::COSINE: {
      float norm = norms_[slot];
      if (query_norm == 0.0f || norm == 0.0f) return 0.0f;
      float denom = query_norm * norm;
      return ordered_dot(query.data(), v, n) / denom;
    }
    case Metric::L2: return kernels_->pair_fn(Metric::L2)(query.data(), v, n);
    case Metric::INNER_PRODUCT: return kernels_->dot_fn()(query.data(), v, n);
  }
  return kNegInf;
}

float HnswGraph::pair_score(uint32_t a, uint32_t b) const {
  if (!is_filled(b)) return kNegInf;
  std::span<const float> va = is_filled(a) ? vector_of(a) : std::span<const float>();
  return kernels_->score(config_.metric, va, vector_of(b));
}

bool HnswGraph::compare_scored(const ScoredId& a, const ScoredId& b) const {
  int32_t ka = order_key(a.score), kb = order_key(b.score);
  if (ka != kb) return ka > kb;
  ByteView key_a = is_filled(a.id) ? ByteView(slots_[a.id].key) : ByteView();
  ByteView key_b = is_filled(b.id) ? ByteView(slots_[b.id].key) : ByteView();
  return compare_bytes(key_a, key_b) < 0;
}

void HnswGraph::sort_scored(std::vector<ScoredId>& pairs) const {
  std::sort(pairs.begin(), pairs.end(),
            [this](const ScoredId& a, const ScoredId& b) { return compare_scored(a, b); });
}

std::optional<uint32_t> HnswGraph::highest_live_node() const {
  std::optional<uint32_t> best;
  size_t best_level = 0;
  for (uint32_t i = 0; i < state_.size(); ++i) {
    if (state_[i] != kLive) continue;
    size_t level = slots_[i].neighbors.empty() ? 0 : slots_[i].neighbors.size() - 1;
    if (!best || level > best_level) {
      best = i;
      best_level = level;
    }
  }
  return best;
}

uint32_t HnswGraph::greedy_closest(std::span<const float> query, float query_norm,
                                   uint32_t start, uint64_t level, SearchStats* counters) const {
  uint64_t visited = 1, computed = is_filled(start) ? 1 : 0;
  float best_score = query_score(query, query_norm, start);
  uint32_t current = start;
  while (is_filled(current) && level < slots_[current].neighbors.size()) {
    const std::vector<uint32_t>& list = slots_[current].neighbors[level];
    if (list.empty()) break;
    uint32_t best = current;
    for (uint32_t id : list) {
      bump(visited);
      if (is_filled(id)) bump(computed);
      float s = query_score(query, query_norm, id);
      if (s > best_score) {
        best_score = s;
        best = id;
      }
    }
    if (best == current) break;
    current = best;
  }
  if (counters) {
    counters->nodes_visited = saturating_add(counters->nodes_visited, visited);
    counters->distance_computations = saturating_add(counters->distance_computations, computed);
  }
  return current;
}

std::vector<ScoredId> HnswGraph::search_layer(std::span<const float> query, float query_norm,
                                              uint32_t entry, uint64_t level, uint64_t ef,
                                              SearchStats* counters) const {
  const size_t slots = slots_.size();
  VisitedMarks& marks = t_visited;
  marks.begin(slots);
  const uint32_t epoch = marks.epoch;
  uint32_t* seen = marks.marks.data();
  // Ids outside the slot list (only in a damaged graph) are tracked apart.
  std::unordered_set<uint32_t> seen_outside;
  auto first_visit = [&](uint32_t id) {
    if (id < slots) {
      if (seen[id] == epoch) return false;
      seen[id] = epoch;
      return true;
    }
    return seen_outside.insert(id).second;
  };

  uint64_t visited = 0, computed = 0;
  std::vector<HeapEntry> cand_store, result_store;
  cand_store.reserve(64);
  result_store.reserve(ef + 1);
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, HigherFirst> candidates(
      HigherFirst{}, std::move(cand_store));
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, LowerFirst> results(
      LowerFirst{}, std::move(result_store));

  first_visit(entry);
  bump(visited);
  if (is_filled(entry)) bump(computed);
  HeapEntry first{order_key(query_score(query, query_norm, entry)), entry};
  candidates.push(first);
  results.push(first);

  const size_t dim = config_.dimension;
  const float* base = vectors_.data();
  while (!candidates.empty()) {
    HeapEntry c = candidates.top();
    candidates.pop();
    if (results.size() >= ef && results.top().key >= c.key) break;
    if (!is_filled(c.id) || level >= slots_[c.id].neighbors.size()) continue;
    const std::vector<uint32_t>& list = slots_[c.id].neighbors[level];
    const size_t count = list.size();
    for (size_t j = 0; j < count; ++j) {
      // The next neighbour's mark and vector are fetched while this one is scored.
      if (j + 1 < count && list[j + 1] < slots) {
        __builtin_prefetch(seen + list[j + 1]);
        __builtin_prefetch(base + size_t(list[j + 1]) * dim);
      }
      uint32_t e = list[j];
      if (!first_visit(e)) continue;
      bump(visited);
      if (e < slots && state_[e] != kEmpty) bump(computed);
      int32_t key = order_key(query_score(query, query_norm, e));
      if (results.size() < ef || key > results.top().key) {
        candidates.push({key, e});
        results.push({key, e});
        if (results.size() > ef) results.pop();
      }
    }
  }

  std::vector<ScoredId> out;
  out.reserve(results.size());
  while (!results.empty()) {
    out.push_back({results.top().id, from_order_key(results.top().key)});
    results.pop();
  }
  // The heap pops worst first; reversing gives best first, then ties go by key.
  std::reverse(out.begin(), out.end());
  sort_scored(out);
  if (counters) {
    counters->nodes_visited = saturating_add(counters->nodes_visited, visited);
    counters->distance_computations = saturating_add(counters->distance_computations, computed);
  }
  return out;
}

std::vector<uint32_t> HnswGraph::select_neighbors(std::vector<ScoredId> candidates,
                                                  size_t m) const {
  sort_scored(candidates);
  std::vector<uint32_t> selected;
  selected.reserve(std::min(m, candidates.size()));
  for (const ScoredId& c : candidates) {
    if (selected.size() >= m) break;
    bool keep = true;
    for (uint32_t t : selected) {
      if (!(c.score > pair_score(c.id, t))) {
        keep = false;
        break;
      }
    }
    if (keep) selected.push_back(c.id);
  }
  return selected;
}

void HnswGraph::connect(uint32_t n, const std::vector<uint32_t>& selected, uint64_t level) {
  if (is_filled(n) && level < slots_[n].neighbors.size()) {
    std::vector<uint32_t>& list = slots_[n].neighbors[level];
    for (uint32_t id : selected) {
      if (std::find(list.begin(), list.end(), id) == list.end()) {
        list.push_back(id);
        count_links(n, 1);
      }
    }
  }
  for (uint32_t t : selected) {
    if (!is_filled(t) || level >= slots_[t].neighbors.size()) continue;
    std::vector<uint32_t>& list = slots_[t].neighbors[level];
    if (std::find(list.begin(), list.end(), n) == list.end()) {
      list.push_back(n);
      count_links(t, 1);
    }
  }
}

void HnswGraph::shrink_neighbors(uint32_t t, uint64_t level, size_t m) {
  if (!is_filled(t) || level >= slots_[t].neighbors.size()) return;
  std::vector<uint32_t>& list = slots_[t].neighbors[level];
  if (list.size() <= m) return;
  std::vector<ScoredId> pairs;
  pairs.reserve(list.size());
  for (uint32_t id : list) {
    if (is_filled(id)) pairs.push_back({id, pair_score(t, id)});
  }
  std::vector<uint32_t> kept = select_neighbors(std::move(pairs), m);
  count_links(t, int64_t(kept.size()) - int64_t(list.size()));
  list = std::move(kept);
}

void HnswGraph::count_node(uint32_t slot, int sign) {
  const Slot& s = slots_[slot];
  size_t level = s.neighbors.empty() ? 0 : s.neighbors.size() - 1;
  if (live_by_level_.size() <= level) live_by_level_.resize(level + 1, 0);
  uint64_t links = 0;
  for (const auto& list : s.neighbors) links += list.size();
  uint64_t bytes = node_bytes(s.key.size(), config_.dimension, s.metadata.size());
  if (sign > 0) {
    live_by_level_[level] += 1;
    live_links_ += links;
    live_lists_ += s.neighbors.size();
    live_bytes_ += bytes;
  } else {
    live_by_level_[level] -= 1;
    live_links_ -= links;
    live_lists_ -= s.neighbors.size();
    live_bytes_ -= bytes;
  }
}

bool HnswGraph::mark_deleted(uint32_t slot) {
  if (!is_live(slot)) return false;
  count_node(slot, -1);
  state_[slot] = kDeleted;
  if (active_count_ > 0) --active_count_;
  deleted_count_ = saturating_add(deleted_count_, 1);
  return true;
}

CoreResult<void> HnswGraph::check_vector(std::span<const float> vector) const {
  if (vector.size() != config_.dimension) {
    return unexpected(CoreError::DimensionMismatch{config_.dimension, vector.size()});
  }
  return validate_hnsw_vector(vector, config_.metric);
}

CoreResult<uint32_t> HnswGraph::upsert(ByteView key, std::span<const float> vector,
                                       ByteView metadata) {
  MORVEL_TRY_VOID(check_vector(vector));
  auto found = key_to_id_.find(key);
  if (found != key_to_id_.end() && is_filled(found->second)) {
    const uint32_t r = found->second;
    const bool was_deleted = state_[r] == kDeleted;
    // Old links to the node go; its own outgoing lists stay and gain new ones in relink.
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      if (state_[i] == kEmpty) continue;
      for (std::vector<uint32_t>& list : slots_[i].neighbors) {
        auto end = std::remove(list.begin(), list.end(), r);
        count_links(i, -int64_t(list.end() - end));
        list.erase(end, list.end());
      }
    }
    Slot& s = slots_[r];
    if (!was_deleted) live_bytes_ += int64_t(metadata.size()) - int64_t(s.metadata.size());
    std::copy(vector.begin(), vector.end(), vectors_.begin() + size_t(r) * config_.dimension);
    norms_[r] = ordered_norm(vector);
    s.metadata.assign(metadata.begin(), metadata.end());
    if (was_deleted) {
      state_[r] = kLive;
      count_node(r, +1);
      if (deleted_count_ > 0) --deleted_count_;
      active_count_ = saturating_add(active_count_, 1);
    }
    relink(r);
    return r;
  }
  return insert(key, vector, metadata);
}

CoreResult<uint32_t> HnswGraph::insert(ByteView key, std::span<const float> vector,
                                       ByteView metadata) {
  MORVEL_TRY_VOID(check_vector(vector));
  if (key_to_id_.contains(key)) {
    return unexpected(CoreError::invalid_parameter("key", "duplicate key"));
  }
  const uint64_t level = node_level_from_key(key, config_.m);
  // Levels come from a 32-bit hash, so they stay small (at most 32 for m = 2).
  const size_t lists = size_t(level) + 1;
  const size_t dim = config_.dimension;

  uint32_t n;
  if (!free_ids_.empty()) {
    n = free_ids_.back();
    free_ids_.pop_back();
  } else {
    n = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
    state_.push_back(kEmpty);
    vectors_.resize(vectors_.size() + dim, 0.0f);
    norms_.push_back(0.0f);
  }
  Slot& s = slots_[n];
  s.key.assign(key.begin(), key.end());
  s.metadata.assign(metadata.begin(), metadata.end());
  s.neighbors.assign(lists, {});
  std::copy(vector.begin(), vector.end(), vectors_.begin() + size_t(n) * dim);
  norms_[n] = ordered_norm(vector);
  state_[n] = kLive;
  count_node(n, +1);
  key_to_id_.emplace(s.key, n);

  if (!entry_point_) {
    entry_point_ = n;
    max_level_ = level;
    active_count_ = 1;
    return n;
  }
  if (!is_live(*entry_point_)) {
    // Repair among the other live nodes: starting from the new, unlinked node would leave
    // every other node unreachable.
    state_[n] = kDeleted;
    std::optional<uint32_t> repaired = highest_live_node();
    state_[n] = kLive;
    if (!repaired) {
      entry_point_ = n;
      max_level_ = level;
      active_count_ = saturating_add(active_count_, 1);
      return n;
    }
    entry_point_ = repaired;
    max_level_ = node(*repaired).level();
  }

  std::vector<float> query(vector.begin(), vector.end());
  const float query_norm = config_.metric == Metric::COSINE ? norms_[n] : 0.0f;
  uint32_t current = *entry_point_;
  const uint64_t top = max_level_;
  for (uint64_t l = top; l > level; --l) {
    current = greedy_closest(query, query_norm, current, l, nullptr);
  }
  link_on_levels(n, query, query_norm, current, std::min(top, level));

  active_count_ = saturating_add(active_count_, 1);
  if (level > top) {
    entry_point_ = n;
    max_level_ = level;
  }
  return n;
}

void HnswGraph::link_on_levels(uint32_t n, std::span<const float> query, float query_norm,
                               uint32_t start, uint64_t top_level) {
  uint32_t current = start;
  for (uint64_t l = top_level + 1; l-- > 0;) {
    std::vector<ScoredId> candidates =
        search_layer(query, query_norm, current, l, config_.ef_construction, nullptr);
    // The node itself is never its own neighbour (it can only be met through stale links of
    // a damaged graph, or as the replaced node in relink).
    std::erase_if(candidates, [n](const ScoredId& c) { return c.id == n; });
    const size_t m = l == 0 ? 2 * config_.m : config_.m;
    std::vector<uint32_t> selected = select_neighbors(std::move(candidates), m);
    connect(n, selected, l);
    for (uint32_t id : selected) shrink_neighbors(id, l, m);
    if (!selected.empty()) current = selected.front();
  }
}

void HnswGraph::relink(uint32_t r) {
  if (!is_filled(r)) return;
  const uint64_t level = node(r).level();
  if (!entry_point_ || *entry_point_ == r) {
    entry_point_ = r;
    max_level_ = level;
    return;
  }
  uint32_t start = *entry_point_;
  if (!is_live(start)) {
    if (std::optional<uint32_t> live = highest_live_node()) start = *live;
  }
  std::vector<float> query(vector_of(r).begin(), vector_of(r).end());
  const float query_norm = config_.metric == Metric::COSINE ? norms_[r] : 0.0f;
  link_on_levels(r, query, query_norm, start, std::min(max_level_, level));
}

HnswStats HnswGraph::stats() const {
  HnswStats st;
  st.node_count = 0;
  for (uint64_t c : live_by_level_) st.node_count += c;
  st.deleted_count = deleted_count_;
  st.level_distribution.assign(size_t(max_level_) + 1, 0);
  for (size_t i = 0; i < live_by_level_.size() && i <= max_level_; ++i) {
    st.level_distribution[i] = live_by_level_[i];
  }
  st.memory_bytes = live_bytes_ + 24 * live_lists_ + 4 * live_links_ + 8 * slots_.capacity() +
                    4 * free_ids_.capacity();
  st.avg_edges_per_node = st.node_count == 0 ? 0.0 : double(live_links_) / double(st.node_count);
  return st;
}

HnswStats HnswGraph::stats_by_full_pass() const {
  HnswStats st;
  st.deleted_count = deleted_count_;
  st.level_distribution.assign(size_t(max_level_) + 1, 0);
  uint64_t links = 0;
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    if (state_[i] != kLive) continue;
    ++st.node_count;
    uint64_t level = node(i).level();
    if (level <= max_level_) ++st.level_distribution[level];
    for (const auto& list : slots_[i].neighbors) links += list.size();
  }
  uint64_t memory = 0;
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    if (state_[i] != kLive) continue;
    const Slot& s = slots_[i];
    memory += node_bytes(s.key.size(), config_.dimension, s.metadata.size());
    for (const auto& list : s.neighbors) memory += 24 + 4 * list.size();
  }
  st.memory_bytes = memory + 8 * slots_.capacity() + 4 * free_ids_.capacity();
  st.avg_edges_per_node = st.node_count == 0 ? 0.0 : double(links) / double(st.node_count);
  return st;
}

}  // namespace morvel
