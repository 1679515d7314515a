// The commit ledger against a model that keeps every mark: whatever it drops, each held stamp
// gets the answers it got when nothing was dropped, and what it keeps stays bounded by what the
// held stamps can still ask about.
#include "sql/catalog/commit_ledger.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace morvel::sql {
namespace {

// Every mark, never dropped: the answers of the ledger before it dropped anything.
struct KeptMarks {
  uint64_t last = 0;
  std::map<uint32_t, uint64_t> rows, entry, created;
  static bool after(const std::map<uint32_t, uint64_t>& marks, uint32_t id, uint64_t stamp) {
    auto it = marks.find(id);
    return it != marks.end() && it->second > stamp;
  }
};

TEST(CommitLedger, held_stamps_get_the_answers_of_a_ledger_that_keeps_every_mark) {
  std::mt19937 rng(5);
  for (int run = 0; run < 10; ++run) {
    CommitLedger ledger;
    KeptMarks model;
    std::vector<CommitLedger::Hold> holds;
    for (int step = 0; step < 2000; ++step) {
      const uint32_t pick = rng() % 10;
      if (pick == 0 && holds.size() < 6) {
        holds.push_back(ledger.hold());
        ASSERT_EQ(holds.back().stamp(), model.last);
      } else if (pick == 1 && !holds.empty()) {
        holds.erase(holds.begin() + static_cast<ptrdiff_t>(rng() % holds.size()));
      } else {
        // Mostly new tables and indexes (created and dropped), some written again and again.
        auto id = [&] { return rng() % 3 == 0 ? rng() % 8 : 8 + rng() % 100000; };
        std::vector<uint32_t> rows_of, entries_of, created;
        for (uint32_t n = rng() % 3; n > 0; --n) rows_of.push_back(id());
        for (uint32_t n = rng() % 2; n > 0; --n) entries_of.push_back(id());
        if (rng() % 3 == 0) created.push_back(id());
        ledger.record(rows_of, entries_of, created);
        if (rows_of.empty() && entries_of.empty() && created.empty()) continue;
        ++model.last;
        for (uint32_t t : rows_of) model.rows[t] = model.last;
        for (uint32_t t : entries_of) model.entry[t] = model.last;
        for (uint32_t i : created) model.created[i] = model.last;
      }
      if (step % 100 != 0) continue;
      for (const CommitLedger::Hold& h : holds) {
        const uint64_t s = h.stamp();
        for (const auto& [t, mark] : model.rows) {
          (void)mark;
          const bool entry_after = KeptMarks::after(model.entry, t, s);
          ASSERT_EQ(ledger.meets_later_commit(s, std::span(&t, 1), {}), entry_after)
              << "run " << run << " step " << step << " table " << t;
          ASSERT_EQ(ledger.meets_later_commit(s, {}, std::span(&t, 1)),
                    entry_after || KeptMarks::after(model.rows, t, s));
        }
        for (const auto& [t, mark] : model.entry) {
          (void)mark;
          ASSERT_EQ(ledger.meets_later_commit(s, {}, std::span(&t, 1)),
                    KeptMarks::after(model.entry, t, s) || KeptMarks::after(model.rows, t, s));
        }
        for (const auto& [i, mark] : model.created) {
          ASSERT_EQ(ledger.index_created_after(i, s), mark > s) << "index " << i;
        }
      }
    }
    // With no stamp held, as many commits of new tables as it keeps marks leave it next to
    // empty.
    holds.clear();
    const size_t kept = ledger.entry_count();
    for (uint32_t t = 0; t < kept; ++t) {
      const uint32_t table = 200000 + t;
      ledger.record(std::span(&table, 1), {}, {});
    }
    EXPECT_LE(ledger.entry_count(), 64u);
  }
}

TEST(CommitLedger, marks_are_kept_only_while_a_stamp_before_them_is_held) {
  CommitLedger ledger;
  const uint32_t t = 1;
  CommitLedger::Hold early = ledger.hold();
  ledger.record({}, std::span(&t, 1), {});
  // Thousands of other tables' commits: the early stamp still meets the entry change of t.
  for (uint32_t other = 100; other < 5100; ++other) ledger.record(std::span(&other, 1), {}, {});
  EXPECT_TRUE(ledger.meets_later_commit(early.stamp(), std::span(&t, 1), {}));
  EXPECT_GT(ledger.entry_count(), 5000u);
  CommitLedger::Hold late = ledger.hold();
  const uint32_t late_table = 100;
  EXPECT_FALSE(ledger.meets_later_commit(late.stamp(), std::span(&t, 1), {}));
  // Moved holds hold once; the early one let go, what only it needed goes.
  CommitLedger::Hold moved = std::move(early);
  early.release();
  EXPECT_TRUE(ledger.meets_later_commit(moved.stamp(), std::span(&t, 1), {}));
  moved.release();
  // The late stamp needs only the marks after it.
  for (uint32_t other = 100; other < 5100; ++other) ledger.record(std::span(&other, 1), {}, {});
  EXPECT_LE(ledger.entry_count(), 5000u + 64u);
  EXPECT_FALSE(ledger.meets_later_commit(late.stamp(), std::span(&t, 1), {}));
  EXPECT_TRUE(ledger.meets_later_commit(late.stamp(), {}, std::span(&late_table, 1)));
  late.release();
  for (uint32_t other = 100; other < 5100; ++other) ledger.record(std::span(&other, 1), {}, {});
  EXPECT_LE(ledger.entry_count(), 64u);
}

}  // namespace
}  // namespace morvel::sql
