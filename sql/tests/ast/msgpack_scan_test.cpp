// The bounded pre-scan: limits at and beyond their edges, damaged replies, and no allocation.
#include "sql/ast/msgpack_scan.h"

#include <cstdlib>
#include <initializer_list>
#include <new>

#include "gtest/gtest.h"
#include "sql/tests/ast/msgpack_builder.h"

namespace msgpack_scan_test_counter {
thread_local long g_allocations = 0;
}
using msgpack_scan_test_counter::g_allocations;

// Counting allocator: the pre-scan must not allocate at all. Every form below pairs malloc
// with free, which the compiler cannot see through the replaced operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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

const std::string kNesting =
    "MessagePack nesting exceeds " + std::to_string(kMaxNesting) + " levels";

std::string scan(const Bytes& b) {
  auto e = prescan_reply(b);
  return e ? std::string(msgpack_scan_message(*e)) : "ok";
}

Bytes nested_arrays(uint32_t depth, bool innermost_int) {
  Bytes b(depth, 0x91);
  if (innermost_int) {
    b.push_back(0x05);
  } else {
    b.back() = 0x90;
  }
  return b;
}

Bytes be32(uint8_t marker, uint32_t n) {
  return {marker, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

// A statement list of `statements` entries, each an array32 of `nils` nils (only `present` of
// them written in the last statement).
Bytes list_of_nil_arrays(uint32_t statements, uint32_t nils, uint32_t present) {
  Bytes b = be32(0xdd, statements);
  for (uint32_t i = 0; i < statements; ++i) {
    Bytes head = be32(0xdd, nils);
    b.insert(b.end(), head.begin(), head.end());
    b.insert(b.end(), i + 1 == statements ? present : nils, 0xc0);
  }
  return b;
}

Bytes array32_of_nils(uint32_t n) {
  Bytes b = be32(0xdd, n);
  b.insert(b.end(), n, 0xc0);
  return b;
}

// A bin32 value of exactly `bytes` bytes, header included.
Bytes bin_of_size(uint32_t bytes) {
  Bytes b = be32(0xc6, bytes - 5);
  b.resize(bytes, 0x00);
  return b;
}

Bytes list_of(std::initializer_list<Bytes> statements) {
  Bytes b = {uint8_t(0x90 + statements.size())};
  for (const Bytes& s : statements) b.insert(b.end(), s.begin(), s.end());
  return b;
}

TEST(MsgpackScan, limits_and_damaged_replies) {
  Bytes map32_full = be32(0xdf, 131072);  // 131072 pairs: 262145 values with the map
  map32_full.insert(map32_full.end(), 262144, 0xc0);

  struct Case {
    const char* name;
    Bytes reply;
    std::string expected;
  } cases[] = {
      {"empty array", {0x90}, "ok"},
      {"trailing byte", {0x90, 0x00}, "trailing bytes after MessagePack payload"},
      {"reserved marker", {0xc1}, "reserved MessagePack marker 0xc1"},
      {"reserved marker as a statement", {0x91, 0xc1}, "reserved MessagePack marker 0xc1"},
      {"c1 inside a str is data", {0xa1, 0xc1}, "ok"},
      {"c1 inside a bin is data", {0xc4, 0x01, 0xc1}, "ok"},
      {"str8 runs past the end", {0xd9, 0x05, 'a'}, "truncated MessagePack payload"},
      {"uint32 with three bytes", {0xce, 0, 0, 0}, "truncated MessagePack payload"},
      {"map missing its value", {0x81, 0x01}, "truncated MessagePack payload"},
      {"array16 header cut", {0xdc, 0x00}, "truncated MessagePack payload"},
      {"statement list missing a statement", {0x92, 0x90}, "truncated MessagePack payload"},
      {"ext passes the scan", {0xd4, 0x01, 0x00}, "ok"},
      {"ext8 body", {0xc7, 0x02, 0x05, 0x01, 0x02}, "ok"},
      {"ext8 body cut", {0xc7, 0x02, 0x05, 0x01}, "truncated MessagePack payload"},
      {"the deepest nested arrays around an integer", nested_arrays(kMaxNesting - 1, true), "ok"},
      {"one level more", nested_arrays(kMaxNesting, true), kNesting},
      {"one level more, innermost empty", nested_arrays(kMaxNesting, false), "ok"},
      {"a statement of 262143 nils and its array", list_of_nil_arrays(1, 262143, 262143), "ok"},
      {"a statement of 262144 nils and its array", list_of_nil_arrays(1, 262144, 262144),
       "MessagePack collection limit of 262144 values exceeded"},
      {"three statements of 200000 nils each", list_of_nil_arrays(3, 200000, 200000), "ok"},
      {"a list of 262144 nil statements", array32_of_nils(262144), "ok"},
      {"array32 declaring 262145, nothing after", list_of_nil_arrays(1, 262145, 0),
       "MessagePack collection limit of 262144 values exceeded"},
      {"statement list declaring 262145", be32(0xdd, 262145),
       "MessagePack collection limit of 262144 values exceeded"},
      {"array32 declaring 262144, too few bytes", list_of_nil_arrays(1, 262144, 3),
       "truncated MessagePack payload"},
      {"map32 declaring 131073 pairs", list_of({be32(0xdf, 131073)}),
       "MessagePack collection limit of 262144 values exceeded"},
      {"map32 of 131072 pairs counts 262145 values", list_of({map32_full}),
       "MessagePack collection limit of 262144 values exceeded"},
      {"a lone value of exactly 1048576 bytes", bin_of_size(1048576), "ok"},
      {"a lone value of 1048577 bytes", bin_of_size(1048577),
       "MessagePack payload exceeds 1048576 bytes"},
      {"two statements of 1048576 bytes each",
       list_of({bin_of_size(1048576), bin_of_size(1048576)}), "ok"},
      {"a statement of 1048577 bytes", list_of({{0x90}, bin_of_size(1048577)}),
       "MessagePack payload exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.reply), c.expected) << c.name;
}

TEST(MsgpackScan, nesting_is_reported_before_truncation_past_the_deepest_level) {
  Bytes b(kMaxNesting, 0x91);  // the level after the deepest is missing entirely
  EXPECT_EQ(scan(b), kNesting);
}

// Spans written as the parser writes them are passed over whole; at every edge of the limits
// they give what the same span with its entries in another order gives.
TEST(MsgpackScan, spans_in_the_parser_shape_meet_the_limits_like_any_value) {
  const Bytes canonical = mp("{start: {line: 1, column: 200}, end: {line: 3, column: u16:300}}");
  const Bytes reordered = mp("{end: {line: 3, column: u16:300}, start: {column: 200, line: 1}}");
  ASSERT_EQ(canonical.size(), reordered.size());
  auto with = [](Bytes head, const Bytes& span, size_t tail_nils) {
    head.insert(head.end(), span.begin(), span.end());
    head.insert(head.end(), tail_nils, 0xc0);
    return head;
  };
  // Nesting: the span's positions sit two levels below the span.
  for (uint32_t depth = kMaxNesting - 6; depth <= kMaxNesting; ++depth) {
    const Bytes around(depth, 0x91);
    EXPECT_EQ(scan(with(around, canonical, 0)), scan(with(around, reordered, 0))) << depth;
  }
  EXPECT_EQ(scan(with(Bytes(kMaxNesting - 3, 0x91), canonical, 0)), "ok");
  EXPECT_EQ(scan(with(Bytes(kMaxNesting - 2, 0x91), canonical, 0)), kNesting);
  // Values: a statement of nils and one span (13 values), around the collection limit.
  for (uint32_t nils : {262129u, 262130u, 262131u}) {
    Bytes head = be32(0xdd, 1);
    const Bytes array = be32(0xdd, nils + 1);
    head.insert(head.end(), array.begin(), array.end());
    head.insert(head.end(), nils, 0xc0);
    EXPECT_EQ(scan(with(head, canonical, 0)), scan(with(head, reordered, 0))) << nils;
  }
  // Truncation at every byte of a span at the end of the reply.
  for (size_t cut = 0; cut < canonical.size(); ++cut) {
    Bytes b = {0x91};
    b.insert(b.end(), canonical.begin(), canonical.begin() + static_cast<long>(cut));
    EXPECT_EQ(scan(b), "truncated MessagePack payload") << cut;
  }
  // A span followed by more values of its parent.
  EXPECT_EQ(scan(with({0x93}, canonical, 2)), "ok");
  EXPECT_EQ(scan(with({0x93}, canonical, 3)), "trailing bytes after MessagePack payload");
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
