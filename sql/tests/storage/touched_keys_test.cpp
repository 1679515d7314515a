#include "sql/storage/touched_keys.h"

#include <gtest/gtest.h>

#include <random>

#include "common/endian.h"

namespace morvel::sql {
namespace {

using Model = std::map<Bytes, std::optional<Bytes>, BytesLess>;

Bytes grouped_key(uint8_t space, uint32_t group, uint64_t n) {
  Bytes key{space};
  append_be<uint32_t>(key, group);
  append_be<uint64_t>(key, n);
  return key;
}

// Notes in ascending runs and at random within a few groups, keys shorter than a group's
// prefix, large values and repeats: the set answers contains and lists the first note of each
// key in byte order as a map does, before and after a copy and a move.
TEST(TouchedKeys, matches_a_map_of_first_notes) {
  std::mt19937_64 rng(75);
  for (int round = 0; round < 20; ++round) {
    TouchedKeys notes;
    Model model;
    uint64_t next_ascending = 0;
    const int count = 200 + int(rng() % 3000);
    for (int i = 0; i < count; ++i) {
      Bytes key;
      switch (rng() % 6) {
        case 0:
        case 1:  // a load: ascending row ids of one table
          key = grouped_key(0x01, 7, next_ascending += 1 + rng() % 3);
          break;
        case 2:  // a secondary index in no order, with repeats
          key = grouped_key(0x02, 9, rng() % 600);
          break;
        case 3:  // another group, of keys of several lengths
          key = grouped_key(0x02, uint32_t(rng() % 3), rng() % 50);
          key.resize(5 + rng() % 9);
          break;
        case 4:  // index entries in no order, longer than a word past the prefix, many
                 // equal in that word
          key = grouped_key(0x02, 11, rng() % 4);
          for (uint64_t n = rng() % 5; n > 0; --n) key.push_back(uint8_t(rng() % 3));
          break;
        default:  // keys shorter than a group prefix, some a prefix of the others
          key = grouped_key(0x01, 7, 0);
          key.resize(rng() % 5);
          break;
      }
      std::optional<Bytes> before;
      if (rng() % 3 != 0)
        before = Bytes(rng() % 40 == 0 ? 20000 + rng() % 30000 : rng() % 40, uint8_t(i));
      const bool known = model.contains(key);
      const TouchedKeys::Place place = notes.place(key);
      ASSERT_EQ(place.noted, known) << round << " " << i;
      ASSERT_EQ(notes.contains(key), known) << round << " " << i;
      if (known) continue;
      std::optional<ByteView> view;
      if (before) view = ByteView(*before);
      // At the place found, or searched again.
      EXPECT_GT(i % 2 ? notes.add_at(place, key, view) : notes.add(key, view), key.size());
      EXPECT_TRUE(notes.contains(key));
      model.emplace(key, before);
    }
    EXPECT_EQ(notes.size(), model.size());
    EXPECT_EQ(notes.to_map(), model) << round;
    // The walk itself in byte order (to_map would sort a walk out of order).
    std::vector<Bytes> walked;
    notes.for_each([&](const TouchedKeys::Note& n) {
      walked.emplace_back(n.key.begin(), n.key.end());
      return true;
    });
    std::vector<Bytes> keys;
    for (const auto& [key, _] : model) keys.push_back(key);
    EXPECT_EQ(walked, keys) << round;
    const TouchedKeys copy = notes;
    EXPECT_EQ(copy.to_map(), model) << round;
    TouchedKeys moved = std::move(notes);
    EXPECT_EQ(moved.to_map(), model) << round;
    for (const auto& [key, _] : model) ASSERT_TRUE(moved.contains(key));
    // The moved-from set is empty and usable.
    EXPECT_TRUE(notes.empty());  // NOLINT(bugprone-use-after-move)
    notes.add(grouped_key(0x01, 7, 1), std::nullopt);
    EXPECT_EQ(notes.size(), 1u);
  }
}

// Batches of ascending keys of one group noted at once (add_sorted), falling among, after and
// before single notes and earlier batches, some keys already noted: the same notes as adding
// each key not yet noted, the bytes add would take less the pending set's node.
TEST(TouchedKeys, sorted_batches_match_notes_one_at_a_time) {
  std::mt19937_64 rng(7575);
  for (int round = 0; round < 40; ++round) {
    TouchedKeys notes;
    Model model;
    for (int step = 0; step < 60; ++step) {
      const uint32_t group = uint32_t(rng() % 2);
      const uint64_t span = 1 + rng() % 2000;
      if (rng() % 3 == 0) {
        const Bytes key = grouped_key(0x02, group, rng() % span);
        if (model.contains(key)) continue;
        notes.add(key, std::nullopt);
        model.emplace(key, std::nullopt);
        continue;
      }
      std::vector<Bytes> batch;
      for (uint64_t n = rng() % 50; n < span; n += 1 + rng() % 40) {
        batch.push_back(grouped_key(0x02, group, n));
      }
      std::vector<ByteView> keys(batch.begin(), batch.end());
      std::optional<Bytes> before;
      if (rng() % 2) before = Bytes(rng() % 30, uint8_t(step));
      std::optional<ByteView> view;
      if (before) view = ByteView(*before);
      const TouchedKeys::Unnoted unnoted =
          notes.unnoted(keys, before ? std::optional<size_t>(before->size()) : std::nullopt);
      uint64_t want_bytes = 0;
      size_t fresh = 0;
      for (const Bytes& key : batch) {
        if (model.contains(key)) continue;
        ++fresh;
        want_bytes +=
            TouchedKeys::note_bytes(key.size(),
                                    before ? std::optional<size_t>(before->size()) : std::nullopt) -
            48;  // no pending node
        model.emplace(key, before);
      }
      ASSERT_EQ(unnoted.at.size(), fresh) << round << " " << step;
      EXPECT_EQ(unnoted.bytes, want_bytes);
      notes.add_sorted(keys, unnoted, view);
      for (const Bytes& key : batch) ASSERT_TRUE(notes.contains(key));
    }
    EXPECT_EQ(notes.size(), model.size());
    EXPECT_EQ(notes.to_map(), model) << round;
  }
}

// for_each stops at the first failure and hands it back.
// Groups of one to five notes whose values are sized around the room a group keeps for its
// first notes (a statement's row and index entry): some fit it, some fill it exactly, some pass
// it into a block, some come after a note that passed it. Copied and drained, every group
// gives back its notes' bytes in key order.
TEST(TouchedKeys, small_groups_keep_their_notes_whatever_their_sizes) {
  const size_t sizes[] = {0, 1, 40, 71, 75, 76, 83, 84, 87, 88, 120, 300};
  std::mt19937_64 rng(76);
  for (int round = 0; round < 40; ++round) {
    TouchedKeys notes;
    Model model;
    for (uint32_t group = 0; group < 6; ++group) {
      const size_t count = 1 + rng() % 5;
      for (size_t i = 0; i < count; ++i) {
        Bytes key = grouped_key(0x01, group, rng() % 8);
        if (model.contains(key)) continue;
        std::optional<Bytes> before;
        if (rng() % 4 != 0) before = Bytes(sizes[rng() % std::size(sizes)], uint8_t(rng()));
        std::optional<ByteView> view;
        if (before) view = ByteView(*before);
        notes.add(key, view);
        model.emplace(std::move(key), std::move(before));
      }
    }
    ASSERT_EQ(notes.to_map(), model) << round;
    const TouchedKeys copy = notes;
    Model drained;
    ASSERT_TRUE(notes.drain(
        [&](const TouchedKeys::Note& n) {
          std::optional<Bytes> before;
          if (n.before) before.emplace(n.before->begin(), n.before->end());
          drained.emplace_hint(drained.end(), Bytes(n.key.begin(), n.key.end()), before);
          return true;
        },
        [](uint64_t) { return true; }));
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(drained, model) << round;
    EXPECT_EQ(copy.to_map(), model) << round;
  }
}

TEST(TouchedKeys, for_each_stops_at_the_first_false) {
  TouchedKeys notes;
  for (uint64_t n : {5, 1, 3}) notes.add(grouped_key(0x01, 1, n), std::nullopt);
  std::vector<uint64_t> seen;
  const bool done = notes.for_each([&](const TouchedKeys::Note& note) {
    seen.push_back(load_be<uint64_t>(note.key.data() + 5));
    return seen.size() < 2;
  });
  EXPECT_FALSE(done);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 3}));
}

