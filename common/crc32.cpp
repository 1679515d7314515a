#include "common/crc32.h"

#include <zlib.h>

#include <climits>

namespace morvel {

uint32_t crc32_update(uint32_t crc, ByteView data) {
  uLong c = crc;
  const uint8_t* p = data.data();
  size_t n = data.size();
  // zlib takes a uInt length; feed large inputs in pieces.
  while (n > 0) {
    uInt chunk = n > UINT_MAX / 2 ? UINT_MAX / 2 : static_cast<uInt>(n);
    c = ::crc32(c, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(c);
}

}  // namespace morvel
