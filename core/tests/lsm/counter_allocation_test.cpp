// Counters drawn by concurrent transactions (row ids, journal epochs) over both engines: every
// transaction gets values of its own, none conflicts on the counter, the stored counter never
// goes down, and a transaction that deletes the counter still meets those that draw from it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "core/kv/counter_allocator.h"
#include "core/kv/kv_store.h"
#include "core/lsm/lsm_kv.h"
#include "core/tests/lsm/lsm_test_support.h"

namespace morvel {
namespace {

struct EngineCase {
  const char* name;
  bool disk;
};

class CounterAllocation : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override { open_store(dir_, store_); }

  // The engine of the case, in `dir` when on disk.
  static void open_store(const lsm::testing::TempDir& dir, KvStore& store) {
    if (!GetParam().disk) {
      store = KvStore::in_memory();
      return;
    }
    lsm::LsmOptions o;
    o.segment_size = 1 << 16;
    o.max_segments = 4;
    auto opened = lsm::LsmKv::open(dir / "data", o);
    ASSERT_TRUE(opened) << opened.error().message();
    store = KvStore(std::shared_ptr<KvEngine>(*opened));
  }

  uint64_t reserve(KvTransaction& txn, uint64_t count) {
    auto r = reserve_counter(txn, key_, count);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->first : 0;
  }
  std::optional<uint64_t> stored() {
    auto txn = store_.begin(TxnMode::ReadOnly);
    auto v = txn.get(key_);
    if (!v || !*v) return std::nullopt;
    return load_be<uint64_t>((*v)->data());
  }

  lsm::testing::TempDir dir_;
  KvStore store_ = KvStore::in_memory();
  const Bytes key_ = Bytes{0x04, 0, 0, 0, 7};
};

TEST_P(CounterAllocation, concurrent_transactions_draw_distinct_values_and_never_meet) {
  auto a = store_.begin(TxnMode::ReadWrite);
  auto b = store_.begin(TxnMode::ReadWrite);
  EXPECT_EQ(reserve(a, 3), 1u);  // 1..3
  EXPECT_EQ(reserve(b, 2), 4u);  // 4..5
  EXPECT_EQ(reserve(a, 1), 6u);
  ASSERT_TRUE(b.put(Bytes{'b'}, Bytes{'1'}));
  ASSERT_TRUE(a.put(Bytes{'a'}, Bytes{'1'}));
  ASSERT_TRUE(b.commit());
  EXPECT_EQ(stored(), 6u);  // the highest handed out, not only b's own 5
  ASSERT_TRUE(a.commit());
  EXPECT_EQ(stored(), 6u);

  // Committed in the other order, the counter does not go down either.
  auto c = store_.begin(TxnMode::ReadWrite);
  auto d = store_.begin(TxnMode::ReadWrite);
  EXPECT_EQ(reserve(c, 1), 7u);
  EXPECT_EQ(reserve(d, 1), 8u);
  ASSERT_TRUE(d.commit());
  ASSERT_TRUE(c.commit());
  EXPECT_EQ(stored(), 8u);

  // A rolled-back reservation leaves a gap, never a value handed out twice.
  {
    auto e = store_.begin(TxnMode::ReadWrite);
    EXPECT_EQ(reserve(e, 5), 9u);
    ASSERT_TRUE(e.rollback());
  }
  auto f = store_.begin(TxnMode::ReadWrite);
  EXPECT_EQ(reserve(f, 1), 14u);
  ASSERT_TRUE(f.commit());
}

TEST_P(CounterAllocation, deleting_the_counter_meets_its_drawers_and_restarts_it) {
  {
    auto t = store_.begin(TxnMode::ReadWrite);
    EXPECT_EQ(reserve(t, 3), 1u);
    ASSERT_TRUE(t.commit());
  }
  // Drawn before the delete committed, committed after it: the drawer meets the delete.
  auto drawer = store_.begin(TxnMode::ReadWrite);
  auto deleter = store_.begin(TxnMode::ReadWrite);
  EXPECT_EQ(reserve(drawer, 1), 4u);
  ASSERT_TRUE(deleter.delete_key(key_));
  ASSERT_TRUE(deleter.commit());
  auto late = drawer.commit();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), CoreError::Kind::TxnConflict);
  EXPECT_EQ(stored(), std::nullopt);
  // Committed before the delete: the delete meets the drawer.
  auto drawer2 = store_.begin(TxnMode::ReadWrite);
  auto deleter2 = store_.begin(TxnMode::ReadWrite);
  EXPECT_EQ(reserve(drawer2, 1), 1u);  // numbered afresh after the committed delete
  ASSERT_TRUE(deleter2.delete_key(key_));
  ASSERT_TRUE(drawer2.commit());
  auto refused = deleter2.commit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::TxnConflict);
  EXPECT_EQ(stored(), 1u);
  // Within one transaction, a delete then a reservation numbers afresh from 1.
  auto both = store_.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(both.delete_key(key_));
  EXPECT_EQ(reserve(both, 2), 1u);
  ASSERT_TRUE(both.commit());
  EXPECT_GE(*stored(), 2u);
}

