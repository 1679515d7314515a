/*
 * Turns syntax-tree nodes into JSON and back, with the map form of the wire encoding as the middle
 * step both ways. For writing, wire_of runs a node's descriptors into a buffer, and WireWalk then
 * prints that buffer as text or builds a JsonNode from it. For reading, text goes through
 * WireSink, or a ready JsonNode through wire_node, into the same map form, which decode_value
 * turns into typed nodes. The JSON shape is therefore not spelled out per node type here; it
 * follows from the descriptors. Errors come back as results, and bytes from a failed conversion
 * are dropped.
 */
#include "sql/ast/json/ast_json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "sql/ast/decoders.h"
#include "sql/values/json/json_number.h"

namespace morvel::sql::ast {
namespace {

// Writing walks the buffer the descriptors wrote; its containers nest as the JSON will.
struct WireWalk {
  JsonForm form;
  // Arrays and objects the caller has already opened around this value. They count toward the
  // stored form's limit, so an embedded tree may nest less deeply by that amount.
  size_t outer_levels;

  // `depth` includes the container about to be opened: the root array is 1, and with two outer
  // levels it counts as 3. Scalars never come here, so they add no level. The check runs before
  // the bracket is written or the elements are visited.
  Result<void, AstJsonError> enter(size_t depth) const {
    if (form == JsonForm::Stored && outer_levels + depth > kStoredTreeMaxDepth) {
      return unexpected(AstJsonError{fmt::format(
          "the tree nests deeper than {} levels of JSON arrays and objects", kStoredTreeMaxDepth)});
    }
    return {};
  }

  // Appends the number text of an integer or float head; false for a float without a JSON
  // number (null in the plain form, an error in the stored one).
  Result<bool, AstJsonError> number(const WireHead& h, std::string& out) const {
    // The longest 64-bit integers, 18446744073709551615 and -9223372036854775808, take 20
    // characters, so to_chars has room and its error code needs no test.
    char buf[24];
    std::to_chars_result r{};
    switch (h.kind) {
      case WireKind::U8:
      case WireKind::U16:
      case WireKind::U32:
      case WireKind::U64:
        r = std::to_chars(buf, buf + sizeof buf, h.u);
        out.append(buf, r.ptr);
        return true;
      case WireKind::I8:
      case WireKind::I16:
      case WireKind::I32:
      case WireKind::I64:
        r = std::to_chars(buf, buf + sizeof buf, h.i());
        out.append(buf, r.ptr);
        return true;
      default:
        break;
    }
    // Both callers test is_number first, so what gets past the integer cases is F64.
    const double d = h.f();
    if (std::isfinite(d)) {
      out += json_double_text(d);
      return true;
    }
    if (form == JsonForm::Stored) {
      return unexpected(AstJsonError{
          fmt::format("vector element {} has no JSON number", std::isnan(d) ? "NaN" : "infinity")});
    }
    // Nothing has been appended here; text() then writes null and tree() makes a Null node.
    return false;
  }

  // Must hold before number() is called, since number() reads every kind it has no integer case
  // for as a float. A new integer kind has to be added in both places.
  static bool is_number(WireKind k) {
    return k == WireKind::U8 || k == WireKind::U16 || k == WireKind::U32 || k == WireKind::U64 ||
           k == WireKind::I8 || k == WireKind::I16 || k == WireKind::I32 || k == WireKind::I64 ||
           k == WireKind::F64;
  }

  static AstJsonError unexpected_kind() {
    return AstJsonError{"the written tree holds a value without a JSON form"};
  }

