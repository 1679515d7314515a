#include "common/random.h"

#include <sys/random.h>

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

size_t SeededTextHash::operator()(std::string_view s) const noexcept {
  return std::_Hash_bytes(s.data(), s.size(), static_cast<size_t>(seed));
}

}  // namespace morvel
