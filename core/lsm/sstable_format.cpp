#include "core/lsm/sstable_format.h"

#include <fmt/format.h>

#include <cstring>

#include "common/endian.h"

namespace morvel::lsm {
namespace {
CoreError bad(std::string m) { return CoreError::invalid_format(std::move(m)); }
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

SstableHeader SstableHeader::parse(const uint8_t* p) {
  SstableHeader h;
  h.version = load_le<uint16_t>(p + 4);
  h.flags = load_le<uint16_t>(p + 6);
  h.block_count = load_le<uint32_t>(p + 8);
  h.entry_count = load_le<uint64_t>(p + 12);
  h.min_key_len = load_le<uint32_t>(p + 20);
  h.max_key_len = load_le<uint32_t>(p + 24);
  h.compression_param = load_le<uint32_t>(p + 28);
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

SstableFooter SstableFooter::parse(const uint8_t* p) {
  SstableFooter f;
  f.index_offset = load_le<uint64_t>(p);
  f.index_len = load_le<uint32_t>(p + 8);
  f.bloom_offset = load_le<uint64_t>(p + 12);
  f.bloom_len = load_le<uint32_t>(p + 20);
  f.min_seq = load_le<uint64_t>(p + 24);
  f.max_seq = load_le<uint64_t>(p + 32);
  f.checksum = load_le<uint32_t>(p + 40);
  return f;
}

void append_sstable_entry(Bytes& payload, ByteView key, const std::optional<Bytes>& value,
                          uint64_t seq, uint64_t ord) {
  payload.push_back(value ? 0 : 1);
  append_le<uint64_t>(payload, seq);
  append_le<uint64_t>(payload, ord);
  append_le<uint32_t>(payload, static_cast<uint32_t>(key.size()));
  append_le<uint32_t>(payload, value ? static_cast<uint32_t>(value->size()) : 0);
  append(payload, key);
  if (value) append(payload, *value);
}

Bytes encode_sstable_index(const std::vector<SstableIndexEntry>& entries) {
  size_t size = 4;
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
  out.reserve(std::min<size_t>(*count, c.remaining() / 20));
  for (uint32_t i = 0; i < *count; ++i) {
    auto offset = c.read_le<uint64_t>();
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
  if (bytes.size() < 8) return unexpected(bad("SSTable block/index truncated"));
  uint32_t k = load_le<uint32_t>(bytes.data());
  uint64_t len = load_le<uint32_t>(bytes.data() + 4);
  if (bytes.size() < 8 + len) return unexpected(bad("SSTable bloom truncated"));
  if (bytes.size() > 8 + len) return unexpected(bad("SSTable bloom has trailing bytes"));
  // Every lookup walks k probes; a probe count no writer produces is damage, not a filter.
  if (k > kMaxBloomProbes) return unexpected(bad("SSTable bloom truncated"));
  return BloomFilter{k, Bytes(bytes.begin() + 8, bytes.end())};
}

CoreResult<std::pair<uint32_t, int32_t>> decode_sstable_compression(uint32_t kind, uint32_t level) {
  if (kind == 3) return unexpected(bad("unknown SSTable compression flag"));
  return std::pair{kind, static_cast<int32_t>(level)};
}

CoreError compression_unavailable_error(const FormatError& e) {
  return bad(fmt::format("SSTable compression unavailable: {}", format_error_debug(e)));
}

namespace {

// Walks the entries of a raw block, checking every one, and calls `visit(p, klen, vlen)` for
// each; returns the payload (kept alive for the visitor's views).
template <class Reserve, class Visit>
CoreResult<void> walk_block(const BlockCodec& codec, ByteView raw, Reserve&& reserve,
                            Visit&& visit) {
  if (raw.size() < kSstableBlockOverhead) return unexpected(bad("SSTable block too small"));
  uint32_t count = load_le<uint32_t>(raw.data());
  uint32_t expected = load_le<uint32_t>(raw.data() + 4);
  ByteView stored = raw.subspan(8, raw.size() - kSstableBlockOverhead);
  Bytes decompressed;
  ByteView d = stored;
  if (codec.kind() != BlockCodec::Kind::None) {
    auto payload = codec.decompress(stored, expected);
    if (!payload) {
      return unexpected(bad(
          fmt::format("SSTable decompression failed: {}", format_error_debug(payload.error()))));
    }
    decompressed = std::move(*payload);
    d = decompressed;
  }
  reserve(std::min<uint64_t>(count, d.size() / kSstableEntryFixed));
  uint64_t seen = 0;
  size_t pos = 0;
  while (pos < d.size()) {
    if (d.size() - pos < kSstableEntryFixed) return unexpected(bad("SSTable entry truncated"));
    const uint8_t* p = d.data() + pos;
    if (p[0] > 1) return unexpected(bad("unknown SSTable entry type"));
    uint64_t klen = load_le<uint32_t>(p + 17);
    uint64_t vlen = load_le<uint32_t>(p + 21);
    if (kSstableEntryFixed + klen + vlen > d.size() - pos) {
      return unexpected(bad("SSTable entry truncated (kv)"));
    }
    visit(p, klen, vlen);
    ++seen;
    pos += kSstableEntryFixed + klen + vlen;
  }
  if (seen != count) return unexpected(bad("SSTable entry count mismatch"));
  return {};
}

VersionedEntry entry_at(const uint8_t* p, uint64_t klen, uint64_t vlen) {
  VersionedEntry e;
  e.seq = load_le<uint64_t>(p + 1);
  e.ord = load_le<uint64_t>(p + 9);
  const uint8_t* k = p + kSstableEntryFixed;
  e.key.assign(k, k + klen);
  if (p[0] == 0) e.value.emplace(k + klen, k + klen + vlen);
  return e;
}

}  // namespace

CoreResult<std::vector<VersionedEntry>> decode_sstable_block(const BlockCodec& codec,
                                                             ByteView raw) {
  std::vector<VersionedEntry> out;
  // The reservation is bounded by what the payload can hold, whatever the count says.
  auto reserve = [&](uint64_t n) { out.reserve(n); };
  MORVEL_TRY_VOID(
      walk_block(codec, raw, reserve, [&](const uint8_t* p, uint64_t klen, uint64_t vlen) {
        out.push_back(entry_at(p, klen, vlen));
      }));
  return out;
}

CoreResult<std::optional<VersionedEntry>> find_in_sstable_block(const BlockCodec& codec,
                                                                ByteView raw, ByteView key,
                                                                uint64_t snapshot) {
  std::optional<VersionedEntry> found;
  bool past_key = false;
  auto no_reserve = [](uint64_t) {};
  MORVEL_TRY_VOID(
      walk_block(codec, raw, no_reserve, [&](const uint8_t* p, uint64_t klen, uint64_t vlen) {
        if (found || past_key) return;
        int c = compare_bytes(ByteView(p + kSstableEntryFixed, klen), key);
        if (c > 0) {
          past_key = true;
        } else if (c == 0 && load_le<uint64_t>(p + 1) <= snapshot) {
          found = entry_at(p, klen, vlen);
        }
      }));
  return found;
}

}  // namespace morvel::lsm
