// Stored form of an HNSW index. All integers little-endian, in the binary record layout of
// common/binary_records.h.
//
// Keys (plain concatenations; the name is UTF-8 text and never contains ':'):
//   "hnsw:meta:" + name                 → HnswMetadata
//   "hnsw:node:" + name + ":" + slot    → PersistedHnswNode (slot in decimal, no padding)
//   "hnsw:key:"  + name + ":" + key     → slot as u32 (4 bytes); read only to check they are
//                                         as written (the key map comes from the nodes)
//
// HnswMetadata (65 bytes without an entry point, 69 with one):
//   0      u32  version            written 1; 0 and 1 are read
//   4      u64  dimension          ┐
//   12     u32  metric             │ configuration: metric 0 cosine, 1 L2, 2 inner product
//   16     u64  m                  │
//   24     u64  ef_construction    ┘
//   32     u8   entry point tag    0 none, 1 present
//   33     u32  entry point        only with tag 1 (the offsets below then move by 4)
//   33     u64  max_level
//   41     u64  active_count
//   49     u64  deleted_count
//   57     u32  slot_count         slots, filled and empty
//   61     u32  checksum
// Bytes after the checksum are ignored.
//
// PersistedHnswNode:
//   u64 key length, key bytes
//   u64 component count, f32 components
//   u64 metadata length, metadata bytes
//   u64 level count; per level from 0: u64 id count, u32 ids
//   u8  deleted (0 or 1)
//   u64 level (level count − 1, 0 without levels; ignored when read)
// Bytes after the level are ignored.
//
// checksum = CRC-32 of the metadata encoded with checksum 0, plus the CRC-32 of every stored
// node record, summed modulo 2^32 (so the order of the records does not matter).
#include "core/vector/hnsw_persistence.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/binary_records.h"
#include "common/crc32.h"

