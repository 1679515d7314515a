// decode_reply reads a well-formed reply without the pre-scan and takes the pre-scanned path for
// any other; both must give the same outcome for every input. Real replies of the corpus and of
// the fuzz seeds, in the parser's form and the array form, and many damaged copies of them
// (bytes replaced, cut short, extended, nested deep) are decoded both ways and compared.
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "parser/morvel_sql_parser.h"
#include "sql/ast/ast_text.h"
#include "sql/ast/decode.h"
#include "sql/tests/ast_json/parse_one.h"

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

}  // namespace unscanned_decode_test
}  // namespace morvel::sql::ast
