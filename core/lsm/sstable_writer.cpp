#include "core/lsm/sstable_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/files.h"
#include "core/lsm/key_order.h"
#include "core/lsm/lsm_error_helpers.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/memtable.h"
#include "core/lsm/sstable_reader.h"

namespace morvel::lsm {
namespace {
constexpr uint64_t k4G = 1ull << 32;
// Blocks are small (4 KiB by default): they reach the file in writes of about this size.
constexpr size_t kWriteBuffer = size_t(1) << 20;
}  // namespace

CoreResult<SstableWriter> SstableWriter::create(const std::filesystem::path& path,
                                                const SstableWriterOptions& options) {
  if (options.block_size < 64) return unexpected(bad("SSTable block_size too small"));
  // Only kinds 0..2 fit the header's two bits in a way readers understand.
  if (options.compression_kind > 2) return unexpected(bad("unknown SSTable compression flag"));
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return unexpected(IoError::from_errno(ec.value()));
  }
  FileHandle file = MORVEL_TRY(FileHandle::open(path, O_RDWR | O_CREAT | O_TRUNC));
  auto codec = make_block_codec(options.compression_kind, options.zstd_level);
  if (!codec) return unexpected(compression_unavailable_error(codec.error()));
  SstableWriter w(std::move(file), *codec, options);
  Bytes provisional = SstableHeader{}.encode();
  std::fill(provisional.begin() + 6, provisional.end(), 0);
  MORVEL_TRY_VOID(write_all_at(w.file_.fd(), 0, provisional));
  w.position_ = kSstableHeaderSize;
  return w;
}

CoreResult<void> SstableWriter::write(ByteView bytes) {
  if (pending_.size() + bytes.size() > kWriteBuffer) MORVEL_TRY_VOID(write_pending());
  if (bytes.size() >= kWriteBuffer) {
    MORVEL_TRY_VOID(write_all_at(file_.fd(), position_, bytes));
  } else {
    if (pending_.capacity() == 0) pending_.reserve(kWriteBuffer);
    morvel::append(pending_, bytes);
  }
  position_ += bytes.size();
  rest_crc_ = crc32_update(rest_crc_, bytes);
  return {};
}

CoreResult<void> SstableWriter::write_pending() {
  if (pending_.empty()) return {};
  MORVEL_TRY_VOID(write_all_at(file_.fd(), position_ - pending_.size(), pending_));
  pending_.clear();
  return {};
}

CoreResult<void> SstableWriter::append(ByteView key, std::optional<ByteView> value, uint64_t seq,
                                       uint64_t ord) {
  if (closed_) return unexpected(bad("SSTable writer already closed"));
  bool new_key = true;
  if (have_prev_) {
    int c = compare_bytes(previous_key(), key);
    bool older = seq < prev_seq_ || (seq == prev_seq_ && ord < prev_ord_);
    if (c > 0 || (c == 0 && !older)) {
      return unexpected(bad("SSTable entries must be appended in sorted order"));
    }
    new_key = c != 0;
  }
  uint64_t vlen = value ? value->size() : 0;
  // Before the last key moves on: it is the full block's last key.
  if (block_entries_ > 0) {
    uint64_t grown = block_.size() + kSstableEntryFixed + key.size();
    grown = grown > UINT64_MAX - vlen ? UINT64_MAX : grown + vlen;
    if (grown > UINT64_MAX - kSstableBlockOverhead ||
        grown + kSstableBlockOverhead > options_.block_size) {
      MORVEL_TRY_VOID(flush_block());
    }
  }
  prev_seq_ = seq;
  prev_ord_ = ord;
  if (options_.bloom_enabled && (bloom_hashes_.empty() || new_key)) {
    bloom_hashes_.push_back(bloom_hashes(key));
  }
  if (key.size() >= k4G) return unexpected(bad("SSTable key too large"));
  if (vlen >= k4G) return unexpected(bad("SSTable value too large"));
  uint32_t klen = static_cast<uint32_t>(key.size());
  min_key_len_ = std::min(min_key_len_, klen);
  max_key_len_ = std::max(max_key_len_, klen);
  min_seq_ = std::min(min_seq_, seq);
  max_seq_ = std::max(max_seq_, seq);
  if (!block_first_) block_first_.emplace(key.begin(), key.end());
  // The key is not copied for the next comparison: it is read where the block holds it.
  prev_at_ = block_.size() + kSstableEntryFixed;
  prev_size_ = key.size();
  have_prev_ = true;
  append_sstable_entry(block_, key, value, seq, ord);
  block_entries_ += 1;
  entry_count_ += 1;
  return {};
}

ByteView SstableWriter::previous_key() const {
  if (block_entries_ == 0) return ByteView(prev_flushed_);
  return ByteView(block_).subspan(prev_at_, prev_size_);
}

