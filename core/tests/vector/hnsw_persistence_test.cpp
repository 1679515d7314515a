/*
 * Writes graphs to a key-value store and reads them back: a metadata record, a node record for
 * each filled slot and an entry mapping each key to its slot. The first tests fix the key forms
 * and byte layouts, the later ones change records and expect a particular error or a tolerant
 * load. The checksum in the metadata covers the metadata and the node records together, so a test
 * that wants to get past it must seal its altered records again. The fixture gives each test a
 * fresh in-memory store and an open transaction; the comparison with a rewrite from scratch opens
 * and commits its own.
 */
#include "core/vector/hnsw_persistence.h"

#include <gtest/gtest.h>

#include "common/binary_records.h"
#include "common/crc32.h"
#include "common/endian.h"
#include "core/tests/vector/hnsw_test_util.h"

namespace morvel {
namespace {

using testing::random_vector;

HnswConfig config4() { return HnswConfig{4, Metric::L2, 16, 200}; }

// Collects the pairs under a prefix as the transaction sees them, including its own writes that
// are not yet committed. An empty prefix takes in the whole store.
std::vector<std::pair<Bytes, Bytes>> scan(KvTransaction& txn, std::string_view prefix) {
  std::vector<std::pair<Bytes, Bytes>> out;
  auto it = txn.scan_prefix(as_bytes(prefix));
  EXPECT_TRUE(it.has_value());
  while (auto pair = it->next()) out.push_back(std::move(*pair));
  return out;
}

// The seed is fixed, so the same count gives the same graph. The metadata lengths run 0, 1, 2, 0
// and so on, which keeps empty metadata in the mix.
HnswGraph sample_graph(int count, uint32_t seed = 3) {
  HnswGraph g(config4());
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(g.upsert(to_bytes("key" + std::to_string(i)), random_vector(rng, 4),
                         to_bytes(std::string(size_t(i % 3), 'm'))));
  }
  return g;
}

// Re-encodes the metadata with a checksum that matches `records`, as a careful forger would.
void reseal(HnswMetadata& meta, const std::vector<Bytes>& records) {
  // The checksum field is part of the encoded record, so it has to be 0 while the CRC is taken.
  // Otherwise the result would depend on the old value.
  meta.checksum = 0;
  uint32_t sum = crc32(meta.encode());
  for (const Bytes& r : records) sum += crc32(r);
  meta.checksum = sum;
}

class HnswPersistence : public ::testing::Test {
 protected:
  // `txn` is started from `store`, so the store must be declared first. Members are built in this
  // order and destroyed in reverse, and the transaction is gone before its store.
  KvStore store = KvStore::in_memory();
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
};

TEST_F(HnswPersistence, keys_have_their_fixed_forms) {
  EXPECT_EQ(to_string(hnsw_meta_key("idx")), "hnsw:meta:idx");
  EXPECT_EQ(to_string(hnsw_node_key("idx", 0)), "hnsw:node:idx:0");
  // Slot numbers are written in decimal without padding; this is the largest 32-bit value.
  EXPECT_EQ(to_string(hnsw_node_key("idx", 4294967295u)), "hnsw:node:idx:4294967295");
  EXPECT_EQ(to_string(hnsw_key_map_key("idx", to_bytes("k1"))), "hnsw:key:idx:k1");
}

TEST_F(HnswPersistence, empty_graph_writes_only_the_65_byte_metadata) {
  ASSERT_TRUE(persist_hnsw_index("idx", txn, HnswGraph(config4())));
  auto all = scan(txn, "hnsw:");
  ASSERT_EQ(all.size(), 1u);
  // The fields add up to 4 + 8 + 4 + 8 + 8 + 1 + 8 + 8 + 8 + 4 + 4 = 65 bytes. The single 00 byte
  // is the tag of the missing entry point, with no id after it.
  EXPECT_EQ(to_string(all[0].first), "hnsw:meta:idx");
  // version 1, dimension 4, L2, m 16, ef_construction 200, no entry point, zero counters and
  // slots, checksum = CRC-32 of the record with checksum 0 (0x70d34b3e).
  EXPECT_EQ(to_hex(all[0].second),
            "01000000"
            "0400000000000000"
            "01000000"
            "1000000000000000"
            "c800000000000000"
            "00"
            "0000000000000000"
            "0000000000000000"
            "0000000000000000"
            "00000000"
            "3e4bd370");
  auto index = read_hnsw_index("idx", txn);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ(index->stats().node_count, 0u);
}

TEST_F(HnswPersistence, round_trip_keeps_the_graph) {
  HnswGraph g = sample_graph(120);
  // A deleted node still fills its slot and keeps its key, so the counts below stay at 120 and not
  // 119.
  ASSERT_TRUE(g.mark_deleted(*g.find_key(to_bytes("key7"))));
  ASSERT_TRUE(persist_hnsw_index("idx", txn, g));
  EXPECT_EQ(scan(txn, "hnsw:node:idx:").size(), 120u);
  EXPECT_EQ(scan(txn, "hnsw:key:idx:").size(), 120u);
  auto meta = HnswMetadata::decode(*txn.get(hnsw_meta_key("idx")).value());
  ASSERT_TRUE(meta.has_value());
  // With an entry point, the tag byte is followed by a 4-byte slot id, which turns 65 bytes into
  // 69.
  EXPECT_EQ(txn.get(hnsw_meta_key("idx")).value()->size(), 69u);  // with an entry point
  EXPECT_EQ(meta->slot_count, 120u);

  // The deleted node is stored with its flag and its key-map entry.
  const uint32_t slot7 = *g.find_key(to_bytes("key7"));
  auto rec = PersistedHnswNode::decode(*txn.get(hnsw_node_key("idx", slot7)).value());
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->deleted);
  Bytes slot_bytes;
  // The value of a key-map entry is the slot id alone, as 4 little-endian bytes.
  append_le<uint32_t>(slot_bytes, slot7);
  EXPECT_EQ(txn.get(hnsw_key_map_key("idx", to_bytes("key7"))).value(), slot_bytes);

