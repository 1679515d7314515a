// Parse throughput on one core, in one run and on the same text: morvel_parse_sql alone
// (MessagePack reply included), the decoding of those replies alone (pre-scan and decoding into
// the engine's syntax tree), and the engine's SQL text entry parse_sql (text to the engine's
// syntax tree: checks, splitting, case folding, the parser call, pre-scan and decoding); then,
// for the peer, SQLite's statement compile of the same corpus (parse_peer_sqlite.py beside this
// file, run from here).
//
//   parse_bench [--file F] [--corpus select|insert|update|create|all] [--seconds S] [--print]
//               [--no-peer]
//
// MBps counts wall-clock time, cpu_MBps the thread's CPU time. Without --file it generates corpora
// (typical SELECTs; INSERTs of 100 rows each; UPDATEs; CREATE TABLEs) and times each of the chosen
// ones (all by default); with --file it parses the statements of F, one per line. Prints per
// corpus: "NAME parser ...", "NAME decode ...", "NAME parser_then_decode ..." (both on each
// statement in turn), "NAME parse_sql ... of_parser=R" (R the parse_sql rate over the parser's),
// "NAME per_stmt_us parser=P decode=D parser_then_decode=B parse_sql=T text_entry=X" (X: what
// parse_sql does besides the two, the median difference of passes through parse_sql and
// through both stages taken in turn; all from CPU time), and unless --no-peer
// "NAME sqlite MBps=... stmts_per_s=... skipped=N" with "NAME parse_sql_over_sqlite=Q" (Q the
// wall-clock MBps ratio). Then "NAME best_round_us parser=P decode=D parse_sql=T" and
// "NAME best_round parse_sql MBps=..." (with the peer: "NAME best_round sqlite MBps=..." and
// "NAME best_round parse_sql_over_sqlite=Q"): short passes over the corpus, the stages taken in
// turn, each reported by its fastest pass, since a core of this shared machine can run at half
// speed for seconds at a time. --print writes the corpus instead.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "parser/morvel_sql_parser.h"
#include "sql/ast/decode.h"
#include "sql/parse/parse_sql.h"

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

std::vector<std::string> generateInserts(size_t count) {
  std::mt19937_64 rng(7);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string sql = "INSERT INTO orders (id, customer_id, status, amount, created_at) VALUES ";
    for (int row = 0; row < 100; ++row) {
      if (row) sql += ", ";
      sql += "(" + std::to_string(rng() % 10000000) + ", " + std::to_string(rng() % 100000) +
             ", '" + (rng() % 2 ? "shipped" : "pending") + "', " + std::to_string(rng() % 100000) +
             "." + std::to_string(rng() % 100) + ", '2024-0" + std::to_string(1 + rng() % 9) +
             "-1" + std::to_string(rng() % 10) + " 12:00:00')";
    }
    out.push_back(std::move(sql));
  }
  return out;
}

std::vector<std::string> generateUpdates(size_t count) {
  std::mt19937_64 rng(11);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string n = std::to_string(rng() % 100000);
    switch (i % 3) {
      case 0:
        out.push_back("UPDATE orders SET status = 'shipped', amount = amount * 1.1 WHERE id = " +
                      n);
        break;
      case 1:
        out.push_back(
            "UPDATE line_items SET quantity = quantity + 1, updated_at = CURRENT_TIMESTAMP FROM "
            "orders WHERE line_items.order_id = orders.id AND orders.customer_id = " +
            n + " RETURNING line_items.id");
        break;
      default:
        out.push_back("UPDATE customers SET name = 'n" + n +
                      "', tier = CASE WHEN score > 100 THEN 'gold' ELSE 'basic' END WHERE id IN (" +
                      n + ", " + std::to_string(rng() % 1000) + ")");
        break;
    }
  }
  return out;
}

