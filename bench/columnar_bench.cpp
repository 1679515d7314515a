// Column encodings and columnar segments: encode and decode throughput of each encoding on
// 10 million values of a type it accepts, printed as `ENCODING TYPE encode|decode MBps=X`
// (MB/s of decoded data per second of this thread's processor time, best of several runs), beside
// the same machine's memcpy rate; then segment write and read throughput and the compressed size
// ratio. Last, the peer: every decoded column is handed to bench/columnar_parquet_peer.py, which
// times Parquet's decode of the same values through pyarrow from .venv (the nearest Parquet
// encoding where Parquet has no such encoding) between two timings of ours, printed as `ENCODING
// TYPE decode MBps=X parquet_MBps=Y ratio=X/Y parquet_threaded_MBps=Z threaded_ratio=X/Z` (Y
// one-threaded, Z with pyarrow's default threads) and again together at the end.
// Usage: columnar_bench [--rows N] [--reps N] [--no-parquet]
#include <malloc.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/endian.h"
#include "core/columnar/chunk_header.h"
#include "core/columnar/column_encoding.h"
#include "core/columnar/segment_reader.h"
#include "core/columnar/segment_writer.h"

namespace morvel::columnar {
namespace {

using Clock = std::chrono::steady_clock;

// This thread's processor time (system time included, so page faults count): on a shared
// machine wall-clock time mostly measures who else is running.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double best_seconds(int reps, const std::function<void()>& fn) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const double t0 = thread_seconds();
    fn();
    best = std::min(best, thread_seconds() - t0);
  }
  return best;
}

void report(const char* encoding, const char* type, const char* what, double bytes, double s) {
  std::printf("%s %s %s MBps=%.0f\n", encoding, type, what, bytes / s / 1e6);
}

size_t decoded_bytes(const ColumnData& d) {
  if (const auto* b = std::get_if<BinaryValues>(&d)) return b->data().size();
  return column_size(d) * (d.index() == 0 || d.index() == 2 ? 8 : d.index() == 1 ? 4 : 1);
}

// The Parquet side: each decoded column timed through bench/columnar_parquet_peer.py.
class ParquetPeer {
 public:
  explicit ParquetPeer(bool enabled) {
    if (!enabled) return;
    std::string templ = (std::filesystem::temp_directory_path() / "columnar_bench.XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      return;
    }
    dir_ = templ;
  }
  ~ParquetPeer() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Times Parquet's decode of the column right away (a script run of its own), between two
  // timings of ours (`decode` gives seconds), so that both sides meet the same load of a
  // shared machine; each side's best counts. `parquet_encoding` is the Parquet encoding it is
  // compared with. Prints the comparison line and keeps it for the summary.
  void compare(const char* name, const char* type, const char* parquet_encoding,
               const ColumnData& data, double bytes, double ours_seconds, int reps,
               const std::function<double()>& decode) {
    if (dir_.empty()) return;
    const std::string path = dir_ + "/column";
    const char* kind = "int64";
    if (const auto* b = std::get_if<BinaryValues>(&data)) {
      kind = "binary";
      write_file(path + ".offsets", b->offsets().data(), b->offsets().size_bytes());
      write_file(path + ".data", b->data().data(), b->data().size());
    } else {
      std::visit(
          [&](const auto& v) {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (!std::is_same_v<V, BinaryValues> && !std::is_same_v<V, FixedValues>) {
              write_file(path, v.data(), v.size() * sizeof(v[0]));
            }
          },
          data);
      if (data.index() == 2) kind = "float64";
      if (data.index() == 3) kind = "bool";
    }
    const std::string manifest =
        fmt_line(name, type, parquet_encoding, kind, column_size(data), path);
    write_file(dir_ + "/manifest", manifest.data(), manifest.size());
    const auto [theirs_seconds, threaded_seconds] = run_script(reps);
    ours_seconds = std::min(ours_seconds, decode());
    for (const char* suffix : {"", ".offsets", ".data"}) std::filesystem::remove(path + suffix);
    if (theirs_seconds <= 0) return;
    const double ours = bytes / ours_seconds / 1e6;
    const double theirs = bytes / theirs_seconds / 1e6;
    const double threaded = bytes / threaded_seconds / 1e6;
    char line[320];
    std::snprintf(line, sizeof line,
                  "%s %s decode MBps=%.0f parquet_MBps=%.0f ratio=%.2f "
                  "parquet_threaded_MBps=%.0f threaded_ratio=%.2f parquet_encoding=%s\n",
                  name, type, ours, theirs, ours / theirs, threaded, ours / threaded,
                  parquet_encoding);
    std::fputs(line, stdout);
    std::fflush(stdout);
    summary_ += line;
  }

