// Writes one table file (layout in sstable_format.h): entries appended in key order go
// into checksummed, optionally compressed blocks of about `block_size` bytes, followed by
// the block index, the bloom filter and the footer. A flush writes a frozen memtable this
// way and registers the table in level 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/files.h"
#include "core/core_error.h"
#include "core/kv/write_set.h"
#include "core/lsm/block_codec.h"
#include "core/lsm/bloom_filter.h"
#include "core/lsm/lsm_options.h"
#include "core/lsm/sstable_format.h"

namespace morvel::lsm {

class LsmKv;
class ImmutableMemtable;
class VersionMap;
struct SstableLayout;

// The writer's part of LsmOptions.
struct SstableWriterOptions {
  uint32_t compression_kind = 0;
  int32_t zstd_level = 0;
  uint64_t block_size = 4096;
  double bloom_false_positive_rate = 0.01;
  bool bloom_enabled = true;

  static SstableWriterOptions from(const LsmOptions& o) {
    return {o.compression_kind, o.zstd_level, o.block_size, o.bloom_false_positive_rate,
            o.bloom_enabled};
  }
};

class SstableWriter {
 public:
  // Writes the newest version of every key of `memtable` as a new table of `store` and
  // appends its TableMeta to level 0. Older versions are kept as long as a snapshot at or
  // above `oldest_snapshot` may still need them. An empty memtable writes nothing and takes
  // no id. On failure the partial file stays under its id and no level changes.
  // `table_id`: the id to write under (one a failed write took), or none to take a new one.
  static CoreResult<void> write_memtable(LsmKv& store, const ImmutableMemtable& memtable,
                                         std::optional<uint64_t> oldest_snapshot = std::nullopt,
                                         std::optional<uint64_t> table_id = std::nullopt);
  // Writes, under `table_id`, the table write_memtable would write once the versions of
  // `writes` at `seq` (ord 1, 2 ... in key order, `seq` above every version of `versions`)
  // were inserted into a memtable holding `versions`: the same bytes, without the memtable.
  // Returns its level record for the caller to register.
  static CoreResult<TableMeta> write_commit(LsmKv& store, const VersionMap& versions,
                                            const WriteSet& writes, uint64_t seq,
                                            std::optional<uint64_t> oldest_snapshot,
                                            uint64_t table_id);

  // Creates (or truncates) the file and writes the provisional header. InvalidFormat
  // "SSTable block_size too small" (below 64, no file made), "unknown SSTable compression
  // flag" (kinds above 2, which no reader could read; no file made), "SSTable compression
  // unavailable: UnsupportedCompression { algorithm: 3 }" (kind 1; the empty file stays).
  static CoreResult<SstableWriter> create(const std::filesystem::path& path,
                                          const SstableWriterOptions& options);

  // Adds one version; keys must ascend, and versions of one key descend by (seq, ord).
  CoreResult<void> append(ByteView key, std::optional<ByteView> value, uint64_t seq, uint64_t ord);
  // Writes the last block, index, bloom block, final header and footer, then syncs.
  CoreResult<void> finish();
  // After a successful finish: the table's layout as SstableReader::open would decode it from
  // the file (null before).
  const std::shared_ptr<const SstableLayout>& layout() const { return layout_; }

  uint64_t entry_count() const { return entry_count_; }
  // The key of the last entry appended (empty before the first): valid until the next append.
  ByteView previous_key() const;
  uint64_t max_seq() const { return max_seq_; }

 private:
  SstableWriter(FileHandle file, BlockCodec codec, const SstableWriterOptions& o)
      : codec_(codec), options_(o), file_(std::move(file)) {}
  CoreResult<void> flush_block();
  // Appends at the table's end through pending_, written out once it holds kWriteBuffer bytes
  // (a write that large goes straight to the file) and by finish.
  CoreResult<void> write(ByteView bytes);
  CoreResult<void> write_pending();
  // Writes the versions `next` hands out (in table order, null at the end) as table
  // `table_id` and renames it into place; returns its level record.
  template <class Next>
  static CoreResult<TableMeta> write_versions(LsmKv& store, uint64_t table_id,
                                              std::optional<uint64_t> oldest_snapshot, Next next);

  Bytes pending_;  // the bytes before position_ not yet in the file

  Bytes block_;
  std::vector<SstableIndexEntry> index_;
  // Probe hashes of each distinct key, kept until finish sizes the filter from the entry count.
  std::vector<std::pair<uint32_t, uint32_t>> bloom_hashes_;
  // The key appended last: in the open block at prev_at_ (prev_size_ bytes), or, once its block
  // is written, prev_flushed_.
  bool have_prev_ = false;
  size_t prev_at_ = 0, prev_size_ = 0;
  Bytes prev_flushed_;
  uint64_t prev_seq_ = 0, prev_ord_ = 0;
  std::optional<Bytes> block_first_;  // the open block's last key is previous_key()
  BlockCodec codec_;
  SstableWriterOptions options_;
  FileHandle file_;
  uint64_t position_ = 0;
  uint32_t rest_crc_ = 0;  // CRC-32 of everything after the header written so far
  uint64_t entry_count_ = 0;
  uint64_t min_seq_ = UINT64_MAX, max_seq_ = 0;
  uint32_t block_entries_ = 0;
  uint32_t min_key_len_ = UINT32_MAX, max_key_len_ = 0;
  bool closed_ = false;
  std::shared_ptr<const SstableLayout> layout_;
};

}  // namespace morvel::lsm
