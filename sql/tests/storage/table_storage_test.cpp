/*
 * Tests row and index storage against an in-memory key-value store, checking both what the calls
 * return and the raw keys and values they leave behind. The fixture tests share one read-write
 * transaction that stays uncommitted, so later calls in a test see its earlier writes directly.
 * Rows go in through TableStorage and their entries through IndexStorage on that same transaction,
 * rows first, because a unique index may need the stored rows to tell equal-looking entries apart.
 * The cases about transaction mode, commit and threads open stores of their own.
 */
#include "sql/storage/table_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <limits>
#include <thread>

#include "common/endian.h"
#include "core/kv/kv_store.h"
#include "sql/storage/index_storage.h"
#include "sql/tests/values/value_test_util.h"
#include "sql/values/relational_keys.h"
#include "sql/values/row_codec.h"

namespace morvel::sql {
namespace {

using VK = SqlValueKind;

TableMetadata make_table(uint32_t id, std::vector<ColumnMetadata> columns) {
  TableMetadata t;
  t.table_id = id;
  t.name = "t" + std::to_string(id);
  t.columns = std::move(columns);
  return t;
}

// The declared type is integer whatever the test stores: several tests put text or blobs in such
// columns, and the row insert accepts them. What these tests vary is the null rules and the number
// of columns.
ColumnMetadata column(std::string name, bool not_null = false, bool primary_key = false) {
  ColumnMetadata c;
  c.name = std::move(name);
  c.data_type = ResolvedType::integer();
  c.not_null = not_null;
  c.primary_key = primary_key;
  return c;
}

// The index gets its columns by position, with the list of column names left empty. Its table name
// "t" matches no table from make_table, which are called "t1", "t2" and so on; the tests tie an
// index to its table through the id passed to IndexStorage.
IndexMetadata make_index(uint32_t id, std::vector<uint64_t> positions, bool unique) {
  IndexMetadata m = IndexMetadata::make(id, "i" + std::to_string(id), "t", {});
  m.column_indices = std::move(positions);
  m.unique = unique;
  return m;
}

class TableStorageTest : public ::testing::Test {
 protected:
  KvStore store = KvStore::in_memory();
  // Declared after the store it is begun from, so it is built after the store and destroyed before
  // it.
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  std::deque<TableMetadata> tables;  // a TableStorage reads its table's metadata in place

  // The returned reference stays valid when further tables are kept, because appending to a deque
  // does not move its elements. A vector could reallocate and leave earlier TableStorage objects
  // with dangling metadata.
  const TableMetadata& keep(TableMetadata table) { return tables.emplace_back(std::move(table)); }

