// CRC-32 (IEEE 802.3 polynomial, the zlib/gzip checksum) used by every stored checksum.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace morvel {

// Continues a running CRC-32; start with 0.
uint32_t crc32_update(uint32_t crc, ByteView data);
inline uint32_t crc32(ByteView data) { return crc32_update(0, data); }

}  // namespace morvel
