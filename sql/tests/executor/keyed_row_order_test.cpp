// The prefix-keyed order of a sort buffer against the reference: a stable sort by
// compare_rows_by_sort_keys, over random keys of every kind the prefixes condense (and some they
// do not), both directions and both NULL placements, in buffers small enough to compare the
// prefixes and large enough to radix sort them.
#include "sql/executor/query/keyed_row_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace morvel::sql {
namespace keyed_row_order_test {

SqlValue draw(std::mt19937& rng) {
  const double inf = std::numeric_limits<double>::infinity();
  switch (rng() % 12) {
    case 0:
      return SqlValue::null();
    case 1:
      return SqlValue::integer(static_cast<int32_t>(rng() % 7) - 3);
    case 2:
      return SqlValue::big_int(rng() % 2 ? INT64_MIN : static_cast<int64_t>(rng() % 5) - 2);
    case 3: {
      const double pick[] = {std::nan(""), -0.0, 0.0, 1.5, -inf, inf, -1e300, 5e-324};
      return SqlValue::float64(pick[rng() % 8]);
    }
    case 4:
      return SqlValue::float32(rng() % 3 ? static_cast<float>(rng() % 3) : std::nanf(""));
    case 5: {
      // Shared 8-byte prefixes, embedded zero bytes and prefixes of each other.
      const char* pick[] = {"", "a", "abcdefgh", "abcdefghi", "abcdefghj", "b", "ab\0c", "\xff"};
      const size_t lens[] = {0, 1, 8, 9, 9, 1, 4, 1};
      const size_t k = rng() % 8;
      return SqlValue::text(std::string(pick[k], lens[k]));
    }
    case 6:
      return SqlValue::blob(Bytes(rng() % 10, static_cast<uint8_t>(rng() % 2 ? 0 : 0xff)));
    case 7:
      return SqlValue::boolean(rng() % 2);
    case 8:
      return SqlValue::decimal(static_cast<int>(rng() % 5) * 10 - 20,
                               static_cast<uint8_t>(rng() % 2));
    case 9:
      return SqlValue::timestamp(static_cast<int64_t>(rng() % 3) - 1);
    case 10:
      return SqlValue::array({SqlValue::integer(static_cast<int32_t>(rng() % 2))});
    default:
      return SqlValue::date(static_cast<int32_t>(rng() % 3) - 1);
  }
}

// Each row's keys held as values.
struct HeldKeys final : SortKeySource {
  std::vector<std::vector<SqlValue>> rows;
  std::span<const SortKeySpec> specs;
  SortPrefix prefix(uint32_t row) const override { return sort_prefix(rows[row][0], specs[0]); }
  std::span<const SqlValue> keys(uint32_t row, std::vector<SqlValue>&) const override {
    return rows[row];
  }
};

TEST(KeyedRowOrder, equals_a_stable_sort_by_the_key_order) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    const size_t nkeys = rng() % 3;
    std::vector<SortKeySpec> specs;
    for (size_t k = 0; k < nkeys; ++k) specs.push_back({rng() % 2 == 0, rng() % 2 == 0});
    // Small buffers compare prefixes, large ones radix sort them.
    HeldKeys keys;
    keys.specs = specs;
    std::vector<std::vector<SqlValue>>& rows = keys.rows;
    rows.resize(rng() % 5 == 0 ? 256 + rng() % 1500 : 1 + rng() % 60);
    // Mostly one variant per key, as a typed column gives, sometimes mixed.
    const bool mixed = rng() % 4 == 0;
    std::mt19937 column_rng(rng());
    for (std::vector<SqlValue>& r : rows) {
      for (size_t k = 0; k < nkeys; ++k) {
        std::mt19937 value_rng(mixed ? rng() : column_rng() % 3 == 0 ? 0 : rng());
        SqlValue v = draw(mixed ? value_rng : rng);
        r.push_back(std::move(v));
      }
    }
    std::vector<uint32_t> expected(rows.size());
    std::iota(expected.begin(), expected.end(), 0u);
    std::stable_sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
      return compare_rows_by_sort_keys(rows[a], rows[b], specs) == Ordering::Less;
    });
    ASSERT_EQ(sorted_key_positions(rows.size(), specs, keys), expected) << "round " << round;
  }
}

}  // namespace keyed_row_order_test
}  // namespace morvel::sql