  // Collects the ids from `first` to `last`, both included; no `last` means up to the end of the
  // table. The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  std::vector<uint64_t> scan_ids(TableStorage& t, uint64_t first, std::optional<uint64_t> last) {
    auto scan = t.scan_rows(first, last);
    EXPECT_TRUE(scan);
    std::vector<uint64_t> ids;
    while (true) {
      auto row = scan->next();
      EXPECT_TRUE(row) << (row ? "" : row.error().message());
      // Stops on an error as well as at the end. A scan can go on after a damaged row, so the loop
      // has to end itself here, and it must not dereference a failed result below.
      if (!row || !*row) break;
      ids.push_back((*row)->first);
    }
    return ids;
  }
};

TEST_F(TableStorageTest, row_ids_start_at_one_and_persist_big_endian) {
  EXPECT_EQ(*TableStorage::next_row_id(txn, 4), 1u);
  auto stored = txn.get(row_id_counter_key(4));
  ASSERT_TRUE(stored && *stored);
  // The counter holds the last id handed out, not the next one: after the first call returns 1 it
  // stores 1, as eight big-endian bytes.
  EXPECT_EQ(to_hex(**stored), "0000000000000001");
  EXPECT_EQ(*TableStorage::next_row_id(txn, 4), 2u);
  // Counters are kept per table, so table 5 starts at 1 although table 4 is already at 2.
  EXPECT_EQ(*TableStorage::next_row_id(txn, 5), 1u);
}

TEST_F(TableStorageTest, counter_at_maximum_stays_and_damaged_counter_is_refused) {
  Bytes max(8, 0xFF);
  // At the maximum the counter neither wraps to 0 nor fails: the call returns the maximum again
  // and leaves the stored bytes as they were.
  ASSERT_TRUE(txn.put(row_id_counter_key(1), max));
  EXPECT_EQ(*TableStorage::next_row_id(txn, 1), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(**txn.get(row_id_counter_key(1)), max);

  // A counter value must be eight bytes long. Two bytes are reported as corrupted data instead of
  // being read as a small number.
  ASSERT_TRUE(txn.put(row_id_counter_key(2), Bytes{0, 1}));
  auto bad = TableStorage::next_row_id(txn, 2);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<StorageError::CorruptedData>());
}

// A reservation of n ids is n calls of next_row_id: the same ids, the same counter after.
TEST_F(TableStorageTest, reserved_row_ids_match_one_call_per_row) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::optional<uint64_t> counter;
    uint64_t count;
  };
  // The cases near the maximum cover saturation. From max - 2, five ids are max - 1 and then max
  // four times; from max, all four are max. With a count of 0 the counter must stay untouched: 5
  // remains 5, and an absent counter remains absent.
  const Case cases[] = {
      {std::nullopt, 1}, {std::nullopt, 1024}, {7, 3}, {max - 3, 2}, {max - 2, 5}, {max, 4}, {5, 0},
      {std::nullopt, 0}};
  uint32_t table = 10;
  for (const Case& c : cases) {
    ++table;
    // The cases use tables 11 to 18 for the reservation and 111 to 118 for the single calls, so no
    // case sees a counter left by another.
    const uint32_t one_by_one = table + 100;
    for (uint32_t id : {table, one_by_one}) {
      if (c.counter) {
        Bytes v(8);
        store_be<uint64_t>(v.data(), *c.counter);
        ASSERT_TRUE(txn.put(row_id_counter_key(id), v));
      }
    }
    auto first = TableStorage::reserve_row_ids(txn, table, c.count);
    ASSERT_TRUE(first);
    for (uint64_t i = 0; i < c.count; ++i) {
      // The i-th id comes from row_id_at, since a plain `first + i` would wrap past the maximum in
      // the saturating cases.
      EXPECT_EQ(TableStorage::row_id_at(*first, i), *TableStorage::next_row_id(txn, one_by_one))
          << table << " " << i;
    }
    EXPECT_EQ(*txn.get(row_id_counter_key(table)), *txn.get(row_id_counter_key(one_by_one)))
        << table;
  }
}

// Column `id` is marked as primary key but not as not-null, and a null in it is refused all the
// same. The refused inserts use row id 1 and leave it free, as the valid insert with that id then
// shows.
TEST_F(TableStorageTest, insert_checks_the_row_and_refuses_a_taken_row_id) {
  TableStorage t(txn,
                 keep(make_table(1, {column("id", false, true), column("a", true), column("b")})));
  auto short_row = t.insert(1, std::vector<SqlValue>{SqlValue::integer(1), SqlValue::integer(2)});
  ASSERT_FALSE(short_row);
  EXPECT_EQ(short_row.error().message(), "type mismatch: expected 3 columns, got 2 columns");
  auto pk_null =
      t.insert(1, std::vector<SqlValue>{SqlValue::null(), SqlValue::integer(1), SqlValue::null()});
  ASSERT_FALSE(pk_null);
  EXPECT_EQ(pk_null.error().message(), "null constraint violation: column=id");
  auto nn_null =
      t.insert(1, std::vector<SqlValue>{SqlValue::integer(1), SqlValue::null(), SqlValue::null()});
  EXPECT_EQ(nn_null.error().message(), "null constraint violation: column=a");

  ASSERT_TRUE(t.insert(
      1, std::vector<SqlValue>{SqlValue::integer(1), SqlValue::integer(2), SqlValue::null()}));
  auto again = t.insert(
      1, std::vector<SqlValue>{SqlValue::integer(9), SqlValue::integer(9), SqlValue::integer(9)});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "primary key violation: table_id=1, row_id=1");
  auto rows = TableStorage::read_all_rows(txn, t.table());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The stored value is still 1, so the refused second insert did not overwrite the row with its
  // 9s.
  EXPECT_EQ((*rows)[0].second[0].get<VK::Integer>(), 1);
}

