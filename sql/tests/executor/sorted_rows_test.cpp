// The sort behind ORDER BY: key order, stability, key errors, and the memory limit with its
// spilled runs, which must give exactly the in-memory order and leave no run file behind.
#include "sql/executor/query/sorted_rows.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/testing/child_process.h"
#include "common/testing/test_scale.h"
#include "common/testing/test_support.h"
#include "sql/tests/evaluator/typed_builders.h"
#include "sql/values/row_codec.h"

namespace morvel::sql {
namespace sorted_rows_test {

namespace fs = std::filesystem;
using eval_test::bin;
using eval_test::col;
using eval_test::ty;
using K = ResolvedType::Kind;

// Rows made on demand by `make(i)` for i in [0, n), with row id i; fails at `fail_at`.
class GeneratedRows final : public RowIterator {
 public:
  // The default fail_at is never reached by these row counts, so a source built without it does
  // not fail.
  GeneratedRows(uint64_t n, std::function<std::vector<SqlValue>(uint64_t)> make,
                uint64_t fail_at = UINT64_MAX)
      : n_(n), make_(std::move(make)), fail_at_(fail_at) {
    // The schema has one column however many values a row holds. Tests that use wider rows address
    // them by column index in their keys.
    ColumnMetadata c;
    c.name = "c0";
    schema_.push_back(c);
  }
  Result<std::optional<Row>, ExecutorError> next_row() override {
    // Checked before the end, and the position does not move, so every later call fails again.
    // With 5 rows and fail_at 4, the rows 0 to 3 come out and the last one fails.
    if (i_ == fail_at_) return unexpected(ExecutorError::InvalidOperation{"input", "broken"});
    // The position stays at the end, so further calls keep reporting it.
    if (i_ == n_) return std::optional<Row>();
    const uint64_t i = i_++;
    return std::optional<Row>(Row{make_(i), i});
  }
  const std::vector<ColumnMetadata>& schema() const override { return schema_; }

