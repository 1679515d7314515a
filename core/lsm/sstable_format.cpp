/*
 * Turns each region of a table between its struct and its little-endian bytes, and walks the
 * entries of data blocks. The index, bloom and block decoders check lengths before using them, and
 * damage comes back as an error with a message naming what was damaged. All block decoding runs
 * through one walk over SstableBlockReader, so decoding to copies, decoding to views and the point
 * lookup accept and refuse the same blocks. A reader has to be opened before it is stepped, and
 * for a compressed block its entries point into a buffer the caller owns. Checksums are carried
 * here but not compared.
 */
#include "core/lsm/sstable_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "core/lsm/lsm_error_helpers.h"

namespace morvel::lsm {
namespace {
constexpr uint8_t kHeaderMagic[4] = {'M', 'S', 'S', 'T'};
constexpr uint8_t kFooterMagic[4] = {'T', 'S', 'S', 'M'};
}  // namespace

Bytes SstableHeader::encode() const {
  Bytes out;
  out.reserve(kSstableHeaderSize);
  append(out, ByteView(kHeaderMagic, 4));
  append_le<uint16_t>(out, version);
  append_le<uint16_t>(out, flags);
  append_le<uint32_t>(out, block_count);
  append_le<uint64_t>(out, entry_count);
  append_le<uint32_t>(out, min_key_len);
  append_le<uint32_t>(out, max_key_len);
  append_le<uint32_t>(out, compression_param);
  return out;
}

// Reads from the front of the view and ignores whatever follows the header, so a longer view of
// the table is accepted.
CoreResult<SstableHeader> SstableHeader::decode(ByteView bytes) {
  ByteCursor c(bytes);
  if (c.remaining() < kSstableHeaderSize) return unexpected(bad("SSTable file too small"));
  if (!c.read_magic(ByteView(kHeaderMagic, 4))) {
    return unexpected(bad("SSTable header magic mismatch"));
  }
  SstableHeader h;
  // The argument order is the byte order encode writes, so the two must change together. The size
  // check above already guarantees enough bytes.
  c.read_le_into(h.version, h.flags, h.block_count, h.entry_count, h.min_key_len, h.max_key_len,
                 h.compression_param);
  if (h.version != kSstableVersion) {
    return unexpected(bad(fmt::format("unsupported SSTable version: {}", h.version)));
  }
  return h;
}

Bytes SstableFooter::encode() const {
  Bytes out;
  out.reserve(kSstableFooterSize);
  append_le<uint64_t>(out, index_offset);
  append_le<uint32_t>(out, index_len);
  append_le<uint64_t>(out, bloom_offset);
  append_le<uint32_t>(out, bloom_len);
  append_le<uint64_t>(out, min_seq);
  append_le<uint64_t>(out, max_seq);
  append_le<uint32_t>(out, checksum);
  append(out, ByteView(kFooterMagic, 4));
  return out;
}

// The view has to start at the footer itself, because fields are read from its first byte. The
// magic is the footer's last field, so it can only be checked after the others are read.
CoreResult<SstableFooter> SstableFooter::decode(ByteView bytes) {
  ByteCursor c(bytes);
  if (c.remaining() < kSstableFooterSize) return unexpected(bad("SSTable file too small"));
  SstableFooter f;
  c.read_le_into(f.index_offset, f.index_len, f.bloom_offset, f.bloom_len, f.min_seq, f.max_seq,
                 f.checksum);
  if (!c.read_magic(ByteView(kFooterMagic, 4))) {
    return unexpected(bad("SSTable footer magic mismatch"));
  }
  return f;
}

// Neither key nor value may view the payload buffer, since growing it can move the bytes they
// point to.
void append_sstable_entry(Bytes& payload, ByteView key, std::optional<ByteView> value, uint64_t seq,
                          uint64_t ord) {
  // The fixed fields are laid out on the stack and the parts appended: growing the buffer by
  // resize would first zero the bytes that are then written over.
  const size_t vlen = value ? value->size() : 0;
  uint8_t head[kSstableEntryFixed];
  // The kind byte alone tells a deletion from a put of an empty value, as both store a value
  // length of 0.
  head[0] = value ? 0 : 1;
  store_le<uint64_t>(head + 1, seq);
  store_le<uint64_t>(head + 9, ord);
  store_le<uint32_t>(head + 17, static_cast<uint32_t>(key.size()));
  store_le<uint32_t>(head + 21, static_cast<uint32_t>(vlen));
  const size_t grown = payload.size() + kSstableEntryFixed + key.size() + vlen;
  // Growing at least twofold keeps repeated appends from reallocating each time. With capacity 100
  // and 90 bytes used, a 3-byte key and 5-byte value need 123, so 200 is reserved.
  if (grown > payload.capacity()) payload.reserve(std::max(grown, 2 * payload.capacity()));
  payload.insert(payload.end(), head, head + kSstableEntryFixed);
  payload.insert(payload.end(), key.begin(), key.end());
  if (vlen != 0) payload.insert(payload.end(), value->begin(), value->end());
}

Bytes encode_sstable_index(const std::vector<SstableIndexEntry>& entries) {
  size_t size = 4;
  // The 20 fixed bytes are the offset (8), the stored length (4) and the two key lengths (4 each).
  for (const auto& e : entries) size += 20 + e.first_key.size() + e.last_key.size();
  Bytes out;
  out.reserve(size);
  append_le<uint32_t>(out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    append_le<uint64_t>(out, e.offset);
    append_le<uint32_t>(out, e.stored_len);
    append_le<uint32_t>(out, static_cast<uint32_t>(e.first_key.size()));
    append(out, e.first_key);
    append_le<uint32_t>(out, static_cast<uint32_t>(e.last_key.size()));
    append(out, e.last_key);
  }
  return out;
}

CoreResult<std::vector<SstableIndexEntry>> decode_sstable_index(ByteView bytes) {
  ByteCursor c(bytes);
  auto count = c.read_le<uint32_t>();
  if (!count) return unexpected(bad("SSTable block/index truncated"));
  std::vector<SstableIndexEntry> out;
  // The count is unchecked input, so the reservation is capped by the entries the remaining bytes
  // could hold: a count of a million with 200 bytes left reserves 10.
  out.reserve(std::min<size_t>(*count, c.remaining() / 20));
  for (uint32_t i = 0; i < *count; ++i) {
    auto offset = c.read_le<uint64_t>();
    // Each read runs only if the one before succeeded, so testing the last of the three covers
    // them all.
    auto len = offset ? c.read_le<uint32_t>() : std::nullopt;
    auto flen = len ? c.read_le<uint32_t>() : std::nullopt;
    if (!flen) return unexpected(bad("SSTable block/index truncated"));
    auto first = c.read_bytes(*flen);
    if (!first) return unexpected(bad("SSTable index truncated (first key)"));
    auto llen = c.read_le<uint32_t>();
    if (!llen) return unexpected(bad("SSTable block/index truncated"));
    auto last = c.read_bytes(*llen);
    if (!last) return unexpected(bad("SSTable index truncated (last key)"));
    out.push_back(
        {*offset, *len, Bytes(first->begin(), first->end()), Bytes(last->begin(), last->end())});
  }
  if (!c.at_end()) return unexpected(bad("SSTable index block has trailing bytes"));
  return out;
}

Bytes encode_sstable_bloom(const BloomFilter& filter) {
  Bytes out;
  out.reserve(8 + filter.bits.size());
  append_le<uint32_t>(out, filter.k);
  append_le<uint32_t>(out, static_cast<uint32_t>(filter.bits.size()));
  append(out, filter.bits);
  return out;
}

CoreResult<BloomFilter> decode_sstable_bloom(ByteView bytes) {
  ByteCursor c(bytes);
  uint32_t k = 0;
  uint32_t len = 0;
  if (!c.read_le_into(k, len)) return unexpected(bad("SSTable block/index truncated"));
  if (c.remaining() < len) return unexpected(bad("SSTable bloom truncated"));
  if (c.remaining() > len) return unexpected(bad("SSTable bloom has trailing bytes"));
  // Every lookup walks k probes; a probe count no writer produces is damage, not a filter.
  if (k > kMaxBloomProbes) return unexpected(bad("SSTable bloom truncated"));
  // Both length checks have passed, so the rest is exactly the stated number of bit bytes.
  const ByteView bits = c.rest();
  return BloomFilter{k, Bytes(bits.begin(), bits.end())};
}

CoreResult<std::pair<uint32_t, int32_t>> decode_sstable_compression(uint32_t kind, uint32_t level) {
  if (kind == 3) return unexpected(bad("unknown SSTable compression flag"));
  return std::pair{kind, static_cast<int32_t>(level)};
}

CoreError compression_unavailable_error(const FormatError& e) {
  return bad(fmt::format("SSTable compression unavailable: {}", format_error_debug(e)));
}

CoreResult<void> SstableBlockReader::open(const BlockCodec& codec, ByteView raw,
                                          Bytes& decompressed) {
  ByteCursor block(raw);
  uint32_t expected = 0;
  // Clearing all state first lets one reader be reused for block after block, without a defect or
  // count left from the last one.
  count_ = 0;
  seen_ = 0;
  defect_ = nullptr;
  pos_ = end_ = nullptr;
  if (raw.size() < kSstableBlockOverhead || !block.read_le_into(count_, expected)) {
    return unexpected(bad("SSTable block too small"));
  }
  // Drops the two leading counts and the trailing CRC: a 100-byte block leaves an 88-byte payload.
  ByteView d = raw.subspan(8, raw.size() - kSstableBlockOverhead);
  if (codec.kind() != BlockCodec::Kind::None) {
    auto payload = codec.decompress(d, expected);
    if (!payload) {
      return unexpected(bad(
          fmt::format("SSTable decompression failed: {}", format_error_debug(payload.error()))));
    }
    // The payload moves into the caller's buffer because entries will view it. That buffer must
    // stay unchanged for as long as the reader or its entries are used.
    decompressed = std::move(*payload);
    d = decompressed;
  }
  pos_ = d.data();
  end_ = d.data() + d.size();
  return {};
}

CoreError SstableBlockReader::defect() const { return bad(defect_ != nullptr ? defect_ : ""); }

// Measures from the current position, so it bounds the whole block only before the first next(). A
// stated count of 1000 over 250 payload bytes gives 10.
uint64_t SstableBlockReader::entry_bound() const {
  return std::min<uint64_t>(count_, static_cast<size_t>(end_ - pos_) / kSstableEntryFixed);
}

namespace {

using EntryView = SstableEntryView;

// Walks the entries of a raw block, checking every one, and calls `visit(entry)` for each.
template <class Reserve, class Visit>
CoreResult<void> walk_block(const BlockCodec& codec, ByteView raw, Bytes& decompressed,
                            Reserve&& reserve, Visit&& visit) {
  // Entries are visited before the rest of the block is checked, so a caller must discard what it
  // gathered when this returns an error.
  SstableBlockReader block;
  MORVEL_TRY_VOID(block.open(codec, raw, decompressed));
  reserve(block.entry_bound());
  EntryView e;
  while (block.next(e)) visit(e);
  // next() returns false both at a proper end and at a defect; this tells them apart.
  if (block.damaged()) return unexpected(block.defect());
  return {};
}

VersionedEntry to_entry(const EntryView& v) {
  VersionedEntry e;
  e.seq = v.seq;
  e.ord = v.ord;
  e.key.assign(v.key.begin(), v.key.end());
  // A tombstone leaves the value absent, while a put of zero bytes yields a present, empty value.
  if (v.kind == 0) e.value.emplace(v.value.begin(), v.value.end());
  return e;
}

}  // namespace

CoreResult<std::vector<VersionedEntry>> decode_sstable_block(const BlockCodec& codec,
                                                             ByteView raw) {
  std::vector<VersionedEntry> out;
  // May die with this call, since to_entry copies keys and values out of it.
  Bytes decompressed;
  // The reservation is bounded by what the payload can hold, whatever the count says.
  auto reserve = [&](uint64_t n) { out.reserve(n); };
  MORVEL_TRY_VOID(walk_block(codec, raw, decompressed, reserve,
                             [&](const EntryView& e) { out.push_back(to_entry(e)); }));
  return out;
}

CoreResult<void> decode_sstable_block_views(const BlockCodec& codec, ByteView raw,
                                            Bytes& decompressed,
                                            std::vector<SstableEntryView>& out) {
  out.clear();
  auto reserve = [&](uint64_t n) { out.reserve(n); };
  auto decoded =
      walk_block(codec, raw, decompressed, reserve, [&](const EntryView& e) { out.push_back(e); });
  // Drops the entries seen before the damage, so a failed decode never leaves a partial block in
  // the output.
  if (!decoded) out.clear();
  return decoded;
}

// A deletion visible at the snapshot is returned as an entry without a value; an empty result
// means this block has no visible version of the key.
CoreResult<std::optional<VersionedEntry>> find_in_sstable_block(const BlockCodec& codec,
                                                                ByteView raw, ByteView key,
                                                                uint64_t snapshot) {
  std::optional<VersionedEntry> found;
  bool past_key = false;
  Bytes decompressed;
  auto no_reserve = [](uint64_t) {};
  MORVEL_TRY_VOID(walk_block(codec, raw, decompressed, no_reserve, [&](const EntryView& e) {
    // The walk cannot be stopped early, so after a match or a larger key the remaining entries are
    // still checked but not compared.
    if (found || past_key) return;
    int c = compare_bytes(e.key, key);
    if (c > 0) {
      past_key = true;
    } else if (c == 0 && e.seq <= snapshot) {
      found = to_entry(e);
    }
  }));
  return found;
}

}  // namespace morvel::lsm