namespace morvel {

namespace {

constexpr std::string_view kMetaPrefix = "hnsw:meta:";
constexpr std::string_view kNodePrefix = "hnsw:node:";
constexpr std::string_view kKeyPrefix = "hnsw:key:";
constexpr uint32_t kSupportedVersion = 1;

Bytes concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  Bytes out;
  out.reserve(a.size() + b.size() + c.size());
  append(out, as_bytes(a));
  append(out, as_bytes(b));
  append(out, as_bytes(c));
  return out;
}

CoreError format_error(const BinaryError& e) { return CoreError::invalid_format(e.message); }

#define HNSW_READ(expr)                                             \
  ({                                                                \
    auto hnsw_r_ = (expr);                                          \
    if (!hnsw_r_) return unexpected(format_error(hnsw_r_.error())); \
    std::move(*hnsw_r_);                                            \
  })

void write_node(BinaryWriter& w, ByteView key, std::span<const float> vector, ByteView metadata,
                size_t lists, auto&& list_at, bool deleted) {
  // Arrays of little-endian words are their memory image on a little-endian machine: one
  // copy each instead of a growth step per element.
  auto words = [&w](auto values) {
    if constexpr (std::endian::native == std::endian::little) {
      w.raw(ByteView(reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes()));
    } else {
      for (auto v : values) w.put(v);
    }
  };
  w.bytes(key);
  w.seq_len(vector.size());
  words(vector);
  w.bytes(metadata);
  w.seq_len(lists);
  for (size_t l = 0; l < lists; ++l) {
    std::span<const uint32_t> ids = list_at(l);
    w.seq_len(ids.size());
    words(ids);
  }
  w.boolean(deleted);
  w.u64(lists == 0 ? 0 : lists - 1);
}

// Bytes of the record the writer makes for a node of these parts.
size_t node_record_size(size_t key, size_t components, size_t metadata, size_t lists,
                        auto&& list_size) {
  size_t size = 8 + key + 8 + 4 * components + 8 + metadata + 8 + 1 + 8;
  for (size_t l = 0; l < lists; ++l) size += 8 + 4 * list_size(l);
  return size;
}

Bytes encode_node(const HnswNodeRef& node) {
  const size_t size =
      node_record_size(node.key().size(), node.vector().size(), node.metadata().size(),
                       node.list_count(), [&](size_t l) { return node.links(l).size(); });
  BinaryWriter w(size);
  write_node(
      w, node.key(), node.vector(), node.metadata(), node.list_count(),
      [&](size_t l) { return node.links(l); }, node.deleted());
  return std::move(w).finish();
}

// The slot id of a node key's suffix: canonical decimal only ("0", or no leading zero).
std::optional<uint32_t> parse_slot(ByteView digits) {
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  uint64_t v = 0;
  for (uint8_t c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return uint32_t(v);
}

// The keys under `prefix`, ascending, collected before anything is written (values are not
// copied).
CoreResult<std::vector<Bytes>> keys_with_prefix(KvTransaction& txn, const Bytes& prefix) {
  std::vector<Bytes> keys;
  KvScanIterator it = MORVEL_TRY(txn.scan_prefix(prefix));
  while (auto pair = it.next_view()) keys.emplace_back(pair->first.begin(), pair->first.end());
  return keys;
}

// The prefixes here end in ':', so they always have an exclusive end.
CoreResult<void> delete_with_prefix(KvTransaction& txn, const Bytes& prefix) {
  return txn.delete_range(prefix, prefix_successor(prefix));
}

// The metadata of `graph` sealed with the node records' CRC sum, put as the index's last entry.
CoreResult<void> put_sealed_metadata(std::string_view name, KvTransaction& txn,
                                     const HnswGraph& graph, uint32_t node_sum) {
  HnswMetadata meta;
  meta.version = kSupportedVersion;
  meta.config = graph.config();
  meta.entry_point = graph.entry_point();
  meta.max_level = graph.max_level();
  meta.active_count = graph.active_count();
  meta.deleted_count = graph.deleted_count();
  meta.slot_count = uint32_t(graph.slot_count());
  meta.checksum = 0;
  meta.checksum = crc32(meta.encode()) + node_sum;
  return txn.put(hnsw_meta_key(name), meta.encode());
}

// Whether the index's key-map entries are exactly those a full rewrite of `graph` writes: one
// per key of the graph, holding the slot the key maps to, and nothing else.
CoreResult<bool> key_map_as_written(std::string_view name, KvTransaction& txn,
                                    const HnswGraph& graph) {
  const Bytes prefix = concat(kKeyPrefix, name, ":");
  KvScanIterator it = MORVEL_TRY(txn.scan_prefix(prefix));
  size_t count = 0;
  while (auto pair = it.next_view()) {
    const std::optional<uint32_t> slot = graph.find_key(pair->first.subspan(prefix.size()));
    if (!slot || pair->second.size() != 4 || load_le<uint32_t>(pair->second.data()) != *slot) {
      return false;
    }
    ++count;
  }
  return count == graph.key_count();
}

CoreError corrupted(std::string_view name, std::string reason) {
  return CoreError::CorruptedIndex{std::string(name), std::move(reason)};
}

}  // namespace

Bytes hnsw_meta_key(std::string_view name) { return concat(kMetaPrefix, name); }

Bytes hnsw_node_key(std::string_view name, uint32_t slot) {
  return concat(kNodePrefix, name, fmt::format(":{}", slot));
}

Bytes hnsw_key_map_key(std::string_view name, ByteView user_key) {
  Bytes out = concat(kKeyPrefix, name, ":");
  append(out, user_key);
  return out;
}

Bytes HnswMetadata::encode() const {
  BinaryWriter w(69);
  w.u32(version);
  w.u64(config.dimension);
  w.variant(uint32_t(config.metric));
  w.u64(config.m);
  w.u64(config.ef_construction);
  w.option_tag(entry_point.has_value());
  if (entry_point) w.u32(*entry_point);
  w.u64(max_level);
  w.u64(active_count);
  w.u64(deleted_count);
  w.u32(slot_count);
  w.u32(checksum);
  return std::move(w).finish();
}

CoreResult<HnswMetadata> HnswMetadata::decode(ByteView bytes) {
  BinaryReader r(bytes);
  HnswMetadata m;
  m.version = HNSW_READ(r.u32());
  m.config.dimension = HNSW_READ(r.u64());
  m.config.metric = static_cast<Metric>(HNSW_READ(r.variant(3)));
  m.config.m = HNSW_READ(r.u64());
  m.config.ef_construction = HNSW_READ(r.u64());
  if (HNSW_READ(r.option_tag())) m.entry_point = HNSW_READ(r.u32());
  m.max_level = HNSW_READ(r.u64());
  m.active_count = HNSW_READ(r.u64());
  m.deleted_count = HNSW_READ(r.u64());
  m.slot_count = HNSW_READ(r.u32());
  m.checksum = HNSW_READ(r.u32());
  return m;
}

PersistedHnswNode PersistedHnswNode::from_node(const HnswNodeRef& node) {
  PersistedHnswNode p;
  p.key.assign(node.key().begin(), node.key().end());
  p.vector.assign(node.vector().begin(), node.vector().end());
  p.metadata.assign(node.metadata().begin(), node.metadata().end());
  p.neighbors = node.neighbors();
  p.deleted = node.deleted();
  p.level = node.level();
  return p;
}

Bytes PersistedHnswNode::encode() const {
  BinaryWriter w;
  write_node(
      w, key, vector, metadata, neighbors.size(),
      [&](size_t l) { return std::span<const uint32_t>(neighbors[l]); }, deleted);
  return std::move(w).finish();
}

CoreResult<PersistedHnswNode> PersistedHnswNode::decode(ByteView bytes) {
  BinaryReader r(bytes);
  PersistedHnswNode p;
  p.key = HNSW_READ(r.bytes());
  const uint64_t components = HNSW_READ(r.seq_len(4));
  p.vector.resize(components);
  for (float& x : p.vector) x = HNSW_READ(r.f32());
  p.metadata = HNSW_READ(r.bytes());
  const uint64_t levels = HNSW_READ(r.seq_len(8));
  p.neighbors.resize(levels);
  for (auto& list : p.neighbors) {
    const uint64_t count = HNSW_READ(r.seq_len(4));
    list.resize(count);
    for (uint32_t& id : list) id = HNSW_READ(r.u32());
  }
  p.deleted = HNSW_READ(r.boolean());
  p.level = HNSW_READ(r.u64());
  return p;
}

CoreResult<HnswGraph> HnswGraph::load(std::string_view name, const HnswMetadata& metadata,
                                      std::span<const std::optional<Bytes>> records) {
  if (records.size() != metadata.slot_count) {
    return unexpected(CoreError::invalid_parameter(
        "records",
        fmt::format("expected {} records, got {}", metadata.slot_count, records.size())));
  }
  std::vector<std::pair<uint32_t, ByteView>> present;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i]) present.emplace_back(uint32_t(i), ByteView(*records[i]));
  }
  return load_present(name, metadata, present);
}