 private:
  uint64_t n_;
  std::function<std::vector<SqlValue>(uint64_t)> make_;
  uint64_t fail_at_;
  uint64_t i_ = 0;
  std::vector<ColumnMetadata> schema_;
};

std::unique_ptr<RowIterator> rows_of(std::vector<SqlValue> column) {
  // The rows are made after this function has returned; the shared pointer held by the lambda
  // keeps the column alive until then.
  auto shared = std::make_shared<std::vector<SqlValue>>(std::move(column));
  return std::make_unique<GeneratedRows>(
      shared->size(), [shared](uint64_t i) { return std::vector{(*shared)[i]}; });
}

SortExpr key(uint64_t column, bool asc = true, bool nulls_first = false, K kind = K::Integer) {
  return SortExpr{col(column, ty(kind)), asc, nulls_first};
}

std::vector<uint64_t> drain_ids(SortedRows& s) {
  std::vector<uint64_t> ids;
  for (;;) {
    auto r = s.next_row();
    EXPECT_TRUE(r.has_value());
    // A failed read also ends the loop. It has already been recorded as a test failure, and going
    // on could loop forever.
    if (!r || !r->has_value()) return ids;
    ids.push_back((*r)->row_id);
  }
}

size_t file_count(const fs::path& dir) {
  // The spill directory may not exist if nothing was spilled, and iterating a missing directory
  // throws, so it counts as empty.
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(SortedRows, orders_by_direction_and_null_placement_keeping_ties_in_input_order) {
  const double nan = std::nan("");
  const SqlValue N = SqlValue::null();
  auto I = [](int v) { return SqlValue::integer(v); };
  auto D = [](double v) { return SqlValue::float64(v); };
  struct Case {
    const char* name;
    std::vector<SqlValue> column;
    SortExpr key;
    std::vector<uint64_t> order;  // row ids
  };
  // Each expected list names input positions. For {2, NULL, 1, 2} ascending with NULLs last, the 1
  // at position 2 comes first, then the two 2s at 0 and 3 in input order, then the NULL at 1. NaN
  // sorts above the numbers and equal to itself, so two NaNs are a tie. Values of different kinds
  // are ordered by kind first: Integer 5 comes before BigInt 0.
  const std::vector<Case> cases = {
      {"asc nulls last", {I(2), N, I(1), I(2)}, key(0), {2, 0, 3, 1}},
      {"desc nulls first", {I(2), N, I(1), I(2)}, key(0, false, true), {1, 0, 3, 2}},
      {"desc nulls last", {I(2), N, I(1), I(2)}, key(0, false, false), {0, 3, 2, 1}},
      {"asc nulls first", {I(2), N, I(1), N}, key(0, true, true), {1, 3, 2, 0}},
      {"NaN after numbers ascending, ties kept",
       {D(nan), D(1), D(nan), D(-1)},
       key(0, true, false, K::Double),
       {3, 1, 0, 2}},
      {"NaN first descending, ties kept",
       {D(nan), D(1), D(nan), D(-1)},
       key(0, false, false, K::Double),
       {0, 2, 1, 3}},
      {"Integer before BigInt before Text",
       {SqlValue::text("a"), SqlValue::big_int(0), I(5)},
       key(0),
       {2, 1, 0}},
      {"empty input", {}, key(0), {}},
  };
  for (const Case& c : cases) {
    std::vector<SortExpr> keys;
    keys.push_back(c.key);
    auto sorted = SortedRows::from_input(rows_of(c.column), keys);
    ASSERT_TRUE(sorted.has_value()) << c.name;
    EXPECT_EQ((*sorted)->schema().size(), 1u);
    EXPECT_EQ(drain_ids(**sorted), c.order) << c.name;
    // The drain has already seen the end once; asking again must give the end, not an error or a
    // row.
    auto after = (*sorted)->next_row();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value()) << c.name << ": end repeats";
  }
}

TEST(SortedRows, second_key_decides_ties_and_no_keys_keep_input_order) {
  auto make = [](uint64_t i) {
    return std::vector{SqlValue::integer(static_cast<int>(i % 2)),
                       SqlValue::integer(static_cast<int>(i))};
  };
  std::vector<SortExpr> keys;
  keys.push_back(key(0));
  keys.push_back(key(1, false));
  auto sorted = SortedRows::from_input(std::make_unique<GeneratedRows>(6, make), keys);
  ASSERT_TRUE(sorted.has_value());
  // The first key is the parity, so the even ids come first; within each parity the second key
  // runs downward.
  EXPECT_EQ(drain_ids(**sorted), (std::vector<uint64_t>{4, 2, 0, 5, 3, 1}));

  std::vector<Row> rows;
  // Ids start at 10 so that a sort which renumbered rows by position would be caught.
  for (uint64_t i = 0; i < 4; ++i) rows.push_back(Row{make(i), 10 + i});
  auto unsorted = SortedRows::from_rows({}, std::move(rows), {});
  ASSERT_TRUE(unsorted.has_value());
  EXPECT_EQ(drain_ids(**unsorted), (std::vector<uint64_t>{10, 11, 12, 13}));
}

TEST(SortedRows, a_key_or_input_error_on_the_last_row_fails_the_whole_sort) {
  // c0 / c1 with c1 = 0 only on the last row.
  auto make = [](uint64_t i) {
    // Row 4 is the last of five, so the division by zero appears after four good keys.
    return std::vector{SqlValue::integer(1), SqlValue::integer(i == 4 ? 0 : 1)};
  };
  std::vector<SortExpr> keys;
  keys.push_back(SortExpr{bin(ast::BinaryOperator::Div, col(0), col(1), ty(K::Integer))});
  auto failed = SortedRows::from_input(std::make_unique<GeneratedRows>(5, make), keys);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "evaluation error: division by zero");

