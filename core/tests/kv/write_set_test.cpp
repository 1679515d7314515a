// The write set against an ordered map of owned bytes: random puts (values growing, shrinking
// and emptied, some filled in place), deletes, removals and copies must read back the same entries,
// in key order, through every lookup; views of one entry survive writes of others.
#include "core/kv/write_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace morvel {
namespace {

using WriteSetRef = std::map<Bytes, std::optional<Bytes>, BytesLess>;

WriteSetRef write_set_entries(const WriteSet& writes) {
  WriteSetRef out;
  for (const auto& e : writes) out.emplace(Bytes(e.first.begin(), e.first.end()), e.owned_value());
  return out;
}

// What consume hands out, each key once, and the set empty after it.
WriteSetRef consumed_entries(WriteSet& writes) {
  WriteSetRef out;
  writes.consume([&](ByteView key, std::optional<ByteView> value) {
    std::optional<Bytes> v;
    if (value) v.emplace(value->begin(), value->end());
    EXPECT_TRUE(out.emplace(Bytes(key.begin(), key.end()), std::move(v)).second) << "twice";
  });
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(writes.held_bytes(), 0u);
  return out;
}

Bytes write_set_key(std::mt19937& rng) {
  // Few keys, the empty key among them, so that most writes replace an entry.
  const int n = static_cast<int>(rng() % 9);
  return Bytes(static_cast<size_t>(n % 3), static_cast<uint8_t>('a' + n));
}

TEST(WriteSet, matches_an_ordered_map_under_random_writes) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    WriteSet ws;
    WriteSetRef ref;
    for (int step = 0; step < 2000; ++step) {
      const Bytes key = write_set_key(rng);
      const int op = static_cast<int>(rng() % 10);
      if (op < 5) {
        Bytes value(rng() % 300, static_cast<uint8_t>(step));
        if (rng() % 3 == 0) {  // filled in place
          const std::span<uint8_t> room = ws.assign_room(key, value.size());
          ASSERT_EQ(room.size(), value.size());
          std::copy(value.begin(), value.end(), room.begin());
        } else if (rng() % 4 == 0) {  // in pieces, after `skip` bytes given up at placing
          const size_t skip = 8 * (rng() % 2);
          std::fill_n(ws.grow_open(key.size(), skip), skip, uint8_t{0xEE});
          for (size_t at = 0; at < value.size();) {
            const size_t n = std::min<size_t>(value.size() - at, 1 + rng() % 90);
            std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(at), n,
                        ws.grow_open(key.size(), n));
            at += n;
          }
          ASSERT_EQ(ws.open_bytes().size(), skip + value.size());
          ASSERT_FALSE(ws.contains(key) && !ref.contains(key));  // not visible while open
          ws.place_open(key, skip);
        } else {
          ws.put(key, value);
        }
        ref.insert_or_assign(key, value);
      } else if (op < 7) {
        ws.put_delete(key);
        ref.insert_or_assign(key, std::nullopt);
      } else if (op == 7) {
        ws.put_delete_if_absent(key);
        ref.try_emplace(key, std::nullopt);
      } else if (op == 8) {
        ws.erase(key);
        ref.erase(key);
      } else if (auto it = ws.lower_bound(key); it != ws.end()) {
        const Bytes at(it->first.begin(), it->first.end());
        ws.make_delete(it);
        ref[at] = std::nullopt;
      }
      ASSERT_EQ(ws.size(), ref.size());
      const Bytes probe = write_set_key(rng);
      auto lb = ws.lower_bound(probe);
      auto ref_lb = ref.lower_bound(probe);
      ASSERT_EQ(lb == ws.end(), ref_lb == ref.end());
      if (ref_lb != ref.end()) {
        ASSERT_TRUE(bytes_equal(lb->first, ref_lb->first));
      }
      auto ub = ws.upper_bound(probe);
      auto ref_ub = ref.upper_bound(probe);
      ASSERT_EQ(ub == ws.end(), ref_ub == ref.end());
      if (ref_ub != ref.end()) {
        ASSERT_TRUE(bytes_equal(ub->first, ref_ub->first));
      }
      ASSERT_EQ(ws.contains(probe), ref.contains(probe));
      auto found = ws.find(probe);
      ASSERT_EQ(found != ws.end(), ref.contains(probe));
      if (found != ws.end()) {
        ASSERT_EQ(found->owned_value(), ref.at(probe));
      }
      if (step % 97 == 0) {
        ASSERT_EQ(write_set_entries(ws), ref) << "seed " << seed << " step " << step;
        const WriteSet copy = ws;
        ws.put(key, Bytes{1, 2, 3});  // the copy is a set of its own
        ref.insert_or_assign(key, Bytes{1, 2, 3});
        ASSERT_EQ(write_set_entries(copy).size(), copy.size());
        WriteSet moved = std::move(ws);
        ws = moved;
        ASSERT_EQ(write_set_entries(ws), ref);
      }
    }
    ASSERT_EQ(write_set_entries(ws), ref) << "seed " << seed;
    // The set as written, with its replaced and removed records, read out once.
    const WriteSet kept = ws;
    ASSERT_EQ(consumed_entries(ws), ref) << "seed " << seed;
    ws = kept;
    ws.clear();
    EXPECT_TRUE(ws.empty());
    EXPECT_EQ(ws.begin(), ws.end());
  }
}