// A commit forgets the counters it deletes, by key or by range, and only those, whether it
// deletes fewer keys than there are counters or as many, among a few writes or many: each
// deleted one numbers afresh from 1.
TEST_P(CounterAllocation, a_commit_forgets_exactly_the_counters_it_deletes) {
  constexpr uint8_t kCount = 8;
  std::vector<Bytes> keys;
  for (uint8_t i = 0; i < kCount; ++i) keys.push_back(Bytes{0x04, 0, 0, 0, i});
  std::vector<uint64_t> next(kCount, 1);
  auto draw_all = [&] {
    auto t = store_.begin(TxnMode::ReadWrite);
    for (uint8_t i = 0; i < kCount; ++i) {
      auto r = reserve_counter(t, keys[i], 1);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->first, next[i]) << "counter " << int(i);
      next[i] = r->first + 1;
    }
    ASSERT_TRUE(t.commit());
  };
  draw_all();
  draw_all();
  struct Case {
    std::vector<uint8_t> deleted;
    std::optional<std::pair<uint8_t, uint8_t>> range;  // [first, last) of the counters
    uint8_t others = 0;                                // ordinary keys written beside
  };
  const std::vector<Case> cases = {
      {{2}, std::nullopt},
      {{1, 6}, std::nullopt},
      {{}, std::pair<uint8_t, uint8_t>{3, 6}},
      {{0}, std::pair<uint8_t, uint8_t>{5, 7}},
      {{0, 1, 2, 3, 4, 5, 6, 7}, std::nullopt},
      {{3, 7}, std::nullopt, 40},
      {{1}, std::pair<uint8_t, uint8_t>{4, 6}, 40},
  };
  for (const Case& c : cases) {
    auto t = store_.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(t.delete_key(Bytes{0x05, 1}));  // not a counter
    for (uint8_t i = 0; i < c.others; ++i) ASSERT_TRUE(t.put(Bytes{0x05, 2, i}, Bytes(8, i)));
    for (uint8_t i : c.deleted) {
      ASSERT_TRUE(t.delete_key(keys[i]));
      next[i] = 1;
    }
    if (c.range) {
      ASSERT_TRUE(t.delete_range(keys[c.range->first], keys[c.range->second]));
      for (uint8_t i = c.range->first; i < c.range->second; ++i) next[i] = 1;
    }
    ASSERT_TRUE(t.commit());
    draw_all();
  }
}

TEST_P(CounterAllocation, owned_transactions_draw_from_the_same_allocator) {
  auto owned = store_.begin_owned_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(owned);
  KvTransaction borrowed = KvTransaction::borrow_owned(**owned);
  auto plain = store_.begin(TxnMode::ReadWrite);
  EXPECT_EQ(reserve(borrowed, 2), 1u);
  EXPECT_EQ(reserve(plain, 2), 3u);
  ASSERT_TRUE(plain.commit());
  ASSERT_TRUE((*owned)->commit());
  EXPECT_EQ(stored(), 4u);
}

