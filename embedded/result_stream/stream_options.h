// The options every result stream takes (a per-row or per-batch byte limit and a deadline) and
// the three more of the native asynchronous streams, checked once when a stream opens and
// before any session is opened. Failures carry the stream codes the caller raises.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/result.h"
#include "embedded/coded_failure.h"

namespace morvel::embedded {

using StreamClock = std::chrono::steady_clock;

inline constexpr uint64_t kDefaultStreamLimitBytes = 67108864;  // 64 MiB

struct StreamOptions {
  uint64_t resource_limit_bytes = kDefaultStreamLimitBytes;  // never 0
  std::optional<StreamClock::time_point> deadline;           // none without a timeout
};

// None (absent) gives 64 MiB; 0 is stream_resource_limit "resource_limit_bytes must be
// positive", checked before the timeout. A timeout that is NaN, infinite or negative (negative
// zero passes) is stream_timeout "timeout must be a finite non-negative number of seconds"; one
// whose deadline `now` + timeout (rounded to the nanosecond, ties to even) the clock cannot
// hold is stream_timeout "timeout is too large". A timeout of 0 gives the deadline `now`.
Result<StreamOptions, CodedFailure> validate_stream_options(
    std::optional<uint64_t> resource_limit_bytes, std::optional<double> timeout,
    StreamClock::time_point now = StreamClock::now());

// The extra options of the native asynchronous openers, as extracted.
struct NativeOpenOptions {
  uint64_t max_buffered_batches = 1;
  uint64_t prefetch_batches = 1;
  std::optional<double> consumer_idle_timeout;
};

// In this order: max_buffered_batches 0 (stream_resource_limit "max_buffered_batches must be at
// least one"), prefetch_batches above it (stream_resource_limit "prefetch_batches must be
// between zero and max_buffered_batches"), an idle timeout that is NaN, infinite or negative
// (stream_timeout "consumer_idle_timeout must be a finite non-negative number of seconds").
Result<void, CodedFailure> validate_native_open_options(const NativeOpenOptions& options);

}  // namespace morvel::embedded