  auto index = read_hnsw_index("idx", txn);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  index->with_graph([&](const HnswGraph& loaded) {
    // The loaded graph allocates its own storage, so its capacities need not match those of a
    // graph that grew by inserts. Everything else the helper looks at must.
    testing::expect_same_graph(g, loaded, /*same_capacity=*/false);
    EXPECT_EQ(loaded.stats(), loaded.stats_by_full_pass());
  });
  // And it still answers like the original.
  std::vector<float> q{0.1f, 0.2f, 0.3f, 0.4f};
  // The clone leaves `g` in place. Both indexes then hold equal graphs, and equal searches must
  // give the same keys in the same order.
  HnswIndex original = HnswIndex::from_graph(to_bytes("idx"), g.clone());
  auto a = original.search(q, 5, 40), b = index->search(q, 5, 40);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->hits.size(), b->hits.size());
  for (size_t i = 0; i < a->hits.size(); ++i) EXPECT_EQ(a->hits[i].key, b->hits[i].key);
}

TEST_F(HnswPersistence, save_and_missing_index) {
  HnswIndex index = HnswIndex::from_graph(to_bytes("named"), sample_graph(10));
  // The save call gets no name: it uses the one the index was made with, which is why the read
  // below asks for "named".
  ASSERT_TRUE(save_hnsw_index(index, txn));
  EXPECT_TRUE(read_hnsw_index("named", txn).has_value());
  auto missing = read_hnsw_index("other", txn);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "index not found: other");
}

