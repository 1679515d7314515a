// A scratch directory for tests and benchmarks, without GoogleTest (benchmarks include it alone).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvel::testutil {

// A fresh directory under the system temporary directory, removed with everything in it when
// the object goes. `tag` only makes leftovers of a crashed run easy to tell apart.
struct TempDir {
  std::filesystem::path path;

  explicit TempDir(std::string_view tag = "test") {
    // mkdtemp creates the directory itself, so two suites running at once never share one.
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("morvel-" + std::string(tag) + "-XXXXXX"))
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path operator/(std::string_view name) const { return path / name; }
};

}  // namespace morvel::testutil
