#include "sql/storage/index_upkeep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "common/endian.h"
#include "core/kv/kv_store.h"
#include "core/kv/memory_kv.h"
#include "core/tests/vector/hnsw_test_util.h"
#include "core/vector/hnsw_persistence.h"
#include "sql/storage/hnsw_flush.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/table_storage.h"
#include "sql/values/relational_keys.h"
#include "sql/values/row_codec.h"

namespace morvel::sql {
namespace {

using EK = ExecutorErrorKinds;

ColumnMetadata column(std::string name, ResolvedType type) {
  ColumnMetadata c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  return c;
}

TableMetadata vector_table() {
  TableMetadata t;
  t.table_id = 3;
  t.name = "docs";
  t.columns = {column("id", ResolvedType::integer()),
               column("v1", ResolvedType::vector(2, VectorMetric::L2)),
               column("v2", ResolvedType::vector(3, VectorMetric::L2))};
  return t;
}

IndexMetadata hnsw_index(std::string name, std::string col, uint64_t position) {
  IndexMetadata m = IndexMetadata::make(7, std::move(name), "docs", {std::move(col)});
  m.column_indices = {position};
  m.method = IndexMethod::Hnsw;
  return m;
}

Bytes row_key(uint64_t id) {
  Bytes key;
  append_be<uint64_t>(key, id);
  return key;
}

void create_stored_index(KvTransaction& txn, const std::string& name, uint64_t dim) {
  HnswIndex index = *HnswIndex::create(to_bytes(name), HnswConfig{dim, Metric::L2, 4, 16});
  ASSERT_TRUE(save_hnsw_index(index, txn));
}

void expect_stored_equals_memory(KvTransaction& txn, const HnswIndex& index) {
  auto loaded = read_hnsw_index(index.name_text(), txn);
  ASSERT_TRUE(loaded) << loaded.error().message();
  index.with_graph([&](const HnswGraph& memory) {
    loaded->with_graph(
        [&](const HnswGraph& stored) { testing::expect_same_graph(memory, stored, false); });
  });
}

class IndexUpkeepTest : public ::testing::Test {
 protected:
  KvStore store = KvStore::in_memory();
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  HnswStateMap states;
  IndexUpkeepContext context{&txn, &states, true};
  TableMetadata table = vector_table();

  static SqlValue vec(std::vector<float> v) { return SqlValue::vector(std::move(v)); }
  RowBatchEntry row(uint64_t id, SqlValue v1, SqlValue v2) {
    return RowBatchEntry{id, {SqlValue::integer(int32_t(id)), std::move(v1), std::move(v2)}};
  }
};

TEST_F(IndexUpkeepTest, every_row_reaches_the_first_index_before_the_second) {
  create_stored_index(txn, "a", 2);
  create_stored_index(txn, "b", 3);
  const std::vector<IndexMetadata> indexes = {hnsw_index("a", "v1", 1), hnsw_index("b", "v2", 2)};
  // The second index refuses the first row: by then the first index holds all three rows.
  const std::vector<RowBatchEntry> rows = {row(1, vec({1, 0}), vec({1, 2})),
                                           row(2, vec({0, 1}), vec({1, 2, 3})),
                                           row(3, vec({1, 1}), vec({1, 2, 3}))};
  auto r = maintain_hnsw_indexes_on_insert(context, table, indexes, rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            ExecutorError(EK::Hnsw{CoreError::DimensionMismatch{3, 2}}).message());
  ASSERT_NE(states.find("a"), nullptr);
  EXPECT_EQ(states.find("a")->index->stats().node_count, 3u);
  EXPECT_TRUE(states.find("a")->dirty);
  // The vector is checked before the index is loaded.
  EXPECT_EQ(states.find("b"), nullptr);
}

TEST_F(IndexUpkeepTest, refusals_name_the_row_column_and_type) {
  create_stored_index(txn, "a", 2);
  const IndexMetadata index = hnsw_index("a", "v1", 1);
  struct Case {
    SqlValue value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {SqlValue::null(),
       ExecutorError(EK::InvalidOperation{
                         "HNSW index",
                         "テーブル docs の HNSW インデックス対象カラム v1 に NULL が含まれています "
                         "(RowID=9)"})
           .message()},
      {SqlValue::integer(4),
       ExecutorError(EK::Hnsw{CoreError::InvalidColumnType{"v1", "VECTOR (got Integer)"}})
           .message()},
  };
  for (const Case& c : cases) {
    auto r = hnsw_on_row_insert(context, table, index, 9,
                                std::vector<SqlValue>{SqlValue::integer(9), c.value, c.value});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // An index over a non-vector column, over two columns, or a read-only context.
  IndexMetadata on_int = hnsw_index("a", "id", 0);
  auto wrong_column = hnsw_on_row_insert(context, table, on_int, 1, row(1, {}, {}).values);
  ASSERT_FALSE(wrong_column);
  EXPECT_TRUE(wrong_column.error().is<EK::Hnsw>());
  IndexMetadata two = hnsw_index("a", "v1", 1);
  two.column_indices = {1, 2};
  EXPECT_TRUE(hnsw_on_row_insert(context, table, two, 1, row(1, {}, {}).values)
                  .error()
                  .is<EK::InvalidOperation>());
  IndexUpkeepContext read_only{&txn, &states, false};
  auto refused = hnsw_on_row_insert(read_only, table, index, 1, row(1, vec({1, 2}), {}).values);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), ExecutorError(EK::Hnsw{CoreError::TxnReadOnly{}}).message());
  EXPECT_TRUE(states.empty());
  auto missing = hnsw_on_row_insert(context, table, hnsw_index("nope", "v1", 1), 1,
                                    row(1, vec({1, 2}), {}).values);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            ExecutorError(EK::Hnsw{CoreError::IndexNotFound{"nope"}}).message());
  EXPECT_TRUE(states.empty());
}