// A value written in pieces grows past its first mapping without moving what it holds for the
// caller's sake (the bytes so far read back after every growth), is invisible until placed,
// replaces an entry of its key, survives a copy, is handed out by consume and is freed by drop.
TEST(WriteSet, a_value_in_pieces_grows_and_is_placed_whole) {
  WriteSet ws;
  ws.put(as_bytes("a"), as_bytes("1"));
  ws.put(as_bytes("k"), as_bytes("old"));
  const WriteEntry kept = *ws.find(as_bytes("a"));
  Bytes expected;
  for (size_t piece = 0; expected.size() < (size_t{9} << 20); ++piece) {
    const Bytes part((piece * 7919) % 65536 + 1, uint8_t(piece));
    std::copy(part.begin(), part.end(), ws.grow_open(1, part.size()));
    expected.insert(expected.end(), part.begin(), part.end());
    if (piece % 50 == 0) {
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), ws.open_bytes().begin()));
    }
  }
  EXPECT_EQ(ws.open_bytes().size(), expected.size());
  EXPECT_EQ(ws.find(as_bytes("k"))->owned_value(), to_bytes("old"));
  const size_t before = ws.held_bytes();
  ws.place_open(as_bytes("k"), 8);
  EXPECT_GT(ws.held_bytes(), before + expected.size());
  expected.erase(expected.begin(), expected.begin() + 8);
  EXPECT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws.find(as_bytes("k"))->owned_value(), expected);
  EXPECT_EQ(to_string(*kept.second), "1");
  const WriteSet copy = ws;
  EXPECT_EQ(copy.find(as_bytes("k"))->owned_value(), expected);
  // Dropped unplaced: nothing of it stays.
  std::fill_n(ws.grow_open(1, 100), 100, uint8_t{1});
  ws.drop_open();
  EXPECT_TRUE(ws.open_bytes().empty());
  WriteSetRef want{{to_bytes("a"), to_bytes("1")}, {to_bytes("k"), expected}};
  EXPECT_EQ(consumed_entries(ws), want);
}

