// "checkpoint.meta": the highest sequence number whose effects are already in the table
// files. Opening skips the log records at or below it; a missing or damaged file means none.
//
// Layout (24 bytes, little-endian):
//   0   u32  version, always 1
//   4   u64  last_sequence
//   12  u64  written_at_ms (wall clock, ms since 1970; 0 when the clock reads earlier)
//   20  u32  CRC-32 of bytes 0..19
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/bytes.h"
#include "core/core_error.h"

namespace morvel::lsm {

inline constexpr size_t kCheckpointMetaSize = 24;

struct CheckpointMeta {
  uint32_t version = 1;
  uint64_t last_sequence = 0;
  uint64_t written_at_ms = 0;
  uint32_t crc = 0;  // filled in by encode/read

  // The 24 stored bytes, with the CRC computed over the first 20.
  Bytes encode() const;
  // Parses stored bytes: nothing for fewer than 24 bytes, another version or a bad CRC.
  // Bytes after the 24th are ignored.
  static std::optional<CheckpointMeta> parse(ByteView bytes);
  // Reads the file: nothing when it is missing, short, of another version or damaged; Io only
  // when it exists and cannot be opened or read.
  static CoreResult<std::optional<CheckpointMeta>> read(const std::filesystem::path& path);

  bool operator==(const CheckpointMeta&) const = default;
};

// The current wall-clock time in ms for written_at_ms (0 before 1970).
uint64_t checkpoint_now_ms();

// Writes the file through a temporary beside it ("checkpoint.tmp" for "checkpoint.meta"),
// forced to disk and renamed over `path`: a reader sees the old file or the new one.
CoreResult<void> write_checkpoint_meta(const std::filesystem::path& path,
                                       const CheckpointMeta& meta);

}  // namespace morvel::lsm
