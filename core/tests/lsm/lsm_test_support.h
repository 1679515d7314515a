// Helpers shared by the LSM tests: a scratch directory and hex golden bytes.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/random.h"

namespace morvel::lsm::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("morvel-lsm-" + std::to_string(random_u64()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path operator/(std::string_view name) const { return path / name; }
};

inline Bytes hex(std::string_view h) {
  Bytes out;
  from_hex(h, out);
  return out;
}

inline Bytes b(std::string_view s) { return to_bytes(s); }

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