TEST(WriteSet, views_outlive_writes_of_other_keys_and_room_is_reused) {
  WriteSet ws;
  ws.put(as_bytes("kept"), as_bytes("value of kept"));
  const WriteEntry kept = *ws.find(as_bytes("kept"));
  for (int i = 0; i < 5000; ++i) {
    ws.put(as_bytes("other" + std::to_string(i % 50)), Bytes(size_t(i % 700), uint8_t(i)));
  }
  EXPECT_EQ(to_string(kept.first), "kept");
  EXPECT_EQ(to_string(*kept.second), "value of kept");
  // A value no longer than the room it replaces is written over it.
  ws.put(as_bytes("kept"), as_bytes("shorter"));
  EXPECT_EQ(ws.find(as_bytes("kept"))->second->data(), kept.second->data());
  ws.put_delete(as_bytes("kept"));
  ws.put(as_bytes("kept"), as_bytes("again"));
  EXPECT_EQ(ws.find(as_bytes("kept"))->second->data(), kept.second->data());
  EXPECT_EQ(to_string(*ws.find(as_bytes("kept"))->second), "again");
  // Values past the arena's block size, between small ones, read back whole.
  for (size_t size : {size_t{16} << 10, size_t{200} << 10, size_t{70} << 10}) {
    ws.put(as_bytes("big" + std::to_string(size)), Bytes(size, uint8_t(size >> 10)));
    ws.put(as_bytes("small" + std::to_string(size)), as_bytes("s"));
  }
  for (size_t size : {size_t{16} << 10, size_t{200} << 10, size_t{70} << 10}) {
    EXPECT_EQ(ws.find(as_bytes("big" + std::to_string(size)))->owned_value(),
              Bytes(size, uint8_t(size >> 10)));
    EXPECT_EQ(to_string(*ws.find(as_bytes("small" + std::to_string(size)))->second), "s");
  }
  EXPECT_EQ(to_string(*ws.find(as_bytes("kept"))->second), "again");
  // An empty value is a value, not a delete.
  ws.put(as_bytes("kept"), ByteView());
  ASSERT_TRUE(ws.find(as_bytes("kept"))->second.has_value());
  EXPECT_TRUE(ws.find(as_bytes("kept"))->second->empty());
  const WriteSetRef want = write_set_entries(ws);
  EXPECT_EQ(consumed_entries(ws), want);
}

TEST(WriteSet, consume_reads_each_entry_once_and_frees_as_it_goes) {
  // Interleaved ascending runs, big values in blocks of their own, a grown value and a removed
  // key: each live entry comes once, with its last value, while the bytes held fall a block at
  // a time (each big value's block among them).
  WriteSet ws;
  std::vector<std::string> order;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(1000000 + i).substr(1);
    const std::string row = "r" + n, index = "i" + n;
    ws.put(as_bytes(row), Bytes(i % 97 == 0 ? size_t{40} << 10 : 40, uint8_t(i)));
    ws.put_delete_if_absent(as_bytes(index));
    order.push_back(row);
    order.push_back(index);
  }
  ws.put(as_bytes("r000005"), Bytes(500, 7));  // outgrows its room: a later record
  ws.erase(as_bytes("i000009"));
  std::erase(order, "i000009");
  std::vector<std::string> got;
  size_t held = ws.held_bytes(), falls = 0;
  ws.consume([&](ByteView key, std::optional<ByteView> value) {
    got.push_back(to_string(key));
    if (key[0] == 'i') {
      EXPECT_FALSE(value);
    }
    if (to_string(key) == "r000005") {
      EXPECT_EQ(value->size(), 500u);
    }
    falls += ws.held_bytes() < held;
    held = std::min(held, ws.held_bytes());
  });
  std::sort(got.begin(), got.end());
  std::sort(order.begin(), order.end());
  EXPECT_EQ(got, order);
  EXPECT_GT(falls, 31u);
  EXPECT_TRUE(ws.empty());
}

}  // namespace
}  // namespace morvel