TEST_F(TableStorageTest, oversized_row_is_refused_and_later_scans_still_work) {
  TableStorage t(txn, keep(make_table(1, {column("s")})));
  ASSERT_TRUE(t.insert(1, std::vector<SqlValue>{SqlValue::text("ok")}));
  // 17 * 1024 * 1024 is the 17825792 named in the message. The refusal must come before anything
  // is written: a row stored at this size could not be read back, and would break later scans of
  // the table.
  auto big = t.insert(2, std::vector<SqlValue>{SqlValue::text(std::string(17 * 1024 * 1024, 'x'))});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "corrupted data: text length exceeds limit: 17825792");
  EXPECT_FALSE(*txn.get(encode_row_key(1, 2)));
  auto rows = TableStorage::read_all_rows(txn, t.table());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(TableStorageTest, scans_are_inclusive_and_stay_inside_the_table) {
  TableStorage t1(txn, keep(make_table(1, {column("a")})));
  TableStorage t2(txn, keep(make_table(2, {column("a")})));
  for (uint64_t id = 1; id <= 9; ++id) {
    ASSERT_TRUE(t1.insert(id, std::vector<SqlValue>{SqlValue::integer(static_cast<int32_t>(id))}));
  }
  ASSERT_TRUE(t2.insert(1, std::vector<SqlValue>{SqlValue::integer(100)}));
  EXPECT_EQ(scan_ids(t1, 5, 7), (std::vector<uint64_t>{5, 6, 7}));
  // Row id 0 is a valid lower bound even though no row has it; with no upper bound, the scan still
  // ends before table 2's row.
  EXPECT_EQ(scan_ids(t1, 0, std::nullopt).size(), 9u);
  EXPECT_EQ(scan_ids(t1, 8, std::nullopt), (std::vector<uint64_t>{8, 9}));
  // A reversed range gives an empty result, not an error.
  EXPECT_TRUE(scan_ids(t1, 7, 5).empty());
  EXPECT_EQ(scan_ids(t2, 0, std::nullopt), std::vector<uint64_t>{1});
}

// An inclusive end at the largest id cannot be turned into an exclusive one by adding 1, which
// would wrap to 0. Row 0 of table 2 is there to show that the scan does not run on into the next
// table either.
TEST_F(TableStorageTest, scan_to_the_largest_row_id_includes_it) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  TableStorage t(txn, keep(make_table(1, {column("a")})));
  TableStorage next(txn, keep(make_table(2, {column("a")})));
  ASSERT_TRUE(t.insert(max - 1, std::vector<SqlValue>{SqlValue::integer(1)}));
  ASSERT_TRUE(t.insert(max, std::vector<SqlValue>{SqlValue::integer(2)}));
  ASSERT_TRUE(next.insert(0, std::vector<SqlValue>{SqlValue::integer(3)}));
  EXPECT_EQ(scan_ids(t, max - 1, max), (std::vector<uint64_t>{max - 1, max}));
  EXPECT_EQ(scan_ids(t, max, max), std::vector<uint64_t>{max});
}

// No table id follows 0xFFFFFFFF, so the end of its rows cannot be found by adding 1 to the id.
// The index entry lies in the key space after the rows, and a scan that ran too far would try to
// read it as a row.
TEST_F(TableStorageTest, last_table_id_stops_before_index_entries) {
  TableStorage t(txn, keep(make_table(0xFFFFFFFF, {column("a")})));
  ASSERT_TRUE(t.insert(3, std::vector<SqlValue>{SqlValue::integer(1)}));
  IndexStorage index(txn, make_index(1, {0}, false), 0xFFFFFFFF);
  ASSERT_TRUE(index.insert(std::vector<SqlValue>{SqlValue::integer(1)}, 3));
  EXPECT_EQ(scan_ids(t, 0, std::nullopt), std::vector<uint64_t>{3});
  EXPECT_EQ(scan_ids(t, 0, std::numeric_limits<uint64_t>::max()), std::vector<uint64_t>{3});
}

TEST_F(TableStorageTest, damaged_row_bytes_fail_the_scan_but_not_later_rows) {
  TableStorage t(txn, keep(make_table(1, {column("a")})));
  ASSERT_TRUE(t.insert(2, std::vector<SqlValue>{SqlValue::integer(2)}));
  // Written straight through the transaction, since insert would only store a well-formed row. Row
  // 1 sorts before the good row 2, so the scan meets the damage first.
  ASSERT_TRUE(txn.put(encode_row_key(1, 1), Bytes{0x05}));
  auto scan = t.scan_rows(0, std::nullopt);
  ASSERT_TRUE(scan);
  auto first = scan->next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "corrupted data: missing column count");
  // The scan has already moved past the damaged key, so the next call returns row 2. In contrast,
  // read_all_rows gives up at the first error and returns no rows, with "storage error: " put
  // before the message.
  auto second = scan->next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->first, 2u);
  auto all = TableStorage::read_all_rows(txn, t.table());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "storage error: corrupted data: missing column count");
}

