// How much of the slow tests' work a run does: the sanitizer run (`make test-asan` sets
// MORVEL_TEST_SCALE, as for the Python tests), where every statement is several times slower,
// gives each the same cases with fewer random rounds or rows (never fewer than still show the
// fault a test is for); the release run does them all.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace morvel::testutil {

// The scale in (0, 1]: 1 when MORVEL_TEST_SCALE is unset; a value outside fails the calling test.
inline double test_scale() {
  const char* text = std::getenv("MORVEL_TEST_SCALE");
  if (text == nullptr) return 1;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(scale > 0 && scale <= 1)) {
    ADD_FAILURE() << "MORVEL_TEST_SCALE must be in (0, 1], not " << text;
    return 1;
  }
  return scale;
}

// `n` of a run at full size, times the scale, and at least `least`.
inline uint64_t scaled(uint64_t n, uint64_t least = 1) {
  return std::max<uint64_t>(least, static_cast<uint64_t>(std::llround(n * test_scale())));
}

}  // namespace morvel::testutil
