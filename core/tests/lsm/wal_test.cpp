/*
 * Checks a ring-shaped write-ahead log by comparing file bytes, error texts and replayed entries
 * with values worked out by hand. The file is a 20-byte ring header followed by equal segments
 * that each open with a 28-byte header, so ring offsets and file offsets differ and many tests
 * convert between them. Most tests create a log in a temporary directory, append through the
 * writer, then open the same path with a separate reader and compare what replay returns. The
 * damage tests patch bytes in place instead, through helpers that recompute a checksum when the
 * check under test lies behind it.
 */
#include "core/lsm/wal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/files.h"
#include "core/lsm/checkpoint_meta.h"
#include "core/tests/lsm/lsm_test_support.h"

namespace morvel::lsm {
namespace {
using testing::b;
using testing::hex;

// With the defaults each segment holds 1000 - 28 = 972 data bytes, so the ring has 3 * 972 = 2916.
// Literal offsets in the tests below (48, 1020, 1048, 2024) follow from these defaults; changing
// them means recalculating those numbers.
WalConfig small_config(uint64_t segment_size = 1000, uint64_t segments = 3) {
  return {WalSyncMode::every_append(), segment_size, segments};
}

// The LSN comes first here but last in the WalEntry that is built. A put with one-byte key and
// value costs 21 bytes in the log: 16 of framing, one type byte, two length bytes and the two data
// bytes.
WalEntry put(uint64_t lsn, std::string key, std::string value) {
  return {WalPut{b(key), b(value)}, lsn};
}

// Dereferences the read result unchecked, so the file must exist and be readable.
Bytes file_bytes(const std::filesystem::path& p) { return *read_file(p); }

// Overwrites bytes in place at a file offset, not a ring offset, and does not step over segment
// headers. The caller must keep the range inside one segment's data unless it means to hit a
// header. A failed ASSERT returns from this helper only; the calling test goes on, marked as
// failed.
void write_at(const std::filesystem::path& p, uint64_t off, ByteView bytes) {
  auto f = FileHandle::open(p, O_RDWR);
  ASSERT_TRUE(f);
  ASSERT_TRUE(write_all_at(f->fd(), off, bytes));
}

// Builds a record with a valid checksum around an arbitrary payload.
Bytes raw_record(uint64_t lsn, const Bytes& payload) {
  // The layout is an 8-byte LSN, a 4-byte body length, the payload and a 4-byte checksum. The body
  // length counts the checksum too, hence the + 4: a 3-byte payload stores 7. The checksum covers
  // everything before it, so it has to be computed last. With it correct, a malformed payload gets
  // past the checksum test and reaches the payload decoder.
  Bytes r;
  append_le<uint64_t>(r, lsn);
  append_le<uint32_t>(r, static_cast<uint32_t>(payload.size() + 4));
  append(r, payload);
  append_le<uint32_t>(r, crc32(r));
  return r;
}

// A fresh log whose live data is exactly `records`, placed at ring offset 0.
void write_log_with(const std::filesystem::path& p, const WalConfig& c, const Bytes& records) {
  // Creating first lays down valid segment headers; the records and a matching ring header then go
  // over it. The records are written as one stretch from file offset 48, so they must fit the
  // first segment's data area. The end offset equals records.size() because the data starts at
  // ring offset 0.
  ASSERT_TRUE(Wal::create(p, c, 1));
  write_at(p, 48, records);
  write_at(p, 0, encode_wal_ring_header(0, records.size(), false));
}

// Uses a reader of its own, so it sees what the file holds and not the writer's state. A header or
// size problem comes back as an error, whereas damage among the records is a successful outcome
// with stop set; the tests depend on that difference.
CoreResult<ReplayOutcome> replay(const std::filesystem::path& p, const WalConfig& c) {
  auto r = WalReader::open(p, c);
  if (!r) return unexpected(std::move(r).error());
  return Wal::replay(*r);
}

// Each bad configuration fails a different check. Size 28 leaves no data byte after the header.
// UINT64_MAX times two segments overflows 64 bits. The last gives 2^62 data bytes per segment, so
// 2^63 in all: that fits 64 bits, but the top bit of an offset word is taken by the header's valid
// marker.
TEST(WalGeometry, checks_and_file_offsets) {
  struct Case {
    uint64_t size, segments;
    const char* error;
  } cases[] = {
      {0, 0, "invalid format: max_segments must be >= 1"},
      {28, 1, "invalid format: WAL segment size too small for segment header"},
      {UINT64_MAX, 2, "invalid format: WAL ring length overflow"},
      {(1ull << 62) + 28, 2, "invalid format: WAL ring length exceeds offset encoding capacity"},
  };
  for (const auto& c : cases) {
    auto g = WalGeometry::from_config(c.size, c.segments);
    ASSERT_FALSE(g) << c.error;
    EXPECT_EQ(g.error().message(), c.error);
  }
  // A ring offset is split by 972 into a segment and a remainder. Offset 971 is the last data byte
  // of segment 0 (48 + 971 = 1019), and 972 jumps over the next header to 20 + 1000 + 28 = 1048.
  // Offset 2000 is 56 bytes into segment 2: 20 + 2000 + 28 + 56 = 2104.
  auto g = *WalGeometry::from_config(1000, 3);
  EXPECT_EQ(g.ring_len, 2916u);
  EXPECT_EQ(g.file_offset(0), 48u);
  EXPECT_EQ(g.file_offset(971), 1019u);
  EXPECT_EQ(g.file_offset(972), 1048u);
  EXPECT_EQ(g.file_offset(2000), 2104u);
  EXPECT_EQ(g.file_offset(2915), 3019u);
  // The same arithmetic with 64 MiB segments: 67108864 - 28 = 67108836 data bytes, times 8. The
  // two offsets checked are the last byte of segment 0 and the first of segment 1, which lie 29
  // file bytes apart.
  auto d = *WalGeometry::from_config(67108864, 8);
  EXPECT_EQ(d.ring_len, 536870688u);
  EXPECT_EQ(d.file_offset(67108835), 67108883u);
  EXPECT_EQ(d.file_offset(67108836), 67108912u);
}

TEST(Wal, new_log_layout_and_first_append) {
  testing::TempDir dir;
  auto path = dir / "lsm.wal";
  auto wal = Wal::create(path, small_config(), 42);
  ASSERT_TRUE(wal);
  Bytes f = file_bytes(path);
  // The whole ring is allotted at creation: 20 + 3 * 1000 bytes, before anything is appended.
  ASSERT_EQ(f.size(), 3020u);
  // The top bit of the first little-endian word is the valid marker, so byte 7 is 0x80 although
  // both offsets are 0. The checksum at offset 16 covers these 16 bytes.
  Bytes head = hex("0000000000000080 0000000000000000");
  EXPECT_EQ(to_hex(ByteView(f).first(16)), to_hex(head));
  EXPECT_EQ(load_le<uint32_t>(f.data() + 16), crc32(head));
  // Segment 0's header begins with the magic, a 2-byte version (2), an 8-byte id counted from 1,
  // and an 8-byte LSN stamp. The stamp is 42 here, the LSN passed to create.
  EXPECT_EQ(to_hex(ByteView(f).subspan(20, 22)),
            "4d57414c"
            "0200"
            "0100000000000000"
            "2a00000000000000");
  EXPECT_EQ(load_le<uint64_t>(f.data() + 1020 + 6), 2u);  // segment 1's id
  auto empty = replay(path, small_config());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_FALSE(empty->stop);

  auto r = wal->append(put(7, "ab", "xyz"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file_offset, 48u);
  EXPECT_EQ(r->bytes_written, 24u);
  f = file_bytes(path);
  // The payload is type 00, key length 2, "ab", value length 3, "xyz", which is 8 bytes; the
  // stored body length is 8 + 4 = 12 (0c). The record takes 8 + 4 + 12 = 24 bytes, with the
  // checksum at 48 + 20 = 68.
  Bytes golden = hex("0700000000000000 0c000000 00026162 0378797a");
  EXPECT_EQ(to_hex(ByteView(f).subspan(48, 20)), to_hex(golden));
  EXPECT_EQ(load_le<uint32_t>(f.data() + 68), crc32(golden));
  EXPECT_EQ(load_le<uint64_t>(f.data() + 20 + 14), 7u);  // LSN stamp rewritten
  auto back = replay(path, small_config());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->entries.size(), 1u);
  EXPECT_EQ(back->entries[0], put(7, "ab", "xyz"));
}

TEST(Wal, record_spanning_a_segment_boundary) {
  testing::TempDir dir;
  auto path = dir / "lsm.wal";
  auto wal = *Wal::create(path, small_config(), 1);
  // Fill up to 10 bytes before the end of segment 0's 972-byte data area.
  std::string filler(962 - 16 - 5, 'f');
  ASSERT_TRUE(wal.append(put(1, "k", filler)));
  ASSERT_EQ(wal.end_offset(), 962u);
  WalEntry spanning = put(2, "key", "value-crossing");
  auto r = wal.append(spanning);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file_offset, 48u + 962);
  Bytes rec = *encode_wal_record(spanning);
  Bytes f = file_bytes(path);
  // The 36-byte record is cut after 10 bytes, inside its own header: the LSN and half of the body
  // length end segment 0 at 1019. The other 26 bytes start at 1048, since 1020 to 1047 hold
  // segment 1's header.
  EXPECT_EQ(Bytes(f.begin() + 1010, f.begin() + 1020), Bytes(rec.begin(), rec.begin() + 10));
  EXPECT_EQ(Bytes(f.begin() + 1048, f.begin() + 1048 + rec.size() - 10),
            Bytes(rec.begin() + 10, rec.end()));
  EXPECT_EQ(load_le<uint64_t>(f.data() + 1020 + 14), 2u);  // segment 1 stamped with LSN 2
  auto back = replay(path, small_config());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->entries.size(), 2u);
  EXPECT_EQ(back->entries[1], spanning);
}

