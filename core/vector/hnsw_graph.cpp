#include "core/vector/hnsw_graph.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <unordered_set>

#include "common/crc32.h"
#include "common/thread_heap.h"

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

// A heap entry packed in one integer, the score's order key above the slot id: one signed
// comparison orders by (score in total order, slot id), with no branch between the two.
inline int64_t pack_entry(int32_t key, uint32_t id) {
  return int64_t((uint64_t(uint32_t(key)) << 32) | id);
}
inline int32_t entry_key(int64_t e) { return int32_t(e >> 32); }
inline uint32_t entry_id(int64_t e) { return uint32_t(e); }

// Puts `e` in place of the lowest entry of a min-heap, in one pass down.
inline void replace_lowest(std::vector<int64_t>& heap, int64_t e) {
  int64_t* h = heap.data();
  const size_t n = heap.size();
  size_t i = 0;
  for (;;) {
    const size_t l = 2 * i + 1;
    if (l >= n) break;
    const size_t r = l + 1;
    const size_t child = r < n && h[r] < h[l] ? r : l;
    if (!(h[child] < e)) break;
    h[i] = h[child];
    i = child;
  }
  h[i] = e;
}

// Scratch of the calling thread's searches: visited marks, one byte per slot with a new epoch
// per search, cleared only when the epoch wraps (every 255 searches), so the marks of a large
// graph stay small enough for the processor's caches; and the heaps and id list a search
// reuses, so that it allocates only its result list. Searches on one thread never nest.
struct SearchScratch {
  std::vector<uint8_t> marks;
  uint8_t epoch = 0;
  std::vector<int64_t> candidates;
  std::vector<int64_t> results;
  std::vector<uint32_t> fresh;
  std::vector<float> scores;

  void begin(size_t slots) {
    if (marks.size() < slots) marks.resize(slots, 0);
    if (++epoch == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      epoch = 1;
    }
  }
};
// Out of line on purpose: in a shared library each thread-local access is a call, and inlined
// the compiler repeats it at every use in the loop instead of keeping the address.
[[gnu::noinline]] SearchScratch& search_scratch() { return thread_heap_object<SearchScratch>(); }

inline void bump(uint64_t& counter) {
  if (counter != UINT64_MAX) ++counter;
}

// Block sizes round to 16 bytes, or to a cache line once a vector fills one: every vector then
// starts on a line (the blocks start on one), so scoring it reads no line more than it needs.
inline size_t round_block(size_t bytes, uint64_t dimension) {
  const size_t unit = dimension * sizeof(float) >= 64 ? 64 : 16;
  return (bytes + unit - 1) / unit * unit;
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
  // One pass without an exit per component (every query takes it); the error is the same
  // wherever the first bad component is.
  bool finite = true, all_zero = true;
  for (float v : vector) {
    finite &= std::isfinite(v);
    all_zero &= v == 0.0f;
  }
  if (!finite) {
    return unexpected(
        CoreError::invalid_parameter("vector", "HNSW vectors must contain only finite values"));
  }
  if (metric == Metric::COSINE && all_zero) {
    return unexpected(
        CoreError::invalid_parameter("vector", "cosine HNSW vectors must have a non-zero norm"));
  }
  return {};
}

HnswGraph::HnswGraph(const HnswConfig& config)
    : config_(config),
      kernels_(&kernels_for_processor()),
      level0_room_(size_t(2 * config.m)),
      links_bytes_(round_block((2 + level0_room_) * 4, config.dimension)),
      stride_(round_block(links_bytes_ + size_t(config.dimension) * 4, config.dimension)) {}

HnswGraph::HnswGraph(const HnswGraph& other)
    : config_(other.config_),
      kernels_(&kernels_for_processor()),
      level0_room_(other.level0_room_),
      links_bytes_(other.links_bytes_),
      stride_(other.stride_),
      state_(other.state_),
      blocks_(other.blocks_),
      overflow0_(other.overflow0_),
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