std::vector<std::string> generateCreates(size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    out.push_back("CREATE TABLE IF NOT EXISTS orders_" + n +
                  " (id BIGINT PRIMARY KEY, customer_id BIGINT NOT NULL REFERENCES customers (id) "
                  "ON DELETE CASCADE, status VARCHAR(20) NOT NULL DEFAULT 'pending', amount "
                  "DECIMAL(12, 2) CHECK (amount >= 0), note TEXT, embedding VECTOR(4, cosine), "
                  "created_at TIMESTAMP NOT NULL, UNIQUE (customer_id, created_at))");
  }
  return out;
}

// CPU time of this thread: on a shared machine the wall clock also counts time spent waiting
// for a core, so both are printed.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Rate {
  double mbps = 0;
  double cpu_mbps = 0;
  double stmts_per_s = 0;
};

// Runs `parse_one` over the corpus repeatedly for `seconds`; prints the figures under `name`.
template <class ParseOne>
bool timeLoop(const char* name, const char* what, const std::vector<std::string>& corpus,
              double seconds, ParseOne parse_one, Rate& rate) {
  size_t bytes = 0;
  size_t statements = 0;
  size_t replyBytes = 0;
  auto start = std::chrono::steady_clock::now();
  const double cpuStart = threadCpuSeconds();
  double elapsed = 0;
  do {
    for (const std::string& sql : corpus) {
      if (!parse_one(sql, replyBytes)) return false;
      bytes += sql.size();
      ++statements;
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  const double cpu = threadCpuSeconds() - cpuStart;
  rate = {bytes / elapsed / 1e6, bytes / cpu / 1e6, statements / elapsed};
  std::printf("%s %s MBps=%.1f cpu_MBps=%.1f stmts_per_s=%.0f bytes_per_stmt=%.0f", name, what,
              rate.mbps, rate.cpu_mbps, rate.stmts_per_s, static_cast<double>(bytes) / statements);
  if (replyBytes) std::printf(" reply_bytes_per_stmt=%.0f", double(replyBytes) / statements);
  return true;
}

// One statement through the parser and then the decoder, as parse_sql calls them.
bool parseThenDecode(const std::string& sql, size_t&) {
  ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
  const bool ok = !r.is_error && morvel::sql::ast::decode_reply(
                                     morvel::ByteView(r.data, static_cast<size_t>(r.data_len)))
                                     .has_value();
  morvel_free_buffer(r.is_error ? static_cast<void*>(r.error_msg) : r.data);
  if (!ok) std::cerr << "parse or decode failed on: " << sql << "\n";
  return ok;
}

bool parseSql(const std::string& sql, size_t&) {
  if (morvel::sql::parse_sql(sql)) return true;
  std::cerr << "parse_sql failed on: " << sql << "\n";
  return false;
}

// The text entry's own time per statement: passes over the corpus through parse_sql and
// through parser_then_decode taken in turn, so that both meet the same state of the machine;
// the median of the differences of each pair of passes, in microseconds per statement.
double textEntryMicros(const std::vector<std::string>& corpus, double seconds) {
  std::vector<double> differences;
  size_t unused = 0;
  auto pass = [&](bool (*parse_one)(const std::string&, size_t&)) {
    const double start = threadCpuSeconds();
    for (const std::string& sql : corpus) parse_one(sql, unused);
    return threadCpuSeconds() - start;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    const double entry = pass(parseSql);
    const double stages = pass(parseThenDecode);
    differences.push_back((entry - stages) * 1e6 / static_cast<double>(corpus.size()));
  } while (std::chrono::steady_clock::now() < until);
  std::sort(differences.begin(), differences.end());
  return differences[differences.size() / 2];
}

// The peer's figure on the same corpus: parse_peer_sqlite.py run on a copy of it. False when
// there is no Python or the script fails.
struct PeerRate {
  double mbps = 0;
  double best_mbps = 0;  // the fastest pass over the corpus
};

bool timePeer(const char* name, const std::vector<std::string>& corpus, double seconds,
              const Rate& engine, PeerRate& peer) {
  char path[] = "/tmp/parse_bench_corpus_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  {
    std::ofstream out(path);
    for (const std::string& sql : corpus) out << sql << '\n';
  }
  const std::string venv = std::string(MORVEL_SOURCE_DIR) + "/.venv/bin/python3";
  const std::string python = std::ifstream(venv) ? venv : "python3";
  const std::string command = python + " " + MORVEL_SOURCE_DIR + "/bench/parse_peer_sqlite.py " +
                              path + " " + std::to_string(seconds);
  std::string line;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) line += buffer;
    if (pclose(pipe) != 0) line.clear();
  }
  std::remove(path);
  close(fd);
  double mbps = 0;
  double stmts = 0;
  long skipped = 0;
  double best = 0;
  if (std::sscanf(line.c_str(), "MBps=%lf stmts_per_s=%lf skipped=%ld best_MBps=%lf", &mbps, &stmts,
                  &skipped, &best) != 4 ||
      mbps <= 0) {
    std::printf("%s sqlite unavailable\n", name);
    return false;
  }
  std::printf("%s sqlite MBps=%.1f stmts_per_s=%.0f skipped=%ld\n", name, mbps, stmts, skipped);
  std::printf("%s parse_sql_over_sqlite=%.2f\n", name, engine.mbps / mbps);
  peer = {mbps, best};
  return true;
}

