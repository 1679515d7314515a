// Whole-frame DataFrame operations over one Parquet file, each the best of --reps runs after
// the load: group-by with sum, mean and count over 1,000 and 1,000,000 groups, an inner join
// with a second file, a two-key sort and unique rows. Prints "op seconds rows checksum" lines;
// frame_ops_compare.py writes the files and times polars and pyarrow on the same operations.
// Usage: frame_ops_bench FILE.parquet RIGHT.parquet [--reps N] [--only OP]
#include <arrow/array/array_primitive.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_harness.h"
#include "dataframe/ops/ops.h"
#include "dataframe/physical/aggregate.h"
#include "dataframe/physical/scan.h"

namespace df = morvel::dataframe;

using morvel::bench::best_seconds;

namespace {

template <class T>
T checked(df::DfResult<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "frame_ops_bench: %s failed: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

df::FrameExpr agg(df::FrameAggFunc f, const char* column) {
  return df::FrameExpr{df::FrameExpr::Agg{f, df::Box<df::FrameExpr>(df::col(column))}};
}

// The sum of an Int64 column of one batch (nulls skipped).
long long int_sum(const df::BatchRef& b, int column) {
  const auto& a = static_cast<const arrow::Int64Array&>(*b->column(column));
  long long s = 0;
  for (int64_t i = 0; i < a.length(); ++i)
    if (a.IsValid(i)) s += a.Value(i);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: frame_ops_bench FILE.parquet RIGHT.parquet [--reps N]\n");
    return 2;
  }
  int reps = 3;
  std::string only;
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  auto wanted = [&](const char* op) { return only.empty() || only == op; };
  const df::Batches batches = checked(df::read_parquet(argv[1], {}), "load").batches;
  const df::Batches right = checked(df::read_parquet(argv[2], {}), "load right").batches;
  using F = df::FrameAggFunc;

  for (const char* op : {"groupby_small", "groupby_large"}) {
    if (!wanted(op)) continue;
    const char* key = std::strcmp(op, "groupby_small") == 0 ? "k_small" : "k_large";
    df::Batches out;
    const double s = best_seconds(reps, [&] {
      out =
          checked(df::execute_aggregate(batches, {df::col(key)},
                                        {agg(F::Sum, "v"), agg(F::Mean, "f"), agg(F::Count, "v")}),
                  op);
    });
    std::printf("%s %.6f %lld %lld\n", op, s, static_cast<long long>(out.front()->num_rows()),
                int_sum(out.front(), 1));
  }
  if (wanted("join")) {
    df::Batches out;
    const double s = best_seconds(reps, [&] {
      out =
          checked(df::ops::join(batches, right, {df::FrameJoinKeys::LeftRight{{"k_large"}, {"rk"}}},
                                df::FrameJoinType::Inner),
                  "join");
    });
    const int w = out.front()->schema()->GetFieldIndex("w");
    std::printf("join %.6f %lld %lld\n", s, static_cast<long long>(out.front()->num_rows()),
                int_sum(out.front(), w));
  }
  if (wanted("sort")) {
    df::Batches out;
    const double s = best_seconds(reps, [&] {
      out = checked(df::ops::sort(batches, {"i", "s"}, {true, false}), "sort");
    });
    const auto& v = static_cast<const arrow::Int64Array&>(
        *out.front()->column(out.front()->schema()->GetFieldIndex("v")));
    std::printf("sort %.6f %lld %lld\n", s, static_cast<long long>(out.front()->num_rows()),
                static_cast<long long>(v.Value(0)));
  }
  if (wanted("unique")) {
    df::Batches out;
    const double s = best_seconds(reps, [&] {
      out = checked(df::ops::unique(batches, std::vector<std::string>{"k_large"}), "unique");
    });
    std::printf("unique %.6f %lld %lld\n", s, static_cast<long long>(out.front()->num_rows()),
                int_sum(out.front(), out.front()->schema()->GetFieldIndex("k_large")));
  }
  return 0;
}
