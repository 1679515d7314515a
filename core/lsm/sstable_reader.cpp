#include "core/lsm/sstable_reader.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>

#include "common/crc32.h"
#include "common/files.h"
#include "core/lsm/buffer_pool.h"
#include "core/lsm/lsm_error_helpers.h"

namespace morvel::lsm {
namespace {

constexpr size_t kChunk = 65536;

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

}  // namespace

CoreResult<SstableReader> SstableReader::open(const std::filesystem::path& path) {
  FileHandle file = MORVEL_TRY(FileHandle::open(path, O_RDONLY));
  uint64_t len = MORVEL_TRY(file.size());
  if (len < kSstableMinFileSize) return unexpected(bad("SSTable file too small"));
  uint8_t head[kSstableHeaderSize];
  MORVEL_TRY_VOID(read_exact_at(file.fd(), 0, head));
  const SstableHeader header = MORVEL_TRY(SstableHeader::decode(head));
  uint8_t foot[kSstableFooterSize];
  MORVEL_TRY_VOID(read_exact_at(file.fd(), len - kSstableFooterSize, foot));
  const SstableFooter footer = MORVEL_TRY(SstableFooter::decode(foot));
  bool flag = (header.flags & 1) != 0;
  if ((footer.bloom_len != 0) != flag) {
    return unexpected(bad("SSTable bloom presence mismatch between header flag and footer size"));
  }
  const uint64_t f = len - kSstableFooterSize;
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

  auto layout = std::make_shared<SstableLayout>(SstableLayout{header, footer, *codec, {}, {}, len});
  Bytes index_bytes(footer.index_len);
  MORVEL_TRY_VOID(read_exact_at(file.fd(), footer.index_offset, index_bytes));
  layout->index = MORVEL_TRY(decode_sstable_index(index_bytes));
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
  auto it = std::partition_point(index.begin(), index.end(), [&](const SstableIndexEntry& e) {
    return compare_bytes(e.last_key, key) < 0;
  });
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

}  // namespace morvel::lsm