// Start and end offsets are equal both when the ring is empty and when it is full, so the full
// flag alone tells the two apart. The two records add up to exactly 100 + 44 = 144 bytes to reach
// that state.
TEST(Wal, wrap_full_ring_and_release) {
  testing::TempDir dir;
  auto path = dir / "lsm.wal";
  WalConfig c = small_config(100, 2);  // ring of 144 bytes
  auto wal = *Wal::create(path, c, 1);
  ASSERT_TRUE(wal.append(put(1, "a", std::string(100 - 16 - 4, 'x'))));  // 100 bytes
  ASSERT_TRUE(wal.append(put(2, "b", std::string(44 - 16 - 4, 'y'))));   // 44: ends at the end
  // The end offset wraps: (100 + 44) % 144 = 0, the same value as the start.
  EXPECT_EQ(wal.end_offset(), 0u);
  EXPECT_TRUE(wal.is_full());
  auto full = wal.append(put(3, "c", ""));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "invalid format: WAL buffer is full; cannot append entry");
  auto reopened = replay(path, c);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->entries.size(), 2u);
  EXPECT_FALSE(reopened->stop);

  // Releasing up to the end of a full ring frees all of it.
  ASSERT_TRUE(wal.advance_start(wal.end_offset()));
  EXPECT_EQ(wal.used(), 0u);
  EXPECT_FALSE(wal.is_full());
  Bytes f = file_bytes(path);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 20), encode_wal_ring_header(0, 0, false));
  EXPECT_TRUE(replay(path, c)->entries.empty());
  auto next = wal.append(put(3, "c", "z"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->file_offset, 48u);
  EXPECT_EQ(replay(path, c)->entries.size(), 1u);
}

