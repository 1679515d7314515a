// The manifest of a container file: which sections carry which table files, their levels,
// sizes and key ranges, and the sequence numbers when the container was written. It lives
// only as a kind-0 section of the container, never as a file of its own.
//
// Encoding (binary records, little-endian, no padding):
//   0   u32  version (writers write 1)
//   4   u64  last_sequence
//   12  u64  next_sequence
//   20  u64  written_at_ms
//   28  u16  format_word_a (1)
//   30  u16  format_word_b (2)
//   32  u64  table count n
//   40  n records: u64 table_id, u32 level, u32 section_id, u64 file_length,
//       u64 entry_count, u64 len + first_key, u64 len + last_key
#pragma once

#include <cstdint>
#include <vector>

#include "common/binary_records.h"
#include "common/bytes.h"
#include "core/core_error.h"

namespace morvel::lsm {

struct LsmManifestTable {
  uint64_t table_id = 0;
  uint32_t level = 0;
  uint32_t section_id = 0;
  uint64_t file_length = 0;
  uint64_t entry_count = 0;
  Bytes first_key;
  Bytes last_key;

  static BinaryResult<LsmManifestTable> decode(BinaryReader& r);
  bool operator==(const LsmManifestTable&) const = default;
};

struct LsmManifest {
  static constexpr uint32_t kVersion = 1;

  uint32_t version = kVersion;
  uint64_t last_sequence = 0;
  uint64_t next_sequence = 0;
  uint64_t written_at_ms = 0;
  uint16_t format_word_a = 1;
  uint16_t format_word_b = 2;
  std::vector<LsmManifestTable> tables;

  // The encoded record. Cannot fail in practice; the error is kept for callers' sake
  // (InvalidFormat "lsm manifest encode failed: {}").
  CoreResult<Bytes> encode() const;
  // Decodes a whole section's content: truncated input or trailing bytes are InvalidFormat
  // "lsm manifest decode failed: {reason}"; a version above 1 is InvalidFormat "lsm manifest
  // version {} is newer than supported version 1".
  static CoreResult<LsmManifest> decode(ByteView bytes);

  bool operator==(const LsmManifest&) const = default;
};

}  // namespace morvel::lsm
