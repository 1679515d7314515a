// The integer key table of the hash joins against a map of each key's row positions: ids over a
// narrow range (looked up by offset, unique ones by their marks) and keys spread wide (hashed),
// with duplicates, NULLs, negative keys and keys near +-2^53, probed with every key, its
// neighbours and keys past the range's ends, one at a time and together.
#include "sql/executor/query/join_key_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <vector>

namespace morvel::sql::join_key_table_test {

struct KeyShape {
  const char* name;
  int64_t low;
  int64_t spread;  // keys are low + [0, spread)
  size_t rows;
  bool big;     // BIGINT keys, else INTEGER
  bool unique;  // each key at most once
};

TEST(IntKeyTable, buckets_hold_each_keys_rows_in_input_order) {
  const int64_t edge = int64_t{1} << 53;
  const KeyShape shapes[] = {
      {"ids", 0, 1000, 900, false, false},
      {"ids with repeats", -500, 300, 2000, false, false},
      {"one key", 7, 1, 50, false, false},
      {"a few keys", 100, 1200, 20, false, false},
      {"wide integers", -2'000'000'000, 4'000'000'000, 3000, false, false},
      {"ids near 2^53", edge - 400, 401, 1000, true, false},
      {"ids near -2^53", -edge, 500, 1000, true, false},
      {"spread over 2^54", -edge, 2 * edge, 2500, true, false},
      {"unique ids", -70, 5000, 3000, false, true},
      {"every id of a range", 64, 1000, 1000, false, true},
      {"one unique key", -3, 1, 1, false, true},
      {"unique ids near 2^53", edge - 1300, 1301, 700, true, true},
      {"unique ids near -2^53", -edge, 129, 100, true, true},
  };
  std::mt19937_64 rng(11);
  for (const KeyShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<SqlValue> values;
    std::vector<int64_t> offsets(shape.unique ? static_cast<size_t>(shape.spread) : 0);
    std::iota(offsets.begin(), offsets.end(), int64_t{0});
    std::shuffle(offsets.begin(), offsets.end(), rng);
    for (size_t p = 0; p < shape.rows; ++p) {
      const int64_t k =
          shape.low + (shape.unique
                           ? offsets[p]
                           : static_cast<int64_t>(rng() % static_cast<uint64_t>(shape.spread)));
      if (rng() % 10 == 0) {
        values.emplace_back();
      } else {
        values.push_back(shape.big ? SqlValue::big_int(k)
                                   : SqlValue::integer(static_cast<int32_t>(k)));
      }
    }
    std::vector<const SqlValue*> keys;
    std::map<int64_t, std::vector<uint64_t>> expected;
    std::vector<uint64_t> unkeyed;
    for (size_t p = 0; p < values.size(); ++p) {
      // A row may also hand in no key value at all.
      keys.push_back(p % 17 == 3 ? nullptr : &values[p]);
      if (keys.back() == nullptr || values[p].is_null()) {
        unkeyed.push_back(p);
      } else {
        expected[shape.big ? values[p].get<SqlValueKind::BigInt>()
                           : values[p].get<SqlValueKind::Integer>()]
            .push_back(p);
      }
    }
    std::vector<uint64_t> sealed;
    std::optional<IntKeyTable> table = IntKeyTable::build(keys, sealed);
    ASSERT_TRUE(table);
    ASSERT_EQ(sealed.size(), values.size());
    // The rows of no bucket come last, in input order.
    const std::vector<uint64_t> tail(sealed.end() - static_cast<ptrdiff_t>(unkeyed.size()),
                                     sealed.end());
    EXPECT_EQ(tail, unkeyed);
    std::vector<int64_t> probes;
    for (const auto& [k, rows] : expected) {
      probes.insert(probes.end(), {k, k - 1, k + 1});
    }
    probes.insert(probes.end(), {shape.low - 1, shape.low - 1000, shape.low + shape.spread,
                                 shape.low + shape.spread + 5000, 0, INT64_MIN + 1, INT64_MAX});
    // Together, every third probe handed in as no key.
    std::vector<uint64_t> rows(probes.size());
    std::vector<uint32_t> counts(probes.size());
    const auto word_at = [&](size_t i) { return static_cast<uint64_t>(probes[i]); };
    table->find_many(
        probes.size(), word_at,
        [&](size_t i, uint64_t& word) {
          word = word_at(i);
          return i % 3 != 1;
        },
        rows.data(), counts.data());
    for (size_t i = 0; i < probes.size(); ++i) {
      const int64_t k = probes[i];
      const auto w = static_cast<uint64_t>(k);
      table->prefetch(w, table->hash(w));
      const IntKeyTable::Bucket found = table->find(w, table->hash(w));
      std::vector<uint64_t> got(sealed.begin() + found.rows,
                                sealed.begin() + found.rows + found.count);
      const auto it = expected.find(k);
      EXPECT_EQ(got, it == expected.end() ? std::vector<uint64_t>{} : it->second) << k;
      if (i % 3 == 1) {
        EXPECT_EQ(counts[i], 0u) << k;
      } else {
        EXPECT_EQ(counts[i], found.count) << k;
        if (found.count != 0) {
          EXPECT_EQ(rows[i], found.rows) << k;
        }
      }
    }
  }
}

}  // namespace morvel::sql::join_key_table_test
