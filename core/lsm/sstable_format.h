// The sorted-string table file: its regions and their codecs, shared by the writer and the
// reader. One table holds the newest version of each key of one memtable, in key order.
//
// Regions, back to back, little-endian throughout:
//   header       32 bytes at 0
//   data blocks  from 32, in key order
//   index block  right after the last data block
//   bloom block  optional, right after the index
//   footer       the last 48 bytes
//
// Header: 0 "MSST" | 4 u16 version 1 | 6 u16 flags (bit 0 bloom present, bits 1-2
//   compression kind: 0 none, 1 unavailable, 2 zstd, 3 invalid) | 8 u32 block count |
//   12 u64 entry count | 20 u32 shortest key len | 24 u32 longest key len |
//   28 u32 compression parameter (zstd level clamped to 0..255, times 256; else 0)
// Data block (stored length 12 + P): 0 u32 entry count | 4 u32 uncompressed payload length |
//   8 P payload (the entries through the codec) | 8+P u32 CRC-32 of bytes 0..7+P
// Entry: 0 u8 kind (0 put, 1 tombstone) | 1 u64 seq | 9 u64 ord | 17 u32 key len K |
//   21 u32 value len V (0 for a tombstone) | 25 key | 25+K value
//   Keys ascend bytewise; equal keys by (seq, ord) strictly descending.
// Index block: u32 count, then per data block: u64 offset | u32 stored length |
//   u32 F, first key | u32 L, last key. Covered only by the footer checksum.
// Bloom block: u32 probes k | u32 byte length B | B bytes of bits (bloom_filter.h).
// Footer (48): 0 u64 index offset | 8 u32 index length | 12 u64 bloom offset |
//   20 u32 bloom length (both 0 without a bloom) | 24 u64 smallest seq | 32 u64 largest seq |
//   40 u32 CRC-32 of every byte before the footer | 44 "TSSM"
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/endian.h"
#include "core/core_error.h"
#include "core/lsm/block_codec.h"
#include "core/lsm/bloom_filter.h"
#include "core/lsm/versioned_entry.h"

namespace morvel::lsm {

inline constexpr size_t kSstableHeaderSize = 32;
inline constexpr size_t kSstableFooterSize = 48;
// Header and footer with nothing between them: no table file is shorter.
inline constexpr size_t kSstableMinFileSize = kSstableHeaderSize + kSstableFooterSize;
inline constexpr size_t kSstableEntryFixed = 25;
inline constexpr size_t kSstableBlockOverhead = 12;
inline constexpr uint16_t kSstableVersion = 1;

struct SstableHeader {
  uint16_t version = kSstableVersion;
  uint16_t flags = 0;
  uint32_t block_count = 0;
  uint64_t entry_count = 0;
  uint32_t min_key_len = 0;
  uint32_t max_key_len = 0;
  uint32_t compression_param = 0;

  Bytes encode() const;
  // Decodes the first 32 bytes of a table: InvalidFormat "SSTable file too small" when fewer,
  // "SSTable header magic mismatch", "unsupported SSTable version: {}".
  static CoreResult<SstableHeader> decode(ByteView bytes);
};

struct SstableFooter {
  uint64_t index_offset = 0;
  uint32_t index_len = 0;
  uint64_t bloom_offset = 0;
  uint32_t bloom_len = 0;
  uint64_t min_seq = 0;
  uint64_t max_seq = 0;
  uint32_t checksum = 0;

  Bytes encode() const;
  // Decodes the 48 footer bytes: InvalidFormat "SSTable file too small" when fewer,
  // "SSTable footer magic mismatch".
  static CoreResult<SstableFooter> decode(ByteView bytes);
};

struct SstableIndexEntry {
  uint64_t offset = 0;
  uint32_t stored_len = 0;
  Bytes first_key;
  Bytes last_key;