namespace morvel {
namespace {

// Runs of ascending keys written interleaved, as a load writes its rows between its index
// entries, with random keys, rewrites and removals among them: every write lands where an
// ordered map puts it, whether placed after a recent placement, past the last entry or searched,
// and lookups above the last entry or anywhere else find what the map finds.
TEST(WriteSet, interleaved_ascending_runs_land_in_key_order) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    WriteSet ws;
    WriteSetRef ref;
    uint64_t next[4] = {0, 0, 0, 0};  // each run's next key under its own leading byte
    auto run_key = [&](int run, uint64_t n) {
      Bytes key{static_cast<uint8_t>(run + 1)};
      for (int b = 7; b >= 0; --b) key.push_back(static_cast<uint8_t>(n >> (8 * b)));
      if (n % 3 == 0) key.push_back(0);  // a key and its extension lie side by side
      return key;
    };
    for (int step = 0; step < 3000; ++step) {
      const int op = static_cast<int>(rng() % 20);
      Bytes key;
      if (op < 14) {
        const int run = static_cast<int>(rng() % 4);
        next[run] += 1 + rng() % 3;
        key = run_key(run, next[run]);
      } else if (op < 18) {
        key = run_key(static_cast<int>(rng() % 4), rng() % (next[0] + 8));  // anywhere
      } else {
        const Bytes gone = run_key(static_cast<int>(rng() % 4), rng() % (next[0] + 8));
        ws.erase(gone);
        ref.erase(gone);
        continue;
      }
      if (op % 5 == 0) {
        ws.put_delete_if_absent(key);
        ref.try_emplace(key, std::nullopt);
      } else if (op % 5 == 1) {
        ws.put_delete(key);
        ref.insert_or_assign(key, std::nullopt);
      } else {
        const Bytes value(rng() % 24, static_cast<uint8_t>(step));
        ws.put(key, value);
        ref.insert_or_assign(key, value);
      }
      ASSERT_EQ(ws.size(), ref.size()) << "seed " << seed << " step " << step;
      // Lookups just past a run (above the last entry when the run leads) and anywhere.
      const int run = static_cast<int>(rng() % 4);
      for (const Bytes& probe : {run_key(run, next[run] + 1), run_key(run, rng() % (next[run] + 2)),
                                 Bytes{static_cast<uint8_t>(5)}}) {
        const auto lb = ws.lower_bound(probe);
        const auto ref_lb = ref.lower_bound(probe);
        ASSERT_EQ(lb == ws.end(), ref_lb == ref.end());
        if (ref_lb != ref.end()) ASSERT_TRUE(bytes_equal(lb->first, ref_lb->first));
        ASSERT_EQ(ws.find(probe) != ws.end(), ref.contains(probe));
        ASSERT_EQ(ws.contains(probe), ref.contains(probe));
      }
    }
    ASSERT_EQ(write_set_entries(ws), ref) << "seed " << seed;
    std::vector<Bytes> order;
    for (const auto& e : ws) order.emplace_back(e.first.begin(), e.first.end());
    ASSERT_TRUE(std::is_sorted(order.begin(), order.end(), BytesLess{}));
  }
}

// An ascending pass written among the keys of earlier passes (a second flush of a statement's
// index entries, with rows written between) lands each key where an ordered map has it, whether
// a few keys or many lie between two of the pass.
TEST(WriteSet, ascending_passes_among_earlier_keys_land_in_key_order) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    WriteSet ws;
    WriteSetRef ref;
    auto key = [](uint8_t space, uint64_t n) {
      Bytes k{space};
      for (int b = 7; b >= 0; --b) k.push_back(static_cast<uint8_t>(n >> (8 * b)));
      return k;
    };
    uint64_t row = 0;
    for (int pass = 0; pass < 4; ++pass) {
      const uint64_t stride = 1 + rng() % 40;  // how far apart the pass's keys lie
      for (uint64_t n = rng() % 7; n < 4000; n += 1 + rng() % stride) {
        const Bytes k = key(2, n);
        if (rng() % 2) {
          ws.put_delete(k);
          ref.insert_or_assign(k, std::nullopt);
        } else {
          ws.put(k, Bytes{static_cast<uint8_t>(pass)});
          ref.insert_or_assign(k, Bytes{static_cast<uint8_t>(pass)});
        }
        if (rng() % 64 == 0) {  // a row between, below every entry
          ws.put_delete(key(1, row));
          ref.insert_or_assign(key(1, row++), std::nullopt);
        }
        const Bytes probe = key(2, n + rng() % 50);
        const auto lb = ws.lower_bound(probe);
        const auto ref_lb = ref.lower_bound(probe);
        ASSERT_EQ(lb == ws.end(), ref_lb == ref.end());
        if (ref_lb != ref.end()) ASSERT_TRUE(bytes_equal(lb->first, ref_lb->first));
      }
      ASSERT_EQ(write_set_entries(ws), ref) << "seed " << seed << " pass " << pass;
    }
  }
}