// Adds one two-column table, with id 1, on the inherited transaction. The base fixture's members
// are built first, so `txn` and `keep` are ready when `table` is initialised.
class IndexStorageTest : public TableStorageTest {
 protected:
  TableStorage table{txn, keep(make_table(1, {column("a"), column("b")}))};

  // Writes the row, then its entry in `index`.
  StorageResult<void> add(IndexStorage& index, uint64_t id, std::vector<SqlValue> row) {
    // A refused index entry does not undo the row: the row stays in the transaction without an
    // entry. Tests therefore take a new row id after a refusal, as reusing the old one would fail
    // on the primary key instead.
    MORVEL_TRY_VOID(table.insert(id, row));
    return index.insert(row, id);
  }
};

TEST_F(IndexStorageTest, unique_index_refuses_equal_values_but_not_own_entry) {
  IndexStorage unique(txn, make_index(7, {0}, true), 1);
  ASSERT_TRUE(add(unique, 1, {SqlValue::integer(5), SqlValue::null()}));
  auto dup = add(unique, 2, {SqlValue::integer(5), SqlValue::null()});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "unique constraint violation: index_id=7");
  // The refused insert left no entry for row 2, although row 2 itself had been written before the
  // check.
  EXPECT_FALSE(*txn.get(*encode_index_key(7, SqlValue::integer(5), 2)));
  // Writing the same row's entry again is accepted.
  EXPECT_TRUE(unique.insert(std::vector<SqlValue>{SqlValue::integer(5), SqlValue::null()}, 1));
  auto entry = txn.get(*encode_index_key(7, SqlValue::integer(5), 1));
  ASSERT_TRUE(entry && *entry);
  // An entry's value is empty: the indexed value and the row id are both in the key.
  EXPECT_TRUE((*entry)->empty());
}

// Uniqueness applies to the columns together. The second (1, "a") is refused, while (1, "ab") is
// accepted although it shares the first column and begins with the same text.
TEST_F(IndexStorageTest, unique_composite_index_and_text_prefixes) {
  IndexStorage unique(txn, make_index(8, {0, 1}, true), 1);
  ASSERT_TRUE(add(unique, 1, {SqlValue::integer(1), SqlValue::text("a")}));
  EXPECT_FALSE(add(unique, 2, {SqlValue::integer(1), SqlValue::text("a")}));
  EXPECT_TRUE(add(unique, 3, {SqlValue::integer(1), SqlValue::text("ab")}));
}

TEST_F(IndexStorageTest, text_holding_nul_does_not_collide_with_its_prefix) {
  IndexStorage unique(txn, make_index(9, {1}, true), 1);
  // The explicit length 3 keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "a".
  ASSERT_TRUE(add(unique, 1, {SqlValue::null(), SqlValue::text(std::string("a\0b", 3))}));
  // "a" encodes as a prefix of "a\0b"; it is a different value and must be accepted.
  ASSERT_TRUE(add(unique, 2, {SqlValue::null(), SqlValue::text("a")}));
  EXPECT_EQ(*unique.find_equal(std::vector<SqlValue>{SqlValue::text("a")}),
            std::vector<uint64_t>{2});
  EXPECT_EQ(*unique.find_equal(std::vector<SqlValue>{SqlValue::text(std::string("a\0b", 3))}),
            std::vector<uint64_t>{1});
  EXPECT_FALSE(add(unique, 3, {SqlValue::null(), SqlValue::text("a")}));
}

