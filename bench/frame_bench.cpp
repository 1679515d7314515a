// DataFrame engine timings over one Parquet file: the eager scan, a filter and a projection,
// each the best of --reps runs, printed as "op seconds" lines. frame_compare.py writes the file
// and times polars and pyarrow.compute on the same operations in the same run.
// Usage: frame_bench FILE.parquet [--reps N]
#include <arrow/record_batch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_harness.h"
#include "dataframe/lazy/plan.h"
#include "dataframe/physical/operators.h"
#include "dataframe/physical/scan.h"

namespace df = morvel::dataframe;

using morvel::bench::best_seconds;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "frame_bench: %s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: frame_bench FILE.parquet [--reps N]\n");
    return 2;
  }
  const std::string path = argv[1];
  int reps = 5;
  std::string only;  // one op alone (for profiling)
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  auto wanted = [&](const char* op) { return only.empty() || only == op; };
  using B = df::FrameBinaryOperator;
  auto loaded = df::read_parquet(path, {});
  check(loaded.has_value(), "load");
  const df::Batches batches = loaded->batches;
  int64_t rows = loaded->num_rows();

  const df::FrameExpr predicate = df::FrameExpr::and_(
      df::binary(df::col("a"), B::Gt, df::lit(df::FrameLiteral::of_i64(500000))),
      df::binary(df::col("b"), B::Lt, df::lit(df::FrameLiteral::of_f64(0.5))));
  const std::vector<df::FrameExpr> projection = {
      df::binary(df::binary(df::col("a"), B::Mul, df::lit(df::FrameLiteral::of_i64(2))), B::Add,
                 df::lit(df::FrameLiteral::of_i64(1))),
      df::concat_str({df::col("s"), df::col("s")}, "-", df::NullBehavior::propagate())};

  int64_t kept = 0;
  double filter_s = 0, projection_s = 0, scan_s = 0;
  if (wanted("filter"))
    filter_s = best_seconds(reps, [&] {
      auto out = df::execute_filter(batches, predicate);
      check(out.has_value(), "filter");
      kept = 0;
      for (const auto& b : *out) kept += b->num_rows();
    });
  if (wanted("projection"))
    projection_s = best_seconds(reps, [&] {
      auto out = df::execute_projection(batches, projection, false);
      check(out.has_value(), "projection");
    });
  if (wanted("scan"))
    scan_s = best_seconds(reps, [&] {
      auto out = df::read_parquet(path, {});
      check(out.has_value(), "scan");
    });
  std::printf("rows %lld\nkept %lld\nfilter %.6f\nprojection %.6f\nscan %.6f\n",
              static_cast<long long>(rows), static_cast<long long>(kept), filter_s, projection_s,
              scan_s);
  return 0;
}
