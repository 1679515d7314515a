// Limits: the nesting guard of 128, the bound on tree height for loop-built chains, and
// inputs near the 1 MiB limit that must fail cleanly rather than exhaust the stack.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "parser/tests/tree_text.h"

namespace morvel::parser::test {
namespace {

// Both messages are compared whole, and neither carries the "Parse error at line ..." prefix that
// syntax errors have.
const std::string kNesting = "maximum SQL syntactic nesting depth of 128 exceeded";
const std::string kTreeDepth = "SQL statement too deeply nested: syntax tree depth exceeds 1000";

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  // Reserving the full size at once spares regrowth for texts that come close to 1 MiB.
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `open` n times, a core, `close` n times.
std::string nested(std::string_view prefix, std::string_view open, std::string_view core,
                   std::string_view close, size_t n) {
  // For example, prefix "SELECT ", open "(", core "1", close ")" and n = 2 give "SELECT ((1))".
  return std::string(prefix) + repeat(open, n) + std::string(core) + repeat(close, n);
}

TEST(Limits, nesting_guard_allows_128_and_refuses_129) {
  // Each form is a function of the depth, so one entry serves for 128, 129 and 20000. The space in
  // "- " matters, since "--" would start a comment, and the space in "> " keeps the closing
  // brackets from being read as the shift token ">>". For array types, n = 128 means 127 ARRAY
  // levels inside the CAST.
  struct Form {
    const char* name;
    std::function<std::string(size_t)> sql;
  } forms[] = {
      {"parentheses", [](size_t n) { return nested("SELECT ", "(", "1", ")", n); }},
      {"subqueries", [](size_t n) { return nested("SELECT ", "(SELECT ", "1", ")", n); }},
      {"calls", [](size_t n) { return nested("SELECT ", "f(", "1", ")", n); }},
      {"prefix NOT", [](size_t n) { return "SELECT " + repeat("NOT ", n) + "x"; }},
      {"unary minus", [](size_t n) { return "SELECT " + repeat("- ", n) + "1"; }},
      {"derived tables",
       [](size_t n) { return nested("SELECT * FROM ", "(SELECT * FROM ", "t", ")", n); }},
      {"CTE bodies",
       [](size_t n) { return nested("", "WITH a AS (", "SELECT 1", ") SELECT 1", n); }},
      // CAST itself is one level.
      {"array types",
       [](size_t n) { return nested("SELECT CAST(x AS ", "ARRAY<", "INT", "> ", n - 1) + ")"; }},
      {"IN lists", [](size_t n) { return "SELECT " + repeat("x IN (", n) + "1" + repeat(")", n); }},
  };
  for (const Form& f : forms) {
    EXPECT_EQ(parseError(f.sql(128)), "OK") << f.name;
    EXPECT_EQ(parseError(f.sql(129)), kNesting) << f.name;
    // Far past the limit the answer must be the same message, which shows that the guard stops the
    // descent at its bound and not at the bottom of the input.
    EXPECT_EQ(parseError(f.sql(20000)), kNesting) << f.name;
  }
}

// Chains built in loops do not pass the nesting guard; the tree-height bound refuses them
// before any recursive walk, also at the full input size.
TEST(Limits, long_chains_are_refused_by_tree_height) {
  // The text is head, then unit n times, then tail. Each unit wraps or extends what was built
  // before it, so the tree grows in height with the number of units.
  struct Form {
    const char* name;
    std::string head, unit, tail;
  } forms[] = {
      {"a+b+...", "SELECT a", "+a", ""},
      {"a AND b AND ...", "SELECT a", " AND a", ""},
      {"a OR b OR ...", "SELECT * FROM t WHERE a", " OR a", ""},
      {"a || b || ...", "SELECT a", "||a", ""},
      {"a[1][1]...", "SELECT a", "[1]", ""},
      {"a -> b -> ...", "SELECT a", "->'k'", ""},
      {"FROM a, b, ...", "SELECT * FROM a", ",a", ""},
      {"join chain", "SELECT * FROM a", " JOIN a ON x", ""},
  };
  for (const Form& f : forms) {
    // 900 units stay under the height bound of 1000 with room for the nodes around the chain.
    EXPECT_EQ(parseError(f.head + repeat(f.unit, 900) + f.tail), "OK") << f.name;
    // The largest count that keeps the text within 1048576 bytes. For "SELECT a" and "+a" it is
    // (1048576 - 8) / 2 = 524284 units, which fills the limit exactly.
    size_t fill = (1048576 - f.head.size() - f.tail.size()) / f.unit.size();
    EXPECT_EQ(parseError(f.head + repeat(f.unit, fill) + f.tail), kTreeDepth) << f.name;
  }
}

TEST(Limits, wide_flat_inputs_parse) {
  // List items are siblings, so 100001 of them add width but no height, and the bound of 1000 does
  // not apply.
  std::string list = "SELECT 1" + repeat(",1", 100000);
  EXPECT_EQ(parseError(list), "OK");
  std::string in = "SELECT x IN (1" + repeat(",1", 100000) + ")";
  EXPECT_EQ(parseError(in), "OK");
  // 60000 units of 15 bytes come to about 900 KB. A UNION chain must parse at this length, unlike
  // the operator chains above, so its links may not each add a level.
  std::string unions = "SELECT 1" + repeat(" UNION SELECT 1", 60000);
  EXPECT_EQ(parseError(unions), "OK");
  // "COMMIT;" is 7 bytes, so this makes 149796 statements in 1048572 bytes. The last semicolon has
  // nothing after it, which is accepted.
  std::string statements = repeat("COMMIT;", 1048576 / 7);
  EXPECT_EQ(parseError(statements), "OK");
}

TEST(Limits, explain_chains_fail_at_once) {
  // Column 9 is the second EXPLAIN, as the first and its space take 8 bytes. The parser refuses it
  // there instead of descending once for each of the 100000 words.
  EXPECT_EQ(parseError(repeat("EXPLAIN ", 100000) + "SELECT 1"),
            "Parse error at line 1, col 9: EXPLAIN requires a query, DML, DDL, or PRAGMA statement "
            "(got tkExplain 'EXPLAIN')");
}

TEST(Limits, unterminated_and_odd_inputs_fail_cleanly) {
  // The column is that of the opening quote, and the message shows the text without it.
  EXPECT_EQ(parseError("SELECT 'abc"),
            "Parse error at line 1, col 8: unterminated string literal (got tkString 'abc')");
  EXPECT_EQ(parseError("SELECT \"abc"),
            "Parse error at line 1, col 8: unterminated quoted identifier (got tkIdent 'abc')");
  // An open block comment runs to the end of the input, so the parser sees a complete SELECT 1.
  EXPECT_EQ(parseError("SELECT 1 /* never closed"), "OK");
  // A statement cannot start with a parenthesis, so the first one is refused and the nesting guard
  // is not reached.
  EXPECT_EQ(
      parseError(repeat("(", 300000)),
      std::string("Parse error at line 1, col 1: ") +
          "expected SQL statement (SHOW, DESCRIBE, EXPLAIN, WITH, SELECT, INSERT, UPDATE, DELETE, "
          "MERGE, COPY, CREATE, DROP, ALTER, TRUNCATE, PRAGMA, BEGIN, START TRANSACTION, SET "
          "TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE) (got tkLParen '(')");
}

}  // namespace
}  // namespace morvel::parser::test
