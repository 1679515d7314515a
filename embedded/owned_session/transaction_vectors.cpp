// The key-value and flat vector operations of an embedded transaction (Transaction.get, put,
// delete, get_vector, upsert_vector, search_similar): stored entries read and written through
// the transaction's session.
#include "embedded/owned_session/transaction.h"

namespace morvel::embedded {

// Every call here forwards to the transaction's one session_ and keeps nothing of its own, so
// reads and writes through these methods share that session. The key-value calls hand in_session a
// lambda that receives the OwnedTransaction, while the vector calls pass session_ to helper
// functions along with the caller's metric. A failure comes back as the call's CoreResult.
CoreResult<std::optional<Bytes>> EmbeddedTransaction::get(const Bytes& key) {
  return in_session(session_, [&](OwnedTransaction& kv) { return kv.get(key); });
}

CoreResult<void> EmbeddedTransaction::put(Bytes key, Bytes value) {
  // The lambda captures the two by-value parameters by reference and moves them out, so it may run
  // only once and only during this call. A second run would store moved-from buffers.
  return in_session(session_,
                    [&](OwnedTransaction& kv) { return kv.put(std::move(key), std::move(value)); });
}

CoreResult<void> EmbeddedTransaction::delete_key(Bytes key) {
  return in_session(session_, [&](OwnedTransaction& kv) { return kv.delete_key(std::move(key)); });
}

CoreResult<std::optional<std::vector<float>>> EmbeddedTransaction::get_vector(ByteView key,
                                                                              Metric metric) {
  return vector_get(session_, key, metric);
}

CoreResult<std::vector<std::optional<std::vector<float>>>> EmbeddedTransaction::get_vectors(
    const std::vector<Bytes>& keys, Metric metric) {
  return vector_get_many(session_, keys, metric);
}

CoreResult<void> EmbeddedTransaction::upsert_vector(ByteView key, ByteView metadata,
                                                    std::span<const float> components,
                                                    Metric metric) {
  return vector_upsert(session_, key, metadata, components, metric);
}

CoreResult<std::vector<FlatSearchHit>> EmbeddedTransaction::search_similar(
    std::span<const float> query, Metric metric, uint64_t k,
    const std::optional<std::vector<Bytes>>& filter_keys) {
  return vector_search_flat(session_, query, metric, k, filter_keys);
}

}  // namespace morvel::embedded
