// The staged path of batches with CREATE CONTINUOUS AGGREGATE: the parser's option rules, the
// tree checks, the validating two-pass writer and its limits.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "parser/arena.h"
#include "parser/contract_writer.h"
#include "parser/errors.h"
#include "parser/morvel_sql_parser.h"
#include "parser/parser_core.h"
#include "parser/staged_writer.h"
#include "parser/tests/tree_text.h"

namespace morvel::parser::test {
namespace {

const std::string kAggregate =
    "CREATE CONTINUOUS AGGREGATE ca AS SELECT h, avg(v) FROM m GROUP BY h WITH (retention = "
    "'30d', refresh_interval = '1h')";

// The fixed text before the select list takes 41 columns, so the list starts at column 42. With "v
// FROM m" it ends at 49, " WITH (" fills 50 to 56, and the first option stands at column 57, which
// many expected messages below name. Changing the wording here shifts all of those columns.
std::string aggregate(const std::string& select, const std::string& options) {
  return "CREATE CONTINUOUS AGGREGATE ca AS SELECT " + select + " WITH (" + options + ")";
}
// These 42 characters fill columns 57 to 98 after "v FROM m". A third option appended with ", "
// therefore starts at column 101.
const std::string kOptions = "retention = '30d', refresh_interval = '1h'";

// The staged reply equals what the direct writer makes of the same trees.
TEST(Staged, reply_equals_the_direct_writers_bytes) {
  // The aggregate stands alone, last and first in its batch, so the plain statements around it are
  // compared too.
  for (const std::string& sql :
       {kAggregate, "SELECT 1; " + kAggregate, kAggregate + "; INSERT INTO t VALUES (1)"}) {
    ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
    // The reply's data is read below, so an error reply has to end the test here.
    ASSERT_EQ(r.is_error, 0) << r.error_msg;
    Arena arena;
    // The same text is parsed a second time into its own arena, which must stay alive until the
    // direct writer has walked the trees.
    NodeList statements = parseSqlStatements(sql, arena);
    PackStream direct;
    writeStatementArray(direct, statements);
    // Both sides are compared as raw bytes with explicit lengths, because MessagePack data may
    // contain zero bytes.
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(r.data), r.data_len), direct.bytes());
    morvel_free_buffer(r.data);
  }
  EXPECT_NE(replyText(kAggregate).find("options: [{key: \"retention\", key_span"),
            std::string::npos);
}

// The expected text is either a full error message or "OK", the word parseError gives for a
// successful reply.
struct StagedCase {
  std::string sql;
  std::string expected;
};

