/*
 * Writes syntax tree values as MessagePack bytes, as readable text, or through a DebugWriter, as
 * the mode chosen at construction directs. The scalar writers test for debug mode first, where
 * they forward and return, then append to `text_` or `bytes_`. The container headers append to
 * `bytes_` without looking at the mode, so text and debug callers must branch before calling them.
 * Containers of unknown size are opened with a zero count, filled, and then closed with the real
 * one.
 */
#include "sql/ast/tree_writer.h"

#include <cstring>

#include "fmt/format.h"
#include "sql/ast/wire_value.h"

namespace morvel::sql::ast {

namespace {

// Most significant byte first, as MessagePack wants: 0x0102 at width 2 gives 01 02. Bytes above
// `width` are dropped, so callers choose the width by range.
void put_be(Bytes& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

void TreeWriter::nil() {
  if (debug_mode()) return debug_->none();
  if (text_mode()) {
    text_ += "none";
  } else {
    bytes_.push_back(0xc0);
  }
}

void TreeWriter::boolean(bool v) {
  if (debug_mode()) return debug_->boolean(v);
  if (text_mode()) {
    text_ += v ? "true" : "false";
  } else {
    bytes_.push_back(v ? 0xc3 : 0xc2);
  }
}

void TreeWriter::uint(uint64_t v) {
  if (debug_mode()) return debug_->unsigned_int(v);
  if (text_mode()) {
    text_ += std::to_string(v);
  } else if (v < 128) {
    bytes_.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    bytes_.push_back(0xcc);
    put_be(bytes_, v, 1);
  } else if (v <= 0xffff) {
    bytes_.push_back(0xcd);
    put_be(bytes_, v, 2);
  } else if (v <= 0xffffffff) {
    bytes_.push_back(0xce);
    put_be(bytes_, v, 4);
  } else {
    bytes_.push_back(0xcf);
    put_be(bytes_, v, 8);
  }
}

void TreeWriter::sint(int64_t v) {
  if (debug_mode()) return debug_->signed_int(v);
  // Values from zero up share the unsigned encodings, so only negatives get past this line.
  if (v >= 0) return uint(static_cast<uint64_t>(v));
  if (text_mode()) {
    text_ += std::to_string(v);
  } else if (v >= -32) {
    // The low byte of -32 to -1 is itself the encoding: -1 becomes 0xff. Anything lower takes the
    // nine-byte form.
    bytes_.push_back(static_cast<uint8_t>(v));
  } else {
    bytes_.push_back(0xd3);
    put_be(bytes_, static_cast<uint64_t>(v), 8);
  }
}

void TreeWriter::f64(double v) {
  if (debug_mode()) return debug_->f64(v);
  if (text_mode()) {
    text_ += float_text(v);
    return;
  }
  uint64_t b;
  std::memcpy(&b, &v, 8);
  bytes_.push_back(0xcb);
  put_be(bytes_, b, 8);
}

void TreeWriter::str(std::string_view v) {
  if (debug_mode()) return debug_->text(v);
  if (text_mode()) {
    text_ += '"';
    for (char c : v) {
      if (c == '"' || c == '\\') text_ += '\\';
      text_ += c;
    }
    text_ += '"';
    return;
  }
  const size_t n = v.size();
  if (n < 32) {
    bytes_.push_back(static_cast<uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    bytes_.push_back(0xd9);
    put_be(bytes_, n, 1);
  } else if (n <= 0xffff) {
    bytes_.push_back(0xda);
    put_be(bytes_, n, 2);
  } else {
    bytes_.push_back(0xdb);
    put_be(bytes_, n, 4);
  }
  append(bytes_, v);
}

void TreeWriter::name(std::string_view v) {
  if (debug_mode()) return debug_->name(v);
  if (text_mode()) {
    text_ += v;
  } else {
    str(v);
  }
}

void TreeWriter::array_header(size_t n) {
  if (n < 16) {
    bytes_.push_back(static_cast<uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    bytes_.push_back(0xdc);
    put_be(bytes_, n, 2);
  } else {
    bytes_.push_back(0xdd);
    put_be(bytes_, n, 4);
  }
}

void TreeWriter::map_header(size_t n) {
  if (n < 16) {
    bytes_.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    bytes_.push_back(0xde);
    put_be(bytes_, n, 2);
  } else {
    bytes_.push_back(0xdf);
    put_be(bytes_, n, 4);
  }
}

// Returns an index, not a pointer, so it stays usable while `bytes_` grows.
size_t TreeWriter::open_array() {
  const size_t at = bytes_.size();
  bytes_.push_back(0xdd);
  put_be(bytes_, 0, 4);
  return at;
}

size_t TreeWriter::open_map() {
  const size_t at = bytes_.size();
  bytes_.push_back(0xdf);
  put_be(bytes_, 0, 4);
  return at;
}

void TreeWriter::close_container(size_t position, uint32_t n) {
  // Overwrites the four zero bytes after the marker; for a map `n` counts pairs, not values.
  for (int i = 0; i < 4; ++i) bytes_[position + 1 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
}

}  // namespace morvel::sql::ast
