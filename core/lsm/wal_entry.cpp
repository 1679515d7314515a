#include "core/lsm/wal_entry.h"

#include <fmt/format.h>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/varint.h"
#include "core/lsm/lsm_error_helpers.h"

namespace morvel::lsm {
namespace {

CoreResult<uint64_t> varint_at(ByteCursor& c) {
  auto [v, n] = MORVEL_TRY(decode_varint(c.rest(), c.remaining()));
  c.skip(n);
  return v;
}

// `len` bytes copied out, or nothing when fewer are left.
std::optional<Bytes> take(ByteCursor& c, uint64_t len) {
  auto b = c.read_bytes(len);
  if (!b) return std::nullopt;
  return Bytes(b->begin(), b->end());
}

CoreResult<WalPut> decode_put(ByteCursor& c) {
  uint64_t klen = MORVEL_TRY(varint_at(c));
  auto key = take(c, klen);
  if (!key) return unexpected(bad("WAL entry truncated (key)"));
  uint64_t vlen = MORVEL_TRY(varint_at(c));
  auto value = take(c, vlen);
  if (!value) return unexpected(bad("WAL entry truncated (value)"));
  if (c.remaining() != 0) return unexpected(bad("WAL entry has trailing bytes after Put"));
  return WalPut{std::move(*key), std::move(*value)};
}

CoreResult<WalDelete> decode_delete(ByteCursor& c) {
  uint64_t klen = MORVEL_TRY(varint_at(c));
  auto key = take(c, klen);
  if (!key) return unexpected(bad("WAL entry truncated (key)"));
  uint64_t vlen = MORVEL_TRY(varint_at(c));
  if (vlen != 0) return unexpected(bad("delete entry must have zero-length value"));
  if (c.remaining() != 0) return unexpected(bad("WAL entry has trailing bytes after Delete"));
  return WalDelete{std::move(*key)};
}

CoreResult<WalBatch> decode_batch(ByteCursor& c) {
  uint64_t count = MORVEL_TRY(varint_at(c));
  WalBatch batch;
  // Each op takes at least three bytes, so a lying count cannot reserve more than that.
  batch.ops.reserve(std::min<uint64_t>(count, c.remaining() / 3));
  for (uint64_t i = 0; i < count; ++i) {
    auto op = c.read_le<uint8_t>();
    if (!op) return unexpected(bad("WAL batch truncated before op type"));
    if (*op > 1) return unexpected(bad(fmt::format("unknown WAL batch op type: {}", *op)));
    uint64_t klen = MORVEL_TRY(varint_at(c));
    auto key = take(c, klen);
    if (!key) return unexpected(bad("WAL batch truncated (key)"));
    uint64_t vlen = MORVEL_TRY(varint_at(c));
    auto value = take(c, vlen);
    if (!value) return unexpected(bad("WAL batch truncated (value)"));
    if (*op == 1 && vlen != 0) return unexpected(bad("batch delete must have zero-length value"));
    WalBatchOp o{std::move(*key), std::nullopt, *op};
    if (*op == 0) o.value = std::move(*value);
    batch.ops.push_back(std::move(o));
  }
  if (c.remaining() != 0) return unexpected(bad("WAL batch has trailing unparsed bytes"));
  return batch;
}

void append_kv(Bytes& out, ByteView key, ByteView value) {
  append_varint(out, key.size());
  append(out, key);
  append_varint(out, value.size());
  append(out, value);
}

}  // namespace

CoreResult<std::pair<uint64_t, size_t>> decode_varint(ByteView bytes, size_t available) {
  auto r = decode_varint_prefix(bytes.first(std::min(available, bytes.size())));
  if (!r) {
    return unexpected(
        bad(r.error() == VarintFault::Truncated ? "varint truncated" : "varint overflow"));
  }
  return std::pair{r->value, r->length};
}

Bytes encode_wal_payload(const WalEntry& entry) {
  Bytes out;
  if (const auto* p = std::get_if<WalPut>(&entry.payload)) {
    out.reserve(1 + 20 + p->key.size() + p->value.size());
    out.push_back(0);
    append_kv(out, p->key, p->value);
  } else if (const auto* d = std::get_if<WalDelete>(&entry.payload)) {
    out.push_back(1);
    append_kv(out, d->key, {});
  } else {
    const auto& b = std::get<WalBatch>(entry.payload);
    size_t size = 11;
    for (const auto& op : b.ops) size += 21 + op.key.size() + (op.value ? op.value->size() : 0);
    out.reserve(size);
    out.push_back(2);
    append_varint(out, b.ops.size());
    for (const auto& op : b.ops) {
      out.push_back(op.op_type);
      append_kv(out, op.key, op.value ? ByteView(*op.value) : ByteView());
    }
  }
  return out;
}

CoreResult<Bytes> encode_wal_record(const WalEntry& entry) {
  Bytes payload = encode_wal_payload(entry);
  if (payload.size() >= 4294967292ull) return unexpected(bad("WAL entry too large"));
  Bytes rec;
  rec.reserve(16 + payload.size());
  append_le<uint64_t>(rec, entry.lsn);
  append_le<uint32_t>(rec, static_cast<uint32_t>(payload.size() + 4));
  append(rec, payload);
  append_le<uint32_t>(rec, crc32(rec));
  return rec;
}

CoreResult<Bytes> encode_wal_batch_record(uint64_t lsn, const WriteSet& writes) {
  size_t size = 12 + 11 + 4;
  for (const auto& [key, value] : writes) size += 21 + key.size() + (value ? value->size() : 0);
  Bytes rec;
  rec.reserve(size);
  append_le<uint64_t>(rec, lsn);
  append_le<uint32_t>(rec, 0);  // the length, set once the payload is written
  rec.push_back(2);
  append_varint(rec, writes.size());
  for (const auto& [key, value] : writes) {
    rec.push_back(value ? 0 : 1);
    append_kv(rec, key, value ? *value : ByteView());
  }
  const uint64_t payload = rec.size() - 12;
  if (payload >= 4294967292ull) return unexpected(bad("WAL entry too large"));
  const uint32_t length = static_cast<uint32_t>(payload + 4);
  for (int i = 0; i < 4; ++i) rec[8 + i] = uint8_t(length >> (8 * i));
  append_le<uint32_t>(rec, crc32(rec));
  return rec;
}

CoreResult<std::pair<WalEntry, size_t>> decode_wal_record(ByteView bytes) {
  ByteCursor rec(bytes);
  WalEntry entry;
  uint32_t body = 0;
  if (!rec.read_le_into(entry.lsn, body)) {
    return unexpected(bad("buffer too small for WAL entry header"));
  }
  if (rec.remaining() < body) return unexpected(bad("buffer truncated for WAL entry payload"));
  if (body < 5) return unexpected(bad("WAL entry payload too small"));
  const ByteView payload = *rec.read_bytes(body - 4);
  const uint32_t stored = *rec.read_le<uint32_t>();
  // The checksum covers everything before it: LSN, length and payload.
  if (crc32(bytes.first(rec.position() - 4)) != stored) {
    return unexpected(CoreError::ChecksumMismatch{});
  }
  ByteCursor c(payload.subspan(1));
  switch (payload[0]) {
    case 0:
      entry.payload = MORVEL_TRY(decode_put(c));
      break;
    case 1:
      entry.payload = MORVEL_TRY(decode_delete(c));
      break;
    case 2:
      entry.payload = MORVEL_TRY(decode_batch(c));
      break;
    default:
      return unexpected(bad(fmt::format("unknown WAL entry type: {}", payload[0])));
  }
  return std::pair{std::move(entry), rec.position()};
}

}  // namespace morvel::lsm
