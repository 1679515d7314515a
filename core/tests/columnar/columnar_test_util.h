// Helpers of the columnar tests: hex fixtures, bitwise column comparison, random columns.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <random>
#include <string>

#include "common/testing/test_support.h"
#include "core/columnar/column_encoding.h"

namespace morvel::columnar::testing {

using testutil::hex;

// Plain bytes compare values bit for bit (NaN payloads and signed zeros included).
inline std::string plain_hex(const ColumnData& d) { return to_hex(*plain_encode(d, nullptr)); }

inline std::string error_text(const ColumnarError& e) { return e.message(); }

// A value of a byte-string column as its own bytes, for comparisons.
inline Bytes owned(ByteView v) { return Bytes(v.begin(), v.end()); }

inline BinaryValues binary_values(const std::vector<Bytes>& values) {
  BinaryValues out;
  for (const Bytes& v : values) out.push_back(v);
  return out;
}

// A random column of `type` with `rows` rows: values drawn from a range of `spread`, sorted
// when asked; NULL density `null_pct` percent (no bitmap at 0).
struct RandomColumn {
  ColumnData data;
  std::optional<NullBitmap> nulls;
};

inline RandomColumn random_column(std::mt19937_64& rng, LogicalType type, size_t rows,
                                  uint64_t spread, bool sorted, int null_pct) {
  RandomColumn out;
  auto pick = [&] { return spread == 0 ? rng() : rng() % spread; };
  switch (type.tag) {
    case LogicalTypeTag::Int64: {
      Int64Values v(rows);
      for (auto& x : v) x = static_cast<int64_t>(pick());
      if (sorted) std::sort(v.begin(), v.end());
      out.data = std::move(v);
      break;
    }
    case LogicalTypeTag::Float32: {
      Float32Values v(rows);
      for (auto& x : v) {
        const uint64_t r = rng();
        x = (r & 3) == 0 ? std::bit_cast<float>(static_cast<uint32_t>(r >> 8))
                         : static_cast<float>(static_cast<int64_t>(pick())) * 0.25f;
      }
      out.data = std::move(v);
      break;
    }
    case LogicalTypeTag::Float64: {
      Float64Values v(rows);
      for (auto& x : v) {
        const uint64_t r = rng();
        x = (r & 3) == 0 ? std::bit_cast<double>(rng())
                         : static_cast<double>(static_cast<int64_t>(pick())) * -0.5;
      }
      out.data = std::move(v);
      break;
    }
    case LogicalTypeTag::Bool: {
      BoolValues v(rows);
      for (auto& x : v) x = spread == 1 ? 1 : (rng() & 1);
      out.data = std::move(v);
      break;
    }
    case LogicalTypeTag::Binary: {
      std::vector<Bytes> v(rows);
      for (auto& x : v) {
        x.resize(rng() % 12);
        for (auto& byte : x) byte = static_cast<uint8_t>(spread == 0 ? rng() : 'a' + pick() % 4);
      }
      if (sorted) std::sort(v.begin(), v.end());
      out.data = binary_values(v);
      break;
    }
    case LogicalTypeTag::Fixed: {
      std::vector<Bytes> v(rows);
      for (auto& x : v) {
        x.resize(type.fixed_len);
        for (auto& byte : x) byte = static_cast<uint8_t>(spread == 0 ? rng() : pick() % 3);
      }
      if (sorted) std::sort(v.begin(), v.end());
      FixedValues f(type.fixed_len);
      for (const Bytes& x : v) f.push_back(x);
      out.data = std::move(f);
      break;
    }
  }
  if (null_pct > 0) {
    auto flags = std::make_unique<bool[]>(rows);
    for (size_t i = 0; i < rows; ++i) flags[i] = static_cast<int>(rng() % 100) >= null_pct;
    out.nulls = null_bitmap_from_bools(std::span<const bool>(flags.get(), rows));
  }
  return out;
}

}  // namespace morvel::columnar::testing
