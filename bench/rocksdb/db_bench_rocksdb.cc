// The RocksDB side of bench/rocksdb_compare.sh: the same driver, flags and output as
// bench/db_bench.cpp, over RocksDB with default options, the write-ahead log on and one
// synced WriteBatch per transaction (with --tables: compaction off; with --memory 1, the
// peer of the in-memory store: the log off, nothing synced). Built only by that script
// (never by CMake or CI).
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "bench/db_bench/db_bench_driver.h"

namespace {

void check(const rocksdb::Status& s) {
  if (!s.ok()) {
    std::fprintf(stderr, "db_bench_rocksdb: %s\n", s.ToString().c_str());
    std::exit(1);
  }
}

struct RocksStore {
  std::unique_ptr<rocksdb::DB> db;
  rocksdb::WriteOptions sync_write;

  void write(const std::vector<std::pair<std::string, std::string>>& batch) {
    rocksdb::WriteBatch wb;
    for (const auto& [k, v] : batch) check(wb.Put(k, v));
    check(db->Write(sync_write, &wb));
  }
  bool get(const std::string& key) {
    std::string value;
    rocksdb::Status s = db->Get(rocksdb::ReadOptions(), key, &value);
    if (s.IsNotFound()) return false;
    check(s);
    return true;
  }
  uint64_t scan_all() {
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    uint64_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
    check(it->status());
    return n;
  }
  void flush() { check(db->Flush(rocksdb::FlushOptions())); }
  bool seek(const std::string& key) {
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    it->Seek(key);
    return it->Valid();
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
  {
    rocksdb::Options options;
    options.create_if_missing = true;
    if (flags.tables > 0) {
      // Tables stay as written, as the other side's do: no compaction, no write stalls.
      options.disable_auto_compactions = true;
      options.level0_slowdown_writes_trigger = 1 << 30;
      options.level0_stop_writes_trigger = 1 << 30;
    }
    rocksdb::DB* raw = nullptr;
    check(rocksdb::DB::Open(options, flags.db, &raw));
    RocksStore store{std::unique_ptr<rocksdb::DB>(raw), {}};
    store.sync_write.sync = !flags.memory;
    store.sync_write.disableWAL = flags.memory;
    rc = db_bench::run(flags, store);
  }
  std::printf("peak_rss_kib=%ld\n", db_bench::peak_rss_kib());
  return rc;
}
