// TreeWriter: the output side of the decoding descriptors. The same field tables that decode a
// reply write a syntax tree back out, as a reply in the map form (keys by name, the form the
// parser writes), in the array form (fields in declaration order), or as a compact readable
// text for tests and diagnostics: `Select{distinct=true projection=[...]}`, where fields that
// hold their default are left out and spans are shown only when asked for, or through the one
// diagnostic writer (common/debug_writer.h) as the syntax tree's diagnostic text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/debug_writer.h"

namespace morvel::sql::ast {

class TreeWriter {
 public:
  enum class Mode : uint8_t { Map, Array, Text, Debug };

  explicit TreeWriter(Mode mode, bool spans = true) : mode_(mode), spans_(spans) {}
  // Debug mode: every write goes to `debug`, which must outlive this writer.
  explicit TreeWriter(DebugWriter& debug) : mode_(Mode::Debug), spans_(true), debug_(&debug) {}

  Mode mode() const { return mode_; }
  bool text_mode() const { return mode_ == Mode::Text; }
  bool debug_mode() const { return mode_ == Mode::Debug; }
  DebugWriter& debug() const { return *debug_; }
  bool spans() const { return spans_; }

  // MessagePack primitives (smallest encodings), or their text.
  void nil();
  void boolean(bool v);
  void uint(uint64_t v);
  void sint(int64_t v);
  void f64(double v);
  void str(std::string_view v);   // text mode: quoted and escaped
  void name(std::string_view v);  // a variant name: str, or the bare name in text
  void array_header(size_t n);
  void map_header(size_t n);
  // A header whose size is given once the elements or pairs are written (32-bit form):
  // open_* returns its position for close_container.
  size_t open_array();
  size_t open_map();
  void close_container(size_t position, uint32_t n);

  // The map form as the JSON form of the tree keeps it: a few writers leave parts out or refuse
  // what that form cannot hold. A refusal does not stop the writing; the caller discards it.
  void set_json_form() { json_form_ = true; }
  bool json_form() const { return json_form_; }
  void refuse(std::string message) {
    if (!refusal_) refusal_ = std::move(message);
  }
  const std::optional<std::string>& refusal() const { return refusal_; }

  // Raw text (text and debug modes).
  void raw(std::string_view s) {
    if (debug_ != nullptr) {
      debug_->raw(s);
    } else {
      text_ += s;
    }
  }

  const Bytes& bytes() const { return bytes_; }
  const std::string& text() const { return text_; }
  std::string take_text() { return std::move(text_); }
  Bytes take_bytes() { return std::move(bytes_); }

 private:
  Mode mode_;
  bool spans_;
  bool json_form_ = false;
  std::optional<std::string> refusal_;
  DebugWriter* debug_ = nullptr;
  Bytes bytes_;
  std::string text_;
};

}  // namespace morvel::sql::ast
