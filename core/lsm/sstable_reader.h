// An opened table file: verified completely at open (sizes, ranges, whole-file checksum),
// with its index and bloom filter kept in memory, and point lookups through the store's
// buffer pool. A reader is used by one thread at a time (the store wraps it in a mutex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/files.h"
#include "core/core_error.h"
#include "core/lsm/block_codec.h"
#include "core/lsm/bloom_filter.h"
#include "core/lsm/lsm_io_stats.h"
#include "core/lsm/sstable_format.h"
#include "core/lsm/versioned_entry.h"

namespace morvel::lsm {

class BufferPool;

class SstableReader {
 public:
  // Opens and checks the file; every structural failure is InvalidFormat with a fixed
  // message, a wrong file checksum ChecksumMismatch, file errors Io. Nothing stays open on
  // failure.
  static CoreResult<SstableReader> open(const std::filesystem::path& path);

  // The newest version of `key` with seq <= snapshot (a tombstone included), or nothing.
  // A key the bloom filter rules out costs no block read.
  CoreResult<std::optional<VersionedEntry>> get(BufferPool& pool, LsmIoStats& stats,
                                                uint64_t table_id, ByteView key,
                                                uint64_t snapshot) const;

  const std::filesystem::path& path() const { return path_; }
  const std::vector<SstableIndexEntry>& index() const { return index_; }
  const std::optional<BloomFilter>& bloom() const { return bloom_; }
  const BlockCodec& codec() const { return codec_; }
  const SstableHeader& header() const { return header_; }
  const SstableFooter& footer() const { return footer_; }
  uint64_t file_length() const { return file_length_; }
  int fd() const { return file_.fd(); }

 private:
  SstableReader(std::filesystem::path path, BlockCodec codec)
      : path_(std::move(path)), codec_(codec) {}

  std::filesystem::path path_;
  std::vector<SstableIndexEntry> index_;
  std::optional<BloomFilter> bloom_;
  BlockCodec codec_;
  FileHandle file_;
  SstableHeader header_;
  SstableFooter footer_;
  uint64_t file_length_ = 0;
};

}  // namespace morvel::lsm
