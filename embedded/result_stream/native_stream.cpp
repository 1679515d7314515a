// The native stream worker and the consumer-side operations on its control record.
#include "embedded/result_stream/native_stream.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace morvel::embedded {

namespace {

using StateGuard = Mutex<NativeStreamState>::Guard;
using TerminalKind = NativeTerminalOutcome::Kind;
using MsgKind = NativeStreamMessage::Kind;

constexpr size_t kWorkerStackBytes = 2u << 20;
constexpr auto kRecheckInterval = std::chrono::milliseconds(20);

CodedFailure ns_failure(std::string_view message, std::string_view code) {
  return {std::string(code), std::string(message)};
}
CodedFailure ns_state_poisoned() {
  return ns_failure("native async stream state lock poisoned", "stream_failure");
}
CodedFailure ns_worker_gone() {
  return ns_failure("native async stream worker stopped without a terminal outcome",
                    "stream_failure");
}

// The idle check of the worker, state lock held: fires when items have waited undelivered for
// the whole time-out and no receive is under way.
bool ns_idle_fires(NativeStreamControl& c, NativeStreamState& s) {
  if (!c.consumer_idle_timeout || !s.undelivered_since || s.receive_in_flight) return false;
  auto elapsed = mono_now() - *s.undelivered_since;
  if (elapsed < MonoClock::duration::zero()) elapsed = MonoClock::duration::zero();
  if (elapsed < *c.consumer_idle_timeout) return false;
  s.stop_requested = true;
  s.report_terminal = true;
  s.terminal = {TerminalKind::Failed,
                ns_failure("stream consumer idle timeout elapsed", "stream_timeout")};
  c.change.notify_all();
  return true;
}

// The worker's timed wait on the change signal; false when the state lock is poisoned on
// waking.
bool ns_wait_for_change(NativeStreamControl& c, StateGuard& g) {
  std::optional<std::chrono::milliseconds> limit = kRecheckInterval;
  if (c.consumer_idle_timeout && g->undelivered_since) {
    auto elapsed = mono_now() - *g->undelivered_since;
    if (elapsed < MonoClock::duration::zero()) elapsed = MonoClock::duration::zero();
    auto remaining = *c.consumer_idle_timeout - elapsed;
    if (remaining > std::chrono::nanoseconds::zero()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining);
      limit = ms.count() >= 4294967295LL ? std::nullopt : std::optional(ms);
    }
  }
  g->worker_waiting = true;
  if (limit) {
    c.change.wait_for(g.native(), *limit);
  } else {
    c.change.wait(g.native());
  }
  if (c.state.is_poisoned()) return false;
  g->worker_waiting = false;
  return true;
}

void ns_worker_loop(NativeStreamControl& c, NativeSender<NativeStreamMessage>& sender) {
  // The state lock is kept from a sent item straight into the next wait for demand: one
  // acquisition fewer per item for the consumer to contend with.
  std::optional<StateGuard> g;
  if (auto first = c.state.lock()) {
    g.emplace(std::move(*first));
  } else {
    return;
  }
  for (;;) {
    for (;;) {
      if ((*g)->stop_requested) return;
      if (c.prefetch_batches > 0) {
        if ((*g)->in_flight < c.prefetch_batches) break;
      } else if ((*g)->demand_credits > 0) {
        (*g)->demand_credits -= 1;
        break;
      }
      if (ns_idle_fires(c, **g)) return;
      if (!ns_wait_for_change(c, *g)) return;
    }
    g.reset();
    NativeStreamMessage msg = c.source->produce();
    const MsgKind kind = msg.kind;
    CodedFailure failure = kind == MsgKind::Failed ? msg.failure : CodedFailure{};
    for (;;) {
      if (auto relocked = c.state.lock()) {
        g.emplace(std::move(*relocked));
      } else {
        return;
      }
      if ((*g)->stop_requested) return;
      ChannelSend sent = sender.try_send(msg);
      if (sent == ChannelSend::Sent) {
        NativeStreamState& s = **g;
        if (kind == MsgKind::Item) {
          s.in_flight += 1;
          if (!s.undelivered_since) s.undelivered_since = mono_now();
        } else if (kind == MsgKind::End) {
          s.terminal = {TerminalKind::Exhausted, {}};
        } else {
          s.terminal = {TerminalKind::Failed, std::move(failure)};
        }
        c.change.notify_all();
        if (kind != MsgKind::Item) return;
        break;
      }
      if (sent == ChannelSend::Disconnected) return;
      if (ns_idle_fires(c, **g)) return;
      if (!ns_wait_for_change(c, *g)) return;
      g.reset();
    }
  }
}