// A drain that stops after freeing some groups leaves a set that notes on: a row's and an index
// entry's notes alternating between groups, some of them freed and noted again.
TEST(TouchedKeys, notes_after_a_partial_drain_land_in_live_groups) {
  TouchedKeys notes;
  Model model;
  const auto note = [&](Bytes key) {
    ASSERT_EQ(notes.contains(key), model.contains(key));
    if (model.contains(key)) return;
    notes.add(key, std::nullopt);
    model.emplace(std::move(key), std::nullopt);
  };
  for (uint64_t n = 0; n < 50; ++n) {
    note(grouped_key(0x01, 3, n));
    note(grouped_key(0x02, 4, 100 - n));
  }
  size_t groups = 0;
  const bool done = notes.drain([](const TouchedKeys::Note&) { return true; },
                                [&](uint64_t) { return ++groups < 2; });
  EXPECT_FALSE(done);
  // The first group went with its notes; the second stopped the walk and stays.
  std::erase_if(model, [](const auto& e) { return e.first[0] == 0x01; });
  ASSERT_EQ(notes.to_map(), model);
  for (uint64_t n = 0; n < 50; ++n) {
    note(grouped_key(0x01, 3, 200 - n));
    note(grouped_key(0x02, 4, n));
    note(grouped_key(0x02, 6, n));
  }
  EXPECT_EQ(notes.size(), model.size());
  EXPECT_EQ(notes.to_map(), model);
}

}  // namespace
}  // namespace morvel::sql
