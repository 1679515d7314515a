#include "sql/storage/hnsw_flush.h"

#include <string>
#include <utility>

#include "core/vector/hnsw_persistence.h"

namespace morvel::sql {

CoreResult<void> flush_hnsw_index(const HnswIndex& index, KvTransaction& txn,
                                  HnswTxnState& staging) {
  // Nothing changed since the entries were last written or read: they are the graph's already.
  if (!staging.undo) {
    staging.reset();
    return {};
  }
  const std::string name = index.name_text();
  // The image serves only for the entries it was taken from: the metadata this transaction
  // sees must be the one the index last wrote or read.
  std::optional<HnswStoredImage> image = index.take_stored_image();
  if (image) {
    std::optional<Bytes> stored = MORVEL_TRY(txn.get(hnsw_meta_key(name)));
    if (!stored || stored != index.stored_meta()) image.reset();
  }
  MORVEL_TRY_VOID(index.with_graph([&](const HnswGraph& graph) -> CoreResult<void> {
    if (image) {
      HnswStoredImage written = MORVEL_TRY(persist_hnsw_changes(
          name, txn, graph, *staging.undo, staging.removed_keys, std::move(*image)));
      image = std::move(written);
      return {};
    }
    image.emplace();
    return persist_hnsw_index(name, txn, graph, &*image);
  }));
  // The metadata written is what a cache of the committed index is later checked against.
  MORVEL_TRY_VOID(note_stored_meta(index, txn, std::move(image)));
  staging.reset();
  return {};
}

}  // namespace morvel::sql