CoreResult<HnswGraph> HnswGraph::load_present(
    std::string_view name, const HnswMetadata& metadata,
    std::span<const std::pair<uint32_t, ByteView>> present, std::optional<HnswStoredImage>* image) {
  if (metadata.version > kSupportedVersion) {
    return unexpected(CoreError::UnsupportedIndexVersion{metadata.version, kSupportedVersion});
  }
  // Decode and sum first: everything allocated so far is bounded by the bytes present.
  std::vector<PersistedHnswNode> nodes;
  nodes.reserve(present.size());
  std::vector<uint32_t> crcs;
  if (image) crcs.reserve(present.size());
  bool as_written = true;  // every record exactly what the writer makes for its node
  uint32_t sum = 0;
  for (const auto& [slot, bytes] : present) {
    PersistedHnswNode& p = nodes.emplace_back(MORVEL_TRY(PersistedHnswNode::decode(bytes)));
    const uint32_t crc = crc32(bytes);
    sum += crc;
    if (!image) continue;
    crcs.push_back(crc);
    const size_t size =
        node_record_size(p.key.size(), p.vector.size(), p.metadata.size(), p.neighbors.size(),
                         [&](size_t l) { return p.neighbors[l].size(); });
    const uint64_t level = p.neighbors.empty() ? 0 : p.neighbors.size() - 1;
    as_written = as_written && size == bytes.size() && p.level == level;
  }
  HnswMetadata unsummed = metadata;
  unsummed.checksum = 0;
  const uint32_t computed = crc32(unsummed.encode()) + sum;
  if (computed != metadata.checksum) {
    return unexpected(corrupted(name, fmt::format("checksum mismatch: expected {}, found {}",
                                                  computed, metadata.checksum)));
  }

  // Shape checks the graph relies on: a valid configuration (it sizes the slot blocks),
  // vectors of the index dimension, and a top level some node actually has (searches descend
  // from it level by level).
  if (auto valid = metadata.config.validate(); !valid) {
    return unexpected(corrupted(name, "invalid configuration: " + valid.error().message()));
  }
  uint64_t highest = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const uint32_t slot = present[i].first;
    if (slot >= metadata.slot_count) {
      return unexpected(corrupted(
          name, fmt::format("node slot {} beyond slot count {}", slot, metadata.slot_count)));
    }
    if (i > 0 && slot <= present[i - 1].first) {
      return unexpected(corrupted(name, fmt::format("node slot {} out of order", slot)));
    }
    if (nodes[i].vector.size() != metadata.config.dimension) {
      return unexpected(
          corrupted(name, fmt::format("node slot {} has {} components, expected {}", slot,
                                      nodes[i].vector.size(), metadata.config.dimension)));
    }
    if (nodes[i].neighbors.size() >= UINT32_MAX) {
      return unexpected(corrupted(name, fmt::format("node slot {} has too many levels", slot)));
    }
    if (!nodes[i].neighbors.empty()) {
      highest = std::max<uint64_t>(highest, nodes[i].neighbors.size() - 1);
    }
  }
  // Empty slots only come from lost records, yet each costs a whole block: more empty slots
  // than records is a damaged index, not something to allocate for.
  if (metadata.slot_count - nodes.size() > nodes.size()) {
    return unexpected(corrupted(name, fmt::format("only {} of {} slots have a node record",
                                                  nodes.size(), metadata.slot_count)));
  }
  if (metadata.max_level > highest) {
    return unexpected(corrupted(name, fmt::format("max_level {} exceeds the highest node level {}",
                                                  metadata.max_level, highest)));
  }

  HnswGraph g(metadata.config);
  g.slots_.reserve(metadata.slot_count);
  g.add_slots(metadata.slot_count);
  size_t next = 0;
  for (uint32_t slot = 0; slot < metadata.slot_count; ++slot) {
    if (next >= nodes.size() || present[next].first != slot) {
      g.free_ids_.push_back(slot);
      continue;
    }
    PersistedHnswNode& p = nodes[next++];
    Slot& s = g.slots_[slot];
    s.key = std::move(p.key);
    s.metadata = std::move(p.metadata);
    g.set_list_count(slot, uint32_t(p.neighbors.size()));
    for (size_t l = 0; l < p.neighbors.size(); ++l) g.set_list(slot, l, p.neighbors[l]);
    std::copy(p.vector.begin(), p.vector.end(), g.block_vector(slot));
    g.norms_[slot] = ordered_norm(p.vector);
    g.state_[slot] = p.deleted ? kDeleted : kLive;
    if (!p.deleted) g.count_node(slot, +1);
    g.key_to_id_.insert_or_assign(s.key, slot, g.slot_key());
  }
  g.entry_point_ = metadata.entry_point;
  g.max_level_ = metadata.max_level;
  g.active_count_ = metadata.active_count;
  g.deleted_count_ = metadata.deleted_count;
  if (image) {
    image->reset();
    // A repeated key leaves a slot without its key-map entry, which the writer tells apart
    // only by a full rewrite.
    if (as_written && g.key_to_id_.size() == nodes.size()) {
      HnswStoredImage& out = image->emplace();
      out.node_crcs.assign(metadata.slot_count, 0);
      for (size_t i = 0; i < present.size(); ++i) out.node_crcs[present[i].first] = crcs[i];
      out.node_sum = sum;
    }
  }
  return g;
}