TEST_F(HnswPersistence, node_record_layout) {
  // Lengths and counts are 8-byte little-endian numbers placed before their contents, and
  // neighbour ids take 4 bytes. Levels 1 and 2 are empty but still write a zero count, since the
  // position of a list tells its level. The record ends with the one-byte deleted flag and the
  // 8-byte level.
  PersistedHnswNode p;
  p.key = to_bytes("k");
  p.vector = {1.0f};
  p.metadata = to_bytes("m");
  p.neighbors = {{1, 2}, {}, {}, {3}};  // levels 0 to 3
  p.level = 3;
  Bytes bytes = p.encode();
  EXPECT_EQ(to_hex(bytes),
            "01000000000000006b"                // key
            "01000000000000000000803f"          // vector
            "01000000000000006d"                // metadata
            "0400000000000000"                  // 4 levels
            "02000000000000000100000002000000"  // level 0
            "0000000000000000"
            "0000000000000000"          // levels 1, 2
            "010000000000000003000000"  // level 3
            "00"                        // live
            "0300000000000000");        // level
  auto back = PersistedHnswNode::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->neighbors, p.neighbors);
  EXPECT_EQ(back->level, 3u);
}

TEST_F(HnswPersistence, empty_slots_load_onto_the_free_list) {
  HnswGraph g = sample_graph(4);
  std::vector<Bytes> recs;
  for (uint32_t i = 0; i < 4; ++i) recs.push_back(PersistedHnswNode::from_node(g.node(i)).encode());
  HnswMetadata meta;
  meta.config = config4();
  meta.entry_point = g.entry_point();
  meta.max_level = g.max_level();
  meta.active_count = 2;
  meta.slot_count = 4;
  // Just the two stored records go into the checksum. An empty slot adds nothing, so a load that
  // sums what it finds arrives at the same value.
  reseal(meta, {recs[0], recs[3]});
  std::vector<std::optional<Bytes>> records{recs[0], std::nullopt, std::nullopt, recs[3]};
  auto loaded = HnswGraph::load("idx", meta, records);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->slot_count(), 4u);
  EXPECT_FALSE(loaded->is_filled(1));
  // Free ids are listed in ascending order and taken from the end, which is why the next insert
  // gets 2 and leaves 1.
  EXPECT_EQ(loaded->free_ids(), (std::vector<uint32_t>{1, 2}));
  // The highest free id is reused first; searches and links skip the empty slots.
  auto slot = loaded->upsert(to_bytes("fresh"), std::vector<float>{0, 0, 0, 1}, {});
  ASSERT_TRUE(slot.has_value()) << slot.error().message();
  EXPECT_EQ(*slot, 2u);
  EXPECT_EQ(loaded->free_ids(), std::vector<uint32_t>{1});
  EXPECT_EQ(loaded->stats(), loaded->stats_by_full_pass());
}

// Stored lists may be longer than the graph would build them (m = 2 here, so level 0 holds 4
// ids in place); they load, search, change and write back whole.
TEST_F(HnswPersistence, long_and_dangling_lists_load_and_write_back) {
  HnswConfig config{2, Metric::L2, 2, 4};
  std::vector<Bytes> recs;
  for (uint32_t i = 0; i < 8; ++i) {
    PersistedHnswNode p;
    p.key = to_bytes("n" + std::to_string(i));
    p.vector = {float(i), 0};
    p.neighbors.resize(1);
    // Each node links to the 7 others, past the 4 ids that level 0 would get with m = 2.
    for (uint32_t j = 0; j < 8; ++j) {
      if (j != i) p.neighbors[0].push_back(j);
    }
    // Node 0 thus has 8 ids, the last of which names no slot. A search that expands node 0 has to
    // pass over it.
    if (i == 0) p.neighbors[0].push_back(99);  // beyond the slot list
    recs.push_back(p.encode());
  }
  HnswMetadata meta;
  meta.config = config;
  meta.entry_point = 0;
  meta.active_count = 8;
  meta.slot_count = 8;
  reseal(meta, recs);
  std::vector<std::optional<Bytes>> records(recs.begin(), recs.end());
  auto loaded = HnswGraph::load("idx", meta, records);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // 7 real ids plus the 99: loading keeps the stray id and does not trim the list to the limit.
  EXPECT_EQ(loaded->node(0).links(0).size(), 8u);
  EXPECT_EQ(loaded->stats(), loaded->stats_by_full_pass());

  HnswIndex index = HnswIndex::from_graph(to_bytes("idx"), std::move(*loaded));
  // The query equals the vector of n5, so n5 has to come first. The width of 10 covers all 8
  // nodes.
  auto found = index.search(std::vector<float>{5, 0}, 3, 10);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->hits.size(), 3u);
  EXPECT_EQ(to_string(found->hits[0].key), "n5");

  ASSERT_TRUE(save_hnsw_index(index, txn));
  for (uint32_t i = 0; i < 8; ++i) {
    // The bytes must be identical, stray id included: saving an unchanged graph must not quietly
    // prune or reorder what was stored.
    EXPECT_EQ(*txn.get(hnsw_node_key("idx", i)).value(), recs[i]) << "slot " << i;
  }
  // Replacing a node relinks it without reading outside the lists.
  HnswTxnState staging;
  // The new position lies between n3 and n4, so n0 gives up its stored links and takes new ones
  // among nodes whose own lists are over the limit.
  ASSERT_TRUE(index.upsert(to_bytes("n0"), std::vector<float>{3.5f, 0}, {}, staging));
  index.with_graph([](const HnswGraph& g) { EXPECT_EQ(g.stats(), g.stats_by_full_pass()); });
}

