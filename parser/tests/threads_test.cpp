// Concurrency: parses on 8 threads at once, with buffers released on other threads.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "parser/morvel_sql_parser.h"

namespace morvel::parser::test {
namespace {

TEST(Threads, parallel_parses_give_identical_replies_and_free_anywhere) {
  const std::vector<std::string> inputs = {
      "SELECT a, b + 1 AS c FROM t JOIN u ON t.id = u.id WHERE a > ? ORDER BY c DESC LIMIT 5",
      "WITH x AS (SELECT 1) SELECT * FROM x UNION ALL VALUES (2)",
      "BEGIN TRANSACTION ISOLATION LEVEL SERIALIZABLE",
      "SELECT sum(x) OVER (PARTITION BY y ORDER BY z ROWS 3 PRECEDING) FROM t",
      "SELECT (1",  // an error reply
  };
  // These replies are made on one thread before the workers start, and serve as the reference for
  // every later comparison.
  std::vector<std::string> expected;
  for (const std::string& sql : inputs) {
    ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
    // The leading "E" keeps an error text from being taken for reply data with the same bytes.
    expected.push_back(r.is_error ? "E" + std::string(r.error_msg, r.error_len)
                                  : std::string(reinterpret_cast<char*>(r.data), r.data_len));
    morvel_free_buffer(r.data);
    morvel_free_buffer(r.error_msg);
  }

  // Each worker hands its buffers to the next worker, which releases them.
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::mutex mu;
  // Slot t holds the buffers that worker t has to release. Every access while the workers run is
  // made under mu.
  std::vector<std::vector<void*>> handoff(kThreads);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds since the threads are joined before those variables go out of scope.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Adding t makes neighbouring workers parse different inputs at the same time: in round 0
        // worker 0 takes input 0 and worker 6 takes input 1.
        size_t k = static_cast<size_t>(i + t) % inputs.size();
        const std::string& sql = inputs[k];
        ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
        // The reply has to be copied before the handoff, since the next worker may release the
        // buffer as soon as the lock is gone.
        std::string got = r.is_error ? "E" + std::string(r.error_msg, r.error_len)
                                     : std::string(reinterpret_cast<char*>(r.data), r.data_len);
        if (got != expected[k]) ++mismatches;
        std::vector<void*> mine;
        {
          std::lock_guard<std::mutex> lock(mu);
          handoff[(t + 1) % kThreads].push_back(r.is_error ? static_cast<void*>(r.error_msg)
                                                           : static_cast<void*>(r.data));
          // Swapping the list out keeps the lock short and lets the buffers be released outside
          // it.
          mine.swap(handoff[t]);
        }
        for (void* b : mine) morvel_free_buffer(b);
      }
    });
  }
  for (auto& w : workers) w.join();
  // A worker may receive buffers after its last round, and these are released here. No lock is
  // needed once all threads are joined.
  for (auto& list : handoff)
    for (void* b : list) morvel_free_buffer(b);
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace morvel::parser::test