// Keys mostly past the last entry with others falling among them, removals in the middle and at
// the end, and keys removed and written again: iterators held across these writes step forward
// and back as an ordered map's do, meeting the entries written ahead of them and not those
// behind; every lookup, a spot's write, a copy and consume agree with the map.
TEST(WriteSet, keys_past_the_last_entry_and_among_them_iterate_as_one_order) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    WriteSet ws;
    WriteSetRef ref;
    auto key = [](uint64_t n) {
      Bytes k;
      for (int b = 3; b >= 0; --b) k.push_back(static_cast<uint8_t>(n >> (8 * b)));
      if (n % 5 == 0) k.push_back(0);  // a key and its extension side by side
      return k;
    };
    uint64_t top = 0;
    struct Held {
      WriteSet::const_iterator it;
      WriteSetRef::const_iterator ref_it;
    };
    std::vector<Held> held;
    auto check_held = [&](Held& h) {
      ASSERT_EQ(h.it == ws.end(), h.ref_it == ref.end());
      if (h.ref_it != ref.end()) {
        ASSERT_TRUE(bytes_equal(h.it->first, h.ref_it->first));
        ASSERT_EQ(h.it->owned_value(), h.ref_it->second);
      }
    };
    for (int step = 0; step < 2500; ++step) {
      const int op = static_cast<int>(rng() % 20);
      Bytes k;
      if (op < 11) {
        top += 1 + rng() % 4;
        k = key(top);
      } else {
        k = key(rng() % (top + 3));
      }
      if (op == 19 || op == 18) {
        // Removed, but never an entry a held iterator stands on.
        bool standing = false;
        for (const Held& h : held) standing |= h.ref_it != ref.end() && h.ref_it->first == k;
        if (op == 18 && !ref.empty()) k = std::prev(ref.end())->first;  // the last entry
        for (const Held& h : held) standing |= h.ref_it != ref.end() && h.ref_it->first == k;
        if (!standing) {
          ws.erase(k);
          ref.erase(k);
        }
      } else if (op == 17) {
        const WriteSet::Spot at = ws.spot(k);
        const auto found = ref.find(k);
        ASSERT_EQ(at.entry() != nullptr, found != ref.end());
        if (at.entry() != nullptr) ASSERT_EQ(at.entry()->owned_value(), found->second);
        const Bytes value(rng() % 40, static_cast<uint8_t>(step));
        ws.assign_at(at, k, value);
        ref.insert_or_assign(k, value);
      } else if (op % 4 == 0) {
        ws.put_delete(k);
        ref.insert_or_assign(k, std::nullopt);
      } else {
        const Bytes value(rng() % 60, static_cast<uint8_t>(step));  // grows past its room
        ws.put(k, value);
        ref.insert_or_assign(k, value);
      }
      ASSERT_EQ(ws.size(), ref.size()) << "seed " << seed << " step " << step;
      // A new held iterator now and then; each steps forward, some back.
      if (held.size() < 4 && rng() % 8 == 0) {
        const Bytes probe = key(rng() % (top + 2));
        held.push_back(Held{ws.lower_bound(probe), ref.lower_bound(probe)});
      }
      for (size_t i = 0; i < held.size(); ++i) {
        Held& h = held[i];
        check_held(h);
        if (h.ref_it == ref.end()) {
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(i--));
          continue;
        }
        if (rng() % 5 == 0 && h.ref_it != ref.begin()) {
          --h.it;
          --h.ref_it;
        } else if (rng() % 2 == 0) {
          ++h.it;
          ++h.ref_it;
        }
        check_held(h);
      }
      const Bytes probe = key(rng() % (top + 3));
      const auto lb = ws.lower_bound(probe);
      const auto ref_lb = ref.lower_bound(probe);
      ASSERT_EQ(lb == ws.end(), ref_lb == ref.end());
      if (ref_lb != ref.end()) ASSERT_TRUE(bytes_equal(lb->first, ref_lb->first));
      const auto ub = ws.upper_bound(probe);
      const auto ref_ub = ref.upper_bound(probe);
      ASSERT_EQ(ub == ws.end(), ref_ub == ref.end());
      if (ref_ub != ref.end()) ASSERT_TRUE(bytes_equal(ub->first, ref_ub->first));
      const auto found = ws.find(probe);
      ASSERT_EQ(found != ws.end(), ref.contains(probe));
      if (found != ws.end()) ASSERT_EQ(found->owned_value(), ref.at(probe));
      if (!ref.empty()) {
        ASSERT_TRUE(bytes_equal(std::prev(ws.end())->first, std::prev(ref.end())->first));
      }
      if (step % 250 == 0) {
        ASSERT_EQ(write_set_entries(ws), ref) << "seed " << seed << " step " << step;
        // Backwards from the end, every entry once.
        std::vector<Bytes> back;
        for (auto it = ws.end(); it != ws.begin();) {
          --it;
          back.emplace_back(it->first.begin(), it->first.end());
        }
        ASSERT_EQ(back.size(), ref.size());
        ASSERT_TRUE(std::equal(back.rbegin(), back.rend(), ref.begin(), ref.end(),
                               [](const Bytes& a, const auto& e) { return a == e.first; }));
      }
    }
    const WriteSet copy = ws;
    ASSERT_EQ(write_set_entries(copy), ref) << "seed " << seed;
    ASSERT_EQ(consumed_entries(ws), ref) << "seed " << seed;
  }
}