CoreResult<void> delete_hnsw_nodes(std::string_view name, KvTransaction& txn) {
  MORVEL_TRY_VOID(validate_hnsw_index_name(name));
  return delete_with_prefix(txn, concat(kNodePrefix, name, ":"));
}

CoreResult<void> delete_hnsw_keys(std::string_view name, KvTransaction& txn) {
  MORVEL_TRY_VOID(validate_hnsw_index_name(name));
  return delete_with_prefix(txn, concat(kKeyPrefix, name, ":"));
}

CoreResult<void> persist_hnsw_index(std::string_view name, KvTransaction& txn,
                                    const HnswGraph& graph, HnswStoredImage* image) {
  // The same transaction as deleting every entry of the index and writing all of it again,
  // without deleting what is put again: the stored entries are walked in key order, each
  // rewritten or deleted, then the entries not stored yet are put. Key order also keeps the
  // transaction's entries in the order its commit walks them.
  MORVEL_TRY_VOID(validate_hnsw_index_name(name));
  const uint32_t slots = uint32_t(graph.slot_count());
  auto filled = [&](std::optional<uint32_t> slot) {
    return slot && *slot < slots && graph.is_filled(*slot);
  };
  uint32_t sum = 0;
  std::vector<bool> node_written(slots), key_written(slots);
  std::vector<uint32_t> crcs(image ? slots : 0);
  auto put_node = [&](uint32_t slot, Bytes key) -> CoreResult<void> {
    Bytes record = encode_node(graph.node(slot));
    const uint32_t crc = crc32(record);
    sum += crc;
    if (image) crcs[slot] = crc;
    node_written[slot] = true;
    return txn.put(std::move(key), std::move(record));
  };
  auto put_key = [&](uint32_t slot, Bytes key) -> CoreResult<void> {
    Bytes slot_value;
    append_le<uint32_t>(slot_value, slot);
    key_written[slot] = true;
    return txn.put(std::move(key), std::move(slot_value));
  };
  // The graph's slot for a stored key-map entry, when the rewrite writes that entry: the
  // slot its key maps to (the last filled slot holding that key).
  auto key_slot = [&](ByteView user_key) -> std::optional<uint32_t> {
    const std::optional<uint32_t> slot = graph.find_key(user_key);
    if (!filled(slot) || !bytes_equal(graph.node(*slot).key(), user_key)) return std::nullopt;
    return slot;
  };

  const Bytes node_prefix = concat(kNodePrefix, name, ":");
  std::vector<Bytes> stored = MORVEL_TRY(keys_with_prefix(txn, node_prefix));
  for (Bytes& key : stored) {
    const std::optional<uint32_t> slot = parse_slot(ByteView(key).subspan(node_prefix.size()));
    if (filled(slot)) {
      MORVEL_TRY_VOID(put_node(*slot, std::move(key)));
    } else {
      MORVEL_TRY_VOID(txn.delete_key(std::move(key)));
    }
  }
  const Bytes key_prefix = concat(kKeyPrefix, name, ":");
  stored = MORVEL_TRY(keys_with_prefix(txn, key_prefix));
  for (Bytes& key : stored) {
    const std::optional<uint32_t> slot = key_slot(ByteView(key).subspan(key_prefix.size()));
    if (slot) {
      MORVEL_TRY_VOID(put_key(*slot, std::move(key)));
    } else {
      MORVEL_TRY_VOID(txn.delete_key(std::move(key)));
    }
  }
  for (uint32_t slot = 0; slot < slots; ++slot) {
    if (!graph.is_filled(slot)) continue;
    if (!node_written[slot]) MORVEL_TRY_VOID(put_node(slot, hnsw_node_key(name, slot)));
    if (key_written[slot]) continue;
    const ByteView key = graph.node(slot).key();
    // Another slot holding the same key wrote its entry already (the one it maps to).
    if (std::optional<uint32_t> owner = key_slot(key); owner && key_written[*owner]) continue;
    MORVEL_TRY_VOID(put_key(slot, hnsw_key_map_key(name, key)));
  }
  MORVEL_TRY_VOID(put_sealed_metadata(name, txn, graph, sum));
  if (image) *image = HnswStoredImage{std::move(crcs), sum};
  return {};
}