  // Prints the value at `p` and returns the address just past it, which is how a container finds
  // its next element. After an error `out` may already hold the beginning of the value.
  Result<const uint8_t*, AstJsonError> text(const uint8_t* p, std::string& out,
                                            size_t depth) const {
    const WireHead h = read_head(p);
    switch (h.kind) {
      case WireKind::Nil:
        out += "null";
        return h.next;
      case WireKind::Bool:
        out += h.b() ? "true" : "false";
        return h.next;
      case WireKind::Str:
        write_json_string(body_view(h), out);
        return h.next;
      case WireKind::Array: {
        MORVEL_TRY_VOID(enter(depth + 1));
        out.push_back('[');
        // Elements lie back to back from the body on, with no table of offsets, so each one must
        // be walked to reach the one after it.
        const uint8_t* q = h.body;
        for (uint32_t i = 0; i < h.length; ++i) {
          if (i) out.push_back(',');
          auto next = text(q, out, depth + 1);
          if (!next) return next;
          q = *next;
        }
        out.push_back(']');
        return q;
      }
      case WireKind::Map: {
        MORVEL_TRY_VOID(enter(depth + 1));
        out.push_back('{');
        const uint8_t* q = h.body;
        for (uint32_t i = 0; i < h.length; ++i) {
          if (i) out.push_back(',');
          const WireHead k = read_head(q);
          // A JSON member name has to be a string, so a map with any other key kind is refused
          // rather than converted.
          if (k.kind != WireKind::Str) return unexpected(unexpected_kind());
          write_json_string(body_view(k), out);
          out.push_back(':');
          auto next = text(k.next, out, depth + 1);
          if (!next) return next;
          q = *next;
        }
        out.push_back('}');
        return q;
      }
      default:
        break;
    }
    if (!is_number(h.kind)) return unexpected(unexpected_kind());
    auto n = number(h, out);
    if (!n) return unexpected(std::move(n).error());
    if (!*n) out += "null";
    return h.next;
  }

  // The same walk as text(), filling `out` instead of printing. Depth limit, key rule and null for
  // non-finite floats must stay the same in both, or the two outputs of one node would differ.
  Result<const uint8_t*, AstJsonError> tree(const uint8_t* p, JsonNode& out, size_t depth) const {
    const WireHead h = read_head(p);
    switch (h.kind) {
      case WireKind::Nil:
        out = JsonNode(JsonNode::Null{});
        return h.next;
      case WireKind::Bool:
        out = JsonNode(h.b());
        return h.next;
      case WireKind::Str:
        out = JsonNode(std::string(body_view(h)));
        return h.next;
      case WireKind::Array: {
        MORVEL_TRY_VOID(enter(depth + 1));
        // Sized up front so that each recursive call fills its slot in place.
        JsonNode::Array items(h.length);
        const uint8_t* q = h.body;
        for (uint32_t i = 0; i < h.length; ++i) {
          auto next = tree(q, items[i], depth + 1);
          if (!next) return next;
          q = *next;
        }
        out = JsonNode(std::move(items));
        return q;
      }
      case WireKind::Map: {
        MORVEL_TRY_VOID(enter(depth + 1));
        JsonObject object;
        auto& members = object.mutable_members();
        members.reserve(h.length);
        const uint8_t* q = h.body;
        for (uint32_t i = 0; i < h.length; ++i) {
          const WireHead k = read_head(q);
          if (k.kind != WireKind::Str) return unexpected(unexpected_kind());
          // `m` stays valid during the recursive call, which only touches m.node; this vector
          // grows again only in the next round.
          JsonMember& m = members.emplace_back(JsonMember{std::string(body_view(k)), JsonNode()});
          auto next = tree(k.next, m.node, depth + 1);
          if (!next) return next;
          q = *next;
        }
        out = JsonNode(std::move(object));
        return q;
      }
      default:
        break;
    }
    if (!is_number(h.kind)) return unexpected(unexpected_kind());
    // The number is kept as its text, so a large integer such as 18446744073709551615 keeps all
    // its digits instead of being rounded to a double.
    std::string text;
    auto n = number(h, text);
    if (!n) return unexpected(std::move(n).error());
    out = *n ? JsonNode::number(std::move(text)) : JsonNode(JsonNode::Null{});
    return h.next;
  }
};

// The map form of `v` through its descriptors, in the stored form's rules.
template <class T>
Result<Bytes, AstJsonError> wire_of(const T& v) {
  // A refusal is recorded in the writer while write_value runs, so it has to be tested before the
  // bytes are taken.
  TreeWriter w(TreeWriter::Mode::Map);
  w.set_json_form();
  write_value(w, v);
  if (w.refusal()) return unexpected(AstJsonError{*w.refusal()});
  return w.take_bytes();
}

// Appends to `out` without clearing it, so the caller can embed the value in a longer text. Depth
// starts at 0 because the root container adds its own level.
template <class T>
Result<void, AstJsonError> write_text(const T& v, std::string& out, JsonForm form,
                                      size_t outer_levels) {
  auto bytes = MORVEL_TRY(wire_of(v));
  auto end = WireWalk{form, outer_levels}.text(bytes.data(), out, 0);
  if (!end) return unexpected(std::move(end).error());
  return {};
}

// The result is a root of its own, hence no outer levels.
template <class T>
Result<JsonNode, AstJsonError> build_tree(const T& v, JsonForm form) {
  auto bytes = MORVEL_TRY(wire_of(v));
  JsonNode node;
  auto end = WireWalk{form, 0}.tree(bytes.data(), node, 0);
  if (!end) return unexpected(std::move(end).error());
  return node;
}

// Picks the wire type from the spelling: 7 becomes unsigned, -7 signed, 7.0 and 7e0 a double. An
// integer too large for 64 bits, such as 18446744073709551616, falls through to the double and may
// lose digits. `text` must not be empty, as its first character is read.
void wire_number(std::string_view text, TreeWriter& w, Result<void, AstDecodeError>& status) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (text[0] == '-') {
      int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc() && r.ptr == last) return w.sint(i);
    } else {
      uint64_t u = 0;
      auto r = std::from_chars(first, last, u);
      if (r.ec == std::errc() && r.ptr == last) return w.uint(u);
    }
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) {
    // The first failure is kept. The nil written in its place keeps the element count of the
    // enclosing container right until the caller sees the status and drops the bytes.
    if (status)
      status = unexpected(AstDecodeError{fmt::format("number `{}` is out of range", text)});
    return w.nil();
  }
  w.f64(d);
}

