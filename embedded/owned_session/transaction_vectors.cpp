// The flat vector operations of an embedded transaction (Transaction.get_vector, upsert_vector,
// search_similar): the stored vector entries read and written through the transaction's session.
#include "embedded/owned_session/transaction.h"

namespace morvel::embedded {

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
