// Plain vectors stored through an embedded transaction's owned session: one entry per vector
// under the caller's key (metric, dimension, metadata, components) and one list of every key
// stored so far under "__morvel_vector_index". The search scores every listed vector.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "core/core_error.h"
#include "core/kv/owned_session.h"
#include "core/vector/hnsw_config.h"

namespace morvel {

inline constexpr std::string_view kVectorIndexKey = "__morvel_vector_index";

struct FlatSearchHit {
  Bytes key;
  Bytes metadata;
  float score = 0.0f;
};

struct DecodedVectorEntry {
  uint8_t metric = 0;
  std::vector<float> components;
};

// "cosine", "l2" or "inner".
std::string_view flat_metric_name(Metric metric);

// Entry bytes: u8 metric, u32 LE dimension, u32 LE metadata length, metadata, f32 LE components.
Bytes encode_vector_entry(Metric metric, ByteView metadata, std::span<const float> components);
// InvalidFormat "vector entry too short" / "vector entry truncated"; UnsupportedMetric
// "unknown(N)" for a metric byte above 2. Bytes after the components are ignored.
CoreResult<DecodedVectorEntry> decode_vector_entry(ByteView bytes);

// The key list: InvalidFormat "index too short", "index truncated", "index key truncated".
CoreResult<std::vector<Bytes>> decode_key_list(ByteView bytes);

// InvalidParameter "key" for keys the system keeps for itself: the row, index and counter
// spaces, the journal, columnar segments, the catalog and sequences, HNSW entries and the key
// list itself. A vector stored there would overwrite (or be overwritten by) that data.
CoreResult<void> check_vector_key(ByteView key);

using SessionPtr = std::shared_ptr<OwnedTransactionSession>;

// Absent when the key holds nothing; UnsupportedMetric with the requested metric's name when
// the entry was stored under another one.
CoreResult<std::optional<std::vector<float>>> vector_get(const SessionPtr& session, ByteView key,
                                                         Metric metric);
// vector_get of each key in one session operation, in order; the first failure ends it.
CoreResult<std::vector<std::optional<std::vector<float>>>> vector_get_many(
    const SessionPtr& session, std::span<const Bytes> keys, Metric metric);
// Stores (or replaces) the entry and lists the key once. InvalidFormat "vector cannot be empty"
// before anything is touched.
CoreResult<void> vector_upsert(const SessionPtr& session, ByteView key, ByteView metadata,
                               std::span<const float> components, Metric metric);
// Best first (score in IEEE total order, then key bytes), at most k. With `filter_keys`,
// exactly those keys in that order (repeats stay); otherwise every listed key.
CoreResult<std::vector<FlatSearchHit>> vector_search_flat(
    const SessionPtr& session, std::span<const float> query, Metric metric, uint64_t k,
    const std::optional<std::vector<Bytes>>& filter_keys);

}  // namespace morvel
