/*
 * Encodes and decodes a fixed 24-byte checkpoint record and replaces its file by way of a
 * temporary. encode and parse must agree on every offset, since parse reads the fields by
 * position. A record that fails parse comes back as no value rather than an error, so callers of
 * read get an error only from opening or reading the file.
 */
#include "core/lsm/checkpoint_meta.h"

#include <fcntl.h>

#include <system_error>

#include "common/clock.h"
#include "common/crc32.h"
#include "common/endian.h"
#include "common/files.h"

namespace morvel::lsm {

Bytes CheckpointMeta::encode() const {
  Bytes out;
  out.reserve(kCheckpointMetaSize);
  append_le<uint32_t>(out, version);
  append_le<uint64_t>(out, last_sequence);
  append_le<uint64_t>(out, written_at_ms);
  // The argument is computed before the append, so the CRC covers the 4 + 8 + 8 = 20 bytes already
  // in `out` and not itself.
  append_le<uint32_t>(out, crc32(out));
  return out;
}

std::optional<CheckpointMeta> CheckpointMeta::parse(ByteView b) {
  if (b.size() < kCheckpointMetaSize) return std::nullopt;
  CheckpointMeta m;
  m.version = load_le<uint32_t>(b.data());
  m.last_sequence = load_le<uint64_t>(b.data() + 4);
  m.written_at_ms = load_le<uint64_t>(b.data() + 12);
  m.crc = load_le<uint32_t>(b.data() + 20);
  if (m.version != 1) return std::nullopt;
  if (crc32(b.first(20)) != m.crc) return std::nullopt;
  return m;
}

CoreResult<std::optional<CheckpointMeta>> CheckpointMeta::read(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return std::optional<CheckpointMeta>{};
  FileHandle f = MORVEL_TRY(FileHandle::open(path, O_RDONLY));
  uint8_t buf[kCheckpointMetaSize];
  size_t n = MORVEL_TRY(read_up_to_at(f.fd(), 0, buf));
  return parse(ByteView(buf, n));
}

uint64_t checkpoint_now_ms() {
  int64_t ms = wall_now_millis();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

CoreResult<void> write_checkpoint_meta(const std::filesystem::path& path,
                                       const CheckpointMeta& meta) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  Bytes bytes = meta.encode();
  {
    FileHandle f = MORVEL_TRY(FileHandle::open(tmp, O_WRONLY | O_CREAT | O_TRUNC));
    MORVEL_TRY_VOID(write_all(f.fd(), bytes));
    // Synced before the rename: otherwise a crash could leave `path` naming a file whose bytes
    // never reached the disk.
    MORVEL_TRY_VOID(f.sync());
  }
  MORVEL_TRY_VOID(rename_durably(tmp, path));
  return {};
}

}  // namespace morvel::lsm
