#pragma once
// MessagePack output stream. The contract writers never build bytes themselves: they call the
// primitives below, which encode one value each in its smallest form (big-endian, as
// MessagePack requires) and hand the bytes to the stream's sink. The in-memory stream appends
// to its own buffer; another sink (the staged writer) may count, check or fail instead.
//
// Forms produced: nil c0; false/true c2/c3; non-negative ints as positive fixint, cc, cd, ce, cf
// (also from packInt); negative ints as negative fixint (-32..-1), d0, d1, d2, d3; float 64 cb;
// str as fixstr (a0+n), d9, da, db; array as 90+n, dc, dd; map as 80+n, de, df.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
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

  /// The bytes written so far (in-memory streams only).
  const std::string& bytes() const { return bytes_; }
  size_t position() const { return sink_ ? position_ : bytes_.size(); }
  void reserve(size_t n) { bytes_.reserve(n); }

  void write(const void* data, size_t n) {
    if (sink_) {
      sink_->write(static_cast<const uint8_t*>(data), n);
      position_ += n;
    } else {
      bytes_.append(static_cast<const char*>(data), n);
    }
  }
  void writeByte(uint8_t b) {
    if (sink_) {
      sink_->write(&b, 1);
      ++position_;
    } else {
      bytes_.push_back(static_cast<char>(b));
    }
  }

 private:
  PackSink* sink_ = nullptr;
  std::string bytes_;
  size_t position_ = 0;
};

void packNil(PackStream& s);
void packBool(PackStream& s, bool value);
void packInt(PackStream& s, int64_t value);
void packUInt(PackStream& s, uint64_t value);
void packFloat(PackStream& s, double value);
void packStr(PackStream& s, std::string_view text);
void packArrayLen(PackStream& s, uint64_t count);
void packMapLen(PackStream& s, uint64_t count);

}  // namespace morvel::parser