TEST(Wal, release_and_cut) {
  testing::TempDir dir;
  auto path = dir / "lsm.wal";
  auto c = small_config();
  auto wal = *Wal::create(path, c, 1);
  ASSERT_TRUE(wal.append(put(1, "a", "1")));
  ASSERT_TRUE(wal.append(put(2, "b", "2")));
  // Two records of 21 bytes end at 42, so 43 lies inside the ring but past the written data. The
  // refusal must leave the log as it was, which the used() check confirms. An offset of 5000 fails
  // earlier, against the ring length of 2916.
  auto beyond = wal.advance_start(wal.end_offset() + 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(),
            "invalid format: WAL start offset advances beyond written data");
  EXPECT_EQ(wal.used(), 42u);
  EXPECT_EQ(wal.advance_start(5000).error().message(),
            "invalid format: WAL start offset exceeds ring length");
  ASSERT_TRUE(wal.advance_start(21));  // release the first record
  EXPECT_EQ(replay(path, c)->entries, std::vector<WalEntry>{put(2, "b", "2")});
  // Cutting back to the start offset leaves an empty log, not a full one, even though start and
  // end are now equal at 21.
  ASSERT_TRUE(wal.set_end_offset(21));  // cut the second
  EXPECT_EQ(wal.used(), 0u);
  EXPECT_TRUE(replay(path, c)->entries.empty());
  // Valid offsets run from 0 to 2915; the ring length itself is already out of range.
  EXPECT_EQ(wal.set_end_offset(2916).error().message(),
            "invalid format: WAL end offset exceeds ring length");
  // Advancing the start of a log that is already empty moves both offsets from 21 back to 0.
  ASSERT_TRUE(wal.advance_start(wal.end_offset()));
  EXPECT_EQ(wal.start_offset(), 0u);
  EXPECT_EQ(wal.end_offset(), 0u);
}

