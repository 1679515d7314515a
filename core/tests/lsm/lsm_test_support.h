// Helpers shared by the LSM tests: a scratch directory and hex golden bytes.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/testing/test_support.h"

namespace morvel::lsm::testing {

using testutil::b;
using testutil::hex;
using testutil::TempDir;

// Replaces a file's content without forcing it to disk (damage tables write many files).
// Overwrites in place rather than truncating first, which some file systems turn into a flush.
inline void write_plain(const std::filesystem::path& p, ByteView bytes) {
  {
    std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) out.open(p, std::ios::binary | std::ios::out);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  if (std::filesystem::file_size(p) != bytes.size()) std::filesystem::resize_file(p, bytes.size());
}

}  // namespace morvel::lsm::testing
