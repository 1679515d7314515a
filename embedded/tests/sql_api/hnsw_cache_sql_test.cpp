// SQL statements and the database's one HNSW cache: autocommit texts and transactions take the
// cached index, publish what they committed, and leave the cache holding exactly the committed
// index whatever happens (rollbacks, failed texts, savepoints, DDL that rewrites the index).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "common/testing/test_support.h"
#include "core/tests/vector/hnsw_test_util.h"
#include "core/vector/hnsw_persistence.h"
#include "embedded/database.h"
#include "embedded/database_state.h"
#include "embedded/owned_session/hnsw_session.h"
#include "embedded/owned_session/transaction.h"
#include "embedded/owned_session/transaction_state.h"
#include "embedded/tests/embedded_test_support.h"
#include "embedded/tests/sql_api/committed_indexes.h"

namespace morvel::embedded {
namespace {

using testing::outcome;

std::string vector_text(std::mt19937& rng) {
  std::uniform_int_distribution<int> d(-9, 9);
  return "[" + std::to_string(d(rng)) + ".5, " + std::to_string(d(rng)) + ".0, " +
         std::to_string(d(rng)) + ".25]";
}

// The committed state as the cache serves it equals the store's, and the store's index holds
// exactly the table's rows.
void expect_cache_is_committed(EmbeddedDatabase& db, size_t rows, const std::string& step) {
  KvTransaction read = db.state().store.begin(TxnMode::ReadOnly);
  auto stored = read_hnsw_index("t_v", read);
  ASSERT_TRUE(stored) << step << ": " << stored.error().message();
  auto served = db.load_hnsw_index("t_v");
  ASSERT_TRUE(served) << step;
  (*served)->with_graph([&](const HnswGraph& cached) {
    stored->with_graph(
        [&](const HnswGraph& fresh) { morvel::testing::expect_same_graph(fresh, cached, false); });
  });
  EXPECT_EQ((*served)->stats().node_count, rows) << step;
  EXPECT_EQ(testing::committed_indexes_differ(db, "t"), "") << step;
}

// Random autocommit texts and transactions over one HNSW-indexed table, with the cache checked
// against the store after each; a search between steps keeps the index cached.
// Seeds 1 to 4 in memory, seed 5 on disk.
TEST(HnswCacheSql, the_cache_holds_the_committed_index_after_every_kind_of_end) {
  testutil::TempDir dir("hnsw-cache-sql");
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    auto db = seed <= 4 ? EmbeddedDatabase::create(KvStore::in_memory(), true)
                        : *EmbeddedDatabase::open(dir / "db");
    ASSERT_EQ(outcome(db->execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, v VECTOR(3, l2))")),
              "ok");
    ASSERT_EQ(outcome(db->execute_sql("CREATE INDEX t_v ON t (v) USING HNSW WITH (m = '4')")),
              "ok");
    std::mt19937 rng(seed);
    std::set<uint64_t> rows;
    uint64_t next = 1;
    auto some_row = [&]() -> uint64_t {
      if (rows.empty()) return 0;
      auto it = rows.begin();
      std::advance(it, rng() % rows.size());
      return *it;
    };
    for (int step = 0; step < 60; ++step) {
      const uint32_t kind = rng() % 9;
      std::string what;
      if (kind <= 2) {  // autocommit INSERT, UPDATE of the vector, DELETE
        const uint64_t id = kind == 0 || rows.empty() ? next++ : some_row();
        if (kind == 0 || rows.empty()) {
          what = "INSERT INTO t VALUES (" + std::to_string(id) + ", " + vector_text(rng) + ")";
          rows.insert(id);
        } else if (kind == 1) {
          what = "UPDATE t SET v = " + vector_text(rng) + " WHERE id = " + std::to_string(id);
        } else {
          what = "DELETE FROM t WHERE id = " + std::to_string(id);
          rows.erase(id);
        }
        ASSERT_EQ(outcome(db->execute_sql(what)), "ok") << what;
      } else if (kind == 3) {  // a text whose second statement fails: nothing of it stays
        const uint64_t first = next++;
        const uint64_t second = rows.empty() ? next++ : some_row();
        what = "INSERT INTO t VALUES (" + std::to_string(first) + ", " + vector_text(rng) +
               "); INSERT INTO t VALUES (" + std::to_string(second) + ", [1.0, 2.0, 3.0])";
        const bool fails = rows.contains(second);
        EXPECT_EQ(db->execute_sql_batch(what).has_value(), !fails) << what;
        if (!fails) rows.insert({first, second});
      } else if (kind <= 6) {  // a transaction of SQL, committed, rolled back or to a savepoint
        auto txn = std::move(*db->begin(true));
        std::set<uint64_t> changed = rows;
        const uint64_t id = next++;
        what = "txn insert " + std::to_string(id);
        ASSERT_EQ(outcome(txn->execute_sql("INSERT INTO t VALUES (" + std::to_string(id) + ", " +
                                           vector_text(rng) + ")")),
                  "ok");
        changed.insert(id);
        if (kind == 6) {
          ASSERT_EQ(outcome(txn->savepoint("s")), "ok");
          ASSERT_EQ(outcome(txn->execute_sql("INSERT INTO t VALUES (" + std::to_string(next++) +
                                             ", " + vector_text(rng) + ")")),
                    "ok");
          ASSERT_EQ(outcome(txn->rollback_to_savepoint("s")), "ok");
          if (uint64_t victim = some_row()) {
            ASSERT_EQ(
                outcome(txn->execute_sql("DELETE FROM t WHERE id = " + std::to_string(victim))),
                "ok");
            changed.erase(victim);
          }
        }
        if (kind == 5) {
          ASSERT_EQ(outcome(txn->rollback()), "ok");
        } else {
          ASSERT_EQ(outcome(txn->commit()), "ok");
          rows = changed;
        }
      } else if (kind == 7) {  // the index rewritten past its state, between rows of one text
        const uint64_t before = next++, after = next++;
        const bool truncate = rng() % 2 == 0;
        what = "INSERT INTO t VALUES (" + std::to_string(before) + ", " + vector_text(rng) + "); " +
               (truncate ? std::string("TRUNCATE TABLE t; ")
                         : std::string("DROP INDEX t_v; CREATE INDEX t_v ON t (v) USING HNSW "
                                       "WITH (m = '4'); ")) +
               "INSERT INTO t VALUES (" + std::to_string(after) + ", " + vector_text(rng) + ")";
        ASSERT_EQ(outcome(db->execute_sql_batch(what)), "ok") << what;
        if (truncate) rows.clear();
        if (!truncate) rows.insert(before);
        rows.insert(after);
      } else {  // a nearest-neighbour query through SQL reads the cached index
        what =
            "SELECT id FROM t ORDER BY vector_distance(v, " + vector_text(rng) + ", 'l2') LIMIT 3";
        ASSERT_TRUE(db->execute_sql(what)) << what;
      }
      expect_cache_is_committed(
          *db, rows.size(),
          "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + what);
      if (::testing::Test::HasFailure()) return;
    }
    if (seed == 5) {  // what the disk holds after a reopen is the index the cache served
      std::shared_ptr<HnswIndex> served = *db->load_hnsw_index("t_v");
      db.reset();
      auto reopened = EmbeddedDatabase::open(dir / "db");
      ASSERT_TRUE(reopened);
      KvTransaction read = (*reopened)->state().store.begin(TxnMode::ReadOnly);
      auto stored = read_hnsw_index("t_v", read);
      ASSERT_TRUE(stored) << stored.error().message();
      served->with_graph([&](const HnswGraph& cached) {
        stored->with_graph([&](const HnswGraph& fresh) {
          morvel::testing::expect_same_graph(fresh, cached, false);
        });
      });
    }
  }
}

// An autocommit INSERT and a KNN query use the cached graph: the cache holds the same index
// object throughout, where reading the store would put a new one there.
TEST(HnswCacheSql, statements_reuse_the_cached_graph) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  ASSERT_EQ(outcome(db->execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, v VECTOR(3, l2))")),
            "ok");
  ASSERT_EQ(outcome(db->execute_sql("CREATE INDEX t_v ON t (v) USING HNSW")), "ok");
  ASSERT_EQ(outcome(db->execute_sql("INSERT INTO t VALUES (1, [1.0, 0.0, 0.0])")), "ok");
  std::shared_ptr<HnswIndex> cached = db->state().hnsw_cache.get("t_v");
  ASSERT_NE(cached, nullptr);
  ASSERT_EQ(outcome(db->execute_sql("INSERT INTO t VALUES (2, [0.0, 1.0, 0.0])")), "ok");
  EXPECT_EQ(db->state().hnsw_cache.get("t_v"), cached);
  auto r = db->execute_sql(
      "SELECT id FROM t ORDER BY vector_distance(v, [0.0, 0.9, 0.0], 'l2') "
      "LIMIT 1");
  ASSERT_TRUE(r);
  EXPECT_EQ(db->state().hnsw_cache.get("t_v"), cached);
  auto hits = db->search_hnsw("t_v", std::vector<float>{0, 0.9f, 0}, 1, std::nullopt);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->hits.size(), 1u);
  EXPECT_EQ(load_be<uint64_t>(hits->hits[0].key.data()), 2u);
}

