/*
 * Turns a buffer's rows into a sorted list of their positions without moving the rows themselves.
 * sort_prefix condenses a first key into integers whose unsigned order stands for the key's order,
 * and sorted_key_positions reads one such prefix per row from the SortKeySource. Small inputs go
 * straight to a comparison sort, while larger ones are radix sorted by prefix and then walked for
 * stretches of equal prefixes. Only stretches the prefix cannot decide have their full keys
 * fetched, and row position settles what is still tied.
 */
#include "sql/executor/query/keyed_row_order.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

namespace morvel::sql {
namespace {

using VK = SqlValueKind;

// Flipping the sign bit makes unsigned order match signed order: INT64_MIN maps to 0, -1 to
// 0x7FFFFFFFFFFFFFFF and 0 to 0x8000000000000000.
uint64_t signed_order(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }

uint64_t double_order(double d) {
  if (std::isnan(d)) return UINT64_MAX;  // after every number, and equal to any NaN
  if (d == 0) d = 0;                     // -0.0 equals 0.0
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  // Negative doubles grow in magnitude as their bits grow, so they are inverted whole; the others
  // only gain the top bit, which puts them above. -1.0 (0xBFF0...) becomes 0x400F..., below 1.0
  // (0x3FF0...), which becomes 0xBFF0....
  return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

// Packs the first 8 bytes with the first byte most significant and pads short values with zeros:
// "ab" gives 0x6162000000000000. The padding makes "a" and "a" followed by a zero byte equal here,
// one reason why callers mark the result as not exact.
uint64_t bytes_order(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < n ? p[i] : 0);
  return v;
}

// One row's prefix as the sorts below handle it: hi is SortPrefix::hi >> 48.
struct PrefixRecord {
  uint64_t lo;
  uint32_t at;
  // The shift loses nothing, since sort_prefix sets no bits of hi below bit 48.
  uint16_t hi;
  bool exact;
};

// Below this many rows the prefixes are compared rather than radix sorted.
constexpr size_t kRadixMinRows = 256;

}  // namespace

SortPrefix sort_prefix(const SqlValue& v, const SortKeySpec& spec) {
  SortPrefix p;
  if (v.is_null()) {
    // The class is 0 for NULLs first, 1 for values and 2 for NULLs last. It is set without looking
    // at spec.asc, so a descending key does not move the NULLs.
    p.hi = spec.nulls_first ? 0 : uint64_t{2} << 56;
    p.exact = true;
    return p;
  }
  p.exact = true;
  switch (v.kind()) {
    case VK::Integer:
      p.lo = signed_order(v.get<VK::Integer>());
      break;
    case VK::Date:
      p.lo = signed_order(v.get<VK::Date>());
      break;
    case VK::BigInt:
      p.lo = signed_order(v.get<VK::BigInt>());
      break;
    case VK::Timestamp:
      p.lo = signed_order(v.get<VK::Timestamp>());
      break;
    case VK::Time:
      p.lo = signed_order(v.get<VK::Time>());
      break;
    case VK::Boolean:
      p.lo = v.get<VK::Boolean>() ? 1 : 0;
      break;
    case VK::Double:
      p.lo = double_order(v.get<VK::Double>());
      break;
    case VK::Float:
      p.lo = double_order(v.get<VK::Float>());
      break;
    case VK::Text: {
      const std::string& s = v.get<VK::Text>();
      p.lo = bytes_order(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      p.exact = false;
      break;
    }
    case VK::Blob: {
      const Bytes& b = v.get<VK::Blob>();
      p.lo = bytes_order(b.data(), b.size());
      p.exact = false;
      break;
    }
    default:
      // These kinds leave lo at 0, so their values tie within the variant and the full comparison
      // orders them.
      p.exact = false;
      break;
  }
  uint64_t variant = static_cast<uint8_t>(v.kind());
  // Descending order complements the variant and lo but not the class, so values stay on their
  // side of the NULLs.
  if (!spec.asc) {
    variant = 255 - variant;
    p.lo = ~p.lo;
  }
  p.hi = (uint64_t{1} << 56) | (variant << 48);
  return p;
}

namespace {

// Sorts recs[0..count) (prefixes all equal, or not yet compared) by their full keys, ties by
// position: each row's keys are fetched once into `scratch`.
void sort_by_full_keys(PrefixRecord* recs, size_t count, bool by_prefix,
                       std::span<const SortKeySpec> specs, const SortKeySource& source,
                       std::vector<std::vector<SqlValue>>& scratch,
                       std::vector<std::span<const SqlValue>>& keys, std::vector<uint32_t>& index,
                       std::vector<PrefixRecord>& moved) {
  // Grown before the spans are taken, because keys[t] may point into scratch[t]; it is never
  // shrunk, so later stretches reuse the buffers.
  if (scratch.size() < count) scratch.resize(count);
  keys.resize(count);
  index.resize(count);
  for (size_t t = 0; t < count; ++t) {
    keys[t] = source.keys(recs[t].at, scratch[t]);
    index[t] = static_cast<uint32_t>(t);
  }
  // Sorts indexes rather than records so that recs and keys stay aligned while the comparator
  // reads both. std::sort is not stable, and the final comparison of `at` makes up for that.
  std::sort(index.begin(), index.end(), [&](uint32_t x, uint32_t y) {
    const PrefixRecord& a = recs[x];
    const PrefixRecord& b = recs[y];
    if (by_prefix) {
      if (a.hi != b.hi) return a.hi < b.hi;
      if (a.lo != b.lo) return a.lo < b.lo;
    }
    // Equal exact prefixes mean equal first keys.
    const size_t first = by_prefix && a.exact && b.exact ? 1 : 0;
    for (size_t k = first; k < specs.size(); ++k) {
      const Ordering o =
          compare_sort_values(keys[x][k], keys[y][k], specs[k].asc, specs[k].nulls_first);
      if (o != Ordering::Equal) return o == Ordering::Less;
    }
    return a.at < b.at;  // equal keys keep their position order
  });
  moved.assign(recs, recs + count);
  for (size_t t = 0; t < count; ++t) recs[t] = moved[index[t]];
}

}  // namespace

// Positions are held in 32 bits, so n must fit in uint32_t. No specs, or fewer than two rows,
// yields the identity order without asking the source for anything.
std::vector<uint32_t> sorted_key_positions(size_t n, std::span<const SortKeySpec> specs,
                                           const SortKeySource& source) {
  std::vector<uint32_t> out(n);
  if (specs.empty() || n < 2) {
    std::iota(out.begin(), out.end(), 0u);
    return out;
  }
  std::vector<PrefixRecord> recs(n);
  // The ranges shrink the radix work: lo values from 1000 to 1300 differ by at most 300, which
  // takes 9 bits and one pass, and a column of equal values takes none.
  uint64_t lo_min = UINT64_MAX, lo_max = 0;
  uint16_t hi_min = UINT16_MAX, hi_max = 0;
  for (size_t i = 0; i < n; ++i) {
    const SortPrefix p = source.prefix(static_cast<uint32_t>(i));
    PrefixRecord& r = recs[i];
    r = PrefixRecord{p.lo, static_cast<uint32_t>(i), static_cast<uint16_t>(p.hi >> 48), p.exact};
    lo_min = std::min(lo_min, r.lo);
    lo_max = std::max(lo_max, r.lo);
    hi_min = std::min(hi_min, r.hi);
    hi_max = std::max(hi_max, r.hi);
  }
  std::vector<std::vector<SqlValue>> scratch;
  std::vector<std::span<const SqlValue>> keys;
  std::vector<uint32_t> index;
  std::vector<PrefixRecord> moved;
  if (n < kRadixMinRows) {
    sort_by_full_keys(recs.data(), n, true, specs, source, scratch, keys, index, moved);
  } else {
    // Stable passes over lo, then over hi: equal prefixes stay in position order.
    radix_sort_by(recs, static_cast<unsigned>(std::bit_width(lo_max - lo_min)),
                  [lo_min](const PrefixRecord& r) { return r.lo - lo_min; });
    radix_sort_by(recs, static_cast<unsigned>(std::bit_width(unsigned{hi_max} - hi_min)),
                  [hi_min](const PrefixRecord& r) { return uint64_t{r.hi} - hi_min; });
    // With a single key, an exact tie is a tie of the whole key, and the stable passes have
    // already left it in position order.
    const bool prefix_decides = specs.size() == 1;
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && recs[j].lo == recs[i].lo && recs[j].hi == recs[i].hi) ++j;
      // One variant per stretch, so the stretch is exact throughout or not at all.
      if (j - i > 1 && !(prefix_decides && recs[i].exact)) {
        sort_by_full_keys(recs.data() + i, j - i, true, specs, source, scratch, keys, index, moved);
      }
      i = j;
    }
  }
  for (size_t i = 0; i < n; ++i) out[i] = recs[i].at;
  return out;
}

}  // namespace morvel::sql
