#include "sql/storage/hnsw_flush.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "common/crc32.h"
#include "common/endian.h"
#include "core/vector/hnsw_persistence.h"

namespace morvel::sql {
namespace {

Bytes slot_value(uint32_t slot) {
  Bytes out;
  append_le<uint32_t>(out, slot);
  return out;
}

CoreResult<void> write_incrementally(const std::string& name, KvTransaction& txn,
                                     const HnswGraph& graph, const HnswPendingChanges& changes) {
  const uint32_t slot_count = uint32_t(graph.slot_count());
  for (uint32_t slot : changes.upserted_nodes) {
    if (slot >= slot_count || !graph.is_filled(slot)) continue;
    HnswNodeRef node = graph.node(slot);
    MORVEL_TRY_VOID(
        txn.put(hnsw_node_key(name, slot), PersistedHnswNode::from_node(node).encode()));
    MORVEL_TRY_VOID(txn.put(hnsw_key_map_key(name, node.key()), slot_value(slot)));
  }
  for (const Bytes& key : changes.removed_keys) {
    MORVEL_TRY_VOID(txn.delete_key(hnsw_key_map_key(name, key)));
  }
  uint32_t sum = 0;
  for (uint32_t slot = 0; slot < slot_count; ++slot) {
    if (!graph.is_filled(slot)) {
      MORVEL_TRY_VOID(txn.delete_key(hnsw_node_key(name, slot)));
      continue;
    }
    sum += crc32(PersistedHnswNode::from_node(graph.node(slot)).encode());
  }

  // Key entries of keys the graph no longer holds go; every present key is written again.
  std::unordered_set<Bytes, BytesHash, BytesEqual> present;
  for (uint32_t slot = 0; slot < slot_count; ++slot) {
    if (!graph.is_filled(slot)) continue;
    const ByteView key = graph.node(slot).key();
    if (graph.find_key(key) == slot) present.emplace(key.begin(), key.end());
  }
  const Bytes key_prefix = hnsw_key_map_key(name, ByteView());
  std::vector<Bytes> stale;
  {
    KvScanIterator scan = MORVEL_TRY(txn.scan_prefix(key_prefix));
    while (std::optional<KvPair> pair = scan.next()) {
      const ByteView user_key = ByteView(pair->first).subspan(key_prefix.size());
      if (!present.contains(Bytes(user_key.begin(), user_key.end()))) {
        stale.push_back(std::move(pair->first));
      }
    }
  }
  for (Bytes& key : stale) MORVEL_TRY_VOID(txn.delete_key(std::move(key)));
  for (uint32_t slot = 0; slot < slot_count; ++slot) {
    if (!graph.is_filled(slot)) continue;
    const ByteView key = graph.node(slot).key();
    if (graph.find_key(key) != slot) continue;
    MORVEL_TRY_VOID(txn.put(hnsw_key_map_key(name, key), slot_value(slot)));
  }

  HnswMetadata meta;
  meta.version = 1;
  meta.config = graph.config();
  meta.entry_point = graph.entry_point();
  meta.max_level = graph.max_level();
  meta.active_count = graph.active_count();
  meta.deleted_count = graph.deleted_count();
  meta.slot_count = slot_count;
  meta.checksum = 0;
  meta.checksum = crc32(meta.encode()) + sum;
  return txn.put(hnsw_meta_key(name), meta.encode());
}

}  // namespace

CoreResult<void> flush_hnsw_index(const HnswIndex& index, KvTransaction& txn,
                                  HnswTxnState& staging) {
  const HnswPendingChanges changes = staging.pending_changes();
  const std::string name = index.name_text();
  MORVEL_TRY_VOID(index.with_graph([&](const HnswGraph& graph) -> CoreResult<void> {
    if (!changes.removed_nodes.empty() || changes.full_rewrite != 0) {
      return persist_hnsw_index(name, txn, graph);
    }
    return write_incrementally(name, txn, graph, changes);
  }));
  // The metadata written is what a cache of the committed index is later checked against.
  MORVEL_TRY_VOID(note_stored_meta(index, txn));
  staging.reset();
  return {};
}

}  // namespace morvel::sql