ByteView HnswNodeRef::key() const { return graph_->slots_[slot_].key; }
std::span<const float> HnswNodeRef::vector() const { return graph_->vector_of(slot_); }
ByteView HnswNodeRef::metadata() const { return graph_->slots_[slot_].metadata; }
float HnswNodeRef::norm() const { return graph_->norms_[slot_]; }
bool HnswNodeRef::deleted() const { return graph_->state_[slot_] == HnswGraph::kDeleted; }
size_t HnswNodeRef::list_count() const { return graph_->list_count(slot_); }
std::span<const uint32_t> HnswNodeRef::links(size_t level) const {
  return graph_->list(slot_, level);
}
std::vector<std::vector<uint32_t>> HnswNodeRef::neighbors() const {
  std::vector<std::vector<uint32_t>> out;
  for (size_t l = 0; l < list_count(); ++l) {
    std::span<const uint32_t> ids = links(l);
    out.emplace_back(ids.begin(), ids.end());
  }
  return out;
}

void HnswGraph::add_slots(size_t count) {
  slots_.resize(slots_.size() + count);
  state_.resize(state_.size() + count, kEmpty);
  blocks_.resize(blocks_.size() + count * stride_, std::byte{0});
  norms_.resize(norms_.size() + count, 0.0f);
}

std::span<const uint32_t> HnswGraph::list(uint32_t slot, uint64_t level) const {
  if (level == 0) {
    const uint32_t* b = block_links(slot);
    if (b[1] == kOverflow) return overflow0_.at(slot);
    return {b + 2, b[1]};
  }
  return slots_[slot].upper[level - 1];
}

void HnswGraph::set_list(uint32_t slot, uint64_t level, std::span<const uint32_t> ids) {
  touch(slot);
  const int64_t before = int64_t(list(slot, level).size());
  if (level == 0) {
    uint32_t* b = block_links(slot);
    if (ids.size() <= level0_room_) {
      // Copy first: `ids` may view the overflow list being dropped.
      std::copy(ids.begin(), ids.end(), b + 2);
      if (b[1] == kOverflow) overflow0_.erase(slot);
      b[1] = uint32_t(ids.size());
    } else {
      overflow0_[slot] = std::vector<uint32_t>(ids.begin(), ids.end());
      b[1] = kOverflow;
    }
  } else {
    std::vector<uint32_t>& list = slots_[slot].upper[level - 1];
    list.assign(ids.begin(), ids.end());
  }
  count_links(slot, int64_t(ids.size()) - before);
}

void HnswGraph::append_link(uint32_t slot, uint64_t level, uint32_t id) {
  touch(slot);
  if (level == 0) {
    uint32_t* b = block_links(slot);
    if (b[1] == kOverflow) {
      overflow0_.at(slot).push_back(id);
    } else if (b[1] < level0_room_) {
      b[2 + b[1]] = id;
      ++b[1];
    } else {
      std::vector<uint32_t> longer(b + 2, b + 2 + b[1]);
      longer.push_back(id);
      overflow0_[slot] = std::move(longer);
      b[1] = kOverflow;
    }
  } else {
    slots_[slot].upper[level - 1].push_back(id);
  }
  count_links(slot, 1);
}

void HnswGraph::set_list_count(uint32_t slot, uint32_t lists) {
  touch(slot);
  uint32_t* b = block_links(slot);
  if (b[1] == kOverflow) overflow0_.erase(slot);
  b[0] = lists;
  b[1] = 0;
  slots_[slot].upper.assign(lists > 1 ? lists - 1 : 0, {});
}

std::optional<uint32_t> HnswGraph::find_key(ByteView key) const {
  return key_to_id_.find(key, slot_key());
}