TEST(Wal, size_limits_and_tiny_segments) {
  testing::TempDir dir;
  auto c = small_config(100, 2);
  auto wal = *Wal::create(dir / "a.wal", c, 1);
  // This record needs 16 + 205 = 221 bytes and the ring holds 144. It could not fit even after a
  // release, so the error differs from that of a full buffer.
  auto big = wal.append(put(1, "k", std::string(200, 'v')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "invalid format: WAL entry exceeds ring capacity");

  // One ring byte per segment: every byte of a record enters a new segment.
  auto tiny_cfg = small_config(29, 64);
  auto tiny = *Wal::create(dir / "t.wal", tiny_cfg, 1);
  WalEntry e{WalBatch{}, 9};
  EXPECT_EQ(to_hex(encode_wal_payload(e)), "0200");
  ASSERT_TRUE(tiny.append(e));
  Bytes f = file_bytes(dir / "t.wal");
  // The empty batch has a 2-byte payload, so the record is 18 bytes and touches segments 0 to 17.
  // Each of them is stamped with LSN 9, while segment 18 keeps the 0 it was created with.
  for (uint64_t i = 0; i < 18; ++i) EXPECT_EQ(load_le<uint64_t>(f.data() + 20 + i * 29 + 14), 9u);
  EXPECT_EQ(load_le<uint64_t>(f.data() + 20 + 18 * 29 + 14), 0u);
  auto back = replay(dir / "t.wal", tiny_cfg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, std::vector<WalEntry>{e});
}

TEST(Wal, batch_and_delete_round_trip) {
  testing::TempDir dir;
  auto c = small_config();
  auto wal = *Wal::create(dir / "lsm.wal", c, 1);
  // The third field of an operation is its type, 0 for put and 1 for delete, and must agree with
  // whether a value is present. The last put has an empty key and an empty value, which must come
  // back as a value and not as a delete.
  WalEntry batch{WalBatch{{{b("k1"), b("v1"), 0}, {b("k2"), std::nullopt, 1}, {{}, b(""), 0}}}, 1};
  WalEntry del{WalDelete{b("gone")}, 2};
  ASSERT_TRUE(wal.append(batch));
  ASSERT_TRUE(wal.append(del));
  auto back = replay(dir / "lsm.wal", c);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, (std::vector<WalEntry>{batch, del}));
  // A commit encodes its batch straight from the write set: the same bytes, in key order.
  WriteSet writes;
  // The later delete of "k2" replaces this put, so the write set ends with one operation per key.
  // The empty key sorts first.
  writes.put(b("k2"), b("dropped"));
  writes.put(b("k1"), b("v1"));
  writes.put_delete(b("k2"));
  writes.put({}, b(""));
  WalEntry sorted{WalBatch{{{{}, b(""), 0}, {b("k1"), b("v1"), 0}, {b("k2"), std::nullopt, 1}}}, 7};
  EXPECT_EQ(*encode_wal_batch_record(7, writes), *encode_wal_record(sorted));
}

// A commit's batch goes to the log in pieces as it is encoded: the record equals the one the
// generic encoder makes of the same batch, and the log file the bytes of appending that
// record whole, for records spanning several segments and the ring's end, with keys and values
// longer than a piece.
TEST(Wal, a_batch_written_in_pieces_keeps_the_bytes_of_the_whole_record) {
  testing::TempDir dir;
  std::mt19937 rng(3);
  WriteSet writes;
  WalBatch sorted;
  std::map<Bytes, std::optional<Bytes>> ordered;
  const auto random_bytes = [&](size_t n) {
    Bytes v(n);
    for (auto& x : v) x = static_cast<uint8_t>(rng());
    return v;
  };
  for (int i = 0; i < 30000; ++i) {
    Bytes key = random_bytes(1 + rng() % 40);
    std::optional<Bytes> value;
    if (rng() % 5 != 0) value = random_bytes(rng() % 100);
    // One-byte random keys are bound to repeat. The map keeps the last value for each key and
    // orders the keys, giving the one-operation-per-key sequence that the write set is expected to
    // encode.
    ordered[key] = value;
  }
  ordered[random_bytes(3 << 19)] = random_bytes(10);  // a key longer than a piece
  ordered[random_bytes(12)] = random_bytes(5 << 20);  // and a value
  for (const auto& [k, v] : ordered) {
    if (v) {
      writes.put(k, *v);
    } else {
      writes.put_delete(k);
    }
    sorted.ops.push_back({k, v, static_cast<uint8_t>(v ? 0 : 1)});
  }
  const Bytes whole = *encode_wal_record(WalEntry{sorted, 9});
  // The length is counted without encoding anything. It has to be exact, because the body length
  // stands in front of the payload and is written before the pieces that follow.
  EXPECT_EQ(*wal_batch_record_length(writes), whole.size());
  WalBatchLength counted;  // a write at a time, as a commit's walk counts it
  for (const auto& [k, v] : writes) counted.add(k, v);
  EXPECT_EQ(*counted.record_length(writes.size()), whole.size());
  EXPECT_EQ(*encode_wal_batch_record(9, writes), whole);
  // Two logs of 1 MiB segments, the record starting near the ring's end so that it wraps.
  const WalConfig c = small_config(1 << 20, 12);
  for (const char* name : {"whole.wal", "pieces.wal"}) {
    auto wal = *Wal::create(dir / name, c, 1);
    // The filler has to be released before the main append: it is over 9 MiB and the batch over
    // 6.5 MiB (its long key and value alone), while the ring has slightly less than 12 MiB. The
    // release also leaves the batch as the single live record that replay returns.
    const Bytes filler = *encode_wal_record(put(8, "f", std::string(9 << 20, 'x')));
    ASSERT_TRUE(wal.append_record(filler, 8));
    ASSERT_TRUE(wal.advance_start(wal.end_offset()));
    // The only difference between the two logs is how the record is handed over, so comparing the
    // complete files also covers segment stamps and the ring header.
    auto appended = std::string(name) == "whole.wal"
                        ? wal.append_record(whole, 9)
                        : wal.append_record_pieces(whole.size(), 9, [&](const WalPieceSink& sink) {
                            return write_wal_batch_record(9, writes, sink);
                          });
    ASSERT_TRUE(appended) << appended.error().message();
    EXPECT_EQ(appended->bytes_written, whole.size());
  }
  EXPECT_EQ(file_bytes(dir / "whole.wal"), file_bytes(dir / "pieces.wal"));
  auto back = replay(dir / "pieces.wal", c);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->entries.size(), 1u);
  EXPECT_EQ(back->entries[0], (WalEntry{sorted, 9}));
}

