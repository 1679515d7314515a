// The staging record of one HNSW index inside one transaction: an undo log begun at the
// transaction's first change (for rollback: the counters and a copy of each node before its
// first change, so staging costs what the changes touch, and which tells the flush the slots
// whose records to write) and the slots it changed, by kind. Used from one thread at a time; it has
// no lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"
#include "core/vector/hnsw_graph.h"

namespace morvel {

// What a flush has to write, taken from a staging record. Owned by the caller.
struct HnswPendingChanges {
  std::vector<uint32_t> upserted_nodes;  // changed slots that were not inserted here
  std::vector<uint32_t> removed_nodes;   // slots inserted in the transaction
  std::vector<Bytes> removed_keys;
  uint8_t full_rewrite = 0;  // an upsert replaced an existing key's vector
};

struct HnswTxnState {
  std::optional<HnswUndoLog> undo;            // begun at the first change
  std::optional<Bytes> stored_meta;           // the index's stored metadata before it
  std::unordered_set<uint32_t> changed_ids;   // slots replaced or marked deleted
  std::unordered_set<uint32_t> inserted_ids;  // slots inserted
  bool replaced = false;
  std::vector<Bytes> removed_keys;  // read by the flush; nothing here adds to it

  // Summary of the staged changes by kind (the flush itself writes the slots the undo log
  // names). Reads only; cannot fail.
  HnswPendingChanges pending_changes() const {
    HnswPendingChanges out;
    for (uint32_t id : changed_ids) {
      if (!inserted_ids.contains(id)) out.upserted_nodes.push_back(id);
    }
    out.removed_nodes.assign(inserted_ids.begin(), inserted_ids.end());
    out.removed_keys = removed_keys;
    out.full_rewrite = replaced ? 1 : 0;
    return out;
  }

  // Drops the undo log and empties every set; the record can be reused at once.
  void reset() {
    undo.reset();
    stored_meta.reset();
    changed_ids.clear();
    inserted_ids.clear();
    replaced = false;
    removed_keys.clear();
  }
};

}  // namespace morvel
