// Savepoints over the undo log against a reference that keeps a full copy of the write set per
// savepoint: random writes, savepoints, rollbacks and releases must leave equal write sets.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/kv/owned_txn_state.h"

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

TEST(SavepointUndo, matches_a_copying_reference_on_random_operations) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    OwnedTxnState s;
    s.mode = TxnMode::ReadWrite;
    UndoTestRef ref;
    std::vector<std::pair<SavepointId, UndoTestRef>> ref_points;
    for (int step = 0; step < 300; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 6) {
        Bytes key = undo_test_bytes(static_cast<int>(rng() % 6));
        std::optional<Bytes> value;
        if (rng() % 3 != 0) value = undo_test_bytes(static_cast<int>(rng() % 26));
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
    }
    if (ref_points.empty()) {
      EXPECT_TRUE(s.undo.empty());
    }
  }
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

}  // namespace
}  // namespace morvel
