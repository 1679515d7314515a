// Streams larger than their budget: a generated 1 GiB CSV file and a 10M-row Parquet file,
// each streamed in a child process under 64 MiB and 8 MiB. The budget's high-water mark must
// stay within the limit and the child's peak resident set (VmHWM, reset before the stream
// opens) must grow by less than three times the limit, so a source that materialised its input
// would fail here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/test_support.h"
#include "dataframe/arrow_bridge.h"
#include "dataframe/physical/streaming.h"
#include "dataframe/physical/streaming_pipeline.h"

namespace morvel::dataframe::bounded_memory_tests {

using B = FrameBinaryOperator;

uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}

struct Outcome {
  uint64_t rows = 0;
  uint64_t budget_peak = 0;
  uint64_t rss_growth = 0;  // bytes
  int failed = 0;
};

// Runs `plan` as a stream in a child process and reports what it saw.
Outcome stream_in_child(const LazyPlan& plan, uint64_t byte_limit) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Outcome out;
    if (!ensure_arrow_started()) ::_exit(3);
    {
      // A first short stream of the same plan maps the readers' code pages, which count in
      // the resident set but not in the data's memory.
      auto warm = LazyFrame::open_stream(LazyFrame{slice(plan, 0, 10000, false)},
                                         StreamLimits{1, 8192, byte_limit});
      if (warm) {
        while (true) {
          auto b = warm->next_batch();
          if (!b || !*b) break;
        }
      }
    }
    {
      std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current RSS
    }
    const uint64_t base = status_kib("VmRSS:");
    auto stream = LazyFrame::open_stream(LazyFrame{plan}, StreamLimits{1, 8192, byte_limit});
    if (!stream) {
      std::fprintf(stderr, "open: %s\n", stream.error().to_string().c_str());
      out.failed = 1;
    } else {
      while (true) {
        auto b = stream->next_batch();
        if (!b) {
          std::fprintf(stderr, "next: %s\n", b.error().to_string().c_str());
          out.failed = 2;
          break;
        }
        if (!*b) break;
        out.rows += static_cast<uint64_t>((*b)->num_rows());
      }
      out.budget_peak = stream->budget().peak_bytes();
    }
    const uint64_t hwm = status_kib("VmHWM:");
    out.rss_growth = hwm > base ? (hwm - base) * 1024 : 0;
    (void)!::write(fds[1], &out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome out;
  EXPECT_EQ(::read(fds[0], &out, sizeof out), static_cast<ssize_t>(sizeof out));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// The sanitizers' shadow memory and quarantine make the resident set say nothing about ours.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void check_bounded(const LazyPlan& plan, uint64_t want_rows) {
  for (uint64_t limit : {uint64_t{64} << 20, uint64_t{8} << 20}) {
    Outcome o = stream_in_child(plan, limit);
    EXPECT_EQ(o.failed, 0);
    EXPECT_EQ(o.rows, want_rows) << limit;
    EXPECT_GT(o.budget_peak, 0u);
    EXPECT_LE(o.budget_peak, limit);
    std::fprintf(stderr, "limit %llu MiB: budget peak %.1f MiB, peak RSS growth %.1f MiB\n",
                 static_cast<unsigned long long>(limit >> 20), o.budget_peak / 1048576.0,
                 o.rss_growth / 1048576.0);
    EXPECT_LT(o.rss_growth, 3 * limit) << "limit " << limit << ", peak RSS growth " << o.rss_growth;
  }
}

// Writes `v` in decimal at `at`, at least `width` digits (zero-padded); returns the end.
char* put_decimal(char* at, uint64_t v, int width = 1) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 || n < width);
  while (n > 0) *at++ = digits[--n];
  return at;
}

TEST(BoundedMemory, GibibyteCsvStreamsWithinItsBudget) {
  if (kSanitized) GTEST_SKIP() << "resident set sizes are not ours under the sanitizers";
  testutil::TempDir dir("bounded-csv");
  const std::string path = (dir.path / "big.csv").string();
  uint64_t rows = 0;
  uint64_t kept = 0;
  {
    // Lines formatted by hand into a large buffer: printf-style formatting of some 30 million
    // lines took longer than streaming them back.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("id,score,name\n", f);
    std::vector<char> buf(size_t{1} << 20);
    char* at = buf.data();
    uint64_t written = 0;
    while (written < (uint64_t{1} << 30)) {
      char* const line = at;
      at = put_decimal(at, rows);
      *at++ = ',';
      at = put_decimal(at, rows % 1000);
      at = std::copy_n(".25,name-", 9, at);
      at = put_decimal(at, rows * 7919 % 100000000, 8);
      *at++ = '\n';
      written += static_cast<uint64_t>(at - line);
      if (rows % 1000 >= 500) ++kept;
      ++rows;
      if (buf.data() + buf.size() - at < 64) {
        ASSERT_EQ(std::fwrite(buf.data(), 1, at - buf.data(), f), size_t(at - buf.data()));
        at = buf.data();
      }
    }
    ASSERT_EQ(std::fwrite(buf.data(), 1, at - buf.data(), f), size_t(at - buf.data()));
    ASSERT_EQ(std::fclose(f), 0);
  }
  LazyPlan plan = select(
      LazyPlan::filter(scan_csv(path), binary(col("score"), B::Ge, lit(FrameLiteral::of_f64(500)))),
      {col("id"), alias(binary(col("score"), B::Mul, lit(FrameLiteral::of_f64(2))), "s2")});
  check_bounded(plan, kept);
}

TEST(BoundedMemory, TenMillionRowParquetStreamsWithinItsBudget) {
  if (kSanitized) GTEST_SKIP() << "resident set sizes are not ours under the sanitizers";
  testutil::TempDir dir("bounded-pq");
  const std::string path = (dir.path / "big.parquet").string();
  const std::string script = (dir.path / "w.py").string();
  // Every value is distinct, so dictionary pages would only be tried and given up in each column
  // chunk; ids from NumPy, not from Python integers.
  std::ofstream(script)
      << "import sys, numpy as np, pyarrow as pa, pyarrow.compute as pc, pyarrow.parquet as pq\n"
         "n = 10_000_000\n"
         "w = pq.ParquetWriter(sys.argv[1], pa.schema([('id', pa.int64()), "
         "('x', pa.float64()), ('s', pa.string())]), use_dictionary=False)\n"
         "step = 1_000_000\n"
         "for at in range(0, n, step):\n"
         "    ids = pa.array(np.arange(at, at + step, dtype=np.int64))\n"
         "    xs = pc.divide(pc.cast(ids, pa.float64()), 7.0)\n"
         "    ss = pc.cast(pc.multiply(ids, 3), pa.string())\n"
         "    w.write_table(pa.table({'id': ids, 'x': xs, 's': ss}), "
         "row_group_size=100_000)\n"
         "w.close()\n";
  const std::string cmd = std::string(MORVEL_TEST_PYTHON) + " " + script + " " + path;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  LazyPlan plan = select(
      LazyPlan::filter(scan_parquet(path), binary(col("id"), B::Ge, lit(FrameLiteral::of_i64(0)))),
      {col("s"), alias(binary(col("x"), B::Add, col("x")), "x2")});
  check_bounded(plan, 10'000'000);
}

}  // namespace morvel::dataframe::bounded_memory_tests
