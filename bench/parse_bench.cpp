// Parse throughput of morvel_parse_sql, MessagePack reply included, on one core.
//
//   parse_bench [--file F] [--seconds S]
//
// Without --file it generates a corpus of typical SELECT statements; with --file it parses
// the statements of F, one per line. Prints "MBps=X stmts_per_s=Y".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "parser/morvel_sql_parser.h"

namespace {

std::vector<std::string> generateCorpus(size_t count) {
  std::mt19937_64 rng(42);
  auto pick = [&](std::initializer_list<const char*> items) {
    return std::string(items.begin()[rng() % items.size()]);
  };
  auto num = [&](int mod) { return std::to_string(rng() % mod); };
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string table = pick({"orders", "customers", "products", "events", "line_items"});
    std::string col = pick({"id", "name", "price", "created_at", "status", "amount"});
    std::string sql;
    switch (i % 6) {
      case 0:
        sql = "SELECT id, " + col + ", price * 1.2 AS gross FROM " + table + " WHERE price > " +
              num(1000) + " AND status = 'active' ORDER BY gross DESC LIMIT " + num(100);
        break;
      case 1:
        sql =
            "SELECT o.id, c.name, sum(l.amount) AS total FROM orders o JOIN customers c ON "
            "o.customer_id = c.id LEFT JOIN line_items l ON l.order_id = o.id WHERE "
            "o.created_at >= '2024-01-" +
            num(28) + "' GROUP BY o.id, c.name HAVING sum(l.amount) > " + num(500);
        break;
      case 2:
        sql = "SELECT * FROM " + table + " WHERE id IN (" + num(100) + ", " + num(100) + ", " +
              num(100) + ") OR name LIKE 'a%'";
        break;
      case 3:
        sql = "SELECT " + col + ", count(*) FROM " + table + " WHERE " + col +
              " IS NOT NULL AND amount BETWEEN " + num(10) + " AND " + num(1000) + " GROUP BY " +
              col + " ORDER BY 2 DESC";
        break;
      case 4:
        sql = "SELECT name, rank() OVER (PARTITION BY status ORDER BY amount DESC) AS r FROM " +
              table + " WHERE amount > ? LIMIT 10 OFFSET " + num(50);
        break;
      default:
        sql = "SELECT CASE WHEN amount > " + num(100) +
              " THEN 'big' ELSE 'small' END AS size, "
              "coalesce(name, 'n/a') FROM " +
              table + " WHERE id = " + num(100000);
        break;
    }
    out.push_back(std::move(sql));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> corpus;
  double seconds = 2.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      if (!in) {
        std::cerr << "cannot open " << argv[i] << "\n";
        return 2;
      }
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) corpus.push_back(line);
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::cerr << "usage: parse_bench [--file F] [--seconds S]\n";
      return 2;
    }
  }
  if (corpus.empty()) corpus = generateCorpus(600);

  morvel_parser_init();
  size_t bytes = 0;
  size_t statements = 0;
  size_t replyBytes = 0;
  auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  do {
    for (const std::string& sql : corpus) {
      ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
      if (r.is_error) {
        std::cerr << "parse failed: " << r.error_msg << "\n  in: " << sql << "\n";
        morvel_free_buffer(r.error_msg);
        return 1;
      }
      replyBytes += static_cast<size_t>(r.data_len);
      morvel_free_buffer(r.data);
      bytes += sql.size();
      ++statements;
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  std::printf("MBps=%.1f stmts_per_s=%.0f reply_bytes_per_stmt=%.0f\n", bytes / elapsed / 1e6,
              statements / elapsed, static_cast<double>(replyBytes) / statements);
  return 0;
}
