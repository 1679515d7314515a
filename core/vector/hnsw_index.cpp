/*
 * Guards one graph with a lock, times searches and keeps the undo state of transactions. A write
 * first waits for the busy marker to clear, then takes the graph lock exclusively, changes the
 * graph and refreshes the cached statistics before letting go, so readers get figures that match
 * the graph. Staged writes open an undo log at their first change, and a rollback hands that log
 * back to the graph. Stored metadata and image have their own mutex, taken after the graph lock
 * where both are held.
 */
#include "core/vector/hnsw_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "common/clock.h"

namespace morvel {

namespace {

constexpr uint64_t kDefaultEfSearch = 50;
constexpr auto kBusyTimeout = std::chrono::seconds(30);

Bytes to_owned(ByteView b) { return Bytes(b.begin(), b.end()); }

}  // namespace

HnswIndex::HnswIndex(Bytes name, HnswGraph graph)
    : name_(std::move(name)), graph_(std::move(graph)), stats_(graph_.stats()) {}

// Mutexes and the condition variable cannot move, so the new index starts with its own. Only the
// metadata is read under the source's mutex; the graph and busy flag are taken without a lock, so
// no other thread may be using the source.
HnswIndex::HnswIndex(HnswIndex&& other) noexcept
    : name_(std::move(other.name_)),
      graph_(std::move(other.graph_)),
      stats_(std::move(other.stats_)),
      busy_(other.busy_) {
  std::lock_guard lock(other.meta_mutex_);
  stored_meta_ = std::move(other.stored_meta_);
  stored_image_ = std::move(other.stored_image_);
}

CoreResult<void> validate_hnsw_index_name(std::string_view name) {
  if (name.find(':') != std::string_view::npos) {
    return unexpected(CoreError::invalid_parameter(
        "name", fmt::format("HNSW index names must not contain ':' (got {:?})", name)));
  }
  return {};
}

CoreResult<HnswIndex> HnswIndex::create(Bytes name, const HnswConfig& config) {
  MORVEL_TRY_VOID(validate_hnsw_index_name(as_string_view(name)));
  MORVEL_TRY_VOID(config.validate());
  return HnswIndex(std::move(name), HnswGraph(config));
}

HnswIndex HnswIndex::from_graph(Bytes name, HnswGraph graph) {
  return HnswIndex(std::move(name), std::move(graph));
}

CoreResult<void> HnswIndex::wait_not_busy(const char* operation) {
  std::unique_lock lock(busy_mutex_);
  if (!busy_) return {};
  // Fixed once, so early or spurious wakeups don't extend the 30 seconds; each pass waits only for
  // what is left.
  const auto deadline = mono_now() + kBusyTimeout;
  while (busy_) {
    auto left = deadline - mono_now();
    if (left <= MonoClock::duration::zero()) {
      return unexpected(CoreError::IndexBusy{operation});
    }
    // Whole milliseconds, a fraction counting as a full one.
    busy_cv_.wait_for(lock, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  return {};
}

CoreResult<void> HnswIndex::upsert(ByteView key, std::span<const float> vector, ByteView metadata,
                                   HnswTxnState& staging) {
  MORVEL_TRY_VOID(wait_not_busy("upsert"));
  std::unique_lock lock(graph_lock_);
  begin_staging(staging);
  // Must be read before the upsert, after which the key is found either way.
  const bool existed = graph_.find_key(key).has_value();
  const uint32_t slot = MORVEL_TRY(graph_.upsert(key, vector, metadata, *staging.undo));
  if (existed) {
    staging.changed_ids.insert(slot);
    staging.replaced = true;
  } else {
    staging.inserted_ids.insert(slot);
  }
  stats_ = graph_.stats();
  return {};
}

CoreResult<void> HnswIndex::upsert_row(ByteView row_key, std::span<const float> vector) {
  MORVEL_TRY_VOID(wait_not_busy("upsert"));
  std::unique_lock lock(graph_lock_);
  MORVEL_TRY(graph_.upsert(row_key, vector, ByteView()));
  stats_ = graph_.stats();
  return {};
}

CoreResult<bool> HnswIndex::remove(ByteView key, HnswTxnState& staging) {
  MORVEL_TRY_VOID(wait_not_busy("delete"));
  std::unique_lock lock(graph_lock_);
  // Looking the key up before begin_staging means that removing an unknown key opens no undo log.
  if (graph_.key_count() == 0 || !graph_.find_key(key)) return false;
  begin_staging(staging);
  const uint32_t slot = *graph_.find_key(key);
  if (!graph_.mark_deleted(slot, *staging.undo)) return false;
  staging.changed_ids.insert(slot);
  stats_ = graph_.stats();
  return true;
}

CoreResult<HnswSearchOutput> HnswIndex::search(std::span<const float> query, uint64_t k,
                                               std::optional<uint64_t> ef_search) const {
  // Taken before the lock, so the reported time includes waiting for writers.
  const auto start = mono_now();
  std::shared_lock lock(graph_lock_);
  const HnswConfig& config = graph_.config();
  if (query.size() != config.dimension) {
    return unexpected(CoreError::DimensionMismatch{config.dimension, query.size()});
  }
  MORVEL_TRY_VOID(validate_hnsw_vector(query, config.metric));

  HnswSearchOutput out;
  // Moves the output away, so it may run only once, as the last step of a path.
  auto finish = [&]() {
    auto elapsed = mono_now() - start;
    out.stats.search_time_us =
        elapsed.count() < 0
            ? 0
            : uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    return std::move(out);
  };
  // Comes after validation: a bad query fails even when k is 0 or the graph has no live node.
  if (k == 0 || !graph_.entry_point() || graph_.active_count() == 0) return finish();

  const float query_norm = config.metric == Metric::COSINE ? ordered_norm(query) : 0.0f;
  uint32_t current;
  uint64_t top;
  // The entry point may be a deleted node. The descent then starts from the highest live node, at
  // that node's own top level.
  if (graph_.is_live(*graph_.entry_point())) {
    current = *graph_.entry_point();
    top = graph_.max_level();
  } else {
    std::optional<uint32_t> live = graph_.highest_live_node();
    if (!live) return finish();
    current = *live;
    top = graph_.node(current).level();
  }
  // With top 2 this walks levels 2 and 1, each starting where the last ended; level 0 is left to
  // search_layer. Stopping at 1 also keeps the unsigned counter from wrapping.
  for (uint64_t level = top; level >= 1; --level) {
    current = graph_.greedy_closest(query, query_norm, current, level, &out.stats);
  }
  // With k = 10 and no ef_search this is 50; with k = 80 it is 80. Deleted nodes use up places in
  // the result list, so fewer than k hits can come back even when more live nodes exist.
  const uint64_t ef = std::max(ef_search.value_or(kDefaultEfSearch), k);
  std::vector<ScoredId> found = graph_.search_layer(query, query_norm, current, 0, ef, &out.stats);

  // search_layer already returns compare_scored order (score, then key), which is the order
  // of the hits; deleted nodes drop out here.
  out.hits.reserve(std::min<uint64_t>(k, found.size()));
  for (const ScoredId& pair : found) {
    if (out.hits.size() >= k) break;
    if (!graph_.is_live(pair.id)) continue;
    HnswNodeRef node = graph_.node(pair.id);
    // Key and metadata are copied because the node's views end with the next graph change, which
    // may come once the lock is released.
    out.hits.push_back(HnswSearchHit{to_owned(node.key()), to_owned(node.metadata()),
                                     distance_from_score(config.metric, pair.score)});
  }
  return finish();
}

HnswStats HnswIndex::stats() const {
  std::shared_lock lock(graph_lock_);
  return stats_;
}

void HnswIndex::begin_staging(HnswTxnState& staging) {
  // Later calls keep the first log, so a rollback goes back to the start of the transaction.
  if (staging.undo) return;
  staging.undo.emplace(graph_.begin_undo());
  std::lock_guard meta_lock(meta_mutex_);
  staging.stored_meta = stored_meta_;
}

void HnswIndex::rollback_staged(HnswTxnState& staging) {
  if (staging.undo) {
    std::unique_lock lock(graph_lock_);
    graph_.roll_back(std::move(*staging.undo));
    stats_ = graph_.stats();
    std::lock_guard meta_lock(meta_mutex_);
    // Nothing was written since the staging began (a flush resets it), so the image still
    // describes the stored entries of the metadata put back.
    stored_meta_ = std::move(staging.stored_meta);
  }
  staging.reset();
}

std::optional<Bytes> HnswIndex::stored_meta() const {
  std::lock_guard lock(meta_mutex_);
  return stored_meta_;
}

void HnswIndex::set_stored_meta(std::optional<Bytes> meta,
                                std::optional<HnswStoredImage> image) const {
  std::lock_guard lock(meta_mutex_);
  stored_meta_ = std::move(meta);
  // An image describes the entries of particular metadata, so it is dropped when none is given.
  stored_image_ = stored_meta_ ? std::move(image) : std::nullopt;
}

std::optional<HnswStoredImage> HnswIndex::take_stored_image() const {
  std::lock_guard lock(meta_mutex_);
  // The exchange empties the member; a plain move would leave it engaged with a moved-from image.
  return std::exchange(stored_image_, std::nullopt);
}

}  // namespace morvel