TEST_F(HnswPersistence, a_repeated_key_maps_to_the_later_slot) {
  HnswGraph g = sample_graph(2);
  PersistedHnswNode a = PersistedHnswNode::from_node(g.node(0));
  PersistedHnswNode b = PersistedHnswNode::from_node(g.node(1));
  // Now two filled slots claim one key. Both still count as active, which is why active_count
  // stays 2 while the key leads to slot 1.
  b.key = a.key;
  std::vector<Bytes> recs{a.encode(), b.encode()};
  HnswMetadata meta;
  meta.config = config4();
  meta.entry_point = 0;
  meta.active_count = 2;
  meta.slot_count = 2;
  reseal(meta, recs);
  auto loaded = HnswGraph::load("idx", meta, std::vector<std::optional<Bytes>>{recs[0], recs[1]});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->find_key(a.key), 1u);
}

TEST_F(HnswPersistence, metadata_versions) {
  HnswMetadata meta;
  meta.config = config4();
  for (uint32_t version : {0u, 1u, 2u}) {
    meta.version = version;
    // The version is part of the checksummed record, so each version is sealed anew. Without that,
    // version 2 would not be the one thing wrong with the record.
    reseal(meta, {});
    auto loaded = HnswGraph::load("idx", meta, {});
    if (version <= 1) {
      EXPECT_TRUE(loaded.has_value()) << version;
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().message(), "unsupported index version: found 2, supported 1");
      EXPECT_TRUE(loaded.error().is<CoreError::UnsupportedIndexVersion>());
    }
  }
}

TEST_F(HnswPersistence, every_changed_node_byte_is_caught) {
  HnswGraph g = sample_graph(3);
  ASSERT_TRUE(persist_hnsw_index("idx", txn, g));
  const Bytes key = hnsw_node_key("idx", 1);
  const Bytes good = *txn.get(key).value();
  int checksum_errors = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    // Each round starts from the good record and overwrites the stored one, so exactly one bit
    // differs at a time.
    Bytes bad = good;
    bad[i] ^= 0x01;
    ASSERT_TRUE(txn.put(key, bad));
    auto r = read_hnsw_index("idx", txn);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    std::string msg = r.error().message();
    if (msg.starts_with("corrupted index idx: checksum mismatch: expected ")) {
      ++checksum_errors;
    } else {
      // Changing a length or the flag can make the record undecodable, and then no checksum is
      // compared. Both outcomes refuse the index.
      EXPECT_TRUE(msg.starts_with("invalid format: ")) << "byte " << i << ": " << msg;
    }
  }
  // Keeps the test honest: if almost all changes failed in decoding, the checksum would hardly be
  // tested.
  EXPECT_GT(checksum_errors, int(good.size()) / 3);  // lengths and flags fail to decode
  ASSERT_TRUE(txn.put(key, good));
  // With the good bytes back the index loads, so the failures above came from the changed byte
  // alone.
  EXPECT_TRUE(read_hnsw_index("idx", txn).has_value());
}