TEST_F(IndexStorageTest, text_and_the_same_text_with_a_trailing_nul_are_both_accepted) {
  // The key of 'a' lies under the probe of 'a\0' and is shorter than it: another value, not a
  // damaged key. Both insertion orders, and lookups of each.
  const SqlValue a = SqlValue::text("a"), a0 = SqlValue::text(std::string("a\0", 2));
  for (uint32_t order = 0; order < 2; ++order) {
    IndexStorage unique(txn, make_index(20 + order, {0}, true), 1);
    const SqlValue& first = order == 0 ? a : a0;
    const SqlValue& second = order == 0 ? a0 : a;
    // Both rounds write to the same table, so the row ids are kept apart: 101 to 103 in the first
    // and 201 to 203 in the second. Each round also has its own index, 20 or 21.
    const uint64_t base = 100 * (order + 1);
    ASSERT_TRUE(add(unique, base + 1, {first, SqlValue::null()})) << order;
    ASSERT_TRUE(add(unique, base + 2, {second, SqlValue::null()})) << order;
    auto found_first = unique.find_equal(std::vector<SqlValue>{first});
    auto found_second = unique.find_equal(std::vector<SqlValue>{second});
    ASSERT_TRUE(found_first && found_second) << order;
    EXPECT_EQ(*found_first, std::vector<uint64_t>{base + 1});
    EXPECT_EQ(*found_second, std::vector<uint64_t>{base + 2});
    EXPECT_FALSE(add(unique, base + 3, {second, SqlValue::null()})) << order;
  }
}

TEST_F(IndexStorageTest, colliding_encodings_of_different_values_are_told_apart) {
  // ("a\0\x06\0\0\0\x08\x11", X'ff') and ("a", X'11 00 06 00 00 00 01 ff') produce the
  // same entry bytes; only the stored rows tell them apart.
  IndexStorage unique(txn, make_index(10, {0, 1}, true), 1);
  const std::string t1("a\0\x06\0\0\0\x08\x11", 8);
  ASSERT_TRUE(add(unique, 1, {SqlValue::text(t1), SqlValue::blob(test::hex("ff"))}));
  std::vector<SqlValue> other = {SqlValue::text("a"), SqlValue::blob(test::hex("1100060000"
                                                                               "0001ff"))};
  // Confirms that the two value pairs really collide. If the encoding changed so that they no
  // longer did, the checks below would pass without testing anything.
  ASSERT_EQ(to_hex(*encode_composite_index_key_prefix(10, other)),
            to_hex(*encode_composite_index_key_prefix(
                10, std::vector<SqlValue>{SqlValue::text(t1), SqlValue::blob(test::hex("ff"))})));
  EXPECT_TRUE(add(unique, 2, other));
  // The lookup returns row 2 alone, although row 1's entry matches the same bytes.
  EXPECT_EQ(*unique.find_equal(other), std::vector<uint64_t>{2});
}

TEST_F(IndexStorageTest, non_unique_entries_order_by_row_id_and_bad_values_write_nothing) {
  IndexStorage plain(txn, make_index(11, {0}, false), 1);
  // Inserted as 3, 1, 2 but found as 1, 2, 3: entries with equal values are ordered by the row id
  // in their keys.
  for (uint64_t id : {3, 1, 2})
    ASSERT_TRUE(add(plain, id, {SqlValue::integer(4), SqlValue::null()}));
  EXPECT_EQ(*plain.find_equal(std::vector<SqlValue>{SqlValue::integer(4)}),
            (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(plain.find_equal(std::vector<SqlValue>{SqlValue::integer(5)})->empty());

  // Goes to the index directly, without a row 9 in the table, so the refusal can come only from
  // the decimal value.
  auto dec = plain.insert(std::vector<SqlValue>{SqlValue::decimal(1, 2), SqlValue::null()}, 9);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().message(), "type mismatch: expected indexable scalar type, got Decimal");
  // Counts the raw keys under the index prefix, which would also reveal a partial or misplaced
  // entry that find_equal might pass over.
  auto scan = txn.scan_prefix(index_key_prefix(11));
  ASSERT_TRUE(scan);
  size_t entries = 0;
  while (scan->next()) ++entries;
  EXPECT_EQ(entries, 3u);
}

TEST(IndexKeyValues, positions_must_lie_inside_the_row) {
  const std::vector<SqlValue> row = {SqlValue::integer(1), SqlValue::text("x")};
  // Values come out in the order of the positions, not of the row: {1, 0} puts the text first.
  auto picked = index_key_values(std::vector<uint64_t>{1, 0}, row);
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)[0].get<VK::Text>(), "x");
  auto beyond = index_key_values(std::vector<uint64_t>{2}, row);
  ASSERT_FALSE(beyond);
  // Position 2 needs a row of at least 3 columns, so the message gives the position plus one.
  EXPECT_EQ(beyond.error().message(),
            "type mismatch: expected row with >= 3 columns, got 2 columns");
  // No positions on an empty row is an error, not an empty key.
  auto empty = index_key_values(std::vector<uint64_t>{}, std::vector<SqlValue>{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "type mismatch: expected row with >= 1 columns, got 0 columns");
}