CoreResult<void> SstableWriter::flush_block() {
  if (block_entries_ == 0) return {};
  const ByteView payload(block_);
  // Without compression the entries are stored as they are: no copy of them is made.
  std::optional<Bytes> compressed;
  if (codec_.kind() != BlockCodec::Kind::None) {
    auto stored = codec_.compress(payload);
    if (!stored) {
      return unexpected(
          bad(fmt::format("SSTable compression failed: {}", format_error_debug(stored.error()))));
    }
    compressed = std::move(*stored);
  }
  const ByteView stored = compressed ? ByteView(*compressed) : payload;
  if (payload.size() >= k4G) return unexpected(bad("SSTable block too large"));
  if (stored.size() > 0xFFFFFFF3ull) return unexpected(bad("SSTable block size overflow"));
  // Entry count, payload length, the stored bytes, then the CRC of all before it.
  uint8_t head[8];
  store_le<uint32_t>(head, block_entries_);
  store_le<uint32_t>(head + 4, static_cast<uint32_t>(payload.size()));
  uint8_t tail[4];
  store_le<uint32_t>(tail, crc32_update(crc32(ByteView(head, 8)), stored));
  const uint64_t offset = position_;
  MORVEL_TRY_VOID(write(ByteView(head, 8)));
  MORVEL_TRY_VOID(write(stored));
  MORVEL_TRY_VOID(write(ByteView(tail, 4)));
  const ByteView last = previous_key();
  prev_flushed_.assign(last.begin(), last.end());  // the block's bytes go below
  index_.push_back(
      {offset, static_cast<uint32_t>(position_ - offset), std::move(*block_first_), prev_flushed_});
  block_first_.reset();
  block_entries_ = 0;
  // The buffer is kept for the next block, unless one large entry grew it.
  const size_t room = std::min<uint64_t>(options_.block_size, 1 << 20);
  if (block_.capacity() > std::max<size_t>(room, kWriteBuffer)) Bytes().swap(block_);
  block_.clear();
  block_.reserve(room);
  return {};
}

CoreResult<void> SstableWriter::finish() {
  if (closed_) return unexpected(bad("SSTable writer already closed"));
  closed_ = true;
  std::optional<BloomFilter> bloom;
  if (options_.bloom_enabled) {
    bloom = BloomFilter::sized_for(entry_count_, options_.bloom_false_positive_rate);
    for (const auto& [h1, h2] : bloom_hashes_) bloom->add_hashes(h1, h2);
    bloom_hashes_ = {};
  }
  MORVEL_TRY_VOID(flush_block());
  SstableFooter footer;
  footer.index_offset = position_;
  Bytes index = encode_sstable_index(index_);
  if (index.size() >= k4G) return unexpected(bad("SSTable index size overflow"));
  footer.index_len = static_cast<uint32_t>(index.size());
  MORVEL_TRY_VOID(write(index));
  if (bloom) {
    if (bloom->bits.size() + 8 >= k4G) return unexpected(bad("SSTable bloom size overflow"));
    Bytes encoded = encode_sstable_bloom(*bloom);
    footer.bloom_offset = position_;
    footer.bloom_len = static_cast<uint32_t>(encoded.size());
    MORVEL_TRY_VOID(write(encoded));
  }
  MORVEL_TRY_VOID(write_pending());
  uint64_t footer_offset = position_;
  SstableHeader header;
  header.flags = static_cast<uint16_t>(options_.compression_kind * 2 + (footer.bloom_len != 0));
  header.block_count = static_cast<uint32_t>(index_.size());
  header.entry_count = entry_count_;
  header.min_key_len = entry_count_ == 0 ? 0 : min_key_len_;
  header.max_key_len = entry_count_ == 0 ? 0 : max_key_len_;
  header.compression_param = options_.compression_kind == 2
                                 ? static_cast<uint32_t>(std::clamp(options_.zstd_level, 0, 255))
                                       << 8
                                 : 0;
  Bytes head = header.encode();
  MORVEL_TRY_VOID(write_all_at(file_.fd(), 0, head));
  // The file checksum covers the final header and everything written after it; the two
  // CRCs are joined rather than reading the file back.
  footer.checksum = static_cast<uint32_t>(crc32_combine(
      crc32(head), rest_crc_, static_cast<z_off_t>(footer_offset - kSstableHeaderSize)));
  footer.min_seq = entry_count_ == 0 ? 0 : min_seq_;
  footer.max_seq = entry_count_ == 0 ? 0 : max_seq_;
  MORVEL_TRY_VOID(write_all_at(file_.fd(), footer_offset, footer.encode()));
  MORVEL_TRY_VOID(file_.sync());
  // What opening the file would learn, from the writer that wrote it: the codec as a reader
  // builds it from the header, the index and filter as written.
  auto [kind, level] = MORVEL_TRY(
      decode_sstable_compression((header.flags >> 1) & 3, (header.compression_param >> 8) & 0xFF));
  auto codec = make_block_codec(kind, level);
  if (!codec) return unexpected(compression_unavailable_error(codec.error()));
  auto layout = std::make_shared<SstableLayout>(SstableLayout{header,
                                                              footer,
                                                              *codec,
                                                              std::move(index_),
                                                              std::move(bloom),
                                                              footer_offset + kSstableFooterSize,
                                                              {},
                                                              {}});
  layout->build_search();
  layout_ = std::move(layout);
  return {};
}

