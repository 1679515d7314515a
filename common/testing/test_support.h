// Helpers every test suite uses: a scratch directory and byte strings written as hex or text.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/bytes.h"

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

// Turns a process-wide switch back on when the scope ends, whatever the test's outcome, so a
// test that runs with it off leaves it as every other test expects: `SwitchOnAtExit r{set_x};`.
struct SwitchOnAtExit {
  void (*set)(bool);
  ~SwitchOnAtExit() { set(true); }
};

// Golden bytes written as hex ("01 ff" or "01ff"); malformed hex fails the calling test.
inline Bytes hex(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(from_hex(h, out)) << h;
  return out;
}

// The bytes of a text.
inline Bytes b(std::string_view s) { return to_bytes(s); }

}  // namespace morvel::testutil