  // The comparison lines again, together.
  void print_summary() const { std::fputs(summary_.c_str(), stdout); }

 private:
  static void write_file(const std::string& path, const void* p, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (n && std::fwrite(p, 1, n, f) != n)) std::abort();
    std::fclose(f);
  }
  static std::string fmt_line(const char* name, const char* type, const char* enc, const char* kind,
                              size_t rows, const std::string& path) {
    return std::string(name) + " " + type + " " + enc + " " + kind + " " + std::to_string(rows) +
           " " + path + "\n";
  }

  // The script's seconds for the one column of the manifest, without and with threads, or
  // zeros when it failed.
  std::pair<double, double> run_script(int reps) const {
    const std::string venv = std::string(MORVEL_SOURCE_DIR) + "/.venv/bin/python3";
    const std::string python = access(venv.c_str(), X_OK) == 0 ? venv : "python3";
    const std::string command = python + " " + MORVEL_SOURCE_DIR +
                                "/bench/columnar_parquet_peer.py " + dir_ + "/manifest " +
                                std::to_string(reps);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
      std::perror("popen");
      return {0, 0};
    }
    char line[512];
    double seconds = 0, threaded = 0;
    while (std::fgets(line, sizeof line, pipe)) {
      if (const char* at = std::strstr(line, " seconds=")) seconds = std::strtod(at + 9, nullptr);
      if (const char* at = std::strstr(line, "threaded_seconds=")) {
        threaded = std::strtod(at + 17, nullptr);
      }
    }
    if (pclose(pipe) != 0 || seconds <= 0 || threaded <= 0) {
      std::fprintf(stderr, "parquet peer failed\n");
      return {0, 0};
    }
    return {seconds, threaded};
  }

  std::string dir_;
  std::string summary_;
};

void bench_encoding(const char* name, const char* type, EncodingKind kind, const ColumnData& data,
                    int reps, ParquetPeer& peer, const char* parquet_encoding) {
  const ColumnEncoder* enc = encoder_for(kind);
  const double bytes = static_cast<double>(decoded_bytes(data));
  Bytes chunk;
  report(name, type, "encode", bytes,
         best_seconds(reps, [&] { chunk = *enc->encode(data, nullptr); }));
  const LogicalType lt = logical_type_of(data);
  const size_t rows = column_size(data);
  auto decode = [&] {
    return best_seconds(reps, [&] {
      auto d = decoder_for(kind).decode(chunk, lt, rows);
      if (!d || column_size(d->data) != rows) std::abort();
    });
  };
  const double s = decode();
  report(name, type, "decode", bytes, s);
  peer.compare(name, type, parquet_encoding, data, bytes, s, reps, decode);
}