// Twin stores given the same random owned transactions, one drawing through reserve_counter,
// the other through the separate steps: reservations amid savepoints rolled back and released,
// deletes and malformed values of the counter, other writes, streamed scans left open across
// the writes, commits and rollbacks. Every answer, own write, scan and stored value agrees.
TEST_P(CounterAllocation, advancing_the_own_counter_in_place_matches_reading_and_writing_it) {
  lsm::testing::TempDir twin_dir;
  KvStore twin = KvStore::in_memory();
  open_store(twin_dir, twin);
  const auto text = [](const CoreResult<CounterReservation>& r) {
    if (!r) return "error " + r.error().message();
    if (r->stored_size) return "size " + std::to_string(*r->stored_size);
    return std::to_string(r->first);
  };
  const auto own_text = [&](KvTransaction& t) {
    const auto own = t.own_write(key_);
    if (!own) return std::string("none");
    if (!*own) return std::string("deleted");
    return std::string((*own)->begin(), (*own)->end());
  };
  const auto scan_text = [](KvScanIterator& it) {
    std::string out;
    while (auto pair = it.next()) {
      out += std::string(pair->first.begin(), pair->first.end()) + "=" +
             std::string(pair->second.begin(), pair->second.end()) + ";";
    }
    return out;
  };
  std::mt19937 rng(7402);
  size_t advanced = 0;
  for (int round = 0; round < 60; ++round) {
    auto a = store_.begin_owned_transaction(TxnMode::ReadWrite);
    auto b = twin.begin_owned_transaction(TxnMode::ReadWrite);
    ASSERT_TRUE(a && b);
    KvTransaction ta = KvTransaction::borrow_owned(**a);
    KvTransaction tb = KvTransaction::borrow_owned(**b);
    std::vector<std::pair<SavepointId, SavepointId>> savepoints;
    std::optional<KvScanIterator> scan_a, scan_b;
    for (int step = 0; step < 40; ++step) {
      const unsigned op = rng() % 16;
      if (op < 7) {
        const uint64_t count = 1 + rng() % 3;
        const bool had_own = ta.own_write(key_).has_value();
        const std::string want = text(reserve_counter_by_steps(tb, key_, count));
        ASSERT_EQ(text(reserve_counter(ta, key_, count)), want) << round << " " << step;
        advanced += had_own ? 1 : 0;
      } else if (op == 7) {
        auto sa = (*a)->savepoint();
        auto sb = (*b)->savepoint();
        ASSERT_TRUE(sa && sb);
        savepoints.emplace_back(*sa, *sb);
      } else if (op == 8 && !savepoints.empty()) {
        const size_t i = rng() % savepoints.size();
        ASSERT_TRUE((*a)->rollback_to_savepoint(savepoints[i].first));
        ASSERT_TRUE((*b)->rollback_to_savepoint(savepoints[i].second));
        savepoints.resize(i + 1);
      } else if (op == 9 && !savepoints.empty()) {
        const size_t i = rng() % savepoints.size();
        ASSERT_TRUE((*a)->release_savepoint(savepoints[i].first));
        ASSERT_TRUE((*b)->release_savepoint(savepoints[i].second));
        savepoints.resize(i);
      } else if (op == 10 && rng() % 3 == 0) {
        ASSERT_TRUE(ta.delete_key(key_));
        ASSERT_TRUE(tb.delete_key(key_));
      } else if (op == 11 && rng() % 4 == 0) {
        // A counter value of another size (damage), then one of its size again.
        const Bytes odd = rng() % 2 ? Bytes{1, 2, 3} : Bytes(8, uint8_t(rng() % 3));
        ASSERT_TRUE(ta.put(key_, odd));
        ASSERT_TRUE(tb.put(key_, odd));
      } else if (op == 12) {
        const Bytes other{0x04, 0, 0, 0, uint8_t(rng() % 9)};
        ASSERT_TRUE(ta.put(other, Bytes{'x'}));
        ASSERT_TRUE(tb.put(other, Bytes{'x'}));
      } else if (op == 13 && !scan_a) {
        const Bytes start{0x04}, end{0x05};
        auto sa = ta.scan_range_streaming(start, end);
        auto sb = tb.scan_range_streaming(start, end);
        ASSERT_TRUE(sa && sb);
        scan_a.emplace(std::move(*sa));
        scan_b.emplace(std::move(*sb));
      } else if (op == 14 && scan_a) {
        ASSERT_EQ(scan_text(*scan_a), scan_text(*scan_b)) << round << " " << step;
        scan_a.reset();
        scan_b.reset();
      }
      ASSERT_EQ(own_text(ta), own_text(tb)) << round << " " << step;
    }
    if (scan_a) ASSERT_EQ(scan_text(*scan_a), scan_text(*scan_b));
    scan_a.reset();
    scan_b.reset();
    const bool commit = rng() % 4 != 0;
    const auto ea = commit ? (*a)->commit() : (*a)->rollback();
    const auto eb = commit ? (*b)->commit() : (*b)->rollback();
    ASSERT_EQ(ea.has_value(), eb.has_value());
    auto ra = store_.begin(TxnMode::ReadOnly);
    auto rb = twin.begin(TxnMode::ReadOnly);
    auto va = ra.get(key_);
    auto vb = rb.get(key_);
    ASSERT_TRUE(va && vb);
    ASSERT_EQ(*va, *vb) << round;
  }
  EXPECT_GT(advanced, 200u);
}