// The log file is created sparse and its holes are filled ahead of the writer. The file's bytes
// must stay those that the appends alone give: records where they were written, headers, zeros
// and, in the dead part of the ring, whatever was there before (filling writes holes only).
TEST(Wal, filling_the_holes_ahead_keeps_the_file_bytes_of_the_appends) {
  testing::TempDir dir;
  const auto path = dir / "lsm.wal";
  const WalConfig c = small_config(300000, 5);
  const WalGeometry g = *WalGeometry::from_config(c.segment_size, c.max_segments);
  ASSERT_TRUE(Wal::create(path, c, 1));
  const uint64_t file_len = 20 + c.segment_size * c.max_segments;
  Bytes expected(file_len, 0);
  // Models an append by mapping each byte through file_offset, which steps over segment headers,
  // and wraps at the end of the ring. Headers in the expected image stay zero until they are
  // copied in further down.
  const auto place = [&](uint64_t ring_offset, ByteView bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
      expected[g.file_offset((ring_offset + i) % g.ring_len)] = bytes[i];
  };
  // Bytes left in the dead part of the ring, beyond where the appends reach.
  std::mt19937 rng(11);
  // The old bytes are never zero, so a fill that ran over them would show. Each stretch is at most
  // 5299 bytes and stays within one segment's 299972 data bytes, which lets write_at place it in
  // one piece; 745000 + 5299, for instance, is still below the boundary at 899916.
  for (uint64_t at : {700001u, 745000u, 1100000u, 1400000u}) {
    Bytes old(300 + rng() % 5000);
    for (auto& x : old) x = static_cast<uint8_t>(1 + rng() % 255);
    write_at(path, g.file_offset(at), old);
    place(at, old);
  }
  std::vector<WalEntry> appended;
  uint64_t ring_at = 0;
  for (int round = 0; round < 2; ++round) {  // a reopen in between starts the filling afresh
    auto wal = Wal::open(path, c);
    ASSERT_TRUE(wal) << wal.error().message();
    for (int i = 0; i < 900; ++i) {
      // LSNs come from the count of entries so far and keep rising across the reopen. Replay would
      // otherwise stop at the first record of the second round.
      WalEntry e = put(appended.size() + 1, fmt::format("k{}", appended.size()),
                       std::string(rng() % 700, static_cast<char>('a' + i % 26)));
      const Bytes rec = *encode_wal_record(e);
      ASSERT_TRUE(wal->append(e));
      place(ring_at, rec);
      ring_at += rec.size();
      appended.push_back(std::move(e));
    }
    // The model holds only while the appends stay short of the first planted stretch at 700001;
    // past it they would overwrite bytes that are expected to survive.
    ASSERT_LT(ring_at, 700001u);
    // The stretch ahead of the writer holds no hole now.
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const off_t end = static_cast<off_t>(g.file_offset(ring_at));
    // SEEK_HOLE gives the first hole at or after the position, and the end of the file counts as
    // one. The result must therefore be at least 64 KiB ahead, or the file length when less than
    // that remains.
    EXPECT_GE(::lseek(fd, end, SEEK_HOLE), std::min<off_t>(end + (64 << 10), file_len));
    ::close(fd);
  }
  const Bytes f = file_bytes(path);
  ASSERT_EQ(f.size(), file_len);
  // Headers as the appends wrote them: the section header's end, each segment's stamp.
  EXPECT_EQ(to_hex(ByteView(f).first(20)), to_hex(encode_wal_ring_header(0, ring_at, false)));
  // Segment headers are taken from the file itself, so the comparison below judges the data areas
  // alone. The ring header is checked separately just above, before it too is copied in.
  for (uint64_t i = 0; i < c.max_segments; ++i) {
    const uint64_t at = 20 + i * c.segment_size;
    std::copy_n(f.begin() + at, 28, expected.begin() + at);
  }
  std::copy_n(f.begin(), 20, expected.begin());
  EXPECT_TRUE(f == expected);
  auto back = replay(path, c);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->stop);
  EXPECT_EQ(back->entries, appended);
}

