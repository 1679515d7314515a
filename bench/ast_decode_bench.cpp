// Decoding throughput of parser replies into the syntax tree, beside the parser's own rate of
// producing them, in one run on one core.
//
//   ast_decode_bench [--seconds S] [--count N]
//
// The corpus is typical SELECTs (filters, joins, grouping, IN lists, windows, subqueries). Rounds
// alternate between the parser turning every statement into its reply (replies/s and MB/s of
// reply written) and decode_reply reading the stored replies, trees released (replies/s and MB/s
// of reply read); each side's fastest round is reported. Prints "parse ..." and "decode ..."
// lines and their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "parser/morvel_sql_parser.h"
#include "sql/ast/decode.h"

namespace {

std::vector<std::string> select_corpus(size_t count) {
  std::mt19937_64 rng(7);
  auto pick = [&](std::initializer_list<const char*> items) {
    return std::string(items.begin()[rng() % items.size()]);
  };
  auto num = [&](int mod) { return std::to_string(rng() % mod); };
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    const std::string t = pick({"orders", "customers", "products", "events", "line_items"});
    const std::string c = pick({"id", "name", "price", "created_at", "status", "amount"});
    switch (i % 6) {
      case 0:
        out.push_back("SELECT id, " + c + ", price * 1.2 AS gross FROM " + t + " WHERE price > " +
                      num(1000) + " AND status = 'active' ORDER BY gross DESC LIMIT " + num(100));
        break;
      case 1:
        out.push_back(
            "SELECT o.id, c.name, sum(l.amount) AS total FROM orders o JOIN customers c ON "
            "o.customer_id = c.id LEFT JOIN line_items l ON l.order_id = o.id WHERE o.created_at "
            ">= '2024-01-" +
            num(28) + "' GROUP BY o.id, c.name HAVING sum(l.amount) > " + num(500));
        break;
      case 2:
        out.push_back("SELECT * FROM " + t + " WHERE id IN (" + num(100) + ", " + num(100) + ", " +
                      num(100) + ") OR name LIKE 'a%'");
        break;
      case 3:
        out.push_back("SELECT " + c + ", count(*) FROM " + t + " WHERE " + c +
                      " IS NOT NULL AND amount BETWEEN " + num(10) + " AND " + num(1000) +
                      " GROUP BY " + c + " ORDER BY 2 DESC");
        break;
      case 4:
        out.push_back(
            "SELECT name, rank() OVER (PARTITION BY status ORDER BY amount DESC) AS r FROM " + t +
            " WHERE created_at > '2024-0" + num(9) + "-01'");
        break;
      default:
        out.push_back("SELECT id FROM " + t +
                      " WHERE EXISTS (SELECT 1 FROM events e WHERE e.id = " + t +
                      ".id AND e.amount > " + num(50) + ") AND CAST(price AS DECIMAL(10, 2)) < " +
                      num(99) + ".5");
    }
  }
  return out;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  size_t count = 3000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--count") == 0) count = std::strtoul(argv[i + 1], nullptr, 10);
  }
  const auto corpus = select_corpus(count);
  std::vector<morvel::Bytes> replies;
  replies.reserve(corpus.size());
  size_t total = 0;
  for (const std::string& sql : corpus) {
    ParserResult r = morvel_parse_sql(sql.c_str(), static_cast<int32_t>(sql.size()));
    if ((r.is_error & 1) || r.data == nullptr) {
      std::fprintf(stderr, "parse failed: %s\n", sql.c_str());
      return 1;
    }
    replies.emplace_back(r.data, r.data + r.data_len);
    total += static_cast<size_t>(r.data_len);
    morvel_free_buffer(r.data);
  }

  // Rounds alternate: the parser producing every reply, then decode_reply reading them all.
  // The machine is shared, so each side is reported by its fastest round and the ratio is taken
  // of those; rounds run until `seconds` have passed.
  double best_parse = 1e300, best_decode = 1e300;
  size_t rounds = 0, nodes = 0;
  const double start = now_seconds();
  do {
    double t0 = now_seconds();
    for (const std::string& sql : corpus) {
      ParserResult r = morvel_parse_sql(sql.c_str(), static_cast<int32_t>(sql.size()));
      if ((r.is_error & 1) || r.data == nullptr) return 1;
      morvel_free_buffer(r.data);
    }
    double t1 = now_seconds();
    best_parse = std::min(best_parse, t1 - t0);
    for (const morvel::Bytes& reply : replies) {
      auto r = morvel::sql::ast::decode_reply(reply);
      if (!r) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
      }
      nodes += r->size();
    }
    best_decode = std::min(best_decode, now_seconds() - t1);
    ++rounds;
  } while (now_seconds() - start < 2 * seconds);

  const double n = static_cast<double>(replies.size());
  std::printf("corpus: %zu typical SELECTs, mean reply %.0f bytes, %zu rounds\n", replies.size(),
              static_cast<double>(total) / n, rounds);
  std::printf("parse  replies_per_s=%.0f reply_MBps=%.1f\n", n / best_parse,
              total / best_parse / 1e6);
  std::printf("decode replies_per_s=%.0f reply_MBps=%.1f (statements %zu)\n", n / best_decode,
              total / best_decode / 1e6, nodes);
  std::printf("decode/parse ratio=%.2f\n", best_parse / best_decode);
  return 0;
}