float HnswGraph::query_score(std::span<const float> query, float query_norm, uint32_t slot) const {
  if (!is_filled(slot)) return kNegInf;
  const float* v = block_vector(slot);
  size_t n = std::min<size_t>(query.size(), config_.dimension);
  switch (config_.metric) {
    case Metric::COSINE: {
      float norm = norms_[slot];
      if (query_norm == 0.0f || norm == 0.0f) return 0.0f;
      float denom = query_norm * norm;
      return ordered_dot(query.data(), v, n) / denom;
    }
    case Metric::L2:
      return kernels_->pair_fn(Metric::L2)(query.data(), v, n);
    case Metric::INNER_PRODUCT:
      return kernels_->dot_fn()(query.data(), v, n);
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
  uint32_t best_lists = 0;
  for (uint32_t i = 0; i < state_.size(); ++i) {
    if (state_[i] != kLive) continue;
    // Levels compare as list counts; a node without lists has level 0 like one with one.
    uint32_t lists = std::max<uint32_t>(list_count(i), 1);
    if (!best || lists > best_lists) {
      best = i;
      best_lists = lists;
    }
  }
  return best;
}

void HnswGraph::score_ids(std::span<const float> query, float query_norm, const uint32_t* ids,
                          size_t n, float* out) const {
  const size_t slots = slots_.size();
  const size_t dim = std::min<size_t>(query.size(), config_.dimension);
  const size_t vector_bytes = dim * sizeof(float);
  const bool cosine = config_.metric == Metric::COSINE;
  const DistanceKernels::PairFn fn = kernels_->pair_fn(config_.metric);
  const uint8_t* state = state_.data();
  auto score_of = [&](uint32_t id) -> float {
    if (id >= slots || state[id] == kEmpty) return kNegInf;
    const float* v = block_vector(id);
    if (!cosine) return fn(query.data(), v, dim);
    float norm = norms_[id];
    if (query_norm == 0.0f || norm == 0.0f) return 0.0f;
    float denom = query_norm * norm;
    return ordered_dot(query.data(), v, dim) / denom;
  };

  // Groups of four go through the four-pair kernels, whose results equal one-at-a-time
  // scoring bit for bit (a short group repeats its first vector).
  const DistanceKernels::QuadFn quad = kernels_->quad_fn(config_.metric);
  auto score_group = [&](const uint32_t* group, size_t count, float* scores) {
    bool all_filled = true;
    for (size_t g = 0; g < count && all_filled; ++g) {
      all_filled = group[g] < slots && state[group[g]] != kEmpty;
    }
    if (!all_filled) {
      for (size_t g = 0; g < count; ++g) scores[g] = score_of(group[g]);
      return;
    }
    const float* vs[4];
    for (size_t g = 0; g < 4; ++g) vs[g] = block_vector(group[g < count ? g : 0]);
    if (!cosine) {
      quad(query.data(), vs, dim, scores);
      return;
    }
    ordered_dot_x4(query.data(), vs, dim, scores);
    for (size_t g = 0; g < count; ++g) {
      const float norm = norms_[group[g]];
      if (query_norm == 0.0f || norm == 0.0f) {
        scores[g] = 0.0f;
      } else {
        const float denom = query_norm * norm;
        scores[g] = scores[g] / denom;
      }
    }
  };

  // Every line of every vector is requested before the first is scored: a walk over a large
  // graph waits on memory, and the more lines in flight the less it waits. First lines go
  // first, so the first groups' vectors tend to arrive first.
  for (size_t j = 0; j < n; ++j) {
    if (ids[j] < slots) __builtin_prefetch(block_vector(ids[j]));
  }
  for (size_t j = 0; j < n; ++j) {
    if (ids[j] >= slots) continue;
    const char* v = reinterpret_cast<const char*>(block_vector(ids[j]));
    for (size_t off = 64; off < vector_bytes; off += 64) __builtin_prefetch(v + off);
  }
  for (size_t j = 0; j < n; j += 4) score_group(&ids[j], std::min<size_t>(4, n - j), &out[j]);
}

uint32_t HnswGraph::greedy_closest(std::span<const float> query, float query_norm, uint32_t start,
                                   uint64_t level, SearchStats* counters) const {
  uint64_t visited = 1, computed = is_filled(start) ? 1 : 0;
  float best_score = query_score(query, query_norm, start);
  uint32_t current = start;
  while (has_list(current, level)) {
    std::span<const uint32_t> ids = list(current, level);
    if (ids.empty()) break;
    uint32_t best = current;
    std::vector<float>& scores = search_scratch().scores;
    if (scores.size() < ids.size() + 3) scores.resize(ids.size() + 3);
    score_ids(query, query_norm, ids.data(), ids.size(), scores.data());
    for (size_t j = 0; j < ids.size(); ++j) {
      bump(visited);
      if (is_filled(ids[j])) bump(computed);
      if (scores[j] > best_score) {
        best_score = scores[j];
        best = ids[j];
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
  SearchScratch& scratch = search_scratch();
  scratch.begin(slots);
  const uint8_t epoch = scratch.epoch;
  uint8_t* seen = scratch.marks.data();
  // Ids outside the slot list (only in a damaged graph) are tracked apart.
  std::unordered_set<uint32_t> seen_outside;

  const uint8_t* state = state_.data();

  std::vector<uint32_t>& fresh = scratch.fresh;
  std::vector<float>& scores = scratch.scores;
  std::vector<int64_t>& candidates = scratch.candidates;
  std::vector<int64_t>& results = scratch.results;
  candidates.clear();
  results.clear();
  const std::less<int64_t> higher_first;    // max-heap: highest (score, id) on top
  const std::greater<int64_t> lower_first;  // min-heap: lowest (score, id) on top

  uint64_t visited = 1, computed = is_filled(entry) ? 1 : 0;
  if (entry < slots) {
    seen[entry] = epoch;
  } else {
    seen_outside.insert(entry);
  }
  const int64_t first = pack_entry(order_key(query_score(query, query_norm, entry)), entry);
  candidates.push_back(first);
  results.push_back(first);

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), higher_first);
    const int64_t c = candidates.back();
    candidates.pop_back();
    if (results.size() >= ef && entry_key(results.front()) >= entry_key(c)) break;
    const uint32_t c_id = entry_id(c);
    if (!has_list(c_id, level)) continue;
    std::span<const uint32_t> ids = list(c_id, level);
    // First the unvisited ids (marking them, in list order), with their vectors requested;
    // then their scores in the same order; then the heaps. Scores do not depend on the heaps,
    // so this is the same walk as one id at a time, with the memory fetches overlapped and
    // no heap branch discarding the work on the next scores. The marks take no branch (half
    // the ids are seen already, at random): each id is written and marked, and the count
    // moves past it only when it was unseen.
    if (fresh.size() < ids.size()) fresh.resize(ids.size());
    uint32_t* todo = fresh.data();
    size_t count = 0;
    for (uint32_t e : ids) {
      if (e >= slots) [[unlikely]] {
        if (seen_outside.insert(e).second) todo[count++] = e;
        continue;
      }
      const bool unseen = seen[e] != epoch;
      seen[e] = epoch;
      todo[count] = e;
      count += unseen;
    }
    if (scores.size() < count + 3) scores.resize(count + 3);
    score_ids(query, query_norm, todo, count, scores.data());
    for (size_t j = 0; j < count; ++j) {
      const uint32_t e = todo[j];
      bump(visited);
      if (e < slots && state[e] != kEmpty) bump(computed);
      const int32_t key = order_key(scores[j]);
      if (results.size() < ef || key > entry_key(results.front())) {
        // It may be expanded later: its list is wanted then (a full list spans two lines).
        if (e < slots) {
          __builtin_prefetch(block_links(e));
          __builtin_prefetch(reinterpret_cast<const char*>(block_links(e)) + 64);
        }
        const int64_t entry_e = pack_entry(key, e);
        candidates.push_back(entry_e);
        std::push_heap(candidates.begin(), candidates.end(), higher_first);
        if (results.size() < ef) {
          results.push_back(entry_e);
          std::push_heap(results.begin(), results.end(), lower_first);
        } else {
          // The new entry scores above the lowest, which is the one to leave.
          replace_lowest(results, entry_e);
        }
      }
    }
  }

  // Best first by (score, id); only runs of equal scores need the key order on top.
  std::sort(results.begin(), results.end(), lower_first);
  std::vector<ScoredId> out;
  out.reserve(results.size());
  bool ties = false;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0 && entry_key(results[i]) == entry_key(results[i - 1])) ties = true;
    out.push_back({entry_id(results[i]), from_order_key(entry_key(results[i]))});
  }
  if (ties) sort_scored(out);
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
  if (has_list(n, level)) {
    for (uint32_t id : selected) {
      std::span<const uint32_t> ids = list(n, level);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) append_link(n, level, id);
    }
  }
  for (uint32_t t : selected) {
    if (!has_list(t, level)) continue;
    std::span<const uint32_t> ids = list(t, level);
    if (std::find(ids.begin(), ids.end(), n) == ids.end()) append_link(t, level, n);
  }
}