// Writers on several threads insert rows (a conflict is retried) while a reader searches through
// SQL and the Python layer's search: no statement fails otherwise (a commit landing while a
// statement reads the index is a conflict, not a corrupted index), and afterwards the cache
// serves the committed index, which holds every row.
TEST(HnswCacheSql, concurrent_inserts_and_searches_leave_the_committed_index_cached) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  ASSERT_EQ(outcome(db->execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, v VECTOR(3, l2))")),
            "ok");
  ASSERT_EQ(outcome(db->execute_sql("CREATE INDEX t_v ON t (v) USING HNSW WITH (m = '4')")), "ok");
  constexpr int kWriters = 3, kRows = 40;
  std::atomic<int> failures{0}, writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(w + 1);
      for (int i = 0; i < kRows; ++i) {
        const std::string text =
            "INSERT INTO t VALUES (" + std::to_string(w * 1000 + i) + ", " + vector_text(rng) + ")";
        for (;;) {
          auto r = db->execute_sql(text);
          if (r) break;
          if (r.error().message().find("conflict") == std::string::npos) {
            ADD_FAILURE() << text << ": " << r.error().message();
            ++failures;
            break;
          }
        }
      }
      --writers_left;
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(99);
    while (writers_left > 0) {
      auto sql = db->execute_sql("SELECT id FROM t ORDER BY vector_distance(v, " +
                                 vector_text(rng) + ", 'l2') LIMIT 3");
      auto api = db->search_hnsw("t_v", std::vector<float>{0.5f, 1, 2}, 3, 20);
      if (!sql || !api) {
        ADD_FAILURE() << (sql ? "ok" : sql.error().message()) << " / "
                      << (api ? "ok" : api.error().message());
        ++failures;
      }
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  expect_cache_is_committed(*db, kWriters * kRows, "after the threads");
}

}  // namespace
}  // namespace morvel::embedded
