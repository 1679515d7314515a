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

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__)
#define MORVEL_PACK_ROOM_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEL_PACK_ROOM_CHECKS 1
#endif
#endif
#ifndef MORVEL_PACK_ROOM_CHECKS
#define MORVEL_PACK_ROOM_CHECKS 0
#endif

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
  ~PackStream() {
    std::free(buf_);
    std::free(staging_);
  }
  PackStream(const PackStream&) = delete;
  PackStream& operator=(const PackStream&) = delete;

  /// The bytes written so far (in-memory streams only).
  std::string_view bytes() const { return {reinterpret_cast<const char*>(buf_), len_}; }
  size_t position() const { return len_; }
  /// Grows the in-memory buffer to at least `n` bytes; throws std::bad_alloc.
  void reserve(size_t n) {
    if (n > cap_) grow(n - len_);
  }
  /// Makes `buffer` (malloc'd, `cap` usable bytes, now owned by the stream) the buffer of an
  /// empty in-memory stream that has none yet.
  void adopt(uint8_t* buffer, size_t cap) {
    assert(!buf_ && !sink_ && len_ == 0);
    buf_ = buffer;
    cap_ = cap;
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
  [[gnu::always_inline]] void writeMarked(uint8_t marker, const char* data, size_t n) {
    if (sink_ || n + 1 > cap_ - len_) [[unlikely]] {
      writeMarkedSlow(marker, data, n);
      return;
    }
    buf_[len_] = marker;
    std::memcpy(buf_ + len_ + 1, data, n);
    len_ += n + 1;
  }
  /// Room for `n` (at most kDirectRoom) bytes at the write position, to be filled in place and
  /// then handed over with commit(); `end` receives the end of the room, which may reach
  /// further. A sink stream stages them in a buffer of its own.
  static constexpr size_t kDirectRoom = 512;
  uint8_t* directSpace(size_t n, uint8_t*& end) {
    if (sink_) [[unlikely]] {
      uint8_t* staged = stagingSpace();
      end = staged + kDirectRoom;
      return staged;
    }
    if (n > cap_ - len_) [[unlikely]]
      grow(n);
    end = buf_ + cap_;
    return buf_ + len_;
  }
  /// Takes the bytes filled in from directSpace() up to `end`.
  void commit(uint8_t* end) {
    if (sink_) [[unlikely]] {
      write(staging_, static_cast<size_t>(end - staging_));
      return;
    }
    len_ = static_cast<size_t>(end - buf_);
  }

  [[gnu::always_inline]] void writeByte(uint8_t b) {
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
  uint8_t* stagingSpace() {
    if (!staging_) {
      staging_ = static_cast<uint8_t*>(std::malloc(kDirectRoom));
      if (!staging_) throw std::bad_alloc();
    }
    return staging_;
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
  uint8_t* staging_ = nullptr;  // directSpace() bytes of a sink stream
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

/// Copies n <= 32 bytes with a few fixed-size moves (no library call for short texts).
[[gnu::always_inline]] inline void copyShort(uint8_t* dst, const char* src, size_t n) {
  if (n >= 16) {
    std::memcpy(dst, src, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i]);
  }
}

/// Writes a run of values straight into a stream's buffer with one capacity check for the run
/// (keys, short strings, small numbers and headers), producing exactly the bytes of the
/// primitives above. A block spans the room directSpace() gives, the whole free capacity of an
/// in-memory stream, so that its records rarely need it renewed; a string longer than 31 bytes or a
/// header of more than 15 items goes through the primitives, closing and reopening the block around
/// it. While a block is open nothing else may write to its stream: suspend() it first and resume()
/// after.
class PackBlock {
 public:
  explicit PackBlock(PackStream& s) : s_(s) { open(); }
  PackBlock(const PackBlock&) = delete;
  PackBlock& operator=(const PackBlock&) = delete;

  void open() {
    p_ = s_.directSpace(PackStream::kDirectRoom, end_);
    limit_ = end_ - kRecordRoom;
  }
  void close() { s_.commit(p_); }
  /// Closes the block and returns its stream for other writers; resume() reopens it.
  PackStream& suspend() {
    close();
    return s_;
  }
  void resume() { open(); }
  /// Makes sure of room for a record of up to kRecordRoom bytes (keys, short strings, numbers
  /// and a span): hands over what is written and opens anew when less is left.
  static constexpr size_t kRecordRoom = PackStream::kDirectRoom / 2;
  [[gnu::always_inline]] void ensure() {
    if (p_ > limit_) [[unlikely]]
      reopen();
  }

  /// Pre-encoded bytes (a literal such as "\x82\xa4" "kind").
  // Each write works on a copy of the cursor: a store into the bytes may alias the member,
  // which would otherwise be read back after every copy.
  template <size_t N>
  void raw(const char (&bytes)[N]) {
    room(N - 1);
    uint8_t* p = p_;
    std::memcpy(p, bytes, N - 1);
    p_ = p + (N - 1);
  }
  void byte(uint8_t b) {
    room(1);
    uint8_t* p = p_;
    *p = b;
    p_ = p + 1;
  }
  void nil() { byte(0xc0); }
  void boolean(bool value) { byte(value ? 0xc3 : 0xc2); }
  [[gnu::always_inline]] void str(std::string_view text) {
    if (text.size() > 31) [[unlikely]] {
      throughStream([text](PackStream& s) { packStr(s, text); });
      return;
    }
    room(text.size() + 1);
    uint8_t* p = p_;
    *p = static_cast<uint8_t>(0xa0 + text.size());
    copyShort(p + 1, text.data(), text.size());
    p_ = p + 1 + text.size();
  }
  // The one-byte forms in line, the longer ones through the primitives out of line.
  [[gnu::always_inline]] void uint(uint64_t value) {
    if (value <= 127) [[likely]] {
      byte(static_cast<uint8_t>(value));
    } else {
      throughStream([value](PackStream& s) { packUInt(s, value); });
    }
  }
  [[gnu::always_inline]] void integer(int64_t value) {
    if (value >= 0 && value <= 127) [[likely]] {
      byte(static_cast<uint8_t>(value));
    } else {
      throughStream([value](PackStream& s) { packInt(s, value); });
    }
  }
  [[gnu::always_inline]] void arrayLen(uint64_t count) {
    if (count <= 15) [[likely]] {
      byte(static_cast<uint8_t>(0x90 + count));
    } else {
      throughStream([count](PackStream& s) { packArrayLen(s, count); });
    }
  }
  [[gnu::always_inline]] void mapLen(uint64_t count) {
    if (count <= 15) [[likely]] {
      byte(static_cast<uint8_t>(0x80 + count));
    } else {
      throughStream([count](PackStream& s) { packMapLen(s, count); });
    }
  }
  /// Room for `n` more bytes, written by the caller from cursor() on and passed with
  /// advanceTo(the end of what was written).
  uint8_t* cursor(size_t n) {
    room(n);
    return p_;
  }
  void advanceTo(uint8_t* end) { p_ = end; }

 private:
  [[gnu::noinline]] void reopen() {
    close();
    open();
  }
  // A longer form written by its stream primitive with the block closed around it; out of line,
  // so that the callers of the one-byte forms save no registers for it.
  template <class Write>
  [[gnu::noinline]] void throughStream(const Write& write) {
    close();
    write(s_);
    open();
  }
  // Checked in unoptimised and sanitizer builds only: ensure() at each record keeps a block
  // within its room, and the check on every value cost a twentieth of a reply's writing.
  void room([[maybe_unused]] size_t n) const {
#if MORVEL_PACK_ROOM_CHECKS
    assert(n <= static_cast<size_t>(end_ - p_));
#endif
  }

  PackStream& s_;
  uint8_t* p_ = nullptr;
  uint8_t* limit_ = nullptr;  // past it less than a record's room is left
  uint8_t* end_ = nullptr;
};

}  // namespace morvel::parser