// Sizes are known from the node, so headers are written with their final count before the
// elements. The last branch is the object case.
void wire_node(const JsonNode& node, TreeWriter& w, Result<void, AstDecodeError>& status) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, JsonNode::Null>) {
          w.nil();
        } else if constexpr (std::is_same_v<V, bool>) {
          w.boolean(v);
        } else if constexpr (std::is_same_v<V, JsonNode::Number>) {
          wire_number(v.literal, w, status);
        } else if constexpr (std::is_same_v<V, std::string>) {
          w.str(v);
        } else if constexpr (std::is_same_v<V, JsonNode::Array>) {
          w.array_header(v.size());
          for (const JsonNode& e : v) wire_node(e, w, status);
        } else {
          w.map_header(v.size());
          for (const JsonMember& m : v.members()) {
            w.str(m.key);
            wire_node(m.node, w, status);
          }
        }
      },
      node.variant());
}

// JSON text straight into the map form, with no tree between.
class WireSink final : public JsonEventSink {
 public:
  WireSink() : w_(TreeWriter::Mode::Map) {}
  void null() override { w_.nil(); }
  void boolean(bool v) override { w_.boolean(v); }
  void number(std::string_view literal) override { wire_number(literal, w_, status_); }
  void string(std::string v) override { w_.str(v); }
  // The count is unknown when a container opens, so what open_array returns is kept until the
  // matching end event supplies it.
  void begin_array() override { open_.push_back(w_.open_array()); }
  void end_array(size_t n) override { close(n); }
  void begin_object() override { open_.push_back(w_.open_map()); }
  void key(std::string k) override { w_.str(k); }
  void end_object(size_t n) override { close(n); }

