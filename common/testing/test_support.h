// Helpers every test suite uses: a scratch directory and byte strings written as hex or text.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "common/bytes.h"
#include "common/testing/temp_dir.h"

namespace morvel::testutil {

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
