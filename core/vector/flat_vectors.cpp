/*
 * Stores vectors as self-describing byte entries and finds the nearest ones by scoring each
 * candidate in turn, with no index structure. An upsert writes the entry and, for a new key,
 * extends the shared key list in the same session operation. A search takes its candidates from
 * that list or from the caller's filter, then decodes, checks and scores their entries in a second
 * operation and keeps the best k. Reads and searches share one decoder, so the entry layout must
 * change in encoder, decoder and the search's metadata slice together.
 */
#include "core/vector/flat_vectors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/endian.h"
#include "core/kv/change_journal.h"
#include "core/kv/key_spaces.h"

namespace morvel {
namespace {

// One metric byte, then two 4-byte lengths: dimension at offset 1, metadata length at offset 5.
constexpr size_t kHeader = 9;

// IEEE 754 total order key of a float.
int32_t total_order(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, 4);
  // Negative floats grow in magnitude as their bits grow, so the low 31 bits are flipped to
  // reverse them. −0 (0x80000000) becomes −1 and lands just below +0, whose key is 0.
  return bits < 0 ? int32_t(bits ^ 0x7fffffff) : bits;
}

// Comparing the integer keys keeps this a strict weak ordering even when a score is NaN, which
// std::sort and std::nth_element require; a plain float comparison would not. A NaN with a clear
// sign bit ranks above +infinity, so it comes first.
bool hit_before(const FlatSearchHit& a, const FlatSearchHit& b) {
  const int32_t ta = total_order(a.score), tb = total_order(b.score);
  if (ta != tb) return ta > tb;
  return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
}

bool starts_with(ByteView key, std::string_view prefix) {
  return key.size() >= prefix.size() && std::memcmp(key.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::string_view flat_metric_name(Metric metric) {
  switch (metric) {
    case Metric::COSINE:
      return "cosine";
    case Metric::L2:
      return "l2";
    case Metric::INNER_PRODUCT:
      return "inner";
  }
  // Reached only by a value outside the enumerators.
  return "cosine";
}

// Two metadata bytes and three components take 9 + 2 + 12 = 23 bytes. Components are copied as bit
// patterns, so −0 keeps its sign.
Bytes encode_vector_entry(Metric metric, ByteView metadata, std::span<const float> components) {
  Bytes out;
  out.reserve(kHeader + metadata.size() + 4 * components.size());
  out.push_back(uint8_t(metric));
  append_le<uint32_t>(out, uint32_t(components.size()));
  append_le<uint32_t>(out, uint32_t(metadata.size()));
  append(out, metadata);
  for (float x : components) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    append_le<uint32_t>(out, bits);
  }
  return out;
}

CoreResult<DecodedVectorEntry> decode_vector_entry(ByteView bytes) {
  if (bytes.size() < kHeader)
    return unexpected(CoreError::invalid_format("vector entry too short"));
  // Checked before the lengths, so an entry with an unknown metric reports that even if it is also
  // truncated.
  if (bytes[0] > 2) {
    return unexpected(CoreError::UnsupportedMetric{fmt::format("unknown({})", bytes[0])});
  }
  // Widened to 64 bits so that 4 × dimension cannot wrap in the size check. That check also
  // precedes the resize, so a corrupt dimension fails there instead of causing a huge allocation.
  const uint64_t dimension = load_le<uint32_t>(bytes.data() + 1);
  const uint64_t meta_len = load_le<uint32_t>(bytes.data() + 5);
  if (bytes.size() < kHeader + meta_len + 4 * dimension) {
    return unexpected(CoreError::invalid_format("vector entry truncated"));
  }
  DecodedVectorEntry out;
  out.metric = bytes[0];
  out.components.resize(dimension);
  // The metadata is stepped over and not returned; the search cuts it out of the entry bytes
  // itself.
  const uint8_t* p = bytes.data() + kHeader + meta_len;
  for (uint64_t i = 0; i < dimension; ++i) {
    const uint32_t bits = load_le<uint32_t>(p + 4 * i);
    std::memcpy(&out.components[i], &bits, 4);
  }
  return out;
}

// Reads a u32 LE count, then for each key a u32 LE length and its bytes. Nothing is reserved from
// the count, so an inflated one fails at the first missing key. Bytes after the last key are
// ignored.
CoreResult<std::vector<Bytes>> decode_key_list(ByteView bytes) {
  if (bytes.size() < 4) return unexpected(CoreError::invalid_format("index too short"));
  const uint32_t count = load_le<uint32_t>(bytes.data());
  std::vector<Bytes> keys;
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    // `pos` never passes the end, so this subtraction cannot wrap; both checks rely on that.
    if (bytes.size() - pos < 4) return unexpected(CoreError::invalid_format("index truncated"));
    const uint32_t len = load_le<uint32_t>(bytes.data() + pos);
    pos += 4;
    if (bytes.size() - pos < len) {
      return unexpected(CoreError::invalid_format("index key truncated"));
    }
    keys.emplace_back(bytes.begin() + pos, bytes.begin() + pos + len);
    pos += len;
  }
  return keys;
}

// Spaces marked by a single byte are told by key[0], which an empty key does not have; the others
// are told by a text prefix.
CoreResult<void> check_vector_key(ByteView key) {
  auto refuse = [&](std::string_view space) -> CoreResult<void> {
    return unexpected(CoreError::invalid_parameter(
        "key", fmt::format("vector keys must not lie in the reserved {} key space", space)));
  };
  if (!key.empty()) {
    switch (key[0]) {
      case 0x00:
        return refuse("journal");
      case 0x01:
        return refuse("row");
      case 0x02:
        return refuse("index");
      case 0x04:
        return refuse("row-id counter");
      case 0x11:
      case 0x12:
      case 0x13:
      case 0x14:
        return refuse("columnar segment");
      default:
        break;
    }
  }
  if (starts_with(key, kCatalogKeySpace)) return refuse("catalog");
  if (starts_with(key, kSequenceKeySpace)) return refuse("sequence");
  if (starts_with(key, kHnswKeySpace)) return refuse("HNSW index");
  // A prefix test, so longer keys such as "__morvel_vector_index2" are refused too.
  if (starts_with(key, kVectorIndexKey)) return refuse("vector key list");
  return {};
}

namespace {

// The components stored under `key` in `txn`, absent when it holds nothing.
CoreResult<std::optional<std::vector<float>>> stored_components(OwnedTransaction& txn, ByteView key,
                                                                Metric metric) {
  std::optional<Bytes> stored = MORVEL_TRY(txn.get(key));
  if (!stored) return std::optional<std::vector<float>>();
  DecodedVectorEntry entry = MORVEL_TRY(decode_vector_entry(*stored));
  if (entry.metric != uint8_t(metric)) {
    return unexpected(CoreError::UnsupportedMetric{std::string(flat_metric_name(metric))});
  }
  return std::optional<std::vector<float>>(std::move(entry.components));
}

}  // namespace

CoreResult<std::optional<std::vector<float>>> vector_get(const SessionPtr& session, ByteView key,
                                                         Metric metric) {
  return session->run_operation(
      [&](OwnedTransaction& txn) { return stored_components(txn, key, metric); });
}

CoreResult<std::vector<std::optional<std::vector<float>>>> vector_get_many(
    const SessionPtr& session, std::span<const Bytes> keys, Metric metric) {
  // The keys are read through one transaction. A key that holds nothing still adds an empty
  // optional, so out[i] belongs to keys[i].
  return session->run_operation(
      [&](OwnedTransaction& txn) -> CoreResult<std::vector<std::optional<std::vector<float>>>> {
        std::vector<std::optional<std::vector<float>>> out;
        out.reserve(keys.size());
        for (const Bytes& key : keys) {
          std::optional<std::vector<float>> components =
              MORVEL_TRY(stored_components(txn, key, metric));
          out.push_back(std::move(components));
        }
        return out;
      });
}

CoreResult<void> vector_upsert(const SessionPtr& session, ByteView key, ByteView metadata,
                               std::span<const float> components, Metric metric) {
  if (components.empty()) return unexpected(CoreError::invalid_format("vector cannot be empty"));
  MORVEL_TRY_VOID(check_vector_key(key));
  Bytes entry = encode_vector_entry(metric, metadata, components);
  return session->run_operation([&](OwnedTransaction& txn) -> CoreResult<void> {
    // The entry is replaced whether or not the key is listed; the list is rewritten only for a new
    // key.
    MORVEL_TRY_VOID(txn.put(Bytes(key.begin(), key.end()), std::move(entry)));
    const Bytes list_key = to_bytes(kVectorIndexKey);
    std::optional<Bytes> stored = MORVEL_TRY(txn.get(list_key));
    std::vector<Bytes> keys;
    if (stored) {
      std::vector<Bytes> listed = MORVEL_TRY(decode_key_list(*stored));
      keys = std::move(listed);
    }
    // A linear scan, so an upsert costs more as the list grows. Without it a repeated upsert would
    // list the key twice and an unfiltered search would return it twice.
    for (const Bytes& k : keys) {
      if (ByteView(k).size() == key.size() && std::equal(k.begin(), k.end(), key.begin())) {
        return {};
      }
    }
    keys.emplace_back(key.begin(), key.end());
    // Must produce the layout that decode_key_list reads.
    Bytes encoded = MORVEL_TRY(encode_key_list(keys));
    return txn.put(list_key, std::move(encoded));
  });
}

CoreResult<std::vector<FlatSearchHit>> vector_search_flat(
    const SessionPtr& session, std::span<const float> query, Metric metric, uint64_t k,
    const std::optional<std::vector<Bytes>>& filter_keys) {
  std::vector<FlatSearchHit> hits;
  if (k == 0) return hits;
  float query_norm = 0.0f;
  if (metric == Metric::COSINE) {
    float sum = 0.0f;
    for (float x : query) sum += x * x;
    query_norm = std::sqrt(sum);
  }
  std::vector<Bytes> candidates;
  // A filter that is present but empty gives no candidates and so no hits; it does not fall back
  // to the whole list.
  if (filter_keys) {
    candidates = *filter_keys;
  } else {
    std::vector<Bytes> listed = MORVEL_TRY(
        session->run_operation([&](OwnedTransaction& txn) -> CoreResult<std::vector<Bytes>> {
          std::optional<Bytes> stored = MORVEL_TRY(txn.get(to_bytes(kVectorIndexKey)));
          if (!stored) return std::vector<Bytes>();
          return decode_key_list(*stored);
        }));
    candidates = std::move(listed);
  }
  if (candidates.empty()) return hits;
  MORVEL_TRY_VOID(session->run_operation([&](OwnedTransaction& txn) -> CoreResult<void> {
    for (const Bytes& key : candidates) {
      std::optional<Bytes> stored = MORVEL_TRY(txn.get(key));
      // A candidate without an entry is passed over, so filter keys need not exist.
      if (!stored) continue;
      const ByteView bytes(*stored);
      DecodedVectorEntry entry = MORVEL_TRY(decode_vector_entry(bytes));
      // One entry with another metric ends the whole search with an error, as does one of another
      // dimension below; neither is skipped.
      if (entry.metric != uint8_t(metric)) {
        return unexpected(CoreError::UnsupportedMetric{std::string(flat_metric_name(metric))});
      }
      if (entry.components.size() != query.size()) {
        return unexpected(CoreError::DimensionMismatch{entry.components.size(), query.size()});
      }
      const std::span<const float> v(entry.components);
      float score = 0.0f;
      switch (metric) {
        case Metric::COSINE: {
          float dot = 0.0f, vv = 0.0f;
          for (size_t i = 0; i < v.size(); ++i) {
            dot += query[i] * v[i];
            vv += v[i] * v[i];
          }
          // Query (3, 4) against (4, 3) has dot 24, vv 25 and query norm 5, so it scores 24 / (5 ×
          // 5) = 0.96. A zero norm scores 0 instead of dividing 0 by 0.
          score = (query_norm == 0.0f || query.empty() || vv == 0.0f)
                      ? 0.0f
                      : dot / (std::sqrt(vv) * query_norm);
          break;
        }
        case Metric::L2: {
          float sum = 0.0f;
          for (size_t i = 0; i < v.size(); ++i) {
            const float d = query[i] - v[i];
            sum += d * d;
          }
          score = -std::sqrt(sum);
          break;
        }
        case Metric::INNER_PRODUCT: {
          float dot = 0.0f;
          for (size_t i = 0; i < v.size(); ++i) dot += query[i] * v[i];
          score = dot;
          break;
        }
      }
      // decode_vector_entry has already shown that header and metadata fit in `bytes`, so the
      // slice below stays in range.
      const uint64_t meta_len = load_le<uint32_t>(bytes.data() + 5);
      hits.push_back(FlatSearchHit{
          key, Bytes(bytes.begin() + kHeader, bytes.begin() + kHeader + meta_len), score});
    }
    return {};
  }));
  // For 10 hits and k = 3, nth_element puts the best three in front in no set order, and only
  // those are then sorted. k - 1 cannot wrap, as k = 0 returned at the start.
  if (k < hits.size()) {
    std::nth_element(hits.begin(), hits.begin() + (k - 1), hits.end(), hit_before);
    hits.resize(k);
  }
  std::sort(hits.begin(), hits.end(), hit_before);
  return hits;
}

}  // namespace morvel