TEST_F(IndexUpkeepTest, an_index_is_read_once_per_context) {
  create_stored_index(txn, "a", 2);
  const IndexMetadata index = hnsw_index("a", "v1", 1);
  ASSERT_TRUE(hnsw_on_row_insert(context, table, index, 1, row(1, vec({1, 0}), {}).values));
  // With its stored entries gone, the second row still finds the loaded state.
  ASSERT_TRUE(txn.delete_key(hnsw_meta_key("a")));
  ASSERT_TRUE(hnsw_on_row_insert(context, table, index, 2, row(2, vec({0, 1}), {}).values));
  EXPECT_EQ(states.size(), 1u);
  auto hits = states.find("a")->index->search(std::vector<float>{0, 1}, 1, std::nullopt);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->hits.at(0).key, row_key(2));
}

// Inserts, replacements, deletes and rolled-back transactions in random order. After every
// committed transaction the stored index loads back equal to the in-memory one, whichever road
// (full rewrite or incremental) the flush took.
TEST(HnswFlush, every_reachable_state_persists_and_loads_back) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    KvStore store = KvStore::in_memory();
    {
      KvTransaction setup = store.begin(TxnMode::ReadWrite);
      create_stored_index(setup, "p", 3);
      ASSERT_TRUE(setup.commit());
    }
    std::mt19937 rng(seed);
    std::shared_ptr<HnswIndex> index;
    for (int round = 0; round < 40; ++round) {
      KvTransaction txn = store.begin(TxnMode::ReadWrite);
      HnswStateMap states;
      if (index) states.adopt("p", index);
      auto state = states.state(txn, "p");
      ASSERT_TRUE(state);
      index = (*state)->index;
      const int kind = int(rng() % 4);  // 0 inserts, 1 replacements, 2 deletes, 3 mixed
      const int ops = 1 + int(rng() % 6);
      for (int i = 0; i < ops; ++i) {
        const uint64_t key = rng() % 40;
        const int op = kind == 3 ? int(rng() % 3) : kind;
        if (op == 2) {
          ASSERT_TRUE(index->remove(row_key(key), (*state)->staging));
        } else {
          ASSERT_TRUE(index->upsert(row_key(op == 1 ? key % 8 : key),
                                    testing::random_vector(rng, 3), {}, (*state)->staging));
        }
      }
      (*state)->dirty = true;
      if (rng() % 4 == 0) {
        states.rollback(true);
        ASSERT_TRUE(txn.rollback());
      } else {
        ASSERT_TRUE(states.flush(txn, true));
        EXPECT_FALSE((*state)->staging.undo.has_value());
        ASSERT_TRUE(txn.commit()) << seed << " " << round;
      }
      KvTransaction reader = store.begin(TxnMode::ReadOnly);
      expect_stored_equals_memory(reader, *index);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Every entry of the store, in key order.
std::vector<std::pair<Bytes, Bytes>> all_entries(KvStore& store) {
  KvTransaction read = store.begin(TxnMode::ReadOnly);
  std::vector<std::pair<Bytes, Bytes>> out;
  auto scan = read.scan_prefix(Bytes{});
  while (auto pair = scan->next()) out.push_back(std::move(*pair));
  return out;
}

// The flush against the full rewrite over random runs of inserts, replaced vectors, deletes,
// revived keys, rolled-back transactions, several flushes in one transaction and reloads from
// the store (one of them over stray entries that only a full rewrite removes): after every
// commit the flushed store holds exactly the entries of a store the full rewrite wrote.
TEST(HnswFlush, flushed_entries_equal_the_full_rewrite_after_random_changes) {
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    KvStore flushed = KvStore::in_memory();
    KvStore full = KvStore::in_memory();
    for (KvStore* s : {&flushed, &full}) {
      KvTransaction setup = s->begin(TxnMode::ReadWrite);
      create_stored_index(setup, "p", 3);
      ASSERT_TRUE(setup.put(to_bytes("hnsw:meta:q"), to_bytes("another index's entry")));
      ASSERT_TRUE(setup.commit());
    }
    std::mt19937 rng(seed);
    std::shared_ptr<HnswIndex> index;
    uint64_t next_key = 0;
    for (int round = 0; round < 60; ++round) {
      if (round % 20 == 10) {
        // Stray entries under the index's prefixes, written behind its back.
        for (KvStore* s : {&flushed, &full}) {
          KvTransaction t = s->begin(TxnMode::ReadWrite);
          ASSERT_TRUE(t.put(to_bytes("hnsw:key:p:ghost"), Bytes{9, 0, 0, 0}));
          ASSERT_TRUE(t.put(to_bytes("hnsw:node:p:007"), to_bytes("stray")));
          ASSERT_TRUE(t.commit());
        }
        index.reset();
      }
      if (round % 7 == 3) index.reset();  // read again from the store
      KvTransaction txn = flushed.begin(TxnMode::ReadWrite);
      HnswStateMap states;
      if (index) states.adopt("p", index);
      auto state = states.state(txn, "p");
      ASSERT_TRUE(state) << state.error().message();
      index = (*state)->index;
      const int statements = 1 + int(rng() % 3);
      for (int st = 0; st < statements; ++st) {
        const int ops = 1 + int(rng() % 8);
        for (int i = 0; i < ops; ++i) {
          const uint32_t op = rng() % 10;
          if (op < 5 || next_key == 0) {
            ASSERT_TRUE(index->upsert(row_key(next_key++), testing::random_vector(rng, 3),
                                      to_bytes(std::string(rng() % 3, 'm')), (*state)->staging));
          } else if (op < 7) {  // replace or revive
            ASSERT_TRUE(index->upsert(row_key(rng() % next_key), testing::random_vector(rng, 3), {},
                                      (*state)->staging));
          } else {
            ASSERT_TRUE(index->remove(row_key(rng() % next_key), (*state)->staging));
          }
        }
        (*state)->dirty = true;
        ASSERT_TRUE(states.flush(txn, true));
      }
      if (rng() % 5 == 0) {
        states.rollback(true);
        ASSERT_TRUE(txn.rollback());
        index.reset();  // flushed changes cannot be undone in memory
        continue;
      }
      ASSERT_TRUE(txn.commit());
      KvTransaction rewrite = full.begin(TxnMode::ReadWrite);
      ASSERT_TRUE(index->with_graph(
          [&](const HnswGraph& g) { return persist_hnsw_index("p", rewrite, g); }));
      ASSERT_TRUE(rewrite.commit());
      ASSERT_EQ(all_entries(flushed), all_entries(full)) << "seed " << seed << " round " << round;
    }
  }
}

