// Single-precision scoring of one vector against another for the three metrics, in two
// interchangeable kernel sets: portable loops and 256-bit AVX2 lanes with fused multiply-add.
// Each graph holds one set, chosen for the processor; both return similarities (higher is
// closer) and differ only in rounding, because they add in a different order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/vector/hnsw_config.h"

namespace morvel {

// One kernel set: a constant table of functions, no state. A pair of vectors is scored over
// the shorter of the two lengths. Thread-safe; allocates nothing.
class DistanceKernels {
 public:
  // Raw form for hot loops: both pointers valid for `n` floats.
  using PairFn = float (*)(const float* a, const float* b, size_t n);
  // Four pairs (q, b[i]) at once, each scored exactly as PairFn scores it; the four sums run
  // side by side so their latencies overlap.
  using QuadFn = void (*)(const float* q, const float* const b[4], size_t n, float out[4]);

  constexpr DistanceKernels(std::string_view name, PairFn cosine, PairFn l2, PairFn dot,
                            QuadFn l2_x4, QuadFn dot_x4)
      : name_(name), cosine_(cosine), l2_(l2), dot_(dot), l2_x4_(l2_x4), dot_x4_(dot_x4) {}

  // dot(a, b) ÷ (‖a‖ × ‖b‖); 0 when either sum of squares is 0.
  float cosine(std::span<const float> a, std::span<const float> b) const {
    return cosine_(a.data(), b.data(), shorter(a, b));
  }
  // −‖a − b‖.
  float l2(std::span<const float> a, std::span<const float> b) const {
    return l2_(a.data(), b.data(), shorter(a, b));
  }
  // Σ aᵢ × bᵢ.
  float dot(std::span<const float> a, std::span<const float> b) const {
    return dot_(a.data(), b.data(), shorter(a, b));
  }
  // The kernel of `metric` (the pairwise score of two stored vectors).
  float score(Metric metric, std::span<const float> a, std::span<const float> b) const {
    return pair_fn(metric)(a.data(), b.data(), shorter(a, b));
  }
  // Cuts `flat` into consecutive chunks of `chunk` values (the last one shorter when the
  // length is no multiple) and writes out[i] = kernel(query, chunk i) until chunks or outputs
  // run out; further outputs are left alone. Metric values other than 1 (L2) and
  // 2 (INNER_PRODUCT) score as cosine. `chunk` 0 writes nothing.
  void score_batch(uint32_t metric, std::span<const float> query, std::span<const float> flat,
                   size_t chunk, std::span<float> out) const;

  PairFn pair_fn(Metric metric) const {
    switch (metric) {
      case Metric::L2:
        return l2_;
      case Metric::INNER_PRODUCT:
        return dot_;
      default:
        return cosine_;
    }
  }
  PairFn dot_fn() const { return dot_; }
  // The four-pair form of l2 (metric L2) or dot (any other metric).
  QuadFn quad_fn(Metric metric) const { return metric == Metric::L2 ? l2_x4_ : dot_x4_; }
  std::string_view name() const { return name_; }

 private:
  static size_t shorter(std::span<const float> a, std::span<const float> b) {
    return a.size() < b.size() ? a.size() : b.size();
  }

  std::string_view name_;
  PairFn cosine_;
  PairFn l2_;
  PairFn dot_;
  QuadFn l2_x4_;
  QuadFn dot_x4_;
};

// Plain loops: every sum starts from −0 and adds its rounded terms in index order.
const DistanceKernels& portable_kernels();
// Eight lanes with fused multiply-add, then a fixed lane reduction and a one-by-one tail.
// Only callable when avx2_fma_supported().
const DistanceKernels& avx2_kernels();
// True when the processor has AVX2 and FMA and the OS saves the 256-bit registers. Tested once
// per process.
bool avx2_fma_supported();
// The set a new, copied or loaded graph uses: AVX2 when supported, else portable.
const DistanceKernels& kernels_for_processor();

// Σ aᵢ × bᵢ in index order from −0, each product rounded: the exact order the cosine query
// score of a search uses, whatever the kernel set.
float ordered_dot(const float* a, const float* b, size_t n);
// ordered_dot of q with four vectors at once (each in exactly that order).
void ordered_dot_x4(const float* q, const float* const b[4], size_t n, float out[4]);
// √(Σ vᵢ²) summed the same way (the cached norm of a stored vector).
float ordered_norm(std::span<const float> v);

}  // namespace morvel
