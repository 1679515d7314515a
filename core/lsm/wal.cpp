/*
 * Keeps a ring of log records in a file of fixed size: it creates and opens the log, appends,
 * replays, cuts, releases and converts older formats. Positions are ring offsets that count data
 * bytes alone, and WalGeometry turns them into file positions that skip the headers. An append
 * writes the record's bytes first and the section header after them, so the header on file
 * describes live data whose writes were already issued. Replay walks from start_offset for as many
 * bytes as are in use and ends at the first record it can't accept. Since start and end coincide
 * both in an empty and in a full ring, is_full travels with them everywhere.
 */
#include "core/lsm/wal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/files.h"
#include "core/lsm/checkpoint_meta.h"
#include "core/lsm/lsm_error_helpers.h"

namespace morvel::lsm {
namespace {

constexpr uint64_t kFlagBit = 1ull << 63;
constexpr uint8_t kSegmentMagic[4] = {'M', 'W', 'A', 'L'};
// The writer's open and the normal reader accept just the current version; only migrate_legacy_wal
// passes a wider list.
constexpr std::array<uint16_t, 1> kCurrentOnly{kWalVersion};
// How far ahead of the writer the log's holes are filled (Wal::allocate_ahead).
constexpr uint64_t kAllocateAhead = uint64_t{256} << 10;

// The length of the whole file, checking that it fits a u64.
CoreResult<uint64_t> file_length_for(const WalGeometry& g) {
  // Dividing instead of multiplying keeps the test itself from wrapping; 20 is the section header
  // added below.
  if (g.max_segments != 0 && g.segment_size > (UINT64_MAX - 20) / g.max_segments) {
    return unexpected(bad("WAL section size overflow"));
  }
  return kWalSectionHeader + g.segment_size * g.max_segments;
}

// Cuts to whole milliseconds, so a flush of 0.7 ms is reported as 0.
uint64_t elapsed_ms(MonoClock::time_point since) {
  auto d = mono_now() - since;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Both offsets must lie below ring_len, since used_of and file_offset rely on it. An end at the
// very end of the ring is stored as 0, because the writer reduces it modulo ring_len.
CoreResult<WalRingHeader> check_offsets(WalRingHeader h, const WalGeometry& g) {
  if (h.start_offset >= g.ring_len) return unexpected(bad("WAL start offset exceeds ring length"));
  if (h.end_offset >= g.ring_len) return unexpected(bad("WAL end offset exceeds ring length"));
  return h;
}

// Adding ring_len before subtracting keeps the unsigned difference from going below zero when the
// live data wraps: with a ring of 1000, start 900 and end 100, it gives (100 + 1000 - 900) % 1000
// = 200. The sum can't overflow because ring_len is below 2^63. Equal offsets would give 0, so a
// full ring has to be answered from the flag first.
uint64_t used_of(const WalRingHeader& h, uint64_t ring_len) {
  if (h.is_full) return ring_len;
  return (h.end_offset + ring_len - h.start_offset) % ring_len;
}

// Checks every segment header and the id sequence; returns the first segment's id.
CoreResult<uint64_t> check_segments(int fd, const WalGeometry& g,
                                    std::span<const uint16_t> versions) {
  uint64_t first = 0;
  for (uint64_t i = 0; i < g.max_segments; ++i) {
    WalSegmentHeader h = MORVEL_TRY(read_wal_segment_header(fd, g.segment_size, i, versions));
    if (i == 0) {
      first = h.segment_id;
    } else if (h.segment_id != first + i) {
      return unexpected(CoreError::CorruptedSegment{
          h.segment_id, fmt::format("WAL segment_id sequence mismatch: expected {}, got {}",
                                    first + i, h.segment_id)});
    }
  }
  return first;
}

}  // namespace

// Derives the sizes in an order where each check protects the next step. For example, a segment
// size of 1028 with 3 segments gives 1000 data bytes each and a ring of 3000.
CoreResult<WalGeometry> WalGeometry::from_config(uint64_t segment_size, uint64_t max_segments) {
  if (max_segments == 0) return unexpected(bad("max_segments must be >= 1"));
  // At least one data byte per segment is required; with zero, file_offset would divide by zero
  // and the copy loops would make no progress.
  if (segment_size < kWalSegmentHeader + 1) {
    return unexpected(bad("WAL segment size too small for segment header"));
  }
  uint64_t data = segment_size - kWalSegmentHeader;
  if (data > UINT64_MAX / max_segments) return unexpected(bad("WAL ring length overflow"));
  uint64_t ring = data * max_segments;
  // Bit 63 of the stored offsets carries a flag, so each offset must fit in the lower 63 bits.
  if (ring >= kFlagBit) return unexpected(bad("WAL ring length exceeds offset encoding capacity"));
  return WalGeometry{segment_size, data, max_segments, ring};
}

namespace {
// In the start word bit 63 marks the header as written, which tells a zeroed header from an empty
// log starting at 0; in the end word it holds is_full. A full ring with both offsets at 100
// therefore stores 2^63 + 100 twice. The CRC is taken over the two words with their flags already
// set.
std::array<uint8_t, kWalSectionHeader> ring_header_bytes(uint64_t start, uint64_t end,
                                                         bool is_full) {
  std::array<uint8_t, kWalSectionHeader> out;
  store_le<uint64_t>(out.data(), start | kFlagBit);
  store_le<uint64_t>(out.data() + 8, end | (is_full ? kFlagBit : 0));
  store_le<uint32_t>(out.data() + 16, crc32(ByteView(out.data(), 16)));
  return out;
}
}  // namespace

Bytes encode_wal_ring_header(uint64_t start, uint64_t end, bool is_full) {
  const auto h = ring_header_bytes(start, end, is_full);
  return Bytes(h.begin(), h.end());
}

Bytes encode_wal_segment_header(const WalSegmentHeader& h) {
  Bytes out;
  out.reserve(kWalSegmentHeader);
  append(out, ByteView(kSegmentMagic, 4));
  append_le<uint16_t>(out, h.version);
  append_le<uint64_t>(out, h.segment_id);
  append_le<uint64_t>(out, h.lsn_stamp);
  // The CRC covers the 22 bytes appended so far (4 + 2 + 8 + 8), so it must come after those
  // fields and before the reserved one. Adding or moving a field changes the fixed positions that
  // read_wal_segment_header uses.
  append_le<uint32_t>(out, crc32(out));
  append_le<uint16_t>(out, 0);
  return out;
}

CoreResult<WalRingHeader> read_wal_ring_header(int fd) {
  uint8_t b[kWalSectionHeader];
  MORVEL_TRY_VOID(read_exact_at(fd, 0, b));
  uint64_t start = load_le<uint64_t>(b);
  uint64_t end = load_le<uint64_t>(b + 8);
  uint32_t crc = load_le<uint32_t>(b + 16);
  // The marker is tested before the checksum, so a header that was never filled in gets its own
  // message.
  if ((start & kFlagBit) == 0) return unexpected(bad("WAL section header valid marker missing"));
  if (crc32(ByteView(b, 16)) != crc) return unexpected(CoreError::ChecksumMismatch{});
  return WalRingHeader{start & ~kFlagBit, end & ~kFlagBit, (end & kFlagBit) != 0, crc};
}

CoreResult<WalSegmentHeader> read_wal_segment_header(int fd, uint64_t segment_size, uint64_t index,
                                                     std::span<const uint16_t> versions) {
  uint8_t b[kWalSegmentHeader];
  MORVEL_TRY_VOID(read_exact_at(fd, kWalSectionHeader + index * segment_size, b));
  // Wraps a failed check with the segment's index, so the caller learns which header is bad. A
  // failed read has returned earlier and keeps its own error.
  auto invalid = [&](const CoreError& inner) {
    return unexpected(CoreError::CorruptedSegment{
        index, fmt::format("WAL segment header invalid: {}", inner.message())});
  };
  if (std::memcmp(b, kSegmentMagic, 4) != 0) return invalid(bad("WAL magic mismatch"));
  WalSegmentHeader h;
  h.version = load_le<uint16_t>(b + 4);
  bool accepted = false;
  for (uint16_t v : versions) accepted = accepted || v == h.version;
  // The version is judged before the CRC, so a log in another format is reported as an unsupported
  // version even if its checksum doesn't match either.
  if (!accepted) return invalid(bad(fmt::format("unsupported WAL version: {}", h.version)));
  if (crc32(ByteView(b, 22)) != load_le<uint32_t>(b + 22)) {
    return invalid(CoreError::ChecksumMismatch{});
  }
  h.segment_id = load_le<uint64_t>(b + 6);
  h.lsn_stamp = load_le<uint64_t>(b + 14);
  return h;
}

// ---- WalReader ----

CoreResult<WalReader> WalReader::open(const std::filesystem::path& path, const WalConfig& config) {
  return open_accepting(path, config, kCurrentOnly);
}

// Since the sizes come from the configuration, the log must be opened with the segment size and
// count it was created with. Other values place the segment headers elsewhere in the file, which
// the header checks below are likely to report.
CoreResult<WalReader> WalReader::open_accepting(const std::filesystem::path& path,
                                                const WalConfig& config,
                                                std::span<const uint16_t> versions) {
  WalReader r;
  r.file_ = MORVEL_TRY(FileHandle::open(path, O_RDONLY));
  r.config_ = config;
  r.geometry_ = MORVEL_TRY(WalGeometry::from_config(config.segment_size, config.max_segments));
  uint64_t need = MORVEL_TRY(file_length_for(r.geometry_));
  uint64_t have = MORVEL_TRY(r.file_.size());
  // A longer file is accepted; the bytes past the needed length are not read.
  if (have < need) return unexpected(bad("WAL file is smaller than configured section size"));
  WalRingHeader h = MORVEL_TRY(read_wal_ring_header(r.file_.fd()));
  h = MORVEL_TRY(check_offsets(h, r.geometry_));
  // A ring is full when the end has caught up with the start, so the flag with two different
  // offsets contradicts itself, and used_of would count the whole ring as live.
  if (h.is_full && h.start_offset != h.end_offset) {
    return unexpected(
        bad("WAL section header inconsistent: is_full=true but start_offset != end_offset"));
  }
  r.header_ = h;
  r.used_ = used_of(h, r.geometry_.ring_len);
  r.first_segment_id_ = MORVEL_TRY(check_segments(r.file_.fd(), r.geometry_, versions));
  return r;
}

// ---- Wal ----

WalGeometry Wal::geometry() const {
  return WalGeometry{segment_size_, segment_data_len_, ring_len_ / segment_data_len_, ring_len_};
}

CoreResult<Wal> Wal::create(const std::filesystem::path& path, const WalConfig& config,
                            uint64_t initial_lsn) {
  FileHandle f = MORVEL_TRY(FileHandle::open(path, O_RDWR | O_CREAT | O_TRUNC));
  WalGeometry g = MORVEL_TRY(WalGeometry::from_config(config.segment_size, config.max_segments));
  uint64_t length = MORVEL_TRY(file_length_for(g));
  // Setting the length without writing the data leaves the data areas as holes that read as zeros;
  // allocate_ahead fills them later.
  if (::ftruncate(f.fd(), static_cast<off_t>(length)) != 0) {
    return unexpected(IoError::from_errno(errno));
  }
  Bytes header = encode_wal_ring_header(0, 0, false);
  MORVEL_TRY_VOID(write_all_at(f.fd(), 0, header));
  for (uint64_t i = 0; i < g.max_segments; ++i) {
    // Ids start at 1 and follow each other, which check_segments expects at the next open and
    // which matches first_segment_id_ below. Segments other than the first carry stamp 0 until an
    // append reaches them.
    Bytes seg = encode_wal_segment_header({kWalVersion, i + 1, i == 0 ? initial_lsn : 0});
    MORVEL_TRY_VOID(write_all_at(f.fd(), kWalSectionHeader + i * g.segment_size, seg));
  }
  // This full sync makes the file's length durable, so that later appends can do with sync_data.
  MORVEL_TRY_VOID(f.sync());
  Wal w;
  w.config_ = config;
  w.last_sync_ = mono_now();
  w.header_crc_ = load_le<uint32_t>(header.data() + 16);
  w.file_ = std::move(f);
  w.first_segment_id_ = 1;
  w.segment_size_ = g.segment_size;
  w.segment_data_len_ = g.segment_data_len;
  w.ring_len_ = g.ring_len;
  return w;
}

// The writer's state comes from the headers alone; records are not read here. Replaying them
// through a WalReader, and cutting a damaged tail with set_end_offset, is a separate step for the
// caller.
CoreResult<Wal> Wal::open(const std::filesystem::path& path, const WalConfig& config) {
  FileHandle f = MORVEL_TRY(FileHandle::open(path, O_RDWR));
  WalGeometry g = MORVEL_TRY(WalGeometry::from_config(config.segment_size, config.max_segments));
  WalRingHeader h = MORVEL_TRY(read_wal_ring_header(f.fd()));
  h = MORVEL_TRY(check_offsets(h, g));
  Wal w;
  w.first_segment_id_ = MORVEL_TRY(check_segments(f.fd(), g, kCurrentOnly));
  w.config_ = config;
  w.last_sync_ = mono_now();
  w.start_offset_ = h.start_offset;
  w.end_offset_ = h.end_offset;
  w.header_crc_ = h.crc;
  w.is_full_ = h.is_full;
  w.file_ = std::move(f);
  w.segment_size_ = g.segment_size;
  w.segment_data_len_ = g.segment_data_len;
  w.ring_len_ = g.ring_len;
  w.used_ = used_of(h, g.ring_len);
  return w;
}

// Copies one stretch per segment, because segment headers lie between the data areas in the file.
// With 1000 data bytes per 1028-byte segment, reading 100 bytes at offset 950 takes 50 bytes at
// file position 998 and 50 at 1076, past the next header. The buffer is allocated at once, so
// callers bound the length by the ring first.
CoreResult<Bytes> Wal::read_ring(int fd, uint64_t offset, uint64_t length, const WalGeometry& g) {
  Bytes out(length);
  uint64_t done = 0;
  uint64_t o = offset;
  while (done < length) {
    uint64_t chunk = std::min(length - done, g.segment_data_len - o % g.segment_data_len);
    MORVEL_TRY_VOID(read_exact_at(fd, g.file_offset(o), std::span(out.data() + done, chunk)));
    done += chunk;
    o = (o + chunk) % g.ring_len;
  }
  return out;
}

CoreResult<std::optional<ReplayStop>> Wal::replay_each(WalReader& reader,
                                                       const ReplayVisitor& visit) {
  const WalGeometry& g = reader.geometry_;
  uint64_t o = reader.header_.start_offset;
  uint64_t r = reader.used_;
  std::optional<uint64_t> last_lsn;
  // Captures the position by reference, so a stop reports the start of the record being examined
  // and the live bytes from there on.
  auto stop = [&](std::string reason) {
    return std::optional<ReplayStop>(ReplayStop{o, std::move(reason), r});
  };
  while (r > 0) {
    if (r < kWalRecordHeader) return stop("WAL entry header truncated");
    Bytes head = MORVEL_TRY(read_ring(reader.file_.fd(), o, kWalRecordHeader, g));
    // Widened to 64 bits before the addition, so a damaged length near the u32 maximum can't wrap
    // to a small total.
    uint64_t total = static_cast<uint64_t>(load_le<uint32_t>(head.data() + 8)) + kWalRecordHeader;
    // This and the next check bound the length before the whole record is read, so a damaged
    // length field leads neither to an oversized buffer nor to a read past the live range.
    if (total > g.ring_len) return stop("WAL entry length is invalid");
    if (total > r) return stop("WAL entry truncated at tail");
    Bytes rec = MORVEL_TRY(read_ring(reader.file_.fd(), o, total, g));
    auto decoded = decode_wal_record(rec);
    if (!decoded)
      return stop(fmt::format("WAL entry decode failed: {}", decoded.error().message()));
    // The decoder must use exactly the length the header announced, otherwise the next record
    // would be looked for at the wrong place.
    if (decoded->second != total) return stop("WAL entry decode consumed unexpected length");
    // Bytes left from an earlier lap of the ring can still decode as a valid record; their lower
    // LSN gives them away.
    if (last_lsn && decoded->first.lsn <= *last_lsn)
      return stop("WAL LSN is not strictly increasing");
    last_lsn = decoded->first.lsn;
    // Frees the encoded bytes before the visitor runs, so that a large record is not held twice.
    rec = Bytes{};
    o = (o + total) % g.ring_len;
    r -= total;
    MORVEL_TRY_VOID(visit(std::move(decoded->first), o));
  }
  return std::optional<ReplayStop>{};
}

CoreResult<std::optional<uint64_t>> Wal::find_intact_record_after(WalReader& reader,
                                                                  const ReplayStop& stop,
                                                                  uint64_t lsn_floor) {
  // Commits take consecutive sequence numbers; a candidate far above the floor is noise.
  constexpr uint64_t kLsnWindow = uint64_t{1} << 32;
  constexpr uint64_t kChunk = uint64_t{1} << 20;
  const WalGeometry& g = reader.geometry_;
  const int fd = reader.file_.fd();
  // d: distance of the chunk's first byte from the stop; a record starts at least 1 byte on.
  for (uint64_t d = 1; d + kWalRecordHeader <= stop.remaining;) {
    // The loop condition leaves at least one record header's worth of bytes, so the chunk holds at
    // least one candidate and the step below moves forward by at least 1.
    const uint64_t len = std::min(kChunk, stop.remaining - d);
    const Bytes chunk = MORVEL_TRY(read_ring(fd, (stop.offset + d) % g.ring_len, len, g));
    for (uint64_t i = 0; i + kWalRecordHeader <= len; ++i) {
      const uint64_t lsn = load_le<uint64_t>(chunk.data() + i);
      const uint64_t body = load_le<uint32_t>(chunk.data() + i + 8);
      const uint64_t total = body + kWalRecordHeader;
      // Cheap tests on the raw numbers come first, as nearly every byte position is not a record
      // start. The floor is compared before the subtraction, which would wrap for a smaller LSN.
      if (lsn <= lsn_floor || lsn - lsn_floor > kLsnWindow || body < 5) continue;
      if (total > stop.remaining - d - i) continue;
      const uint64_t at = (stop.offset + d + i) % g.ring_len;
      const Bytes rec = MORVEL_TRY(read_ring(fd, at, total, g));
      auto decoded = decode_wal_record(rec);
      // A candidate counts only if it decodes and uses exactly its announced length; a failed
      // decode moves the search one byte on instead of ending it.
      if (decoded && decoded->second == total) return std::optional<uint64_t>(at);
    }
    // The next chunk repeats the last header's worth of bytes, so no start is missed.
    d += len - (kWalRecordHeader - 1);
  }
  return std::optional<uint64_t>{};
}

// Collects every accepted entry in memory; a stop still leaves the entries before it in the
// outcome.
CoreResult<ReplayOutcome> Wal::replay(WalReader& reader) {
  ReplayOutcome out;
  out.stop = MORVEL_TRY(replay_each(reader, [&](WalEntry&& e, uint64_t) -> CoreResult<void> {
    out.entries.push_back(std::move(e));
    return {};
  }));
  return out;
}

// Overwrites the 20 bytes in place from the current members, so callers update offsets, used_ and
// is_full_ first. It doesn't sync.
CoreResult<void> Wal::write_ring_header() {
  const auto h = ring_header_bytes(start_offset_, end_offset_, is_full_);
  header_crc_ = load_le<uint32_t>(h.data() + 16);
  MORVEL_TRY_VOID(write_all_at(file_.fd(), 0, h));
  return {};
}

// The log is created at its full length as a sparse file. A write into a hole leaves its block
// to be allocated by the sync, and a sync that allocates also commits the file system's journal,
// about twice the time of one that only writes data. Filling the holes ahead of the writer in one
// stretch leaves that cost to one sync in many. Only holes are written, and a hole reads as
// zeros, so the file's bytes stay as they were; the zeros reach the disk with the next sync,
// together with the allocation. The stretch starts where the record just written ends, so a
// large record is not written twice. A failure here only leaves the holes for the writes to fill.
void Wal::allocate_ahead(uint64_t at) {
  // Most appends end here. With a record ending at file position 1000, the stretch runs to 263144
  // (1000 + 262144), and nothing more is done until a record ends at or past that point, or the
  // writer wraps to before 1000.
  if (at >= allocated_from_ && at < allocated_to_) return;
  const uint64_t file_len = kWalSectionHeader + segment_size_ * (ring_len_ / segment_data_len_);
  const uint64_t target = std::min(file_len, at + kAllocateAhead);
  allocated_from_ = at;
  allocated_to_ = target;
  static constexpr std::array<uint8_t, 64 << 10> kZeros{};
  const int fd = file_.fd();
  for (uint64_t pos = at; pos < target;) {
    // Looking for holes, not just writing zeros, is what protects live records: near a full ring,
    // or after a wrap, the stretch ahead can contain data. If no hole lies before the target,
    // there is nothing to fill.
    const off_t hole = ::lseek(fd, static_cast<off_t>(pos), SEEK_HOLE);
    if (hole < 0 || static_cast<uint64_t>(hole) >= target) return;
    const off_t data = ::lseek(fd, hole, SEEK_DATA);
    // ENXIO means that no data follows the hole up to the end of the file, so the fill runs to the
    // target; other errors give up.
    if (data < 0 && errno != ENXIO) return;
    const uint64_t end = data < 0 ? target : std::min(static_cast<uint64_t>(data), target);
    if (end <= static_cast<uint64_t>(hole)) return;
    for (uint64_t p = static_cast<uint64_t>(hole); p < end;) {
      const uint64_t n = std::min<uint64_t>(end - p, kZeros.size());
      if (!write_all_at(fd, p, ByteView(kZeros.data(), n))) return;
      p += n;
    }
    pos = end;
  }
}

// The byte count and the time are reset after a successful sync only, so after a failure the
// batched mode still counts those bytes as unsynced.
CoreResult<uint64_t> Wal::sync_wal_file() {
  auto began = mono_now();
  // The file's length was set and synced when it was created; the mtime that fsync would also
  // write costs a journal commit per append.
  MORVEL_TRY_VOID(file_.sync_data());
  unsynced_bytes_ = 0;
  last_sync_ = mono_now();
  return elapsed_ms(began);
}

CoreResult<AppendResult> Wal::append(const WalEntry& entry) {
  Bytes rec = MORVEL_TRY(encode_wal_record(entry));
  return append_record(rec, entry.lsn);
}

CoreResult<AppendResult> Wal::append_record(ByteView rec, uint64_t lsn) {
  return append_record_pieces(rec.size(), lsn, [&](const WalPieceSink& sink) { return sink(rec); });
}

// The length must be known up front, because the room is checked before the first byte is written.
// If the callback fails or its pieces don't add up to the length, end_offset_ and used_ stay as
// they were and the section header isn't rewritten, so the bytes already written are outside the
// live range and the next append overwrites them.
CoreResult<AppendResult> Wal::append_record_pieces(
    uint64_t length, uint64_t lsn, WalCallRef<CoreResult<void>(const WalPieceSink&)> write) {
  const uint64_t total = length;
  if (ring_len_ < total) return unexpected(bad("WAL entry exceeds ring capacity"));
  if (ring_len_ - used_ < total) return unexpected(bad("WAL buffer is full; cannot append entry"));
  // An empty log starts again at ring offset 0; the new offsets reach the file with the section
  // header below.
  if (used_ == 0 && !is_full_) start_offset_ = end_offset_ = 0;
  if (segment_data_len_ == 0) return unexpected(bad("segment data length is zero"));
  const WalGeometry g = geometry();
  uint64_t w = end_offset_;
  AppendResult result{g.file_offset(w), total, 0};
  uint64_t done = 0;
  // Pieces may be cut anywhere. The position carries over between calls, so a piece can end inside
  // a segment, at its end or at the end of the ring.
  const auto sink = [&](ByteView piece) -> CoreResult<void> {
    if (piece.size() > total - done) return unexpected(bad("WAL record longer than announced"));
    for (uint64_t at = 0; at < piece.size();) {
      uint64_t in_seg = w % segment_data_len_;
      uint64_t seg = w / segment_data_len_;
      // On reaching the first data byte of a segment its header is rewritten, with the id of that
      // position and the LSN of the record that covers this byte, even if the record began in the
      // segment before.
      if (in_seg == 0) {
        Bytes h = encode_wal_segment_header({kWalVersion, first_segment_id_ + seg, lsn});
        MORVEL_TRY_VOID(write_all_at(file_.fd(), kWalSectionHeader + seg * segment_size_, h));
      }
      uint64_t chunk = std::min<uint64_t>(piece.size() - at, segment_data_len_ - in_seg);
      MORVEL_TRY_VOID(write_all_at(file_.fd(), g.file_offset(w), piece.subspan(at, chunk)));
      at += chunk;
      done += chunk;
      w = (w + chunk) % ring_len_;
    }
    return {};
  };
  MORVEL_TRY_VOID(write(sink));
  if (done != total) return unexpected(bad("WAL record shorter than announced"));
  allocate_ahead(g.file_offset(w));
  end_offset_ = (end_offset_ + total) % ring_len_;
  used_ += total;
  // With used_ equal to the ring length the end has come round to the start, and this flag alone
  // tells that state from an empty ring.
  is_full_ = used_ == ring_len_;
  MORVEL_TRY_VOID(write_ring_header());
  bool flush = false;
  switch (config_.sync_mode.kind) {
    case WalSyncMode::Kind::EveryAppend:
      flush = true;
      break;
    case WalSyncMode::Kind::Batched:
      unsynced_bytes_ += total;
      // Either limit is enough to flush. The interval is looked at during an append, not by a
      // timer, so after the last append of a burst bytes can stay unsynced until the next append
      // or a direct call of sync_wal_file.
      flush = unsynced_bytes_ >= config_.sync_mode.max_unsynced_bytes ||
              elapsed_ms(last_sync_) >= config_.sync_mode.max_sync_interval_ms;
      break;
    case WalSyncMode::Kind::Deferred:
      break;
  }
  if (flush) result.sync_ms = MORVEL_TRY(sync_wal_file());
  return result;
}

// Meant for an offset on a record boundary in the live range, such as ReplayStop::offset; only the
// ring length is checked here. An offset equal to the start leaves the log empty, which is why
// is_full_ is cleared.
CoreResult<void> Wal::set_end_offset(uint64_t offset) {
  if (offset >= ring_len_) return unexpected(bad("WAL end offset exceeds ring length"));
  end_offset_ = offset;
  is_full_ = false;
  used_ = (offset + ring_len_ - start_offset_) % ring_len_;
  MORVEL_TRY_VOID(write_ring_header());
  MORVEL_TRY_VOID(file_.sync());
  return {};
}

CoreResult<void> Wal::advance_start(uint64_t offset) {
  if (offset >= ring_len_) return unexpected(bad("WAL start offset exceeds ring length"));
  uint64_t k = (offset + ring_len_ - start_offset_) % ring_len_;
  // On a full ring start and end coincide, so releasing up to the end means everything.
  if (is_full_ && offset == end_offset_) k = used_;
  // An offset outside the live range shows up as a distance greater than used_. With a ring of
  // 1000, start 900 and end 100, offset 50 releases 150 of 200 bytes, while offset 200 would be
  // 300 and is refused.
  if (k > used_) return unexpected(bad("WAL start offset advances beyond written data"));
  used_ -= k;
  start_offset_ = offset;
  is_full_ = false;
  // An emptied log goes back to offset 0, so offsets noted before this call no longer apply.
  if (used_ == 0) start_offset_ = end_offset_ = 0;
  return write_ring_header();
}

// ---- conversion of older logs ----

CoreResult<void> migrate_legacy_wal(const std::filesystem::path& log_path,
                                    const std::filesystem::path& checkpoint_path,
                                    const WalConfig& config) {
  static constexpr std::array<uint16_t, 3> kAny{0, 1, 2};
  std::vector<WalEntry> entries;
  {
    // The block closes the old log before it is renamed below. Its entries are all held in memory
    // meanwhile.
    WalReader reader = MORVEL_TRY(WalReader::open_accepting(log_path, config, kAny));
    ReplayOutcome outcome = MORVEL_TRY(Wal::replay(reader));
    entries = std::move(outcome.entries);
  }
  std::filesystem::path migrate = log_path;
  // For "lsm.wal" this gives "lsm.wal.migrate", beside the log, so the later rename stays in one
  // directory.
  migrate.replace_extension("wal.migrate");
  std::filesystem::path backup = log_path;
  backup.replace_extension("wal.bak");
  std::error_code ec;
  // A leftover from an interrupted conversion is removed, and the new log is built from the old
  // one again.
  if (std::filesystem::exists(migrate, ec)) {
    if (!std::filesystem::remove(migrate, ec) && ec) {
      return unexpected(IoError::from_errno(ec.value()));
    }
  }
  {
    Wal w = MORVEL_TRY(Wal::create(migrate, config, entries.empty() ? 1 : entries.front().lsn));
    for (const auto& e : entries) MORVEL_TRY(w.append(e));
    // Forces the new log to disk whatever the sync mode, before the old log is moved away.
    MORVEL_TRY(w.sync_wal_file());
  }
  ec.clear();
  if (std::filesystem::exists(backup, ec)) {
    if (!std::filesystem::remove(backup, ec) && ec) {
      return unexpected(IoError::from_errno(ec.value()));
    }
  }
  if (::rename(log_path.c_str(), backup.c_str()) != 0)
    return unexpected(IoError::from_errno(errno));
  // The order matters: the old log has its backup name by now, so this rename doesn't replace it.
  MORVEL_TRY_VOID(rename_durably(migrate, log_path));
  CheckpointMeta meta;
  meta.last_sequence = 0;
  meta.written_at_ms = checkpoint_now_ms();
  return write_checkpoint_meta(checkpoint_path, meta);
}

}  // namespace morvel::lsm
