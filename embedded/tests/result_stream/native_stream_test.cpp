// The native stream worker over a scripted source: demand and prefetch, the end and failures
// delivered once and then repeated at once, the idle time-out, close and cancel against a
// waiting receive, a second receive refused, inline mode on the calling thread, and a worker
// that dies without an outcome.
#include "embedded/result_stream/native_stream.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace morvel::embedded {
namespace native_stream_test {

using namespace std::chrono_literals;
using MsgKind = NativeStreamMessage::Kind;

class CountItem : public NativeStreamItem {
 public:
  explicit CountItem(int v) : value(v) {}
  int value;
};

// Yields 0, 1, ... up to `rows` items, then the end (or `fail_after` items, then a failure, or
// a throw). Production waits while the gate is closed.
class ScriptedSource : public NativeStreamSource {
 public:
  explicit ScriptedSource(int rows) : rows_(rows) {}
  StreamSourceKind kind() const override { return StreamSourceKind::SqlRows; }
  NativeStreamMessage produce() override {
    entered++;
    {
      std::unique_lock<std::mutex> l(mu_);
      gate_cv_.wait(l, [&] { return gate_open_; });
    }
    producer_thread = std::this_thread::get_id();
    int n = produced++;
    if (throw_at >= 0 && n == throw_at) throw std::runtime_error("source broke");
    if (fail_at >= 0 && n == fail_at) {
      return NativeStreamMessage::failed(
          {"stream_resource_limit", "stream row exceeds resource_limit_bytes"});
    }
    if (n >= rows_) return NativeStreamMessage::end();
    return NativeStreamMessage::of_item(std::make_unique<CountItem>(n));
  }
  Result<void, CodedFailure> cancel() override {
    cancels++;
    return {};
  }
  Result<void, CodedFailure> close() override {
    closes++;
    return {};
  }

  void set_gate(bool open) {
    std::lock_guard<std::mutex> l(mu_);
    gate_open_ = open;
    gate_cv_.notify_all();
  }

  std::atomic<int> entered{0};  // production steps begun
  std::atomic<int> produced{0};
  std::atomic<int> cancels{0};
  std::atomic<int> closes{0};
  int fail_at = -1;
  int throw_at = -1;
  std::thread::id producer_thread;