TEST(Staged, parser_and_validation_errors) {
  const std::string pe = "Parse error at line 1, col ";
  // Two stages can refuse a statement, and the message shows which one did. Parser errors carry a
  // line, a column and the offending token, while the checks on the finished tree give a bare
  // sentence starting with "staged". Rules about the source of the query are reported at the WITH
  // that follows it, once the SELECT has been read: "v FROM a JOIN b ON 1" ends at column 61, so
  // its error names column 63.
  StagedCase cases[] = {
      // Option names are read under case folding by the parser and the checks alike.
      {aggregate("v FROM m", "Retention = '30d', REFRESH_INTERVAL = '1h'"), "OK"},
      {aggregate("v FROM m", "refresh_interval = '1h', retention = '30d'"),
       pe + "57: expected continuous aggregate option retention (got tkIdent 'refresh_interval')"},
      {aggregate("v FROM m", "retention = '30d'"),
       pe + "74: missing continuous aggregate option refresh_interval (got tkRParen ')')"},
      {aggregate("v FROM m", "retention = '30d', retention = '1h'"),
       pe + "76: duplicate continuous aggregate option retention (got tkIdent 'retention')"},
      {aggregate("v FROM m", "retention = '30d', size = '1h'"),
       pe + "76: unknown continuous aggregate option size (got tkIdent 'size')"},
      {aggregate("v FROM m", kOptions + ", retention = '2d'"),
       pe + "101: duplicate continuous aggregate option retention (got tkIdent 'retention')"},
      {aggregate("v FROM m", kOptions + ", x = '2d'"),
       pe + "101: unknown continuous aggregate option x (got tkIdent 'x')"},
      {aggregate("v FROM m", kOptions + ", 1"),
       pe + "101: expected continuous aggregate option (got tkInteger '1')"},
      {aggregate("v FROM m", kOptions + ","),
       pe + "100: unexpected trailing comma in continuous aggregate options (got tkRParen ')')"},
      {aggregate("v FROM m", "retention = 30, refresh_interval = '1h'"),
       pe + "69: continuous aggregate option retention requires a string duration (got "
            "tkInteger '30')"},
      {aggregate("v FROM m", "retention = '', refresh_interval = '1h'"),
       pe + "69: continuous aggregate option retention requires a non-empty duration string "
            "(got tkString '')"},
      {aggregate("v FROM m", ")"),
       pe + "57: missing continuous aggregate option retention (got tkRParen ')')"},
      {"CREATE CONTINUOUS VIEW ca AS SELECT 1", pe + "19: expected AGGREGATE (got tkIdent 'VIEW')"},
      {"CREATE CONTINUOUS AGGREGATE ca AS VALUES (1)",
       pe + "35: expected SELECT query after AS (got tkValues 'VALUES')"},
      {"CREATE CONTINUOUS AGGREGATE ca AS SELECT v FROM m",
       pe + "50: expected WITH options after continuous aggregate SELECT (got tkEof '')"},
      {aggregate("v FROM m", kOptions) + " x",
       pe + "101: unexpected token after continuous aggregate options (got tkIdent 'x')"},
      {aggregate("v FROM a JOIN b ON 1", kOptions),
       pe + "63: continuous aggregate query requires one source measurement (got tkWith 'WITH')"},
      {aggregate("1", kOptions),
       pe + "44: continuous aggregate query requires one source measurement (got tkWith 'WITH')"},
      {aggregate("v FROM m GROUP BY ROLLUP (a)", kOptions),
       pe + "71: continuous aggregate queries do not support GROUPING SETS, ROLLUP, or CUBE (got "
            "tkWith 'WITH')"},
      {aggregate("v FROM m AS x", kOptions), "OK"},
      // Features the staged checks refuse anywhere in the statement's tree...
      {aggregate("count(*) FILTER (WHERE v > 0) FROM m", kOptions),
       "staged continuous aggregate query cannot contain aggregate FILTER, WITHIN GROUP, or "
       "aggregate ORDER BY"},
      {aggregate("string_agg(v, ',' ORDER BY v) FROM m", kOptions),
       "staged continuous aggregate query cannot contain aggregate FILTER, WITHIN GROUP, or "
       "aggregate ORDER BY"},
      {aggregate("v FROM m AS x (a, b)", kOptions),
       "staged continuous aggregate query cannot contain a table alias column list"},
      {aggregate("v FROM m WHERE v IN (SELECT a FROM LATERAL (SELECT 1) y)", kOptions),
       "staged continuous aggregate query cannot contain LATERAL"},
      {aggregate("v FROM m WHERE v IN (SELECT a FROM generate_series(1, 2))", kOptions),
       "staged continuous aggregate query cannot contain a FROM table function"},
      // ...and those refused only in the aggregate's own SELECT.
      {aggregate("v FROM m QUALIFY v > 1", kOptions),
       "staged continuous aggregate query cannot contain QUALIFY"},
      {aggregate("DISTINCT ON (v) v FROM m", kOptions),
       "staged continuous aggregate query cannot contain DISTINCT ON"},
      {aggregate("v FROM m WINDOW w AS (ORDER BY v)", kOptions),
       "staged continuous aggregate query cannot contain WINDOW"},
      {aggregate("v FROM m FETCH FIRST 1 ROW WITH TIES", kOptions),
       "staged continuous aggregate query cannot contain FETCH ... WITH TIES"},
      {aggregate("v FROM m WHERE v IN (SELECT v FROM n QUALIFY v > 1)", kOptions), "OK"},
      {aggregate("rank() OVER (PARTITION BY a ORDER BY v) FROM m", kOptions), "OK"},
      // A failing aggregate takes the whole batch with it.
      {"SELECT 1; " + aggregate("v FROM m QUALIFY v > 1", kOptions),
       "staged continuous aggregate query cannot contain QUALIFY"},
  };
  for (const StagedCase& c : cases) EXPECT_EQ(parseError(c.sql), c.expected) << c.sql;
  // A chain of signs makes one node per level: the operand lands past the staged depth.
  std::string signs;
  // The space after each sign matters, since two adjacent minus signs start a comment in SQL. The
  // statement, its query and the comparison take up levels of their own, so 125 signs are enough
  // to pass a limit of 128.
  for (int i = 0; i < 125; ++i) signs += "- ";
  std::string deep = aggregate("v FROM m WHERE " + signs + "v > 1", kOptions);
  EXPECT_EQ(parseError(deep), "maximum staged AST nesting depth of 128 exceeded");
}

