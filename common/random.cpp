/*
 * Supplies randomness by looping getrandom until the span is full; random_u64 draws a word that
 * way, and next_hash_seed does so once per process, then derives later seeds from a counter.
 */
#include "common/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace morvel {

void fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("system random source unavailable");
    }
    done += static_cast<size_t>(n);
  }
}

uint64_t random_u64() {
  uint64_t v;
  fill_random({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

namespace {

uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

uint64_t next_hash_seed() {
  static const uint64_t base = random_u64();
  static std::atomic<uint64_t> count{0};
  // The mixing is one-to-one, so distinct counts give distinct seeds until the counter wraps;
  // relaxed order suffices because only the count's uniqueness matters.
  return splitmix64(base ^ splitmix64(count.fetch_add(1, std::memory_order_relaxed)));
}

size_t SeededTextHash::operator()(std::string_view s) const noexcept {
  return std::_Hash_bytes(s.data(), s.size(), static_cast<size_t>(seed));
}

}  // namespace morvel
