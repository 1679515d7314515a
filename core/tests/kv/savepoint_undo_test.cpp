// Savepoints over the undo log against a reference that keeps a full copy of the write set per
// savepoint: random writes, savepoints, rollbacks and releases must leave equal write sets, and
// the log's charge follows what it holds.
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <random>

#include "core/kv/memory_kv.h"
#include "core/kv/owned_txn_state.h"
#include "core/tests/kv/allocation_hooks.h"

namespace morvel {
namespace {

// Of a length of its own per n, so a record's key and value are told apart by their bounds too.
Bytes undo_test_bytes(int n) {
  return Bytes(static_cast<size_t>(1 + n % 9 * 7), static_cast<uint8_t>('a' + n));
}

using UndoTestRef = std::map<Bytes, std::optional<Bytes>, BytesLess>;

UndoTestRef undo_test_entries(const WriteSet& writes) {
  UndoTestRef out;
  for (const auto& e : writes) out.emplace(Bytes(e.first.begin(), e.first.end()), e.owned_value());
  return out;
}

// Past the size the log keeps apart from its buffer, of a length of its own per n.
Bytes undo_test_wide_bytes(int n) {
  return Bytes((size_t{64} << 10) + static_cast<size_t>(n), static_cast<uint8_t>('A' + n % 26));
}

TEST(SavepointUndo, matches_a_copying_reference_on_random_operations) {
  const std::shared_ptr<MemoryKv> store = MemoryKv::create();
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    OwnedTxnState s;
    s.mode = TxnMode::ReadWrite;
    s.undo_charge.bind(store);
    UndoTestRef ref;
    std::vector<std::pair<SavepointId, UndoTestRef>> ref_points;
    for (int step = 0; step < 300; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 6) {
        Bytes key = undo_test_bytes(static_cast<int>(rng() % 6));
        std::optional<Bytes> value;
        if (rng() % 3 != 0) value = undo_test_bytes(static_cast<int>(rng() % 26));
        if (value && rng() % 6 == 0) value = undo_test_wide_bytes(static_cast<int>(rng() % 40));
        ref.insert_or_assign(key, value);
        record_write(s, key, value ? std::optional<ByteView>(*value) : std::nullopt);
      } else if (op < 8) {
        auto id = push_savepoint(s);
        ASSERT_TRUE(id);
        ref_points.emplace_back(*id, ref);
      } else if (!ref_points.empty()) {
        const size_t i = rng() % ref_points.size();
        const SavepointId id = ref_points[i].first;
        if (op == 8) {
          ASSERT_TRUE(rollback_to_savepoint(s, id));
          ref = ref_points[i].second;
          ref_points.resize(i + 1);
        } else {
          ASSERT_TRUE(release_savepoint(s, id));
          ref_points.resize(i);
        }
      }
      ASSERT_EQ(undo_test_entries(s.write_set), ref) << "seed " << seed << " step " << step;
      ASSERT_EQ(s.savepoints.size(), ref_points.size());
      // Charged at most one step and one wide record behind what the log holds, never ahead.
      const uint64_t held = s.undo.held_bytes();
      ASSERT_LE(s.undo_charge.charged(), held) << "seed " << seed << " step " << step;
      ASSERT_LE(held, s.undo_charge.charged() + (uint64_t{130} << 10)) << "seed " << seed;
      ASSERT_EQ(store->pending_bytes(), s.undo_charge.charged());
    }
    if (ref_points.empty()) {
      EXPECT_TRUE(s.undo.empty());
      EXPECT_EQ(store->pending_bytes(), 0u);
    }
  }
  EXPECT_EQ(store->pending_bytes(), 0u);
}

TEST(SavepointUndo, unknown_ids_fail_and_change_nothing) {
  OwnedTxnState s;
  s.mode = TxnMode::ReadWrite;
  record_write(s, undo_test_bytes(0), undo_test_bytes(1));
  auto id = push_savepoint(s);
  ASSERT_TRUE(id);
  ASSERT_TRUE(release_savepoint(s, *id));
  for (auto r : {rollback_to_savepoint(s, *id), release_savepoint(s, *id + 7)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid parameter savepoint: unknown savepoint identifier");
  }
  EXPECT_EQ(s.write_set.size(), 1u);
}

// Each allocation a logged write makes fails in turn: the write throws and leaves the write set
// and the undo log as they were, and the savepoint's rollback then restores its entries exactly.
TEST(SavepointUndo, a_write_whose_allocation_fails_leaves_set_and_log_as_before) {
  const Bytes long_key(5000, 'k');
  const Bytes long_value(7000, 'v');
  const Bytes wide_value(size_t{70} << 10, 'w');
  const Bytes k0 = undo_test_bytes(0);
  const Bytes v0 = undo_test_bytes(1);
  long failures = 0;
  for (long fail_at = 0;; ++fail_at) {
    OwnedTxnState s;
    s.mode = TxnMode::ReadWrite;
    record_write(s, k0, v0);
    auto id = push_savepoint(s);
    ASSERT_TRUE(id);
    const UndoTestRef at_savepoint = undo_test_entries(s.write_set);
    record_write(s, undo_test_bytes(2), undo_test_bytes(3));
    bool failed = false;
    // A new long key, then replaced values (a wide one kept apart), then a delete of a key the
    // log holds; the count of allocations runs on across them.
    const std::pair<Bytes, std::optional<Bytes>> writes[] = {
        {long_key, long_value}, {k0, wide_value}, {k0, long_value}, {long_key, std::nullopt}};
    long left = fail_at;
    for (const auto& [key, value] : writes) {
      const UndoTestRef before = undo_test_entries(s.write_set);
      const size_t logged = s.undo.size();
      kvtest::fail_allocation_in(left);
      try {
        record_write(s, key, value ? std::optional<ByteView>(*value) : std::nullopt);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      left = kvtest::allocations_before_failure();
      kvtest::fail_allocation_in(-1);
      if (failed) {
        ++failures;
        ASSERT_EQ(undo_test_entries(s.write_set), before) << "failing allocation " << fail_at;
        ASSERT_EQ(s.undo.size(), logged) << "failing allocation " << fail_at;
        break;
      }
    }
    ASSERT_TRUE(rollback_to_savepoint(s, *id));
    ASSERT_EQ(undo_test_entries(s.write_set), at_savepoint) << "failing allocation " << fail_at;
    if (!failed) break;
  }
  EXPECT_GE(failures, 3);  // at least one allocation per write
}

}  // namespace
}  // namespace morvel
