#include "sql/storage/range_changes.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "common/endian.h"
#include "core/kv/row_key.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/table_storage.h"
#include "sql/values/relational_keys.h"

namespace morvel::sql {
namespace {

using Entries = std::map<Bytes, std::optional<Bytes>, BytesLess>;

Entries scan_range_view(KvTransaction& txn) {
  Entries out;
  auto scan = txn.scan_range(Bytes{0x01}, Bytes{0x03});
  EXPECT_TRUE(scan);
  while (auto pair = scan->next()) out.emplace(std::move(pair->first), std::move(pair->second));
  return out;
}

TableMetadata table_of(uint32_t id) {
  TableMetadata t;
  t.table_id = id;
  t.name = "t";
  ColumnMetadata a;
  a.name = "a";
  a.data_type = ResolvedType::integer();
  ColumnMetadata b = a;
  b.name = "b";
  t.columns = {a, b};
  return t;
}

// The record `tracked` writes into `txn` equals the full comparison of the range `before` and
// now: none when nothing changed, else the same changes and identity. The record written
// straight into its value (write_range_changes, next epoch) stores the same bytes, and so does
// one that frees its notes as it goes (the epoch after).
void expect_record_of_full_comparison(const SqlDataSnapshot& tracked, KvTransaction& txn,
                                      const Entries& before, int round) {
  const Entries after = scan_range_view(txn);
  auto full = range_changes_of(tracked, before, after);
  ASSERT_TRUE(full);
  auto record = record_range_changes(tracked, txn);
  ASSERT_TRUE(record) << record.error().message();
  auto written = write_range_changes(tracked, txn);
  ASSERT_TRUE(written) << written.error().message();
  SqlDataSnapshot used_up = tracked;
  auto drained = write_range_changes(std::move(used_up), txn);
  ASSERT_TRUE(drained) << drained.error().message();
  EXPECT_TRUE(used_up.touched().empty());  // NOLINT(bugprone-use-after-move)
  if (full->empty()) {
    EXPECT_FALSE(record->has_value()) << round;
    EXPECT_FALSE(written->has_value()) << round;
    EXPECT_FALSE(drained->has_value()) << round;
  } else {
    ASSERT_TRUE(drained->has_value()) << round;
    ASSERT_TRUE(record->has_value()) << round;
    EXPECT_EQ(encode_change_list((*record)->changes), encode_change_list(*full)) << round;
    EXPECT_EQ((*record)->identity, change_list_identity(*full)) << round;
    RangeChangeRecord next = **record;
    next.previous_epoch = next.epoch++;
    ASSERT_TRUE(written->has_value()) << round;
    EXPECT_EQ(**written, range_change_record_key(next)) << round;
    auto stored = txn.get(**written);
    ASSERT_TRUE(stored && *stored) << round;
    EXPECT_EQ(**stored, encode_range_change_value(next)) << round;
    RangeChangeRecord after = next;
    after.previous_epoch = after.epoch++;
    EXPECT_EQ(**drained, range_change_record_key(after)) << round;
    auto stored_again = txn.get(**drained);
    ASSERT_TRUE(stored_again && *stored_again) << round;
    EXPECT_EQ(**stored_again, encode_range_change_value(after)) << round;
    EXPECT_EQ(*txn.get(range_change_epoch_key(after.scope)), std::optional<Bytes>([&] {
      Bytes epoch;
      append_be<uint64_t>(epoch, after.epoch);
      return epoch;
    }()))
        << round;
  }
}

TEST(RangeChanges, insert_with_one_index_then_epochs) {
  KvStore store = KvStore::in_memory();
  KvStore twin_store = KvStore::in_memory();
  const TableMetadata table = table_of(3);
  IndexMetadata index = IndexMetadata::make(9, "i", "t", {"b"});
  index.column_indices = {1};
  for (uint64_t round = 1; round <= 2; ++round) {
    const std::vector<SqlValue> values = {SqlValue::integer(1), SqlValue::integer(int32_t(round))};
    // A row and its index entry, tracked.
    auto insert = [&](KvTransaction& txn, SqlDataSnapshot& snapshot) {
      TableStorage rows(txn, table);
      IndexStorage entries(txn, index, 3);
      rows.track_changes(&snapshot);
      entries.track_changes(&snapshot);
      ASSERT_TRUE(rows.insert(round, values));
      ASSERT_TRUE(entries.insert(values, round));
    };
    KvTransaction txn = store.begin(TxnMode::ReadWrite);
    SqlDataSnapshot snapshot(to_bytes("local-default"), 1, {{9, 3}});
    ASSERT_NO_FATAL_FAILURE(insert(txn, snapshot));
    // The same writes in a second store, whose record is written straight into its value: the
    // same stored bytes, also for the first record of the scope (no previous epoch).
    KvTransaction twin = twin_store.begin(TxnMode::ReadWrite);
    SqlDataSnapshot twin_snapshot(to_bytes("local-default"), 1, {{9, 3}});
    ASSERT_NO_FATAL_FAILURE(insert(twin, twin_snapshot));
    auto written = write_range_changes(twin_snapshot, twin);
    ASSERT_TRUE(written && *written) << (written ? "none" : written.error().message());

    auto record = record_range_changes(std::move(snapshot), txn);
    ASSERT_TRUE(record) << record.error().message();
    ASSERT_TRUE(record->has_value());
    const RangeChangeRecord& r = **record;
    EXPECT_EQ(**written, range_change_record_key(r));
    EXPECT_EQ(**twin.get(**written), encode_range_change_value(r));
    ASSERT_TRUE(twin.commit());
    EXPECT_EQ(r.epoch, round);
    EXPECT_EQ(r.previous_epoch, round == 1 ? std::nullopt : std::optional<uint64_t>(1));
    ASSERT_EQ(r.changes.size(), 2u);
    EXPECT_EQ(r.changes[0].kind, uint32_t(ChangeKind::RowPut));
    EXPECT_EQ(r.changes[0].first, RowKey::encode(3, round));
    EXPECT_EQ(r.changes[1].kind, uint32_t(ChangeKind::IndexPut));
    EXPECT_EQ(r.changes[1].index_number, 9u);
    EXPECT_EQ(r.changes[1].second, r.changes[0].first);
    EXPECT_EQ(r.identity.size(), 64u);
    ASSERT_TRUE(txn.commit());
  }
}

TEST(RangeChanges, change_and_change_back_writes_nothing_and_damaged_epochs_fail) {
  KvStore store = KvStore::in_memory();
  const Bytes row = RowKey::encode(1, 5);
  {
    KvTransaction setup = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(setup.put(row, to_bytes("old")));
    ASSERT_TRUE(setup.commit());
  }
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  SqlDataSnapshot snapshot;
  ASSERT_TRUE(snapshot.note_write(txn, row));
  ASSERT_TRUE(txn.put(row, to_bytes("new")));
  ASSERT_TRUE(snapshot.note_write(txn, row));
  ASSERT_TRUE(txn.put(row, to_bytes("old")));
  const Bytes fresh = RowKey::encode(1, 6);
  ASSERT_TRUE(snapshot.note_write(txn, fresh));
  ASSERT_TRUE(txn.put(fresh, to_bytes("x")));
  ASSERT_TRUE(snapshot.note_write(txn, fresh));
  ASSERT_TRUE(txn.delete_key(fresh));
  auto none = record_range_changes(snapshot, txn);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto none_written = write_range_changes(snapshot, txn);
  ASSERT_TRUE(none_written);
  EXPECT_FALSE(none_written->has_value());
  EXPECT_FALSE(*txn.get(range_change_epoch_key(to_bytes("local-default"))));

  ASSERT_TRUE(txn.put(range_change_epoch_key(to_bytes("local-default")), Bytes(7)));
  SqlDataSnapshot changed;
  ASSERT_TRUE(changed.note_write(txn, row));
  ASSERT_TRUE(txn.delete_key(row));
  auto bad_epoch = record_range_changes(changed, txn);
  ASSERT_FALSE(bad_epoch);
  EXPECT_EQ(bad_epoch.error().message(), "invalid format: invalid range-change epoch state");
  EXPECT_EQ(write_range_changes(changed, txn).error().message(),
            "invalid format: invalid range-change epoch state");

  SqlDataSnapshot short_key;
  ASSERT_TRUE(short_key.note_write(txn, Bytes{0x01, 0}));
  ASSERT_TRUE(txn.put(Bytes{0x01, 0}, to_bytes("x")));
  for (const std::string& message : {record_range_changes(short_key, txn).error().message(),
                                     write_range_changes(short_key, txn).error().message()}) {
    EXPECT_EQ(message,
              "invalid format: invalid SQL row key in journal: invalid canonical primary row-key "
              "encoding");
  }
}

// The record built from the written keys equals the one from comparing full copies of the row
// and index key spaces, on random workloads over a populated store. Every third round writes
// hundreds of keys, so runs of close keys are read by range walks.
TEST(RangeChanges, written_keys_give_the_full_comparison_record) {
  std::mt19937 rng(21);
  KvStore store = KvStore::in_memory();
  auto row_key = [](uint64_t id) { return RowKey::encode(2, id); };
  auto index_key = [](uint32_t index, uint64_t value, uint64_t id) {
    Bytes k{0x02};
    append_be<uint32_t>(k, index);
    append_be<uint64_t>(k, value);
    append_be<uint64_t>(k, id);
    return k;
  };
  {
    KvTransaction setup = store.begin(TxnMode::ReadWrite);
    for (uint64_t id = 1; id <= 300; ++id) {
      ASSERT_TRUE(setup.put(row_key(id), to_bytes("r" + std::to_string(id))));
      ASSERT_TRUE(setup.put(index_key(4, id % 17, id), {}));
    }
    ASSERT_TRUE(setup.commit());
  }
  for (int round = 0; round < 60; ++round) {
    KvTransaction txn = store.begin(TxnMode::ReadWrite);
    const Entries before = scan_range_view(txn);
    SqlDataSnapshot tracked(to_bytes("local-default"), 1, {{4, 2}});
    auto write = [&](Bytes key, std::optional<Bytes> value) {
      ASSERT_TRUE(tracked.note_write(txn, key));
      if (value) {
        ASSERT_TRUE(txn.put(std::move(key), std::move(*value)));
      } else {
        ASSERT_TRUE(txn.delete_key(std::move(key)));
      }
    };
    const bool bulk = round % 3 == 2;
    const int ops = bulk ? 150 + int(rng() % 200) : int(rng() % 12);
    std::vector<std::pair<uint64_t, unsigned>> drawn;
    for (int i = 0; i < ops; ++i) drawn.emplace_back(1 + rng() % 400, unsigned(rng() % 6));
    for (const auto& [id, kind] : drawn) {
      switch (kind) {
        case 0:
          write(row_key(id), to_bytes("v" + std::to_string(rng() % 3)));
          break;
        case 1:
          write(row_key(id), std::nullopt);
          break;
        case 2:
          write(row_key(id), to_bytes("r" + std::to_string(id)));  // often its own value
          break;
        case 3:
          write(index_key(4, id % 17, id), Bytes{});
          break;
        case 4:
          write(index_key(4, id % 17, id), std::nullopt);
          break;
        default:
          write(index_key(5, id, id), Bytes{});  // an index the snapshot does not know
          break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_record_of_full_comparison(tracked, txn, before, round));
    ASSERT_TRUE(txn.commit());
  }
}

// A table's rows or an index's entries deleted whole (the in-memory range deletion TRUNCATE,
// DROP and DELETE without WHERE take, noted as a deleted group) among writes noted before and
// after it: every row key of the group goes into the record from the store's snapshot, and the
// record is still the full comparison. Rows of random sizes, an index the snapshot does not know
// (its group passed over), some rounds with a row key or an index key of the wrong length, which
// every path refuses alike.
TEST(RangeChanges, deleted_groups_among_writes_give_the_full_comparison_record) {
  std::mt19937 rng(43);
  std::set<std::string> refusals;
  for (int round = 0; round < 40; ++round) {
    KvStore store = KvStore::in_memory();
    const bool damaged = round % 4 == 3;
    {
      KvTransaction setup = store.begin(TxnMode::ReadWrite);
      const uint64_t rows = rng() % 400;
      for (uint64_t id = 1; id <= rows; ++id) {
        ASSERT_TRUE(setup.put(RowKey::encode(2, id), Bytes(rng() % 90, uint8_t(id))));
        Bytes entry = index_key_prefix(4);
        append_be<uint64_t>(entry, id % 13);
        append_be<uint64_t>(entry, id);
        ASSERT_TRUE(setup.put(entry, {}));
        Bytes unknown = index_key_prefix(6);
        append_be<uint64_t>(unknown, id);
        ASSERT_TRUE(setup.put(unknown, {}));
      }
      ASSERT_TRUE(setup.put(RowKey::encode(3, 1), to_bytes("other table")));
      if (damaged && round % 8 == 3) {
        Bytes long_key = RowKey::encode(2, 7);
        long_key.push_back(0);
        ASSERT_TRUE(setup.put(long_key, to_bytes("14-byte row key")));
      } else if (damaged) {
        Bytes short_entry = index_key_prefix(4);
        append_be<uint32_t>(short_entry, 7);
        short_entry.resize(12);
        ASSERT_TRUE(setup.put(short_entry, {}));
      }
      ASSERT_TRUE(setup.commit());
    }
    KvTransaction txn = store.begin(TxnMode::ReadWrite);
    const Entries before = scan_range_view(txn);
    SqlDataSnapshot tracked(to_bytes("local-default"), 1, {{4, 2}});
    auto write = [&](uint64_t id) {
      const Bytes key = RowKey::encode(rng() % 4 == 0 ? 3 : 2, id);
      ASSERT_TRUE(tracked.note_write(txn, key));
      if (rng() % 3 == 0) {
        ASSERT_TRUE(txn.delete_key(key));
      } else {
        ASSERT_TRUE(txn.put(key, Bytes(rng() % 60, uint8_t(round))));
      }
    };
    for (int i = int(rng() % 20); i > 0; --i) write(1 + rng() % 500);
    for (const Bytes& group : {row_key_prefix(2), index_key_prefix(4), index_key_prefix(6)}) {
      if (rng() % 4 == 0) continue;
      ASSERT_TRUE(txn.delete_range(group, prefix_successor(group)));
      ASSERT_TRUE(tracked.note_deleted_group(group));
    }
    for (int i = int(rng() % 20); i > 0; --i) write(1 + rng() % 500);
    if (!damaged) {
      ASSERT_NO_FATAL_FAILURE(expect_record_of_full_comparison(tracked, txn, before, round));
      continue;
    }
    auto full = range_changes_of(tracked, before, scan_range_view(txn));
    auto record = record_range_changes(tracked, txn);
    auto written = write_range_changes(tracked, txn);
    if (full) continue;  // the damaged key was written back as it was: nothing to refuse
    ASSERT_FALSE(record);
    ASSERT_FALSE(written);
    EXPECT_EQ(record.error().message(), full.error().message());
    EXPECT_EQ(written.error().message(), full.error().message());
    refusals.insert(full.error().message());
  }
  EXPECT_EQ(refusals.size(), 2u);  // both kinds of damage were refused
}

// The row and index writers skip the journal's own read where their check has just read the key
// absent; their record must still be the full comparison of the range before and after.
TEST(RangeChanges, tracked_row_and_index_writes_give_the_full_comparison_record) {
  std::mt19937 rng(7);
  KvStore store = KvStore::in_memory();
  const TableMetadata table = table_of(2);
  IndexMetadata unique = IndexMetadata::make(4, "u", "t", {"a"});
  unique.column_indices = {0};
  unique.unique = true;
  IndexMetadata plain = IndexMetadata::make(5, "p", "t", {"b"});
  plain.column_indices = {1};
  for (int round = 0; round < 80; ++round) {
    KvTransaction txn = store.begin(TxnMode::ReadWrite);
    const Entries before = scan_range_view(txn);
    SqlDataSnapshot tracked(to_bytes("local-default"), 1, {{4, 2}, {5, 2}});
    TableStorage rows(txn, table);
    IndexStorage u(txn, unique, 2), p(txn, plain, 2);
    rows.track_changes(&tracked);
    u.track_changes(&tracked);
    p.track_changes(&tracked);
    const int ops = 1 + int(rng() % 10);
    for (int i = 0; i < ops; ++i) {
      const uint64_t id = 1 + rng() % 60;
      const std::vector<SqlValue> values = {SqlValue::integer(int32_t(id)),
                                            SqlValue::integer(int32_t(rng() % 5))};
      switch (rng() % 3) {
        case 0:  // a new row (refused when the id is taken)
          if (rows.insert(id, values)) {
            ASSERT_TRUE(u.insert(values, id));
            ASSERT_TRUE(p.insert(values, id));
          }
          break;
        case 1:  // an entry written again over itself
          ASSERT_TRUE(u.insert(values, id));
          ASSERT_TRUE(p.insert(values, id));
          break;
        default:
          ASSERT_TRUE(u.remove(values, id));
          ASSERT_TRUE(p.remove(values, id));
          break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_record_of_full_comparison(tracked, txn, before, round));
    ASSERT_TRUE(txn.commit());
  }
}

}  // namespace
}  // namespace morvel::sql
