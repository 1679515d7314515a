// Helpers shared by the storage tests: hex golden bytes and random values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/testing/test_support.h"
#include "sql/values/sql_value.h"

namespace morvel::sql::test {

using testutil::hex;

// A random value of any variant, nested at most `depth` more levels; floats include NaN
// payloads, infinities and -0.0 (drawn as raw bit patterns).
class RandomValues {
 public:
  // All draws come from this one generator, so a seed fixes the whole sequence, and adding or
  // removing a draw anywhere changes every value after it.
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  uint64_t bits() { return rng_(); }
  // Gives 0 to n - 1; n must not be 0, since the remainder would be undefined.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }

  // One time in four picks from the table, because uniform random bits would hardly ever hit those
  // exact patterns. The factor in below(7) must match the table's length.
  float any_float() {
    const uint32_t specials[] = {0x80000000u, 0x7fc00001u, 0xffc12345u, 0x7f800000u,
                                 0xff800000u, 0x00000001u, 0u};
    uint32_t b = below(4) == 0 ? specials[below(7)] : static_cast<uint32_t>(bits());
    float f;
    // Copies the bits unchanged; a numeric conversion would turn the pattern into a different
    // float.
    std::memcpy(&f, &b, sizeof f);
    return f;
  }
  double any_double() {
    const uint64_t specials[] = {0x8000000000000000ull, 0x7ff8000000000001ull,
                                 0xfff0000000000000ull, 0x7ff0000000000000ull, 0};
    uint64_t b = below(4) == 0 ? specials[below(5)] : bits();
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
  }
  // Joins up to five pieces. Multi-byte characters are whole pieces, so the result is valid UTF-8.
  std::string text() {
    static const char* pieces[] = {"a", "b", "\xc3\xa9", "\xf0\x9f\x98\x80", "", " ", "\x01", "z"};
    std::string s;
    const size_t n = below(6);
    for (size_t i = 0; i < n; ++i) {
      const size_t p = below(8);
      if (p == 7) {
        // Pushed as a char because appending a C string stops at its first NUL and would add
        // nothing.
        s.push_back('\0');
      } else {
        s += pieces[p];
      }
    }
    return s;
  }
  Bytes blob() {
    Bytes b(below(6));
    for (auto& x : b) x = static_cast<uint8_t>(bits());
    return b;
  }

  // A row of fewer than `bound` values, each nested at most `depth` more levels.
  std::vector<SqlValue> row(size_t bound, int depth) {
    std::vector<SqlValue> values;
    // The count is drawn once, before the first value; bound must be at least 1.
    for (size_t n = below(bound); n > 0; --n) values.push_back(any(depth));
    return values;
  }
  // Overwrites `count` bytes at random places (none of an empty string).
  void overwrite(Bytes& bytes, size_t count) {
    // Stops on empty input, where below(0) would divide by zero. A place can be hit twice and a
    // new byte can equal the old one, so the contents may end up unchanged.
    for (; count > 0 && !bytes.empty(); --count) {
      bytes[below(bytes.size())] = static_cast<uint8_t>(bits());
    }
  }
  // One time in four cuts `bytes` to a random length, else overwrites 1 to `max_writes` bytes.
  void damage(Bytes& bytes, size_t max_writes) {
    if (below(4) == 0) {
      // The + 1 lets the new length be anything from 0 to the full size, so a cut may also remove
      // nothing.
      bytes.resize(below(bytes.size() + 1));
    } else {
      // A max_writes of 5 gives 1 to 5 writes; 0 and 1 both give one write.
      overwrite(bytes, max_writes > 1 ? below(max_writes) + 1 : 1);
    }
  }

  SqlValue any(int depth) {
    // Cases 0 to 14 hold no other values and 15 to 17 are containers. At depth 0 just the first 15
    // can be drawn, which ends the recursion, so a new leaf kind must go before the containers and
    // raise both counts.
    const size_t kinds = depth > 0 ? 18 : 15;
    switch (below(kinds)) {
      case 0:
        return SqlValue::null();
      case 1:
        return SqlValue::integer(static_cast<int32_t>(bits()));
      case 2:
        return SqlValue::big_int(static_cast<int64_t>(bits()));
      case 3:
        return SqlValue::float32(any_float());
      case 4:
        return SqlValue::float64(any_double());
      case 5:
        return SqlValue::text(text());
      case 6:
        return SqlValue::blob(blob());
      case 7:
        return SqlValue::boolean(bits() & 1);
      case 8:
        return SqlValue::timestamp(static_cast<int64_t>(bits()));
      case 9: {
        std::vector<float> v(below(5));
        for (auto& f : v) f = any_float();
        return SqlValue::vector(std::move(v));
      }
      case 10:
        // Uses the full integer range, so many dates and times lie outside what the calendar and
        // clock texts can show.
        return SqlValue::date(static_cast<int32_t>(bits()));
      case 11:
        return SqlValue::time(static_cast<int64_t>(bits()));
      case 12:
        return SqlValue::interval({static_cast<int32_t>(bits()), static_cast<int32_t>(bits()),
                                   static_cast<int64_t>(bits())});
      case 13: {
        const auto c = (static_cast<unsigned __int128>(bits()) << 64) | bits();
        // The scale takes any value from 0 to 255, well beyond the digits a coefficient can have.
        return SqlValue::decimal(static_cast<__int128>(c), static_cast<uint8_t>(bits()));
      }
      case 14:
        return SqlValue::json(JsonValue::from_canonical("{\"a\":[1,2.50,\"x\"]}"));
      case 15: {
        SqlValue::Array items;
        for (size_t i = below(4); i > 0; --i) items.push_back(any(depth - 1));
        return SqlValue::array(std::move(items));
      }
      case 16: {
        SqlValue::Map entries;
        // Keys may be null or repeated. Braces evaluate left to right, so the key is always drawn
        // before its value.
        for (size_t i = below(3); i > 0; --i) entries.push_back({any(depth - 1), any(depth - 1)});
        return SqlValue::map(std::move(entries));
      }
      default: {
        SqlValue::Struct fields;
        // Field names come from text(), so they may be empty, repeated or contain a NUL.
        for (size_t i = below(3); i > 0; --i) fields.push_back({text(), any(depth - 1)});
        return SqlValue::structure(std::move(fields));
      }
    }
  }

 private:
  // The standard fixes this engine's output, so a seed gives the same raw numbers on every
  // platform.
  std::mt19937_64 rng_;
};

}  // namespace morvel::sql::test
