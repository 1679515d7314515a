// The container step of opening a store kept as one container file: when the working
// directory has no log, it is rebuilt from the container (every table section written back
// as a table file, checkpoint metadata and an empty log), so that opening then goes on as for
// a plain data directory.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/core_error.h"
#include "core/lsm/lsm_options.h"
#include "core/storage/format/container_file.h"

namespace morvel::lsm {

// Rebuilds `work_dir` from `container` unless the working directory already has its log, or
// the container is missing or shorter than 128 bytes (a new store). Container and manifest
// errors end the open; what was written so far stays.
CoreResult<void> prepare_working_dir(const std::filesystem::path& work_dir,
                                     const std::filesystem::path& container,
                                     const LsmOptions& options);

// Writes "checkpoint.meta" with `last_sequence` and creates an empty log whose first record
// will carry last_sequence + 1.
CoreResult<void> init_working_dir(const std::filesystem::path& work_dir, const LsmOptions& options,
                                  uint64_t last_sequence);

// Checks section `id` of a parsed container against its bounds and checksum.
Result<void, FormatError> validate_section(const storage::ParsedContainer& container, ByteView file,
                                           uint32_t id);
// The section's decompressed bytes, after the same checks.
Result<Bytes, FormatError> read_section(const storage::ParsedContainer& container, ByteView file,
                                        uint32_t id);

}  // namespace morvel::lsm
