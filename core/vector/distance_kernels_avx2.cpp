// The AVX2 + FMA kernel set. Compiled for the generic target; only these functions carry the
// avx2/fma target, and they are reached only after the run-time processor test.
#include <immintrin.h>

#include <cmath>
#include <cstddef>

namespace morvel::avx2 {

namespace {

// Lets the compiler use AVX2 and FMA instructions in the marked function alone. Any function here
// that uses the 256-bit intrinsics needs it, helpers included, since the generic target does not
// offer them.
#define MORVEL_AVX2 __attribute__((target("avx2,fma")))

// Lane reduction in the fixed order: s_j = acc_j + acc_(j+4), total = (s2 + s3) + (s0 + s1).
MORVEL_AVX2 inline float reduce(__m256 acc) {
  // Lanes 1 to 8 fold to s = (6, 8, 10, 12), and the total is (10 + 12) + (6 + 8) = 36. Another
  // grouping could round differently and change scores.
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  float s0 = _mm_cvtss_f32(s);
  float s1 = _mm_cvtss_f32(_mm_shuffle_ps(s, s, 1));
  float s2 = _mm_cvtss_f32(_mm_shuffle_ps(s, s, 2));
  float s3 = _mm_cvtss_f32(_mm_shuffle_ps(s, s, 3));
  return (s2 + s3) + (s0 + s1);
}

}  // namespace

// Blocks of eight go through the lanes and the rest is added singly after the reduction: for n =
// 19 the lanes take indexes 0 to 15 and the tail 16 to 18. Below 8 the tail does all the work.
MORVEL_AVX2 float dot(const float* a, const float* b, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  // Written as i + 8 <= n because n - 8 would wrap around for n below 8. The unaligned loads put
  // no alignment rule on the caller's pointers.
  for (; i + 8 <= n; i += 8) {
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  }
  float total = reduce(acc);
  for (; i < n; ++i) {
    float term = a[i] * b[i];
    total += term;
  }
  return total;
}

// Same block and tail split as dot, over squared differences. The root is negated so that a nearer
// vector scores higher: differences 3 and 4 give −5.
MORVEL_AVX2 float l2(const float* a, const float* b, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  float total = reduce(acc);
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    float term = d * d;
    total += term;
  }
  return -std::sqrt(total);
}

MORVEL_AVX2 float cosine(const float* a, const float* b, size_t n) {
  // The three sums run in separate accumulators, so each keeps its own exact order.
  __m256 ab = _mm256_setzero_ps(), aa = _mm256_setzero_ps(), bb = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 va = _mm256_loadu_ps(a + i), vb = _mm256_loadu_ps(b + i);
    ab = _mm256_fmadd_ps(va, vb, ab);
    aa = _mm256_fmadd_ps(va, va, aa);
    bb = _mm256_fmadd_ps(vb, vb, bb);
  }
  float s_ab = reduce(ab), s_aa = reduce(aa), s_bb = reduce(bb);
  for (; i < n; ++i) {
    float t_ab = a[i] * b[i];
    float t_aa = a[i] * a[i];
    float t_bb = b[i] * b[i];
    s_ab += t_ab;
    s_aa += t_aa;
    s_bb += t_bb;
  }
  // Tested only after the tail, since the nonzero components may all lie there.
  if (s_aa == 0.0f || s_bb == 0.0f) return 0.0f;
  // The roots are multiplied in the opposite order to the portable loop, which gives the same
  // float.
  float denom = std::sqrt(s_bb) * std::sqrt(s_aa);
  return s_ab / denom;
}

// Each vector has its own accumulator, so no multiply-add waits for another vector's, and each sum
// is built in the same order as in l2.
MORVEL_AVX2 void l2_x4(const float* q, const float* const b[4], size_t n, float out[4]) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 vq = _mm256_loadu_ps(q + i);
    __m256 d0 = _mm256_sub_ps(vq, _mm256_loadu_ps(b0 + i));
    __m256 d1 = _mm256_sub_ps(vq, _mm256_loadu_ps(b1 + i));
    __m256 d2 = _mm256_sub_ps(vq, _mm256_loadu_ps(b2 + i));
    __m256 d3 = _mm256_sub_ps(vq, _mm256_loadu_ps(b3 + i));
    acc0 = _mm256_fmadd_ps(d0, d0, acc0);
    acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    acc2 = _mm256_fmadd_ps(d2, d2, acc2);
    acc3 = _mm256_fmadd_ps(d3, d3, acc3);
  }
  float t[4] = {reduce(acc0), reduce(acc1), reduce(acc2), reduce(acc3)};
  for (int k = 0; k < 4; ++k) {
    const float* v = b[k];
    // `i` must stay at the first index the lanes did not cover, because each of the four tails
    // starts there: for n = 10 each adds indexes 8 and 9.
    for (size_t j = i; j < n; ++j) {
      float d = q[j] - v[j];
      float term = d * d;
      t[k] += term;
    }
    out[k] = -std::sqrt(t[k]);
  }
}

// The inner-product twin of l2_x4; its reduction and tail must stay in step with dot for the two
// to agree.
MORVEL_AVX2 void dot_x4(const float* q, const float* const b[4], size_t n, float out[4]) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 vq = _mm256_loadu_ps(q + i);
    acc0 = _mm256_fmadd_ps(vq, _mm256_loadu_ps(b0 + i), acc0);
    acc1 = _mm256_fmadd_ps(vq, _mm256_loadu_ps(b1 + i), acc1);
    acc2 = _mm256_fmadd_ps(vq, _mm256_loadu_ps(b2 + i), acc2);
    acc3 = _mm256_fmadd_ps(vq, _mm256_loadu_ps(b3 + i), acc3);
  }
  float t[4] = {reduce(acc0), reduce(acc1), reduce(acc2), reduce(acc3)};
  for (int k = 0; k < 4; ++k) {
    const float* v = b[k];
    for (size_t j = i; j < n; ++j) {
      float term = q[j] * v[j];
      t[k] += term;
    }
    out[k] = t[k];
  }
}

}  // namespace morvel::avx2