// One insert into a 300-node index writes the records of the nodes it changed, the new key's
// entry and the metadata, not the other records: records overwritten in the store behind the
// index's back stay as they are. An index read from a store whose entries are not what the
// writer writes (here a stray key entry) is rewritten in full once.
TEST(HnswFlush, an_insert_writes_only_what_it_changed) {
  KvStore store = KvStore::in_memory();
  auto index = std::make_shared<HnswIndex>(
      *HnswIndex::create(to_bytes("d"), HnswConfig{2, Metric::L2, 4, 16}));
  std::mt19937 rng(3);
  {
    KvTransaction txn = store.begin(TxnMode::ReadWrite);
    HnswTxnState staging;
    for (uint64_t i = 0; i < 300; ++i) {
      ASSERT_TRUE(index->upsert(row_key(i), testing::random_vector(rng, 2), {}, staging));
    }
    ASSERT_TRUE(flush_hnsw_index(*index, txn, staging));
    ASSERT_TRUE(txn.commit());
  }
  auto markers = [&](KvTransaction& txn) {
    size_t count = 0;
    auto scan = txn.scan_prefix(to_bytes("hnsw:node:d:"));
    while (auto pair = scan->next()) count += pair->second == to_bytes("marker");
    return count;
  };
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  std::vector<std::pair<Bytes, Bytes>> originals;
  {
    auto scan = txn.scan_prefix(to_bytes("hnsw:node:d:"));
    while (auto pair = scan->next()) originals.push_back(std::move(*pair));
  }
  for (const auto& [key, value] : originals) ASSERT_TRUE(txn.put(key, to_bytes("marker")));
  HnswTxnState staging;
  ASSERT_TRUE(index->upsert(row_key(1000), std::vector<float>{0.5f, 0.5f}, {}, staging));
  ASSERT_TRUE(index->remove(row_key(7), staging));
  const size_t changed = staging.undo->changed_slots(301).size();
  ASSERT_TRUE(flush_hnsw_index(*index, txn, staging));
  EXPECT_EQ(markers(txn), 300 - (changed - 1)) << "only the changed slots' records are written";
  EXPECT_LT(changed, 40u);
  for (const auto& [key, value] : originals) {
    if (**txn.get(key) == to_bytes("marker")) {
      ASSERT_TRUE(txn.put(key, value));
    }
  }
  expect_stored_equals_memory(txn, *index);
  ASSERT_TRUE(txn.put(hnsw_key_map_key("d", to_bytes("ghost")), Bytes{1, 0, 0, 0}));
  ASSERT_TRUE(txn.commit());

  KvTransaction again = store.begin(TxnMode::ReadWrite);
  HnswIndex loaded = *read_hnsw_index("d", again);
  ASSERT_TRUE(again.put(hnsw_node_key("d", 5), to_bytes("marker")));
  HnswTxnState more;
  ASSERT_TRUE(loaded.upsert(row_key(1001), std::vector<float>{0.25f, 0.5f}, {}, more));
  ASSERT_TRUE(flush_hnsw_index(loaded, again, more));
  EXPECT_EQ(markers(again), 0u) << "the full road rewrites every record";
  EXPECT_FALSE(*again.get(hnsw_key_map_key("d", to_bytes("ghost"))));
  ASSERT_TRUE(again.put(hnsw_node_key("d", 5), to_bytes("marker")));
  ASSERT_TRUE(loaded.upsert(row_key(1002), std::vector<float>{0.75f, 0.5f}, {}, more));
  ASSERT_TRUE(flush_hnsw_index(loaded, again, more));
  EXPECT_EQ(markers(again), 1u) << "and then writes incrementally";
}

