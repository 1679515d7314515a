// The container file: a whole disk store in one file. A fixed header, the sections (opaque
// byte strings, each with a kind, an id, a checksum and an optional compression) back to
// back, a section table, and a fixed footer at the very end. Checkpoints write it through
// ContainerWriter; opening checks it and unpacks its sections.
//
// Layout (little-endian):
//   header (64 at 0): 0 "MRVL" | 4 u16 major | 6 u16 minor | 8 u16 patch (writer 0.1.0) |
//     10 u8 checksum algorithm (0 CRC-32, 1 reserved) | 11 u8 compression algorithm (1) |
//     12 u32 reserved | 16 u64 created us | 24 u64 modified us | 32 u64 reserved |
//     40 24 reserved bytes
//   sections: stored bytes only, in the order added
//   section table (at the footer's offset): u32 count, then 40-byte entries:
//     0 u8 kind (0..7: 0 manifest, 1 table file) | 1 u8 compression (0 none, 1 Snappy raw,
//     2 zstd frame, 3 unreadable here) | 2 u16 reserved 0 | 4 u32 section id |
//     8 u64 offset | 16 u64 stored length | 24 u64 uncompressed length |
//     32 u32 CRC-32 of the stored bytes | 36 u32 reserved 0
//   footer (last 64): 0 u64 table offset | 8 u64 offset of the first kind-0 section or 0 |
//     16 u32 sections of kind other than 0 | 20 u32 CRC-32 of the section table (0: not
//     recorded, as in files of earlier writers) | 24 u64 entry total |
//     32 u64 byte total | 40 u64 file length (table end + 64) | 48 u64 last sequence |
//     56 u32 CRC-32 of footer bytes 0..55 | 60 "LVRM"
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/files.h"
#include "core/core_error.h"

namespace morvel::storage {

inline constexpr size_t kContainerHeaderSize = 64;
inline constexpr size_t kContainerFooterSize = 64;
inline constexpr size_t kSectionEntrySize = 40;
inline constexpr FileVersion kContainerVersion{0, 1, 0};
inline constexpr std::array<uint8_t, 4> kContainerMagic{'M', 'R', 'V', 'L'};

struct ContainerHeader {
  std::array<uint8_t, 4> magic = kContainerMagic;
  FileVersion version = kContainerVersion;
  uint8_t checksum_algorithm = 0;
  uint8_t compression_algorithm = 1;
  uint32_t reserved = 0;
  uint64_t created_us = 0;
  uint64_t modified_us = 0;
  uint64_t reserved2 = 0;

  Bytes encode() const;
  // The fields of the first 64 bytes as stored (magic and version unchecked); nullopt when
  // fewer bytes are given.
  static std::optional<ContainerHeader> parse(ByteView bytes);
};

struct SectionEntry {
  uint8_t kind = 0;
  uint8_t compression = 0;
  uint32_t section_id = 0;
  uint64_t offset = 0;
  uint64_t stored_length = 0;
  uint64_t uncompressed_length = 0;
  uint32_t checksum = 0;

  bool operator==(const SectionEntry&) const = default;
};

struct ContainerFooter {
  uint64_t table_offset = 0;
  uint64_t first_meta_offset = 0;
  uint32_t data_section_count = 0;
  uint32_t table_crc = 0;  // 0: not recorded
  uint64_t entry_total = 0;
  uint64_t byte_total = 0;
  uint64_t file_length = 0;
  uint64_t last_sequence = 0;
  uint32_t crc = 0;

  // The 64 bytes, with the CRC computed over the first 56.
  Bytes encode() const;
  // The fields of 64 footer bytes (CRC unchecked); nullopt when fewer bytes are given or the
  // magic is not "LVRM".
  static std::optional<ContainerFooter> parse(ByteView bytes);
};

struct ParsedContainer {
  ContainerHeader header;
  ContainerFooter footer;
  std::vector<SectionEntry> sections;
};

// Checks a whole container file, in this order: length and footer magic (IncompleteWrite),
// footer CRC (ChecksumMismatch{stored, computed}), table bounds (IncompleteWrite), the
// section table, checksum algorithm (UnsupportedChecksum), compression algorithm
// (UnsupportedCompression), header magic (InvalidMagic), version (IncompatibleVersion:
// major 0; minor 0, or 1 with patch 0).
Result<ParsedContainer, FormatError> check_container(ByteView file);

// Decodes `4 + 40 * count` bytes of section table: IncompleteWrite for too few bytes, a kind
// above 7 or non-zero reserved bytes; UnsupportedCompression for a compression above 3.
Result<std::vector<SectionEntry>, FormatError> decode_section_table(ByteView bytes);

// The uncompressed bytes of a section. Output is bounded by `max_length` (the uncompressed
// length its table entry states): a section that would decode to more fails with
// DecompressionFailed, so a crafted file cannot exhaust memory. Compression 3 and above is
// UnsupportedCompression.
Result<Bytes, FormatError> decompress_section(ByteView stored, uint8_t compression,
                                              uint64_t max_length);

// Writes a container section by section into a temporary file, then renames it over the
// final path in finish. Every I/O failure is IncompleteWrite; the temporary may stay behind.
class ContainerWriter {
 public:
  // Creates (or truncates) `temp_path` and buffers the header.
  static Result<ContainerWriter, FormatError> create(const std::filesystem::path& temp_path,
                                                     uint64_t created_us, uint64_t modified_us);
  ContainerWriter(ContainerWriter&&) = default;

  // Appends one uncompressed section; ids run 0, 1, 2, … in the order added.
  Result<uint32_t, FormatError> add_section(uint8_t kind, ByteView bytes);
  // Adds to the footer's totals (each saturating) and replaces its last sequence.
  void record_summary(uint64_t entry_count, uint64_t byte_count, uint64_t last_sequence);
  // Writes table and footer, forces the file to disk and renames it onto `final_path`.
  Result<void, FormatError> finish(const std::filesystem::path& final_path) &&;

  const std::vector<SectionEntry>& sections() const { return sections_; }

 private:
  ContainerWriter(FileHandle f, std::filesystem::path temp)
      : file_(std::move(f)), temp_(std::move(temp)) {}
  Result<void, FormatError> put(ByteView bytes);
  Result<void, FormatError> flush_buffer();

  FileHandle file_;
  std::filesystem::path temp_;
  Bytes buffer_;
  uint64_t offset_ = 0;
  std::vector<SectionEntry> sections_;
  uint64_t entry_total_ = 0;
  uint64_t byte_total_ = 0;
  uint64_t last_sequence_ = 0;
};

}  // namespace morvel::storage