TEST(Wal, replay_stops_at_damage) {
  testing::TempDir dir;
  auto path = dir / "lsm.wal";
  auto c = small_config();
  Bytes good = *encode_wal_record(put(1, "a", "1"));
  Bytes good2 = *encode_wal_record(put(2, "b", "2"));
  auto cat = [](Bytes a, const Bytes& b2) {
    append(a, b2);
    return a;
  };
  // Index 14 is the key byte: 12 bytes of record header, then the type and the key length. The
  // stored checksum is left as it was and no longer matches.
  Bytes flipped = good2;
  flipped[14] ^= 0x01;
  // A body of 100 bytes would fit the ring of 2916 but runs past the 42 live bytes, so it counts
  // as a cut tail. The length 0xFFFFFFF0 exceeds the ring itself and gets a different reason. The
  // length field is at byte 8, after the LSN.
  Bytes long_body = good2;
  store_le<uint32_t>(long_body.data() + 8, 100);
  Bytes huge_body = good2;
  store_le<uint32_t>(huge_body.data() + 8, 0xFFFFFFF0u);
  // The field accepted is the number of records replayed before the stop. Cases with 1 put a good
  // 21-byte record in front, showing that entries ahead of the damage are kept; cases with 0 fail
  // on the very first record.
  struct Case {
    const char* name;
    Bytes live;
    size_t accepted;
    const char* reason;
  } cases[] = {
      {"delete without value length", cat(good, raw_record(2, hex("01 01 6b"))), 1,
       "WAL entry decode failed: invalid format: varint truncated"},
      {"equal LSNs", cat(good, *encode_wal_record(put(1, "b", "2"))), 1,
       "WAL LSN is not strictly increasing"},
      {"flipped payload byte", cat(good, flipped), 1, "WAL entry decode failed: checksum mismatch"},
      {"body past live data", cat(good, long_body), 1, "WAL entry truncated at tail"},
      {"body past ring", cat(good, huge_body), 1, "WAL entry length is invalid"},
      {"header cut", cat(good, Bytes(good2.begin(), good2.begin() + 11)), 1,
       "WAL entry header truncated"},
      {"batch key cut", raw_record(1, hex("02 01 00 05 6b")), 0,
       "WAL entry decode failed: invalid format: WAL batch truncated (key)"},
      {"batch op type", raw_record(1, hex("02 01 07")), 0,
       "WAL entry decode failed: invalid format: unknown WAL batch op type: 7"},
      {"batch before op type", raw_record(1, hex("02 02 01 00 00")), 0,
       "WAL entry decode failed: invalid format: WAL batch truncated before op type"},
      {"batch delete value", raw_record(1, hex("02 01 01 00 01 61")), 0,
       "WAL entry decode failed: invalid format: batch delete must have zero-length value"},
      {"batch value cut", raw_record(1, hex("02 01 00 00 03 61")), 0,
       "WAL entry decode failed: invalid format: WAL batch truncated (value)"},
      {"batch trailing", raw_record(1, hex("02 00 00")), 0,
       "WAL entry decode failed: invalid format: WAL batch has trailing unparsed bytes"},
      {"huge batch count", raw_record(1, hex("02 ffffffffffffffff7f")), 0,
       "WAL entry decode failed: invalid format: WAL batch truncated before op type"},
      {"put trailing", raw_record(1, hex("00 01 61 01 62 00")), 0,
       "WAL entry decode failed: invalid format: WAL entry has trailing bytes after Put"},
      {"put key cut", raw_record(1, hex("00 09 61")), 0,
       "WAL entry decode failed: invalid format: WAL entry truncated (key)"},
      {"put value cut", raw_record(1, hex("00 01 61 09")), 0,
       "WAL entry decode failed: invalid format: WAL entry truncated (value)"},
      {"delete value", raw_record(1, hex("01 01 61 01 62")), 0,
       "WAL entry decode failed: invalid format: delete entry must have zero-length value"},
      {"delete trailing", raw_record(1, hex("01 01 61 00 00")), 0,
       "WAL entry decode failed: invalid format: WAL entry has trailing bytes after Delete"},
      {"unknown type", raw_record(1, hex("09 00")), 0,
       "WAL entry decode failed: invalid format: unknown WAL entry type: 9"},
      {"varint overflow", raw_record(1, hex("00 ffffffffffffffffff80 00")), 0,
       "WAL entry decode failed: invalid format: varint overflow"},
      {"payload too small", hex("0100000000000000 04000000 00000000"), 0,
       "WAL entry decode failed: invalid format: WAL entry payload too small"},
  };
  for (const auto& cs : cases) {
    // Creates the log again at the same path, so no case sees the bytes of the one before.
    write_log_with(path, c, cs.live);
    auto out = replay(path, c);
    ASSERT_TRUE(out) << cs.name;
    EXPECT_EQ(out->entries.size(), cs.accepted) << cs.name;
    ASSERT_TRUE(out->stop) << cs.name;
    EXPECT_EQ(out->stop->reason, cs.reason) << cs.name;
    // The stop offset is where the rejected record begins, not where decoding failed inside it: 21
    // after one good record, otherwise 0. That makes it usable as a new end offset.
    EXPECT_EQ(out->stop->offset, cs.accepted ? good.size() : 0) << cs.name;
  }
}