TEST(HnswFlush, failed_flush_keeps_the_staging_for_rollback) {
  KvStore store = KvStore::in_memory();
  auto index = std::make_shared<HnswIndex>(
      *HnswIndex::create(to_bytes("f"), HnswConfig{2, Metric::L2, 4, 16}));
  HnswTxnState staging;
  ASSERT_TRUE(index->upsert(row_key(1), std::vector<float>{1, 0}, {}, staging));
  KvTransaction read_only = store.begin(TxnMode::ReadOnly);
  auto failed = flush_hnsw_index(*index, read_only, staging);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<CoreError::TxnReadOnly>());
  EXPECT_TRUE(staging.undo.has_value());
  index->rollback_staged(staging);
  EXPECT_EQ(index->stats().node_count, 0u);
}

class BtreeBuildTest : public ::testing::Test {
 protected:
  KvStore store = KvStore::in_memory();
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  TableMetadata table = [] {
    TableMetadata t;
    t.table_id = 4;
    t.name = "t";
    t.columns = {column("a", ResolvedType::integer()), column("b", ResolvedType::text())};
    return t;
  }();

  void put_row(uint64_t id, SqlValue a, SqlValue b) {
    TableStorage storage(txn, table);
    ASSERT_TRUE(storage.insert(id, std::vector<SqlValue>{std::move(a), std::move(b)}));
  }
  std::vector<Bytes> entries(uint32_t index_id) {
    std::vector<Bytes> keys;
    auto scan = txn.scan_prefix(index_key_prefix(index_id));
    while (auto pair = scan->next()) keys.push_back(pair->first);
    return keys;
  }
};

TEST_F(BtreeBuildTest, build_over_existing_rows_equals_the_index_built_row_by_row) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Gaps wider than a batch, a batch boundary and the largest row id; the ids come in an order
  // unlike the keys', and more than the radix sort of a large build starts from.
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= 5000; ++i) ids.push_back(i * 3);
  for (uint64_t id : {uint64_t(1) << 40, max - 1, max}) ids.push_back(id);
  IndexMetadata by_row = IndexMetadata::make(20, "by_row", "t", {"b"});
  by_row.column_indices = {1};
  IndexStorage row_by_row(txn, by_row, table.table_id);
  for (uint64_t id : ids) {
    // Some texts share a prefix longer than the words the sort compares first.
    const std::string shared = id % 2 == 0 ? std::string(21, 'p') : std::string();
    const std::vector<SqlValue> values = {SqlValue::integer(int32_t(id % 1000)),
                                          SqlValue::text(shared + "v" + std::to_string(id % 777))};
    put_row(id, values[0], values[1]);
    ASSERT_TRUE(row_by_row.insert(values, id));
  }
  IndexMetadata built = IndexMetadata::make(21, "built", "t", {"b"});
  built.column_indices = {1};
  ASSERT_TRUE(build_btree_index(txn, table, built, built.column_indices));
  const std::vector<Bytes> a = entries(20), b = entries(21);
  ASSERT_EQ(a.size(), ids.size());
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(Bytes(a[i].begin() + 5, a[i].end()), Bytes(b[i].begin() + 5, b[i].end())) << i;
  }
  EXPECT_EQ(std::count_if(
                b.begin(), b.end(),
                [&](const Bytes& k) { return load_be<uint64_t>(k.data() + k.size() - 8) == max; }),
            1);
}

