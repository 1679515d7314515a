// The tuning record of the LSM store and the level record of one table file. Opening copies
// the options into the store; the log, the table writer and the buffer pool read them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <variant>

#include "common/bytes.h"

namespace morvel::lsm {

struct SstableLayout;

// When an append forces the log to disk. Stored as a u64 tag and two u64 fields: tag 0
// EveryAppend, 1 Batched, anything else Deferred (the caller syncs).
struct WalSyncMode {
  enum class Kind : uint64_t { EveryAppend = 0, Batched = 1, Deferred = 2 };
  Kind kind = Kind::Batched;
  uint64_t max_unsynced_bytes = 1024;
  uint64_t max_sync_interval_ms = 10;

  static WalSyncMode every_append() { return {Kind::EveryAppend, 0, 0}; }
  static WalSyncMode batched(uint64_t bytes, uint64_t ms) { return {Kind::Batched, bytes, ms}; }
  static WalSyncMode deferred() { return {Kind::Deferred, 0, 0}; }
  // Reads a stored tag: unknown tags mean Deferred.
  static WalSyncMode from_tag(uint64_t tag, uint64_t a, uint64_t b) {
    if (tag == 0) return {Kind::EveryAppend, a, b};
    if (tag == 1) return {Kind::Batched, a, b};
    return {Kind::Deferred, a, b};
  }
};

// Where the container file of a store is. Auto: container mode when the data directory is
// named like "db.morvel.d", the container being "db.morvel".
struct ContainerPathSetting {
  struct Disabled {};
  struct Auto {};
  struct Explicit {
    std::filesystem::path path;
  };
  std::variant<Auto, Disabled, Explicit> choice = Auto{};
};

// Tuning of one disk store. Every store of this system runs on these defaults.
struct LsmOptions {
  WalSyncMode sync_mode{};
  uint64_t segment_size = 67108864;
  uint64_t max_segments = 8;
  ContainerPathSetting container_path{};
  uint32_t compression_kind = 0;  // 0 none, 1 unavailable kind, 2 zstd
  int32_t zstd_level = 0;
  uint64_t block_size = 4096;
  double bloom_false_positive_rate = 0.01;
  bool bloom_enabled = true;
  uint64_t memtable_flush_bytes = 67108864;
  // Kept for callers that set it; flushes write every frozen memtable at once, so the queue
  // never grows past it unless table writes fail.
  uint64_t max_immutable_memtables = 4;
  uint64_t level_count = 7;
  uint64_t buffer_pool_capacity_bytes = 134217728;
  uint64_t buffer_pool_ttl_ms = 0;
  bool remove_work_dir_on_close = true;
};

// The part of LsmOptions the write-ahead log reads.
struct WalConfig {
  WalSyncMode sync_mode{};
  uint64_t segment_size = 67108864;
  uint64_t max_segments = 8;

  static WalConfig from_options(const LsmOptions& o) {
    return {o.sync_mode, o.segment_size, o.max_segments};
  }
};

// One table file in a level list.
struct TableMeta {
  Bytes first_key;
  Bytes last_key;
  uint64_t table_id = 0;
  uint64_t level = 0;
  uint64_t file_length = 0;
  uint64_t max_seq = UINT64_MAX;  // the table's largest sequence (u64 max: unknown)
  // What verifying the file found (index, bloom filter), kept for the table's life so that
  // reopening it never verifies it again and lookups test its filter without opening it.
  // Null when not yet verified.
  std::shared_ptr<const SstableLayout> layout;
};

}  // namespace morvel::lsm