struct WorkerStart {
  std::shared_ptr<NativeStreamControl> control;
  NativeSender<NativeStreamMessage> sender;
};

void* ns_worker_entry(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  NativeStreamControl& c = *start->control;
  try {
    ns_worker_loop(c, start->sender);
  } catch (...) {
    // A failure escaping the loop leaves no terminal outcome; dropping the sender below tells
    // a waiting receive.
  }
  bool finalise = true;
  if (auto g = c.state.lock()) {
    finalise = (*g)->stop_requested && !(*g)->source_finalised_by_shutdown;
  }
  if (finalise) {
    try {
      (void)c.source->cancel();
    } catch (...) {
    }
  }
  // The sender goes before the control reference, so the consumer never waits on a channel
  // that no thread can fill.
  start.reset();
  return nullptr;
}

enum class BeginResult : uint8_t { Proceed, End };

Result<BeginResult, CodedFailure> ns_begin_locked(NativeStreamControl& c, NativeStreamState& s) {
  if (s.receive_in_flight) {
    return unexpected(ns_failure("only one __anext__ call may be in flight", "stream_busy"));
  }
  if (s.terminal_delivered) {
    if (s.terminal.kind == TerminalKind::Exhausted) return BeginResult::End;
    if (s.terminal.kind == TerminalKind::Failed) return unexpected(s.terminal.failure);
  }
  if ((!s.report_terminal && s.in_flight > 0) || s.terminal.kind == TerminalKind::None) {
    s.receive_in_flight = true;
    if (!c.inline_mode && c.prefetch_batches == 0 && !s.credit_outstanding) {
      if (s.demand_credits != std::numeric_limits<uint64_t>::max()) s.demand_credits += 1;
      s.credit_outstanding = true;
      if (s.worker_waiting) c.change.notify_all();
    }
    return BeginResult::Proceed;
  }
  if (s.terminal.kind == TerminalKind::Exhausted) return BeginResult::Proceed;
  return unexpected(s.terminal.failure);
}

Result<BeginResult, CodedFailure> ns_begin_receive(NativeStreamControl& c) {
  auto g = c.state.lock();
  if (!g) return unexpected(ns_state_poisoned());
  return ns_begin_locked(c, **g);
}

// The end of a receive. `msg` is what was received (null: nothing); `disconnected` says the
// channel was found empty with its sender gone. Gives the message to deliver (moved out of
// `msg`), or the end or failure to report instead; nothing when nothing was received and the
// stream goes on (a poll that finds no message).
std::optional<NativeStreamMessage> ns_finish_locked(NativeStreamControl& c, NativeStreamState& s,
                                                    NativeStreamMessage* msg, bool disconnected) {
  s.receive_in_flight = false;
  if (msg != nullptr) {
    s.credit_outstanding = false;
    if (msg->kind == MsgKind::Item && !c.inline_mode) {
      uint64_t before = s.in_flight;
      s.in_flight = before == 0 ? 0 : before - 1;
      if (before <= 1) s.undelivered_since.reset();
    }
  }
  if (s.worker_waiting) c.change.notify_all();
  if (s.report_terminal || (msg == nullptr && disconnected)) {
    switch (s.terminal.kind) {
      case TerminalKind::Exhausted:
        s.terminal_delivered = true;
        return NativeStreamMessage::end();
      case TerminalKind::Failed:
        s.terminal_delivered = true;
        return NativeStreamMessage::failed(s.terminal.failure);
      case TerminalKind::None:
        if (msg == nullptr && disconnected) return NativeStreamMessage::failed(ns_worker_gone());
        break;
    }
  }
  if (msg == nullptr) return std::nullopt;
  if (msg->kind != MsgKind::Item) {
    // Inline mode records the outcome here; a worker recorded it when it sent the message.
    if (s.terminal.kind == TerminalKind::None) {
      s.terminal = msg->kind == MsgKind::End
                       ? NativeTerminalOutcome{TerminalKind::Exhausted, {}}
                       : NativeTerminalOutcome{TerminalKind::Failed, msg->failure};
    }
    s.terminal_delivered = true;
  }
  return std::move(*msg);
}