void bench_memcpy(size_t bytes, int reps) {
  std::vector<uint8_t> src(bytes, 1);
  // Into fresh memory, as a decoder's output is, and into memory already touched.
  double fresh = best_seconds(reps, [&] {
    std::unique_ptr<uint8_t[]> dst(new uint8_t[bytes]);
    std::memcpy(dst.get(), src.data(), bytes);
    asm volatile("" : : "r"(dst.get()) : "memory");
  });
  // Into fresh memory taken the way the decoders take theirs (huge pages where granted).
  double fresh_huge = best_seconds(reps, [&] {
    std::vector<uint8_t> dst;
    detail::resize_output(dst, bytes);
    std::memcpy(dst.data(), src.data(), bytes);
    asm volatile("" : : "r"(dst.data()) : "memory");
  });
  std::vector<uint8_t> warm(bytes);
  double hot = best_seconds(reps, [&] {
    std::memcpy(warm.data(), src.data(), bytes);
    asm volatile("" : : "r"(warm.data()) : "memory");
  });
  std::printf("memcpy fresh MBps=%.0f\n", bytes / fresh / 1e6);
  std::printf("memcpy fresh_hugepage MBps=%.0f\n", bytes / fresh_huge / 1e6);
  std::printf("memcpy warm MBps=%.0f\n", bytes / hot / 1e6);
}

Int64Values random_int64(size_t rows, uint64_t modulo) {
  std::mt19937_64 rng(1);
  Int64Values v(rows);
  for (auto& x : v) x = static_cast<int64_t>(modulo ? rng() % modulo : rng());
  return v;
}

Int64Values sorted_int64(size_t rows) {
  std::mt19937_64 rng(2);
  Int64Values v(rows);
  int64_t acc = 0;
  for (auto& x : v) x = acc += static_cast<int64_t>(rng() % 100);
  return v;
}

Float64Values prices(size_t rows) {
  std::mt19937_64 rng(3);
  Float64Values v(rows);
  for (auto& d : v) d = static_cast<double>(rng() % 100000) / 100.0;
  return v;
}

BinaryValues words(size_t rows) {
  std::mt19937_64 rng(4);
  BinaryValues v;
  v.reserve(rows, rows * 7);
  for (size_t i = 0; i < rows; ++i) v.push_back(as_bytes("word" + std::to_string(rng() % 1000)));
  return v;
}