TEST(TableStorageTxn, closed_and_read_only_transactions_map_to_storage_errors) {
  KvStore store = KvStore::in_memory();
  KvTransaction ro = store.begin(TxnMode::ReadOnly);
  // Handing out an id also stores the counter, so a read-only transaction refuses the call.
  auto refused = TableStorage::next_row_id(ro, 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StorageError::ReadOnly>());
  KvTransaction rw = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(rw.commit());
  auto closed = TableStorage::next_row_id(rw, 1);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is<StorageError::TransactionClosed>());
}

TEST(TableStorageTxn, committed_rows_are_seen_by_later_transactions) {
  KvStore store = KvStore::in_memory();
  const TableMetadata meta = make_table(3, {column("a")});
  {
    KvTransaction w = store.begin(TxnMode::ReadWrite);
    TableStorage t(w, meta);
    for (int i = 0; i < 3; ++i) {
      const uint64_t id = *TableStorage::next_row_id(w, 3);
      ASSERT_TRUE(t.insert(id, std::vector<SqlValue>{SqlValue::integer(i)}));
    }
    ASSERT_TRUE(w.commit());
  }
  KvTransaction r = store.begin(TxnMode::ReadOnly);
  auto rows = TableStorage::read_all_rows(r, meta);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].first, 3u);
  // Ids start at 1 and values at 0, so the third row has id 3 and value 2.
  EXPECT_EQ((*rows)[2].second[0].get<VK::Integer>(), 2);
}

}  // namespace
}  // namespace morvel::sql

namespace morvel::sql {
namespace {

// Threads insert into one table, each row in a transaction of its own, retrying when the shared
// row-id counter conflicts. Every committed row survives under a distinct id from 1 upwards.
TEST(TableStorageTxn, concurrent_inserts_lose_nothing_and_ids_stay_distinct) {
  KvStore store = KvStore::in_memory();
  const TableMetadata meta = make_table(6, {column("writer"), column("n")});
  constexpr int kThreads = 4;
  constexpr int kRows = 50;
  std::atomic<int> conflicts{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    // `w` is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, w] {
      for (int n = 0; n < kRows; ++n) {
        while (true) {
          // Each attempt needs a new transaction and a new id. The counter update of a failed
          // attempt is dropped with its transaction, so retries leave no gaps in the ids.
          KvTransaction txn = store.begin(TxnMode::ReadWrite);
          auto id = TableStorage::next_row_id(txn, 6);
          ASSERT_TRUE(id);
          TableStorage t(txn, meta);
          auto inserted =
              t.insert(*id, std::vector<SqlValue>{SqlValue::integer(w), SqlValue::integer(n)});
          if (!inserted) {
            // The in-memory store's reads see the newest committed data, so a counter read
            // before another commit can meet that commit's row: the transaction is doomed to
            // conflict and fails early with the row's key taken.
            ASSERT_TRUE(inserted.error().is<StorageError::PrimaryKeyViolation>())
                << inserted.error().message();
            ++conflicts;
            continue;
          }
          auto committed = txn.commit();
          if (committed) break;
          // A commit reports the key-value layer's own error, converted here to a StorageError so
          // that its kind can be checked. Anything but a conflict ends this thread, and its
          // missing rows then fail the count below.
          const StorageError mapped(std::move(committed).error());
          ASSERT_TRUE(mapped.is<StorageError::TransactionConflict>()) << mapped.message();
          ++conflicts;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  KvTransaction r = store.begin(TxnMode::ReadOnly);
  auto rows = TableStorage::read_all_rows(r, meta);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), static_cast<size_t>(kThreads * kRows));
  std::vector<int> per_writer(kThreads, 0);
  for (size_t i = 0; i < rows->size(); ++i) {
    // Row i having id i + 1 proves more than distinct ids: the 4 * 50 = 200 rows fill 1 to 200
    // without a gap.
    EXPECT_EQ((*rows)[i].first, i + 1);
    ++per_writer[(*rows)[i].second[0].get<VK::Integer>()];
  }
  // Checked per writer, so that one thread's lost rows cannot be hidden by another's extra ones in
  // the total.
  for (int count : per_writer) EXPECT_EQ(count, kRows);
}

}  // namespace
}  // namespace morvel::sql