// The in-memory store reserves a counter it knows without reading its stored value, the LSM
// store reads it every time: given the same random plain transactions, two at a time, whose
// reservations, own writes of the counter (larger and smaller values, values of another size,
// deletes), commits and rollbacks interleave, both hand out the same values, report the same
// damage and store the same counter.
TEST(CounterAllocationTwins, reserving_without_the_stored_value_matches_reading_it) {
  lsm::testing::TempDir dir;
  lsm::LsmOptions o;
  o.segment_size = 1 << 16;
  o.max_segments = 4;
  auto opened = lsm::LsmKv::open(dir / "data", o);
  ASSERT_TRUE(opened) << opened.error().message();
  KvStore disk{std::shared_ptr<KvEngine>(*opened)};
  KvStore memory = KvStore::in_memory();
  const Bytes key{0x04, 0, 0, 0, 7};
  const auto text = [](const CoreResult<CounterReservation>& r) {
    if (!r) return "error " + r.error().message();
    if (r->stored_size) return "size " + std::to_string(*r->stored_size);
    return std::to_string(r->first);
  };
  const auto stored = [&](KvStore& store) {
    auto txn = store.begin(TxnMode::ReadOnly);
    auto v = txn.get(key);
    EXPECT_TRUE(v);
    return v && *v ? to_hex(**v) : std::string("none");
  };
  std::mt19937 rng(7403);
  size_t reserved = 0, damaged = 0;
  for (int round = 0; round < 300; ++round) {
    KvTransaction m[2] = {memory.begin(TxnMode::ReadWrite), memory.begin(TxnMode::ReadWrite)};
    KvTransaction d[2] = {disk.begin(TxnMode::ReadWrite), disk.begin(TxnMode::ReadWrite)};
    bool open[2] = {true, true};
    for (int step = 0; step < 12; ++step) {
      const int t = int(rng() % 2);
      if (!open[t]) continue;
      const unsigned op = rng() % 12;
      if (op < 6) {
        const uint64_t count = 1 + rng() % 3;
        const std::string want = text(reserve_counter(d[t], key, count));
        ASSERT_EQ(text(reserve_counter(m[t], key, count)), want) << round << " " << step;
        reserved += want.starts_with("size") ? 0 : 1;
        damaged += want.starts_with("size") ? 1 : 0;
      } else if (op == 6 && rng() % 3 == 0) {
        ASSERT_TRUE(m[t].delete_key(key));
        ASSERT_TRUE(d[t].delete_key(key));
      } else if (op == 7 && rng() % 2 == 0) {
        const Bytes odd = rng() % 2 ? Bytes{1, 2, 3} : Bytes(9, 0);
        ASSERT_TRUE(m[t].put(key, odd));
        ASSERT_TRUE(d[t].put(key, odd));
      } else if (op == 8) {
        Bytes value(8);
        store_be<uint64_t>(value.data(), rng() % 40);
        ASSERT_TRUE(m[t].put(key, value));
        ASSERT_TRUE(d[t].put(key, value));
      } else if (op >= 9) {
        const bool commit = op != 11;
        const auto em = commit ? m[t].commit() : m[t].rollback();
        const auto ed = commit ? d[t].commit() : d[t].rollback();
        ASSERT_EQ(em.has_value(), ed.has_value()) << round << " " << step;
        open[t] = false;
        ASSERT_EQ(stored(memory), stored(disk)) << round << " " << step;
      }
    }
    for (int t = 0; t < 2; ++t) {
      if (!open[t]) continue;
      const auto em = m[t].commit();
      const auto ed = d[t].commit();
      ASSERT_EQ(em.has_value(), ed.has_value()) << round;
    }
    ASSERT_EQ(stored(memory), stored(disk)) << round;
  }
  EXPECT_GT(reserved, 600u);
  EXPECT_GT(damaged, 20u);
}

