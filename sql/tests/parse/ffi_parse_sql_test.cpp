// The parser call against stand-in libraries: the version check, error mapping, empty and
// damaged replies, the one-time start under concurrent first callers, and that every buffer the
// library hands out is released exactly once on every path.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sql/ast/ast_text.h"
#include "sql/parse/parser_ffi.h"

namespace morvel::sql {
namespace ffi_parse_sql_test {

// What the stand-in library answers; one test at a time sets it.
struct Script {
  // The default equals the version the parser call expects, so a test that leaves it alone gets
  // past the version check.
  const char* version = "0.25.0";
  bool is_error = false;
  bool error_null = false;
  bool error_names_data = false;  // an error record that also carries a data buffer
  std::string error;
  bool data_null = false;
  std::optional<int32_t> data_len;  // none: the length of `data`
  // Decodes as an empty statement list, so an untouched script gives a successful parse with no
  // statements.
  Bytes data = {0x90};
};

struct Library {
  std::mutex mutex;
  Script script;
  std::string last_input;
  std::set<void*> live;
  int frees = 0;
  int double_frees = 0;
  std::atomic<int> inits{0};
  std::atomic<bool> started{false};
  std::atomic<int> early_calls{0};  // version asked before the start finished
};
Library* g_lib = nullptr;

// Records the buffer in `live`, where TearDown looks for leftovers. It takes no lock because
// fake_parse already holds the mutex, which one thread must not lock twice. At least 1 byte is
// requested, since malloc(0) may return null.
void* hand_out(const void* bytes, size_t n) {
  void* p = std::malloc(std::max<size_t>(n, 1));
  if (n) std::memcpy(p, bytes, n);
  g_lib->live.insert(p);
  return p;
}

void fake_init() {
  ++g_lib->inits;
  // Long enough for the other first callers to arrive while the start runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g_lib->started = true;
}
const char* fake_version() {
  if (!g_lib->started) ++g_lib->early_calls;
  return g_lib->script.version;
}
ParserResult fake_parse(const char* input, int32_t length) {
  std::lock_guard lock(g_lib->mutex);
  const Script& s = g_lib->script;
  g_lib->last_input.assign(input, static_cast<size_t>(length));
  ParserResult r;
  // The branches below fill in only some fields; the others must read as null or zero.
  std::memset(&r, 0, sizeof r);
  if (s.is_error) {
    r.is_error = 1;
    if (!s.error_null) {
      // The length leaves out the terminating zero, so an empty error text is a 1-byte buffer with
      // length 0 that still has to be released.
      r.error_msg = static_cast<char*>(hand_out(s.error.c_str(), s.error.size() + 1));
      r.error_len = static_cast<int32_t>(s.error.size());
    }
    if (s.error_names_data) {
      r.data = static_cast<uint8_t*>(hand_out("x", 1));
      r.data_len = 1;
    }
    return r;
  }
  if (!s.data_null) r.data = static_cast<uint8_t*>(hand_out(s.data.data(), s.data.size()));
  // A scripted length is reported even when it disagrees with the buffer, so -5 can accompany one
  // real byte.
  r.data_len = s.data_len ? *s.data_len : static_cast<int32_t>(s.data.size());
  return r;
}
void fake_free(void* p) {
  if (p == nullptr) return;
  std::lock_guard lock(g_lib->mutex);
  // erase gives 1 only for a buffer still outstanding. Any other pointer is counted and kept away
  // from std::free, so a repeated release fails the test in TearDown instead of damaging the heap.
  if (g_lib->live.erase(p) == 1) {
    std::free(p);
    ++g_lib->frees;
  } else {
    ++g_lib->double_frees;
  }
}

// gtest builds a new fixture for each test, so each has its own once_flag and the start runs
// afresh. lib_ holds the address of started_, which lives as long as the fixture.
class FfiParseSql : public ::testing::Test {
 protected:
  void SetUp() override { g_lib = &state_; }
  void TearDown() override {
    EXPECT_TRUE(state_.live.empty()) << "a buffer was not released";
    EXPECT_EQ(state_.double_frees, 0);
    g_lib = nullptr;
  }
  Result<std::vector<ast::Statement>, ParserError> parse(std::string_view text) {
    return ffi_parse_sql(lib_, text);
  }
  // The UnexpectedToken of a failed parse (fails the test for any other outcome).
  ParserError::UnexpectedToken unexpected_token(std::string_view text) {
    auto r = parse(text);
    EXPECT_FALSE(r) << text;
    if (r) return {};
    const auto* e = r.error().get_if<ParserError::UnexpectedToken>();
    EXPECT_NE(e, nullptr) << text;
    // EXPECT_NE does not stop the test, so a wrong kind of error falls back to an empty token
    // rather than a null dereference.
    return e ? *e : ParserError::UnexpectedToken{};
  }

