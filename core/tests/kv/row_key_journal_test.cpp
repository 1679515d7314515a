#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <thread>

#include "common/endian.h"
#include "core/kv/change_journal.h"
#include "core/kv/memory_kv.h"
#include "core/kv/row_key.h"
#include "core/tests/kv/allocation_hooks.h"
#include "core/tests/kv/kv_test_util.h"

namespace morvel {
namespace {

using namespace kvtest;

TEST(RowKey, golden_bytes_and_order) {
  EXPECT_EQ(to_hex(RowKey::encode(1, 2)), "01000000010000000000000002");
  RowKey::Buffer buffer;
  buffer.fill(0xAA);
  RowKey::encode_into(0xDEADBEEF, 0x0102030405060708ull, buffer);
  EXPECT_EQ(to_hex(ByteView(buffer)), "01deadbeef0102030405060708");
  EXPECT_LT(compare_bytes(RowKey::encode(1, 255), RowKey::encode(1, 256)), 0);
  EXPECT_LT(compare_bytes(RowKey::encode(1, UINT64_MAX), RowKey::encode(2, 0)), 0);
  auto k = decode_row_key(RowKey::encode(7, 9));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->table_id, 7u);
  EXPECT_EQ(k->row_id, 9u);
}

TEST(RowKey, range_errors) {
  struct Case {
    Bytes start, end;
    std::string text;
  };
  const Case cases[] = {
      {RowKey::encode(1, 1), RowKey::encode(1, 2), "ok"},
      {hex("01000000010000000000000002ff"), RowKey::encode(1, 3),
       "invalid canonical primary row-key encoding"},
      {hex("010000000100"), RowKey::encode(1, 3), "invalid canonical primary row-key encoding"},
      {RowKey::encode(1, 2), RowKey::encode(1, 2),
       "row-key range bounds are not a non-empty half-open interval"},
      {RowKey::encode(1, 3), RowKey::encode(1, 2),
       "row-key range bounds are not a non-empty half-open interval"},
      {RowKey::encode(1, 1), RowKey::encode(2, 2),
       "row-key range bounds refer to different tables"},
  };
  for (const auto& c : cases) {
    auto r = check_row_key_range(c.start, c.end);
    EXPECT_EQ(r ? "ok" : message(r.error()), c.text);
  }
}

TEST(KeyList, golden_bytes) {
  EXPECT_EQ(to_hex(*encode_key_list({})), "00000000");
  EXPECT_EQ(to_hex(*encode_key_list({b("ab"), b("")})),
            "02000000"
            "02000000"
            "6162"
            "00000000");
}

TEST(ChangeJournal, record_key_and_value_layout) {
  RangeChangeRecord r;
  r.scope = b("s");
  r.origin = 2;
  r.epoch = 3;
  r.previous_epoch = 2;
  r.changes = {{0, 99, b("k"), b("v")}, {2, 5, b("ix"), b("rk")}};
  r.identity = change_list_identity(r.changes);
  // SHA-256 of changes_hex below (computed apart, by Python's hashlib); hashing twice on one
  // thread reuses its digest context.
  EXPECT_EQ(r.identity, "e98b3d763da0cb664e58a6ce88527938a0b65830fe9e67831e490e124f2b3ea4");
  EXPECT_EQ(change_list_identity(r.changes), r.identity);
  EXPECT_EQ(to_hex(range_change_record_key(r)), "00" + to_hex(as_bytes("morvel/range-change/")) +
                                                    "73"
                                                    "00"
                                                    "0000000000000002" +
                                                    "0000000000000003"
                                                    "00" +
                                                    to_hex(as_bytes(r.identity)));
  const std::string changes_hex =
      "0200000000000000"  // count
      "00000000"
      "0100000000000000"
      "6b"
      "0100000000000000"
      "76"  // row put: no index number
      "02000000"
      "05000000"
      "0200000000000000"
      "6978"
      "0200000000000000"
      "726b";
  EXPECT_EQ(to_hex(encode_change_list(r.changes)), changes_hex);
  EXPECT_EQ(to_hex(encode_range_change_value(r)),
            "0100000000000000"
            "73"
            "0200000000000000"
            "0300000000000000"
            "01"
            "0200000000000000"
            "4000000000000000" +
                to_hex(as_bytes(r.identity)) + changes_hex);
  // A scope's first record has no previous epoch: one byte 0 in its place.
  r.previous_epoch.reset();
  EXPECT_EQ(to_hex(encode_range_change_value(r)),
            "0100000000000000"
            "73"
            "0200000000000000"
            "0300000000000000"
            "00"
            "4000000000000000" +
                to_hex(as_bytes(r.identity)) + changes_hex);
  // The empty change list hashes to the SHA-256 of its eight zero bytes.
  EXPECT_EQ(change_list_identity({}),
            "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
}

TEST(ChangeJournal, epochs_advance_per_scope) {
  auto store = KvStore::in_memory();
  auto txn = store.begin(TxnMode::ReadWrite);
  auto first = *append_range_changes(txn, b("s"), 7, {{1, 0, b("k"), b("")}});
  EXPECT_EQ(first.epoch, 1u);
  EXPECT_FALSE(first.previous_epoch);
  auto second = *append_range_changes(txn, b("s"), 7, {});
  EXPECT_EQ(second.epoch, 2u);
  EXPECT_EQ(second.previous_epoch, 1u);
  EXPECT_EQ(append_range_changes(txn, b("other"), 0, {})->epoch, 1u);
  // Scopes taken in turn, one of the same length.
  EXPECT_EQ(append_range_changes(txn, b("t"), 0, {})->epoch, 1u);
  EXPECT_EQ(append_range_changes(txn, b("s"), 0, {})->epoch, 3u);
  EXPECT_EQ(append_range_changes(txn, b("t"), 0, {})->epoch, 2u);
  ASSERT_TRUE(txn.commit());

  auto r = store.begin(TxnMode::ReadOnly);
  auto value = *r.get(range_change_record_key(first));
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)[8 + 1 + 8 + 8], 0);  // previous_epoch tag: scope, origin, epoch, then 0
  EXPECT_EQ(to_hex(**r.get(range_change_epoch_key(b("s")))), "0000000000000003");
}