// A plain in-memory transaction reserves in one search of its write set (the own write found
// and the new value put at its place); its twin store takes the steps (the own write read, the
// allocator asked, the value put). Given the same random transactions, one at a time, whose
// reservations meet own values of the counter (of its size and of others), deletes, deleted
// ranges holding it or ending at it, a memory limit that refuses the put, commits and
// rollbacks, both give the same answers, own writes and stored values.
TEST(CounterAllocationTwins, reserving_in_one_search_matches_the_steps) {
  KvStore one = KvStore::in_memory(), steps = KvStore::in_memory();
  const Bytes key{0x04, 0, 0, 0, 7};
  const auto text = [](const CoreResult<CounterReservation>& r) {
    if (!r) return "error " + r.error().message();
    if (r->stored_size) return "size " + std::to_string(*r->stored_size);
    return std::to_string(r->first);
  };
  const auto own_text = [&](KvTransaction& t) {
    const auto own = t.own_write(key);
    if (!own) return std::string("none");
    return *own ? to_hex(**own) : std::string("deleted");
  };
  const auto stored = [&](KvStore& store) {
    auto txn = store.begin(TxnMode::ReadOnly);
    auto v = txn.get(key);
    EXPECT_TRUE(v);
    return v && *v ? to_hex(**v) : std::string("none");
  };
  std::mt19937 rng(7404);
  size_t reserved = 0;
  for (int round = 0; round < 200; ++round) {
    // Now and then a limit the counter's put passes or not (the store holds a few hundred bytes).
    const std::optional<uint64_t> limit =
        rng() % 8 == 0 ? std::optional<uint64_t>(rng() % 2 ? 1 : uint64_t{1} << 30) : std::nullopt;
    one.memory()->set_memory_limit(limit);
    steps.memory()->set_memory_limit(limit);
    KvTransaction a = one.begin(rng() % 16 == 0 ? TxnMode::ReadOnly : TxnMode::ReadWrite);
    KvTransaction b = steps.begin(a.mode());
    for (int step = 0; step < 10; ++step) {
      const unsigned op = rng() % 10;
      if (op < 5) {
        const uint64_t count = 1 + rng() % 3;
        const std::string want = text(reserve_counter_by_steps(b, key, count));
        ASSERT_EQ(text(reserve_counter(a, key, count)), want) << round << " " << step;
        reserved += want.starts_with("error") || want.starts_with("size") ? 0 : 1;
      } else if (op == 5) {
        ASSERT_EQ(a.delete_key(key).has_value(), b.delete_key(key).has_value());
      } else if (op == 6) {
        // The counter's key inside a deleted range, or just past one, with a write beside it.
        const Bytes start{0x04}, end = rng() % 2 ? Bytes{0x05} : key;
        ASSERT_EQ(a.delete_range(start, end).has_value(), b.delete_range(start, end).has_value());
        ASSERT_EQ(a.put(Bytes{0x04, 1}, Bytes{'x'}).has_value(),
                  b.put(Bytes{0x04, 1}, Bytes{'x'}).has_value());
      } else if (op == 7) {
        const Bytes odd = rng() % 2 ? Bytes{1, 2, 3} : Bytes(8, uint8_t(rng() % 50));
        ASSERT_EQ(a.put(key, odd).has_value(), b.put(key, odd).has_value());
      } else if (op == 8 && rng() % 3 == 0) {
        ASSERT_TRUE(a.rollback());
        ASSERT_TRUE(b.rollback());
        break;
      }
      ASSERT_EQ(own_text(a), own_text(b)) << round << " " << step;
    }
    const auto ea = a.commit();
    const auto eb = b.commit();
    ASSERT_EQ(ea.has_value(), eb.has_value()) << round;
    ASSERT_EQ(stored(one), stored(steps)) << round;
  }
  EXPECT_GT(reserved, 400u);
}