void run(size_t rows, int reps, bool parquet) {
  ParquetPeer peer(parquet);
  bench_memcpy(rows * 8, reps);
  {
    const Int64Values random = random_int64(rows, 0);
    bench_encoding("Plain", "Int64", EncodingKind::Plain, random, reps, peer, "PLAIN");
  }
  {
    const Float64Values doubles = prices(rows);
    bench_encoding("Plain", "Float64", EncodingKind::Plain, doubles, reps, peer, "PLAIN");
    bench_encoding("ByteStreamSplit", "Float64", EncodingKind::ByteStreamSplit, doubles, reps, peer,
                   "BYTE_STREAM_SPLIT");
  }
  {
    const BinaryValues w = words(rows);
    bench_encoding("Plain", "Binary", EncodingKind::Plain, w, reps, peer, "PLAIN");
    bench_encoding("Dictionary", "Binary", EncodingKind::Dictionary, w, reps, peer, "DICTIONARY");
  }
  {
    // Parquet keeps runs of integers in its dictionary encoding's run-length indices.
    std::mt19937_64 rng(5);
    Int64Values runs(rows);
    for (size_t i = 0; i < rows;) {
      const size_t len = 1 + rng() % 32;
      const auto v = static_cast<int64_t>(rng());
      for (size_t k = 0; k < len && i < rows; ++k) runs[i++] = v;
    }
    bench_encoding("Rle", "Int64", EncodingKind::Rle, runs, reps, peer, "DICTIONARY");
  }
  {
    std::mt19937_64 rng(6);
    BoolValues bools(rows);
    for (auto& b : bools) b = rng() & 1;
    // Parquet's plain booleans are bit-packed.
    bench_encoding("Bitpack", "Bool", EncodingKind::Bitpack, bools, reps, peer, "PLAIN");
  }
  {
    const Int64Values sorted = sorted_int64(rows);
    bench_encoding("Delta", "Int64", EncodingKind::Delta, sorted, reps, peer,
                   "DELTA_BINARY_PACKED");
  }
  {
    // Parquet bit-packs integers only in its delta encoding's frames of reference.
    const Int64Values small = random_int64(rows, 1 << 20);
    bench_encoding("For", "Int64", EncodingKind::For, small, reps, peer, "DELTA_BINARY_PACKED");
    // Patched frame of reference has no encoder: a FOR chunk with an empty exception list.
    Bytes f = *for_encode(small, nullptr);
    Bytes p(f.begin(), f.begin() + 14);
    append_le<uint32_t>(p, 0);
    p.insert(p.end(), f.begin() + 14, f.end());
    auto decode = [&] {
      return best_seconds(reps, [&] {
        if (!pfor_decode(p, LogicalType::int64(), rows)) std::abort();
      });
    };
    const double s = decode();
    report("Pfor", "Int64", "decode", rows * 8.0, s);
    peer.compare("Pfor", "Int64", "DELTA_BINARY_PACKED", small, rows * 8.0, s, reps, decode);
  }
  {
    BinaryValues keys;
    keys.reserve(rows, rows * 17);
    for (size_t i = 0; i < rows; ++i) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "user/%012zu", i * 3);
      keys.push_back(as_bytes(buf));
    }
    bench_encoding("IncrementalString", "Binary", EncodingKind::IncrementalString, keys, reps, peer,
                   "DELTA_BYTE_ARRAY");
  }

  // A segment of four columns, written in row groups of 65536 rows.
  for (auto compression : {ColumnCompression::none(), ColumnCompression::zstd(3)}) {
    const char* cname = compression.kind == ColumnCompression::Kind::None ? "none" : "zstd";
    ColumnarBatch batch;
    batch.schema = {{"id", LogicalType::int64(), false, std::nullopt},
                    {"amount", LogicalType::int64(), true, std::nullopt},
                    {"price", LogicalType::float64(), true, std::nullopt},
                    {"word", LogicalType::binary(), true, std::nullopt}};
    batch.columns = {sorted_int64(rows), random_int64(rows, 1 << 20), prices(rows), words(rows)};
    batch.null_bitmaps.resize(4);
    const double raw = rows * 24.0 + static_cast<double>(decoded_bytes(batch.columns[3]));
    StoredSegment seg;
    const double w = best_seconds(reps, [&] {
      SegmentWriterOptions o;
      o.compression = compression;
      o.row_group_size = 65536;
      o.max_row_group_bytes = 16 << 20;
      SegmentWriterV2 writer(o);
      writer.push_batch(batch);
      seg = *std::move(writer).write();
    });
    auto reader = *SegmentReaderV2::open(seg.data);
    const double r = best_seconds(reps, [&] {
      for (uint64_t g = 0; g < reader.row_group_count(); ++g) {
        if (!reader.read_row_group({0, 1, 2, 3}, g)) std::abort();
      }
    });
    std::printf("Segment %s write MBps=%.0f\n", cname, raw / w / 1e6);
    std::printf("Segment %s read MBps=%.0f\n", cname, raw / r / 1e6);
    std::printf("Segment %s ratio=%.2f\n", cname, raw / static_cast<double>(seg.data.size()));
  }
  peer.print_summary();
}

}  // namespace
}  // namespace morvel::columnar

int main(int argc, char** argv) {
  // Freed outputs stay with the allocator for the next run, as pyarrow's allocator keeps
  // them: both sides then decode into memory that is already mapped, and the figures compare
  // decoders rather than page faults (the `memcpy fresh` lines show what those cost).
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  size_t rows = 10'000'000;
  int reps = 5;
  bool parquet = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-parquet") == 0) parquet = false;
    if (i + 1 >= argc) continue;
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
  }
  morvel::columnar::run(rows, reps, parquet);
  return 0;
}