// Keys made again from their sort words, among them keys whose words tie while their lengths
// differ ("x" under row 1 and "x\0" under row 256: the text's end byte and the row id's zero
// bytes line up) and keys kept whole beside them: the entries are the row-by-row ones.
TEST_F(BtreeBuildTest, keys_made_from_their_words_equal_row_by_row_entries) {
  using namespace std::string_literals;
  const std::vector<std::pair<uint64_t, std::string>> rows = {{256, "x\0"s},
                                                              {1, "x"s},
                                                              {65536, "x\0\0"s},
                                                              {2, "y"s},
                                                              {512, "y\0"s},
                                                              {3, "longer than the words"s},
                                                              {768, "longer than the words\0"s},
                                                              {4, ""s},
                                                              {1024, "\0"s}};
  IndexMetadata by_row = IndexMetadata::make(30, "by_row", "t", {"b"});
  by_row.column_indices = {1};
  IndexStorage row_by_row(txn, by_row, table.table_id);
  for (const auto& [id, text] : rows) {
    const std::vector<SqlValue> values = {SqlValue::integer(0), SqlValue::text(text)};
    put_row(id, values[0], values[1]);
    ASSERT_TRUE(row_by_row.insert(values, id));
  }
  for (bool unique : {false, true}) {
    IndexMetadata built = IndexMetadata::make(unique ? 32 : 31, "built", "t", {"b"});
    built.column_indices = {1};
    built.unique = unique;
    ASSERT_TRUE(build_btree_index(txn, table, built, built.column_indices));
    const std::vector<Bytes> a = entries(30), b = entries(built.index_id);
    ASSERT_EQ(b.size(), rows.size());
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(Bytes(a[i].begin() + 5, a[i].end()), Bytes(b[i].begin() + 5, b[i].end())) << i;
    }
  }
}

// A build reads only the indexed column of each row, yet a damaged row fails with the error of
// decoding it whole, and a row too short for the index with the row-by-row key's error (a unique
// build passes over it, as over a NULL).
TEST_F(BtreeBuildTest, damaged_rows_fail_as_whole_rows_do) {
  const Bytes good = *encode_row(std::vector<SqlValue>{SqlValue::integer(7), SqlValue::text("ok")});
  Bytes bad_text = good;
  bad_text.back() = 0xff;  // the text column's last byte: not UTF-8
  Bytes trailing = good;
  trailing.push_back(0);
  const Bytes cut(good.begin(), good.end() - 1);
  const Bytes short_row = *encode_row(std::vector<SqlValue>{SqlValue::integer(7)});
  IndexMetadata on_b = IndexMetadata::make(30, "on_b", "t", {"b"});
  on_b.column_indices = {1};
  const IndexStorage by_row(txn, on_b, table.table_id);
  const struct Case {
    const char* name;
    Bytes row;
    uint64_t column;
    std::string error;
  } cases[] = {
      {"text not UTF-8", bad_text, 0, decode_row(bad_text).error().message()},
      {"trailing byte", trailing, 0, decode_row(trailing).error().message()},
      {"cut", cut, 0, decode_row(cut).error().message()},
      {"too short", short_row, 1, by_row.entry_key(*decode_row(short_row), 2).error().message()},
  };
  uint32_t id = 40;
  for (const Case& c : cases) {
    for (bool unique : {false, true}) {
      KvTransaction t = store.begin(TxnMode::ReadWrite);
      TableStorage rows(t, table);
      ASSERT_TRUE(rows.insert(1, std::vector<SqlValue>{SqlValue::integer(1), SqlValue::text("a")}));
      ASSERT_TRUE(t.put(encode_row_key(table.table_id, 2), c.row));
      ASSERT_TRUE(rows.insert(3, std::vector<SqlValue>{SqlValue::integer(3), SqlValue::text("c")}));
      IndexMetadata index = IndexMetadata::make(id++, "i", "t", {c.column == 0 ? "a" : "b"});
      index.column_indices = {c.column};
      index.unique = unique;
      auto built = build_btree_index(t, table, index, index.column_indices);
      if (unique && c.column == 1) {
        EXPECT_TRUE(built) << c.name;
        continue;
      }
      ASSERT_FALSE(built) << c.name;
      EXPECT_NE(built.error().message().find(c.error), std::string::npos)
          << c.name << ": " << built.error().message() << " / " << c.error;
    }
  }
}

