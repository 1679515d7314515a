/*
 * Turns a manifest into one flat byte record and back. Encoding and decoding walk the fields in
 * the same order and widths, so a layout change must touch both sides and the size constants. The
 * public decode wraps the field reader, adding error text and the version check.
 */
#include "core/lsm/lsm_manifest.h"

#include <fmt/format.h>

namespace morvel::lsm {
namespace {

// Smallest encoded table record: five fixed fields and two empty keys.
constexpr size_t kMinTableRecord = 48;

BinaryResult<LsmManifest> decode_fields(ByteView bytes) {
  BinaryReader r(bytes);
  LsmManifest m;
  m.version = MORVEL_TRY(r.u32());
  m.last_sequence = MORVEL_TRY(r.u64());
  m.next_sequence = MORVEL_TRY(r.u64());
  m.written_at_ms = MORVEL_TRY(r.u64());
  m.format_word_a = MORVEL_TRY(r.u16());
  m.format_word_b = MORVEL_TRY(r.u16());
  uint64_t n = MORVEL_TRY(r.seq_len(kMinTableRecord));
  m.tables.reserve(r.reserve_bound(n, kMinTableRecord));
  for (uint64_t i = 0; i < n; ++i) m.tables.push_back(MORVEL_TRY(LsmManifestTable::decode(r)));
  // Reached only after n whole records, so leftover bytes mean the count and content disagree.
  MORVEL_TRY_VOID(r.finish());
  return m;
}

}  // namespace

// Advances the caller's reader by one record, which leaves it at the next table's table_id.
BinaryResult<LsmManifestTable> LsmManifestTable::decode(BinaryReader& r) {
  LsmManifestTable t;
  t.table_id = MORVEL_TRY(r.u64());
  t.level = MORVEL_TRY(r.u32());
  t.section_id = MORVEL_TRY(r.u32());
  t.file_length = MORVEL_TRY(r.u64());
  t.entry_count = MORVEL_TRY(r.u64());
  t.first_key = MORVEL_TRY(r.bytes());
  t.last_key = MORVEL_TRY(r.bytes());
  return t;
}

CoreResult<Bytes> LsmManifest::encode() const {
  // Header bytes: 4 + 8 + 8 + 8 + 2 + 2 + 8 for the count. One table with two 3-byte keys adds 48
  // + 6, giving 94.
  size_t size = 40;
  for (const auto& t : tables) size += kMinTableRecord + t.first_key.size() + t.last_key.size();
  BinaryWriter w(size);
  w.u32(version).u64(last_sequence).u64(next_sequence).u64(written_at_ms);
  w.u16(format_word_a).u16(format_word_b).seq_len(tables.size());
  for (const auto& t : tables) {
    w.u64(t.table_id).u32(t.level).u32(t.section_id).u64(t.file_length).u64(t.entry_count);
    w.bytes(t.first_key).bytes(t.last_key);
  }
  return std::move(w).finish();
}

CoreResult<LsmManifest> LsmManifest::decode(ByteView bytes) {
  auto m = decode_fields(bytes);
  if (!m)
    return unexpected(CoreError::invalid_format(
        fmt::format("lsm manifest decode failed: {}", m.error().message)));
  // Runs after the full parse, so a newer version with another layout can fail above first.
  // Version 0 passes.
  if (m->version > kVersion) {
    return unexpected(CoreError::invalid_format(fmt::format(
        "lsm manifest version {} is newer than supported version {}", m->version, kVersion)));
  }
  return std::move(*m);
}

}  // namespace morvel::lsm
