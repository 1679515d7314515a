/*
 * Opens table files and answers point lookups in them. A full open reads the header and footer,
 * bounds the index and bloom ranges, checks the file checksum, then decodes both sections into a
 * layout that readers share as const; reopen pairs such a layout with a new handle. A lookup asks
 * the bloom filter first, then searches the index's last keys for a starting block and reads
 * blocks through the pool until one yields a visible version.
 */
#include "core/lsm/sstable_reader.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/files.h"
#include "core/lsm/buffer_pool.h"
#include "core/lsm/key_order.h"
#include "core/lsm/lsm_error_helpers.h"

namespace morvel::lsm {
namespace {

constexpr size_t kChunk = 65536;

// Memory stays bounded whatever the table's size: a length of 150000 is read as 65536, 65536 and
// 18928 bytes. A zero length reads nothing and returns 0.
CoreResult<uint32_t> checksum_prefix(int fd, uint64_t length) {
  Bytes buf(std::min<uint64_t>(kChunk, length));
  uint32_t crc = 0;
  for (uint64_t pos = 0; pos < length;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, length - pos));
    MORVEL_TRY_VOID(read_exact_at(fd, pos, std::span(buf.data(), n)));
    crc = crc32_update(crc, ByteView(buf.data(), n));
    pos += n;
  }
  return crc;
}

// The 8 bytes of `key` after `skip` as a big-endian word, zero-padded. A smaller word means a
// smaller key among keys that share their first `skip` bytes (a shorter key pads with zeros,
// and a proper prefix sorts first).
uint64_t key_head(ByteView key, size_t skip) {
  uint8_t word[8] = {};
  // A key that ends within `skip` keeps the word 0. Padding also makes "a" and "a\0" equal here,
  // so equal words do not prove equal keys.
  if (key.size() > skip)
    std::memcpy(word, key.data() + skip, std::min<size_t>(8, key.size() - skip));
  return load_be<uint64_t>(word);
}
}  // namespace

CoreResult<SstableReader> SstableReader::open(const std::filesystem::path& path) {
  FileHandle file = MORVEL_TRY(FileHandle::open(path, O_RDONLY));
  uint64_t len = MORVEL_TRY(file.size());
  // Must precede the footer read, whose offset is an unsigned subtraction from `len` that would
  // wrap on a very short file.
  if (len < kSstableMinFileSize) return unexpected(bad("SSTable file too small"));
  uint8_t head[kSstableHeaderSize];
  MORVEL_TRY_VOID(read_exact_at(file.fd(), 0, head));
  const SstableHeader header = MORVEL_TRY(SstableHeader::decode(head));
  uint8_t foot[kSstableFooterSize];
  MORVEL_TRY_VOID(read_exact_at(file.fd(), len - kSstableFooterSize, foot));
  const SstableFooter footer = MORVEL_TRY(SstableFooter::decode(foot));
  // Bit 0 marks a bloom filter and bits 1-2 hold the compression kind: flags 5 means kind 2 with a
  // filter.
  bool flag = (header.flags & 1) != 0;
  if ((footer.bloom_len != 0) != flag) {
    return unexpected(bad("SSTable bloom presence mismatch between header flag and footer size"));
  }
  // The footer's start is both the limit for the sections and the length the checksum covers; the
  // footer holds the sum, so it lies outside it.
  const uint64_t f = len - kSstableFooterSize;
  // Checked before adding: a wrapped sum would be a small end that passes the bounds test below.
  if (footer.index_offset > UINT64_MAX - footer.index_len) {
    return unexpected(bad("SSTable index range overflow"));
  }
  uint64_t index_end = footer.index_offset + footer.index_len;
  if (footer.index_offset < kSstableHeaderSize || index_end > f) {
    return unexpected(bad("SSTable index range is out of bounds"));
  }
  if (footer.bloom_offset > UINT64_MAX - footer.bloom_len) {
    return unexpected(bad("SSTable bloom range overflow"));
  }
  uint64_t bloom_end = footer.bloom_offset + footer.bloom_len;
  if (footer.bloom_len != 0) {
    if (footer.bloom_offset < kSstableHeaderSize || bloom_end > f) {
      return unexpected(bad("SSTable bloom range is out of bounds"));
    }
    // Ranges are half-open, so touching is allowed: an index at [100, 200) and a bloom at [200,
    // 260) pass. The writer places them back to back like this.
    if (footer.bloom_offset < index_end && footer.index_offset < bloom_end) {
      return unexpected(bad("SSTable index and bloom ranges overlap"));
    }
  }
  uint32_t crc = MORVEL_TRY(checksum_prefix(file.fd(), f));
  if (crc != footer.checksum) return unexpected(CoreError::ChecksumMismatch{});
  auto [kind, level] = MORVEL_TRY(
      decode_sstable_compression((header.flags >> 1) & 3, (header.compression_param >> 8) & 0xFF));
  auto codec = make_block_codec(kind, level);
  if (!codec) return unexpected(compression_unavailable_error(codec.error()));

  auto layout =
      std::make_shared<SstableLayout>(SstableLayout{header, footer, *codec, {}, {}, len, {}, {}});
  Bytes index_bytes(footer.index_len);
  MORVEL_TRY_VOID(read_exact_at(file.fd(), footer.index_offset, index_bytes));
  layout->index = MORVEL_TRY(decode_sstable_index(index_bytes));
  // Needs the decoded index in place, since it derives the shared prefix and one head per block
  // from it.
  layout->build_search();
  if (footer.bloom_len != 0) {
    Bytes bloom_bytes(footer.bloom_len);
    MORVEL_TRY_VOID(read_exact_at(file.fd(), footer.bloom_offset, bloom_bytes));
    layout->bloom = MORVEL_TRY(decode_sstable_bloom(bloom_bytes));
  }
  return SstableReader(path, std::move(layout), std::move(file));
}