 private:
  const int rows_;
  std::mutex mu_;
  std::condition_variable gate_cv_;
  bool gate_open_ = true;
};

struct Opened {
  std::shared_ptr<ScriptedSource> source;
  std::shared_ptr<NativeStreamControl> control;
};

Opened open_stream(int rows, NativeWorkerOptions opts, bool gate_open = true) {
  auto src = std::make_shared<ScriptedSource>(rows);
  src->set_gate(gate_open);
  auto c = spawn_native_stream_worker(src, opts);
  EXPECT_TRUE(c.has_value());
  return {src, c ? *c : nullptr};
}

// Waits (bounded) until `pred` holds; the worker runs on its own schedule. The bound only
// turns a hang into a failure: a loaded machine under the sanitizer may take seconds.
template <class P>
bool eventually(P pred) {
  auto until = std::chrono::steady_clock::now() + 120s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

int item_value(const NativeStreamMessage& m) {
  EXPECT_EQ(m.kind, MsgKind::Item) << m.failure.message;
  return m.kind == MsgKind::Item ? static_cast<CountItem&>(*m.item).value : -1;
}

void expect_failure(const NativeStreamMessage& m, std::string_view code, std::string_view text) {
  EXPECT_EQ(m.kind, MsgKind::Failed);
  EXPECT_EQ(m.failure.code, code);
  EXPECT_EQ(m.failure.message, text);
}

size_t thread_count() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(NativeStream, start_options_are_checked) {
  struct Case {
    uint64_t prefetch, max;
    std::optional<double> idle;
    const char* code;  // null: starts
  };
  const Case cases[] = {
      {3, 2, std::nullopt, "stream_resource_limit"},
      {0, 1, std::nullopt, nullptr},
      {1, 1, -0.0, nullptr},
      {1, 1, 0.0, nullptr},
      {1, 1, 1e300, nullptr},  // too large to elapse: kept at the largest duration
      {1, 1, -0.5, "stream_timeout"},
      {1, 1, std::nan(""), "stream_timeout"},
      {1, 1, INFINITY, "stream_timeout"},
  };
  for (const Case& c : cases) {
    auto src = std::make_shared<ScriptedSource>(0);
    auto r = spawn_native_stream_worker(src, {false, c.prefetch, c.max, c.idle});
    if (c.code == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      ASSERT_TRUE(shutdown_native_stream(*r, false));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.code);
    }
  }
  auto bad = spawn_native_stream_worker(std::make_shared<ScriptedSource>(0), {false, 2, 1, {}});
  EXPECT_EQ(bad.error().message, "prefetch_batches must be between zero and max_buffered_batches");
}

TEST(NativeStream, defaults_keep_one_item_ahead_then_deliver_all_before_end) {
  Opened s = open_stream(3, {false, 1, 1, {}});
  ASSERT_TRUE(eventually([&] { return s.source->produced == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(s.source->produced, 1);  // waits until the item is taken
  for (int i = 0; i < 3; ++i) EXPECT_EQ(item_value(receive_native_item(s.control)), i);
  EXPECT_EQ(receive_native_item(s.control).kind, MsgKind::End);
  // After the end was delivered nothing will ever arrive: report the end again, at once.
  EXPECT_EQ(receive_native_item(s.control).kind, MsgKind::End);
  auto polled = poll_native_item(s.control);
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->kind, MsgKind::End);
  EXPECT_EQ(native_terminal(*s.control)->kind, NativeTerminalOutcome::Kind::Exhausted);
  ASSERT_TRUE(shutdown_native_stream(s.control, true));  // ended by itself: nothing to do
  EXPECT_EQ(s.source->closes + s.source->cancels, 0);
  EXPECT_EQ(receive_native_item(s.control).kind, MsgKind::End);
}

TEST(NativeStream, prefetch_fills_the_channel_and_end_waits_for_room) {
  Opened s = open_stream(2, {false, 2, 2, {}});
  ASSERT_TRUE(eventually([&] { return s.source->produced == 2; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(s.source->produced, 2);
  EXPECT_EQ(native_terminal(*s.control)->kind, NativeTerminalOutcome::Kind::None);
  EXPECT_EQ(item_value(receive_native_item(s.control)), 0);
  ASSERT_TRUE(eventually(
      [&] { return native_terminal(*s.control)->kind == NativeTerminalOutcome::Kind::Exhausted; }));
  EXPECT_EQ(item_value(receive_native_item(s.control)), 1);
  EXPECT_EQ(receive_native_item(s.control).kind, MsgKind::End);
}

TEST(NativeStream, prefetch_zero_produces_one_item_per_pending_receive_however_often_polled) {
  Opened s = open_stream(10, {false, 0, 4, {}}, /*gate_open=*/false);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(s.source->entered, 0);  // nothing before the first receive
  // Polls while the worker is still producing must not add credits: the worker would run
  // ahead up to the channel bound.
  for (int i = 0; i < 5; ++i) {
    auto p = poll_native_item(s.control);
    EXPECT_FALSE(p.has_value());
  }
  s.source->set_gate(true);
  ASSERT_TRUE(eventually([&] { return s.source->produced == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(s.source->produced, 1);
  std::optional<NativeStreamMessage> got;
  ASSERT_TRUE(eventually([&] { return (got = poll_native_item(s.control)).has_value(); }));
  EXPECT_EQ(item_value(*got), 0);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(item_value(receive_native_item(s.control)), i);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(s.source->produced, 4);
  ASSERT_TRUE(shutdown_native_stream(s.control, false));
  EXPECT_EQ(s.source->cancels, 1);
}

TEST(NativeStream, source_failure_is_delivered_after_items_then_repeated_at_once) {
  Opened s = open_stream(10, {false, 1, 1, {}}, false);
  s.source->fail_at = 1;
  s.source->set_gate(true);
  EXPECT_EQ(item_value(receive_native_item(s.control)), 0);
  for (int i = 0; i < 3; ++i) {
    expect_failure(receive_native_item(s.control), "stream_resource_limit",
                   "stream row exceeds resource_limit_bytes");
  }
  auto polled = poll_native_item(s.control);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->failure.code, "stream_resource_limit");
  EXPECT_EQ(native_failure_status_text(native_terminal(*s.control)->failure.code),
            "resource_limit");
  EXPECT_EQ(s.source->produced, 2);
}

TEST(NativeStream, idle_timeout_stops_the_stream_and_cancels_the_source) {
  Opened s = open_stream(10, {false, 1, 1, 0.0});
  ASSERT_TRUE(eventually([&] { return s.source->cancels == 1; }));
  // Items still in the channel are not delivered after the time-out.
  for (int i = 0; i < 2; ++i) {
    expect_failure(receive_native_item(s.control), "stream_timeout",
                   "stream consumer idle timeout elapsed");
  }
  EXPECT_EQ(native_failure_status_text(native_terminal(*s.control)->failure.code), "timed_out");
  ASSERT_TRUE(shutdown_native_stream(s.control, true));  // a stopped stream closes again
  EXPECT_EQ(s.source->closes, 1);
  expect_failure(receive_native_item(s.control), "stream_closed", "stream is closed");
}

TEST(NativeStream, idle_clock_does_not_run_while_a_receive_waits) {
  Opened s = open_stream(10, {false, 0, 1, 0.0}, false);
  std::atomic<bool> done{false};
  NativeStreamMessage got;
  std::thread consumer([&] {
    got = receive_native_item(s.control);
    done = true;
  });
  std::this_thread::sleep_for(30ms);
  s.source->set_gate(true);
  consumer.join();
  EXPECT_EQ(item_value(got), 0);
  ASSERT_TRUE(shutdown_native_stream(s.control, false));
}

TEST(NativeStream, second_receive_is_busy_and_close_wakes_the_waiting_one) {
  Opened s = open_stream(10, {false, 0, 1, {}}, false);
  NativeStreamMessage first;
  std::atomic<bool> first_done{false};
  std::thread consumer([&] {
    first = receive_native_item(s.control);
    first_done = true;
  });
  // The first receive has begun once the worker holds its credit and waits in production.
  ASSERT_TRUE(eventually([&] { return s.source->entered == 1; }));
  expect_failure(receive_native_item(s.control), "stream_busy",
                 "only one __anext__ call may be in flight");
  auto polled = poll_native_item(s.control);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->failure.code, "stream_busy");
  EXPECT_FALSE(first_done);
  std::thread closer([&] { EXPECT_TRUE(shutdown_native_stream(s.control, true)); });
  // The close is recorded before the production step under way is let finish.
  ASSERT_TRUE(eventually([&] {
    auto g = s.control->state.lock();
    return g && (**g).stop_requested;
  }));
  s.source->set_gate(true);
  closer.join();
  consumer.join();
  expect_failure(first, "stream_closed", "stream is closed");
  EXPECT_EQ(s.source->closes, 1);
  EXPECT_EQ(s.source->cancels, 0);
  ASSERT_TRUE(shutdown_native_stream(s.control, false));  // cancel after close replaces it
  expect_failure(receive_native_item(s.control), "stream_cancelled", "stream was cancelled");
  EXPECT_EQ(s.source->cancels, 1);
}

TEST(NativeStream, shutdown_of_a_worker_waiting_for_room_returns_promptly) {
  Opened s = open_stream(1000, {false, 1, 1, {}});
  ASSERT_TRUE(eventually([&] { return s.source->produced == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(shutdown_native_stream(s.control, false));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(s.source->cancels, 1);
  // Items still queued are not delivered after the cancel.
  expect_failure(receive_native_item(s.control), "stream_cancelled", "stream was cancelled");
}

TEST(NativeStream, inline_mode_produces_on_the_calling_thread_without_a_worker) {
  size_t before = thread_count();
  Opened s = open_stream(2, {true, 0, 1, 0.0});
  EXPECT_LE(thread_count(), before);  // threads of earlier tests may still be ending
  EXPECT_EQ(s.source->produced, 0);
  EXPECT_EQ(item_value(receive_native_item(s.control)), 0);
  EXPECT_EQ(s.source->producer_thread, std::this_thread::get_id());
  std::this_thread::sleep_for(5ms);  // an idle time-out never fires inline
  auto polled = poll_native_item(s.control);
  ASSERT_TRUE(polled);
  EXPECT_EQ(item_value(*polled), 1);
  EXPECT_EQ(receive_native_item(s.control).kind, MsgKind::End);
  EXPECT_EQ(receive_native_item(s.control).kind, MsgKind::End);
  EXPECT_EQ(s.source->produced, 3);  // the end is not asked for again
  ASSERT_TRUE(shutdown_native_stream(s.control, true));
  EXPECT_EQ(s.source->closes, 0);

  Opened c = open_stream(5, {true, 1, 1, {}});
  EXPECT_EQ(item_value(receive_native_item(c.control)), 0);
  ASSERT_TRUE(shutdown_native_stream(c.control, true));
  EXPECT_EQ(c.source->closes, 1);
  expect_failure(receive_native_item(c.control), "stream_closed", "stream is closed");
  EXPECT_LE(thread_count(), before);  // threads of earlier tests may still be ending
}

TEST(NativeStream, worker_dying_without_an_outcome_fails_the_receive_instead_of_hanging) {
  Opened s = open_stream(10, {false, 1, 1, {}}, false);
  s.source->throw_at = 1;
  s.source->set_gate(true);
  EXPECT_EQ(item_value(receive_native_item(s.control)), 0);
  for (int i = 0; i < 2; ++i) {
    expect_failure(receive_native_item(s.control), "stream_failure",
                   "native async stream worker stopped without a terminal outcome");
  }
  ASSERT_TRUE(shutdown_native_stream(s.control, false));
}

TEST(NativeStream, dropping_the_last_reference_joins_a_running_worker) {
  size_t before = thread_count();
  for (int i = 0; i < 20; ++i) {
    Opened s = open_stream(1000, {false, 1, 1, {}});
    ASSERT_TRUE(shutdown_native_stream(s.control, false));
  }
  {
    Opened s = open_stream(3, {false, 1, 1, {}});
    for (int i = 0; i < 3; ++i) receive_native_item(s.control);
    EXPECT_EQ(receive_native_item(s.control).kind, MsgKind::End);
  }  // ended by itself, never shut down: the control joins the worker
  // At most as many as before: threads of earlier tests may end meanwhile.
  ASSERT_TRUE(eventually([&] { return thread_count() <= before; }));
}

}  // namespace native_stream_test
}  // namespace morvel::embedded
