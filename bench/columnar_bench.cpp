// Column encodings and columnar segments: encode and decode throughput of each encoding on
// 10 million values of a type it accepts, printed as `ENCODING TYPE encode|decode MBps=X`
// (MB/s of decoded data, best of several runs), beside the same machine's memcpy rate; then
// segment write and read throughput and the compressed size ratio.
// Usage: columnar_bench [--rows N] [--reps N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "common/endian.h"
#include "core/columnar/chunk_header.h"
#include "core/columnar/column_encoding.h"
#include "core/columnar/segment_reader.h"
#include "core/columnar/segment_writer.h"

namespace morvel::columnar {
namespace {

using Clock = std::chrono::steady_clock;

double best_seconds(int reps, const std::function<void()>& fn) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void report(const char* encoding, const char* type, const char* what, double bytes, double s) {
  std::printf("%s %s %s MBps=%.0f\n", encoding, type, what, bytes / s / 1e6);
}

size_t decoded_bytes(const ColumnData& d) {
  if (const auto* b = std::get_if<BinaryValues>(&d)) {
    size_t n = 0;
    for (const Bytes& v : *b) n += v.size();
    return n;
  }
  return column_size(d) * (d.index() == 0 || d.index() == 2 ? 8 : d.index() == 1 ? 4 : 1);
}

void bench_encoding(const char* name, const char* type, EncodingKind kind, const ColumnData& data,
                    int reps) {
  const ColumnEncoder* enc = encoder_for(kind);
  const double bytes = static_cast<double>(decoded_bytes(data));
  Bytes chunk;
  report(name, type, "encode", bytes,
         best_seconds(reps, [&] { chunk = *enc->encode(data, nullptr); }));
  const LogicalType lt = logical_type_of(data);
  const size_t rows = column_size(data);
  report(name, type, "decode", bytes, best_seconds(reps, [&] {
           auto d = decoder_for(kind).decode(chunk, lt, rows);
           if (!d || column_size(d->data) != rows) std::abort();
         }));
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

void run(size_t rows, int reps) {
  std::mt19937_64 rng(1);
  Int64Values random(rows), small(rows), sorted(rows), runs(rows);
  for (auto& v : random) v = static_cast<int64_t>(rng());
  for (auto& v : small) v = static_cast<int64_t>(rng() % (1 << 20));
  int64_t acc = 0;
  for (auto& v : sorted) v = acc += static_cast<int64_t>(rng() % 100);
  for (size_t i = 0; i < rows;) {
    const size_t len = 1 + rng() % 32;
    const auto v = static_cast<int64_t>(rng());
    for (size_t k = 0; k < len && i < rows; ++k) runs[i++] = v;
  }
  BoolValues bools(rows);
  for (auto& b : bools) b = rng() & 1;
  Float64Values doubles(rows);
  for (auto& d : doubles) d = static_cast<double>(rng() % 100000) / 100.0;
  BinaryValues words(rows), keys(rows);
  for (auto& w : words) w = to_bytes("word" + std::to_string(rng() % 1000));
  for (size_t i = 0; i < rows; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "user/%012zu", i * 3);
    keys[i] = to_bytes(buf);
  }

  bench_memcpy(rows * 8, reps);
  bench_encoding("Plain", "Int64", EncodingKind::Plain, random, reps);
  bench_encoding("Plain", "Float64", EncodingKind::Plain, doubles, reps);
  bench_encoding("Dictionary", "Binary", EncodingKind::Dictionary, words, reps);
  bench_encoding("Rle", "Int64", EncodingKind::Rle, runs, reps);
  bench_encoding("Bitpack", "Bool", EncodingKind::Bitpack, bools, reps);
  bench_encoding("Delta", "Int64", EncodingKind::Delta, sorted, reps);
  bench_encoding("ByteStreamSplit", "Float64", EncodingKind::ByteStreamSplit, doubles, reps);
  bench_encoding("For", "Int64", EncodingKind::For, small, reps);
  {
    // Patched frame of reference has no encoder: a FOR chunk with an empty exception list.
    Bytes f = *for_encode(small, nullptr);
    Bytes p(f.begin(), f.begin() + 14);
    append_le<uint32_t>(p, 0);
    p.insert(p.end(), f.begin() + 14, f.end());
    report("Pfor", "Int64", "decode", rows * 8.0, best_seconds(reps, [&] {
             if (!pfor_decode(p, LogicalType::int64(), rows)) std::abort();
           }));
  }
  bench_encoding("IncrementalString", "Binary", EncodingKind::IncrementalString, keys, reps);

  // A segment of four columns, written in row groups of 65536 rows.
  for (auto compression : {ColumnCompression::none(), ColumnCompression::zstd(3)}) {
    const char* cname = compression.kind == ColumnCompression::Kind::None ? "none" : "zstd";
    ColumnarBatch batch;
    batch.schema = {{"id", LogicalType::int64(), false, std::nullopt},
                    {"amount", LogicalType::int64(), true, std::nullopt},
                    {"price", LogicalType::float64(), true, std::nullopt},
                    {"word", LogicalType::binary(), true, std::nullopt}};
    batch.columns = {sorted, small, doubles, words};
    batch.null_bitmaps.resize(4);
    const double raw = rows * 24.0 + static_cast<double>(decoded_bytes(words));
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
}

}  // namespace
}  // namespace morvel::columnar

int main(int argc, char** argv) {
  size_t rows = 10'000'000;
  int reps = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
  }
  morvel::columnar::run(rows, reps);
  return 0;
}
