// The bounded pre-scan: limits at and beyond their edges, damaged replies, and no allocation.
#include "sql/ast/msgpack_scan.h"

#include <cstdlib>
#include <new>

#include "gtest/gtest.h"
#include "sql/tests/ast/msgpack_builder.h"

namespace msgpack_scan_test_counter {
thread_local long g_allocations = 0;
}
using msgpack_scan_test_counter::g_allocations;

// Counting allocator: the pre-scan must not allocate at all.
void* operator new(size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow forms too (std::stable_sort's buffer uses them): left to the runtime, they would
// pair the runtime's allocation with the free() below.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  ++g_allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  ++g_allocations;
  return std::malloc(n ? n : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace morvel::sql::ast {
namespace msgpack_scan_test {

using test::mp;

std::string scan(const Bytes& b) {
  auto e = prescan_reply(b);
  return e ? std::string(msgpack_scan_message(*e)) : "ok";
}

Bytes nested_arrays(int depth, bool innermost_int) {
  Bytes b(depth, 0x91);
  if (innermost_int) {
    b.push_back(0x05);
  } else {
    b.back() = 0x90;
  }
  return b;
}

Bytes array32_of_nils(uint32_t n, uint32_t present) {
  Bytes b = {0xdd, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  b.insert(b.end(), present, 0xc0);
  return b;
}

TEST(MsgpackScan, limits_and_damaged_replies) {
  Bytes map16_full = {0xde, 0x80, 0x00};  // 32768 pairs: 65537 values with the map
  map16_full.insert(map16_full.end(), 65536, 0xc0);
  Bytes exact(1048576, 0xc0);
  exact[0] = 0xc6;  // bin32 holding the rest
  const uint32_t body = 1048576 - 5;
  exact[1] = uint8_t(body >> 24);
  exact[2] = uint8_t(body >> 16);
  exact[3] = uint8_t(body >> 8);
  exact[4] = uint8_t(body);
  Bytes too_large(1048577, 0xc0);

  struct Case {
    const char* name;
    Bytes reply;
    const char* expected;
  } cases[] = {
      {"empty array", {0x90}, "ok"},
      {"trailing byte", {0x90, 0x00}, "trailing bytes after MessagePack payload"},
      {"reserved marker", {0xc1}, "reserved MessagePack marker 0xc1"},
      {"c1 inside a str is data", {0xa1, 0xc1}, "ok"},
      {"c1 inside a bin is data", {0xc4, 0x01, 0xc1}, "ok"},
      {"str8 runs past the end", {0xd9, 0x05, 'a'}, "truncated MessagePack payload"},
      {"uint32 with three bytes", {0xce, 0, 0, 0}, "truncated MessagePack payload"},
      {"map missing its value", {0x81, 0x01}, "truncated MessagePack payload"},
      {"array16 header cut", {0xdc, 0x00}, "truncated MessagePack payload"},
      {"ext passes the scan", {0xd4, 0x01, 0x00}, "ok"},
      {"ext8 body", {0xc7, 0x02, 0x05, 0x01, 0x02}, "ok"},
      {"ext8 body cut", {0xc7, 0x02, 0x05, 0x01}, "truncated MessagePack payload"},
      {"127 nested arrays around an integer", nested_arrays(127, true), "ok"},
      {"128 nested arrays around an integer", nested_arrays(128, true),
       "MessagePack nesting exceeds 128 levels"},
      {"128 nested arrays, innermost empty", nested_arrays(128, false), "ok"},
      {"array32 of 65535 nils", array32_of_nils(65535, 65535), "ok"},
      {"array32 of 65536 nils", array32_of_nils(65536, 65536),
       "MessagePack collection limit of 65536 values exceeded"},
      {"array32 declaring 65537, nothing after", array32_of_nils(65537, 0),
       "MessagePack collection limit of 65536 values exceeded"},
      {"array32 declaring 65536, too few bytes", array32_of_nils(65536, 3),
       "truncated MessagePack payload"},
      {"map16 declaring 32769 pairs",
       {0xde, 0x80, 0x01},
       "MessagePack collection limit of 65536 values exceeded"},
      {"map16 of 32768 pairs counts 65537 values", map16_full,
       "MessagePack collection limit of 65536 values exceeded"},
      {"exactly 1048576 bytes", exact, "ok"},
      {"1048577 bytes", too_large, "MessagePack payload exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.reply), c.expected) << c.name;
}

TEST(MsgpackScan, nesting_is_reported_before_truncation_at_level_129) {
  Bytes b(128, 0x91);  // the 129th level is missing entirely
  EXPECT_EQ(scan(b), "MessagePack nesting exceeds 128 levels");
}

TEST(MsgpackScan, makes_no_allocation) {
  const Bytes reply = mp(
      R"([{kind: {variant: "Select", projection: [1, 2.5, "x", bin"y", ext]}, span: [1, 2]},
          {kind: {variant: "Commit"}, span: nil}])");
  const Bytes bad = {0x92, 0x90, 0xc1};
  const long before = g_allocations;
  EXPECT_FALSE(prescan_reply(reply).has_value());
  EXPECT_TRUE(prescan_reply(bad).has_value());
  EXPECT_EQ(g_allocations, before);
}

TEST(MsgpackScan, contract_error_carries_the_fixed_expected_text) {
  ParserError e = bounded_msgpack_error(MsgpackScanError::TrailingBytes);
  const auto* t = e.get_if<ParserError::UnexpectedToken>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->position.line, 0u);
  EXPECT_EQ(t->position.column, 0u);
  EXPECT_EQ(t->expected, "bounded MessagePack AST matching docs/ffi-ast-contract.md");
  EXPECT_EQ(t->expected.size(), 57u);
  EXPECT_EQ(t->found, "trailing bytes after MessagePack payload");
}

}  // namespace msgpack_scan_test
}  // namespace morvel::sql::ast
