// MessagePack primitives: smallest forms at every threshold.

#include "parser/pack_stream.h"

#include <gtest/gtest.h>

#include <functional>

#include "parser/tests/msgpack_text.h"

namespace morvel::parser::test {
namespace {

// Each call packs into a new stream, so the hex holds only what f wrote.
std::string packed(const std::function<void(PackStream&)>& f) {
  PackStream s;
  f(s);
  return toHex(s.bytes());
}

TEST(PackStream, integers_use_smallest_forms) {
  // The values stand on both sides of each change of form. Numbers from zero up take the unsigned
  // forms even through packInt, so 128 is cc80, and -33 is the first negative number that needs a
  // marker of its own.
  struct Case {
    int64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc80"},
      {255, "ccff"},
      {256, "cd0100"},
      {65535, "cdffff"},
      {65536, "ce00010000"},
      {4294967295ll, "ceffffffff"},
      {4294967296ll, "cf0000000100000000"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0df"},
      {-128, "d080"},
      {-129, "d1ff7f"},
      {-32768, "d18000"},
      {-32769, "d2ffff7fff"},
      {-2147483648ll, "d280000000"},
      {-2147483649ll, "d3ffffffff7fffffff"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(packed([&](PackStream& s) { packInt(s, c.value); }), c.hex) << c.value;
  // The largest 64-bit number does not fit the int64_t of the table, so it goes through packUInt.
  EXPECT_EQ(packed([](PackStream& s) { packUInt(s, 18446744073709551615ull); }),
            "cfffffffffffffffff");
  EXPECT_EQ(packed([](PackStream& s) { packUInt(s, 200); }), "ccc8");
}

TEST(PackStream, strings_arrays_maps_and_scalars) {
  // Ten hex digits are five bytes, the longest string header: a marker and a four-byte length.
  // Shorter headers are followed by payload, so the checks below cut further.
  auto strHead = [](size_t n) {
    return packed([&](PackStream& s) { packStr(s, std::string(n, 'x')); }).substr(0, 10);
  };
  EXPECT_EQ(strHead(31).substr(0, 2), "bf");
  EXPECT_EQ(strHead(32).substr(0, 4), "d920");
  EXPECT_EQ(strHead(255).substr(0, 4), "d9ff");
  EXPECT_EQ(strHead(256).substr(0, 6), "da0100");
  EXPECT_EQ(strHead(65536), "db00010000");
  EXPECT_EQ(packed([](PackStream& s) { packStr(s, ""); }), "a0");
  EXPECT_EQ(packed([](PackStream& s) { packArrayLen(s, 15); }), "9f");
  EXPECT_EQ(packed([](PackStream& s) { packArrayLen(s, 16); }), "dc0010");
  EXPECT_EQ(packed([](PackStream& s) { packArrayLen(s, 65536); }), "dd00010000");
  EXPECT_EQ(packed([](PackStream& s) { packMapLen(s, 0); }), "80");
  EXPECT_EQ(packed([](PackStream& s) { packMapLen(s, 16); }), "de0010");
  // 70000 is hex 11170, too large for the two-byte length, so four bytes are used.
  EXPECT_EQ(packed([](PackStream& s) { packMapLen(s, 70000); }), "df00011170");
  EXPECT_EQ(packed([](PackStream& s) { packFloat(s, 1.5); }), "cb3ff8000000000000");
  EXPECT_EQ(packed([](PackStream& s) {
              packNil(s);
              packBool(s, false);
              packBool(s, true);
            }),
            "c0c2c3");
  // A new stream holds no bytes, and the first write starts at the beginning.
  PackStream fresh;
  EXPECT_EQ(fresh.bytes().size(), 0u);
  packArrayLen(fresh, 0);
  EXPECT_EQ(toHex(fresh.bytes()), "90");
}

// A sink sees the same bytes as the in-memory buffer, and its failure reaches the caller.
TEST(PackStream, sink_receives_bytes_and_failures_propagate) {
  struct Collect : PackSink {
    std::string bytes;
    bool fail = false;
    void write(const uint8_t* d, size_t n) override {
      if (fail) throw std::runtime_error("sink full");
      bytes.append(reinterpret_cast<const char*>(d), n);
    }
  } sink;
  PackStream s(&sink);
  packStr(s, "abc");
  packInt(s, -200);
  // Read with no closing call, so the sink must have the bytes as soon as each pack call returns.
  // -200 in two bytes is ff38, and the total is 1 + 3 for the string and 3 for the number, the 7
  // that position reports.
  EXPECT_EQ(toHex(sink.bytes), "a3616263d1ff38");
  EXPECT_EQ(s.position(), 7u);
  // The sink starts to fail only after good writes, and the exception must come out of the very
  // call that writes.
  sink.fail = true;
  EXPECT_THROW(packNil(s), std::runtime_error);
}

}  // namespace
}  // namespace morvel::parser::test