TEST(ChangeJournal, bad_epoch_state) {
  struct Case {
    std::string stored_hex, text;
  };
  const Case cases[] = {
      {"ffffffffffffffff", "invalid format: range-change epoch overflow"},
      {"00000000000001", "invalid format: invalid range-change epoch state"},
      {"000000000000000001", "invalid format: invalid range-change epoch state"},
  };
  for (const auto& c : cases) {
    auto store = KvStore::in_memory();
    auto txn = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(txn.put(range_change_epoch_key(b("s")), hex(c.stored_hex)));
    EXPECT_EQ(err(append_range_changes(txn, b("s"), 0, {})), c.text);
    ASSERT_TRUE(txn.commit());
    auto check = store.begin(TxnMode::ReadOnly);
    auto it = *check.scan_prefix(as_bytes(kRangeChangePrefix));
    EXPECT_EQ(it.skip(10), 1u);  // only the epoch state: no record was written
  }
  EXPECT_EQ(range_change_epoch_overflow().message(), "invalid format: range-change epoch overflow");
}

// Records written one after another on one thread reuse its writer's buffers: each stores the
// bytes the one-buffer encoding gives, whatever came before it (longer and shorter records,
// other scopes, one past the kept buffer's size, a writer given up unappended, and a writer
// made while another is open, which has buffers of its own).
TEST(ChangeJournal, records_one_after_another_store_the_encoded_value) {
  std::mt19937 rng(11);
  auto random_changes = [&](size_t n, size_t width) {
    std::vector<ChangeEntry> changes(n);
    for (ChangeEntry& c : changes) {
      c.kind = rng() % 4;
      c.index_number = rng();
      c.first = Bytes(1 + rng() % 20, uint8_t(rng()));
      c.second = Bytes(rng() % width, uint8_t(rng()));
    }
    return changes;
  };
  auto store = KvStore::in_memory();
  auto txn = store.begin(TxnMode::ReadWrite);
  // The identity against a digest taken apart from the writer's, through the EVP interface.
  auto digest_of = [](ByteView bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr), 1);
    return to_hex(ByteView(md, len));
  };
  auto expect_stored = [&](const RangeChangeRecord& record) {
    auto stored = txn.get(range_change_record_key(record));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(to_hex(**stored), to_hex(encode_range_change_value(record)));
    EXPECT_EQ(record.identity, digest_of(encode_change_list(record.changes)));
  };
  const std::vector<Bytes> scopes = {b("s"), b("a-longer-scope-name"), b("")};
  for (int i = 0; i < 40; ++i) {
    const Bytes& scope = scopes[rng() % scopes.size()];
    const size_t width = i == 17 ? 100000 : (i % 3 == 0 ? 400 : 8);
    const std::vector<ChangeEntry> changes = random_changes(rng() % 6, width);
    if (i % 7 == 3) {
      RangeChangeWriter abandoned(scope, txn);
      abandoned.add(1, 0, b("k"), Bytes(rng() % 500, 'x'));
    }
    if (i % 5 == 4) {
      // Another writer open around this record's.
      RangeChangeWriter outer(b("outer"), txn);
      const std::vector<ChangeEntry> outer_changes = random_changes(3, 50);
      for (const ChangeEntry& c : outer_changes)
        outer.add(c.kind, c.index_number, c.first, c.second);
      auto inner = append_range_changes(txn, scope, 2, changes);
      ASSERT_TRUE(inner);
      expect_stored(*inner);
      auto record = outer.append(txn, 9);
      ASSERT_TRUE(record);
      record->changes = outer_changes;
      expect_stored(*record);
    } else {
      auto record = append_range_changes(txn, scope, 4, changes);
      ASSERT_TRUE(record);
      expect_stored(*record);
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A writer whose first buffer cannot be had leaves the thread's kept buffers to the next one:
// a writer after it starts with the allocations one took before the failure (none for its
// buffers). On a thread of its own, whose kept buffer a large record then leaves empty.
TEST(ChangeJournal, a_writer_that_fails_to_start_leaves_the_kept_buffers) {
  auto store = KvStore::in_memory();
  auto txn = store.begin(TxnMode::ReadWrite);
  const Bytes scope = b("s");
  std::thread([&] {
    auto small_record = [&] {
      ASSERT_TRUE(append_range_changes(txn, scope, 1, {ChangeEntry{0, 0, b("k"), b("v")}}));
    };
    auto allocations_to_start = [&] {
      const long before = kvtest::thread_allocations();
      RangeChangeWriter writer(scope, txn);
      return kvtest::thread_allocations() - before;
    };
    small_record();
    const long kept = allocations_to_start();
    ASSERT_TRUE(append_range_changes(txn, scope, 1, {ChangeEntry{0, 0, b("k"), Bytes(100000)}}));
    kvtest::fail_allocation_in(0);  // the buffer (the scope goes into the kept room)
    EXPECT_THROW(RangeChangeWriter(scope, txn), std::bad_alloc);
    kvtest::fail_allocation_in(-1);
    small_record();
    EXPECT_EQ(allocations_to_start(), kept);
  }).join();
}

// Records past the writer's first block (and one entry larger than a block) store the bytes the
// one-buffer encoding gives, for a scope's first epoch (no previous one: a shorter header) and
// the next.
TEST(ChangeJournal, large_records_store_the_encoded_value) {
  std::mt19937 rng(7);
  std::vector<ChangeEntry> changes;
  for (size_t total = 0; total < (size_t(3) << 20);) {
    ChangeEntry c;
    c.kind = rng() % 4;
    c.index_number = rng();
    c.first = Bytes(1 + rng() % 40, uint8_t(rng()));
    c.second = Bytes(changes.size() == 500 ? (size_t(3) << 19) : rng() % 300, uint8_t(rng()));
    total += c.first.size() + c.second.size() + 24;
    changes.push_back(std::move(c));
  }
  auto store = KvStore::in_memory();
  auto txn = store.begin(TxnMode::ReadWrite);
  std::vector<std::pair<Bytes, Bytes>> written;
  for (int round = 0; round < 2; ++round) {
    auto record = append_range_changes(txn, b("scope"), 3, changes);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->previous_epoch.has_value(), round == 1);
    EXPECT_EQ(record->identity, change_list_identity(changes));
    auto stored = txn.get(range_change_record_key(*record));
    ASSERT_TRUE(stored && *stored);
    written.emplace_back(range_change_record_key(*record), encode_range_change_value(*record));
    EXPECT_TRUE(**stored == written.back().second) << round;
  }
  // The records written into the write set in pieces commit whole.
  ASSERT_TRUE(txn.commit());
  auto check = store.begin(TxnMode::ReadOnly);
  for (const auto& [key, value] : written) {
    auto stored = check.get(key);
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE(**stored == value);
  }
}

// A writer given up before its record is appended, or whose record the memory limit refuses,
// leaves nothing in the transaction: no entry, and the write set's bytes as before.
TEST(ChangeJournal, a_large_record_not_appended_leaves_nothing) {
  auto store = KvStore::in_memory();
  auto txn = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(txn.put(b("k"), b("v")));
  const uint64_t pending = store.memory()->pending_bytes();
  const Bytes big(4096, 7);
  {
    RangeChangeWriter writer(b("scope"), txn);
    for (int i = 0; i < 600; ++i) writer.add(0, 0, b("row"), big);  // past the first block
    EXPECT_GT(txn.as_memory()->value_so_far().size(), size_t{2} << 20);
  }
  EXPECT_TRUE(txn.as_memory()->value_so_far().empty());
  EXPECT_EQ(store.memory()->pending_bytes(), pending);
  // The record alone passes the limit's allowance.
  store.memory()->set_memory_limit(1);
  {
    RangeChangeWriter writer(b("scope"), txn);
    for (uint64_t i = 0; i * big.size() <= kMemoryAccountAllowance; ++i) {
      writer.add(0, 0, b("row"), big);
    }
    EXPECT_EQ(err(writer.append(txn, 1)).rfind("memory limit exceeded", 0), 0u);
  }
  EXPECT_TRUE(txn.as_memory()->value_so_far().empty());
  EXPECT_EQ(store.memory()->pending_bytes(), pending);
  auto it = *txn.scan_prefix(as_bytes(kRangeChangePrefix));
  while (auto pair = it.next()) EXPECT_EQ(to_string(pair->first).find("epoch/"), 21u);
}

TEST(ChangeJournal, append_passes_put_errors_on) {
  auto store = KvStore::in_memory();
  auto ro = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(err(append_range_changes(ro, b("s"), 0, {})), "transaction is read-only");
}

}  // namespace
}  // namespace morvel
