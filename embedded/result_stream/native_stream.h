// The native asynchronous stream: one worker thread per stream produces items of an SQL row or
// DataFrame batch source ahead of the consumer into a bounded channel; the consumer (an executor
// thread of the asyncio facade, or the event loop when polling) takes them one at a time and
// converts them to Python later. Items hold no Python object, so the worker never takes the
// interpreter lock. A database in thread mode "single" gets no worker: every receive produces its
// item on the calling thread (inline mode).
//
// Lock order: the state, receiver and worker locks of a control are never held together, and
// none is held while the source produces, cancels or closes.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/poison_lock.h"
#include "common/result.h"
#include "embedded/coded_failure.h"
#include "embedded/result_stream/native_channel.h"

namespace morvel::embedded {

enum class StreamSourceKind : uint8_t { SqlRows = 0, DataFrameBatches = 1 };

// One produced unit (a row, or a one-batch DataFrame with its database): native values only.
// The consumer's subclass knows how to hand it on (the Python layer converts it to an object).
class NativeStreamItem {
 public:
  virtual ~NativeStreamItem() = default;
};

// What the channel carries, and what one production step gives.
struct NativeStreamMessage {
  enum class Kind : uint8_t { Item, End, Failed };
  Kind kind = Kind::End;
  std::unique_ptr<NativeStreamItem> item;  // Item only
  CodedFailure failure;                    // Failed only: a lower-case stream code and its message

  static NativeStreamMessage of_item(std::unique_ptr<NativeStreamItem> i) {
    return {Kind::Item, std::move(i), {}};
  }
  static NativeStreamMessage end() { return {Kind::End, nullptr, {}}; }
  static NativeStreamMessage failed(CodedFailure f) {
    return {Kind::Failed, nullptr, std::move(f)};
  }
};

// The stream a worker drives. produce, cancel and close run on the worker thread, or on the
// consumer's thread (inline mode, shutdown), never with a lock of the control held and never
// with the interpreter lock taken by the source itself; they must be safe to call from any
// thread one at a time. The consumer's subclass adds its own status report.
class NativeStreamSource {
 public:
  virtual ~NativeStreamSource() = default;
  virtual StreamSourceKind kind() const = 0;
  // One production step: an item, the end, or a failure.
  virtual NativeStreamMessage produce() = 0;
  virtual Result<void, CodedFailure> cancel() = 0;
  virtual Result<void, CodedFailure> close() = 0;
};

struct NativeTerminalOutcome {
  enum class Kind : uint8_t { None, Exhausted, Failed };
  Kind kind = Kind::None;
  CodedFailure failure;  // Failed only
};

struct NativeStreamState {
  NativeTerminalOutcome terminal;
  // When the channel last went from holding no undelivered item to holding one.
  std::optional<MonoClock::time_point> undelivered_since;
  uint64_t in_flight = 0;       // items sent and not yet received
  uint64_t demand_credits = 0;  // receives asked for at prefetch 0
  bool stop_requested = false;
  bool source_finalised_by_shutdown = false;
  bool report_terminal = false;  // receives report the terminal outcome instead of items
  bool receive_in_flight = false;
  // A credit was granted for the pending receive and its message has not been received yet:
  // polling again while the worker produces must not let it run ahead.
  bool credit_outstanding = false;
  // The End or Failed message was handed to the consumer: later receives report it at once
  // instead of waiting on a channel that will never hold anything again.
  bool terminal_delivered = false;
  // The worker sleeps on the change signal: only then does a receive need to wake it.
  bool worker_waiting = false;
};

struct NativeWorkerOptions {
  bool inline_mode = false;
  uint64_t prefetch_batches = 1;
  uint64_t max_buffered_batches = 1;
  std::optional<double> consumer_idle_timeout;  // seconds
};

class NativeStreamControl {
 public:
  NativeStreamControl(std::shared_ptr<NativeStreamSource> source, const NativeWorkerOptions& opts,
                      std::optional<std::chrono::nanoseconds> idle_timeout,
                      std::optional<NativeReceiver<NativeStreamMessage>> receiver);
  // Joins a worker that no shutdown joined (detaches it when the worker itself drops the last
  // reference).
  ~NativeStreamControl();

  const StreamSourceKind kind;
  const std::shared_ptr<NativeStreamSource> source;
  const std::optional<std::chrono::nanoseconds> consumer_idle_timeout;
  // The channel behind `receiver` (null inline), for polls, which never wait on it.
  NativeChannelCore<NativeStreamMessage>* const channel;
  Mutex<std::optional<NativeReceiver<NativeStreamMessage>>> receiver;
  Mutex<NativeStreamState> state;
  Mutex<std::optional<pthread_t>> worker;
  const uint64_t prefetch_batches;
  // Paired with the state lock; only the worker waits on it.
  std::condition_variable change;
  const bool inline_mode;
};

// The checks of a start: prefetch_batches above max_buffered_batches ("stream_resource_limit")
// and an idle time-out that is NaN, infinite or negative ("stream_timeout"); negative zero
// passes. Gives the time-out as a duration (capped at the largest one representable).
Result<std::optional<std::chrono::nanoseconds>, CodedFailure> validate_native_options(
    const NativeWorkerOptions& opts);

// Validates, builds the control and, unless inline, starts the worker thread (2 MiB stack).
// Callers have checked max_buffered_batches >= 1. On failure the source is cancelled and
// released. Thread-safe.
Result<std::shared_ptr<NativeStreamControl>, CodedFailure> spawn_native_stream_worker(
    std::shared_ptr<NativeStreamSource> source, const NativeWorkerOptions& opts);

// One blocking receive (the interpreter lock released by the caller). Never waits once the
// stream has ended: after End or Failed was delivered, or after close, cancel or the idle
// time-out, it reports that outcome at once.
NativeStreamMessage receive_native_item(const std::shared_ptr<NativeStreamControl>& control);

// A receive that never waits on the worker (inline mode produces on this thread).
// Nothing means no message is ready yet (the caller raises "stream_pending").
std::optional<NativeStreamMessage> poll_native_item(
    const std::shared_ptr<NativeStreamControl>& control);

// Close (`close` true) or cancel: records the failure as the terminal outcome, stops and joins
// the worker, then closes or cancels the source. Does nothing on a stream that ended by itself.
// The worker's current production step finishes first. Thread-safe.
Result<void, CodedFailure> shutdown_native_stream(
    const std::shared_ptr<NativeStreamControl>& control, bool close);

// The status text a terminal failure code shows ("closed", "cancelled", "timed_out",
// "resource_limit", else "failed").
std::string_view native_failure_status_text(std::string_view code);

// The native terminal outcome (nothing when the state lock is poisoned).
std::optional<NativeTerminalOutcome> native_terminal(const NativeStreamControl& control);

}  // namespace morvel::embedded
