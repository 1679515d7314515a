// The in-memory JSON tree that code builds and walks, with the strict reader (RFC 8259, numbers
// kept as their literal text, at most 127 nested levels) and the compact writer whose escapes
// every JSON text the engine emits follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "sql/values/json/json_value.h"

namespace morvel::sql {

// Arrays and objects nest at most this deep on reading; entering one level more is an error.
inline constexpr size_t kJsonMaxDepth = 127;

class JsonNode;

struct JsonMember;

// An object: members in insertion order with unique keys.
class JsonObject {
 public:
  // Inserts the member; an existing key keeps its position and gets the new node. Linear in the
  // member count; the reader builds large objects without it.
  void insert(std::string key, JsonNode node);
  const std::vector<JsonMember>& members() const { return members_; }
  std::vector<JsonMember>& mutable_members() { return members_; }
  size_t size() const { return members_.size(); }

 private:
  std::vector<JsonMember> members_;
};

class JsonNode {
 public:
  struct Null {};
  // A number as the exact characters that stood in the input (or that the engine wrote).
  struct Number {
    std::string literal;
  };
  using Array = std::vector<JsonNode>;
  using Variant = std::variant<Null, bool, Number, std::string, Array, JsonObject>;

  JsonNode() = default;
  JsonNode(Null) {}
  explicit JsonNode(bool b) : v_(b) {}
  explicit JsonNode(Number n) : v_(std::move(n)) {}
  explicit JsonNode(std::string s) : v_(std::move(s)) {}
  explicit JsonNode(Array a) : v_(std::move(a)) {}
  explicit JsonNode(JsonObject o) : v_(std::move(o)) {}
  static JsonNode number(std::string literal) { return JsonNode(Number{std::move(literal)}); }

  bool is_null() const { return std::holds_alternative<Null>(v_); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

struct JsonMember {
  std::string key;
  JsonNode node;
};

// Reads `text` as exactly one document (whitespace around it allowed). A repeated key keeps one
// member: the later node at the first key's position. Never recurses deeper than `max_depth`:
// kJsonMaxDepth for every outside text; a larger figure only for texts the engine wrote under a
// bound of its own (the stored syntax trees).
Result<JsonNode, JsonReadError> read_json(std::string_view text, size_t max_depth = kJsonMaxDepth);

// What a reader that builds something other than a JsonNode is told, in document order. Every
// member is reported, a repeated key each time; containers are closed with their size.
class JsonEventSink {
 public:
  virtual ~JsonEventSink() = default;
  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void number(std::string_view literal) = 0;
  // Strings and keys are handed over unescaped, to keep or to read.
  virtual void string(std::string v) = 0;
  virtual void begin_array() = 0;
  virtual void end_array(size_t elements) = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string k) = 0;
  virtual void end_object(size_t members) = 0;
};

// Reads `text` as read_json does (same syntax, limits and errors), reporting it to `sink`.
// `max_depth` replaces kJsonMaxDepth for readers of texts the engine wrote itself with a bound
// of their own (the stored syntax trees); the reader recurses once per level.
Result<void, JsonReadError> read_json_events(std::string_view text, JsonEventSink& sink,
                                             size_t max_depth = kJsonMaxDepth);

// One step toward the part of a document a caller needs: the member named `key`, or the array
// element at `index` (from 0).
struct JsonSelectStep {
  std::string_view key;
  uint64_t index = 0;
  bool is_index = false;
};

// Reads `text` with every check and error of read_json, but builds only the node the steps lead
// to (a repeated member counts by its last value, as in read_json); none when the steps lead
// nowhere. Costs a scan of the text, not a tree of it.
Result<std::optional<JsonNode>, JsonReadError> read_json_selected(
    std::string_view text, std::span<const JsonSelectStep> steps);

// Appends the compact text of `node` in its own member order.
void write_json(const JsonNode& node, std::string& out);
std::string write_json(const JsonNode& node);

// Appends `s` as a JSON string with the writer's escapes.
void write_json_string(std::string_view s, std::string& out);

// Sorts every object's members by key bytes, recursively, in place.
void sort_json_object_keys(JsonNode& node);

}  // namespace morvel::sql