void HnswGraph::shrink_neighbors(uint32_t t, uint64_t level, size_t m) {
  if (!has_list(t, level)) return;
  std::span<const uint32_t> ids = list(t, level);
  if (ids.size() <= m) return;
  std::vector<ScoredId> pairs;
  pairs.reserve(ids.size());
  for (uint32_t id : ids) {
    if (is_filled(id)) pairs.push_back({id, pair_score(t, id)});
  }
  std::vector<uint32_t> kept = select_neighbors(std::move(pairs), m);
  set_list(t, level, kept);
}

void HnswGraph::count_node(uint32_t slot, int sign) {
  const uint32_t lists = list_count(slot);
  const size_t level = lists == 0 ? 0 : lists - 1;
  if (live_by_level_.size() <= level) live_by_level_.resize(level + 1, 0);
  uint64_t links = 0;
  for (uint32_t l = 0; l < lists; ++l) links += list(slot, l).size();
  const Slot& s = slots_[slot];
  uint64_t bytes = node_bytes(s.key.size(), config_.dimension, s.metadata.size());
  if (sign > 0) {
    live_by_level_[level] += 1;
    live_links_ += links;
    live_lists_ += lists;
    live_bytes_ += bytes;
  } else {
    live_by_level_[level] -= 1;
    live_links_ -= links;
    live_lists_ -= lists;
    live_bytes_ -= bytes;
  }
}