// The same twins near a memory limit: a store over the limit's allowance by a few bytes either
// side of what the counter's put charges. The one-search reservation refuses exactly where the
// steps' put does, with the same error, for a first reservation and for one over its own write,
// and a refused one leaves the transaction's own write as the steps leave it.
TEST(CounterAllocationTwins, reserving_in_one_search_is_refused_where_the_steps_are) {
  KvStore one = KvStore::in_memory(), steps = KvStore::in_memory();
  const Bytes key{0x04, 0, 0, 0, 7};
  const auto text = [](const CoreResult<CounterReservation>& r) {
    if (!r) return "error " + r.error().message();
    return std::to_string(r->first);
  };
  const auto own_text = [&](KvTransaction& t) {
    const auto own = t.own_write(key);
    if (!own) return std::string("none");
    return *own ? to_hex(**own) : std::string("deleted");
  };
  // Past the limit's allowance, and the counter known to both allocators.
  for (KvStore* store : {&one, &steps}) {
    KvTransaction t = store->begin(TxnMode::ReadWrite);
    ASSERT_TRUE(t.put(Bytes{0x03}, Bytes(kMemoryAccountAllowance + (1 << 20), 'x')));
    ASSERT_TRUE(reserve_counter(t, key, 1));
    ASSERT_TRUE(t.commit());
  }
  ASSERT_EQ(one.memory()->account_bytes(), steps.memory()->account_bytes());
  size_t refused = 0, reserved = 0;
  for (uint64_t slack = 0; slack < 160; ++slack) {
    for (const bool twice : {false, true}) {
      const uint64_t over = one.memory()->account_bytes() - kMemoryAccountAllowance;
      KvTransaction a = one.begin(TxnMode::ReadWrite);
      KvTransaction b = steps.begin(TxnMode::ReadWrite);
      if (twice) {
        ASSERT_EQ(text(reserve_counter(a, key, 2)), text(reserve_counter_by_steps(b, key, 2)));
      }
      one.memory()->set_memory_limit(over + slack);
      steps.memory()->set_memory_limit(over + slack);
      const std::string want = text(reserve_counter_by_steps(b, key, 3));
      ASSERT_EQ(text(reserve_counter(a, key, 3)), want) << slack << " " << twice;
      ASSERT_EQ(own_text(a), own_text(b)) << slack << " " << twice;
      (want.starts_with("error") ? refused : reserved) += 1;
      one.memory()->set_memory_limit(std::nullopt);
      steps.memory()->set_memory_limit(std::nullopt);
      ASSERT_TRUE(a.rollback());
      ASSERT_TRUE(b.rollback());
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(reserved, 0u);
}

// A commit can store a counter the allocator holds nothing for (never reserved, or forgotten by
// a range deletion) as written. When it lands while another transaction's reservation has read
// the older value, later reservations must still read the newest one rather than hand out
// values below it. Each case runs the commit on another thread from inside the reservation's
// read of the stored value, then reserves again as the next transaction would.
TEST(CounterAllocationRace, a_commit_during_a_reservations_read_is_never_reserved_below) {
  const Bytes key{0x04, 0, 0, 0, 9};
  const auto be = [](uint64_t v) {
    Bytes b(8);
    store_be<uint64_t>(b.data(), v);
    return b;
  };
  struct Case {
    const char* name;
    std::optional<uint64_t> stored;  // before the reservation
    bool held;                       // the allocator holds the counter before the commit
    bool forget;                     // the commit then deletes a range holding the counter
    uint64_t written;                // the commit's 8-byte value
  };
  const Case cases[] = {
      {"never reserved", std::nullopt, false, false, 1000},
      {"never reserved, stored", 5, false, false, 1000},
      {"merged, then forgotten by the range", 5, true, true, 1000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::optional<Bytes> stored;
    if (k.stored) stored = be(*k.stored);
    std::function<void()> during_read;
    CounterAllocator counters([&](ByteView) -> CoreResult<std::optional<Bytes>> {
      std::optional<Bytes> read = stored;
      if (during_read) std::thread(std::exchange(during_read, nullptr)).join();
      return read;
    });
    // A transaction's reservation of one value, as reserve_counter goes without an own write.
    const auto reserve = [&] {
      if (auto first = counters.reserve_known(key, 1)) return *first;
      const uint64_t mark = counters.watch(key);
      auto read = counters.newest(key);
      EXPECT_TRUE(read);
      const uint64_t last = read && *read ? load_be<uint64_t>((*read)->data()) : 0;
      return counters.reserve_newest(key, last, 1, mark);
    };
    if (k.held) counters.reserve(key, k.stored.value_or(0), 1);
    // The commit, under the store's commit lock: the counter's write merged if it is one, else
    // stored as written.
    during_read = [&] {
      const Bytes value = be(k.written);
      std::optional<ByteView> now;
      if (stored) now = ByteView(*stored);
      const auto merged = merged_counter_write(counters, key, ByteView(value), now);
      stored = merged ? Bytes(merged->begin(), merged->end()) : value;
      if (k.forget) counters.forget_range(Bytes{0x04}, Bytes{0x05});
    };
    reserve();  // overtaken by the commit: its own value is the commit's conflict to find
    EXPECT_FALSE(during_read);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(reserve(), k.written + uint64_t(i));
  }
}

// The same through the in-memory store: a transaction commits its raw 8-byte write of a counter
// that was just deleted while another reserves it; the next reservation comes above the stored
// value. The timing varies from round to round, so this is a check on the whole path rather
// than a case sure to meet the overtaking commit.
TEST(CounterAllocationRace, raw_commits_racing_reservations_through_the_store) {
  KvStore store = KvStore::in_memory();
  const Bytes key{0x04, 0, 0, 0, 11};
  for (int round = 0; round < 500; ++round) {
    {
      auto t = store.begin(TxnMode::ReadWrite);
      ASSERT_TRUE(t.delete_key(key));
      ASSERT_TRUE(t.commit());
    }
    const uint64_t written = 1000000 + uint64_t(round);
    std::atomic<int> ready{0};
    const auto start_together = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    bool committed = false, reserved = false;
    std::thread writer([&] {
      auto t = store.begin(TxnMode::ReadWrite);
      Bytes value(8);
      store_be<uint64_t>(value.data(), written);
      const bool put = t.put(key, value).has_value();
      start_together();
      committed = put && t.commit().has_value();
    });
    std::thread reserver([&] {
      auto t = store.begin(TxnMode::ReadWrite);
      start_together();
      reserved = reserve_counter(t, key, 1).has_value() && t.rollback().has_value();
    });
    writer.join();
    reserver.join();
    ASSERT_TRUE(committed && reserved) << round;
    auto next = store.begin(TxnMode::ReadWrite);
    auto r = reserve_counter(next, key, 1);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(r->stored_size);
    ASSERT_GT(r->first, written) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, CounterAllocation,
                         ::testing::Values(EngineCase{"memory", false}, EngineCase{"disk", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvel
