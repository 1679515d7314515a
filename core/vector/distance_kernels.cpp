/*
 * Builds two constant tables of scoring functions, one from the plain loops below and one from the
 * functions declared in the avx2 namespace, and picks between them by a processor test. The
 * graph-facing calls go through a table, so the choice costs one indirect call per score. The
 * ordered functions stand outside that choice: they run the plain loops on every processor, which
 * keeps their rounding the same whichever table is in use.
 */
#include "core/vector/distance_kernels.h"

#include <cmath>

namespace morvel {

namespace avx2 {
float cosine(const float* a, const float* b, size_t n);
float l2(const float* a, const float* b, size_t n);
float dot(const float* a, const float* b, size_t n);
void l2_x4(const float* q, const float* const b[4], size_t n, float out[4]);
void dot_x4(const float* q, const float* const b[4], size_t n, float out[4]);
}  // namespace avx2

namespace {

float portable_dot(const float* a, const float* b, size_t n) {
  // −0 is the true neutral start for a float sum: −0 + −0 stays −0, while a start of +0 would turn
  // it into +0. With n = 0 the result is −0.
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    float term = a[i] * b[i];
    sum += term;
  }
  return sum;
}

float portable_l2(const float* a, const float* b, size_t n) {
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    float term = d * d;
    sum += term;
  }
  return -std::sqrt(sum);
}

float portable_cosine(const float* a, const float* b, size_t n) {
  float ab = -0.0f, aa = -0.0f, bb = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    float t_ab = a[i] * b[i];
    float t_aa = a[i] * a[i];
    float t_bb = b[i] * b[i];
    ab += t_ab;
    aa += t_aa;
    bb += t_bb;
  }
  // The test also catches −0, and a nonzero vector whose squares all underflow to 0. Without it
  // the division could give NaN or infinity.
  if (aa == 0.0f || bb == 0.0f) return 0.0f;
  // Taking two roots keeps the product in range: with aa = bb = 1e20, aa × bb overflows a float,
  // while the product of the roots is 1e20.
  float denom = std::sqrt(aa) * std::sqrt(bb);
  return ab / denom;
}

void portable_l2_x4(const float* q, const float* const b[4], size_t n, float out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = portable_l2(q, b[i], n);
}

void portable_dot_x4(const float* q, const float* const b[4], size_t n, float out[4]) {
  ordered_dot_x4(q, b, n, out);
}

// The functions are matched by position, and cosine, l2 and dot share one type, so a swapped pair
// would still compile.
constexpr DistanceKernels kPortable{"portable",   portable_cosine, portable_l2,
                                    portable_dot, portable_l2_x4,  portable_dot_x4};
constexpr DistanceKernels kAvx2{"avx2",    avx2::cosine, avx2::l2,
                                avx2::dot, avx2::l2_x4,  avx2::dot_x4};

bool detect_avx2_fma() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return false;
  // The OS must save the YMM state on context switches: OSXSAVE set and XCR0 bits 1 and 2.
  unsigned eax, ebx, ecx, edx;
  __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
  // xgetbv faults as an invalid opcode when OSXSAVE is clear, so this test must come before it.
  if (!(ecx & (1u << 27))) return false;
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0x6) == 0x6;
#else
  return false;
#endif
}

}  // namespace

void DistanceKernels::score_batch(uint32_t metric, std::span<const float> query,
                                  std::span<const float> flat, size_t chunk,
                                  std::span<float> out) const {
  // A zero chunk would never advance `start`, and each output would get the score of an empty
  // pair.
  if (chunk == 0) return;
  PairFn fn = metric == 1 ? l2_ : metric == 2 ? dot_ : cosine_;
  size_t i = 0;
  for (size_t start = 0; start < flat.size() && i < out.size(); start += chunk, ++i) {
    // For 10 values and a chunk of 4 the lengths are 4, 4 and 2; a query of 3 values cuts them to
    // 3, 3 and 2.
    size_t len = flat.size() - start < chunk ? flat.size() - start : chunk;
    size_t n = len < query.size() ? len : query.size();
    out[i] = fn(query.data(), flat.data() + start, n);
  }
}

const DistanceKernels& portable_kernels() { return kPortable; }
const DistanceKernels& avx2_kernels() { return kAvx2; }

bool avx2_fma_supported() {
  // Initialization of a local static runs once, even when several threads make the first call
  // together.
  static const bool supported = detect_avx2_fma();
  return supported;
}

const DistanceKernels& kernels_for_processor() { return avx2_fma_supported() ? kAvx2 : kPortable; }

float ordered_dot(const float* a, const float* b, size_t n) { return portable_dot(a, b, n); }

void ordered_dot_x4(const float* q, const float* const b[4], size_t n, float out[4]) {
  float s0 = -0.0f, s1 = -0.0f, s2 = -0.0f, s3 = -0.0f;
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  for (size_t i = 0; i < n; ++i) {
    float t0 = q[i] * b0[i], t1 = q[i] * b1[i], t2 = q[i] * b2[i], t3 = q[i] * b3[i];
    s0 += t0;
    s1 += t1;
    s2 += t2;
    s3 += t3;
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

float ordered_norm(std::span<const float> v) {
  float sum = -0.0f;
  for (float x : v) {
    float term = x * x;
    sum += term;
  }
  return std::sqrt(sum);
}

}  // namespace morvel
