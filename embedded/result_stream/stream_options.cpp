// Stream option checks and their argument extraction.
#include "embedded/result_stream/stream_options.h"

#include <cmath>
#include <limits>

namespace morvel::embedded {

namespace {

// Turns the raw numbers given when a stream opens into checked options, or into the coded failure
// of the first check that refuses. A relative timeout becomes an absolute steady-clock deadline by
// way of integer nanoseconds, with the range tested before the steps that could overflow. Nothing
// is kept between calls.
CodedFailure stream_timeout_failure(const char* message) { return {"stream_timeout", message}; }

bool bad_seconds(double s) { return std::isnan(s) || std::isinf(s) || s < 0.0; }

}  // namespace

Result<StreamOptions, CodedFailure> validate_stream_options(
    std::optional<uint64_t> resource_limit_bytes, std::optional<double> timeout,
    StreamClock::time_point now) {
  StreamOptions out;
  if (resource_limit_bytes) {
    if (*resource_limit_bytes == 0) {
      return unexpected(
          CodedFailure{"stream_resource_limit", "resource_limit_bytes must be positive"});
    }
    out.resource_limit_bytes = *resource_limit_bytes;
  }
  if (!timeout) return out;
  const double seconds = *timeout;
  if (bad_seconds(seconds)) {
    return unexpected(
        stream_timeout_failure("timeout must be a finite non-negative number of seconds"));
  }
  // Seconds and fraction are converted apart, so the whole part is scaled in exact integer
  // arithmetic: 1.5 gives 1 and 500000000.
  const double whole = std::floor(seconds);
  // nearbyint rounds to nearest with ties to even in the default rounding mode.
  double nanos = std::nearbyint((seconds - whole) * 1e9);
  double secs = whole;
  // A fraction just under one can round up to a full second: 0.9999999996 gives 1e9 nanoseconds,
  // carried here into 1 second and 0.
  if (nanos >= 1e9) {
    secs += 1;
    nanos -= 1e9;
  }
  using Rep = StreamClock::duration::rep;
  constexpr double kMaxSeconds =
      double(std::numeric_limits<Rep>::max() / StreamClock::period::den) - 1;
  // Must precede the casts below, since converting a double outside the integer's range is
  // undefined. The one second taken off the limit leaves room for the nanoseconds.
  if (secs > kMaxSeconds) return unexpected(stream_timeout_failure("timeout is too large"));
  const Rep span = Rep(secs) * Rep(1000000000) + Rep(nanos);
  const Rep at = now.time_since_epoch().count();
  // Compared by subtraction because the sum of `at` and `span` could itself overflow.
  if (span > std::numeric_limits<Rep>::max() - at) {
    return unexpected(stream_timeout_failure("timeout is too large"));
  }
  out.deadline = now + StreamClock::duration(span);
  return out;
}

Result<void, CodedFailure> validate_native_open_options(const NativeOpenOptions& options) {
  if (options.max_buffered_batches == 0) {
    return unexpected(
        CodedFailure{"stream_resource_limit", "max_buffered_batches must be at least one"});
  }
  if (options.prefetch_batches > options.max_buffered_batches) {
    return unexpected(CodedFailure{
        "stream_resource_limit", "prefetch_batches must be between zero and max_buffered_batches"});
  }
  if (options.consumer_idle_timeout && bad_seconds(*options.consumer_idle_timeout)) {
    return unexpected(stream_timeout_failure(
        "consumer_idle_timeout must be a finite non-negative number of seconds"));
  }
  return {};
}

}  // namespace morvel::embedded
