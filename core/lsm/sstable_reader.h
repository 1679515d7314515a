// An opened table file: verified completely at open (sizes, ranges, whole-file checksum),
// with its index and bloom filter kept in memory, and point lookups through the store's
// buffer pool. A reader is used by one thread at a time (the store wraps it in a mutex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

// What a verified open learns of a table file: its header, footer, codec, index and bloom
// filter. Immutable and shared, so a table is verified once and later opens of the same file
// only take a new handle (files are never rewritten under their name).
struct SstableLayout {
  SstableHeader header;
  SstableFooter footer;
  BlockCodec codec;
  std::vector<SstableIndexEntry> index;
  std::optional<BloomFilter> bloom;
  uint64_t file_length = 0;
  // The index's last keys for searching: the prefix all of them share, and for each the next
  // 8 bytes as a big-endian word (zero-padded), so a search probes one flat array instead of
  // a heap string per step. Empty (never built): the search compares the keys themselves.
  Bytes last_key_prefix;
  std::vector<uint64_t> last_key_heads;

  void build_search();
  // The first block whose last key is at or after `key`; index.size() when none is.
  size_t first_block_at_or_after(ByteView key) const;
};

class SstableReader {
 public:
  // Opens and checks the file; every structural failure is InvalidFormat with a fixed
  // message, a wrong file checksum ChecksumMismatch, file errors Io. Nothing stays open on
  // failure.
  static CoreResult<SstableReader> open(const std::filesystem::path& path);
  // Opens a file that an earlier open verified, reusing what it learned: no checksum pass,
  // only a new handle. A file whose length changed is InvalidFormat "SSTable file changed
  // since it was verified". Blocks are still checked by their own checksums when read.
  static CoreResult<SstableReader> reopen(const std::filesystem::path& path,
                                          std::shared_ptr<const SstableLayout> layout);

  // The newest version of `key` with seq <= snapshot (a tombstone included), or nothing.
  // A key the bloom filter rules out costs no block read.
  CoreResult<std::optional<VersionedEntry>> get(BufferPool& pool, LsmIoStats& stats,
                                                uint64_t table_id, ByteView key,
                                                uint64_t snapshot) const;

  const std::filesystem::path& path() const { return path_; }
  const std::vector<SstableIndexEntry>& index() const { return layout_->index; }
  const std::optional<BloomFilter>& bloom() const { return layout_->bloom; }
  const BlockCodec& codec() const { return layout_->codec; }
  const SstableHeader& header() const { return layout_->header; }
  const SstableFooter& footer() const { return layout_->footer; }
  uint64_t file_length() const { return layout_->file_length; }
  const std::shared_ptr<const SstableLayout>& layout() const { return layout_; }
  int fd() const { return file_.fd(); }

 private:
  SstableReader(std::filesystem::path path, std::shared_ptr<const SstableLayout> layout,
                FileHandle file)
      : path_(std::move(path)), layout_(std::move(layout)), file_(std::move(file)) {}

  std::filesystem::path path_;
  std::shared_ptr<const SstableLayout> layout_;
  FileHandle file_;
};

}  // namespace morvel::lsm
