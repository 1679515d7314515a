// The row producer on one thread and close / cancel / Database.close's registry walk on another,
// as a native worker and its consumer run them: the ending from the other thread wins, once, and
// the producer then repeats it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "embedded/database.h"
#include "embedded/result_stream/open_sql_stream.h"

namespace morvel::embedded {
namespace sql_stream_race_test {

// Inserts ids 1 to `rows` in a single statement; for two rows the values read (1, 'row'), (2,
// 'row'). Id 0 stays free, which the late insert at the end of the first race relies on.
std::shared_ptr<embedded::EmbeddedDatabase> filled(int rows) {
  auto db = *embedded::EmbeddedDatabase::open_in_memory();
  EXPECT_TRUE(db->execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)"));
  std::string insert = "INSERT INTO t VALUES ";
  for (int i = 1; i <= rows; ++i) {
    insert += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 'row')";
  }
  EXPECT_TRUE(db->execute_sql(insert));
  return db;
}

// The filter matches every row that filled() inserts. A failed open is reported here and comes
// back as null, so the caller has to check the handle before using it.
std::shared_ptr<SqlStreamHandle> opened(embedded::EmbeddedDatabase& db,
                                        std::shared_ptr<DatabaseControl> control,
                                        StreamRegistry& registry) {
  auto plan = db.open_sql_stream("SELECT id, s FROM t WHERE id > 0");
  EXPECT_TRUE(plan);
  auto handle = open_read_session_stream(db, std::move(control), registry,
                                         std::make_unique<embedded::SqlStreamPlan>(*plan), {}, {});
  EXPECT_TRUE(handle);
  return handle ? *handle : nullptr;
}

enum class Ender { Close, Cancel, Registry };

// Each ending lands at a fixed point, between two requests of a paused producer, so the delivered
// count and the final step can be checked exactly. The table needs more than 50 rows, or `started`
// would never be set and the main thread would spin.
TEST(SqlStreamRace, an_ending_from_another_thread_wins_once) {
  auto db = filled(20000);
  for (Ender ender : {Ender::Close, Ender::Cancel, Ender::Registry}) {
    // Mode 0 lets the producer thread make requests; with mode 1 a request off the creating thread
    // is answered with thread_mode_violation.
    auto control = std::make_shared<DatabaseControl>(0);
    StreamRegistry registry;
    auto handle = opened(*db, control, registry);
    ASSERT_TRUE(handle);
    std::atomic<uint64_t> rows{0};
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    // Written by the producer alone and read only after join(), so it needs no lock.
    SqlStreamStep last = SqlStreamEnd{};
    std::thread producer([&] {
      for (;;) {
        SqlStreamStep step = sql_stream_next(*handle);
        if (!std::holds_alternative<SqlStreamRow>(step)) {
          last = std::move(step);
          return;
        }
        // Pauses once so the ending lands while the stream is surely open; the cursor and the
        // shared record are then touched from both threads.
        if (rows.fetch_add(1) == 50) {
          started = true;
          while (!ended) std::this_thread::yield();
        }
      }
    });
    while (!started) std::this_thread::yield();
    // The checks are EXPECT, not ASSERT: returning early would destroy a joinable std::thread,
    // which terminates the process.
    switch (ender) {
      case Ender::Close:
        EXPECT_TRUE(close_sql_stream_core(*handle));
        break;
      case Ender::Cancel:
        EXPECT_TRUE(cancel_sql_stream_core(*handle));
        break;
      case Ender::Registry:
        EXPECT_TRUE(close_registered_streams(registry));
        break;
    }
    // Set only once the ending call has returned, so the producer's next request meets a stream
    // that has already ended.
    ended = true;
    producer.join();
    const uint8_t kind = handle->counters.lock_or_throw()->terminal.kind;
    const uint64_t delivered = handle->counters.lock_or_throw()->rows_delivered;
    // Both are 51 here: the request after the pause yields the failure, which is not counted as a
    // row.
    EXPECT_EQ(delivered, rows.load());
    EXPECT_LT(delivered, 20000u);
    // A cancel is recorded as Aborted in the shared outcome; the registry walk leaves the same
    // pair of records as a plain close.
    if (ender == Ender::Cancel) {
      EXPECT_EQ(kind, kTerminalCancelled);
      EXPECT_EQ(*read_shared_outcome(*handle->shared), SqlStreamOutcome::Aborted);
    } else {
      EXPECT_EQ(kind, kTerminalClosed);
      EXPECT_EQ(*read_shared_outcome(*handle->shared), SqlStreamOutcome::Closed);
    }
    const auto* error = std::get_if<CodedFailure>(&last);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ender == Ender::Cancel ? "stream_cancelled" : "stream_closed");
    // The ending repeats, and a later close changes nothing.
    auto again = sql_stream_next(*handle);
    ASSERT_TRUE(std::holds_alternative<CodedFailure>(again));
    EXPECT_EQ(std::get<CodedFailure>(again).code, error->code);
    // After a cancel this close still succeeds, yet the kind stays cancelled.
    EXPECT_TRUE(close_sql_stream_core(*handle));
    EXPECT_EQ(handle->counters.lock_or_throw()->terminal.kind, kind);
  }
  // No read session is left holding the store: a write commits.
  EXPECT_TRUE(db->execute_sql("INSERT INTO t VALUES (0, 'late')"));
}

