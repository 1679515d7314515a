/*
 * Sizes, fills and probes a table's bloom filter. A key gives a start h1 and a step h2, and its
 * probes are h1, h1 + h2, h1 + 2 × h2 and so on, wrapping at 32 bits and taken modulo the bit
 * count. Adding and testing must walk the same positions, or a key that was added could be
 * reported absent.
 */
#include "core/lsm/bloom_filter.h"

#include <cmath>

#include "common/crc32.h"

namespace morvel::lsm {
namespace {
// Number of bits the filter addresses, computed in 32 bits as stored readers expect.
uint32_t bit_count(const Bytes& bits) { return static_cast<uint32_t>(bits.size()) * 8u; }
}  // namespace

std::pair<uint32_t, uint32_t> bloom_hashes(ByteView key) {
  uint32_t h1 = crc32(key);
  static const uint8_t salt = 0xA5;
  uint32_t h2 = crc32_update(h1, ByteView(&salt, 1));
  // With a step of 0 every probe of a key would fall on the same bit.
  if (h2 == 0) h2 = 1;
  return {h1, h2};
}

BloomFilter BloomFilter::sized_for(uint64_t entry_count, double false_positive_rate) {
  double n = static_cast<double>(entry_count == 0 ? 1 : entry_count);
  double p = std::min(0.5, std::max(1e-9, false_positive_rate));
  // The divisor is -(ln 2)². For 1000 entries at 0.01 this gives 9586 bits, so 1199 bytes, and k =
  // round(9.586 × 0.693) = 7.
  double bits = std::max(8.0, std::ceil(n * std::log(p) / -0.4804530139182014));
  // Converting a double too large for the integer type is undefined, hence the cap first.
  uint64_t bits_u = bits >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(bits);
  uint64_t bytes = std::max<uint64_t>(1, bits_u / 8 + (bits_u % 8 != 0));
  double k = std::round(bits / n * 0.6931471805599453);
  BloomFilter f;
  f.k = static_cast<uint32_t>(std::min(4294967295.0, std::max(1.0, k)));
  f.bits.assign(bytes, 0);
  return f;
}

void BloomFilter::add(ByteView key) {
  const auto [h1, h2] = bloom_hashes(key);
  add_hashes(h1, h2);
}

void BloomFilter::add_hashes(uint32_t h1, uint32_t h2) {
  uint32_t m = bit_count(bits);
  if (m == 0) return;
  uint32_t h = h1;
  for (uint32_t j = 0; j < k; ++j, h += h2) {
    uint32_t bit = h % m;
    bits[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  }
}

bool BloomFilter::may_contain(ByteView key) const {
  if (bit_count(bits) == 0) return true;
  auto [h1, h2] = bloom_hashes(key);
  return may_contain_hashes(h1, h2);
}

bool BloomFilter::may_contain_hashes(uint32_t h1, uint32_t h2) const {
  uint32_t m = bit_count(bits);
  if (m == 0) return true;
  uint32_t h = h1;
  for (uint32_t j = 0; j < k; ++j, h += h2) {
    uint32_t bit = h % m;
    if ((bits[bit / 8] & (1u << (bit % 8))) == 0) return false;
  }
  return true;
}

}  // namespace morvel::lsm
