#include "core/kv/txn_types.h"

#include <atomic>
#include <functional>

#include "common/random.h"

namespace morvel {
namespace {

uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// One system-random base per process; each set then gets a distinct mix of it.
uint64_t next_seed() {
  static const uint64_t base = random_u64();
  static std::atomic<uint64_t> counter{0};
  return splitmix64(base ^ splitmix64(counter.fetch_add(1, std::memory_order_relaxed)));
}

}  // namespace

size_t SeededBytesHash::operator()(ByteView b) const noexcept {
  return std::_Hash_bytes(b.data(), b.size(), static_cast<size_t>(seed));
}

ReadSet make_read_set() { return ReadSet(0, SeededBytesHash{next_seed()}); }

}  // namespace morvel
