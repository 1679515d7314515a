#include "parser/pack_stream.h"

namespace morvel::parser {

namespace {

// Marker byte followed by the low `width` bytes of `value`, big-endian, in one write.
inline void putMarked(PackStream& s, uint8_t marker, uint64_t value, int width) {
  uint8_t buf[9];
  buf[0] = marker;
  for (int i = 0; i < width; ++i) buf[1 + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  s.write(buf, 1 + width);
}

inline void putHeader(PackStream& s, uint64_t n, uint8_t fixBase, uint64_t fixMax, uint8_t m8,
                      uint8_t m16, uint8_t m32) {
  if (n <= fixMax) {
    s.writeByte(static_cast<uint8_t>(fixBase + n));
  } else if (m8 && n <= 0xff) {
    putMarked(s, m8, n, 1);
  } else if (n <= 0xffff) {
    putMarked(s, m16, n, 2);
  } else {
    putMarked(s, m32, n, 4);
  }
}

}  // namespace

void packUInt(PackStream& s, uint64_t v) {
  if (v <= 127) {
    s.writeByte(static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    putMarked(s, 0xcc, v, 1);
  } else if (v <= 0xffff) {
    putMarked(s, 0xcd, v, 2);
  } else if (v <= 0xffffffffull) {
    putMarked(s, 0xce, v, 4);
  } else {
    putMarked(s, 0xcf, v, 8);
  }
}

void packIntSlow(PackStream& s, int64_t v) {
  if (v >= 0) {
    packUInt(s, static_cast<uint64_t>(v));
  } else if (v >= -32) {
    s.writeByte(static_cast<uint8_t>(v));
  } else if (v >= -128) {
    putMarked(s, 0xd0, static_cast<uint64_t>(v), 1);
  } else if (v >= -32768) {
    putMarked(s, 0xd1, static_cast<uint64_t>(v), 2);
  } else if (v >= -2147483648ll) {
    putMarked(s, 0xd2, static_cast<uint64_t>(v), 4);
  } else {
    putMarked(s, 0xd3, static_cast<uint64_t>(v), 8);
  }
}

void packFloat(PackStream& s, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  putMarked(s, 0xcb, bits, 8);
}

void packStr(PackStream& s, std::string_view text) {
  if (text.size() <= 31) {
    // Header and text in one write: the common case of names and short texts.
    // An empty view may carry no pointer at all; memcpy wants one even for no bytes.
    s.writeMarked(static_cast<uint8_t>(0xa0 + text.size()), text.empty() ? "" : text.data(),
                  text.size());
    return;
  }
  putHeader(s, text.size(), 0xa0, 31, 0xd9, 0xda, 0xdb);
  s.write(text.data(), text.size());
}

void packLenSlow(PackStream& s, uint64_t count, uint8_t m16, uint8_t m32) {
  putHeader(s, count, static_cast<uint8_t>(m16 == 0xdc ? 0x90 : 0x80), 15, 0, m16, m32);
}

}  // namespace morvel::parser