TEST_F(BtreeBuildTest, unique_build_skips_nulls_and_refuses_repeats) {
  put_row(1, SqlValue::integer(1), SqlValue::null());
  put_row(2, SqlValue::integer(2), SqlValue::null());
  put_row(5, SqlValue::integer(3), SqlValue::text("x"));
  IndexMetadata unique = IndexMetadata::make(22, "u", "t", {"b"});
  unique.column_indices = {1};
  unique.unique = true;
  ASSERT_TRUE(build_btree_index(txn, table, unique, unique.column_indices));
  EXPECT_EQ(entries(22).size(), 1u);

  put_row(9, SqlValue::integer(4), SqlValue::text("x"));
  unique.index_id = 23;
  auto refused = build_btree_index(txn, table, unique, unique.column_indices);
  ASSERT_FALSE(refused);
  const auto* violation = refused.error().get_if<EK::ConstraintViolation>();
  ASSERT_NE(violation, nullptr);
  const auto* u = violation->violation.get_if<ConstraintViolationKinds::Unique>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->index, "u");
  EXPECT_EQ(u->columns, std::vector<std::string>{"b"});
}

// Unique fills against row-by-row upkeep over colliding keys (two-text keys such as ("a" NUL 05
// "b", "c") and ("a", "b" NUL 05 "c") encode alike), NULLs and repeats: same outcome, same entries.
TEST_F(BtreeBuildTest, unique_build_matches_row_by_row_inserts) {
  const std::vector<SqlValue> texts = {SqlValue::null(),
                                       SqlValue::text("a"),
                                       SqlValue::text(std::string("a\0\x05"
                                                                  "b",
                                                                  4)),
                                       SqlValue::text("c"),
                                       SqlValue::text(std::string("b\0\x05"
                                                                  "c",
                                                                  4)),
                                       SqlValue::text("b")};
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    KvTransaction t = store.begin(TxnMode::ReadWrite);
    const uint32_t table_id = 100 + round;
    TableMetadata tab = table;
    tab.table_id = table_id;
    tab.columns = {column("a", ResolvedType::text()), column("b", ResolvedType::text())};
    TableStorage rows(t, tab);
    const int n = std::uniform_int_distribution<int>(0, 6)(rng);
    std::vector<std::pair<uint64_t, std::vector<SqlValue>>> stored;
    uint64_t id = 0;
    for (int i = 0; i < n; ++i) {
      id += std::uniform_int_distribution<uint64_t>(1, 3000)(rng);
      std::vector<SqlValue> values = {texts[rng() % texts.size()], texts[rng() % texts.size()]};
      ASSERT_TRUE(rows.insert(id, values));
      stored.emplace_back(id, std::move(values));
    }
    IndexMetadata index = IndexMetadata::make(7, "u", "t", {"a", "b"});
    index.unique = true;
    index.column_indices = {0, 1};
    if (round % 3 == 0) index.column_indices = {1};
    // The reference: row-by-row inserts into a second index, in row-id order.
    IndexMetadata reference = index;
    reference.index_id = 8;
    IndexStorage by_row(t, reference, table_id);
    bool refused_by_row = false;
    for (const auto& [row_id, values] : stored) {
      bool has_null = false;
      for (uint64_t p : index.column_indices) has_null |= values[p].is_null();
      if (has_null) continue;
      if (!by_row.insert(values, row_id)) {
        refused_by_row = true;
        break;
      }
    }
    auto built = build_btree_index(t, tab, index, index.column_indices);
    ASSERT_EQ(!built, refused_by_row) << "round " << round;
    if (!built) {
      EXPECT_NE(built.error().get_if<EK::ConstraintViolation>(), nullptr) << round;
      continue;
    }
    auto keys = [&](uint32_t index_id) {
      std::vector<Bytes> out;
      auto scan = t.scan_prefix(index_key_prefix(index_id));
      while (auto pair = scan->next()) out.emplace_back(pair->first.begin() + 5, pair->first.end());
      return out;
    };
    EXPECT_EQ(keys(7), keys(8)) << "round " << round;
  }
}

