// The integer key table of the hash joins against a map of each key's row positions: ids over a
// narrow range (looked up by offset) and keys spread wide (hashed), with duplicates, NULLs,
// negative keys and keys near +-2^53, probed with every key, its neighbours and keys past the
// range's ends.
#include "sql/executor/query/join_key_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace morvel::sql::join_key_table_test {

struct KeyShape {
  const char* name;
  int64_t low;
  int64_t spread;  // keys are low + [0, spread)
  size_t rows;
  bool big;  // BIGINT keys, else INTEGER
};

TEST(IntKeyTable, buckets_hold_each_keys_rows_in_input_order) {
  const int64_t edge = int64_t{1} << 53;
  const KeyShape shapes[] = {
      {"ids", 0, 1000, 900, false},
      {"ids with repeats", -500, 300, 2000, false},
      {"one key", 7, 1, 50, false},
      {"a few keys", 100, 1200, 20, false},
      {"wide integers", -2'000'000'000, 4'000'000'000, 3000, false},
      {"ids near 2^53", edge - 400, 401, 1000, true},
      {"ids near -2^53", -edge, 500, 1000, true},
      {"spread over 2^54", -edge, 2 * edge, 2500, true},
  };
  std::mt19937_64 rng(11);
  for (const KeyShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<SqlValue> values;
    for (size_t p = 0; p < shape.rows; ++p) {
      const int64_t k =
          shape.low + static_cast<int64_t>(rng() % static_cast<uint64_t>(shape.spread));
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
    for (int64_t k : probes) {
      const auto w = static_cast<uint64_t>(k);
      table->prefetch(w, table->hash(w));
      const IntKeyTable::Bucket found = table->find(w, table->hash(w));
      std::vector<uint64_t> got(sealed.begin() + found.rows,
                                sealed.begin() + found.rows + found.count);
      const auto it = expected.find(k);
      EXPECT_EQ(got, it == expected.end() ? std::vector<uint64_t>{} : it->second) << k;
    }
  }
}

}  // namespace morvel::sql::join_key_table_test
