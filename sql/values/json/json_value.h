// JsonValue: the payload of a SQL JSON value, the canonical text of one JSON document (compact,
// object members sorted by key bytes at every depth, numbers kept as written). Two JSON values
// are equal exactly when their texts are. The tree, reader and writer are in json_tree.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace morvel::sql {

// A fault found by the JSON reader: a description and the byte offset where it was found.
struct JsonReadError {
  std::string message;
  size_t offset = 0;

  // "<message> at byte <offset>"; what follows "invalid JSON: " in messages.
  std::string description() const;
};

class JsonValue {
 public:
  // The document `null`.
  JsonValue() : text_("null") {}

  // Reads `text` as one document and returns its canonical text, or the reader's error.
  static Result<std::string, JsonReadError> to_canonical_text(std::string_view text);
  // The JsonValue of `text`, made canonical; the reader's error when it is not one document.
  static Result<JsonValue, JsonReadError> parse(std::string_view text);
  // Wraps text that is already canonical (written by the canonical writer). The caller
  // guarantees it; nothing is checked.
  static JsonValue from_canonical(std::string text) { return JsonValue(std::move(text)); }

  const std::string& text() const { return text_; }

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  explicit JsonValue(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace morvel::sql