CoreResult<SstableReader> SstableReader::reopen(const std::filesystem::path& path,
                                                std::shared_ptr<const SstableLayout> layout) {
  FileHandle file = MORVEL_TRY(FileHandle::open(path, O_RDONLY));
  uint64_t len = MORVEL_TRY(file.size());
  // `layout` must not be null. The length is taken from the new handle, so it describes the file
  // that the reader will use.
  if (len != layout->file_length) {
    return unexpected(bad("SSTable file changed since it was verified"));
  }
  return SstableReader(path, std::move(layout), std::move(file));
}

CoreResult<std::optional<VersionedEntry>> SstableReader::get(BufferPool& pool, LsmIoStats& stats,
                                                             uint64_t table_id, ByteView key,
                                                             uint64_t snapshot) const {
  const auto& bloom = layout_->bloom;
  const auto& index = layout_->index;
  if (bloom && !bloom->may_contain(key)) return std::optional<VersionedEntry>{};
  auto it = index.begin() + static_cast<ptrdiff_t>(layout_->first_block_at_or_after(key));
  // One key's versions can span blocks, because the writer splits by size. If block 0 ends with
  // seq 9 and 7 of a key and block 1 starts with its seq 5, a lookup at snapshot 5 finds nothing
  // in block 0 and moves on. Versions run newest first, so the first hit is the answer.
  for (; it != index.end(); ++it) {
    if (compare_bytes(it->first_key, key) > 0) break;
    if (compare_bytes(key, it->last_key) > 0) continue;
    SharedBlock raw =
        MORVEL_TRY(pool.read_shared_block(*this, stats, table_id, it - index.begin()));
    auto found = MORVEL_TRY(find_in_sstable_block(layout_->codec, *raw, key, snapshot));
    if (found) return found;
  }
  return std::optional<VersionedEntry>{};
}

void SstableLayout::build_search() {
  last_key_prefix.clear();
  last_key_heads.clear();
  if (index.empty()) return;
  // Last keys ascend, so the first and the last bound the prefix every one shares.
  const Bytes& lo = index.front().last_key;
  // For last keys "user10", "user25" and "user31" the prefix is "user" and the heads begin with
  // "10", "25" and "31". With a single block the whole key becomes the prefix and its head is 0.
  const Bytes& hi = index.back().last_key;
  size_t shared = 0;
  while (shared < lo.size() && shared < hi.size() && lo[shared] == hi[shared]) ++shared;
  last_key_prefix.assign(lo.begin(), lo.begin() + static_cast<ptrdiff_t>(shared));
  last_key_heads.reserve(index.size());
  for (const SstableIndexEntry& e : index) last_key_heads.push_back(key_head(e.last_key, shared));
}

size_t SstableLayout::first_block_at_or_after(ByteView key) const {
  auto by_keys = [&](size_t lo, size_t hi) {
    auto it = std::partition_point(
        index.begin() + static_cast<ptrdiff_t>(lo), index.begin() + static_cast<ptrdiff_t>(hi),
        [&](const SstableIndexEntry& e) { return key_order(e.last_key, key) < 0; });
    return static_cast<size_t>(it - index.begin());
  };
  if (last_key_heads.size() != index.size() || index.empty()) return by_keys(0, index.size());
  // Every last key starts with the prefix: a key outside it is before or after all of them.
  const size_t skip = last_key_prefix.size();
  const size_t n = std::min(skip, key.size());
  // With prefix "user", "apple" and the shorter "us" sort before every last key and give 0, while
  // "zoo" gives index.size().
  const int c = compare_bytes(key.first(n), ByteView(last_key_prefix).first(n));
  if (c < 0 || (c == 0 && key.size() < skip)) return 0;
  if (c > 0) return index.size();
  const uint64_t head = key_head(key, skip);
  // Heads ascend with the last keys, so only blocks whose head ties with the key's need full
  // comparisons. With heads "10", "25", "31", the key "user27" ties with none: both bounds are 2,
  // and block 2 is returned without comparing keys.
  auto lo = std::lower_bound(last_key_heads.begin(), last_key_heads.end(), head);
  auto hi = std::upper_bound(lo, last_key_heads.end(), head);
  return by_keys(static_cast<size_t>(lo - last_key_heads.begin()),
                 static_cast<size_t>(hi - last_key_heads.begin()));
}

}  // namespace morvel::lsm