TEST(Wal, replay_then_cut_drops_the_damaged_tail) {
  testing::TempDir dir;
  auto path = dir / "lsm.wal";
  auto c = small_config();
  {
    auto wal = *Wal::create(path, c, 1);
    ASSERT_TRUE(wal.append(put(1, "a", "1")));
    // The append accepts a repeated LSN; it is replay that rejects it. Replay stops at offset 21
    // and does not go on to the third record, although that one is well formed.
    ASSERT_TRUE(wal.append(put(1, "b", "2")));
    ASSERT_TRUE(wal.append(put(5, "c", "3")));
  }
  auto out = *replay(path, c);
  ASSERT_TRUE(out.stop);
  auto wal = *Wal::open(path, c);
  // Both records behind the stop are dropped, moving the end from 63 to 21. Without the cut, the
  // append of LSN 6 would land after the repeated LSN, where replay would not reach it.
  ASSERT_TRUE(wal.set_end_offset(out.stop->offset));
  auto again = *replay(path, c);
  EXPECT_FALSE(again.stop);
  EXPECT_EQ(again.entries.size(), 1u);
  ASSERT_TRUE(wal.append(put(6, "d", "4")));
  EXPECT_EQ(replay(path, c)->entries.size(), 2u);
}

TEST(Wal, damaged_headers_and_wrong_geometry) {
  testing::TempDir dir;
  auto path = dir / "lsm.wal";
  auto c = small_config();
  auto reset = [&] { ASSERT_TRUE(Wal::create(path, c, 1)); };
  auto open_error = [&](const WalConfig& cfg) {
    auto r = WalReader::open(path, cfg);
    return r ? std::string("ok") : r.error().message();
  };
  reset();
  // Three segments of 1001 bytes need 20 + 3003 = 3023 bytes and the file has 3020. With 900 the
  // size suffices, but segment 1's header is then looked for at offset 920, in the zeroed data of
  // segment 0.
  EXPECT_EQ(open_error(small_config(1001, 3)),
            "invalid format: WAL file is smaller than configured section size");
  EXPECT_EQ(open_error(small_config(900, 3)),
            "corrupted segment 1: WAL segment header invalid: invalid format: WAL magic mismatch");
  EXPECT_EQ(open_error(small_config(1000, 2)), "ok");  // a shorter ring reads the first segments

  // Segment headers begin at 20, 1020 and 2020, so 2024 is the version and 2034 the LSN stamp of
  // segment 2. Messages count segments from 0 while stored ids count from 1, hence "expected 2"
  // for segment 1. The out-of-range offsets go through encode_wal_ring_header, which gives them a
  // matching checksum so that the range checks are reached.
  struct Case {
    const char* name;
    uint64_t offset;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"valid marker", 7, hex("00"), "invalid format: WAL section header valid marker missing"},
      {"header crc", 16, hex("00000000"), "checksum mismatch"},
      {"start beyond ring", 0, encode_wal_ring_header(2916, 0, false),
       "invalid format: WAL start offset exceeds ring length"},
      {"end beyond ring", 0, encode_wal_ring_header(0, 3000, false),
       "invalid format: WAL end offset exceeds ring length"},
      {"full but unequal", 0, encode_wal_ring_header(0, 5, true),
       "invalid format: WAL section header inconsistent: is_full=true but start_offset != "
       "end_offset"},
      {"segment magic", 1020, hex("58"),
       "corrupted segment 1: WAL segment header invalid: invalid format: WAL magic mismatch"},
      {"segment version", 2024, hex("0300"),
       "corrupted segment 2: WAL segment header invalid: invalid format: unsupported WAL "
       "version: 3"},
      {"segment crc", 2034, hex("01"),
       "corrupted segment 2: WAL segment header invalid: checksum mismatch"},
      {"segment id", 1020, encode_wal_segment_header({2, 9, 0}),
       "corrupted segment 9: WAL segment_id sequence mismatch: expected 2, got 9"},
  };
  for (const auto& cs : cases) {
    reset();
    write_at(path, cs.offset, cs.bytes);
    EXPECT_EQ(open_error(c), cs.error) << cs.name;
  }
  // Thirty bytes do not even hold the first segment header. The reader reports the size, whereas
  // opening for writing fails with an io error.
  std::filesystem::resize_file(path, 30);
  EXPECT_TRUE(open_error(c).starts_with("invalid format: WAL file is smaller"));
  EXPECT_TRUE(Wal::open(path, c).error().message().starts_with("io error: "));
}

