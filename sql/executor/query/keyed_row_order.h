// The order of a sort's buffered rows, computed once per buffer for the in-memory sort and for
// each spilled run. Each row's first key is condensed into a fixed-width prefix that orders as
// compare_sort_values does; large buffers sort the prefixes with a stable radix sort, small ones
// compare them, and ties of the prefix fall back to the full key order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sql/executor/query/value_order.h"

namespace morvel::sql {

// The first key of a row condensed for one sort key: rows order by (hi, lo) as
// compare_sort_values orders their keys, except that equal prefixes decide nothing unless
// `exact`. hi: the NULL placement class, then the variant (bits 48 and up); lo: the value's order
// within its variant (Text and Blob: their first 8 bytes, not exact).
struct SortPrefix {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool exact = false;
};
SortPrefix sort_prefix(const SqlValue& v, const SortKeySpec& spec);

// Stable LSD radix sort of `recs` over the low `bits` bits of key(r), 11 bits a pass.
template <class Record, class KeyOf>
void radix_sort_by(std::vector<Record>& recs, unsigned bits, KeyOf key) {
  constexpr unsigned kDigit = 11;
  if (bits == 0 || recs.size() < 2) return;
  std::vector<Record> other(recs.size());
  std::vector<size_t> count(size_t{1} << kDigit);
  const uint64_t mask = (uint64_t{1} << kDigit) - 1;
  for (unsigned shift = 0; shift < bits; shift += kDigit) {
    std::fill(count.begin(), count.end(), size_t{0});
    for (const Record& r : recs) ++count[(key(r) >> shift) & mask];
    size_t sum = 0;
    for (size_t& c : count) sum += std::exchange(c, sum);
    for (const Record& r : recs) other[count[(key(r) >> shift) & mask]++] = r;
    recs.swap(other);
  }
}

// Where a sort reads its rows' keys: the prefix of a row's first key under the first spec, and
// the row's keys (in `scratch` when they are not held as values).
class SortKeySource {
 public:
  virtual SortPrefix prefix(uint32_t row) const = 0;
  virtual std::span<const SqlValue> keys(uint32_t row, std::vector<SqlValue>& scratch) const = 0;

 protected:
  ~SortKeySource() = default;
};

// Positions 0..n-1 in the stable order of compare_rows_by_sort_keys under `specs` (rows with
// equal keys keep their position order).
std::vector<uint32_t> sorted_key_positions(size_t n, std::span<const SortKeySpec> specs,
                                           const SortKeySource& keys);

}  // namespace morvel::sql
