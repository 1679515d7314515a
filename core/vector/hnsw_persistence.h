// Stored form of an HNSW index inside a key-value transaction: one metadata entry, one entry
// per filled node slot and one key-map entry per node, under keys built from the index name.
// One writer rewrites the whole index, the other only what an undo log says changed (both
// leave the same entries); the reader rebuilds the graph after checking a checksum over the
// metadata and every node record. Byte layouts: hnsw_persistence.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "core/core_error.h"
#include "core/kv/kv_store.h"
#include "core/vector/hnsw_config.h"
#include "core/vector/hnsw_graph.h"
#include "core/vector/hnsw_index.h"

namespace morvel {

// "hnsw:meta:" + name.
Bytes hnsw_meta_key(std::string_view name);
// "hnsw:node:" + name + ":" + slot in decimal.
Bytes hnsw_node_key(std::string_view name, uint32_t slot);
// "hnsw:key:" + name + ":" + user key.
Bytes hnsw_key_map_key(std::string_view name, ByteView user_key);

// The metadata entry's record.
struct HnswMetadata {
  uint32_t version = 1;  // written as 1; 0 and 1 are read
  HnswConfig config;
  std::optional<uint32_t> entry_point;
  uint64_t max_level = 0;
  uint64_t active_count = 0;
  uint64_t deleted_count = 0;
  uint32_t slot_count = 0;
  uint32_t checksum = 0;

  Bytes encode() const;
  // InvalidFormat with the reader's message on short input, a metric index of 3 or more or an
  // entry-point tag above 1. Bytes after the checksum are ignored.
  static CoreResult<HnswMetadata> decode(ByteView bytes);
};

// One node entry's record.
struct PersistedHnswNode {
  Bytes key;
  std::vector<float> vector;
  Bytes metadata;
  std::vector<std::vector<uint32_t>> neighbors;  // level 0 first
  bool deleted = false;
  uint64_t level = 0;  // lists − 1 (0 without lists); written, ignored when read

  static PersistedHnswNode from_node(const HnswNodeRef& node);
  Bytes encode() const;
  // InvalidFormat with the reader's message; never allocates beyond what the bytes can hold.
  static CoreResult<PersistedHnswNode> decode(ByteView bytes);
};

// Rewrites every entry of one index in `txn`: deletes its node and key-map entries, writes
// each filled slot's node and key-map entries, then the metadata with the checksum. With
// `image`, also sets it to the image of the records written. A failure part-way leaves its
// writes in the transaction for the caller to roll back.
CoreResult<void> persist_hnsw_index(std::string_view name, KvTransaction& txn,
                                    const HnswGraph& graph, HnswStoredImage* image = nullptr);
// Writes only what `changes` (an undo log begun when the entries in `txn` were last written or
// read, and handed every change since) recorded: the node entries of its changed slots, the
// key-map entries of the keys it added and of `removed_keys` no longer in the graph, and the
// metadata, sealed from `image` (the stored image of those entries) brought up to date. When
// `image` is right the entries then equal what persist_hnsw_index leaves, at a cost that
// follows the changes. Returns the new image; a failure part-way leaves its writes in `txn`.
CoreResult<HnswStoredImage> persist_hnsw_changes(std::string_view name, KvTransaction& txn,
                                                 const HnswGraph& graph, const HnswUndoLog& changes,
                                                 std::span<const Bytes> removed_keys,
                                                 HnswStoredImage image);
// persist_hnsw_index of an index under its own name, holding its lock shared; then notes the
// metadata entry and the stored image written as the index's.
CoreResult<void> save_hnsw_index(const HnswIndex& index, KvTransaction& txn);
// Reads the index's metadata entry through `txn` and keeps it, with `image`, as the index's
// stored metadata (after a writer has put the index's entries into `txn`).
CoreResult<void> note_stored_meta(const HnswIndex& index, KvTransaction& txn,
                                  std::optional<HnswStoredImage> image = std::nullopt);
// Delete every node entry / every key-map entry of one index.
CoreResult<void> delete_hnsw_nodes(std::string_view name, KvTransaction& txn);
CoreResult<void> delete_hnsw_keys(std::string_view name, KvTransaction& txn);

// Reads an index by name: IndexNotFound when its metadata entry is absent; otherwise the
// decode, version, checksum and shape failures of HnswGraph::load, or TxnConflict when the
// metadata entry changed while the records were read (a commit landed between). The index keeps the
// metadata read and, when its entries are exactly what a full rewrite of it writes, their
// stored image.
CoreResult<HnswIndex> read_hnsw_index(std::string_view name, KvTransaction& txn);

}  // namespace morvel
