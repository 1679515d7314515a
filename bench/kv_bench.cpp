// In-memory key-value store: point get, put + commit, and prefix scan, so that later changes
// to the store or its transactions can be compared.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "common/endian.h"
#include "core/kv/kv_store.h"

namespace morvel {
namespace {

Bytes key_of(uint64_t i) {
  Bytes k = to_bytes("table/");
  append_be<uint64_t>(k, i);
  return k;
}

KvStore filled_store(uint64_t n, size_t value_size) {
  auto store = KvStore::in_memory();
  auto txn = store.begin(TxnMode::ReadWrite);
  for (uint64_t i = 0; i < n; ++i) (void)txn.put(key_of(i), Bytes(value_size, 0x5a));
  (void)txn.commit();
  return store;
}

void BM_point_get(benchmark::State& state) {
  const uint64_t n = state.range(0);
  auto store = filled_store(n, 100);
  auto txn = store.begin(TxnMode::ReadOnly);
  std::mt19937_64 rng(1);
  std::vector<Bytes> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back(key_of(rng() % n));
  size_t i = 0;
  for (auto _ : state) {
    auto v = txn.get(keys[i++ & 4095]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_point_get)->Arg(1000)->Arg(100000)->Arg(1000000);

void BM_owned_point_get(benchmark::State& state) {
  const uint64_t n = state.range(0);
  auto store = filled_store(n, 100);
  auto txn = std::move(*store.begin_owned_transaction(TxnMode::ReadOnly));
  std::mt19937_64 rng(1);
  std::vector<Bytes> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back(key_of(rng() % n));
  size_t i = 0;
  for (auto _ : state) {
    auto v = txn->get(keys[i++ & 4095]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_owned_point_get)->Arg(100000);

// One transaction per iteration: begin, `batch` puts of 100-byte values, commit.
void BM_put_commit(benchmark::State& state) {
  const uint64_t batch = state.range(0);
  auto store = filled_store(100000, 100);
  uint64_t next = 0;
  for (auto _ : state) {
    auto txn = store.begin(TxnMode::ReadWrite);
    for (uint64_t j = 0; j < batch; ++j) (void)txn.put(key_of(next++ % 200000), Bytes(100, 1));
    auto r = txn.commit();
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_put_commit)->Arg(1)->Arg(10)->Arg(100);

// The commit alone of a transaction that rewrites every key of a store of 10,000: values of
// range(0) bytes over values of range(1), written in key order or (range(2) 1) a random one.
void BM_commit_rewrite(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const auto stored = static_cast<size_t>(state.range(1));
  auto store = filled_store(10000, stored);
  std::vector<uint64_t> ids(10000);
  for (uint64_t i = 0; i < ids.size(); ++i) ids[i] = i;
  std::mt19937_64 rng(7);
  if (state.range(2) != 0) std::shuffle(ids.begin(), ids.end(), rng);
  uint8_t fill = 0;
  for (auto _ : state) {
    auto txn = store.begin(TxnMode::ReadWrite);
    ++fill;
    for (uint64_t id : ids) (void)txn.put(key_of(id), Bytes(size, fill));
    const auto start = std::chrono::steady_clock::now();
    auto r = txn.commit();
    const auto took = std::chrono::steady_clock::now() - start;
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    // Back to the stored size, outside the timing.
    if (size != stored) {
      auto back = store.begin(TxnMode::ReadWrite);
      for (uint64_t id : ids) (void)back.put(key_of(id), Bytes(stored, fill));
      (void)back.commit();
    }
  }
  state.SetItemsProcessed(state.iterations() * ids.size());
}
BENCHMARK(BM_commit_rewrite)
    ->Args({24, 24, 0})
    ->Args({32, 24, 0})
    ->Args({400, 400, 0})
    ->Args({24, 24, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Prefix scan of `range(0)` keys out of 100000, through the plain and the owned transaction.
void BM_prefix_scan(benchmark::State& state) {
  const uint64_t width = state.range(0);
  auto store = filled_store(100000, 100);
  auto txn = store.begin(TxnMode::ReadOnly);
  // Keys 0..width-1 share the prefix "table/" + 7 zero bytes when width <= 256.
  Bytes prefix = key_of(0);
  prefix.resize(prefix.size() - (width <= 256 ? 1 : 2));
  for (auto _ : state) {
    auto it = *txn.scan_prefix(prefix);
    size_t n = 0;
    while (auto p = it.next()) n += p->second.size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * (width <= 256 ? 256 : 65536));
}
BENCHMARK(BM_prefix_scan)->Arg(256)->Arg(65536);

// A read-only scan of every pair of a store of 1,000,000 committed 32-byte values, read as views
// (as the SQL row scans read them), each value's first and last bytes touched.
void BM_full_scan_view(benchmark::State& state) {
  auto store = filled_store(1000000, 32);
  auto txn = store.begin(TxnMode::ReadOnly);
  for (auto _ : state) {
    auto it = *txn.scan_prefix(to_bytes("table/"));
    size_t n = 0;
    while (auto p = it.next_view()) n += p->second.front() + p->second.back();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_full_scan_view)->Unit(benchmark::kMillisecond);

void BM_owned_prefix_scan(benchmark::State& state) {
  auto store = filled_store(100000, 100);
  auto txn = std::move(*store.begin_owned_transaction(TxnMode::ReadOnly));
  Bytes prefix = key_of(0);
  prefix.resize(prefix.size() - 1);
  for (auto _ : state) {
    auto cursor = std::move(*txn->scan_prefix(prefix));
    size_t n = 0;
    while (true) {
      auto p = cursor->next();
      if (!p || !*p) break;
      n += (*p)->second.size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_owned_prefix_scan);

}  // namespace
}  // namespace morvel

BENCHMARK_MAIN();
