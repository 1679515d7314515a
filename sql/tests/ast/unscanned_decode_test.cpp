// decode_reply reads a well-formed reply without the pre-scan and takes the pre-scanned path for
// any other; both must give the same outcome for every input. Real replies of the corpus and of
// the fuzz seeds, in the parser's form and the array form, and many damaged copies of them
// (bytes replaced, cut short, extended, nested deep) are decoded both ways and compared.
#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "parser/morvel_sql_parser.h"
#include "sql/ast/ast_text.h"
#include "sql/ast/decode.h"
#include "sql/tests/ast/parse_one.h"

namespace morvel::sql::ast {
namespace unscanned_decode_test {

// Corpus statements, then the SQL seeds of the fuzz target (lines starting with 0x01).
std::vector<std::string> statements() {
  std::vector<std::string> out = json_test_support::corpus_statements();
  const char* root = std::getenv("MORVEL_SOURCE_DIR");
  std::ifstream seeds(std::string(root ? root : ".") + "/sql/fuzz/decode_reply_fuzz.seeds");
  std::string line;
  while (std::getline(seeds, line)) {
    if (line.size() > 1 && line[0] == '\x01') out.push_back(line.substr(1));
  }
  return out;
}

Bytes reply_of(const std::string& sql) {
  ParserResult r = morvel_parse_sql(sql.c_str(), static_cast<int32_t>(sql.size()));
  if (r.is_error & 1) {
    morvel_free_buffer(r.error_msg);
    return {};
  }
  if (r.data == nullptr) return {};
  Bytes reply(r.data, r.data + r.data_len);
  morvel_free_buffer(r.data);
  return reply;
}

// The outcome in words: the statements as text with spans, or the whole error.
std::string outcome(const Result<std::vector<Statement>, ParserError>& r) {
  if (r) return "ok " + to_text(*r, true);
  const auto* e = r.error().get_if<ParserError::UnexpectedToken>();
  if (e == nullptr) return "not a contract error";
  return "error " + std::to_string(e->position.line) + ":" + std::to_string(e->position.column) +
         " " + e->expected + " / " + e->found;
}

// Decodes `reply` both ways; false (with a failure) when they differ.
bool same_both_ways(const Bytes& reply, const std::string& what) {
  const std::string direct = outcome(decode_reply(reply));
  const std::string scanned = outcome(decode_reply_scanned(reply));
  EXPECT_EQ(direct, scanned) << what;
  return direct == scanned;
}

struct Replies {
  std::vector<Bytes> list;
  size_t statements = 0;
};

Replies real_replies() {
  Replies out;
  for (const std::string& sql : statements()) {
    Bytes reply = reply_of(sql);
    if (reply.empty()) continue;
    ++out.statements;
    auto decoded = decode_reply_scanned(reply);
    out.list.push_back(reply);
    if (decoded) out.list.push_back(encode_reply(*decoded, ReplyForm::Array));
  }
  return out;
}

TEST(UnscannedDecode, real_replies_decode_alike_in_both_forms) {
  const Replies replies = real_replies();
  ASSERT_GE(replies.statements, 300u);
  size_t ok = 0;
  for (const Bytes& reply : replies.list) {
    if (!same_both_ways(reply, "real reply")) return;
    ok += decode_reply(reply).has_value();
  }
  EXPECT_EQ(ok, replies.list.size());
}

// Bytes that change the structure: the reserved marker, long headers, big counts, nil, ends.
constexpr uint8_t kStructural[] = {0xc1, 0xc0, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf,
                                   0xc7, 0xc9, 0xd8, 0xcf, 0xcb, 0x9f, 0x8f, 0x90, 0x80,
                                   0xbf, 0xa0, 0x00, 0x7f, 0xff, 0xcc, 0xcd, 0xc4, 0xc6};

TEST(UnscannedDecode, damaged_replies_give_the_same_outcome) {
  const Replies replies = real_replies();
  std::mt19937_64 rng(17);
  size_t cases = 0;
  for (const Bytes& original : replies.list) {
    for (int round = 0; round < 24; ++round) {
      Bytes reply = original;
      const size_t at = rng() % reply.size();
      switch (round % 6) {
        case 0:
          reply[at] = static_cast<uint8_t>(rng());
          break;
        case 1:
          reply[at] = kStructural[rng() % std::size(kStructural)];
          break;
        case 2:
          reply.resize(at);
          break;
        case 3:
          reply.insert(reply.begin() + static_cast<ptrdiff_t>(at),
                       kStructural[rng() % std::size(kStructural)]);
          break;
        case 4:
          reply.push_back(static_cast<uint8_t>(rng()));
          break;
        default:
          for (int k = 0; k < 3; ++k) {
            reply[rng() % reply.size()] = kStructural[rng() % std::size(kStructural)];
          }
      }
      ++cases;
      if (!same_both_ways(reply, "damaged reply, round " + std::to_string(round))) return;
    }
  }
  EXPECT_GT(cases, 10000u);
}

// Nesting past what the direct reading allows takes the pre-scanned path, with its outcome:
// trees of hundreds of levels, and a passed-over value nested deep.
TEST(UnscannedDecode, deep_replies_give_the_same_outcome) {
  for (int n : {50, 120, 200, 300, 500}) {
    std::string unary = "SELECT ";
    std::string sum = "SELECT 1";
    for (int i = 0; i < n; ++i) {
      unary += "- ";
      sum += " + 1";
    }
    unary += "1";
    for (const std::string& sql : {unary, sum}) {
      const Bytes reply = reply_of(sql);
      if (reply.empty()) continue;
      if (!same_both_ways(reply, sql.substr(0, 12) + " x" + std::to_string(n))) return;
    }
  }
  // [{"kind": {"variant": "Commit", "x": [[...[nil]...]]}, "span": ...}] with the unknown entry
  // nested d levels deep.
  for (int depth : {10, 63, 64, 65, 300, 1030}) {
    Bytes reply = {0x91, 0x82, 0xa4, 'k',  'i', 'n', 'd', 0x82, 0xa7, 'v', 'a',  'r', 'i',
                   'a',  'n',  't',  0xa6, 'C', 'o', 'm', 'm',  'i',  't', 0xa1, 'x'};
    reply.insert(reply.end(), static_cast<size_t>(depth), 0x91);
    reply.push_back(0xc0);
    const Bytes span = {0xa4, 's', 'p', 'a', 'n', 0x92, 0x92, 0x01, 0x01, 0x92, 0x01, 0x02};
    reply.insert(reply.end(), span.begin(), span.end());
    if (!same_both_ways(reply, "skipped value " + std::to_string(depth) + " deep")) return;
  }
}

// The parser's shapes of SELECT bodies, select items and tables, each changed in one place the
// direct reading takes its own way over: other encodings of a value, keys renamed, repeated or
// out of order, entries added; every change gives the same outcome both ways.
TEST(UnscannedDecode, changed_select_shapes_give_the_same_outcome) {
  auto bytes = [](std::initializer_list<int> head, std::string_view text = {}) {
    Bytes out;
    for (int b : head) out.push_back(static_cast<uint8_t>(b));
    out.insert(out.end(), text.begin(), text.end());
    return out;
  };
  auto key = [&](std::string_view name) {
    return bytes({0xa0 | static_cast<int>(name.size())}, name);
  };
  auto with = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Change {
    Bytes from, to;
  };
  const std::vector<Change> changes = {
      {key("alias"), key("aliax")},
      {with(key("alias"), {0xc0}), with(key("alias"), bytes({0xd9, 1}, "x"))},
      {with(key("alias"), {0xc0}), with(key("variant"), {0xc0})},
      {with(key("alias"), {0xc0}), with(key("alias"), {0x2a})},
      {with(key("alias"), {0xc0}), with(key("span"), {0xc0})},
      {key("expr"), key("expq")},
      {with(key("name"), key("orders")), with(key("name"), bytes({0xd9, 6}, "orders"))},
      {with(key("name"), key("orders")), with(key("name"), {0xc0})},
      {with(key("columns"), {0x90}), with(key("columns"), with({0x91}, key("c")))},
      {with(key("columns"), {0x90}), with(key("columns"), {0xc0})},
      {key("columns"), key("column")},
      {with(key("distinct"), {0xc2}), with(key("distinct"), {0xc3})},
      {with(key("distinct"), {0xc2}), with(key("distinct"), {0x01})},
      {key("distinct_on"), key("distinct_of")},
      {key("projection"), key("projectiom")},
      {key("from"), key("frog")},
      {with(key("from"), {0x90}), with(key("from"), {0xc0})},
      {with(key("selection"), {0xc0}), with(key("selection"), {0x90})},
      {with(key("group_by"), {0xc0}), with(key("group_by"), {0x90})},
      {with(key("having"), {0xc0}), with(key("with"), {0xc0})},
      {with(key("windows"), {0x90}), with(key("windows"), {0xc0})},
      {with(key("qualify"), {0xc0}), with(key("qualify"), {0x90})},
      {with(key("set_operations"), {0x90}), with(key("set_operations"), {0x80})},
      {key("order_by"), key("order_bz")},
      {with(key("limit"), {0xc0}), with(key("limit"), {0x07})},
      {with(key("offset"), {0xc0}), with(key("span"), {0xc0})},
      {with(key("limit_with_ties"), {0xc2}), with(key("limit_with_ties"), {0xc0})},
      {key("limit_with_ties"), key("distinct")},
      {with(key("asc"), {0xc2}), with(key("asc"), {0xc0})},
      {with(key("asc"), {0xc2}), with(key("asc"), {0x00})},
      {key("asc"), key("ass")},
      {key("nulls_first"), key("nulls_firsu")},
      {with(key("nulls_first"), {0xc0}), with(key("nulls_first"), {0xc3})},
      {with(key("condition"), {0xc0}), with(key("natural"), {0xc3})},
      {with(key("using"), {0xc0}), with(key("using"), {0x90})},
      {key("join_type"), key("join_typf")},
      {key("Join"), key("Joim")},
      {key("Table"), key("Tabel")},
      {key("Expr"), key("Wildcard")},
  };
  const std::vector<std::string> queries = {
      "SELECT id, name AS n, price * 2 FROM orders WHERE price > 1 ORDER BY id DESC LIMIT 3",
      "SELECT DISTINCT a.x AS y FROM orders a JOIN t b ON a.id = b.id GROUP BY a.x HAVING "
      "count(*) > 1",
      "SELECT * FROM orders o, (SELECT 1 AS one) d WHERE EXISTS (SELECT 1 FROM orders)",
      "WITH c AS (SELECT 1) SELECT t.*, 2 FROM orders t UNION SELECT 1, 2 OFFSET 4",
      "SELECT a FROM t JOIN u USING (a) LEFT JOIN v ON v.a = t.a GROUP BY a, b ORDER BY a ASC "
      "NULLS FIRST, b",
  };
  size_t changed = 0;
  for (const std::string& sql : queries) {
    const Bytes reply = reply_of(sql);
    ASSERT_FALSE(reply.empty()) << sql;
    if (!same_both_ways(reply, sql)) return;
    for (const Change& c : changes) {
      auto at = std::search(reply.begin(), reply.end(), c.from.begin(), c.from.end());
      for (; at != reply.end();
           at = std::search(at + 1, reply.end(), c.from.begin(), c.from.end())) {
        Bytes copy(reply.begin(), at);
        copy.insert(copy.end(), c.to.begin(), c.to.end());
        copy.insert(copy.end(), at + static_cast<ptrdiff_t>(c.from.size()), reply.end());
        ++changed;
        if (!same_both_ways(copy, sql + " changed at " + std::to_string(at - reply.begin())))
          return;
      }
    }
  }
  EXPECT_GT(changed, 150u);
}

}  // namespace unscanned_decode_test
}  // namespace morvel::sql::ast