// The fastest pass over the corpus of each stage, passes of the stages taken in turn for
// `seconds`; printed in microseconds per statement, with parse_sql's rate beside the peer's best.
void timeBestRounds(const char* name, const std::vector<std::string>& corpus,
                    const std::vector<std::vector<uint8_t>>& replies, double seconds,
                    const PeerRate* peer) {
  size_t unused = 0;
  auto pass = [&](auto parse_one) {
    const double start = threadCpuSeconds();
    for (size_t i = 0; i < corpus.size(); ++i) parse_one(i);
    return threadCpuSeconds() - start;
  };
  double best[4] = {1e300, 1e300, 1e300, 1e300};
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    best[0] = std::min(best[0], pass([&](size_t i) {
                         const std::string& sql = corpus[i];
                         ParserResult r =
                             morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
                         morvel_free_buffer(r.is_error ? static_cast<void*>(r.error_msg) : r.data);
                       }));
    best[1] = std::min(best[1], pass([&](size_t i) {
                         (void)morvel::sql::ast::decode_reply(
                             morvel::ByteView(replies[i].data(), replies[i].size()));
                       }));
    best[2] = std::min(best[2], pass([&](size_t i) { parseThenDecode(corpus[i], unused); }));
    best[3] = std::min(best[3], pass([&](size_t i) { parseSql(corpus[i], unused); }));
  } while (std::chrono::steady_clock::now() < until);
  size_t bytes = 0;
  for (const std::string& sql : corpus) bytes += sql.size();
  const double n = static_cast<double>(corpus.size());
  std::printf("%s best_round_us parser=%.3f decode=%.3f parser_then_decode=%.3f parse_sql=%.3f\n",
              name, best[0] * 1e6 / n, best[1] * 1e6 / n, best[2] * 1e6 / n, best[3] * 1e6 / n);
  const double mbps = static_cast<double>(bytes) / best[3] / 1e6;
  std::printf("%s best_round parse_sql MBps=%.1f stmts_per_s=%.0f\n", name, mbps, n / best[3]);
  if (peer && peer->best_mbps > 0) {
    std::printf("%s best_round sqlite MBps=%.1f\n", name, peer->best_mbps);
    std::printf("%s best_round parse_sql_over_sqlite=%.2f\n", name, mbps / peer->best_mbps);
  }
}

