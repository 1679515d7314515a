// The C interface: record layout, version, input checks, golden replies and error records.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "parser/morvel_sql_parser.h"
#include "parser/tests/msgpack_text.h"
#include "parser/tests/tree_text.h"

namespace morvel::parser::test {
namespace {

// Builds the hex of a short MessagePack string: one marker byte of 0xa0 plus the length, then the
// text. "kind" has four bytes, so its marker is a4. This form holds for at most 31 bytes.
std::string str(std::string_view s) {
  std::string out = toHex(std::string(1, static_cast<char>(0xa0 + s.size())));
  return out + toHex(s);
}
// Line and column are each written as a single-byte integer, so the helper serves values up to 127
// only.
std::string location(int line, int col) {
  return "82" + str("line") + toHex(std::string(1, char(line))) + str("column") +
         toHex(std::string(1, char(col)));
}
std::string span(int l1, int c1, int l2, int c2) {
  return "82" + str("start") + location(l1, c1) + str("end") + location(l2, c2);
}

std::string replyHex(std::string_view sql) {
  ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
  EXPECT_EQ(r.is_error, 0) << (r.error_msg ? r.error_msg : "");
  // A null reply becomes an empty string, so a failed parse shows up as a mismatch instead of a
  // read through null. The bytes are copied to hex before the buffer is freed.
  std::string hex =
      r.data ? toHex(std::string_view(reinterpret_cast<char*>(r.data), r.data_len)) : "";
  morvel_free_buffer(r.data);
  return hex;
}

// Every byte of an error record but the two buffers' contents is fixed.
void expectErrorRecord(const ParserResult& r, std::string_view message) {
  EXPECT_EQ(r.is_error, 1);
  EXPECT_EQ(r.data, nullptr);
  EXPECT_EQ(r.data_len, 0);
  // Fatal, unlike the checks around it, because the next lines read through the pointer.
  ASSERT_NE(r.error_msg, nullptr);
  EXPECT_EQ(std::string(r.error_msg, r.error_len), message);
  // The text ends in a NUL that error_len does not count.
  EXPECT_EQ(r.error_msg[r.error_len], '\0');
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&r);
  // These indexes are the gaps between fields: 1 to 7 before data at 8, 20 to 23 before error_msg
  // at 24, and 36 to 39 up to the record's end at 40.
  for (size_t i : {1, 2, 3, 4, 5, 6, 7, 20, 21, 22, 23, 36, 37, 38, 39})
    EXPECT_EQ(bytes[i], 0) << i;
}

// Code that reads the record by offset depends on these numbers. The last field starts at 32, and
// the size is rounded up to 40 by the 8-byte alignment.
TEST(CApi, parser_result_layout_is_40_bytes_with_fixed_offsets) {
  EXPECT_EQ(sizeof(ParserResult), 40u);
  EXPECT_EQ(alignof(ParserResult), 8u);
  EXPECT_EQ(offsetof(ParserResult, is_error), 0u);
  EXPECT_EQ(offsetof(ParserResult, data), 8u);
  EXPECT_EQ(offsetof(ParserResult, data_len), 16u);
  EXPECT_EQ(offsetof(ParserResult, error_msg), 24u);
  EXPECT_EQ(offsetof(ParserResult, error_len), 32u);
}

TEST(CApi, version_is_static_text) {
  // Called twice to show that repeated initialisation is accepted.
  morvel_parser_init();
  morvel_parser_init();
  EXPECT_STREQ(morvel_parser_version(), "0.25.0");
  // Compares the pointers, not the text: each call must return the same storage.
  EXPECT_EQ(morvel_parser_version(), morvel_parser_version());
}

// Several cases break more than one rule, and the expected message shows which check wins. Null
// with -1 reports the length, and null with 1048577 reports the size, so the pointer is looked at
// last of the three. The NUL cases pass a length of 9 so that the zero byte lies inside the input.
TEST(CApi, input_checks_in_order) {
  // One byte over the limit.
  static std::string big(1048577, ' ');
  struct Case {
    const char* input;
    int32_t length;
    const char* message;
  } cases[] = {
      {nullptr, -1, "SQL input length must not be negative"},
      {"x", -5, "SQL input length must not be negative"},
      {nullptr, 1048577, "SQL input exceeds 1048576-byte limit"},
      {big.data(), 1048577, "SQL input exceeds 1048576-byte limit"},
      {nullptr, 0, "SQL input pointer must not be null"},
      {nullptr, 5, "SQL input pointer must not be null"},
      {"SELECT 1\0", 9, "SQL input contains an interior NUL byte"},
      {"\0SELECT 1", 9, "SQL input contains an interior NUL byte"},
  };
  for (const Case& c : cases) {
    ParserResult r = morvel_parse_sql(c.input, c.length);
    expectErrorRecord(r, c.message);
    morvel_free_buffer(r.error_msg);
  }
}

TEST(CApi, empty_and_exact_limit_inputs_succeed) {
  // An empty text with a valid pointer succeeds, whereas null with length 0 is refused. The single
  // byte 0x90 is an empty array, meaning no statements.
  ParserResult r = morvel_parse_sql("", 0);
  ASSERT_EQ(r.is_error, 0);
  ASSERT_EQ(r.data_len, 1);
  EXPECT_EQ(r.data[0], 0x90);
  EXPECT_EQ(r.error_msg, nullptr);
  EXPECT_EQ(r.error_len, 0);
  morvel_free_buffer(r.data);

  // Length 8 ends just before the NUL, so the zero byte is not part of the input.
  EXPECT_EQ(replyHex(std::string_view("SELECT 1\0", 8)), replyHex("SELECT 1"));
  std::string text = "SELECT 1;";
  // Pads with spaces to exactly 1048576 bytes, the largest size accepted.
  text.resize(1048576, ' ');
  EXPECT_EQ(replyText(text).substr(0, 20), "[{kind: {variant: \"S");
  // Semicolons and comments alone produce no statements.
  EXPECT_EQ(replyText("  ;; -- only comments\n /* and */ ;"), "[]");
}

TEST(CApi, select_one_byte_for_byte) {
  // The literal 1 stands at column 8, and its span both starts and ends there because the end
  // column is inclusive. The literal and the projection item around it have the same span.
  std::string item = "84" + str("variant") + str("Expr") + str("expr") + "82" + str("kind") + "82" +
                     str("variant") + str("Literal") + str("literal") + "82" + str("variant") +
                     str("Number") + str("value") + str("1") + str("span") + span(1, 8, 1, 8) +
                     str("alias") + "c0" + str("span") + span(1, 8, 1, 8);
  // 8f opens a map of 15 entries, so adding or dropping a field changes this marker as well as the
  // body. Absent clauses are still written, as c0 (nil), 90 (empty array) or c2 (false).
  std::string select = "8f" + str("variant") + str("Select") + str("distinct") + "c2" +
                       str("distinct_on") + "90" + str("projection") + "91" + item + str("from") +
                       "90" + str("selection") + "c0" + str("group_by") + "c0" + str("having") +
                       "c0" + str("windows") + "90" + str("qualify") + "c0" +
                       str("set_operations") + "90" + str("order_by") + "90" + str("limit") + "c0" +
                       str("offset") + "c0" + str("limit_with_ties") + "c2";
  // 91 is the list of one statement and 82 its two entries, kind and span. The expected span ends
  // at column 6, the last letter of SELECT.
  std::string expected = "9182" + str("kind") + select + str("span") + span(1, 1, 1, 6);
  EXPECT_EQ(replyHex("SELECT 1"), expected);
}

TEST(CApi, commit_byte_for_byte) {
  std::string expected =
      "9182" + str("kind") + "81" + str("variant") + str("Commit") + str("span") + span(1, 1, 1, 6);
  EXPECT_EQ(replyHex("COMMIT"), expected);
  // Extra semicolons add no statement and leave the span unchanged.
  EXPECT_EQ(replyHex("COMMIT;;"), expected);
}

TEST(CApi, syntax_error_record) {
  ParserResult r = morvel_parse_sql("SELECT (1", 9);
  // The input has 9 characters, so the error at the end of input is placed at column 10, one past
  // the last.
  expectErrorRecord(r, "Parse error at line 1, col 10: expected tkRParen (got tkEof '')");
  morvel_free_buffer(r.error_msg);
}

TEST(CApi, free_buffer_ignores_null) { morvel_free_buffer(nullptr); }

// A freed reply buffer is kept for the thread's next reply: replies and error texts of every
// size, parsed again each right after another was freed, come out as they did while none was.
TEST(CApi, replies_after_freed_replies_are_unchanged) {
  std::string manyRows = "INSERT INTO t VALUES (1, 'a')";
  // Makes one reply far larger than the others, so that buffers of very different sizes follow one
  // another.
  for (int i = 0; i < 2000; ++i) manyRows += ", (" + std::to_string(i) + ", 'b')";
  const std::string texts[] = {"SELECT 1", "SELECT a, b FROM t WHERE c = 'x' ORDER BY a", manyRows,
                               "SELECT (1", std::string(900, ' ') + "SELECT 2"};
  std::vector<std::string> fresh;
  std::vector<ParserResult> held;  // nothing freed yet: no spare to reuse
  for (const std::string& sql : texts) {
    ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
    // Copies the bytes now, since the records are freed before the comparison.
    fresh.push_back(r.is_error ? std::string(r.error_msg, r.error_len)
                               : std::string(reinterpret_cast<char*>(r.data), r.data_len));
    held.push_back(r);
  }
  for (const ParserResult& r : held) {
    // Both pointers are freed without asking which one is set; a null is ignored.
    morvel_free_buffer(r.data);
    morvel_free_buffer(r.error_msg);
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(texts); ++i) {
      // Parses text i and then the one two places on, wrapping around: i = 3 gives 3 and then 0. A
      // small reply thus follows a large one and the reverse, with error texts in between.
      for (size_t j : {i, (i + 2) % std::size(texts)}) {
        ParserResult r = morvel_parse_sql(texts[j].data(), static_cast<int32_t>(texts[j].size()));
        std::string got = r.is_error ? std::string(r.error_msg, r.error_len)
                                     : std::string(reinterpret_cast<char*>(r.data), r.data_len);
        EXPECT_EQ(got, fresh[j]) << "text " << j << " in round " << round;
        morvel_free_buffer(r.data);
        morvel_free_buffer(r.error_msg);
      }
    }
  }
}

