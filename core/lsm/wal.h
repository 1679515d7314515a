// The write-ahead log "lsm.wal": a file of fixed size holding a ring of equal segments.
// Records run through the segments' data areas, crossing boundaries freely; a section
// header at the front says where the live data begins and ends. Commits append; opening
// replays up to the first record that cannot be accepted; a container checkpoint releases.
//
// File layout (S = segment_size, N = max_segments, D = S - 28), little-endian:
//   0            20  section header: u64 start | 1<<63 (valid marker),
//                    u64 end | (is_full << 63), u32 CRC-32 of bytes 0..15
//   20 + i*S     28  segment header i: "MWAL", u16 version (2), u64 segment_id,
//                    u64 LSN stamp, u32 CRC-32 of bytes 0..21, u16 reserved 0
//   48 + i*S     D   data area of segment i: ring bytes i*D .. (i+1)*D - 1
//   file length  20 + N*S
// A ring offset o lives at file offset 48 + (o / D) * S + (o % D). Records: wal_entry.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/files.h"
#include "core/core_error.h"
#include "core/lsm/lsm_options.h"
#include "core/lsm/wal_entry.h"

namespace morvel::lsm {

inline constexpr uint64_t kWalSectionHeader = 20;
inline constexpr uint64_t kWalSegmentHeader = 28;
inline constexpr uint16_t kWalVersion = 2;

// Sizes derived from the configuration; the file does not record them.
struct WalGeometry {
  uint64_t segment_size = 0;
  uint64_t segment_data_len = 0;
  uint64_t max_segments = 0;
  uint64_t ring_len = 0;

  // InvalidFormat "max_segments must be >= 1", "WAL segment size too small for segment
  // header", "WAL ring length overflow", "WAL ring length exceeds offset encoding capacity".
  static CoreResult<WalGeometry> from_config(uint64_t segment_size, uint64_t max_segments);
  // File position of ring offset `o`.
  uint64_t file_offset(uint64_t o) const {
    return kWalSectionHeader + kWalSegmentHeader + (o / segment_data_len) * segment_size +
           o % segment_data_len;
  }
};

// The decoded section header, flag bits stripped.
struct WalRingHeader {
  uint64_t start_offset = 0;
  uint64_t end_offset = 0;
  bool is_full = false;
  uint32_t crc = 0;
};

struct WalSegmentHeader {
  uint16_t version = kWalVersion;
  uint64_t segment_id = 0;
  uint64_t lsn_stamp = 0;
};

// The 20 header bytes for the given state.
Bytes encode_wal_ring_header(uint64_t start, uint64_t end, bool is_full);
Bytes encode_wal_segment_header(const WalSegmentHeader& h);

// Reads and checks the section header: InvalidFormat "WAL section header valid marker
// missing", ChecksumMismatch; Io on a short read.
CoreResult<WalRingHeader> read_wal_ring_header(int fd);
// Reads and checks segment header `index`: a wrong magic, a version outside
// `accepted_versions` or a bad CRC is CorruptedSegment{index, "WAL segment header invalid:
// ..."}; a short read stays Io.
CoreResult<WalSegmentHeader> read_wal_segment_header(int fd, uint64_t segment_size, uint64_t index,
                                                     std::span<const uint16_t> accepted_versions);

struct ReplayStop {
  uint64_t offset = 0;  // ring offset of the first record not accepted
  std::string reason;
  uint64_t remaining = 0;  // live bytes from `offset` to the end of the live range
};

struct ReplayOutcome {
  std::vector<WalEntry> entries;
  std::optional<ReplayStop> stop;
};

struct AppendResult {
  uint64_t file_offset = 0;
  uint64_t bytes_written = 0;
  uint64_t sync_ms = 0;  // 0 when this append did not flush
};

// A log opened read-only for one replay.
class WalReader {
 public:
  // Opens and checks the file completely (length, section header, every segment header).
  static CoreResult<WalReader> open(const std::filesystem::path& path, const WalConfig& config);

  const WalGeometry& geometry() const { return geometry_; }
  const WalRingHeader& header() const { return header_; }
  uint64_t used() const { return used_; }
  uint64_t first_segment_id() const { return first_segment_id_; }

