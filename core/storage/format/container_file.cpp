#include "core/storage/format/container_file.h"

#include <fcntl.h>
#include <snappy-c.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/zstd_codec.h"

namespace morvel::storage {
namespace {

constexpr size_t kBufferSize = 8192;
constexpr uint8_t kFooterMagic[4] = {'L', 'V', 'R', 'M'};

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

FormatError incomplete() { return FormatError::IncompleteWrite{}; }

}  // namespace

Bytes ContainerHeader::encode() const {
  Bytes out;
  out.reserve(kContainerHeaderSize);
  append(out, ByteView(magic));
  append_le<uint16_t>(out, version.major);
  append_le<uint16_t>(out, version.minor);
  append_le<uint16_t>(out, version.patch);
  out.push_back(checksum_algorithm);
  out.push_back(compression_algorithm);
  append_le<uint32_t>(out, reserved);
  append_le<uint64_t>(out, created_us);
  append_le<uint64_t>(out, modified_us);
  append_le<uint64_t>(out, reserved2);
  out.resize(kContainerHeaderSize, 0);
  return out;
}

ContainerHeader ContainerHeader::parse(const uint8_t* p) {
  ContainerHeader h;
  std::memcpy(h.magic.data(), p, 4);
  h.version = {load_le<uint16_t>(p + 4), load_le<uint16_t>(p + 6), load_le<uint16_t>(p + 8)};
  h.checksum_algorithm = p[10];
  h.compression_algorithm = p[11];
  h.reserved = load_le<uint32_t>(p + 12);
  h.created_us = load_le<uint64_t>(p + 16);
  h.modified_us = load_le<uint64_t>(p + 24);
  h.reserved2 = load_le<uint64_t>(p + 32);
  return h;
}

Bytes ContainerFooter::encode() const {
  Bytes out;
  out.reserve(kContainerFooterSize);
  append_le<uint64_t>(out, table_offset);
  append_le<uint64_t>(out, first_meta_offset);
  append_le<uint32_t>(out, data_section_count);
  append_le<uint32_t>(out, 0);
  append_le<uint64_t>(out, entry_total);
  append_le<uint64_t>(out, byte_total);
  append_le<uint64_t>(out, file_length);
  append_le<uint64_t>(out, last_sequence);
  append_le<uint32_t>(out, crc32(out));
  append(out, ByteView(kFooterMagic, 4));
  return out;
}

ContainerFooter ContainerFooter::parse(const uint8_t* p) {
  ContainerFooter f;
  f.table_offset = load_le<uint64_t>(p);
  f.first_meta_offset = load_le<uint64_t>(p + 8);
  f.data_section_count = load_le<uint32_t>(p + 16);
  f.entry_total = load_le<uint64_t>(p + 24);
  f.byte_total = load_le<uint64_t>(p + 32);
  f.file_length = load_le<uint64_t>(p + 40);
  f.last_sequence = load_le<uint64_t>(p + 48);
  f.crc = load_le<uint32_t>(p + 56);
  return f;
}

Result<std::vector<SectionEntry>, FormatError> decode_section_table(ByteView bytes) {
  if (bytes.size() < 4) return unexpected(incomplete());
  uint64_t count = load_le<uint32_t>(bytes.data());
  if (bytes.size() - 4 < kSectionEntrySize * count) return unexpected(incomplete());
  std::vector<SectionEntry> out;
  out.reserve(count);  // bounded: the bytes for every entry are present
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = bytes.data() + 4 + i * kSectionEntrySize;
    SectionEntry e;
    e.kind = p[0];
    e.compression = p[1];
    if (e.kind > 7) return unexpected(incomplete());
    if (e.compression > 3) return unexpected(FormatError::UnsupportedCompression{e.compression});
    if (p[2] != 0 || p[3] != 0) return unexpected(incomplete());
    if (load_le<uint32_t>(p + 36) != 0) return unexpected(incomplete());
    e.section_id = load_le<uint32_t>(p + 4);
    e.offset = load_le<uint64_t>(p + 8);
    e.stored_length = load_le<uint64_t>(p + 16);
    e.uncompressed_length = load_le<uint64_t>(p + 24);
    e.checksum = load_le<uint32_t>(p + 32);
    out.push_back(e);
  }
  return out;
}

