// PackBlock: runs written straight into the stream produce exactly the bytes of the primitives,
// in memory and through a sink, across buffer growth and the long forms that leave the block.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "parser/pack_stream.h"
#include "parser/tests/msgpack_text.h"

namespace morvel::parser::test {
namespace {

struct Collect : PackSink {
  std::string bytes;
  bool fail = false;
  void write(const uint8_t* d, size_t n) override {
    if (fail) throw std::runtime_error("sink full");
    bytes.append(reinterpret_cast<const char*>(d), n);
  }
};

// One record of every kind the block writes, short and long forms alike.
void blockRecord(PackBlock& b, int i) {
  b.ensure();
  b.mapLen(i % 2 ? 3 : 16);
  b.raw(
      "\xa4"
      "kind");
  b.str(std::string(static_cast<size_t>(i % 40), 'a' + i % 26));
  b.str(std::string(i % 3 == 0 ? 300 : 7, 'z'));
  b.integer(i % 5 == 0 ? -200 : i);
  b.uint(i % 7 == 0 ? 70000 : 3);
  b.arrayLen(static_cast<uint64_t>(i));
  b.nil();
  b.boolean(i % 2 == 0);
}

void primitiveRecord(PackStream& s, int i) {
  packMapLen(s, i % 2 ? 3 : 16);
  packStr(s, "kind");
  packStr(s, std::string(static_cast<size_t>(i % 40), 'a' + i % 26));
  packStr(s, std::string(i % 3 == 0 ? 300 : 7, 'z'));
  packInt(s, i % 5 == 0 ? -200 : i);
  packUInt(s, i % 7 == 0 ? 70000 : 3);
  packArrayLen(s, static_cast<uint64_t>(i));
  packNil(s);
  packBool(s, i % 2 == 0);
}

TEST(PackBlock, same_bytes_as_primitives_in_memory_and_through_a_sink) {
  PackStream expected;
  for (int i = 0; i < 200; ++i) primitiveRecord(expected, i);

  PackStream direct;
  {
    PackBlock b(direct);
    for (int i = 0; i < 200; ++i) blockRecord(b, i);
    b.close();
  }
  EXPECT_EQ(toHex(direct.bytes()), toHex(expected.bytes()));
  EXPECT_EQ(direct.position(), expected.position());

  Collect sink;
  PackStream staged(&sink);
  {
    PackBlock b(staged);
    for (int i = 0; i < 200; ++i) blockRecord(b, i);
    b.close();
  }
  EXPECT_EQ(toHex(sink.bytes), toHex(expected.bytes()));
  EXPECT_EQ(staged.position(), expected.position());
}

TEST(PackBlock, sink_failure_reaches_the_writer) {
  Collect sink;
  sink.fail = true;
  PackStream s(&sink);
  PackBlock b(s);
  b.str("abc");
  EXPECT_THROW(b.close(), std::runtime_error);
}

}  // namespace
}  // namespace morvel::parser::test
