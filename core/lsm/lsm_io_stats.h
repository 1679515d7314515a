// The LSM store's I/O counters, shared by the log, the table reader and the memtable gauge.
// Each is updated atomically on its own; readers see figures that need not share an instant.
#pragma once

#include <atomic>
#include <cstdint>

namespace morvel::lsm {

struct LsmIoStats {
  std::atomic<uint64_t> wal_write_bytes{0};
  std::atomic<uint64_t> sstable_read_bytes{0};
  std::atomic<uint64_t> memtable_size_bytes{0};  // a gauge, measured again after changes
  std::atomic<uint64_t> compaction_bytes_written{0};
};

}  // namespace morvel::lsm