Result<ParsedContainer, FormatError> check_container(ByteView file) {
  const uint64_t len = file.size();
  if (len < kContainerFooterSize) return unexpected(incomplete());
  const uint8_t* foot = file.data() + len - kContainerFooterSize;
  if (std::memcmp(foot + 60, kFooterMagic, 4) != 0) return unexpected(incomplete());
  ParsedContainer out;
  out.footer = ContainerFooter::parse(foot);
  uint32_t computed = crc32(ByteView(foot, 56));
  if (computed != out.footer.crc) {
    return unexpected(FormatError::ChecksumMismatch{out.footer.crc, computed});
  }
  uint64_t t = out.footer.table_offset;
  if (t >= len || len - t < 4) return unexpected(incomplete());
  uint64_t count = load_le<uint32_t>(file.data() + t);
  if (len - t - 4 < kSectionEntrySize * count) return unexpected(incomplete());
  auto sections = decode_section_table(file.subspan(t, 4 + kSectionEntrySize * count));
  if (!sections) return unexpected(sections.error());
  out.sections = std::move(*sections);
  // The header is only read once the footer and table check out; a file shorter than a
  // header cannot have passed them with a table in place, but guard the read anyway.
  if (len < kContainerHeaderSize) return unexpected(incomplete());
  out.header = ContainerHeader::parse(file.data());
  if (out.header.checksum_algorithm > 1) {
    return unexpected(FormatError::UnsupportedChecksum{out.header.checksum_algorithm});
  }
  if (out.header.compression_algorithm > 3) {
    return unexpected(FormatError::UnsupportedCompression{out.header.compression_algorithm});
  }
  if (std::memcmp(out.header.magic.data(), "MRVL", 4) != 0) {
    return unexpected(FormatError::InvalidMagic{out.header.magic});
  }
  const FileVersion& v = out.header.version;
  bool readable = v.major == 0 && (v.minor == 0 || (v.minor == 1 && v.patch == 0));
  if (!readable) return unexpected(FormatError::IncompatibleVersion{v, kContainerVersion});
  return out;
}

Result<Bytes, FormatError> decompress_section(ByteView stored, uint8_t compression,
                                              uint64_t max_length) {
  switch (compression) {
    case 0:
      return Bytes(stored.begin(), stored.end());
    case 1: {
      size_t n = 0;
      const char* in = reinterpret_cast<const char*>(stored.data());
      // No Snappy element yields more than 64 bytes from 3 input bytes, so a header stating
      // more than that ratio is a lie, refused before its buffer is made.
      const uint64_t reachable = (stored.size() / 3 + 1) * 64;
      if (snappy_uncompressed_length(in, stored.size(), &n) != SNAPPY_OK || n >= (1ull << 32) ||
          n > max_length || n > reachable) {
        return unexpected(FormatError::DecompressionFailed{1});
      }
      Bytes out(n);
      size_t produced = n;
      if (snappy_uncompress(in, stored.size(), reinterpret_cast<char*>(out.data()), &produced) !=
              SNAPPY_OK ||
          produced != n) {
        return unexpected(FormatError::DecompressionFailed{1});
      }
      return out;
    }
    case 2: {
      size_t bound = max_length > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(max_length);
      auto out = zstd_decompress_bounded(stored, bound);
      if (!out) return unexpected(FormatError::DecompressionFailed{2});
      return std::move(*out);
    }
    default:
      return unexpected(FormatError::UnsupportedCompression{compression});
  }
}

// ---- writer ----

