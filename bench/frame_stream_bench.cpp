// Bounded DataFrame streams over one CSV or Parquet file: the filter `a > 500000 And b < 0.5`
// and the projection `a*2+1 as x, s`, streamed under a byte limit (64 MiB unless --limit),
// batch by batch and dropped as they come. Prints "FORMAT seconds rows rss_growth_bytes":
// the best of --reps runs and the growth of the peak resident set (VmHWM, reset before the
// first run) over the resident set before it. frame_stream_compare.py writes the files and
// times pyarrow's streaming readers in the same run.
// Usage: frame_stream_bench csv|parquet FILE [--reps N] [--limit BYTES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "dataframe/arrow_bridge.h"
#include "dataframe/physical/streaming.h"
#include "dataframe/physical/streaming_pipeline.h"

namespace df = morvel::dataframe;

namespace {

uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}

int64_t stream_once(const df::LazyPlan& plan, uint64_t limit) {
  auto stream = df::LazyFrame::open_stream(df::LazyFrame{plan}, df::StreamLimits{1, 8192, limit});
  if (!stream) {
    std::fprintf(stderr, "frame_stream_bench: %s\n", stream.error().to_string().c_str());
    std::exit(1);
  }
  int64_t rows = 0;
  while (true) {
    auto b = stream->next_batch();
    if (!b) {
      std::fprintf(stderr, "frame_stream_bench: %s\n", b.error().to_string().c_str());
      std::exit(1);
    }
    if (!*b) return rows;
    rows += (*b)->num_rows();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: frame_stream_bench csv|parquet FILE [--reps N] [--limit BYTES]\n");
    return 2;
  }
  const std::string format = argv[1];
  const std::string path = argv[2];
  int reps = 3;
  uint64_t limit = uint64_t{64} << 20;
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--limit") == 0) limit = std::strtoull(argv[i + 1], nullptr, 10);
  }
  using B = df::FrameBinaryOperator;
  if (!df::ensure_arrow_started()) return 1;
  df::LazyPlan scan = format == "csv" ? df::scan_csv(path) : df::scan_parquet(path);
  df::FrameExpr pred = df::FrameExpr::and_(
      df::binary(df::col("a"), B::Gt, df::lit(df::FrameLiteral::of_i64(500000))),
      df::binary(df::col("b"), B::Lt, df::lit(df::FrameLiteral::of_f64(0.5))));
  df::LazyPlan plan = df::select(
      df::LazyPlan::filter(std::move(scan), std::move(pred)),
      {df::alias(df::binary(df::binary(df::col("a"), B::Mul, df::lit(df::FrameLiteral::of_i64(2))),
                            B::Add, df::lit(df::FrameLiteral::of_i64(1))),
                 "x"),
       df::col("s")});
  // A short first stream maps the readers' code, which is not the data's memory.
  (void)stream_once(df::slice(plan, 0, 1000, false), limit);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const uint64_t base = status_kib("VmRSS:");
  double best = 1e300;
  int64_t rows = 0;
  for (int r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    rows = stream_once(plan, limit);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = took.count() < best ? took.count() : best;
  }
  const uint64_t hwm = status_kib("VmHWM:");
  std::printf("%s %.4f %lld %llu\n", format.c_str(), best, static_cast<long long>(rows),
              static_cast<unsigned long long>(hwm > base ? (hwm - base) * 1024 : 0));
  return 0;
}