std::optional<NativeStreamMessage> ns_finish_receive(NativeStreamControl& c,
                                                     NativeStreamMessage* msg, bool disconnected) {
  auto g = c.state.lock();
  if (!g) return NativeStreamMessage::failed(ns_state_poisoned());
  return ns_finish_locked(c, **g, msg, disconnected);
}

NativeStreamMessage ns_receiver_poisoned(NativeStreamControl& c) {
  (void)ns_finish_receive(c, nullptr, false);
  return NativeStreamMessage::failed(
      ns_failure("native async stream receiver lock poisoned", "stream_failure"));
}

}  // namespace

NativeStreamControl::NativeStreamControl(std::shared_ptr<NativeStreamSource> src,
                                         const NativeWorkerOptions& opts,
                                         std::optional<std::chrono::nanoseconds> idle_timeout,
                                         std::optional<NativeReceiver<NativeStreamMessage>> recv)
    : kind(src->kind()),
      source(std::move(src)),
      consumer_idle_timeout(idle_timeout),
      channel(recv ? recv->core() : nullptr),
      receiver(LockMessage{"native async stream receiver lock poisoned"}, std::move(recv)),
      state(LockMessage{"native async stream state lock poisoned"}),
      worker(LockMessage{"native async worker lock poisoned"}),
      prefetch_batches(opts.prefetch_batches),
      inline_mode(opts.inline_mode) {}

NativeStreamControl::~NativeStreamControl() {
  auto handle = worker.lock_ignoring_poison();
  if (!*handle) return;
  if (pthread_equal(**handle, pthread_self())) {
    pthread_detach(**handle);
  } else {
    pthread_join(**handle, nullptr);
  }
}

Result<std::optional<std::chrono::nanoseconds>, CodedFailure> validate_native_options(
    const NativeWorkerOptions& opts) {
  if (opts.prefetch_batches > opts.max_buffered_batches) {
    return unexpected(ns_failure("prefetch_batches must be between zero and max_buffered_batches",
                                 "stream_resource_limit"));
  }
  if (!opts.consumer_idle_timeout) return std::optional<std::chrono::nanoseconds>();
  double secs = *opts.consumer_idle_timeout;
  if (!std::isfinite(secs) || secs < 0) {
    return unexpected(ns_failure(
        "consumer_idle_timeout must be a finite non-negative number of seconds", "stream_timeout"));
  }
  // Beyond some 292 years the time-out cannot elapse anyway; keep it at the largest duration.
  constexpr double kMaxSeconds = 9.2e9;
  if (secs >= kMaxSeconds) return std::optional(std::chrono::nanoseconds::max());
  return std::optional(std::chrono::nanoseconds(static_cast<int64_t>(std::llround(secs * 1e9))));
}

Result<std::shared_ptr<NativeStreamControl>, CodedFailure> spawn_native_stream_worker(
    std::shared_ptr<NativeStreamSource> source, const NativeWorkerOptions& opts) {
  auto idle = validate_native_options(opts);
  if (!idle) return unexpected(std::move(idle).error());
  if (opts.inline_mode) {
    return std::make_shared<NativeStreamControl>(std::move(source), opts, *idle, std::nullopt);
  }
  auto [sender, receiver] = make_native_channel<NativeStreamMessage>(opts.max_buffered_batches);
  auto control = std::make_shared<NativeStreamControl>(source, opts, *idle, std::move(receiver));
  auto* start = new WorkerStart{control, std::move(sender)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &ns_worker_entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    (void)source->cancel();
    return unexpected(ns_failure(
        std::string("native async stream worker could not be started: ") + std::strerror(rc),
        "stream_failure"));
  }
  auto handle = control->worker.lock_ignoring_poison();
  *handle = thread;
  return control;
}