Result<ContainerWriter, FormatError> ContainerWriter::create(const std::filesystem::path& temp_path,
                                                             uint64_t created_us,
                                                             uint64_t modified_us) {
  auto f = FileHandle::open(temp_path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!f) return unexpected(incomplete());
  ContainerWriter w(std::move(*f), temp_path);
  w.buffer_.reserve(kBufferSize);
  ContainerHeader h;
  h.created_us = created_us;
  h.modified_us = modified_us;
  w.buffer_ = h.encode();
  w.offset_ = kContainerHeaderSize;
  return w;
}

Result<void, FormatError> ContainerWriter::flush_buffer() {
  if (buffer_.empty()) return {};
  if (!write_all(file_.fd(), buffer_)) return unexpected(incomplete());
  buffer_.clear();
  return {};
}

Result<void, FormatError> ContainerWriter::put(ByteView bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) {
    MORVEL_TRY_VOID(flush_buffer());
    if (bytes.size() >= kBufferSize) {
      if (!write_all(file_.fd(), bytes)) return unexpected(incomplete());
      return {};
    }
  }
  append(buffer_, bytes);
  return {};
}

Result<uint32_t, FormatError> ContainerWriter::add_section(uint8_t kind, ByteView bytes) {
  uint32_t crc = crc32(bytes);
  MORVEL_TRY_VOID(put(bytes));
  SectionEntry e;
  e.kind = kind;
  e.compression = 0;
  e.section_id = static_cast<uint32_t>(sections_.size());
  e.offset = offset_;
  e.stored_length = e.uncompressed_length = bytes.size();
  e.checksum = crc;
  sections_.push_back(e);
  offset_ = saturating_add(offset_, bytes.size());
  return e.section_id;
}

void ContainerWriter::record_summary(uint64_t entry_count, uint64_t byte_count,
                                     uint64_t last_sequence) {
  entry_total_ = saturating_add(entry_total_, entry_count);
  byte_total_ = saturating_add(byte_total_, byte_count);
  last_sequence_ = last_sequence;
}

Result<void, FormatError> ContainerWriter::finish(const std::filesystem::path& final_path) && {
  Bytes table;
  table.reserve(4 + kSectionEntrySize * sections_.size());
  append_le<uint32_t>(table, static_cast<uint32_t>(sections_.size()));
  uint64_t first_meta = 0;
  uint32_t data_sections = 0;
  for (const auto& e : sections_) {
    table.push_back(e.kind);
    table.push_back(e.compression);
    append_le<uint16_t>(table, 0);
    append_le<uint32_t>(table, e.section_id);
    append_le<uint64_t>(table, e.offset);
    append_le<uint64_t>(table, e.stored_length);
    append_le<uint64_t>(table, e.uncompressed_length);
    append_le<uint32_t>(table, e.checksum);
    append_le<uint32_t>(table, 0);
    if (e.kind == 0) {
      if (first_meta == 0) first_meta = e.offset;
    } else {
      ++data_sections;
    }
  }
  MORVEL_TRY_VOID(put(table));
  ContainerFooter footer;
  footer.table_offset = offset_;
  footer.first_meta_offset = first_meta;
  footer.data_section_count = data_sections;
  footer.entry_total = entry_total_;
  footer.byte_total = byte_total_;
  footer.file_length = saturating_add(offset_, table.size() + kContainerFooterSize);
  footer.last_sequence = last_sequence_;
  MORVEL_TRY_VOID(put(footer.encode()));
  MORVEL_TRY_VOID(flush_buffer());
  if (!file_.sync()) return unexpected(incomplete());
  file_ = FileHandle();
  if (::rename(temp_.c_str(), final_path.c_str()) != 0) return unexpected(incomplete());
  // Make the rename itself durable; the container is the store's only copy.
  if (!sync_directory(final_path.parent_path())) return unexpected(incomplete());
  return {};
}

}  // namespace morvel::storage
