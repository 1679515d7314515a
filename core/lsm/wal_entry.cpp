#include "core/lsm/wal_entry.h"

#include <fmt/format.h>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/varint.h"

namespace morvel::lsm {
namespace {

CoreError bad(std::string m) { return CoreError::invalid_format(std::move(m)); }

// Reads through a payload, every length checked against the bytes left.
class PayloadCursor {
 public:
  explicit PayloadCursor(ByteView p) : p_(p) {}
  size_t left() const { return p_.size() - pos_; }
  CoreResult<uint64_t> varint() {
    auto [v, n] = MORVEL_TRY(decode_varint(p_.subspan(pos_), left()));
    pos_ += n;
    return v;
  }
  // `len` bytes, or nothing when fewer are left.
  std::optional<Bytes> take(uint64_t len) {
    if (len > left()) return std::nullopt;
    Bytes b(p_.begin() + pos_, p_.begin() + pos_ + len);
    pos_ += len;
    return b;
  }
  std::optional<uint8_t> byte() {
    if (left() == 0) return std::nullopt;
    return p_[pos_++];
  }

 private:
  ByteView p_;
  size_t pos_ = 0;
};

CoreResult<WalPut> decode_put(PayloadCursor& c) {
  uint64_t klen = MORVEL_TRY(c.varint());
  auto key = c.take(klen);
  if (!key) return unexpected(bad("WAL entry truncated (key)"));
  uint64_t vlen = MORVEL_TRY(c.varint());
  auto value = c.take(vlen);
  if (!value) return unexpected(bad("WAL entry truncated (value)"));
  if (c.left() != 0) return unexpected(bad("WAL entry has trailing bytes after Put"));
  return WalPut{std::move(*key), std::move(*value)};
}

CoreResult<WalDelete> decode_delete(PayloadCursor& c) {
  uint64_t klen = MORVEL_TRY(c.varint());
  auto key = c.take(klen);
  if (!key) return unexpected(bad("WAL entry truncated (key)"));
  uint64_t vlen = MORVEL_TRY(c.varint());
  if (vlen != 0) return unexpected(bad("delete entry must have zero-length value"));
  if (c.left() != 0) return unexpected(bad("WAL entry has trailing bytes after Delete"));
  return WalDelete{std::move(*key)};
}

CoreResult<WalBatch> decode_batch(PayloadCursor& c) {
  uint64_t count = MORVEL_TRY(c.varint());
  WalBatch batch;
  // Each op takes at least three bytes, so a lying count cannot reserve more than that.
  batch.ops.reserve(std::min<uint64_t>(count, c.left() / 3));
  for (uint64_t i = 0; i < count; ++i) {
    auto op = c.byte();
    if (!op) return unexpected(bad("WAL batch truncated before op type"));
    if (*op > 1) return unexpected(bad(fmt::format("unknown WAL batch op type: {}", *op)));
    uint64_t klen = MORVEL_TRY(c.varint());
    auto key = c.take(klen);
    if (!key) return unexpected(bad("WAL batch truncated (key)"));
    uint64_t vlen = MORVEL_TRY(c.varint());
    auto value = c.take(vlen);
    if (!value) return unexpected(bad("WAL batch truncated (value)"));
    if (*op == 1 && vlen != 0) return unexpected(bad("batch delete must have zero-length value"));
    WalBatchOp o{std::move(*key), std::nullopt, *op};
    if (*op == 0) o.value = std::move(*value);
    batch.ops.push_back(std::move(o));
  }
  if (c.left() != 0) return unexpected(bad("WAL batch has trailing unparsed bytes"));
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
  size_t limit = std::min(available, bytes.size());
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= limit) return unexpected(bad("varint truncated"));
    uint8_t b = bytes[i];
    if (i == 9) {
      if (b & 0x80) return unexpected(bad("varint overflow"));
      v |= static_cast<uint64_t>(b & 1) << 63;
      return std::pair{v, i + 1};
    }
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return std::pair{v, i + 1};
  }
  return unexpected(bad("varint overflow"));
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

CoreResult<std::pair<WalEntry, size_t>> decode_wal_record(ByteView bytes) {
  if (bytes.size() < kWalRecordHeader)
    return unexpected(bad("buffer too small for WAL entry header"));
  uint64_t body = load_le<uint32_t>(bytes.data() + 8);
  if (bytes.size() < body + kWalRecordHeader) {
    return unexpected(bad("buffer truncated for WAL entry payload"));
  }
  if (body < 5) return unexpected(bad("WAL entry payload too small"));
  uint32_t stored = load_le<uint32_t>(bytes.data() + body + 8);
  if (crc32(bytes.first(body + 8)) != stored) return unexpected(CoreError::ChecksumMismatch{});
  WalEntry entry;
  entry.lsn = load_le<uint64_t>(bytes.data());
  ByteView payload = bytes.subspan(kWalRecordHeader, body - 4);
  PayloadCursor c(payload.subspan(1));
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
  return std::pair{std::move(entry), static_cast<size_t>(body + kWalRecordHeader)};
}

}  // namespace morvel::lsm
