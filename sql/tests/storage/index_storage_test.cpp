// IndexStorage::insert_rows against insert of each row in turn, on twin stores built alike.
#include "sql/storage/index_storage.h"

#include <gtest/gtest.h>

#include <random>

#include "core/kv/kv_store.h"
#include "sql/storage/table_storage.h"
#include "sql/values/relational_keys.h"

namespace morvel::sql {
namespace {

// What one way of inserting a batch leaves: its outcome, every key and value the transaction
// then sees, and its commit's outcome after another transaction wrote under the batch's values.
struct BatchOutcome {
  std::string result;
  std::vector<std::pair<Bytes, Bytes>> pairs;
  std::string commit;
};

std::string outcome_text(const StorageResult<void>& r) { return r ? "ok" : r.error().message(); }

// Values from a small pool: dense integers (ascending runs, repeats, stored ones), or texts
// whose keys lie under one another's probes ('a' and 'a' NUL 01), with NULLs among them.
SqlValue pooled_value(std::mt19937& rng, bool texts, int64_t& next) {
  if (rng() % 12 == 0) return SqlValue::null();
  if (texts) {
    static const char* const kTexts[] = {"a", "b", "ab"};
    std::string t = kTexts[rng() % 3];
    if (rng() % 3 == 0) t += std::string("\0\x01", 2);
    if (rng() % 4 == 0) t.push_back('\0');
    return SqlValue::text(std::move(t));
  }
  if (rng() % 10 == 0) return SqlValue::integer(int32_t(rng() % 40));  // out of order, repeated
  return SqlValue::integer(int32_t(next++));
}

BatchOutcome insert_batch(uint32_t seed, bool batched) {
  std::mt19937 rng(seed);
  const bool texts = seed % 3 == 0;
  TableMetadata table;
  table.table_id = 9;
  table.name = "t";
  ColumnMetadata key_column;
  key_column.name = "k";
  key_column.data_type = texts ? ResolvedType::text() : ResolvedType::integer();
  table.columns = {key_column};
  IndexMetadata index = IndexMetadata::make(5, "u", "t", {"k"});
  index.column_indices = {0};
  index.unique = seed % 5 != 0;
  KvStore store = KvStore::in_memory();
  int64_t next = 0;
  uint64_t row_id = 1;
  // Committed rows with their entries, then rows of the reader's own before the batch.
  auto add_rows = [&](KvTransaction& txn, int n) {
    TableStorage rows(txn, table);
    IndexStorage entries(txn, index, table.table_id);
    for (int i = 0; i < n; ++i) {
      const std::vector<SqlValue> values = {pooled_value(rng, texts, next)};
      ASSERT_TRUE(rows.insert(row_id, values));
      (void)entries.insert(values, row_id);  // a repeat is left without its entry
      ++row_id;
    }
  };
  {
    KvTransaction w = store.begin(TxnMode::ReadWrite);
    add_rows(w, int(rng() % 6));
    EXPECT_TRUE(w.commit());
  }
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  add_rows(txn, int(rng() % 4));
  // The batch, its rows stored first as a load stores them.
  std::vector<std::vector<SqlValue>> values(1 + rng() % 40);
  std::vector<IndexedRow> batch;
  TableStorage rows(txn, table);
  for (auto& v : values) {
    v = {pooled_value(rng, texts, next)};
    EXPECT_TRUE(rows.insert(row_id, v));
    batch.push_back(IndexedRow{v, row_id++});
  }
  IndexStorage entries(txn, index, table.table_id);
  BatchOutcome out;
  if (batched) {
    out.result = outcome_text(entries.insert_rows(batch));
  } else {
    StorageResult<void> r;
    for (const IndexedRow& row : batch) {
      r = entries.insert(row.values, row.row_id);
      if (!r) break;
    }
    out.result = outcome_text(r);
  }
  {
    auto scan = txn.scan_prefix({});
    while (auto pair = scan->next()) out.pairs.push_back(std::move(*pair));
  }
  {
    // Another writer of one of the batch's values: the probe key's tombstone meets it.
    KvTransaction other = store.begin(TxnMode::ReadWrite);
    IndexStorage theirs(other, index, table.table_id);
    (void)theirs.insert(values[rng() % values.size()], 1000000);
    EXPECT_TRUE(other.commit());
  }
  auto done = txn.commit();
  out.commit = done ? "ok" : done.error().message();
  return out;
}

TEST(IndexStorageRows, insert_rows_equals_inserting_each_row_in_turn) {
  size_t refused = 0, conflicts = 0;
  for (uint32_t seed = 1; seed <= 600; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const BatchOutcome one_by_one = insert_batch(seed, false);
    const BatchOutcome batched = insert_batch(seed, true);
    EXPECT_EQ(batched.result, one_by_one.result);
    EXPECT_EQ(batched.pairs, one_by_one.pairs);
    EXPECT_EQ(batched.commit, one_by_one.commit);
    refused += one_by_one.result != "ok";
    conflicts += one_by_one.commit != "ok";
  }
  // Both outcomes were met often.
  EXPECT_GT(refused, 100u);
  EXPECT_LT(refused, 500u);
  EXPECT_GT(conflicts, 50u);
}

// append_entry_key lays out short keys of fixed-width values itself: over rows of every kind an
// index takes (and some it refuses), one to six columns, its bytes after what the buffer held
// are the composite key's, and a refused value leaves the buffer as it was.
// A key's word at an offset is its next eight bytes big-endian, zero past the key's end, whether
// the key holds all eight, some or none of them.
TEST(IndexEntryKey, key_words_read_eight_bytes_zero_past_the_end) {
  Bytes key;
  for (size_t size = 0; size <= 24; ++size) {
    for (size_t at = 0; at <= size + 9; ++at) {
      uint64_t want = 0;
      for (size_t i = 0; i < 8; ++i) want = (want << 8) | (at + i < size ? key[at + i] : 0);
      ASSERT_EQ(index_key_word(key, at), want) << size << " " << at;
    }
    key.push_back(static_cast<uint8_t>(0xF1 - 13 * size));
  }
}

TEST(IndexEntryKey, appended_keys_equal_the_encoded_keys) {
  std::mt19937 rng(7);
  const auto value = [&]() {
    switch (rng() % 12) {
      case 0:
        return SqlValue::null();
      case 1:
        return SqlValue::integer(int32_t(rng()));
      case 2:
        return SqlValue::big_int(int64_t(rng()) << 20 | rng());
      case 3:
        return SqlValue::float32(float(int32_t(rng())) / 7);
      case 4:
        return SqlValue::float64(double(int32_t(rng())) / 3);
      case 5:
        return SqlValue::boolean(rng() % 2 == 0);
      case 6:
        return SqlValue::date(int32_t(rng()));
      case 7:
        return SqlValue::timestamp(-int64_t(rng()));
      case 8:
        return SqlValue::time(int64_t(rng()));
      case 9:
        return SqlValue::text(std::string(rng() % 20, 'a' + char(rng() % 26)));
      case 10:
        return SqlValue::blob(Bytes(rng() % 5, uint8_t(rng())));
      default:
        return SqlValue::decimal(1, 0);  // no index takes it
    }
  };
  size_t refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<SqlValue> row;
    for (size_t i = rng() % 8 + 1; i > 0; --i) row.push_back(value());
    std::vector<uint64_t> positions;
    std::vector<SqlValue> indexed;
    for (size_t i = rng() % 6 + 1; i > 0; --i) {
      positions.push_back(rng() % row.size());
      indexed.push_back(row[positions.back()]);
    }
    const uint64_t row_id = uint64_t(rng()) << 32 | rng();
    const StorageResult<Bytes> expected = encode_composite_index_key(9, indexed, row_id);
    Bytes out = {0xAA, 0xBB};
    const StorageResult<void> got = append_entry_key(9, positions, row, row_id, out);
    ASSERT_EQ(bool(got), bool(expected)) << round;
    if (!got) {
      ++refused;
      EXPECT_EQ(got.error().message(), expected.error().message());
      EXPECT_EQ(out, (Bytes{0xAA, 0xBB}));
      continue;
    }
    EXPECT_EQ(Bytes(out.begin() + 2, out.end()), *expected) << round;
  }
  EXPECT_GT(refused, 100u);
}

}  // namespace
}  // namespace morvel::sql