// Several streams of keys written interleaved, each under a prefix of its own (a load's rows, the
// entries and tombstones of its indexes), most ascending and some descending, with keys written
// anywhere, removed (whole stretches too), written again and grown: enough entries to fill, split
// and empty many chunks. Iterators held across the writes step both ways as an ordered map's do;
// lookups, the order both ways, a copy, a moved set and consume agree with the map.
TEST(WriteSet, interleaved_streams_with_removals_and_held_iterators_match_an_ordered_map) {
  for (uint32_t seed = 1; seed <= 48; ++seed) {
    std::mt19937 rng(seed);
    WriteSet ws;
    WriteSetRef ref;
    const int streams = 2 + static_cast<int>(rng() % 4);
    std::vector<uint64_t> next(static_cast<size_t>(streams));
    std::vector<bool> descending(static_cast<size_t>(streams));
    for (int g = 0; g < streams; ++g) {
      descending[static_cast<size_t>(g)] = rng() % 4 == 0;
      next[static_cast<size_t>(g)] = descending[static_cast<size_t>(g)] ? 1u << 20 : 0;
    }
    auto key = [&](int g, uint64_t n) {
      Bytes k{static_cast<uint8_t>(1 + g / 2), static_cast<uint8_t>(g)};  // groups share bytes
      for (int b = 3; b >= 0; --b) k.push_back(static_cast<uint8_t>(n >> (8 * b)));
      if (n % 7 == 0) k.push_back(0);  // a key and its extension side by side
      return k;
    };
    auto any_key = [&] {
      const int g = static_cast<int>(rng() % static_cast<uint32_t>(streams));
      return key(g, rng() % (1u << 20));
    };
    struct Held {
      WriteSet::const_iterator it;
      WriteSetRef::const_iterator ref_it;
    };
    std::vector<Held> held;
    auto held_on = [&](const Bytes& k) {
      for (const Held& h : held) {
        if (h.ref_it != ref.end() && h.ref_it->first == k) return true;
      }
      return false;
    };
    const int steps = 4000 + static_cast<int>(rng() % 4000);
    for (int step = 0; step < steps; ++step) {
      const int op = static_cast<int>(rng() % 40);
      Bytes k;
      if (op < 30) {
        const int g = static_cast<int>(rng() % static_cast<uint32_t>(streams));
        uint64_t& n = next[static_cast<size_t>(g)];
        n = descending[static_cast<size_t>(g)] ? n - 1 - rng() % 2 : n + 1 + rng() % 2;
        k = key(g, n);
      } else if (op < 34) {
        k = any_key();
      } else if (op < 36 && !ref.empty()) {
        // A key written again, its value grown past its room.
        auto at = ref.lower_bound(any_key());
        if (at == ref.end()) at = ref.begin();
        k = at->first;
        const Bytes value(40 + rng() % 80, static_cast<uint8_t>(step));
        ws.put(k, value);
        ref.insert_or_assign(k, value);
        continue;
      } else if (!ref.empty()) {
        // A stretch removed from some entry on, passing over those held iterators stand on.
        auto at = ref.lower_bound(any_key());
        for (int n = static_cast<int>(rng() % (op == 39 ? 200 : 3)); n >= 0 && at != ref.end();
             --n) {
          const Bytes gone = at->first;
          ++at;
          if (held_on(gone)) continue;
          ws.erase(gone);
          ref.erase(gone);
        }
        continue;
      } else {
        continue;
      }
      if (op % 6 == 0) {
        ws.put_delete_if_absent(k);
        ref.try_emplace(k, std::nullopt);
      } else if (op % 6 == 1) {
        const WriteSet::Spot at = ws.spot(k);
        const auto found = ref.find(k);
        ASSERT_EQ(at.entry() != nullptr, found != ref.end());
        ws.assign_at(at, k, std::nullopt);
        ref.insert_or_assign(k, std::nullopt);
      } else {
        const Bytes value(rng() % 20, static_cast<uint8_t>(step));
        ws.put(k, value);
        ref.insert_or_assign(k, value);
      }
      ASSERT_EQ(ws.size(), ref.size()) << "seed " << seed << " step " << step;
      if (held.size() < 6 && rng() % 16 == 0) {
        const Bytes probe = any_key();
        held.push_back(Held{ws.lower_bound(probe), ref.lower_bound(probe)});
      }
      for (size_t i = 0; i < held.size(); ++i) {
        Held& h = held[i];
        ASSERT_EQ(h.it == ws.end(), h.ref_it == ref.end()) << "seed " << seed << " step " << step;
        if (h.ref_it == ref.end() || rng() % 64 == 0) {
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(i--));
          continue;
        }
        ASSERT_TRUE(bytes_equal(h.it->first, h.ref_it->first)) << "seed " << seed;
        ASSERT_EQ(h.it->owned_value(), h.ref_it->second);
        if (rng() % 3 == 0 && h.ref_it != ref.begin()) {
          --h.it;
          --h.ref_it;
        } else if (rng() % 2 == 0) {
          ++h.it;
          ++h.ref_it;
        }
      }
      for (const Bytes& probe : {k, any_key(), key(0, next[0] + 1)}) {
        const auto lb = ws.lower_bound(probe);
        const auto ref_lb = ref.lower_bound(probe);
        ASSERT_EQ(lb == ws.end(), ref_lb == ref.end()) << "seed " << seed << " step " << step;
        if (ref_lb != ref.end()) ASSERT_TRUE(bytes_equal(lb->first, ref_lb->first));
        const auto found = ws.find(probe);
        ASSERT_EQ(found != ws.end(), ref.contains(probe));
        if (found != ws.end()) ASSERT_EQ(found->owned_value(), ref.at(probe));
      }
      if (step % 1000 == 999) {
        ASSERT_EQ(write_set_entries(ws), ref) << "seed " << seed << " step " << step;
        std::vector<Bytes> back;
        for (auto it = ws.end(); it != ws.begin();) {
          --it;
          back.emplace_back(it->first.begin(), it->first.end());
        }
        ASSERT_TRUE(std::equal(back.rbegin(), back.rend(), ref.begin(), ref.end(),
                               [](const Bytes& a, const auto& e) { return a == e.first; }));
      }
    }
    std::vector<Bytes> order;
    for (const auto& e : ws) order.emplace_back(e.first.begin(), e.first.end());
    ASSERT_EQ(order.size(), ref.size());
    ASSERT_TRUE(std::equal(order.begin(), order.end(), ref.begin(), ref.end(),
                           [](const Bytes& a, const auto& e) { return a == e.first; }));
    const WriteSet copy = ws;
    ASSERT_EQ(write_set_entries(copy), ref) << "seed " << seed;
    WriteSet moved = std::move(ws);
    ASSERT_EQ(write_set_entries(moved), ref) << "seed " << seed;
    WriteSet again = copy;  // a copy written further, and the original unchanged
    again.put(key(0, 0), Bytes{1});
    ASSERT_EQ(write_set_entries(copy), ref);
    ASSERT_EQ(consumed_entries(moved), ref) << "seed " << seed;
  }
}

}  // namespace
}  // namespace morvel
