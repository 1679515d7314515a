#include "sql/executor/query/keyed_row_order.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

namespace morvel::sql {
namespace {

using VK = SqlValueKind;

// hi: NULL placement class, then the variant; lo: the value's order within its variant. `exact`:
// equal prefixes mean equal first keys.
struct Prefix {
  uint64_t hi = 0;
  uint64_t lo = 0;
  uint32_t pos = 0;
  bool exact = false;
};

uint64_t signed_order(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }

uint64_t double_order(double d) {
  if (std::isnan(d)) return UINT64_MAX;  // after every number, and equal to any NaN
  if (d == 0) d = 0;                     // -0.0 equals 0.0
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

uint64_t bytes_order(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < n ? p[i] : 0);
  return v;
}

Prefix prefix_of(const SqlValue& v, const SortKeySpec& spec) {
  Prefix p;
  if (v.is_null()) {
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
      p.exact = false;
      break;
  }
  uint64_t variant = static_cast<uint8_t>(v.kind());
  if (!spec.asc) {
    variant = 255 - variant;
    p.lo = ~p.lo;
  }
  p.hi = (uint64_t{1} << 56) | (variant << 48);
  return p;
}

}  // namespace

std::vector<uint32_t> sorted_positions(std::span<const KeyedRow> rows,
                                       std::span<const SortKeySpec> specs,
                                       std::span<const size_t> key_columns) {
  std::vector<uint32_t> out(rows.size());
  if (specs.empty()) {
    std::iota(out.begin(), out.end(), 0u);
    return out;
  }
  auto key = [&](uint32_t row, size_t k) -> const SqlValue& {
    return key_columns.empty() ? rows[row].keys[k] : rows[row].row.values[key_columns[k]];
  };
  std::vector<Prefix> prefixes(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    prefixes[i] = prefix_of(key(static_cast<uint32_t>(i), 0), specs[0]);
    prefixes[i].pos = static_cast<uint32_t>(i);
  }
  std::sort(prefixes.begin(), prefixes.end(), [&](const Prefix& a, const Prefix& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    size_t first = 1;
    if (!a.exact || !b.exact) first = 0;
    for (size_t k = first; k < specs.size(); ++k) {
      const Ordering o =
          compare_sort_values(key(a.pos, k), key(b.pos, k), specs[k].asc, specs[k].nulls_first);
      if (o != Ordering::Equal) return o == Ordering::Less;
    }
    return a.pos < b.pos;  // equal keys keep their buffer order
  });
  for (size_t i = 0; i < prefixes.size(); ++i) out[i] = prefixes[i].pos;
  return out;
}

}  // namespace morvel::sql