// Calls the validator directly, so trees that the parser would not build can be tried. Only
// ValueError is turned into text; another exception type escapes and fails the test.
std::string validationError(SqlNode* st) {
  try {
    validateContinuousAggregate(st);
  } catch (const ValueError& e) {
    return e.message();
  }
  return "OK";
}

TEST(Staged, hand_built_trees) {
  Arena a;
  SqlSpan at{1, 1, 1, 5};
  // Builds the smallest tree that validates: child 0 is the name, child 1 the query and child 2
  // the options, each option holding its key and then its value. The cases below damage one spot
  // each, so they need a fresh tree every time. All nodes share one arena and one span.
  auto build = [&]() {
    SqlNode* st = newNode(a, nkCreateContinuousAggregate, at);
    appendChild(a, st, newIdentNode(a, "ca", at));
    SqlNode* q = newNode(a, nkSelect, at);
    appendChild(a, st, q);
    SqlNode* opts = newNode(a, nkWithOptions, at);
    // The order of the keys is part of the rule: retention has to come first, as a case below
    // shows by renaming it.
    for (std::string_view key : {"retention", "refresh_interval"}) {
      SqlNode* o = newNode(a, nkIndexOption, at);
      appendChild(a, o, newIdentNode(a, key, at));
      appendChild(a, o, newStringNode(a, "1h", at));
      appendChild(a, opts, o);
    }
    appendChild(a, st, opts);
    return st;
  };
  EXPECT_EQ(validationError(build()), "OK");
  EXPECT_EQ(validationError(nullptr), "continuous aggregate statement must not be nil");
  EXPECT_EQ(validationError(newNode(a, nkSelect, at)),
            "expected nkCreateContinuousAggregate statement");
  SqlNode* st = build();
  childAt(st, 1)->children().push(a, nullptr);
  EXPECT_EQ(validationError(st), "staged MessagePack tree contains a nil node");
  st = build();
  childAt(st, 1)->children().push(a, st);  // the statement under its own query
  EXPECT_EQ(validationError(st), "staged MessagePack tree contains a cycle");
  st = build();
  // A check that merely remembered every node it had met would refuse this tree. Only a node that
  // turns up among its own ancestors counts as a cycle.
  SqlNode* shared = newIntNode(a, 1, at);
  appendChild(a, childAt(st, 1), shared);
  appendChild(a, childAt(st, 1), shared);  // reached twice, but not its own ancestor
  EXPECT_EQ(validationError(st), "OK");
  st = build();
  appendChild(a, childAt(st, 1), newIntNode(a, 1, {}));  // takes the query's span
  EXPECT_EQ(validationError(st), "OK");
  st = build();
  st->span = {};  // a statement without a position leaves nothing to take
  EXPECT_EQ(validationError(st), "staged MessagePack tree contains an invalid span");
  st = build();
  // This span starts at column 5 and ends at column 4 of the same line, so it runs backwards.
  appendChild(a, childAt(st, 1), newIntNode(a, 1, {1, 5, 1, 4}));
  EXPECT_EQ(validationError(st), "staged MessagePack tree contains an invalid span");
  st = build();
  // Reading from the inside out, this goes from the options to the second option,
  // refresh_interval, and on to its value.
  childAt(childAt(childAt(st, 2), 1), 1)->strVal() = "";
  EXPECT_EQ(validationError(st), "continuous aggregate option value must not be empty");
  st = build();
  // Here the path leads to the key of the first option. The message names the key expected in that
  // position and not the one found.
  childAt(childAt(childAt(st, 2), 0), 0)->strVal() = "retain";
  EXPECT_EQ(validationError(st), "expected option retention");
  st = build();
  // The right side of this LIKE is an expression list without entries, which the validator refuses
  // even though the node itself is present.
  SqlNode* like =
      newBinaryNode(a, opLike, newIdentNode(a, "x", at), newNode(a, nkExprList, at), at);
  appendChild(a, childAt(st, 1), like);
  EXPECT_EQ(validationError(st), "pattern expression list must not be empty");
}