CoreResult<HnswStoredImage> persist_hnsw_changes(std::string_view name, KvTransaction& txn,
                                                 const HnswGraph& graph, const HnswUndoLog& changes,
                                                 std::span<const Bytes> removed_keys,
                                                 HnswStoredImage image) {
  MORVEL_TRY_VOID(validate_hnsw_index_name(name));
  const uint32_t slots = uint32_t(graph.slot_count());
  image.node_crcs.resize(slots, 0);
  for (uint32_t slot : changes.changed_slots(slots)) {
    const uint32_t old = image.node_crcs[slot];
    if (graph.is_filled(slot)) {
      Bytes record = encode_node(graph.node(slot));
      const uint32_t crc = crc32(record);
      MORVEL_TRY_VOID(txn.put(hnsw_node_key(name, slot), std::move(record)));
      image.node_sum += crc - old;
      image.node_crcs[slot] = crc;
    } else {
      MORVEL_TRY_VOID(txn.delete_key(hnsw_node_key(name, slot)));
      image.node_sum -= old;
      image.node_crcs[slot] = 0;
    }
  }
  // Keys only enter the map with a new node, and each key-map entry names the slot its key
  // maps to: a key added here is the only entry to write.
  for (const Bytes& key : changes.added_keys()) {
    const std::optional<uint32_t> slot = graph.find_key(key);
    if (!slot || !graph.is_filled(*slot)) continue;
    Bytes value;
    append_le<uint32_t>(value, *slot);
    MORVEL_TRY_VOID(txn.put(hnsw_key_map_key(name, key), std::move(value)));
  }
  for (const Bytes& key : removed_keys) {
    if (graph.find_key(key)) continue;
    MORVEL_TRY_VOID(txn.delete_key(hnsw_key_map_key(name, key)));
  }
  MORVEL_TRY_VOID(put_sealed_metadata(name, txn, graph, image.node_sum));
  return image;
}