 private:
  friend class Wal;
  friend CoreResult<void> migrate_legacy_wal(const std::filesystem::path&,
                                             const std::filesystem::path&, const WalConfig&);
  static CoreResult<WalReader> open_accepting(const std::filesystem::path& path,
                                              const WalConfig& config,
                                              std::span<const uint16_t> versions);
  WalConfig config_;
  WalGeometry geometry_;
  WalRingHeader header_;
  FileHandle file_;
  uint64_t first_segment_id_ = 1;
  uint64_t used_ = 0;
};

// The open log, for appending. Not thread-safe: the store keeps it behind its wal lock.
class Wal {
 public:
  // Creates (or truncates) the file at its full size as an empty log; `initial_lsn` is
  // stamped into segment 0's header. InvalidFormat "WAL section size overflow" when the
  // file length would not fit a u64.
  static CoreResult<Wal> create(const std::filesystem::path& path, const WalConfig& config,
                                uint64_t initial_lsn);
  // Opens an existing log for reading and writing and loads its state.
  static CoreResult<Wal> open(const std::filesystem::path& path, const WalConfig& config);
  // Reads every live record from the start. Damage ends the replay with a stop; only I/O
  // failures are errors.
  static CoreResult<ReplayOutcome> replay(WalReader& reader);
  // The same walk, handing each accepted entry to `visit` with the ring offset just past its
  // record instead of collecting them, so that replay holds one record at a time. An error
  // of `visit` ends the walk and is returned.
  using ReplayVisitor = std::function<CoreResult<void>(WalEntry&&, uint64_t end_offset)>;
  static CoreResult<std::optional<ReplayStop>> replay_each(WalReader& reader,
                                                           const ReplayVisitor& visit);
  // After a stop: the ring offset of the first intact record that lies later in the live
  // range with an LSN above `lsn_floor` (and not absurdly far above it), or absent. A crash
  // leaves damage only at the live range's end, so an intact record after the stop means the
  // damage is in the middle of the log. Reads the rest of the live range once, in chunks.
  static CoreResult<std::optional<uint64_t>> find_intact_record_after(WalReader& reader,
                                                                      const ReplayStop& stop,
                                                                      uint64_t lsn_floor);
  // Reads `length` ring bytes at ring offset `offset`, across segments and around the end.
  static CoreResult<Bytes> read_ring(int fd, uint64_t offset, uint64_t length,
                                     const WalGeometry& g);

  // Writes the entry at the end of the ring, then the section header, then applies the
  // sync mode. The caller supplies strictly increasing LSNs.
  CoreResult<AppendResult> append(const WalEntry& entry);
  // The same for a record already encoded (encode_wal_record's bytes) with LSN `lsn`.
  CoreResult<AppendResult> append_record(ByteView rec, uint64_t lsn);
  // The same for a record of `length` bytes that `write` hands, piece by piece, to the sink it
  // is given (write_wal_batch_record): the log's bytes are those of append_record.
  CoreResult<AppendResult> append_record_pieces(
      uint64_t length, uint64_t lsn, WalCallRef<CoreResult<void>(const WalPieceSink&)> write);
  // Forces the file to disk; returns the flush's duration in whole milliseconds.
  CoreResult<uint64_t> sync_wal_file();
  // Cuts the log at ring offset `offset` (dropping everything after it) and syncs.
  CoreResult<void> set_end_offset(uint64_t offset);
  // Releases everything before ring offset `offset`; releasing up to the end empties the
  // log, a full ring included. The header is written but not synced.
  CoreResult<void> advance_start(uint64_t offset);

  uint64_t start_offset() const { return start_offset_; }
  uint64_t end_offset() const { return end_offset_; }
  bool is_full() const { return is_full_; }
  uint64_t used() const { return used_; }
  uint64_t ring_len() const { return ring_len_; }
  uint64_t unsynced_bytes() const { return unsynced_bytes_; }
  const WalConfig& config() const { return config_; }

 private:
  Wal() = default;
  CoreResult<void> write_ring_header();
  WalGeometry geometry() const;
  // After a record that ends at file position `at`: unless the stretch filled last time still
  // lies ahead, fills the file's holes from there to a stretch ahead with zeros, so that the
  // syncs of the commits that follow find their blocks allocated.
  void allocate_ahead(uint64_t at);

  WalConfig config_;
  MonoClock::time_point last_sync_{};
  uint64_t start_offset_ = 0;
  uint64_t end_offset_ = 0;
  uint32_t header_crc_ = 0;
  bool is_full_ = false;
  FileHandle file_;
  uint64_t first_segment_id_ = 1;
  uint64_t segment_size_ = 0;
  uint64_t segment_data_len_ = 0;
  uint64_t ring_len_ = 0;
  uint64_t used_ = 0;
  uint64_t unsynced_bytes_ = 0;
  // The stretch of file positions last filled by allocate_ahead.
  uint64_t allocated_from_ = 0;
  uint64_t allocated_to_ = 0;
};

// Converts a log whose segments carry format version 0 or 1 into a version-2 log at the
// same path, keeping the old file as "<name>.wal.bak", and writes checkpoint metadata with
// sequence 0 to `checkpoint_path`.
CoreResult<void> migrate_legacy_wal(const std::filesystem::path& log_path,
                                    const std::filesystem::path& checkpoint_path,
                                    const WalConfig& config);

}  // namespace morvel::lsm
