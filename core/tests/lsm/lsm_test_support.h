// Helpers shared by the LSM tests: a scratch directory and hex golden bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/random.h"

namespace morvel::lsm::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("morvel-lsm-" + std::to_string(random_u64()));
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

}  // namespace morvel::lsm::testing