CoreResult<void> save_hnsw_index(const HnswIndex& index, KvTransaction& txn) {
  const std::string name = index.name_text();
  HnswStoredImage image;
  MORVEL_TRY_VOID(index.with_graph(
      [&](const HnswGraph& graph) { return persist_hnsw_index(name, txn, graph, &image); }));
  return note_stored_meta(index, txn, std::move(image));
}

CoreResult<void> note_stored_meta(const HnswIndex& index, KvTransaction& txn,
                                  std::optional<HnswStoredImage> image) {
  std::optional<Bytes> meta = MORVEL_TRY(txn.get(hnsw_meta_key(index.name_text())));
  index.set_stored_meta(std::move(meta), std::move(image));
  return {};
}

CoreResult<HnswIndex> read_hnsw_index(std::string_view name, KvTransaction& txn) {
  std::optional<Bytes> meta_bytes = MORVEL_TRY(txn.get(hnsw_meta_key(name)));
  if (!meta_bytes) return unexpected(CoreError::IndexNotFound{std::string(name)});
  const HnswMetadata meta = MORVEL_TRY(HnswMetadata::decode(*meta_bytes));
  // One scan of the node prefix instead of one get per slot id: the work is bounded by the
  // entries present, not by the stored slot count. Only canonical decimal suffixes below the
  // slot count are this index's slots.
  const Bytes prefix = concat(kNodePrefix, name, ":");
  std::vector<std::pair<uint32_t, Bytes>> records;
  bool only_slots = true;  // no entry under the prefix that a full rewrite would delete
  {
    KvScanIterator it = MORVEL_TRY(txn.scan_prefix(prefix));
    while (auto pair = it.next()) {
      std::optional<uint32_t> slot = parse_slot(ByteView(pair->first).subspan(prefix.size()));
      if (slot && *slot < meta.slot_count) {
        records.emplace_back(*slot, std::move(pair->second));
      } else {
        only_slots = false;
      }
    }
  }
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<uint32_t, ByteView>> present;
  present.reserve(records.size());
  for (const auto& [slot, bytes] : records) present.emplace_back(slot, ByteView(bytes));
  std::optional<HnswStoredImage> image;
  CoreResult<HnswGraph> loaded = HnswGraph::load_present(name, meta, present, &image);
  if (!loaded) {
    // A transaction's gets may see a commit that its scans do not (or one that landed between
    // them): metadata and node records then come from two states. That is the reader's
    // conflict with the writer, not damage; the metadata read the way the records were tells
    // them apart.
    Bytes end = hnsw_meta_key(name);
    end.push_back(0);
    std::optional<Bytes> scanned;
    {
      KvScanIterator it = MORVEL_TRY(txn.scan_range(hnsw_meta_key(name), end));
      if (auto pair = it.next()) scanned = std::move(pair->second);
    }
    if (scanned != meta_bytes) return unexpected(CoreError::TxnConflict{});
    return unexpected(std::move(loaded).error());
  }
  HnswGraph graph = std::move(*loaded);
  if (image && !(only_slots && meta.version == kSupportedVersion)) image.reset();
  if (image) {
    const bool keys_as_written = MORVEL_TRY(key_map_as_written(name, txn, graph));
    if (!keys_as_written) image.reset();
  }
  HnswIndex index = HnswIndex::from_graph(to_bytes(name), std::move(graph));
  index.set_stored_meta(std::move(meta_bytes), std::move(image));
  return index;
}

}  // namespace morvel