TEST(Wal, migrates_legacy_versions) {
  testing::TempDir dir;
  auto path = dir / "lsm.wal";
  auto meta = dir / "checkpoint.meta";
  auto c = small_config();
  {
    auto wal = *Wal::create(path, c, 1);
    ASSERT_TRUE(wal.append(put(3, "a", "1")));
    ASSERT_TRUE(wal.append(put(4, "b", "2")));
  }
  for (uint64_t i = 0; i < 3; ++i) {
    // Turns the new log into a version 1 file by replacing just the three segment headers; the
    // ring header and records stay. The stamps are 3 for the first segment, which holds both
    // records, and 0 for the unused ones.
    write_at(path, 20 + i * 1000, encode_wal_segment_header({1, i + 1, i == 0 ? 3u : 0u}));
  }
  EXPECT_FALSE(WalReader::open(path, c));
  ASSERT_TRUE(
      write_file_atomic(dir / "lsm.wal.migrate", hex("00")));  // leftover of an earlier attempt
  // The migration has to cope with the stale temporary file, keep the old log as a backup and
  // leave both entries readable under the current version with their LSNs unchanged.
  ASSERT_TRUE(migrate_legacy_wal(path, meta, c));
  EXPECT_TRUE(std::filesystem::exists(dir / "lsm.wal.bak"));
  EXPECT_FALSE(std::filesystem::exists(dir / "lsm.wal.migrate"));
  auto out = replay(path, c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->entries, (std::vector<WalEntry>{put(3, "a", "1"), put(4, "b", "2")}));
  EXPECT_EQ(load_le<uint64_t>(file_bytes(path).data() + 20 + 14), 3u);
  auto m = CheckpointMeta::read(meta);
  // The read can fail, and it can succeed without finding a checkpoint, so both levels are tested
  // before the value is used.
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->last_sequence, 0u);
}

TEST(Wal, sync_modes) {
  testing::TempDir dir;
  // The first limit is in bytes and is checked after the append: 21 stays unsynced, 42 reaches 40
  // and resets the count.
  WalConfig batched{WalSyncMode::batched(40, 1000000), 1000, 3};
  auto wal = *Wal::create(dir / "b.wal", batched, 1);
  ASSERT_TRUE(wal.append(put(1, "a", "1")));  // 21 bytes
  EXPECT_EQ(wal.unsynced_bytes(), 21u);
  ASSERT_TRUE(wal.append(put(2, "b", "2")));  // 42 >= 40: flushed
  EXPECT_EQ(wal.unsynced_bytes(), 0u);
  // With a byte limit of 1 GiB, only the zero time limit can cause the flush, and it does so on
  // the first append.
  WalConfig by_time{WalSyncMode::batched(1 << 30, 0), 1000, 3};
  auto timed = *Wal::create(dir / "t.wal", by_time, 1);
  ASSERT_TRUE(timed.append(put(1, "a", "1")));
  EXPECT_EQ(timed.unsynced_bytes(), 0u);
  auto deferred = *Wal::create(dir / "d.wal", {WalSyncMode::deferred(), 1000, 3}, 1);
  ASSERT_TRUE(deferred.append(put(1, "a", "1")));
  EXPECT_EQ(deferred.unsynced_bytes(), 0u);  // only Batched counts
  ASSERT_TRUE(deferred.sync_wal_file());
}

TEST(WalEntry, decode_record_errors_and_varints) {
  EXPECT_EQ(decode_wal_record(hex("00")).error().message(),
            "invalid format: buffer too small for WAL entry header");
  // The body length says 9 but one byte follows, so this fails on the payload and not on the
  // 12-byte header.
  EXPECT_EQ(decode_wal_record(hex("0100000000000000 09000000 00")).error().message(),
            "invalid format: buffer truncated for WAL entry payload");
  // Nine bytes carry 63 bits and the tenth supplies the last one, so ten bytes are consumed. A
  // tenth byte of 7f gives the same value because its upper bits are dropped.
  auto v = decode_varint(hex("ffffffffffffffffff01"), 10);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->first, UINT64_MAX);
  EXPECT_EQ(v->second, 10u);
  EXPECT_EQ(decode_varint(hex("ffffffffffffffffff7f"), 10)->first, UINT64_MAX);
  // The second argument limits how many bytes may be read: 8001 is a complete two-byte varint, but
  // a limit of 1 cuts it off.
  EXPECT_EQ(decode_varint(hex("8001"), 1).error().message(), "invalid format: varint truncated");
}
}  // namespace
}  // namespace morvel::lsm