// Large unique fills (sorted by radix) against row-by-row upkeep: one repeat far apart among
// integers in scattered order, texts sharing prefixes longer than the sort's two words, keys
// whose last words do not follow the row ids; same outcome, same entries.
TEST_F(BtreeBuildTest, large_unique_builds_match_row_by_row_inserts) {
  struct Case {
    const char* name;
    bool texts;
    int repeat_of;       // the row whose value a later row repeats; -1: none
    size_t prefix = 30;  // the bytes every text starts with
  } cases[] = {
      {"integers", false, -1},
      {"integers, one repeat", false, 17},
      {"texts", true, -1},
      {"texts, one repeat", true, 4000},
      // The texts differ first in the sort's second word, which rows do not give in order.
      {"texts told apart by the second word, one repeat", true, 4000, 7},
  };
  uint32_t index_id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvTransaction t = store.begin(TxnMode::ReadWrite);
    TableStorage rows(t, table);
    constexpr int kRows = 6000;
    std::vector<std::vector<SqlValue>> values(kRows);
    for (int i = 0; i < kRows; ++i) {
      const int v = c.repeat_of >= 0 && i == kRows - 3 ? c.repeat_of : int(i * 7919 % kRows);
      values[i] = {SqlValue::integer(c.texts ? 0 : v),
                   SqlValue::text(std::string(c.texts ? c.prefix : 0, 'q') + std::to_string(v))};
      ASSERT_TRUE(rows.insert(uint64_t(i) * 5 + 1, values[i]));
    }
    IndexMetadata index = IndexMetadata::make(index_id++, "u", "t", {c.texts ? "b" : "a"});
    index.column_indices = {c.texts ? 1u : 0u};
    index.unique = true;
    IndexMetadata reference = index;
    reference.index_id = index_id++;
    IndexStorage by_row(t, reference, table.table_id);
    bool refused_by_row = false;
    for (int i = 0; i < kRows && !refused_by_row; ++i) {
      refused_by_row = !by_row.insert(values[i], uint64_t(i) * 5 + 1);
    }
    auto built = build_btree_index(t, table, index, index.column_indices);
    EXPECT_EQ(!built, refused_by_row);
    EXPECT_EQ(refused_by_row, c.repeat_of >= 0);
    if (!built) continue;
    auto keys = [&](uint32_t id) {
      std::vector<Bytes> out;
      auto scan = t.scan_prefix(index_key_prefix(id));
      while (auto pair = scan->next()) out.emplace_back(pair->first.begin() + 5, pair->first.end());
      return out;
    };
    const std::vector<Bytes> a = keys(index.index_id), b = keys(reference.index_id);
    EXPECT_EQ(a.size(), size_t(kRows));
    EXPECT_EQ(a, b);
  }
}

// The entries a build holds until they are written count in an in-memory store's account
// beside the write set they go to, in a plain transaction and in an owned one (a session's):
// under a limit that the rows and the written entries fit but not the build's own buffers too,
// the build fails with the limit's error and leaves the store usable; with room for both it
// succeeds.
TEST_F(BtreeBuildTest, build_entries_count_against_the_memory_limit) {
  constexpr int kRows = 80000;  // keys of ~210 bytes: the buffers pass the limit's allowance
  {
    TableStorage rows(txn, table);
    for (int i = 0; i < kRows; ++i) {
      ASSERT_TRUE(rows.insert(
          uint64_t(i) + 1, std::vector<SqlValue>{SqlValue::integer(i),
                                                 SqlValue::text(std::to_string(i * 7919 % kRows) +
                                                                std::string(200, 'x'))}));
    }
  }
  ASSERT_TRUE(txn.commit());
  const std::shared_ptr<MemoryKv> memory = store.memory();
  const uint64_t rows_held = memory->account_bytes();
  IndexMetadata index = IndexMetadata::make(24, "on_b", "t", {"b"});
  index.column_indices = {1};
  for (const bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "owned transaction" : "plain transaction");
    // A build in a transaction of the kind under test, ended by commit or rollback.
    const auto build = [&](bool commit) -> ExecutorResult {
      std::unique_ptr<OwnedTransaction> holder;
      std::optional<KvTransaction> t;
      if (owned) {
        holder = std::move(store.begin_owned_transaction(TxnMode::ReadWrite)).value();
        t.emplace(KvTransaction::borrow_owned(*holder));
      } else {
        t.emplace(store.begin(TxnMode::ReadWrite));
      }
      ExecutorResult built = build_btree_index(*t, table, index, index.column_indices);
      const bool end = commit && built ? bool(owned ? holder->commit() : t->commit())
                                       : bool(owned ? holder->rollback() : t->rollback());
      EXPECT_TRUE(end);
      return built;
    };
    memory->set_memory_limit(std::nullopt);
    // What the written entries alone take, from a build without a limit.
    uint64_t written = 0;
    {
      KvTransaction t = store.begin(TxnMode::ReadWrite);
      ASSERT_TRUE(build_btree_index(t, table, index, index.column_indices));
      written = memory->account_bytes() - rows_held;
      ASSERT_TRUE(t.rollback());
    }
    ASSERT_EQ(memory->account_bytes(), rows_held);
    // Half a MiB beyond the rows and the written entries, the allowance included.
    memory->set_memory_limit(rows_held + written + (uint64_t{1} << 19) - kMemoryAccountAllowance);
    ExecutorResult refused = build(true);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("memory limit exceeded: limit="), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(memory->account_bytes(), rows_held);
    // Room for the buffers: twice their keys (a buffer's growth) and the entries' records.
    memory->set_memory_limit(rows_held + written + uint64_t{kRows} * (2 * 220 + 64));
    ASSERT_TRUE(build(owned));  // the owned one is kept: the plain one leaves the rows alone
  }
  KvTransaction reader = store.begin(TxnMode::ReadOnly);
  size_t n = 0;
  auto scan = reader.scan_prefix(index_key_prefix(24));
  while (scan->next()) ++n;
  EXPECT_EQ(n, size_t(kRows));
}

}  // namespace
}  // namespace morvel::sql