// A positive length is the whole input: the bytes right before an unreadable page parse, and
// nothing past them is touched.
TEST(CApi, promql_reads_exactly_length_bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* base = static_cast<char*>(map);
  // The second page becomes unreadable, so a read of even one byte past the text stops the test
  // with a fault.
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  char* text = base + page - 2;
  std::memcpy(text, "up", 2);
  ParserResult r = morvel_parse_promql(text, 2);
  EXPECT_EQ(r.is_error, 0) << (r.error_msg ? r.error_msg : "");
  morvel_free_buffer(r.data);
  morvel_free_buffer(r.error_msg);
  // An unfinished label list makes the parser want more input right at the boundary. The error
  // must be reported at offset 2, the end of the text, without reading there.
  std::memcpy(text, "u{", 2);
  r = morvel_parse_promql(text, 2);
  expectErrorRecord(r,
                    "PromQL parse error at line 1, col 3, offset 2 near '<eof>': expected label "
                    "name");
  morvel_free_buffer(r.error_msg);
  munmap(map, 2 * page);
}

TEST(CApi, promql_input_checks) {
  std::string big(1048577, ' ');
  // The leading digit makes the text a valid expression followed by spaces, so the shortened text
  // below can parse.
  big[0] = '1';
  ParserResult r = morvel_parse_promql(big.data(), static_cast<int32_t>(big.size()));
  expectErrorRecord(r, "PromQL input exceeds 1048576-byte limit");
  morvel_free_buffer(r.error_msg);
  // With length 0 the size is found from the terminating NUL, and the same limit applies to it.
  r = morvel_parse_promql(big.c_str(), 0);
  expectErrorRecord(r, "PromQL input exceeds 1048576-byte limit");
  morvel_free_buffer(r.error_msg);
  // Removing one byte brings the text to exactly the limit, which is accepted.
  big.pop_back();
  r = morvel_parse_promql(big.data(), static_cast<int32_t>(big.size()));
  EXPECT_EQ(r.is_error, 0);
  morvel_free_buffer(r.data);
  // Without a length the text runs to its NUL; NULL is the empty text.
  r = morvel_parse_promql("up\0junk", -1);
  EXPECT_EQ(r.is_error, 0);
  morvel_free_buffer(r.data);
  // Unlike empty SQL, which gives an empty list, an empty PromQL text is an error.
  r = morvel_parse_promql(nullptr, 0);
  expectErrorRecord(
      r,
      "PromQL parse error at line 1, col 1, offset 0 near '<eof>': no expression found in input");
  morvel_free_buffer(r.error_msg);
}

}  // namespace
}  // namespace morvel::parser::test
