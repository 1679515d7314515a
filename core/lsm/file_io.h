// Small file helpers of the LSM files: reads that tell end of file apart from failure, and a
// durable rename. Errors are IoError; callers lift them into CoreError::Io.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/files.h"

namespace morvel::lsm {

// Reads up to `out.size()` bytes at `offset`; returns how many were read (fewer only at end
// of file).
IoResult<size_t> read_up_to_at(int fd, uint64_t offset, std::span<uint8_t> out);

// rename(2) of `from` onto `to`, then a sync of the directory of `to`.
IoResult<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace morvel::lsm

namespace morvel::lsm {
// pwrite(2) of all of `data` at `offset`, retrying short writes and EINTR.
IoResult<void> write_all_at(int fd, uint64_t offset, ByteView data);
// Reads exactly `out.size()` bytes at `offset`; a short read is an IoError
// ("failed to fill whole buffer").
IoResult<void> read_exact(int fd, uint64_t offset, std::span<uint8_t> out);
}  // namespace morvel::lsm
