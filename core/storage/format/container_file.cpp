/*
 * Turns a container into bytes and back. On the reading side, check_container starts from the last
 * 64 bytes, follows the footer to the section table, ties both to the file size and only then
 * looks at the header; decompress_section later unpacks one section's stored bytes. On the writing
 * side, ContainerWriter goes through create, add_section and finish, with put and flush_buffer
 * sharing one buffer that keeps the bytes in file order. The table and footer come last because
 * they hold offsets and totals known only once every section has been added.
 */
#include "core/storage/format/container_file.h"

#include <fcntl.h>
#include <snappy-c.h>

#include <cerrno>
#include <cstdio>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/zstd_codec.h"

namespace morvel::storage {
namespace {

constexpr size_t kBufferSize = 8192;
// The header magic in reverse order, so the start of a container cannot pass for its end.
constexpr uint8_t kFooterMagic[4] = {'L', 'V', 'R', 'M'};

// Tests against UINT64_MAX - b because a + b itself would wrap before it could be compared.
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
  // The fields above take 40 bytes; this zero-fills the other 24, so the sections can start at a
  // fixed offset of 64.
  out.resize(kContainerHeaderSize, 0);
  return out;
}

std::optional<ContainerHeader> ContainerHeader::parse(ByteView bytes) {
  ByteCursor c(bytes);
  ContainerHeader h;
  // This test covers all the reads below, which is why their result is not looked at. They consume
  // 40 bytes; the 24 reserved ones after them are ignored.
  if (c.remaining() < kContainerHeaderSize) return std::nullopt;
  c.read_le_into(h.magic[0], h.magic[1], h.magic[2], h.magic[3], h.version.major, h.version.minor,
                 h.version.patch, h.checksum_algorithm, h.compression_algorithm, h.reserved,
                 h.created_us, h.modified_us, h.reserved2);
  return h;
}

Bytes ContainerFooter::encode() const {
  Bytes out;
  out.reserve(kContainerFooterSize);
  append_le<uint64_t>(out, table_offset);
  append_le<uint64_t>(out, first_meta_offset);
  append_le<uint32_t>(out, data_section_count);
  append_le<uint32_t>(out, table_crc);
  append_le<uint64_t>(out, entry_total);
  append_le<uint64_t>(out, byte_total);
  append_le<uint64_t>(out, file_length);
  append_le<uint64_t>(out, last_sequence);
  // The CRC is computed before its own four bytes are appended, so it covers exactly the 56 bytes
  // written so far. Adding or reordering fields above also means changing the 56 in
  // check_container.
  append_le<uint32_t>(out, crc32(out));
  append(out, ByteView(kFooterMagic, 4));
  return out;
}

std::optional<ContainerFooter> ContainerFooter::parse(ByteView bytes) {
  ByteCursor c(bytes);
  ContainerFooter f;
  if (!c.read_le_into(f.table_offset, f.first_meta_offset, f.data_section_count, f.table_crc,
                      f.entry_total, f.byte_total, f.file_length, f.last_sequence, f.crc) ||
      !c.read_magic(ByteView(kFooterMagic, 4))) {
    return std::nullopt;
  }
  return f;
}

Result<std::vector<SectionEntry>, FormatError> decode_section_table(ByteView bytes) {
  ByteCursor c(bytes);
  auto count = c.read_le<uint32_t>();
  // One size test up front covers every read in the loop. Extra bytes are accepted, since
  // check_container passes the table with the footer still behind it. A count of 2 needs 80 bytes
  // after the count itself.
  if (!count || c.remaining() < kSectionEntrySize * *count) return unexpected(incomplete());
  std::vector<SectionEntry> out;
  out.reserve(*count);  // bounded: the bytes for every entry are present
  for (uint64_t i = 0; i < *count; ++i) {
    SectionEntry e;
    uint16_t reserved = 0;
    uint32_t reserved2 = 0;
    c.read_le_into(e.kind, e.compression, reserved, e.section_id, e.offset, e.stored_length,
                   e.uncompressed_length, e.checksum, reserved2);
    if (e.kind > 7) return unexpected(incomplete());
    if (e.compression > 3) return unexpected(FormatError::UnsupportedCompression{e.compression});
    if (reserved != 0 || reserved2 != 0) return unexpected(incomplete());
    out.push_back(e);
  }
  return out;
}

Result<ParsedContainer, FormatError> check_container(ByteView file) {
  const uint64_t len = file.size();
  if (len < kContainerFooterSize) return unexpected(incomplete());
  const ByteView foot = file.last(kContainerFooterSize);
  auto footer = ContainerFooter::parse(foot);
  if (!footer) return unexpected(incomplete());
  ParsedContainer out;
  out.footer = *footer;
  uint32_t computed = crc32(foot.first(56));
  if (computed != out.footer.crc) {
    return unexpected(FormatError::ChecksumMismatch{out.footer.crc, computed});
  }
  // The table is read up to the end of the file: its own count bounds it.
  uint64_t t = out.footer.table_offset;
  // Keeps subspan within the file. With t below len, the sums further down cannot wrap either,
  // because decoding has shown that t + table_len is at most len.
  if (t >= len) return unexpected(incomplete());
  // Decoding comes before the table's CRC check because only the count tells how many bytes that
  // CRC covers. A damaged kind or compression byte is therefore reported as a decoding error, not
  // as ChecksumMismatch.
  out.sections = MORVEL_TRY(decode_section_table(file.subspan(t)));
  // The table's own checksum, where the writer recorded one, and in any case the sections,
  // the table and the footer must account for every byte: a table whose count was changed
  // (to 0, say) or a file cut or extended is refused rather than read as fewer sections.
  const uint64_t table_len = 4 + kSectionEntrySize * out.sections.size();
  if (out.footer.table_crc != 0) {
    const uint32_t table_crc = crc32(file.subspan(t, table_len));
    if (table_crc != out.footer.table_crc) {
      return unexpected(FormatError::ChecksumMismatch{out.footer.table_crc, table_crc});
    }
  }
  // A count that is too large may have decoded footer bytes as entries, and this equality refuses
  // it. The smallest file that passes has no sections: 64 + 4 + 64 = 132 bytes.
  if (t < kContainerHeaderSize || t + table_len + kContainerFooterSize != len ||
      out.footer.file_length != len) {
    return unexpected(incomplete());
  }
  uint64_t section_bytes = 0;
  for (const auto& e : out.sections) {
    // The order matters: e.offset > t is ruled out before t - e.offset is computed, which would
    // otherwise wrap. An empty section may sit exactly at t.
    if (e.offset < kContainerHeaderSize || e.offset > t || e.stored_length > t - e.offset) {
      return unexpected(incomplete());
    }
    // Saturating keeps huge lengths from wrapping round to the expected total; UINT64_MAX can
    // never equal it, as t is below the file size.
    section_bytes = saturating_add(section_bytes, e.stored_length);
  }
  // Sections of 100 and 50 bytes require the table at 64 + 150 = 214. The sections' own checksums
  // are not compared here; they are handed on in the entries.
  if (section_bytes != t - kContainerHeaderSize) return unexpected(incomplete());
  // The header is only read once the footer and table check out; a file shorter than a
  // header cannot have passed them with a table in place, but guard the read anyway.
  auto header = ContainerHeader::parse(file);
  if (!header) return unexpected(incomplete());
  out.header = *header;
  if (out.header.checksum_algorithm > 1) {
    return unexpected(FormatError::UnsupportedChecksum{out.header.checksum_algorithm});
  }
  if (out.header.compression_algorithm > 3) {
    return unexpected(FormatError::UnsupportedCompression{out.header.compression_algorithm});
  }
  // Tested after the two algorithm bytes, so a file wrong in several of these fields reports the
  // algorithm first.
  if (out.header.magic != kContainerMagic) {
    return unexpected(FormatError::InvalidMagic{out.header.magic});
  }
  const FileVersion& v = out.header.version;
  // Any 0.0.x is accepted, but of 0.1.x only 0.1.0: 0.0.9 passes, while 0.1.1 and 0.2.0 are
  // refused.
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
      // Snappy takes the buffer's capacity through this variable and returns the length written in
      // it.
      size_t produced = n;
      if (snappy_uncompress(in, stored.size(), reinterpret_cast<char*>(out.data()), &produced) !=
              SNAPPY_OK ||
          produced != n) {
        return unexpected(FormatError::DecompressionFailed{1});
      }
      return out;
    }
    case 2: {
      // Matters only where size_t is narrower than 64 bits; a plain cast there would cut a large
      // limit down to an unrelated small one.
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
  // offset_ is the position in the finished file and includes bytes still in the buffer, as the
  // header is here.
  w.offset_ = kContainerHeaderSize;
  return w;
}

Result<void, FormatError> ContainerWriter::flush_buffer() {
  if (buffer_.empty()) return {};
  if (!write_all(file_.fd(), buffer_)) return unexpected(incomplete());
  // Reached only after a successful write; on failure the buffer keeps its contents.
  buffer_.clear();
  return {};
}

Result<void, FormatError> ContainerWriter::put(ByteView bytes) {
  // Buffered bytes go out before anything newer, which keeps file order. With 8000 bytes waiting,
  // 300 more cause a flush and are then buffered; a 10000-byte section is written directly after
  // the flush. Callers move offset_ themselves.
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
  // Written before it is recorded, so a failed write leaves neither an entry nor a moved offset_.
  // The kind is not checked here, yet decode_section_table refuses values above 7, so callers must
  // stay within 0 to 7.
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
      // Zero can stand for "none yet" because no section starts before offset 64.
      if (first_meta == 0) first_meta = e.offset;
    } else {
      ++data_sections;
    }
  }
  MORVEL_TRY_VOID(put(table));
  ContainerFooter footer;
  // put does not move offset_, so it still marks the end of the sections, which is where the table
  // begins.
  footer.table_offset = offset_;
  footer.first_meta_offset = first_meta;
  footer.data_section_count = data_sections;
  footer.table_crc = crc32(table);
  footer.entry_total = entry_total_;
  footer.byte_total = byte_total_;
  footer.file_length = saturating_add(offset_, table.size() + kContainerFooterSize);
  footer.last_sequence = last_sequence_;
  MORVEL_TRY_VOID(put(footer.encode()));
  MORVEL_TRY_VOID(flush_buffer());
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name pointing at an incomplete file.
  if (!file_.sync()) return unexpected(incomplete());
  file_ = FileHandle();
  // rename replaces an existing target in one step but does not work across file systems, so the
  // temporary and final paths must share one.
  if (::rename(temp_.c_str(), final_path.c_str()) != 0) return unexpected(incomplete());
  // Make the rename itself durable; the container is the store's only copy.
  if (!sync_directory(final_path.parent_path())) return unexpected(incomplete());
  return {};
}

}  // namespace morvel::storage
