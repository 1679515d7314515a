#pragma once
// MessagePack output stream. The contract writers never build bytes themselves: they call the
// primitives below, which encode one value each in its smallest form (big-endian, as
// MessagePack requires) and hand the bytes to the stream's sink. The in-memory stream appends
// to its own malloc'd buffer, which the C entry point hands to the caller without a copy; a
// PackSink (the staged writer) may count, check or fail instead.
//
// Forms produced: nil c0; false/true c2/c3; non-negative ints as positive fixint, cc, cd, ce, cf
// (also from packInt); negative ints as negative fixint (-32..-1), d0, d1, d2, d3; float 64 cb;
// str as fixstr (a0+n), d9, da, db; array as 90+n, dc, dd; map as 80+n, de, df.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace morvel::parser {

/// Receives the bytes of a stream in place of its in-memory buffer.
class PackSink {
 public:
  virtual ~PackSink() = default;
  /// Takes `n` bytes; may raise (the error propagates to the primitive's caller).
  virtual void write(const uint8_t* data, size_t n) = 0;
};

/// A MessagePack byte stream with one owner; not thread-safe.
class PackStream {
 public:
  /// An in-memory stream (empty, capacity 0).
  PackStream() = default;
  /// A stream whose bytes go to `sink` (not owned; must outlive the stream).
  explicit PackStream(PackSink* sink) : sink_(sink) {}
  ~PackStream() { std::free(buf_); }
  PackStream(const PackStream&) = delete;
  PackStream& operator=(const PackStream&) = delete;

  /// The bytes written so far (in-memory streams only).
  std::string_view bytes() const { return {reinterpret_cast<const char*>(buf_), len_}; }
  size_t position() const { return len_; }
  /// Grows the in-memory buffer to at least `n` bytes; throws std::bad_alloc.
  void reserve(size_t n) {
    if (n > cap_) grow(n - len_);
  }
  /// Hands the in-memory buffer (malloc'd, holding position() bytes) to the caller; the stream
  /// is empty afterwards. Returns null for an empty stream.
  uint8_t* release() {
    uint8_t* out = buf_;
    // Shrinking only pays when much is unused; the caller never sees the capacity.
    if (out && cap_ - len_ > 4096) {
      if (void* shrunk = std::realloc(out, len_ ? len_ : 1)) out = static_cast<uint8_t*>(shrunk);
    }
    buf_ = nullptr;
    len_ = cap_ = 0;
    return out;
  }

  void write(const void* data, size_t n) {
    if (sink_) [[unlikely]] {
      sink_->write(static_cast<const uint8_t*>(data), n);
      len_ += n;
      return;
    }
    if (n > cap_ - len_) grow(n);
    std::memcpy(buf_ + len_, data, n);
    len_ += n;
  }
  /// A marker byte followed by `n` bytes, in one write.
  void writeMarked(uint8_t marker, const char* data, size_t n) {
    if (sink_ || n + 1 > cap_ - len_) [[unlikely]] {
      writeMarkedSlow(marker, data, n);
      return;
    }
    buf_[len_] = marker;
    std::memcpy(buf_ + len_ + 1, data, n);
    len_ += n + 1;
  }
  void writeByte(uint8_t b) {
    if (sink_ || len_ == cap_) [[unlikely]] {
      write(&b, 1);
      return;
    }
    buf_[len_++] = b;
  }

 private:
  void writeMarkedSlow(uint8_t marker, const char* data, size_t n) {
    uint8_t buf[33];
    buf[0] = marker;
    std::memcpy(buf + 1, data, n);
    write(buf, n + 1);
  }
  void grow(size_t extra) {
    size_t want = len_ + extra;
    size_t cap = cap_ ? cap_ : 256;
    while (cap < want) cap *= 2;
    void* p = std::realloc(buf_, cap);
    if (!p) throw std::bad_alloc();
    buf_ = static_cast<uint8_t*>(p);
    cap_ = cap;
  }

  PackSink* sink_ = nullptr;
  uint8_t* buf_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

inline void packNil(PackStream& s) { s.writeByte(0xc0); }
inline void packBool(PackStream& s, bool value) { s.writeByte(value ? 0xc3 : 0xc2); }
void packIntSlow(PackStream& s, int64_t value);
inline void packInt(PackStream& s, int64_t value) {
  if (value >= 0 && value <= 127) {
    s.writeByte(static_cast<uint8_t>(value));
  } else {
    packIntSlow(s, value);
  }
}
void packUInt(PackStream& s, uint64_t value);
void packFloat(PackStream& s, double value);
void packStr(PackStream& s, std::string_view text);
/// Writes pre-encoded MessagePack bytes (a literal such as "\x82" "\xa4" "kind"): a run of
/// fixed headers and keys in one copy.
template <size_t N>
inline void packRaw(PackStream& s, const char (&bytes)[N]) {
  s.write(bytes, N - 1);
}

/// packStr of a literal of at most 31 bytes (keys, variant names): header and text in one
/// fixed-size copy.
template <size_t N>
inline void packStr(PackStream& s, const char (&text)[N]) {
  static_assert(N >= 1 && N - 1 <= 31, "literal keys are fixstr");
  s.writeMarked(static_cast<uint8_t>(0xa0 + (N - 1)), text, N - 1);
}
void packLenSlow(PackStream& s, uint64_t count, uint8_t m16, uint8_t m32);
inline void packArrayLen(PackStream& s, uint64_t count) {
  if (count <= 15) {
    s.writeByte(static_cast<uint8_t>(0x90 + count));
  } else {
    packLenSlow(s, count, 0xdc, 0xdd);
  }
}
inline void packMapLen(PackStream& s, uint64_t count) {
  if (count <= 15) {
    s.writeByte(static_cast<uint8_t>(0x80 + count));
  } else {
    packLenSlow(s, count, 0xde, 0xdf);
  }
}

}  // namespace morvel::parser