NativeStreamMessage receive_native_item(const std::shared_ptr<NativeStreamControl>& control) {
  NativeStreamControl& c = *control;
  auto begun = ns_begin_receive(c);
  if (!begun) return NativeStreamMessage::failed(std::move(begun).error());
  if (*begun == BeginResult::End) return NativeStreamMessage::end();
  if (c.inline_mode) {
    NativeStreamMessage produced = c.source->produce();
    return *ns_finish_receive(c, &produced, false);
  }
  std::optional<NativeStreamMessage> msg;
  {
    auto rl = c.receiver.lock();
    if (!rl || !**rl) return ns_receiver_poisoned(c);
    msg = (**rl)->recv();
  }
  if (!msg) return *ns_finish_receive(c, nullptr, true);
  return *ns_finish_receive(c, &*msg, false);
}

std::optional<NativeStreamMessage> poll_native_item(
    const std::shared_ptr<NativeStreamControl>& control) {
  NativeStreamControl& c = *control;
  if (c.inline_mode) return receive_native_item(control);
  // A poll never waits, so it begins, takes and finishes in one section of the state lock
  // (taken before the channel's own lock, as the worker's send does) instead of three: the
  // event loop polls once per item and every section is one the worker may contend for.
  auto g = c.state.lock();
  if (!g) return NativeStreamMessage::failed(ns_state_poisoned());
  auto begun = ns_begin_locked(c, **g);
  if (!begun) return NativeStreamMessage::failed(std::move(begun).error());
  if (*begun == BeginResult::End) return NativeStreamMessage::end();
  std::optional<NativeStreamMessage> msg;
  ChannelTake took = c.channel->try_recv(msg);
  if (took == ChannelTake::Message) return ns_finish_locked(c, **g, &*msg, false);
  return ns_finish_locked(c, **g, nullptr, took == ChannelTake::Disconnected);
}

Result<void, CodedFailure> shutdown_native_stream(
    const std::shared_ptr<NativeStreamControl>& control, bool close) {
  NativeStreamControl& c = *control;
  CodedFailure failure = close ? ns_failure("stream is closed", "stream_closed")
                               : ns_failure("stream was cancelled", "stream_cancelled");
  bool ended_by_itself = false;
  {
    auto g = c.state.lock();
    if (!g) return unexpected(ns_state_poisoned());
    NativeStreamState& s = **g;
    if (s.terminal.kind != TerminalKind::None && !s.report_terminal) {
      ended_by_itself = true;
    } else {
      s.stop_requested = true;
      s.source_finalised_by_shutdown = true;
      s.report_terminal = true;
      s.terminal = {TerminalKind::Failed, failure};
      c.change.notify_all();
    }
  }
  std::optional<pthread_t> thread;
  {
    auto w = c.worker.lock();
    if (!w) return unexpected(ns_failure("native async worker lock poisoned", "stream_failure"));
    thread = std::exchange(**w, std::nullopt);
  }
  // A worker that ended by itself has sent its last message and is on its way out; joining it
  // here keeps no finished thread behind.
  if (thread) pthread_join(*thread, nullptr);
  if (ended_by_itself) return {};
  return close ? c.source->close() : c.source->cancel();
}

std::string_view native_failure_status_text(std::string_view code) {
  if (code == "stream_closed") return "closed";
  if (code == "stream_cancelled") return "cancelled";
  if (code == "stream_timeout") return "timed_out";
  if (code == "stream_resource_limit") return "resource_limit";
  return "failed";
}

std::optional<NativeTerminalOutcome> native_terminal(const NativeStreamControl& control) {
  auto& c = const_cast<NativeStreamControl&>(control);
  auto g = c.state.lock();
  if (!g) return std::nullopt;
  return (*g)->terminal;
}

}  // namespace morvel::embedded
