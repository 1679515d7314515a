/*
 * Checks that full-text postings maintained row by row match what the rows hold. Helpers build an
 * index, a two-column row and a hex listing of an index's postings; the tests feed row changes
 * through the insert, update and delete upkeep and compare that listing. One test pins exact keys
 * and error texts, the other compares the postings left by a seeded random run with those of
 * build_fts_index. Both work in a single read-write transaction, so upkeep, scan and rebuild have
 * to see its pending writes.
 */
#include "sql/executor/fts_bridge/fts_bridge.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "common/testing/test_support.h"
#include "sql/fts/fts_index.h"
#include "sql/storage/table_storage.h"
#include "sql/values/relational_keys.h"

namespace morvel::sql {
namespace {

// Validation is needed for more than its verdict: metadata that skips it, like index 8 further
// down, is refused by the upkeep for its missing format version. Column index 1 is the body in
// bridge_row.
IndexMetadata bridge_fts_index(uint32_t id) {
  IndexMetadata m = IndexMetadata::make(id, "f", "t", {"body"});
  m.column_indices = {1};
  m.method = IndexMethod::Fts;
  EXPECT_TRUE(validate_fts_index_options(m));
  return m;
}

std::vector<SqlValue> bridge_row(SqlValue body) { return {SqlValue::integer(1), std::move(body)}; }

// Returns the keys in scan order, which the exact comparisons depend on. A posting holds
// everything in its key, so a non-empty value is a failure.
std::vector<std::string> bridge_posting_keys(KvTransaction& txn, uint32_t index_id) {
  std::vector<std::string> keys;
  auto scan = txn.scan_prefix(index_key_prefix(index_id));
  while (auto pair = scan->next()) {
    EXPECT_TRUE(pair->second.empty());
    keys.push_back(to_hex(pair->first));
  }
  return keys;
}

TEST(FtsBridge, postings_follow_inserts_updates_and_deletes) {
  KvStore store = KvStore::in_memory();
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  const IndexMetadata index = bridge_fts_index(7);
  ASSERT_TRUE(fts_postings_on_insert(txn, index, 3, 5, bridge_row(SqlValue::text("cat"))));
  EXPECT_EQ(bridge_posting_keys(txn, 7),
            std::vector<std::string>{"020000000705636174000000000000000005"});
  // Case is folded and repeats collapse, so three words leave two postings for row 6, cat and dog.
  // NULL and a text of punctuation alone leave none.
  ASSERT_TRUE(fts_postings_on_insert(txn, index, 3, 6, bridge_row(SqlValue::text("Cat cat DOG"))));
  ASSERT_TRUE(fts_postings_on_insert(txn, index, 3, 8, bridge_row(SqlValue::null())));
  ASSERT_TRUE(fts_postings_on_insert(txn, index, 3, 9, bridge_row(SqlValue::text("!!!"))));
  EXPECT_EQ(bridge_posting_keys(txn, 7),
            (std::vector<std::string>{"020000000705636174000000000000000005",
                                      "020000000705636174000000000000000006",
                                      "020000000705646f67000000000000000006"}));
  // Other columns change: the postings stay (even ones removed behind the upkeep's back).
  std::vector<SqlValue> other = bridge_row(SqlValue::text("cat"));
  other[0] = SqlValue::integer(2);
  // Removing row 5's posting by hand exposes whether the update rewrites anything: with the body
  // unchanged the count must stay 2, where a rewrite would give 3.
  ASSERT_TRUE(txn.delete_key(testutil::hex("020000000705636174000000000000000005")));
  ASSERT_TRUE(fts_postings_on_update(txn, index, 3, 5, bridge_row(SqlValue::text("cat")), other));
  EXPECT_EQ(bridge_posting_keys(txn, 7).size(), 2u);
  // Puts the missing posting back so that the later delete of row 5 has something to remove.
  ASSERT_TRUE(fts_postings_on_insert(txn, index, 3, 5, bridge_row(SqlValue::text("cat"))));
  // Row 6 loses cat, keeps dog and gains emu. With row 5 deleted as well, only row 6's two
  // postings remain.
  ASSERT_TRUE(fts_postings_on_update(txn, index, 3, 6, bridge_row(SqlValue::text("Cat cat DOG")),
                                     bridge_row(SqlValue::text("dog emu"))));
  ASSERT_TRUE(fts_postings_on_delete(txn, index, 3, 5, bridge_row(SqlValue::text("cat"))));
  EXPECT_EQ(bridge_posting_keys(txn, 7),
            (std::vector<std::string>{"020000000705646f67000000000000000006",
                                      "020000000705656d75000000000000000006"}));
  EXPECT_EQ(
      fts_postings_on_insert(txn, index, 3, 10, bridge_row(SqlValue::integer(3))).error().message(),
      "invalid operation: FTS index maintenance - expected TEXT, found Integer");
  IndexMetadata unversioned = IndexMetadata::make(8, "g", "t", {"body"});
  unversioned.column_indices = {1};
  EXPECT_EQ(fts_postings_on_insert(txn, unversioned, 3, 1, bridge_row(SqlValue::text("x")))
                .error()
                .message(),
            "invalid operation: FTS index maintenance - unsupported or missing FTS index format "
            "version");
  IndexMetadata english = bridge_fts_index(9);
  // Added after validation and in mixed case, so the upkeep itself has to match both the option
  // name and its value without regard to case. English stemming then stores "Running" as "run".
  english.options.emplace_back("Config", "English");
  ASSERT_TRUE(fts_postings_on_insert(txn, english, 3, 1, bridge_row(SqlValue::text("Running"))));
  EXPECT_EQ(bridge_posting_keys(txn, 9),
            std::vector<std::string>{"02000000090572756e6e000000000000000001"});
}

// Random inserts, updates and deletes kept by the upkeep leave the postings that a rebuild from
// the final rows gives.
TEST(FtsBridge, kept_postings_equal_a_rebuild) {
  TableMetadata table;
  table.table_id = 3;
  table.name = "t";
  table.columns.resize(2);
  table.columns[0].name = "id";
  table.columns[0].data_type = ResolvedType::integer();
  table.columns[1].name = "body";
  table.columns[1].data_type = ResolvedType::text();
  const IndexMetadata index = bridge_fts_index(7);
  const char* const kTexts[] = {"a b", "b c", "a a a", "", "!!", "c d e", "E d"};
  std::mt19937 rng(2026);
  auto random_body = [&]() -> SqlValue {
    // Picks 0 to 6 choose a text and 7 gives NULL. The texts include repeats, mixed case and two
    // without a word.
    const size_t pick = rng() % 8;
    return pick == 7 ? SqlValue::null() : SqlValue::text(kTexts[pick]);
  };
  KvStore store = KvStore::in_memory();
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  TableStorage rows(txn, table);
  std::map<uint64_t, std::vector<SqlValue>> model;
  for (int step = 0; step < 400; ++step) {
    const uint64_t id = 1 + rng() % 30;
    const auto it = model.find(id);
    if (it == model.end()) {
      std::vector<SqlValue> values = bridge_row(random_body());
      ASSERT_TRUE(rows.insert(id, values));
      ASSERT_TRUE(fts_postings_on_insert(txn, index, table.table_id, id, values));
      model.emplace(id, std::move(values));
    } else if (rng() % 3 == 0) {
      // The upkeep is given the old values because the postings to remove are derived from them;
      // the model supplies them, so it must be erased only afterwards.
      ASSERT_TRUE(fts_postings_on_delete(txn, index, table.table_id, id, it->second));
      ASSERT_TRUE(txn.delete_key(encode_row_key(table.table_id, id)));
      model.erase(it);
    } else {
      // About a quarter of the updates deliberately keep the body while column 0 changes, so the
      // path that leaves postings alone is mixed in with real changes.
      std::vector<SqlValue> values = bridge_row(rng() % 4 == 0 ? it->second[1] : random_body());
      values[0] = SqlValue::integer(int32_t(step));
      ASSERT_TRUE(fts_postings_on_update(txn, index, table.table_id, id, it->second, values));
      ASSERT_TRUE(txn.delete_key(encode_row_key(table.table_id, id)));
      ASSERT_TRUE(rows.insert(id, values));
      it->second = std::move(values);
    }
  }
  const std::vector<std::string> kept = bridge_posting_keys(txn, 7);
  IndexMetadata rebuilt = index;
  // A separate id keeps the rebuilt postings out of the scan of index 7 in the same transaction.
  rebuilt.index_id = 70;
  ASSERT_TRUE(build_fts_index(txn, table, rebuilt));
  std::vector<std::string> fresh = bridge_posting_keys(txn, 70);
  // The first ten hex digits include the index id, 70 here. Overwriting them with index 7's lets
  // the lists be compared directly; since the prefix is common to the whole list, the order does
  // not change.
  for (std::string& k : fresh) k.replace(0, 10, "0200000007");
  EXPECT_EQ(kept, fresh);
  // Two empty lists would also be equal, so this makes sure the comparison had postings to
  // compare.
  EXPECT_FALSE(kept.empty());
}

}  // namespace
}  // namespace morvel::sql