bool HnswGraph::mark_deleted(uint32_t slot, HnswUndoLog& undo) {
  undo_ = &undo;
  const bool done = mark_deleted(slot);
  undo_ = nullptr;
  return done;
}

bool HnswGraph::mark_deleted(uint32_t slot) {
  if (!is_live(slot)) return false;
  touch(slot);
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
  const std::optional<uint32_t> found = key_to_id_.find(key, slot_key());
  if (found && is_filled(*found)) {
    const uint32_t r = *found;
    const bool was_deleted = state_[r] == kDeleted;
    // Old links to the node go; its own outgoing lists stay and gain new ones in relink.
    std::vector<uint32_t> kept;
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      if (state_[i] == kEmpty) continue;
      for (uint32_t l = 0; l < list_count(i); ++l) {
        std::span<const uint32_t> ids = list(i, l);
        if (std::find(ids.begin(), ids.end(), r) == ids.end()) continue;
        kept.clear();
        for (uint32_t id : ids) {
          if (id != r) kept.push_back(id);
        }
        set_list(i, l, kept);
      }
    }
    touch(r);
    Slot& s = slots_[r];
    if (!was_deleted) live_bytes_ += int64_t(metadata.size()) - int64_t(s.metadata.size());
    std::copy(vector.begin(), vector.end(), block_vector(r));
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

CoreResult<uint32_t> HnswGraph::upsert(ByteView key, std::span<const float> vector,
                                       ByteView metadata, HnswUndoLog& undo) {
  undo_ = &undo;
  auto slot = upsert(key, vector, metadata);
  undo_ = nullptr;
  return slot;
}

void HnswGraph::touch(uint32_t slot) {
  if (!undo_ || slot >= undo_->slot_count_ || undo_->nodes_.contains(slot)) return;
  HnswUndoLog::SavedNode& saved = undo_->nodes_[slot];
  saved.state = state_[slot];
  const std::byte* block = blocks_.data() + size_t(slot) * stride_;
  saved.block.assign(block, block + stride_);
  if (auto it = overflow0_.find(slot); it != overflow0_.end()) saved.overflow = it->second;
  saved.key = slots_[slot].key;
  saved.metadata = slots_[slot].metadata;
  saved.upper = slots_[slot].upper;
  saved.norm = norms_[slot];
}

std::vector<uint32_t> HnswUndoLog::changed_slots(size_t slot_count) const {
  std::vector<uint32_t> out;
  out.reserve(nodes_.size() + (slot_count > slot_count_ ? slot_count - slot_count_ : 0));
  for (const auto& entry : nodes_) out.push_back(entry.first);
  std::sort(out.begin(), out.end());
  for (size_t slot = slot_count_; slot < slot_count; ++slot) out.push_back(uint32_t(slot));
  return out;
}

HnswUndoLog HnswGraph::begin_undo() const {
  HnswUndoLog undo;
  undo.slot_count_ = slots_.size();
  undo.slots_capacity_ = slots_.capacity();
  undo.free_capacity_ = free_ids_.capacity();
  undo.entry_point_ = entry_point_;
  undo.max_level_ = max_level_;
  undo.active_count_ = active_count_;
  undo.deleted_count_ = deleted_count_;
  undo.live_by_level_ = live_by_level_;
  undo.live_links_ = live_links_;
  undo.live_lists_ = live_lists_;
  undo.live_bytes_ = live_bytes_;
  return undo;
}

void HnswGraph::roll_back(HnswUndoLog&& undo) {
  // First, while the slots still hold the keys the map reads.
  for (const Bytes& key : undo.added_keys_) key_to_id_.erase(key, slot_key());
  // Slots added since the log began go, with any overflow lists they grew.
  for (size_t slot = undo.slot_count_; slot < slots_.size(); ++slot) {
    overflow0_.erase(uint32_t(slot));
  }
  slots_.resize(undo.slot_count_);
  state_.resize(undo.slot_count_);
  blocks_.resize(undo.slot_count_ * stride_);
  norms_.resize(undo.slot_count_);
  for (auto& [slot, saved] : undo.nodes_) {
    state_[slot] = saved.state;
    std::copy(saved.block.begin(), saved.block.end(), blocks_.data() + size_t(slot) * stride_);
    if (saved.overflow) {
      overflow0_[slot] = std::move(*saved.overflow);
    } else {
      overflow0_.erase(slot);
    }
    Slot& s = slots_[slot];
    s.key = std::move(saved.key);
    s.metadata = std::move(saved.metadata);
    s.upper = std::move(saved.upper);
    norms_[slot] = saved.norm;
  }
  for (auto it = undo.taken_free_.rbegin(); it != undo.taken_free_.rend(); ++it) {
    free_ids_.push_back(*it);
  }
  // The memory estimate counts capacities: give back exactly the room there was.
  if (slots_.capacity() != undo.slots_capacity_) {
    std::vector<Slot> exact;
    exact.reserve(undo.slots_capacity_);
    std::move(slots_.begin(), slots_.end(), std::back_inserter(exact));
    slots_ = std::move(exact);
  }
  if (free_ids_.capacity() != undo.free_capacity_) {
    std::vector<uint32_t> exact;
    exact.reserve(undo.free_capacity_);
    exact = free_ids_;
    free_ids_ = std::move(exact);
  }
  entry_point_ = undo.entry_point_;
  max_level_ = undo.max_level_;
  active_count_ = undo.active_count_;
  deleted_count_ = undo.deleted_count_;
  live_by_level_ = std::move(undo.live_by_level_);
  live_links_ = undo.live_links_;
  live_lists_ = undo.live_lists_;
  live_bytes_ = undo.live_bytes_;
}

CoreResult<uint32_t> HnswGraph::insert(ByteView key, std::span<const float> vector,
                                       ByteView metadata) {
  MORVEL_TRY_VOID(check_vector(vector));
  if (key_to_id_.find(key, slot_key())) {
    return unexpected(CoreError::invalid_parameter("key", "duplicate key"));
  }
  // Levels come from a 32-bit hash, so they stay small (at most 32 for m = 2).
  const uint64_t level = node_level_from_key(key, config_.m);

  uint32_t n;
  if (!free_ids_.empty()) {
    n = free_ids_.back();
    free_ids_.pop_back();
    touch(n);
    if (undo_) undo_->taken_free_.push_back(n);
  } else {
    n = static_cast<uint32_t>(slots_.size());
    add_slots(1);
  }
  Slot& s = slots_[n];
  s.key.assign(key.begin(), key.end());
  s.metadata.assign(metadata.begin(), metadata.end());
  set_list_count(n, uint32_t(level + 1));
  std::copy(vector.begin(), vector.end(), block_vector(n));
  norms_[n] = ordered_norm(vector);
  state_[n] = kLive;
  count_node(n, +1);
  key_to_id_.insert_or_assign(s.key, n, slot_key());
  if (undo_) undo_->added_keys_.push_back(s.key);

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
    for (uint32_t l = 0; l < list_count(i); ++l) links += list(i, l).size();
  }
  uint64_t memory = 0;
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    if (state_[i] != kLive) continue;
    const Slot& s = slots_[i];
    memory += node_bytes(s.key.size(), config_.dimension, s.metadata.size());
    for (uint32_t l = 0; l < list_count(i); ++l) memory += 24 + 4 * list(i, l).size();
  }
  st.memory_bytes = memory + 8 * slots_.capacity() + 4 * free_ids_.capacity();
  st.avg_edges_per_node = st.node_count == 0 ? 0.0 : double(links) / double(st.node_count);
  return st;
}

}  // namespace morvel