  Library state_;
  std::once_flag started_;
  ParserLibrary lib_{&fake_init, &fake_version, &fake_parse, &fake_free, &started_};
};

// A mismatch is refused before any text reaches fake_parse. Neither a shorter version nor a
// trailing space passes, a null version reads as empty text, and the byte ff, which is not valid
// UTF-8, is reported as the replacement character.
TEST_F(FfiParseSql, version_is_compared_exactly) {
  struct Case {
    const char* version;
    const char* found;
  } cases[] = {
      {"0.25.0 ", "linked morvel parser contract 0.25.0 "},
      {"0.25", "linked morvel parser contract 0.25"},
      {nullptr, "linked morvel parser contract "},
      {"0.25.\xff", "linked morvel parser contract 0.25.\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    state_.script.version = c.version;
    const auto e = unexpected_token("SELECT 1");
    EXPECT_EQ(e.expected, "linked morvel parser contract 0.25.0");
    EXPECT_EQ(e.found, c.found);
    EXPECT_EQ(e.position.line, 0u);
    EXPECT_TRUE(state_.last_input.empty()) << "the library was called";
  }
}

// A position is taken only if both numbers and the colon after the column are there; otherwise
// line and column are both 0, and `found` keeps the whole text either way. A leading plus sign is
// accepted. The largest 64-bit value passes, and one more overflows and gives 0, 0.
TEST_F(FfiParseSql, error_texts_map_to_parser_errors) {
  struct Case {
    const char* text;
    uint64_t line, column;
  } cases[] = {
      {"Parse error at line 2, col 7: expected FROM", 2, 7},
      {"Parse error at line +3, col 14: x", 3, 14},
      {"Parse error at line x, col 7: expected FROM", 0, 0},
      {"Parse error at line 2, col 7", 0, 0},
      {"Parse error at line 2, col : y", 0, 0},
      {"Parse error at line 18446744073709551616, col 1: y", 0, 0},
      {"Parse error at line 18446744073709551615, col 1: y", UINT64_MAX, 1},
      {"Parse error at line ", 0, 0},
      {"something else", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    state_.script.is_error = true;
    state_.script.error = c.text;
    const auto e = unexpected_token("SELECT 1");
    EXPECT_EQ(e.position.line, c.line) << c.text;
    EXPECT_EQ(e.position.column, c.column) << c.text;
    EXPECT_EQ(e.expected, "valid SQL");
    EXPECT_EQ(e.found, c.text);
  }
}

// The prefix is cut off and the rest becomes the detail, which may be empty.
TEST_F(FfiParseSql, defect_prefix_gives_an_internal_defect) {
  const std::string prefix = "internal parser defect (this is a parser bug, not invalid SQL): ";
  for (const std::string& rest : {std::string(), std::string("stack exhausted")}) {
    state_.script.is_error = true;
    state_.script.error = prefix + rest;
    auto r = parse("SELECT 1");
    ASSERT_FALSE(r);
    const auto* d = r.error().get_if<ParserError::InternalDefect>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->detail, rest);
  }
}

TEST_F(FfiParseSql, error_records_release_every_buffer_they_name) {
  state_.script.is_error = true;
  state_.script.error_null = true;
  // This record hands out no buffer, so it adds nothing to the count of frees checked at the end.
  auto e = unexpected_token("SELECT 1");
  EXPECT_EQ(e.found, "");
  EXPECT_EQ(e.position.line, 0u);
  state_.script.error_null = false;
  state_.script.error = "Parse error at line 1, col 1: x";
  state_.script.error_names_data = true;
  e = unexpected_token("SELECT 1");
  EXPECT_EQ(e.position.column, 1u);
  EXPECT_EQ(state_.frees, 2);  // both buffers of the second record
}

// A null pointer or a length of zero or below counts as an empty payload, while an empty array or
// empty bin is a valid reply without statements. A bin is read as a sequence of its bytes, so the
// single byte 05 is refused as an integer where a Statement belongs.
TEST_F(FfiParseSql, empty_and_damaged_replies) {
  const std::string empty_payload =
      "empty payload from morvel parser (leaked exception at FFI boundary; see issue #40)";
  struct Case {
    const char* name;
    bool data_null;
    std::optional<int32_t> data_len;
    Bytes data;
    const char* found;  // nullptr: success with no statements
  } cases[] = {
      {"null data", true, 0, {}, empty_payload.c_str()},
      {"zero length", false, 0, {0x90}, empty_payload.c_str()},
      {"negative length", false, -5, {0x90}, empty_payload.c_str()},
      {"empty array", false, {}, {0x90}, nullptr},
      {"empty bin", false, {}, {0xc4, 0x00}, nullptr},
      {"bin of one byte",
       false,
       {},
       {0xc4, 0x01, 0x05},
       "invalid type: integer `5`, expected struct Statement"},
      {"empty map", false, {}, {0x80}, "invalid type: map, expected a sequence"},
      {"trailing byte", false, {}, {0x90, 0x90}, "trailing bytes after MessagePack payload"},
  };
  for (const Case& c : cases) {
    state_.script.data_null = c.data_null;
    state_.script.data = c.data;
    state_.script.data_len = c.data_len;
    auto r = parse("SELECT 1");
    if (c.found == nullptr) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_TRUE(r->empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    const auto* e = r.error().get_if<ParserError::UnexpectedToken>();
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->found, c.found) << c.name;
    // One side is a std::string, so this compares contents, not pointers, and picks out the three
    // empty-payload cases.
    EXPECT_EQ(e->expected, c.found == empty_payload
                               ? "MessagePack AST matching docs/ffi-ast-contract.md"
                               : "bounded MessagePack AST matching docs/ffi-ast-contract.md")
        << c.name;
  }
  EXPECT_TRUE(state_.live.empty());
}

TEST_F(FfiParseSql, the_library_gets_the_folded_text_and_the_markers_must_all_be_used) {
  // Folding lower-cases the keywords and the names A and B but leaves both quoted parts alone. The
  // one JOIN gives one marker.
  auto r = parse("SELECT * FROM A NATURAL JOIN B WHERE 'ABC' = \"X\"");
  EXPECT_EQ(state_.last_input, "select * from a natural join b where 'ABC' = \"X\"");
  // The stand-in's empty statement list has no join for the marker.
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<ParserError::UnexpectedToken>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->expected, "1 NATURAL join markers, one per join");
  EXPECT_EQ(e->found, "0 joins in the AST");
}

// The latch releases the threads together so that they meet during the 5 ms start. 8 threads with
// 50 rounds of two parses make 800 replies of one buffer each, hence 800 frees.
TEST_F(FfiParseSql, one_start_under_concurrent_first_callers_and_each_buffer_freed_once) {
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 0; i < 50; ++i) {
        // A round counts only if both parses succeed, so 400 rounds mean that no parse failed.
        if (parse("SELECT 1") && parse("select 2")) ++ok;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(state_.inits, 1);
  EXPECT_EQ(state_.early_calls, 0);
  EXPECT_EQ(ok, kThreads * 50);
  EXPECT_EQ(state_.frees, kThreads * 100);
}

}  // namespace ffi_parse_sql_test
}  // namespace morvel::sql