TEST_F(HnswPersistence, damaged_records_are_refused) {
  HnswMetadata meta;
  meta.config = config4();
  Bytes m = meta.encode();
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  Bytes metric3 = m;
  // Byte 12 is the low byte of the metric, after the 4-byte version and the 8-byte dimension.
  // Valid values are 0 to 2, so 3 is the first one refused.
  metric3[12] = 3;
  Bytes tag2 = m;
  // Version, dimension, metric, m and ef_construction take 4 + 8 + 4 + 8 + 8 = 32 bytes, so byte
  // 32 is the tag of the entry point.
  tag2[32] = 2;
  std::vector<Case> cases{
      {"metric 3", metric3,
       "invalid format: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"entry tag 2", tag2, "invalid format: tag for enum is not valid, found 2"},
      {"short", Bytes(m.begin(), m.begin() + 60),
       "invalid format: io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    auto r = HnswMetadata::decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Bytes after the checksum are ignored.
  Bytes longer = m;
  longer.push_back(9);
  EXPECT_TRUE(HnswMetadata::decode(longer).has_value());

  PersistedHnswNode p;
  p.key = to_bytes("k");
  p.vector = {1, 2, 3, 4};
  Bytes node = p.encode();
  Bytes deleted2 = node;
  // The last 8 bytes are the level and the byte before them is the deleted flag, hence the offset
  // of 9 from the end.
  deleted2[deleted2.size() - 9] = 2;
  auto r = PersistedHnswNode::decode(deleted2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid format: invalid u8 while decoding bool, expected 0 or 1, found 2");
  // A length that claims more than the record holds fails without allocating it.
  Bytes huge = node;
  // The key takes an 8-byte length and 1 byte, so the vector length starts at byte 9. UINT64_MAX /
  // 4 floats come to 2^64 - 4 bytes, a size that does not wrap to something small and so has to be
  // refused against the length of the record.
  store_le<uint64_t>(huge.data() + 9, UINT64_MAX / 4);
  EXPECT_FALSE(PersistedHnswNode::decode(huge).has_value());
}

// Sealed with a matching checksum, but shaped so that building the graph would allocate or
// loop without bound, or read outside a vector: refused as a corrupted index.
TEST_F(HnswPersistence, sealed_but_impossible_shapes_are_corrupted_indexes) {
  HnswGraph g = sample_graph(3);
  std::vector<Bytes> recs;
  for (uint32_t i = 0; i < 3; ++i) recs.push_back(PersistedHnswNode::from_node(g.node(i)).encode());
  // Gives a fresh and valid metadata record each time, so that a case has just the one fault it
  // names.
  auto base = [&] {
    HnswMetadata meta;
    meta.config = config4();
    meta.entry_point = g.entry_point();
    meta.max_level = g.max_level();
    meta.active_count = 3;
    meta.slot_count = 3;
    return meta;
  };
  struct Case {
    const char* name;
    HnswMetadata meta;
    std::vector<Bytes> records;
    const char* reason;
  };
  std::vector<Case> cases;
  {
    HnswMetadata meta = base();
    meta.slot_count = UINT32_MAX;  // 4 billion slots for 3 records
    cases.push_back({"slot count", meta, recs, "only 3 of 4294967295 slots have a node record"});
  }
  {
    HnswMetadata meta = base();
    meta.max_level = UINT64_MAX;  // a search would descend level by level from here
    cases.push_back({"max level", meta, recs, "max_level 18446744073709551615 exceeds"});
  }
  {
    HnswMetadata meta = base();
    // m may be at most 100. The stored configuration has to pass the same kind of check as one
    // given to create, because m sets how long the lists may get.
    meta.config.m = 1ull << 40;
    cases.push_back({"config", meta, recs, "invalid configuration: invalid parameter m"});
  }
  {
    PersistedHnswNode p = PersistedHnswNode::from_node(g.node(2));
    // Five components where the configuration says four. Distance code that trusted either number
    // would read past the shorter vector.
    p.vector.push_back(1.0f);
    std::vector<Bytes> bad{recs[0], recs[1], p.encode()};
    cases.push_back({"vector length", base(), bad, "node slot 2 has 5 components, expected 4"});
  }
  for (Case& c : cases) {
    // Sealing after the change makes the checksum match, so the refusal must come from the check
    // of the shape.
    reseal(c.meta, c.records);
    std::vector<std::pair<uint32_t, ByteView>> present;
    for (uint32_t i = 0; i < c.records.size(); ++i) present.emplace_back(i, c.records[i]);
    auto r = HnswGraph::load_present("idx", c.meta, present);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is<CoreError::CorruptedIndex>()) << c.name;
    // Looks for a part of the message, since some reasons are followed by further numbers.
    EXPECT_NE(r.error().message().find(c.reason), std::string::npos)
        << c.name << ": " << r.error().message();
  }
  // Unsealed, a damaged slot count is a plain checksum mismatch, found before any slot list
  // of that size exists.
  HnswMetadata meta = base();
  reseal(meta, recs);
  // Changed after sealing, so the checksum no longer fits and the error differs from the sealed
  // case with the same slot count.
  meta.slot_count = UINT32_MAX;
  ASSERT_TRUE(txn.put(hnsw_meta_key("idx"), meta.encode()));
  auto r = read_hnsw_index("idx", txn);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("corrupted index idx: checksum mismatch"));
}

TEST_F(HnswPersistence, rewrite_removes_entries_of_lost_nodes) {
  ASSERT_TRUE(persist_hnsw_index("idx", txn, sample_graph(5)));
  HnswGraph smaller(config4());
  ASSERT_TRUE(smaller.upsert(to_bytes("only"), std::vector<float>{1, 1, 1, 1}, {}));
  // The new graph fills slot 0 alone. Overwriting would leave node records 1 to 4 and five old key
  // entries behind, so the rewrite must delete them.
  ASSERT_TRUE(persist_hnsw_index("idx", txn, smaller));
  EXPECT_EQ(scan(txn, "hnsw:node:idx:").size(), 1u);
  auto keys = scan(txn, "hnsw:key:idx:");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(to_string(keys[0].first), "hnsw:key:idx:only");
  auto index = read_hnsw_index("idx", txn);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->stats().node_count, 1u);
}

// The rewrite as its plain statement goes: delete every entry of the index, then put each
// filled slot's node and key-map entries in slot order, then the metadata.
CoreResult<void> rewrite_from_scratch(std::string_view name, KvTransaction& txn,
                                      const HnswGraph& g) {
  // The deletes have to come before the puts, or they would remove the new entries as well.
  MORVEL_TRY_VOID(delete_hnsw_nodes(name, txn));
  MORVEL_TRY_VOID(delete_hnsw_keys(name, txn));
  uint32_t sum = 0;
  for (uint32_t slot = 0; slot < g.slot_count(); ++slot) {
    if (!g.is_filled(slot)) continue;
    Bytes record = PersistedHnswNode::from_node(g.node(slot)).encode();
    // The CRC is taken before the record is moved into the store, since its contents are not to be
    // relied on afterwards.
    sum += crc32(record);
    MORVEL_TRY_VOID(txn.put(hnsw_node_key(name, slot), std::move(record)));
    Bytes value;
    append_le<uint32_t>(value, slot);
    // When two slots hold the same key, the later put replaces the earlier one, so the entry ends
    // up naming the higher slot, as it does in a loaded graph.
    MORVEL_TRY_VOID(txn.put(hnsw_key_map_key(name, g.node(slot).key()), std::move(value)));
  }
  HnswMetadata meta;
  meta.config = g.config();
  meta.entry_point = g.entry_point();
  meta.max_level = g.max_level();
  meta.active_count = g.active_count();
  meta.deleted_count = g.deleted_count();
  meta.slot_count = uint32_t(g.slot_count());
  meta.checksum = 0;
  meta.checksum = crc32(meta.encode()) + sum;
  return txn.put(hnsw_meta_key(name), meta.encode());
}

// The rewrite leaves exactly what deleting everything and writing it again leaves, over a
// run of changes (inserts, replaced vectors, deletions) with stray entries under the index's
// prefixes, another index beside it, and a loaded graph with an empty slot and a repeated key.
TEST_F(HnswPersistence, rewrite_leaves_what_rewriting_from_scratch_leaves) {
  KvStore reference = KvStore::in_memory();
  // Runs one change against both stores, commits both and compares their whole contents. The scans
  // use new read transactions, so they see what was committed.
  auto both = [&](auto&& change) {
    KvTransaction a = store.begin(TxnMode::ReadWrite);
    KvTransaction b = reference.begin(TxnMode::ReadWrite);
    change(a, b);
    ASSERT_TRUE(a.commit());
    ASSERT_TRUE(b.commit());
    KvTransaction ra = store.begin(TxnMode::ReadOnly);
    KvTransaction rb = reference.begin(TxnMode::ReadOnly);
    ASSERT_EQ(scan(ra, ""), scan(rb, ""));
  };
  std::mt19937 rng(11);
  HnswGraph g(config4());
  int next_key = 0;
  for (int round = 0; round < 40; ++round) {
    const int changes = 1 + int(rng() % 12);
    for (int c = 0; c < changes; ++c) {
      const uint32_t pick = rng() % 8;
      // Half of the picks add a new key, a quarter replace a filled slot and a quarter delete one.
      // The first change of the run has to be an insert because the graph is empty.
      if (pick < 4 || g.slot_count() == 0) {
        ASSERT_TRUE(g.upsert(to_bytes("k" + std::to_string(next_key++)), random_vector(rng, 4),
                             to_bytes(std::string(rng() % 3, 'm'))));
      } else if (pick < 6) {
        const uint32_t slot = rng() % g.slot_count();
        if (g.is_filled(slot)) {
          // The key is copied first, because the node it belongs to is about to be changed by the
          // upsert.
          const Bytes key(g.node(slot).key().begin(), g.node(slot).key().end());
          ASSERT_TRUE(g.upsert(key, random_vector(rng, 4), {}));
        }
      } else {
        g.mark_deleted(rng() % uint32_t(g.slot_count()));
      }
    }
    both([&](KvTransaction& a, KvTransaction& b) {
      // Rounds 1, 5, 9 and so on plant strays in both stores: a padded slot number, one past the
      // 32-bit range, a slot beyond the graph, which stays under 40 * 12 = 480 slots, and an
      // unknown key. The last two belong to other indexes. The plain rewrite decides which of them
      // may stay.
      if (round % 4 == 1) {
        for (KvTransaction* t : {&a, &b}) {
          for (const char* stray :
               {"hnsw:node:idx:007", "hnsw:node:idx:4294967296", "hnsw:node:idx:999",
                "hnsw:key:idx:ghost", "hnsw:node:idxx:0", "hnsw:key:other:k1"}) {
            ASSERT_TRUE(t->put(to_bytes(stray), to_bytes("stray")));
          }
        }
      }
      ASSERT_TRUE(persist_hnsw_index("idx", a, g));
      ASSERT_TRUE(rewrite_from_scratch("idx", b, g));
    });
    KvTransaction read = store.begin(TxnMode::ReadOnly);
    // Strays left behind must not disturb loading, so the index is read back in those rounds too.
    auto back = read_hnsw_index("idx", read);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    back->with_graph(
        [&](const HnswGraph& loaded) { testing::expect_same_graph(g, loaded, false); });
  }

  // Slot 1 empty, slots 0 and 2 holding the same key (the later one owns it).
  HnswGraph three = sample_graph(3);
  PersistedHnswNode first = PersistedHnswNode::from_node(three.node(0));
  PersistedHnswNode last = PersistedHnswNode::from_node(three.node(2));
  last.key = first.key;
  // The lists are emptied because the old ids could point at slot 1, which is about to vanish.
  // Their number stays the same, so the levels still fit.
  for (auto& p : {&first, &last}) p->neighbors.assign(p->neighbors.size(), {});
  std::vector<Bytes> records{first.encode(), last.encode()};
  HnswMetadata meta;
  meta.config = config4();
  meta.entry_point = 0;
  // Slot 0 is the entry point, so the top level is taken from its own lists: n lists mean level n
  // - 1.
  meta.max_level = first.neighbors.empty() ? 0 : first.neighbors.size() - 1;
  meta.active_count = 2;
  meta.slot_count = 3;
  reseal(meta, records);
  const std::vector<std::optional<Bytes>> slots{records[0], std::nullopt, records[1]};
  auto gapped = HnswGraph::load("idx", meta, slots);
  ASSERT_TRUE(gapped.has_value()) << gapped.error().message();
  for (int again = 0; again < 2; ++again) {  // the second time over its own entries
    both([&](KvTransaction& a, KvTransaction& b) {
      ASSERT_TRUE(persist_hnsw_index("idx", a, *gapped));
      ASSERT_TRUE(rewrite_from_scratch("idx", b, *gapped));
    });
  }
}

// Index names with ':' would share key prefixes with other indexes ("a" with "a:b"), so
// one index's rewrite would delete the other's nodes; such names are refused.
TEST_F(HnswPersistence, names_with_colons_are_refused_and_indexes_stay_apart) {
  const char* refused =
      "invalid parameter name: HNSW index names must not contain ':' (got \"a:b\")";
  auto created = HnswIndex::create(to_bytes("a:b"), config4());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), refused);
  // Persisting takes a name and a bare graph, so it can be reached without going through create
  // and has to refuse the name itself.
  auto persisted = persist_hnsw_index("a:b", txn, sample_graph(2));
  ASSERT_FALSE(persisted.has_value());
  EXPECT_EQ(persisted.error().message(), refused);
  EXPECT_FALSE(delete_hnsw_nodes("a:b", txn).has_value());
  EXPECT_FALSE(delete_hnsw_keys("a:b", txn).has_value());
  // The refusal comes before any write, so the transaction holds no entries.
  EXPECT_TRUE(scan(txn, "hnsw:").empty());

  // Entries of a shape only a ':' name could produce are neither read nor deleted as
  // index "a"'s own.
  ASSERT_TRUE(persist_hnsw_index("a", txn, sample_graph(3)));
  // "ab" starts with "a", but the prefix of index "a" ends in a colon, so this entry does not fall
  // under it.
  ASSERT_TRUE(txn.put(to_bytes("hnsw:node:ab:0"), to_bytes("x")));
  ASSERT_TRUE(txn.put(to_bytes("hnsw:node:a:x:0"), to_bytes("junk")));
  // The written form of slot 1 is "1", so "01" is not a slot of this index and must not replace or
  // double it.
  ASSERT_TRUE(txn.put(to_bytes("hnsw:node:a:01"), to_bytes("junk")));
  auto index = read_hnsw_index("a", txn);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ(index->stats().node_count, 3u);
  // Rewriting "ab" replaces its junk record at slot 0 and must leave "a" loadable.
  ASSERT_TRUE(persist_hnsw_index("ab", txn, sample_graph(1)));
  EXPECT_TRUE(read_hnsw_index("a", txn).has_value());
}

}  // namespace
}  // namespace morvel