  bool operator==(const SstableIndexEntry&) const = default;
};

// Appends one encoded entry to a block payload.
void append_sstable_entry(Bytes& payload, ByteView key, std::optional<ByteView> value, uint64_t seq,
                          uint64_t ord);

Bytes encode_sstable_index(const std::vector<SstableIndexEntry>& entries);
// InvalidFormat "SSTable block/index truncated", "SSTable index truncated (first key)",
// "SSTable index truncated (last key)", "SSTable index block has trailing bytes".
CoreResult<std::vector<SstableIndexEntry>> decode_sstable_index(ByteView bytes);

Bytes encode_sstable_bloom(const BloomFilter& filter);
// InvalidFormat "SSTable block/index truncated", "SSTable bloom truncated",
// "SSTable bloom has trailing bytes".
CoreResult<BloomFilter> decode_sstable_bloom(ByteView bytes);

// (kind, level) from the header fields; kind 3 is InvalidFormat "unknown SSTable
// compression flag".
CoreResult<std::pair<uint32_t, int32_t>> decode_sstable_compression(uint32_t kind, uint32_t level);
// The error of a table whose codec this build lacks: "SSTable compression unavailable: {}".
CoreError compression_unavailable_error(const FormatError& e);

// Decodes a raw stored block (counts, payload, checksum; the checksum is not verified here)
// into its entries in file order. Decompression is bounded by the stated length.
CoreResult<std::vector<VersionedEntry>> decode_sstable_block(const BlockCodec& codec, ByteView raw);

// One entry of a decoded block, its key and value viewing the block's payload.
struct SstableEntryView {
  uint8_t kind = 0;  // 1: a tombstone
  uint64_t seq = 0;
  uint64_t ord = 0;
  ByteView key;
  ByteView value;
};

// A raw block's entries one at a time, with the checks and errors of decode_sstable_block:
// each entry is checked when it is reached and the entry count at the block's end, so a seek
// decodes only the entries up to where it stops. The entries view `raw`, or `decompressed`
// (filled by open) for a compressed table.
class SstableBlockReader {
 public:
  CoreResult<void> open(const BlockCodec& codec, ByteView raw, Bytes& decompressed);
  // The next entry into `out`; false at the block's end or at a defect (then `defect()`).
  // Inline: the scans' block loops keep the reader in registers.
  bool next(SstableEntryView& out) {
    if (defect_ != nullptr) return false;
    const size_t left = static_cast<size_t>(end_ - pos_);
    if (left == 0) {
      if (seen_ != count_) defect_ = "SSTable entry count mismatch";
      return false;
    }
    if (left < kSstableEntryFixed) {
      defect_ = "SSTable entry truncated";
      return false;
    }
    out.kind = pos_[0];
    out.seq = load_le<uint64_t>(pos_ + 1);
    out.ord = load_le<uint64_t>(pos_ + 9);
    const uint32_t klen = load_le<uint32_t>(pos_ + 17);
    const uint32_t vlen = load_le<uint32_t>(pos_ + 21);
    if (out.kind > 1) {
      defect_ = "unknown SSTable entry type";
      return false;
    }
    const uint8_t* kv = pos_ + kSstableEntryFixed;
    if (uint64_t{klen} + vlen > left - kSstableEntryFixed) {
      defect_ = "SSTable entry truncated (kv)";
      return false;
    }
    out.key = ByteView(kv, klen);
    out.value = ByteView(kv + klen, vlen);
    pos_ = kv + klen + vlen;
    ++seen_;
    return true;
  }
  bool damaged() const { return defect_ != nullptr; }
  CoreError defect() const;
  // Entries the payload can hold, bounded by the count it states.
  uint64_t entry_bound() const;

 private:
  const uint8_t* pos_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint32_t count_ = 0;
  uint64_t seen_ = 0;
  const char* defect_ = nullptr;
};

// Decodes a raw block in place, with the checks and errors of decode_sstable_block: the
// entries in `out` view `raw`, or `decompressed` (filled here) for a compressed table, and
// stay valid while that buffer lives unchanged. `out` is cleared first; its room is reused.
CoreResult<void> decode_sstable_block_views(const BlockCodec& codec, ByteView raw,
                                            Bytes& decompressed,
                                            std::vector<SstableEntryView>& out);

// Checks a raw block exactly as decode_sstable_block does, but copies out only the first
// entry of `key` with seq <= snapshot: a point lookup without decoding every entry.
CoreResult<std::optional<VersionedEntry>> find_in_sstable_block(const BlockCodec& codec,
                                                                ByteView raw, ByteView key,
                                                                uint64_t snapshot);

}  // namespace morvel::lsm
