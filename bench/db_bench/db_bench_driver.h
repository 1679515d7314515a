// The driver shared by db_bench and its RocksDB twin (bench/rocksdb_compare.sh): flags, keys,
// the benchmark loops and the output lines, in the manner of LevelDB's db_bench. Each side
// supplies a Store with the same five operations, so both run exactly the same work.
//
// Flags: --db DIR --benchmarks fillseq,fillrandom,overwrite,readrandom,readseq,seekrandom
//        --num N --value_size B (100) --batch K (1000) --key_size 16 --use_existing_db 0|1
//        --reads R (lookups of readrandom and seekrandom; default N) --tables T (filltables)
//        --memory 0|1 (the in-memory store; the peer with its write-ahead log off)
// filltables writes N random keys as T table files, flushing after each N / T of them, with
// compaction off on the peer, so that reads after it pass T overlapping tables.
// Output: one line per benchmark, "NAME : X micros/op; Y ops/sec", then "peak_rss_kib=N".
// Keys are zero-padded decimal numbers; random orders use a fixed seed.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace db_bench {

struct Flags {
  std::string db = "/tmp/db_bench";
  std::vector<std::string> benchmarks{"fillseq",    "fillrandom", "overwrite",
                                      "readrandom", "readseq",    "seekrandom"};
  uint64_t num = 1000000;
  uint64_t value_size = 100;
  uint64_t batch = 1000;
  uint64_t key_size = 16;
  bool use_existing_db = false;
  std::optional<uint64_t> reads;
  uint64_t tables = 0;
  bool memory = false;
};

[[noreturn]] inline void usage(const char* why) {
  std::fprintf(stderr,
               "db_bench: %s\nflags: --db DIR --benchmarks a,b,... --num N --value_size B "
               "--batch K --key_size K --use_existing_db 0|1 --reads R --tables T --memory 0|1\n",
               why);
  std::exit(2);
}

inline Flags parse_flags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      usage(("missing value for " + arg).c_str());
    }
    auto number = [&] {
      char* end = nullptr;
      uint64_t v = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') usage(("bad number for " + arg).c_str());
      return v;
    };
    if (arg == "--db") {
      f.db = value;
    } else if (arg == "--benchmarks") {
      f.benchmarks.clear();
      std::stringstream in(value);
      for (std::string name; std::getline(in, name, ',');) {
        if (!name.empty()) f.benchmarks.push_back(name);
      }
    } else if (arg == "--num") {
      f.num = number();
    } else if (arg == "--value_size") {
      f.value_size = number();
    } else if (arg == "--batch") {
      f.batch = number();
      if (f.batch == 0) usage("--batch must be at least 1");
    } else if (arg == "--key_size") {
      f.key_size = number();
    } else if (arg == "--reads") {
      f.reads = number();
    } else if (arg == "--tables") {
      f.tables = number();
    } else if (arg == "--memory") {
      f.memory = number() != 0;
    } else if (arg == "--use_existing_db") {
      f.use_existing_db = number() != 0;
    } else {
      usage(("unknown flag " + arg).c_str());
    }
  }
  return f;
}

// Key k as a zero-padded decimal number of `width` digits (wider numbers keep all digits).
inline std::string make_key(uint64_t k, uint64_t width) {
  std::string digits = std::to_string(k);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// VmHWM of this process.
inline long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

inline void report(const std::string& name, uint64_t ops, double seconds) {
  const double micros = ops == 0 ? 0 : seconds * 1e6 / static_cast<double>(ops);
  const double per_sec = seconds <= 0 ? 0 : static_cast<double>(ops) / seconds;
  std::printf("%-12s : %11.3f micros/op; %.0f ops/sec\n", name.c_str(), micros, per_sec);
  std::fflush(stdout);
}

// Store must offer:
//   void write(const std::vector<std::pair<std::string, std::string>>& batch)  // one durable txn
//   bool get(const std::string& key)      // found?
//   uint64_t scan_all()                   // entries visited in key order
//   bool seek(const std::string& key)     // positioned on an entry at or after key?
//   void flush()                          // memtable written out as a table file
template <class Store>
int run(const Flags& f, Store& store) {
  const std::string value(f.value_size, 'v');
  std::mt19937_64 rng(301);
  auto random_key = [&] { return rng() % (f.num == 0 ? 1 : f.num); };
  const uint64_t reads = f.reads.value_or(f.num);
  for (const std::string& name : f.benchmarks) {
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t ops = 0, found = 0;
    if (name == "fillseq" || name == "fillrandom" || name == "overwrite") {
      const bool seq = name == "fillseq";
      std::vector<std::pair<std::string, std::string>> batch;
      batch.reserve(f.batch);
      for (uint64_t i = 0; i < f.num; ++i) {
        batch.emplace_back(make_key(seq ? i : random_key(), f.key_size), value);
        if (batch.size() == f.batch || i + 1 == f.num) {
          store.write(batch);
          batch.clear();
        }
      }
      ops = f.num;
    } else if (name == "filltables") {
      const uint64_t tables = f.tables == 0 ? 1 : f.tables;
      std::vector<std::pair<std::string, std::string>> batch;
      for (uint64_t t = 0; t < tables; ++t) {
        const uint64_t n = f.num / tables + (t < f.num % tables ? 1 : 0);
        for (uint64_t i = 0; i < n; ++i) {
          batch.emplace_back(make_key(random_key(), f.key_size), value);
          if (batch.size() == f.batch || i + 1 == n) {
            store.write(batch);
            batch.clear();
          }
        }
        store.flush();
      }
      ops = f.num;
    } else if (name == "readrandom") {
      for (uint64_t i = 0; i < reads; ++i) found += store.get(make_key(random_key(), f.key_size));
      ops = reads;
    } else if (name == "readseq") {
      ops = store.scan_all();
    } else if (name == "seekrandom") {
      for (uint64_t i = 0; i < reads; ++i) found += store.seek(make_key(random_key(), f.key_size));
      ops = reads;
    } else {
      std::fprintf(stderr, "unknown benchmark %s\n", name.c_str());
      return 2;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(name, ops, s);
    (void)found;
  }
  return 0;
}

}  // namespace db_bench