namespace morvel::sql {
namespace {

// Statements over one HNSW index with the database's cache: each takes the cached index
// instead of reading the store when the cache holds the state its transaction sees, and
// leaves the cache holding the committed state whatever the statement's outcome.
TEST(HnswStateMapCache, statements_take_the_cached_index_and_leave_the_committed_one) {
  KvStore store = KvStore::in_memory();
  HnswCache cache;
  {
    KvTransaction txn = store.begin(TxnMode::ReadWrite);
    create_stored_index(txn, "c", 2);
    ASSERT_TRUE(txn.commit());
  }
  std::mt19937 rng(5);
  // One statement: upsert `rows` keys from `first`, then commit (publish) or roll back.
  auto statement = [&](uint64_t first, uint64_t rows, bool commit) -> std::shared_ptr<HnswIndex> {
    KvTransaction txn = store.begin(TxnMode::ReadWrite);
    HnswStateMap states(&cache);
    auto state = states.state(txn, "c");
    EXPECT_TRUE(state) << state.error().message();
    EXPECT_EQ(cache.get("c"), nullptr) << "searches meanwhile must not see the statement's work";
    std::shared_ptr<HnswIndex> used = (*state)->index;
    for (uint64_t i = first; i < first + rows; ++i) {
      EXPECT_TRUE(used->upsert(row_key(i), testing::random_vector(rng, 2), {}, (*state)->staging));
    }
    (*state)->dirty = true;
    if (commit) {
      EXPECT_TRUE(states.flush(txn, true));
      EXPECT_TRUE(txn.commit());
      states.publish();
    } else {
      states.rollback(true);
      EXPECT_TRUE(txn.rollback());
      states.give_back();
    }
    return used;
  };
  auto first = statement(0, 20, true);  // a miss: read from the store
  EXPECT_EQ(cache.get("c"), first);
  EXPECT_EQ(statement(20, 5, true), first) << "a hit: the same index, not a reload";
  EXPECT_EQ(statement(25, 5, false), first);
  ASSERT_EQ(cache.get("c"), first) << "rolled back and given back";
  EXPECT_EQ(first->stats().node_count, 25u);
  {
    KvTransaction reader = store.begin(TxnMode::ReadOnly);
    expect_stored_equals_memory(reader, *first);
  }

  // A commit that bypassed the cache leaves it stale: the next statement reads the store.
  {
    KvTransaction txn = store.begin(TxnMode::ReadWrite);
    HnswIndex other = *read_hnsw_index("c", txn);
    HnswTxnState staging;
    ASSERT_TRUE(other.upsert(row_key(99), std::vector<float>{1, 1}, {}, staging));
    ASSERT_TRUE(flush_hnsw_index(other, txn, staging));
    ASSERT_TRUE(txn.commit());
  }
  auto fresh = statement(100, 1, true);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh->stats().node_count, 27u);
  EXPECT_EQ(cache.get("c"), fresh);

  // A statement whose flush went in but whose commit did not cannot be undone: its index is
  // released, and the next statement reads the store.
  {
    KvTransaction txn = store.begin(TxnMode::ReadWrite);
    HnswStateMap states(&cache);
    auto state = states.state(txn, "c");
    ASSERT_TRUE(state);
    ASSERT_TRUE(
        (*state)->index->upsert(row_key(200), std::vector<float>{2, 2}, {}, (*state)->staging));
    (*state)->dirty = true;
    ASSERT_TRUE(states.flush(txn, true));
    ASSERT_TRUE(txn.rollback());
    states.rollback(true);
    states.give_back();
  }
  EXPECT_EQ(cache.get("c"), nullptr);
  auto reread = statement(300, 1, true);
  EXPECT_EQ(reread->stats().node_count, 28u);
}

}  // namespace
}  // namespace morvel::sql