// Times the parser alone, the decoding of its replies alone, then parse_sql, on the same corpus.
bool timeCorpus(const char* name, const std::vector<std::string>& corpus, double seconds,
                bool peer) {
  Rate parser;
  const bool parsed = timeLoop(
      name, "parser", corpus, seconds,
      [](const std::string& sql, size_t& replyBytes) {
        ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
        if (r.is_error) {
          std::cerr << "parse failed: " << r.error_msg << "\n  in: " << sql << "\n";
          morvel_free_buffer(r.error_msg);
          return false;
        }
        replyBytes += static_cast<size_t>(r.data_len);
        morvel_free_buffer(r.data);
        return true;
      },
      parser);
  if (!parsed) return false;
  std::printf("\n");

  // The replies, kept, so that their decoding is timed alone.
  std::vector<std::vector<uint8_t>> replies;
  replies.reserve(corpus.size());
  for (const std::string& sql : corpus) {
    ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
    replies.emplace_back(r.data, r.data + r.data_len);
    morvel_free_buffer(r.data);
  }
  Rate decode;
  size_t next = 0;
  const bool decoded = timeLoop(
      name, "decode", corpus, seconds,
      [&](const std::string& sql, size_t&) {
        const std::vector<uint8_t>& reply = replies[next];
        next = next + 1 == replies.size() ? 0 : next + 1;
        if (!morvel::sql::ast::decode_reply(morvel::ByteView(reply.data(), reply.size()))) {
          std::cerr << "decode failed on the reply of: " << sql << "\n";
          return false;
        }
        return true;
      },
      decode);
  if (!decoded) return false;
  std::printf("\n");

  // The two in turn on each statement, as parse_sql calls them: the difference to parse_sql is
  // the text entry's own work, with the cost of running both stages in one loop on both sides.
  Rate both;
  if (!timeLoop(name, "parser_then_decode", corpus, seconds, parseThenDecode, both)) return false;
  std::printf("\n");

  Rate engine;
  if (!timeLoop(name, "parse_sql", corpus, seconds, parseSql, engine)) return false;
  std::printf(" of_parser=%.2f\n", engine.cpu_mbps / parser.cpu_mbps);

  // Microseconds per statement from CPU time: statements per CPU second are the CPU MBps over
  // the mean statement size.
  size_t bytes = 0;
  for (const std::string& sql : corpus) bytes += sql.size();
  const double mean = static_cast<double>(bytes) / static_cast<double>(corpus.size());
  auto us = [&](const Rate& r) { return mean / r.cpu_mbps; };
  std::printf(
      "%s per_stmt_us parser=%.3f decode=%.3f parser_then_decode=%.3f parse_sql=%.3f "
      "text_entry=%.3f\n",
      name, us(parser), us(decode), us(both), us(engine), textEntryMicros(corpus, seconds));
  PeerRate peer_rate;
  const bool peer_ran = peer && timePeer(name, corpus, seconds, engine, peer_rate);
  timeBestRounds(name, corpus, replies, seconds, peer_ran ? &peer_rate : nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> file;
  std::string which = "all";
  double seconds = 2.0;
  bool print = false;  // write the chosen corpora, one statement per line, instead of timing
  bool peer = true;    // time SQLite on each corpus too
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      if (!in) {
        std::cerr << "cannot open " << argv[i] << "\n";
        return 2;
      }
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) file.push_back(line);
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--corpus") == 0 && i + 1 < argc) {
      which = argv[++i];
    } else if (std::strcmp(argv[i], "--print") == 0) {
      print = true;
    } else if (std::strcmp(argv[i], "--no-peer") == 0) {
      peer = false;
    } else {
      std::cerr << "usage: parse_bench [--file F] [--corpus select|insert|update|create|all] "
                   "[--seconds S] [--print] [--no-peer]\n";
      return 2;
    }
  }
  morvel_parser_init();
  if (!file.empty()) return timeCorpus("file", file, seconds, peer) ? 0 : 1;
  struct Corpus {
    const char* name;
    std::vector<std::string> (*make)(size_t);
    size_t count;
  };
  const Corpus corpora[] = {{"select", generateCorpus, 600},
                            {"insert", generateInserts, 20},
                            {"update", generateUpdates, 600},
                            {"create", generateCreates, 200}};
  bool any = false;
  for (const Corpus& c : corpora) {
    if (which != "all" && which != c.name) continue;
    any = true;
    if (print) {
      for (const std::string& sql : c.make(c.count)) std::printf("%s\n", sql.c_str());
      continue;
    }
    if (!timeCorpus(c.name, c.make(c.count), seconds, peer)) return 1;
  }
  if (!any) {
    std::cerr << "unknown corpus " << which << "\n";
    return 2;
  }
  return 0;
}
