// Row codec and index key throughput: rows encoded and decoded per second for a typical
// mixed row, and index keys built per second for single and composite keys.
#include <benchmark/benchmark.h>

#include <random>

#include "sql/values/relational_keys.h"
#include "sql/values/row_codec.h"

namespace morvel::sql {
namespace {

// id, name, score, active, created, tags, amount, NULL comment.
std::vector<SqlValue> typical_row(uint64_t i) {
  // Row 3, for example, holds 3, "customer-3", 1.5, false, a timestamp 3 above the base, the
  // two-element array, a decimal built from 325 and 2, and NULL. The cast to __int128 comes before
  // the multiplication, so the product is computed in 128 bits.
  return {SqlValue::big_int(static_cast<int64_t>(i)),
          SqlValue::text("customer-" + std::to_string(i)),
          SqlValue::float64(static_cast<double>(i) * 0.5),
          SqlValue::boolean(i % 2 == 0),
          SqlValue::timestamp(1700000000000000 + static_cast<int64_t>(i)),
          SqlValue::array({SqlValue::text("a"), SqlValue::text("bb")}),
          SqlValue::decimal(static_cast<__int128>(i) * 100 + 25, 2),
          SqlValue::null()};
}

std::vector<std::vector<SqlValue>> rows(size_t n) {
  std::vector<std::vector<SqlValue>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(typical_row(i));
  return out;
}

void BM_EncodeRow(benchmark::State& state) {
  // The rows are built before the timed loop, so only encoding is measured. Masking with 1023
  // works as a modulo because 1024 is a power of two: 1023 is followed by index 0.
  const auto data = rows(1024);
  size_t i = 0;
  for (auto _ : state) {
    auto bytes = encode_row(data[i++ & 1023]);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRow);

void BM_DecodeRow(benchmark::State& state) {
  std::vector<Bytes> encoded;
  // Encoding happens once, ahead of the timed loop, so the loop pays for decoding alone.
  for (const auto& r : rows(1024)) encoded.push_back(*encode_row(r));
  size_t i = 0;
  for (auto _ : state) {
    auto values = decode_row(encoded[i++ & 1023]);
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRow);

void BM_EncodeRowFixedWidth(benchmark::State& state) {
  std::vector<SqlValue> row;
  // Eight BIGINTs, from 0 to 7000021, with no text, array or NULL among them.
  for (int c = 0; c < 8; ++c) row.push_back(SqlValue::big_int(c * 1000003));
  for (auto _ : state) {
    auto bytes = encode_row(row);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRowFixedWidth);

void BM_IndexKeyInteger(benchmark::State& state) {
  uint64_t i = 0;
  for (auto _ : state) {
    // The counter is both the indexed value and the last argument, so successive keys differ.
    auto key = encode_index_key(7, SqlValue::integer(static_cast<int32_t>(i)), i);
    benchmark::DoNotOptimize(key);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexKeyInteger);

void BM_IndexKeyComposite(benchmark::State& state) {
  std::vector<std::vector<SqlValue>> keys;
  for (int i = 0; i < 1024; ++i) {
    keys.push_back({SqlValue::text("customer-" + std::to_string(i)), SqlValue::big_int(i),
                    SqlValue::float64(i * 0.25)});
  }
  uint64_t i = 0;
  for (auto _ : state) {
    // The column values repeat every 1024 iterations while the last argument keeps growing:
    // iteration 1024 pairs the values of entry 0 with 1024.
    auto key = encode_composite_index_key(9, keys[i & 1023], i);
    benchmark::DoNotOptimize(key);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexKeyComposite);

}  // namespace
}  // namespace morvel::sql

BENCHMARK_MAIN();