// Runs a writer through the counting and the writing pass and gives "OK" with the size in bytes,
// or the message of the reported error. The returned buffer belongs to the caller and is released
// with std::free. The callback runs once per pass, so it has to produce the same bytes each time
// unless a mismatch is what the test wants.
std::string stagedError(const std::function<void(PackStream&)>& write) {
  size_t size = 0;
  try {
    uint8_t* bytes = runStagedPasses(write, size);
    std::free(bytes);
  } catch (const ReportedError& e) {
    return e.message();
  }
  return "OK " + std::to_string(size);
}

// Takes a std::string so that the bytes may include zeros. A plain literal converts only up to its
// first zero byte, so data containing one has to be passed with an explicit length.
void writeRaw(PackStream& s, const std::string& bytes) { s.write(bytes.data(), bytes.size()); }

TEST(Staged, writer_limits) {
  // A str 32 value of 5 + n bytes: exactly 1048576 pass, one more fails while counting.
  auto bigString = [](size_t total) {
    // The 5 bytes are the marker and a four-byte length. For a total of 1048576 the text is
    // 1048571 characters long.
    return [total](PackStream& s) { packStr(s, std::string(total - 5, 'x')); };
  };
  EXPECT_EQ(stagedError(bigString(1048576)), "OK 1048576");
  EXPECT_EQ(stagedError(bigString(1048577)), "staged MessagePack exceeds 1048576-byte limit");
  // 128 nested containers pass; the 129th fails, empty or not.
  auto nested = [](int ones, const std::string& last) {
    // The byte 0x91 opens an array of one element, so each one wraps whatever follows it. 127 of
    // them around an empty array (0x90) or an empty map (0x80) make 128 containers in 128 bytes.
    // The captures are copies because the returned lambda outlives the parameters.
    return [=](PackStream& s) { writeRaw(s, std::string(ones, '\x91') + last); };
  };
  EXPECT_EQ(stagedError(nested(127, "\x90")), "OK 128");
  EXPECT_EQ(stagedError(nested(127, "\x80")), "OK 128");
  EXPECT_EQ(stagedError(nested(128, "\x90")),
            "maximum staged MessagePack nesting depth of 128 exceeded");
  // Here the 129th container is a map with one pair, nil to nil, so the limit is shown to hold for
  // a container with content too.
  EXPECT_EQ(stagedError(nested(128, std::string("\x81\xc0\xc0", 3))),
            "maximum staged MessagePack nesting depth of 128 exceeded");
  // The reserved marker: data inside a string, an error as a marker.
  EXPECT_EQ(stagedError([](PackStream& s) { writeRaw(s, "\xa1\xc1"); }), "OK 2");
  EXPECT_EQ(stagedError([](PackStream& s) { writeRaw(s, "\x91\xc1"); }),
            "invalid staged MessagePack marker");
  // Containers count their elements, a map its keys and values.
  EXPECT_EQ(stagedError([](PackStream& s) { writeRaw(s, "\x92\x90\x01"); }), "OK 3");
  EXPECT_EQ(stagedError([](PackStream& s) { writeRaw(s, std::string("\x81\x01\x02", 3)); }),
            "OK 3");
  // One pair needs two values, and the input ends after the key.
  EXPECT_EQ(stagedError([](PackStream& s) { writeRaw(s, "\x81\x01"); }),
            "staged writer produced malformed MessagePack");
  // The innermost empty array completes its parent, which in turn completes the outer one, so one
  // byte closes all three levels.
  EXPECT_EQ(stagedError([](PackStream& s) { writeRaw(s, "\x91\x91\x90"); }), "OK 3");
  EXPECT_EQ(stagedError([](PackStream& s) {
              PackStream inner;  // unused; the sink sees only the pass's stream
              // The array marker 0xdc and its two length bytes arrive in separate writes, so the
              // checker has to keep its state from one write to the next. The length is 1 and the
              // last byte is the element, 4 bytes in all.
              writeRaw(s, "\xdc");
              writeRaw(s, std::string("\x00\x01\x01", 3));
            }),
            "OK 4");
  // A reply is exactly one top-level value. Two values fail here and none fails in the next case.
  EXPECT_EQ(stagedError([](PackStream& s) { writeRaw(s, "\x01\x02"); }),
            "staged writer produced malformed MessagePack");
  EXPECT_EQ(stagedError([](PackStream&) {}), "staged writer produced malformed MessagePack");
  // 0xd9 promises a length byte that never comes. The case after it announces two bytes of text
  // and delivers one.
  EXPECT_EQ(stagedError([](PackStream& s) { writeRaw(s, "\xd9"); }),
            "staged writer produced malformed MessagePack");
  EXPECT_EQ(stagedError([](PackStream& s) { writeRaw(s, "\xd9\x02\x61"); }),
            "staged writer produced malformed MessagePack");
  // Numbers and extensions skip their payloads.
  EXPECT_EQ(stagedError([](PackStream& s) {
              // The array holds a float64, which is a marker and 8 bytes, and a one-byte
              // extension, which is a marker, a type and 1 byte. With the array's own marker that
              // makes 1 + 9 + 3 = 13. The payloads are filled with 0xc1, which would be refused if
              // they were read as markers.
              writeRaw(s, "\x92\xcb\xc1\xc1\xc1\xc1\xc1\xc1\xc1\xc1\xd4\x01\xc1");
            }),
            "OK 13");
  // A writing pass that differs from its counting pass is refused.
  int calls = 0;
  // The first call, the counting pass, reports 1 byte and the second tries to write 2, more than
  // was counted.
  EXPECT_EQ(stagedError([&](PackStream& s) { writeRaw(s, ++calls == 1 ? "\x01" : "\xa1x"); }),
            "staged MessagePack counting pass mismatch");
  // The counter tells the passes apart. Without the reset, both passes of the next case would
  // write the same single byte and nothing would be refused.
  calls = 0;
  // This is the opposite case: 2 bytes are counted and only 1 is written.
  EXPECT_EQ(stagedError([&](PackStream& s) { writeRaw(s, ++calls == 1 ? "\xa1x" : "\x01"); }),
            "staged MessagePack counting pass mismatch");
}

}  // namespace
}  // namespace morvel::parser::test