// Nothing orders the two threads here, so the ending may come before the first row, between rows
// or after exhaustion. Hence only agreement between the handle's record and the shared outcome is
// checked, not which ending won.
TEST(SqlStreamRace, unsynchronised_endings_agree_with_the_shared_outcome) {
  auto db = filled(200);
  for (int round = 0; round < 200; ++round) {
    auto control = std::make_shared<DatabaseControl>(0);
    StreamRegistry registry;
    auto handle = opened(*db, control, registry);
    ASSERT_TRUE(handle);
    std::thread producer([&] {
      while (std::holds_alternative<SqlStreamRow>(sql_stream_next(*handle))) {
      }
    });
    // Even rounds cancel and odd rounds close; either must succeed even if the producer has
    // already drained the stream.
    EXPECT_TRUE(round % 2 == 0 ? cancel_sql_stream_core(*handle) : close_sql_stream_core(*handle));
    producer.join();
    const uint8_t kind = handle->counters.lock_or_throw()->terminal.kind;
    const SqlStreamOutcome outcome = *read_shared_outcome(*handle->shared);
    EXPECT_EQ(kind, terminal_kind_of(outcome)) << round;
    EXPECT_NE(outcome, SqlStreamOutcome::Open) << round;
  }
}

TEST(SqlStreamRace, limit_and_offset_count_under_the_handle_lock) {
  auto db = filled(10);
  auto control = std::make_shared<DatabaseControl>(0);
  StreamRegistry registry;
  auto plan = db->open_sql_stream("SELECT id FROM t WHERE id > 1 LIMIT 3 OFFSET 2");
  ASSERT_TRUE(plan);
  auto handle = open_read_session_stream(*db, control, registry,
                                         std::make_unique<embedded::SqlStreamPlan>(*plan), {}, {});
  ASSERT_TRUE(handle);
  std::vector<int32_t> ids;
  for (;;) {
    SqlStreamStep step = sql_stream_next(**handle);
    auto* row = std::get_if<SqlStreamRow>(&step);
    if (row == nullptr) {
      EXPECT_TRUE(std::holds_alternative<SqlStreamEnd>(step));
      break;
    }
    ids.push_back(row->values[0].get<sql::SqlValueKind::Integer>());
  }
  // Ids 2 to 10 pass the filter, OFFSET 2 skips 2 and 3, and LIMIT 3 keeps 4, 5 and 6; the fourth
  // request then returns the end.
  EXPECT_EQ(ids, (std::vector<int32_t>{4, 5, 6}));
  EXPECT_EQ((*handle)->counters.lock_or_throw()->terminal.kind, kTerminalExhausted);
  EXPECT_EQ(*read_shared_outcome(*(*handle)->shared), SqlStreamOutcome::Exhausted);
}

}  // namespace sql_stream_race_test
}  // namespace morvel::embedded
