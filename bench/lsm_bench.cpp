// LSM file benchmarks: table writing (plain and zstd), point lookups through the buffer pool
// (warm, cold and bloom-negative), memtable inserts and log appends.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "common/random.h"
#include "core/lsm/buffer_pool.h"
#include "core/lsm/memtable.h"
#include "core/lsm/sstable_reader.h"
#include "core/lsm/sstable_writer.h"
#include "core/lsm/wal.h"

namespace {
using namespace morvel;
using namespace morvel::lsm;

// Each call creates a directory of its own under a random name, so the returned file is the only
// thing in it and callers clean up by removing path.parent_path(). Call it once per benchmark and
// keep the path, since a second call gives another directory.
std::filesystem::path scratch(const char* name) {
  auto dir =
      std::filesystem::temp_directory_path() / ("morvel-lsm-bench-" + std::to_string(random_u64()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

// Zero padding to 12 digits makes byte order match numeric order for i below 10^12, and every such
// key 17 bytes long: 42 gives "user:000000000042".
Bytes key_of(uint64_t i) {
  char buf[32];
  int n = snprintf(buf, sizeof buf, "user:%012llu", static_cast<unsigned long long>(i));
  return Bytes(buf, buf + n);
}

// Letters step by 7 modulo 26, so the text repeats every 26 bytes: i = 0 starts "ahovc". Values
// whose i differ by 26 are identical.
Bytes value_of(uint64_t i, size_t len) {
  Bytes v(len);
  for (size_t j = 0; j < len; ++j) v[j] = static_cast<uint8_t>('a' + (i + j * 7) % 26);
  return v;
}

struct Entries {
  std::vector<Bytes> keys, values;
};

// Keys come out in ascending byte order because i ascends, and write_table appends them in that
// order.
Entries entries(uint64_t n) {
  Entries e;
  for (uint64_t i = 0; i < n; ++i) {
    e.keys.push_back(key_of(i));
    e.values.push_back(value_of(i, 100));
  }
  return e;
}

// Any failure aborts the process, so a table that was not fully written never yields a figure.
void write_table(const std::filesystem::path& path, const Entries& e, uint32_t kind) {
  SstableWriterOptions o;
  o.compression_kind = kind;
  o.zstd_level = 3;
  auto w = SstableWriter::create(path, o);
  if (!w) std::abort();
  for (size_t i = 0; i < e.keys.size(); ++i) {
    if (!w->append(e.keys[i], ByteView(e.values[i]), i + 1, 1)) std::abort();
  }
  if (!w->finish()) std::abort();
}

void write_table(const std::filesystem::path& path, uint64_t n, uint32_t kind) {
  write_table(path, entries(n), kind);
}

void BM_SstWrite(benchmark::State& state) {
  uint64_t n = state.range(0);
  uint32_t kind = static_cast<uint32_t>(state.range(1));
  auto path = scratch("w.sst");
  const Entries e = entries(n);  // built once: the writer alone is timed
  for (auto _ : state) write_table(path, e, kind);
  state.SetItemsProcessed(state.iterations() * n);
  // Counts the input, 17 key bytes plus 100 value bytes per entry, whatever the compression makes
  // of it: 10,000 entries are 1,170,000 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * n * (17 + 100));
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_SstWrite)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({100000, 2})
    ->Unit(benchmark::kMillisecond);

// Lookups of present keys: range(1) is the pool capacity in bytes (large = warm cache).
void BM_PointLookup(benchmark::State& state) {
  uint64_t n = 100000;
  uint32_t kind = static_cast<uint32_t>(state.range(0));
  auto path = scratch("r.sst");
  write_table(path, n, kind);
  auto reader = *SstableReader::open(path);
  // The table holds about 11.7 MB of raw keys and values, so 128 MiB has room for all of it while
  // 64 KiB holds only a sliver.
  BufferPool pool(static_cast<uint64_t>(state.range(1)), 0);
  LsmIoStats stats;
  std::mt19937_64 rng(42);
  std::vector<Bytes> keys;
  // Keys are drawn before the timed loop from a fixed seed, so runs look up the same sequence. The
  // count must stay a power of two for the & 4095 below to wrap.
  for (int i = 0; i < 4096; ++i) keys.push_back(key_of(rng() % n));
  size_t i = 0;
  for (auto _ : state) {
    auto got = reader.get(pool, stats, 1, keys[i++ & 4095], UINT64_MAX);
    // Every key drawn is below n and so was written; an error and a missing key both abort.
    if (!got || !*got) std::abort();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hit_rate"] = pool.hit_rate();
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_PointLookup)
    ->Args({0, 128 << 20})
    ->Args({0, 64 << 10})
    ->Args({2, 128 << 20})
    ->Args({2, 64 << 10});

void BM_PointLookupAbsent(benchmark::State& state) {
  auto path = scratch("a.sst");
  write_table(path, 100000, 0);
  auto reader = *SstableReader::open(path);
  BufferPool pool(128 << 20, 0);
  LsmIoStats stats;
  uint64_t i = 0;
  for (auto _ : state) {
    // Stored keys end at 99999 and these run from 1000000 to 1004095, so none is present. Building
    // the key is part of the measured time.
    auto got = reader.get(pool, stats, 1, key_of(1000000 + (i++ & 4095)), UINT64_MAX);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_PointLookupAbsent);

void BM_MemtableInsert(benchmark::State& state) {
  uint64_t i = 0;
  auto m = std::make_unique<Memtable>();
  Bytes v = value_of(0, 100);
  for (auto _ : state) {
    // 1000003 is prime, so keys jump about without repeating within one memtable's 200,000
    // inserts: i = 127 gives 1005713 % 1000003 = 5710.
    m->insert(key_of((i * 7919) % 1000003), v, i + 1, 1);
    if (++i % 200000 == 0) {
      // Starting afresh bounds memory, and the pause keeps freeing the full table out of the
      // figure. i runs on across tables.
      state.PauseTiming();
      m = std::make_unique<Memtable>();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemtableInsert);

// Point reads of a memtable of 500,000 versions (about a default-sized one), at keys spread
// over all of it so that most of the path is not in cache.
void BM_MemtableGet(benchmark::State& state) {
  constexpr uint64_t kKeys = 500000;
  Memtable m;
  Bytes v = value_of(0, 100);
  // 7919 shares no factor with 500,000, so each key is inserted exactly once, in scattered order,
  // and every lookup below has a match.
  for (uint64_t i = 0; i < kKeys; ++i) m.insert(key_of((i * 7919) % kKeys), v, i + 1, 1);
  std::vector<Bytes> keys;
  std::mt19937_64 rng(1);
  for (uint64_t i = 0; i < 65536; ++i) keys.push_back(key_of(rng() % kKeys));
  uint64_t i = 0;
  for (auto _ : state) {
    auto got = m.get(keys[i++ & 65535], UINT64_MAX);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemtableGet);

void BM_WalAppendDeferred(benchmark::State& state) {
  auto path = scratch("lsm.wal");
  WalConfig c{WalSyncMode::deferred(), 8 << 20, 4};
  auto wal = *Wal::create(path, c, 1);
  uint64_t lsn = 1;
  WalBatch batch;
  for (int j = 0; j < 8; ++j) batch.ops.push_back({key_of(j), value_of(j, 100), 0});
  for (auto _ : state) {
    auto r = wal.append(WalEntry{batch, lsn++});
    // A failed append moves the log's start up to its end, untimed, and the loop goes on with the
    // next lsn; the failed entry is not retried. If the start cannot be moved, the run aborts.
    if (!r) {
      state.PauseTiming();
      if (!wal.advance_start(wal.end_offset())) std::abort();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_WalAppendDeferred);

}  // namespace

BENCHMARK_MAIN();
