// HNSW build and search benchmark. Builds an index on one thread from --base vectors (or a
// fixed-seed generated set), then for each --ef width searches every query on one thread and
// reports recall@k against brute force and queries per second:
//   build_s=SECONDS
//   ef=E recall@K=R qps=Q        (one line per width)
//   peak_rss_kib=N
// Files are .fvecs: per vector an int32 dimension, then that many float32 (little-endian).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/endian.h"
#include "core/vector/distance_kernels.h"
#include "core/vector/hnsw_index.h"

using namespace morvel;

namespace {

struct Options {
  std::string base, queries;
  uint64_t m = 16, ef_construction = 200, k = 10, n = 10000, dim = 128, nq = 1000;
  std::vector<uint64_t> efs{10, 20, 50, 100, 200};
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "hnsw_bench: %s\nflags: --base F.fvecs --queries F.fvecs --m N --ef_construction N "
               "--ef 10,20,50,100,200 --k N --n N --dim N --nq N\n",
               why);
  std::exit(2);
}

uint64_t parse_number(const std::string& flag, const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || end == text || *end) usage(("bad number for " + flag).c_str());
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + flag).c_str());
    const char* value = argv[++i];
    if (flag == "--base")
      o.base = value;
    else if (flag == "--queries")
      o.queries = value;
    else if (flag == "--m")
      o.m = parse_number(flag, value);
    else if (flag == "--ef_construction")
      o.ef_construction = parse_number(flag, value);
    else if (flag == "--k")
      o.k = parse_number(flag, value);
    else if (flag == "--n")
      o.n = parse_number(flag, value);
    else if (flag == "--dim")
      o.dim = parse_number(flag, value);
    else if (flag == "--nq")
      o.nq = parse_number(flag, value);
    else if (flag == "--ef") {
      o.efs.clear();
      std::string list = value;
      size_t pos = 0;
      while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        o.efs.push_back(parse_number(flag, list.substr(pos, comma - pos).c_str()));
        pos = comma + 1;
      }
    } else {
      usage(("unknown flag " + flag).c_str());
    }
  }
  if (o.base.empty() != o.queries.empty()) usage("--base and --queries go together");
  return o;
}

// Reads an .fvecs file; every vector must have the same dimension.
std::vector<float> read_fvecs(const std::string& path, uint64_t& dim) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage(("cannot open " + path).c_str());
  std::vector<float> out;
  dim = 0;
  while (true) {
    int32_t d;
    if (!in.read(reinterpret_cast<char*>(&d), 4)) break;
    if (d <= 0 || (dim && uint64_t(d) != dim)) usage(("bad dimension in " + path).c_str());
    dim = uint64_t(d);
    size_t at = out.size();
    out.resize(at + dim);
    if (!in.read(reinterpret_cast<char*>(out.data() + at), std::streamsize(dim * 4))) {
      usage(("truncated vector in " + path).c_str());
    }
  }
  return out;
}

// Random points around random centres (uniform noise has no neighbourhoods to find).
std::vector<float> generate(uint64_t count, uint64_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::mt19937 centre_rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(100 * dim);
  for (float& x : centres) x = normal(centre_rng);
  std::vector<float> out(count * dim);
  for (uint64_t i = 0; i < count; ++i) {
    const float* c = &centres[(rng() % 100) * dim];
    for (uint64_t d = 0; d < dim; ++d) out[i * dim + d] = c[d] + 0.5f * normal(rng);
  }
  return out;
}

// VmHWM of this process image. (getrusage's maxrss survives exec, so under a large parent it
// would report the parent's peak.)
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::vector<float> base, queries;
  uint64_t dim = o.dim;
  if (!o.base.empty()) {
    uint64_t qdim = 0;
    base = read_fvecs(o.base, dim);
    queries = read_fvecs(o.queries, qdim);
    if (qdim != dim) usage("queries and base differ in dimension");
  } else {
    base = generate(o.n, dim, 1);
    queries = generate(o.nq, dim, 2);
  }
  const uint64_t n = base.size() / dim, nq = queries.size() / dim;
  if (n == 0 || nq == 0) usage("no vectors");

  auto created =
      HnswIndex::create(to_bytes("bench"), HnswConfig{dim, Metric::L2, o.m, o.ef_construction});
  if (!created) usage(created.error().message().c_str());
  HnswIndex index = std::move(*created);
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    Bytes key;
    append_be<uint64_t>(key, i);
    auto r = index.upsert_row(key, std::span<const float>(&base[i * dim], dim));
    if (!r) usage(r.error().message().c_str());
  }
  std::printf("build_s=%.3f\n", seconds_since(t0));
  std::fflush(stdout);

  // Exact top k by brute force (not timed).
  const DistanceKernels& kernels = kernels_for_processor();
  std::vector<std::vector<uint64_t>> truth(nq);
  std::vector<std::pair<float, uint64_t>> scored(n);
  const uint64_t k = std::min<uint64_t>(o.k, n);
  for (uint64_t q = 0; q < nq; ++q) {
    std::span<const float> query(&queries[q * dim], dim);
    for (uint64_t i = 0; i < n; ++i) {
      scored[i] = {kernels.l2(query, std::span<const float>(&base[i * dim], dim)), i};
    }
    std::partial_sort(scored.begin(), scored.begin() + k, scored.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    for (uint64_t j = 0; j < k; ++j) truth[q].push_back(scored[j].second);
    std::sort(truth[q].begin(), truth[q].end());
  }

  for (uint64_t ef : o.efs) {
    uint64_t hits = 0;
    std::vector<std::vector<uint64_t>> found(nq);
    t0 = std::chrono::steady_clock::now();
    for (uint64_t q = 0; q < nq; ++q) {
      auto r = index.search(std::span<const float>(&queries[q * dim], dim), o.k, ef);
      if (!r) usage(r.error().message().c_str());
      for (const auto& hit : r->hits) found[q].push_back(load_be<uint64_t>(hit.key.data()));
    }
    double elapsed = seconds_since(t0);
    for (uint64_t q = 0; q < nq; ++q) {
      for (uint64_t id : found[q]) {
        hits += std::binary_search(truth[q].begin(), truth[q].end(), id) ? 1 : 0;
      }
    }
    std::printf("ef=%llu recall@%llu=%.4f qps=%.1f\n", (unsigned long long)ef,
                (unsigned long long)o.k, double(hits) / double(nq * k), double(nq) / elapsed);
    std::fflush(stdout);
  }
  std::printf("peak_rss_kib=%ld\n", peak_rss_kib());
  return 0;
}
