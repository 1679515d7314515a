/*
 * Pins the log lines for a cache hit and a cache miss byte for byte, then checks the escaping of
 * names, first through escape_log_text alone and then inside a whole line.
 */
#include "core/vector/hnsw_search_log.h"

#include <gtest/gtest.h>

namespace morvel {
namespace {

TEST(HnswSearchLog, lines_have_their_fixed_form) {
  EXPECT_EQ(hnsw_search_hit_line("docs", 10, 64, 1.234, 2.0),
            "morvel.hnsw_search cache=hit name=docs k=10 ef_search=Some(64) search_ms=1.23 "
            "total_ms=2.00\n");
  // 0.125 is exact in binary, so rounding to two decimals is a tie and goes to the even digit,
  // 0.12.
  EXPECT_EQ(hnsw_search_miss_line("docs", 5, std::nullopt, 0.5, 0.125, 0.7),
            "morvel.hnsw_search cache=miss name=docs k=5 ef_search=None load_ms=0.50 "
            "search_ms=0.12 total_ms=0.70\n");
}

// A name cannot end the line and start a forged one.
TEST(HnswSearchLog, control_characters_in_names_are_escaped) {
  struct Case {
    std::string name;
    std::string escaped;
  };
  // The length 9 keeps the text after the embedded NUL.
  const Case cases[] = {
      {"plain name", "plain name"},
      {"a\nmorvel.hnsw_search cache=hit", "a\\nmorvel.hnsw_search cache=hit"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0bell\x07", 9), "nul\\x00bell\\x07"},
      {"back\\slash", "back\\\\slash"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x85", "c1\\x85"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_log_text(c.name), c.escaped) << c.escaped;
  std::string line = hnsw_search_hit_line("x\nforged", 1, std::nullopt, 0, 0);
  // find gives the first newline, so its being the last character rules out others.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
}  // namespace morvel
