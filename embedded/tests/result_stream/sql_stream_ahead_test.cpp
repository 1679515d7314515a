// Rows pulled ahead of the requests (sql_stream_next_rows), handed out as the Python stream hands
// them out: the rows, the ending, the delivered count and the terminal record are those of
// one-row requests, and an ending from elsewhere drops the rows not yet handed out.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "embedded/database.h"
#include "embedded/result_stream/open_sql_stream.h"
#include "sql/tests/executor/sql_session.h"

namespace morvel::embedded {
namespace sql_stream_ahead_test {

std::shared_ptr<EmbeddedDatabase> table_of(int rows, int long_row = 0) {
  auto db = *EmbeddedDatabase::open_in_memory();
  EXPECT_TRUE(db->execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, x INTEGER)"));
  std::string insert = "INSERT INTO t VALUES ";
  for (int i = 1; i <= rows; ++i) {
    const std::string s = i == long_row ? std::string(300, 'y') : "r" + std::to_string(i);
    insert +=
        (i > 1 ? ", (" : "(") + std::to_string(i) + ", '" + s + "', " + std::to_string(i % 7) + ")";
  }
  EXPECT_TRUE(db->execute_sql(insert));
  return db;
}

struct Opened {
  std::shared_ptr<DatabaseControl> control;
  std::unique_ptr<StreamRegistry> registry = std::make_unique<StreamRegistry>();
  std::shared_ptr<SqlStreamHandle> handle;
};

Opened open_stream(EmbeddedDatabase& db, const std::string& sql,
                   std::optional<uint64_t> limit_bytes = {}, uint8_t thread_mode = 0) {
  Opened o;
  o.control = std::make_shared<DatabaseControl>(thread_mode);
  auto plan = db.open_sql_stream(sql);
  EXPECT_TRUE(plan) << sql;
  if (!plan) return o;
  auto handle = open_read_session_stream(db, o.control, *o.registry,
                                         std::make_unique<SqlStreamPlan>(*plan), limit_bytes, {});
  EXPECT_TRUE(handle) << sql;
  if (handle) o.handle = *handle;
  return o;
}

std::string step_text(const SqlStreamStep& step) {
  if (const auto* row = std::get_if<SqlStreamRow>(&step)) {
    std::string out;
    for (const sql::SqlValue& v : row->values) out += sql::exec_testing::cell_text(v) + ",";
    return out;
  }
  if (std::holds_alternative<SqlStreamEnd>(step)) return "end";
  const auto& f = std::get<CodedFailure>(step);
  return f.code + ": " + f.message;
}

uint8_t terminal_kind(SqlStreamHandle& h) { return h.counters.lock_or_throw()->terminal.kind; }

// What a consumer saw: every step in order, then the delivered count and the terminal kind, and
// the terminal kind just before the request that ended the stream.
struct Transcript {
  std::vector<std::string> steps;
  uint64_t delivered = 0;
  uint8_t terminal = 0;
  uint8_t terminal_before_ending = 0;
  bool operator==(const Transcript&) const = default;
};

// Drains the stream as the Python stream does, with `ahead` rows per request (0: one-row
// requests through sql_stream_next).
Transcript drain(SqlStreamHandle& h, size_t ahead) {
  Transcript t;
  std::vector<SqlStreamRow> rows;
  size_t next = 0;
  for (;;) {
    if (next < rows.size() && sql_stream_may_hand_out(h)) {
      EXPECT_TRUE(note_row_handed_out(h));
      t.steps.push_back(step_text(SqlStreamStep(std::move(rows[next++]))));
      continue;
    }
    const bool dropped = next < rows.size();
    rows.clear();
    next = 0;
    t.terminal_before_ending = terminal_kind(h);
    SqlStreamStep step =
        ahead == 0 || dropped ? sql_stream_next(h) : sql_stream_next_rows(h, ahead, rows);
    t.steps.push_back(step_text(step));
    if (!std::holds_alternative<SqlStreamRow>(step)) break;
  }
  t.delivered = h.counters.lock_or_throw()->rows_delivered;
  t.terminal = terminal_kind(h);
  return t;
}

TEST(SqlStreamAhead, rows_and_endings_are_those_of_one_row_requests) {
  // Row 23 is 300 bytes of text: over the 200-byte limit of the cases that set one.
  auto db = table_of(40, 23);
  struct Case {
    const char* sql;
    std::optional<uint64_t> limit_bytes;
    const char* last;  // the expected ending's text (prefix)
  };
  const Case cases[] = {
      {"SELECT id, s FROM t WHERE x > 2", {}, "end"},
      {"SELECT id FROM t LIMIT 5", {}, "end"},
      {"SELECT id FROM t LIMIT 17 OFFSET 3", {}, "end"},
      {"SELECT id FROM t WHERE x = 9", {}, "end"},
      {"SELECT id FROM t LIMIT 0", {}, "end"},
      {"SELECT 10 / (x - 3) AS q FROM t", {}, "MORVEL"},
      {"SELECT id, s FROM t", 200, "stream_resource_limit"},
      {"SELECT id, s FROM t WHERE id > 30", 200, "end"},
  };
  for (const Case& c : cases) {
    auto single = open_stream(*db, c.sql, c.limit_bytes);
    ASSERT_TRUE(single.handle);
    const Transcript expected = drain(*single.handle, 0);
    ASSERT_FALSE(expected.steps.empty());
    EXPECT_EQ(expected.steps.back().rfind(c.last, 0), 0u) << c.sql << ": " << expected.steps.back();
    // The request that ends the stream finds it open: rows pulled ahead end nothing early.
    EXPECT_EQ(expected.terminal_before_ending, kTerminalOpen) << c.sql;
    for (size_t ahead : {1, 3, 15, 100}) {
      auto batched = open_stream(*db, c.sql, c.limit_bytes);
      ASSERT_TRUE(batched.handle);
      EXPECT_EQ(drain(*batched.handle, ahead), expected) << c.sql << " ahead " << ahead;
    }
  }
}

TEST(SqlStreamAhead, an_ending_from_elsewhere_drops_the_rows_not_handed_out) {
  auto db = table_of(30);
  enum class Ender { Close, Cancel, SharedRecord };
  struct Case {
    Ender ender;
    const char* ending;
  };
  const Case cases[] = {
      {Ender::Close, "stream_closed: stream is closed"},
      {Ender::Cancel, "stream_cancelled: stream was cancelled"},
      // Database.close's registry walk ends the shared record behind the handle's back.
      {Ender::SharedRecord, "stream_closed: stream is closed"},
  };
  for (const Case& c : cases) {
    auto o = open_stream(*db, "SELECT id FROM t");
    ASSERT_TRUE(o.handle);
    std::vector<SqlStreamRow> ahead;
    ASSERT_EQ(step_text(sql_stream_next_rows(*o.handle, 10, ahead)), "1,");
    ASSERT_EQ(ahead.size(), 10u);
    ASSERT_TRUE(sql_stream_may_hand_out(*o.handle));
    ASSERT_TRUE(note_row_handed_out(*o.handle));
    switch (c.ender) {
      case Ender::Close:
        ASSERT_TRUE(close_sql_stream_core(*o.handle));
        break;
      case Ender::Cancel:
        ASSERT_TRUE(cancel_sql_stream_core(*o.handle));
        break;
      case Ender::SharedRecord:
        ASSERT_TRUE(close_registered_streams(*o.registry));
        break;
    }
    EXPECT_FALSE(sql_stream_may_hand_out(*o.handle));
    EXPECT_EQ(step_text(sql_stream_next(*o.handle)), c.ending);
    EXPECT_EQ(o.handle->counters.lock_or_throw()->rows_delivered, 2u);
  }
}

TEST(SqlStreamAhead, rows_ahead_are_not_handed_out_off_a_single_mode_thread) {
  auto db = table_of(10);
  auto o = open_stream(*db, "SELECT id FROM t", {}, /*thread_mode=*/1);
  ASSERT_TRUE(o.handle);
  std::vector<SqlStreamRow> ahead;
  ASSERT_EQ(step_text(sql_stream_next_rows(*o.handle, 5, ahead)), "1,");
  bool may = true;
  std::string step;
  std::thread other([&] {
    may = sql_stream_may_hand_out(*o.handle);
    step = step_text(sql_stream_next(*o.handle));
  });
  other.join();
  EXPECT_FALSE(may);
  EXPECT_EQ(step, "thread_mode_violation: database is restricted to its creating thread");
}

}  // namespace sql_stream_ahead_test
}  // namespace morvel::embedded