  // There are no keys here, so the failure can come from the input alone. Both errors come from
  // building the sort, before a row is handed out.
  auto broken = SortedRows::from_input(std::make_unique<GeneratedRows>(5, make, 4), {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "invalid operation: input - broken");
}

TEST(SortedRows, past_the_limit_without_spill_directory_fails_instead_of_growing) {
  SortOptions options;
  options.memory_limit = 64 << 10;
  auto make = [](uint64_t i) { return std::vector{SqlValue::integer(static_cast<int>(i))}; };
  std::vector<SortExpr> keys;
  keys.push_back(key(0));
  // No spill directory is set, so the sort has nowhere to put rows once 64 KiB are used.
  auto failed =
      SortedRows::from_input(std::make_unique<GeneratedRows>(100000, make), keys, options);
  ASSERT_FALSE(failed.has_value());
  const std::string m = failed.error().message();
  EXPECT_EQ(m.rfind("resource exhausted: query memory limit exceeded: ", 0), 0u) << m;
  // The message carries the configured limit in bytes: 64 * 1024 = 65536.
  EXPECT_NE(m.find(" bytes (limit 65536)"), std::string::npos) << m;
}

// A sort asked for its first rows only (ORDER BY ... LIMIT) hands out exactly the leading rows
// of the full sort, ties in input order, whatever the keys, the bound and the memory limit (small
// limits trim and spill the kept rows). With ties (FETCH ... WITH TIES) it hands out those rows
// and every row whose keys equal the last of them, then possibly later rows of the full order.
TEST(SortedRows, first_rows_are_the_leading_rows_of_the_full_sort) {
  testutil::TempDir dir("sort-first");
  const fs::path spill = dir / "spill";
  // A fixed seed makes each round repeatable, so the round number in a failure message is enough
  // to find it again.
  std::mt19937 rng(11);
  size_t spilled_rounds = 0;
  const uint64_t rounds = testutil::scaled(240, 60);
  for (uint64_t round = 0; round < rounds; ++round) {
    const uint32_t seed = rng();
    auto generate = [seed](uint64_t i) {
      // A row depends on the round's seed and its own index alone, not on the order in which rows
      // are made.
      std::mt19937 r(seed ^ static_cast<uint32_t>(i * 2654435761u));
      const uint32_t pick = r() % 8;
      std::vector<SqlValue> v;
      // About one value in eight is NULL and one in eight NaN; the rest are six whole numbers from
      // -2 to 3, so ties are frequent.
      v.push_back(pick == 0   ? SqlValue::null()
                  : pick == 1 ? SqlValue::float64(std::nan(""))
                              : SqlValue::float64(static_cast<double>(r() % 6) - 2));
      v.push_back(r() % 4 == 0 ? SqlValue::null() : SqlValue::integer(static_cast<int>(r() % 3)));
      v.push_back(SqlValue::text("row " + std::to_string(i)));
      return v;
    };
    // A quarter of the rounds have fewer than 20 rows, zero included, to reach the empty and tiny
    // inputs.
    const uint64_t n = rng() % 4 == 0 ? rng() % 20 : rng() % 4000;
    // Each row generated once (seeding a generator per row is most of the work), then read by
    // the two sorts and the reference.
    std::vector<std::vector<SqlValue>> rows(n);
    for (uint64_t i = 0; i < n; ++i) rows[i] = generate(i);
    // Captures the rows by reference, so they must outlive both sorts of the round.
    auto make = [&rows](uint64_t i) { return rows[i]; };
    std::vector<SortExpr> keys;
    // Zero to three keys, and the same column may be picked twice. With no keys the full order is
    // the input order.
    for (size_t k = rng() % 4; k > 0; --k) {
      const uint64_t c = rng() % 3;
      keys.push_back(key(c, rng() % 2 == 0, rng() % 2 == 0, c == 0 ? K::Double : K::Integer));
      if (c == 2) keys.back().expr = col(2, ty(K::Text));
    }
    // The bounds sit around the edges: nothing, one row, one short of all, exactly all, more than
    // there are, and the largest integer, where adding to the bound would overflow. The guard
    // keeps n - 1 from wrapping when there are no rows.
    const uint64_t bounds[] = {0, 1, 2, 7, n / 3, n > 0 ? n - 1 : 0, n, n + 5, UINT64_MAX};
    const uint64_t first = bounds[rng() % 9];
    SortOptions options;
    const uint64_t limits[] = {kDefaultSortMemoryLimit, 8 << 10, 64 << 10};
    options.memory_limit = limits[rng() % 3];
    options.spill.spill_dir = spill;

    const bool ties = rng() % 2 == 0;
    // The full sort uses the default options, without a spill directory, so it serves as the
    // in-memory yardstick for the bounded one.
    auto full = SortedRows::from_input(std::make_unique<GeneratedRows>(n, make), keys);
    ASSERT_TRUE(full.has_value());
    const std::vector<uint64_t> order = drain_ids(**full);
    // Key values are copied out once per row, which keeps the many comparisons below from
    // evaluating expressions. This works because each key is a plain column reference.
    std::vector<std::vector<SqlValue>> row_keys(n);
    for (uint64_t id = 0; id < n; ++id) {
      const std::vector<SqlValue>& v = rows[id];
      for (const SortExpr& k : keys) {
        row_keys[id].push_back(v[k.expr.as<TypedExprKind::ColumnRef>()->column_index]);
      }
    }
    auto keys_of = [&](uint64_t id) -> const std::vector<SqlValue>& { return row_keys[id]; };
    // The full sort itself against a stable sort of the row ids by their key values.
    std::vector<uint64_t> reference(n);
    for (uint64_t i = 0; i < n; ++i) reference[i] = i;
    std::stable_sort(reference.begin(), reference.end(), [&](uint64_t a, uint64_t b) {
      return compare_rows_by_sort_keys(keys_of(a), keys_of(b), keys) == Ordering::Less;
    });
    ASSERT_EQ(order, reference) << "round " << round;
    size_t keep = std::min<uint64_t>(first, order.size());
    // Equal keys are neighbours in the full order, so comparing each row with the one before it is
    // enough. For keys 1, 1, 2, 2, 2, 3 and a bound of 3, the count grows from 3 to 5. A bound of
    // 0 has no last row to tie with and stays 0.
    while (ties && keep > 0 && keep < order.size() &&
           compare_rows_by_sort_keys(keys_of(order[keep]), keys_of(order[keep - 1]), keys) ==
               Ordering::Equal) {
      ++keep;
    }
    std::vector<uint64_t> expected(order.begin(), order.begin() + static_cast<ptrdiff_t>(keep));
    auto top = SortedRows::from_input(std::make_unique<GeneratedRows>(n, make), keys, options,
                                      first, ties);
    ASSERT_TRUE(top.has_value()) << top.error().message();
    spilled_rounds += (*top)->spilled_runs() > 0;
    std::vector<uint64_t> got;
    for (;;) {
      auto r = (*top)->next_row();
      ASSERT_TRUE(r.has_value()) << r.error().message();
      if (!r->has_value()) break;
      got.push_back((*r)->row_id);
      // The text names the row's own id, so values that were paired with another row's id on the
      // way through a run would show here.
      ASSERT_EQ((*r)->values[2].get<SqlValueKind::Text>(), "row " + std::to_string(got.back()));
    }
    // Extra rows are tolerated with ties alone; without them a longer result fails the comparison
    // below.
    if (ties && got.size() > expected.size()) {
      // Rows past the ties follow in the full order (a spilled run kept them).
      auto at = order.begin() + static_cast<ptrdiff_t>(keep);
      for (size_t i = expected.size(); i < got.size(); ++i) {
        at = std::find(at, order.end(), got[i]);
        ASSERT_NE(at, order.end()) << "round " << round << ": row " << got[i] << " out of order";
      }
      // The extras are cut off once checked, so the rows that must be present are still compared
      // exactly.
      got.resize(expected.size());
    }
    ASSERT_EQ(got, expected) << "round " << round << ", " << n << " rows, first " << first
                             << ", ties " << ties << ", limit " << options.memory_limit;
    // The drained sort is still alive at this point, so its run files must go when the reading
    // ends and not wait for its destruction.
    EXPECT_EQ(file_count(spill), 0u);
  }
  // Guards the test itself: if the limits stopped forcing spills, the rounds would pass without
  // covering them. With 240 rounds more than 10 must have spilled.
  EXPECT_GT(spilled_rounds, rounds / 24);
}

TEST(SortedRows, first_rows_keep_the_errors_and_the_limit_applies_to_the_kept_rows) {
  auto make = [](uint64_t i) {
    return std::vector{SqlValue::integer(static_cast<int>(i)), SqlValue::integer(i == 4 ? 0 : 1)};
  };
  std::vector<SortExpr> div;
  div.push_back(SortExpr{bin(ast::BinaryOperator::Div, col(0), col(1), ty(K::Integer))});
  // Even a bound of 0 reads the whole input and evaluates its keys, so an error on the last row is
  // still reported.
  for (uint64_t first : {0, 1, 10}) {
    auto failed = SortedRows::from_input(std::make_unique<GeneratedRows>(5, make), div, {}, first);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "evaluation error: division by zero");
    auto broken =
        SortedRows::from_input(std::make_unique<GeneratedRows>(5, make, 4), {}, {}, first);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().message(), "invalid operation: input - broken");
  }