  Result<void, AstDecodeError>& status() { return status_; }
  Bytes take_bytes() { return w_.take_bytes(); }

 private:
  // Closes the innermost container; begin and end events must therefore arrive properly nested.
  void close(size_t n) {
    w_.close_container(open_.back(), static_cast<uint32_t>(n));
    open_.pop_back();
  }
  TreeWriter w_;
  std::vector<size_t> open_;
  // The event methods return nothing, so a number out of range is remembered here and must be
  // checked after reading ends.
  Result<void, AstDecodeError> status_;
};

// A syntax error is reported ahead of a number out of range, even if the number came first.
// Reading is bounded by the same depth constant as stored writing.
Result<Bytes, AstDecodeError> text_to_wire(std::string_view text) {
  WireSink sink;
  auto read = read_json_events(text, sink, kStoredTreeMaxDepth);
  if (!read) return unexpected(AstDecodeError{"invalid JSON: " + read.error().description()});
  if (!sink.status()) return unexpected(std::move(sink.status()).error());
  return sink.take_bytes();
}

template <class T>
Result<T, AstDecodeError> decode_wire(const Bytes& bytes) {
  T out{};
  auto r = decode_value(WireValue::at(bytes.data()), out);
  if (!r) return unexpected(std::move(r).error());
  return out;
}

// The wire bytes die on return, so a decoded T must own its strings and children and not point
// into them.
template <class T>
Result<T, AstDecodeError> read_text(std::string_view text) {
  auto bytes = MORVEL_TRY(text_to_wire(text));
  return decode_wire<T>(bytes);
}

}  // namespace

// For callers that already hold a parsed tree. Numbers follow the same rules as on the text path;
// whether the shape fits a node type is not checked here.
Result<Bytes, AstDecodeError> json_to_wire(const JsonNode& tree) {
  TreeWriter w(TreeWriter::Mode::Map);
  Result<void, AstDecodeError> status;
  wire_node(tree, w, status);
  if (!status) return unexpected(std::move(status).error());
  return w.take_bytes();
}

// The templates above are local to this source, so each type needs a line below to get functions
// that other sources can link to.
#define MORVEL_AST_JSON_TYPE(T)                                                          \
  Result<void, AstJsonError> write_ast_json(const T& v, std::string& out, JsonForm form, \
                                            size_t outer_levels) {                       \
    return write_text(v, out, form, outer_levels);                                       \
  }                                                                                      \
  Result<JsonNode, AstJsonError> build_ast_json(const T& v, JsonForm form) {             \
    return build_tree(v, form);                                                          \
  }
MORVEL_AST_JSON_TYPE(Statement)
MORVEL_AST_JSON_TYPE(Expr)
MORVEL_AST_JSON_TYPE(Select)
MORVEL_AST_JSON_TYPE(DataType)
MORVEL_AST_JSON_TYPE(TableConstraint)
#undef MORVEL_AST_JSON_TYPE

Result<Statement, AstDecodeError> read_statement_json(std::string_view text) {
  return read_text<Statement>(text);
}
Result<Expr, AstDecodeError> read_expr_json(std::string_view text) { return read_text<Expr>(text); }
Result<DataType, AstDecodeError> read_data_type_json(std::string_view text) {
  return read_text<DataType>(text);
}
Result<TableConstraint, AstDecodeError> read_table_constraint_json(std::string_view text) {
  return read_text<TableConstraint>(text);
}

Result<std::vector<TableConstraint>, AstDecodeError> read_table_constraints_json(
    std::string_view text) {
  auto bytes = MORVEL_TRY(text_to_wire(text));
  // Tests the root before decoding, so that `{}` or `null` gets a message about the expected array
  // instead of a decoder's error.
  if (read_head(bytes.data()).kind != WireKind::Array) {
    return unexpected(AstDecodeError{"not a JSON array of table constraints"});
  }
  return decode_wire<std::vector<TableConstraint>>(bytes);
}

}  // namespace morvel::sql::ast