template <class Next>
CoreResult<TableMeta> SstableWriter::write_versions(LsmKv& store, uint64_t id,
                                                    std::optional<uint64_t> oldest_snapshot,
                                                    Next next) {
  auto path = store.table_path(id);
  auto options = SstableWriterOptions::from(store.options());
  if (options.block_size < 64) return unexpected(bad("SSTable block_size too small"));
  // Written beside its final name and renamed into place once synced, so that a table file
  // under its final name is always complete: a crash midway leaves only the temporary file,
  // and opening can treat every damaged table file as damage.
  std::filesystem::path temp = path;
  temp.replace_extension("sst.tmp");
  SstableWriter w = MORVEL_TRY(create(temp, options));
  // The newest version of each key, and an older one only while an open snapshot may fall
  // between it and the newer version written before it.
  // The last key written is the writer's previous key.
  Bytes first_key;
  bool have_key = false;
  uint64_t newer_seq = 0;
  while (const VersionMap::Version* v = next()) {
    ByteView user = v->key;
    const bool same_key = have_key && bytes_equal(user, w.previous_key());
    if (same_key && !(oldest_snapshot && newer_seq > *oldest_snapshot)) continue;
    MORVEL_TRY_VOID(w.append(user, v->value, v->seq, v->ord));
    newer_seq = v->seq;
    if (!have_key) first_key.assign(user.begin(), user.end());
    have_key = true;
  }
  MORVEL_TRY_VOID(w.finish());
  Bytes last_key;
  if (have_key) last_key.assign(w.previous_key().begin(), w.previous_key().end());
  w.file_ = FileHandle();
  MORVEL_TRY_VOID(rename_durably(temp, path));
  // The writer knows the layout opening would verify, so the table is not read back: the
  // reader takes a handle on the renamed file, checking only its length.
  std::shared_ptr<const SstableLayout> layout = std::move(w.layout_);
  if (auto reader = store.sstable_reader(id, layout); !reader) {
    return unexpected(std::move(reader).error());
  }
  const uint64_t length = layout->file_length;
  return TableMeta{std::move(first_key), std::move(last_key), id, 0, length,
                   w.max_seq(),          std::move(layout)};
}

CoreResult<void> SstableWriter::write_memtable(LsmKv& store, const ImmutableMemtable& memtable,
                                               std::optional<uint64_t> oldest_snapshot,
                                               std::optional<uint64_t> table_id) {
  const VersionMap& versions = memtable.versions();
  if (versions.empty()) return {};
  const uint64_t id = table_id ? *table_id : store.take_table_id();
  auto it = versions.begin();
  VersionMap::Version v;
  TableMeta meta =
      MORVEL_TRY(write_versions(store, id, oldest_snapshot, [&]() -> const VersionMap::Version* {
        if (it == versions.end()) return nullptr;
        v = *it;
        ++it;
        return &v;
      }));
  store.register_table(std::move(meta));
  return {};
}

CoreResult<TableMeta> SstableWriter::write_commit(LsmKv& store, const VersionMap& versions,
                                                  const WriteSet& writes, uint64_t seq,
                                                  std::optional<uint64_t> oldest_snapshot,
                                                  uint64_t table_id) {
  // The memtable's order: user keys ascending, and the commit's version of a key before the
  // older ones, its seq being the newest.
  auto held = versions.begin();
  auto written = writes.begin();
  uint64_t ord = 1;
  VersionMap::Version v;
  return write_versions(store, table_id, oldest_snapshot, [&]() -> const VersionMap::Version* {
    const bool more_held = held != versions.end();
    if (written != writes.end()) {
      const WriteEntry e = *written;
      if (!more_held || key_order(e.first, (*held).key) <= 0) {
        v = VersionMap::Version{e.first, e.second, seq, ord++};
        ++written;
        return &v;
      }
    }
    if (!more_held) return nullptr;
    v = *held;
    ++held;
    return &v;
  });
}

}  // namespace morvel::lsm