  // 100,000 rows under 64 KiB without a spill directory: the first 10 fit, 50,000 do not.
  SortOptions options;
  options.memory_limit = 64 << 10;
  std::vector<SortExpr> desc;
  desc.push_back(key(0, false));
  // The input ascends and the sort descends, so every new row beats those kept so far. The limit
  // holds only if the displaced rows are really let go.
  auto ten =
      SortedRows::from_input(std::make_unique<GeneratedRows>(100000, make), desc, options, 10);
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(drain_ids(**ten), (std::vector<uint64_t>{99999, 99998, 99997, 99996, 99995, 99994,
                                                     99993, 99992, 99991, 99990}));
  auto many =
      SortedRows::from_input(std::make_unique<GeneratedRows>(100000, make), desc, options, 50000);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message().rfind("resource exhausted: query memory limit exceeded: ", 0),
            0u);
}

// A row the row codec refuses (here Text that is not UTF-8) is buffered as values: the in-memory
// sort, bounded or not, orders and returns it like any other row; a run cannot store it, so a
// sort that spills fails, leaving no run behind.
TEST(SortedRows, rows_the_codec_refuses_sort_in_memory_and_fail_a_spill) {
  auto make = [](uint64_t i) {
    // There are 13 different stems, so ties are many, and every third row gets a byte that can
    // never occur in UTF-8.
    std::string s = "t" + std::to_string(i * 7919 % 13);
    if (i % 3 == 0) s += "\xff";
    return std::vector{SqlValue::text(s), SqlValue::integer(static_cast<int>(i))};
  };
  std::vector<SortExpr> keys;
  keys.push_back(SortExpr{col(0, ty(K::Text)), false, false});
  const uint64_t n = 3000;
  std::vector<uint64_t> expected(n);
  for (uint64_t i = 0; i < n; ++i) expected[i] = i;
  // Greater-than on the raw text gives the descending order, and the stable sort keeps ties by id
  // as the real sort must.
  std::stable_sort(expected.begin(), expected.end(), [&](uint64_t a, uint64_t b) {
    return make(a)[0].get<SqlValueKind::Text>() > make(b)[0].get<SqlValueKind::Text>();
  });
  // The first pass has no bound and the second keeps five rows; both stay in memory under the
  // default limit.
  for (const std::optional<uint64_t> first :
       {std::optional<uint64_t>(), std::optional<uint64_t>(5)}) {
    auto sorted = SortedRows::from_input(std::make_unique<GeneratedRows>(n, make), keys, {}, first);
    ASSERT_TRUE(sorted.has_value()) << sorted.error().message();
    std::vector<uint64_t> got;
    for (;;) {
      auto r = (*sorted)->next_row();
      ASSERT_TRUE(r.has_value());
      if (!r->has_value()) break;
      // The row is built again from its id, so the invalid bytes are compared too and must come
      // back unchanged.
      const std::vector<SqlValue> want = make((*r)->row_id);
      ASSERT_EQ((*r)->values.size(), 2u);
      ASSERT_EQ((*r)->values[0].get<SqlValueKind::Text>(), want[0].get<SqlValueKind::Text>());
      ASSERT_EQ((*r)->values[1].get<SqlValueKind::Integer>(), static_cast<int>((*r)->row_id));
      got.push_back((*r)->row_id);
    }
    const size_t want = first.value_or(n);
    EXPECT_EQ(got, std::vector<uint64_t>(expected.begin(), expected.begin() + want));
  }
  testutil::TempDir dir("sort-spill");
  SortOptions options;
  // Small enough that 3000 rows cannot stay in memory, which forces the run the codec refuses to
  // write.
  options.memory_limit = 16 << 10;
  options.spill.spill_dir = dir / "spill";
  auto spilled = SortedRows::from_input(std::make_unique<GeneratedRows>(n, make), keys, options);
  EXPECT_FALSE(spilled.has_value());
  EXPECT_EQ(file_count(*options.spill.spill_dir), 0u);
}

