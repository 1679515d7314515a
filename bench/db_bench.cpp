// db_bench: the disk store under LevelDB-style workloads (flags and output in
// db_bench/db_bench_driver.h). Default store options: every 1000-key transaction is durable
// when its commit returns. With --memory 1, the in-memory store instead (nothing durable).
// bench/rocksdb_compare.sh runs the same driver over RocksDB.
#include <cstdio>
#include <filesystem>

#include "bench/db_bench/db_bench_driver.h"
#include "core/kv/kv_store.h"
#include "core/lsm/lsm_kv.h"

using namespace morvel;

namespace {

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

[[noreturn]] void fail(const CoreError& e) {
  std::fprintf(stderr, "db_bench: %s\n", e.message().c_str());
  std::exit(1);
}

// Kv: the disk store (a shared LsmKv) or the in-memory store (a KvStore handle).
template <class Kv>
struct MorvelStore {
  Kv kv;

  void write(const std::vector<std::pair<std::string, std::string>>& batch) {
    auto txn = kv->begin(TxnMode::ReadWrite);
    for (const auto& [k, v] : batch) {
      if (auto r = txn.put(bytes_of(k), bytes_of(v)); !r) fail(r.error());
    }
    if (auto r = txn.commit(); !r) fail(r.error());
  }
  bool get(const std::string& key) {
    auto txn = kv->begin(TxnMode::ReadOnly);
    auto r = txn.get(as_bytes(key));
    if (!r) fail(r.error());
    return r->has_value();
  }
  uint64_t scan_all() {
    auto txn = *kv->begin_owned_transaction(TxnMode::ReadOnly);
    auto cursor = txn->scan_from({});
    if (!cursor) fail(cursor.error());
    uint64_t n = 0;
    while (true) {
      auto p = (*cursor)->next();
      if (!p) fail(p.error());
      if (!*p) break;
      ++n;
    }
    return n;
  }
  void flush() {
    if (auto r = kv->checkpoint(); !r) fail(r.error());
  }
  bool seek(const std::string& key) {
    auto txn = *kv->begin_owned_transaction(TxnMode::ReadOnly);
    auto cursor = txn->scan_from(as_bytes(key));
    if (!cursor) fail(cursor.error());
    auto p = (*cursor)->next();
    if (!p) fail(p.error());
    return p->has_value();
  }
};

}  // namespace

int main(int argc, char** argv) {
  db_bench::Flags flags = db_bench::parse_flags(argc, argv);
  if (!flags.use_existing_db) {
    std::error_code ec;
    std::filesystem::remove_all(flags.db, ec);
  }
  int rc;
  if (flags.memory) {
    MorvelStore<KvStore*> store{nullptr};
    KvStore kv = KvStore::in_memory();
    store.kv = &kv;
    rc = db_bench::run(flags, store);
  } else {
    auto opened = lsm::LsmKv::open(flags.db, lsm::LsmOptions{});
    if (!opened) fail(opened.error());
    MorvelStore<std::shared_ptr<lsm::LsmKv>> store{std::move(*opened)};
    rc = db_bench::run(flags, store);
  }
  std::printf("peak_rss_kib=%ld\n", db_bench::peak_rss_kib());
  return rc;
}