// Rows to write as a run: each one's row word, keys and values, encoded when written.
struct KeyedRunRows final : RunRows {
  // Runs are written in the order given by the caller's index list, so these rows may stand in any
  // order.
  std::vector<KeyedRow> rows;
  uint64_t row_word(uint32_t i) const override { return rows[i].row.row_id; }
  // The returned views point into the caller's two buffers, so they hold only until those buffers
  // are changed. A row that cannot be encoded ends the call with the error.
  StorageResult<std::pair<ByteView, ByteView>> record(uint32_t i, Bytes& key,
                                                      Bytes& row) const override {
    MORVEL_TRY_VOID(encode_row_into(rows[i].keys, key));
    MORVEL_TRY_VOID(encode_row_into(rows[i].row.values, row));
    return std::pair{ByteView(key), ByteView(row)};
  }
};

TEST(SortSpill, a_run_without_directory_fails) {
  KeyedRunRows rows;
  rows.rows.resize(3);
  const std::vector<uint32_t> order = {0, 1, 2};
  // The default configuration names no directory, and the write must report that instead of
  // choosing a place itself.
  auto r = SortSpill::write_rows(rows, order, SortSpillConfig{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid operation: sort spill - sort spill: spill directory not configured");
}

// A run whose records carry fewer keys than the merge sorts by (a damaged or foreign run file)
// fails the merge instead of reading keys past the record's; the run file goes either way.
TEST(SortSpill, a_run_with_fewer_keys_than_the_merge_fails_it) {
  testutil::TempDir dir("sort-spill");
  SortSpillConfig config;
  config.spill_dir = dir / "spill";
  KeyedRunRows rows;
  rows.rows.resize(2);
  for (int i = 0; i < 2; ++i) {
    rows.rows[i].row.row_id = static_cast<uint64_t>(i);
    rows.rows[i].row.values = {SqlValue::integer(i)};
    // Row 0 gets key 1 and row 1 gets key 0, so writing them in the order {1, 0} makes a properly
    // sorted run. The one fault left is the number of keys.
    rows.rows[i].keys = {SqlValue::integer(1 - i)};
  }
  // The merge is told to compare two keys, while each record holds one.
  const std::vector<SortKeySpec> two(2);
  const std::vector<uint32_t> order = {1, 0};
  auto path = SortSpill::write_rows(rows, order, config);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  std::string failure;
  {
    // The missing key may be noticed when the run is opened or when a row is read; either place is
    // accepted, and the message is checked after both. The enclosing block ends the merge before
    // the files are counted.
    auto merge = SortSpill::merge_runs(two, {*path});
    if (!merge) {
      failure = merge.error().message();
    } else {
      Row row;
      // Four reads are more than the two rows need, so a merge that never reported an end could
      // not hang the test.
      for (int guard = 0; guard < 4 && failure.empty(); ++guard) {
        auto more = merge->next_into(row);
        if (!more)
          failure = more.error().message();
        else if (!*more)
          break;
      }
    }
  }
  EXPECT_NE(failure.find("sort spill: run record lacks sort keys"), std::string::npos) << failure;
  EXPECT_EQ(file_count(*config.spill_dir), 0u);
}

// Random rows over mixed values, NULLs, NaNs and many ties, under a limit of a few kilobytes:
// every key shape gives the in-memory order, values and row ids intact.
TEST(SortedRows, spilled_sort_gives_the_in_memory_order_and_leaves_no_runs) {
  testutil::TempDir dir("sort-spill");
  const fs::path spill = dir / "spill";
  auto make = [](uint64_t i) {
    // Seeding from the index gives both sorts the same rows, although each generates them
    // separately.
    std::mt19937 rng(static_cast<uint32_t>(i * 2654435761u));
    std::vector<SqlValue> v;
    // The first column mixes NULL, NaN, text of up to 39 characters and the numbers 0 to 6, so
    // runs have to keep the kind of a value and cope with records of different lengths.
    const uint32_t pick = rng() % 10;
    v.push_back(pick == 0   ? SqlValue::null()
                : pick == 1 ? SqlValue::float64(std::nan(""))
                : pick == 2 ? SqlValue::text(std::string(rng() % 40, 'x'))
                            : SqlValue::float64(static_cast<double>(rng() % 7)));
    v.push_back(rng() % 5 == 0 ? SqlValue::null() : SqlValue::integer(static_cast<int>(rng() % 3)));
    v.push_back(SqlValue::text("row " + std::to_string(i)));
    return v;
  };
  std::vector<std::vector<SortExpr>> shapes(3);
  shapes[0].push_back(key(0, false, true, K::Double));
  shapes[1].push_back(key(1, true, true));
  shapes[1].push_back(key(0, false, false, K::Double));
  // shapes[2]: no keys at all
  uint64_t listened_runs = 0, listened_bytes = 0;
  for (const auto& keys : shapes) {
    auto expected = SortedRows::from_input(std::make_unique<GeneratedRows>(3000, make), keys);
    ASSERT_TRUE(expected.has_value());
    SortOptions options;
    options.memory_limit = 16 << 10;
    options.spill.spill_dir = spill;
    // The listener receives bytes and runs. It adds to counters outside the loop, so the totals
    // cover all three key shapes.
    options.spill.listener = std::make_shared<const SpillListener>([&](uint64_t b, uint64_t n) {
      listened_bytes += b;
      listened_runs += n;
    });
    auto spilled =
        SortedRows::from_input(std::make_unique<GeneratedRows>(3000, make), keys, options);
    ASSERT_TRUE(spilled.has_value()) << spilled.error().message();
    EXPECT_GT((*spilled)->spilled_runs(), 5u);
    // Both sorts are read in step: each pair must agree on the row id, and both must end on the
    // same call.
    for (;;) {
      auto a = (*expected)->next_row();
      auto b = (*spilled)->next_row();
      ASSERT_TRUE(a.has_value() && b.has_value());
      ASSERT_EQ(a->has_value(), b->has_value());
      if (!a->has_value()) break;
      ASSERT_EQ((*a)->row_id, (*b)->row_id);
      ASSERT_EQ((*a)->values.size(), (*b)->values.size());
      EXPECT_EQ((*b)->values[2].get<SqlValueKind::Text>(), "row " + std::to_string((*b)->row_id));
    }
    EXPECT_EQ(file_count(spill), 0u);
  }
  // Each of the three shapes spills at least 6 runs, so at least 18 are reported.
  EXPECT_GT(listened_runs, 15u);
  // The bound is 144,000 bytes, or 16 for each of the 3000 rows in each of the three sorts.
  EXPECT_GT(listened_bytes, 3u * 3000 * 16);
}

// Hundreds of runs: merged level by level as they come, so the final merge opens only a few,
// and the order is still the in-memory one.
TEST(SortedRows, many_runs_merge_in_levels_in_the_same_order) {
  testutil::TempDir dir("sort-spill");
  auto make = [](uint64_t i) {
    // 7919 shares no factor with 1000, so the keys take all 1000 values and each occurs 40 times
    // in 40,000 rows. Ties therefore stretch over many runs, and merging in levels must still keep
    // them in input order.
    return std::vector{SqlValue::integer(static_cast<int>(i * 7919 % 1000)),
                       SqlValue::integer(static_cast<int>(i))};
  };
  std::vector<SortExpr> keys;
  keys.push_back(key(0, false));
  auto expected = SortedRows::from_input(std::make_unique<GeneratedRows>(40000, make), keys);
  ASSERT_TRUE(expected.has_value());
  SortOptions options;
  options.memory_limit = 8 << 10;
  options.spill.spill_dir = dir / "spill";
  uint64_t written = 0;
  options.spill.listener =
      std::make_shared<const SpillListener>([&](uint64_t, uint64_t n) { written += n; });
  auto spilled =
      SortedRows::from_input(std::make_unique<GeneratedRows>(40000, make), keys, options);
  ASSERT_TRUE(spilled.has_value()) << spilled.error().message();
  // The two figures belong together: over 300 runs were written, yet fewer than 64 are left for
  // the last merge, so the others were merged earlier.
  EXPECT_GT(written, 300u) << "runs written, merged ones included";
  EXPECT_LT((*spilled)->spilled_runs(), 64u) << "runs open in the final merge";
  EXPECT_EQ(drain_ids(**spilled), drain_ids(**expected));
  // Counted after the drain above, when both the original runs and the merged ones must be gone.
  EXPECT_EQ(file_count(*options.spill.spill_dir), 0u);
}

TEST(SortedRows, abandoned_and_failed_spilled_sorts_remove_their_runs) {
  testutil::TempDir dir("sort-spill");
  SortOptions options;
  options.memory_limit = 8 << 10;
  options.spill.spill_dir = dir / "spill";
  auto make = [](uint64_t i) { return std::vector{SqlValue::integer(static_cast<int>(i % 97))}; };
  std::vector<SortExpr> keys;
  keys.push_back(key(0));
  {
    auto sorted =
        SortedRows::from_input(std::make_unique<GeneratedRows>(5000, make), keys, options);
    ASSERT_TRUE(sorted.has_value());
    ASSERT_TRUE((*sorted)->next_row().has_value());
    // Run files have to exist while the sort is being read; otherwise the zero after the block
    // would prove nothing.
    EXPECT_GT(file_count(*options.spill.spill_dir), 1u);
  }
  EXPECT_EQ(file_count(*options.spill.spill_dir), 0u) << "abandoned after one row";

  // The input breaks at row 4000 of 5000, when the 8 KiB limit has already forced runs out. No
  // sort object is returned, so the failing call has to remove them itself.
  auto broken =
      SortedRows::from_input(std::make_unique<GeneratedRows>(5000, make, 4000), keys, options);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(file_count(*options.spill.spill_dir), 0u) << "input failed after several runs";

  // A spill directory that cannot be created: the error names the cause, nothing is left.
  std::ofstream(dir / "file") << "x";
  // A regular file stands where a parent directory is needed, so creating the spill directory
  // fails whatever permissions the test runs with.
  options.spill.spill_dir = dir / "file" / "spill";
  auto unwritable =
      SortedRows::from_input(std::make_unique<GeneratedRows>(5000, make), keys, options);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().message().rfind("invalid operation: sort spill - sort spill: ", 0),
            0u)
      << unwritable.error().message();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run far slower, so they sort a fifth of the rows.
constexpr uint64_t kLargeRows = 200000;
constexpr bool kMeasureRss = false;  // shadow memory swamps the figure
#else
constexpr uint64_t kLargeRows = 1000000;
constexpr bool kMeasureRss = true;
#endif

// Scans the process status, one field to a line. The name must include its colon, as in "VmRSS:",
// because it is compared with the whole first word. The result is in KiB, or 0 if the field is
// missing.
uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string name;
  uint64_t value = 0;
  while (in >> name) {
    if (name == field) {
      in >> value;
      return value;
    }
    // Skips the rest of a line that did not match, using the name as scratch space; the next read
    // overwrites it.
    std::getline(in, name);
  }
  return 0;
}

// One million rows under a 4 MiB limit: several runs, exactly the in-memory order (DESC NULLS
// FIRST, ties in input order), a peak resident size that stays within three times the limit, and
// an empty spill directory afterwards. The spilled sort runs in a child, so its peak is its own.
TEST(SortedRows, a_million_rows_spill_within_the_limit) {
  auto make = [](uint64_t i) {
    // The product wraps modulo 2^64, and the shift keeps its top 24 bits, which scatters
    // consecutive indexes without a random generator.
    const uint64_t h = (i * 0x9E3779B97F4A7C15ull) >> 40;
    // About 2% of the keys are NULL and 2% NaN. The rest take at most 4800 values, so a million
    // rows give around 200 ties for each. Eighths are exact in binary, so no rounding blurs the
    // ties.
    SqlValue k = h % 50 == 0   ? SqlValue::null()
                 : h % 50 == 1 ? SqlValue::float64(std::nan(""))
                               : SqlValue::float64(static_cast<double>(h % 5000) / 8);
    return std::vector{std::move(k), SqlValue::integer(static_cast<int>(i)),
                       SqlValue::text("s" + std::to_string(h % 100000))};
  };
  std::vector<SortExpr> keys;
  keys.push_back(key(0, false, true, K::Double));
  std::vector<uint64_t> expected;
  {
    SortOptions unlimited;
    // The reference has to stay in memory, and this many rows could pass the default limit.
    unlimited.memory_limit = UINT64_MAX;
    auto in_memory =
        SortedRows::from_input(std::make_unique<GeneratedRows>(kLargeRows, make), keys, unlimited);
    ASSERT_TRUE(in_memory.has_value());
    expected = drain_ids(**in_memory);
  }
  ASSERT_EQ(expected.size(), kLargeRows);
  // Returns the memory freed by the in-memory sort to the system. Left resident, it would raise
  // the child's base figure and could be reused there, hiding growth of the spilled sort.
  malloc_trim(0);

  testutil::TempDir dir("sort-spill");
  const fs::path spill = dir / "spill";
  const uint64_t limit = 4 << 20;
  const std::string outcome = testutil::run_in_child({0, 300}, [&] {
    std::ofstream("/proc/self/clear_refs") << "5";  // peak resident size starts here
    // Taken before the sort exists, so that what the process already holds, the expected ids among
    // it, is not charged to the sort.
    const uint64_t base_kib = status_kib("VmRSS:");
    SortOptions options;
    options.memory_limit = limit;
    options.spill.spill_dir = spill;
    auto sorted =
        SortedRows::from_input(std::make_unique<GeneratedRows>(kLargeRows, make), keys, options);
    // Fewer than four runs would mean the limit was not really applied, so that counts as a
    // failure too.
    if (!sorted.has_value() || (*sorted)->spilled_runs() < 4) return false;
    uint64_t n = 0;
    for (;; ++n) {
      auto r = (*sorted)->next_row();
      if (!r.has_value()) return false;
      if (!r->has_value()) break;
      // The length check comes first, so a sort that returns too many rows fails here instead of
      // reading past the expected ids.
      if (n >= expected.size() || (*r)->row_id != expected[n]) return false;
      if ((*r)->values[1].get<SqlValueKind::Integer>() != static_cast<int32_t>((*r)->row_id)) {
        return false;
      }
    }
    // Destroys the sort before the peak is read, so its teardown is measured as well. The peak is
    // a high-water mark and does not fall when memory is freed.
    sorted->reset();
    const uint64_t peak_kib = status_kib("VmHWM:");
    // The subtraction is unsigned, so it is made only when the peak is above the base. Three times
    // 4 MiB allows a growth of 12,288 KiB.
    if (kMeasureRss && peak_kib > base_kib && (peak_kib - base_kib) * 1024 > 3 * limit) {
      std::fprintf(stderr, "peak %llu KiB over a base of %llu KiB\n",
                   static_cast<unsigned long long>(peak_kib),
                   static_cast<unsigned long long>(base_kib));
      return false;
    }
    // A sort that ended early would match every row it returned, so the count is checked as well.
    return n == kLargeRows;
  });
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(file_count(spill), 0u);
}

}  // namespace sorted_rows_test
}  // namespace morvel::sql
