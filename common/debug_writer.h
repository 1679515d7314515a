// The one writer of the diagnostic text form: the deterministic text of a data-model value by
// the names of its types, variants and fields. Compact form: `Location { line: 1, column: 8 }`,
// `Some(true)`, `[1, 2]`, `("a", Integer)`; alternate form: the same names and leaves, one item
// per line, indented four spaces per level. Each type's text operation (beside the type) drives
// this writer; the planner compares compact texts, errors embed them, so every separator here is
// behaviour.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvel {

enum class DebugForm : uint8_t { Compact, Alternate };

// Appends `text` in double quotes: '"' and '\' get a backslash; NUL, tab, CR and LF become \0 \t
// \r \n; a character Unicode does not count as printable (categories Cc Cf Cs Co Cn Zl Zp Zs,
// except the ASCII space) or one that extends the character before it (Grapheme_Extend) becomes
// \u{hex}; a byte that is not part of valid UTF-8 becomes \xNN. Everything else is copied.
void append_debug_quoted(std::string& out, std::string_view text);

// Shortest digits that read back as the same value of the number's own precision; positional
// for zero and magnitudes in [1e-4, 1e16) with at least one digit after the point (1.0, 0.0001),
// exponent form otherwise (1e16, 1.5e-7); NaN, inf, -inf; negative zero prints -0.0.
void append_debug_double(std::string& out, double v);
void append_debug_float(std::string& out, float v);

// Decimal digits with a leading '-' for negative values, for any width up to 128 bits.
void append_debug_int128(std::string& out, __int128 v);
void append_debug_uint128(std::string& out, unsigned __int128 v);

// Appends the text of one value to `out`. Composites are opened by record / tuple / list / map,
// get their items through field / item / value, and are closed by close; nested values are
// written into the same writer, so the form holds for the whole value. While the writer lives,
// `out` may hold spare bytes past the text (pieces are copied without a string call each); the
// writer trims them when it is destroyed, so read `out` only after that, or through written().
// Not thread-safe; `out` must outlive the writer.
class DebugWriter {
 public:
  // One open composite. Cheap to copy; used only with the writer that opened it.
  class Group {
   public:
    Group() = default;

   private:
    friend class DebugWriter;
    explicit Group(uint8_t kind) : kind_(kind) {}
    uint8_t kind_ = 0;
    bool any_ = false;
  };

  explicit DebugWriter(std::string& out, DebugForm form = DebugForm::Compact)
      : out_(out), len_(out.size()), alternate_(form == DebugForm::Alternate) {}
  ~DebugWriter() { out_.resize(len_); }
  DebugWriter(const DebugWriter&) = delete;
  DebugWriter& operator=(const DebugWriter&) = delete;

  bool alternate() const { return alternate_; }

  // The text so far (what `out` held before included), and a way back to an earlier size().
  std::string_view written() const { return std::string_view(out_.data(), len_); }
  size_t size() const { return len_; }
  void truncate(size_t size) { len_ = size < len_ ? size : len_; }

  // Identity keys: while set, the text operations of source spans write "_" instead of the span
  // record, so a key never depends on where an expression was written.
  void set_span_placeholder(bool on) { span_placeholder_ = on; }
  bool span_placeholder() const { return span_placeholder_; }

  // Leaves.
  void name(std::string_view n) { put(n); }  // unit variant, record without fields, "_"
  void raw(std::string_view s) { put(s); }   // text already in this form
  void text(std::string_view s);
  void boolean(bool v) { put(v ? std::string_view("true") : std::string_view("false")); }
  void signed_int(int64_t v);
  void unsigned_int(uint64_t v);
  void int128(__int128 v);
  void uint128(unsigned __int128 v);
  void f64(double v);
  void f32(float v);
  void none() { put("None"); }

  // `Name { a: 1, b: 2 }`; a record closed without fields prints its name alone.
  Group record(std::string_view name) {
    put(name);
    return Group(kRecord);
  }
  // Before each field's value: the separator, the field name and ": ".
  void field(Group& g, std::string_view name) {
    if (alternate_) {
      open_item(g);
      put(name, ": ");
    } else {
      put(g.any_ ? std::string_view(", ") : std::string_view(" { "), name, ": ");
      g.any_ = true;
    }
  }

  // `Name(a, b)`: a variant with values, a record with unnamed fields, Some (name "Some") or a
  // pair (empty name). Closed without items it prints the name alone.
  Group tuple(std::string_view name) {
    put(name);
    return Group(kTuple);
  }
  // `[a, b]`; `[]` when empty.
  Group list() {
    put("[");
    return Group(kList);
  }
  // `{k: v}` (keys and values as written by their own operations); `{}` when empty.
  Group map() {
    put("{");
    return Group(kMap);
  }
  // Before each element of a tuple or list, and before each key of a map.
  void item(Group& g) {
    if (g.any_ && !alternate_) return put(", ");
    open_item(g);
  }
  // Between a map entry's key and its value.
  void map_value() { put(": "); }

  void close(Group& g);

  // Name(value) with `write()` writing the one value.
  template <class F>
  void one_value(std::string_view name, F&& write) {
    Group g = tuple(name);
    item(g);
    write();
    close(g);
  }

  // Some(value) with `write()` writing the value; None when `present` is false.
  template <class F>
  void optional(bool present, F&& write) {
    if (!present) return none();
    one_value("Some", write);
  }

 private:
  static constexpr uint8_t kRecord = 0, kTuple = 1, kList = 2, kMap = 3;

  void open_item(Group& g);
  void newline_indent();
  void grow(size_t n);

  // Copies the pieces into the spare bytes of `out_`, growing it when they do not fit.
  void put(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    const size_t n = a.size() + b.size() + c.size();
    if (out_.size() - len_ < n) grow(n);
    char* p = out_.data() + len_;
    // An empty view may have no data pointer, which memcpy must not get.
    if (!a.empty()) std::memcpy(p, a.data(), a.size());
    if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
    if (!c.empty()) std::memcpy(p + a.size() + b.size(), c.data(), c.size());
    len_ += n;
  }

  std::string& out_;
  size_t len_;
  bool alternate_;
  bool span_placeholder_ = false;
  size_t depth_ = 0;
};

// Text operations of the leaves, so that generic code writes any field with write_debug.
inline void write_debug(DebugWriter& w, bool v) { w.boolean(v); }
inline void write_debug(DebugWriter& w, int32_t v) { w.signed_int(v); }
inline void write_debug(DebugWriter& w, int64_t v) { w.signed_int(v); }
inline void write_debug(DebugWriter& w, uint8_t v) { w.unsigned_int(v); }
inline void write_debug(DebugWriter& w, uint32_t v) { w.unsigned_int(v); }
inline void write_debug(DebugWriter& w, uint64_t v) { w.unsigned_int(v); }
inline void write_debug(DebugWriter& w, __int128 v) { w.int128(v); }
inline void write_debug(DebugWriter& w, unsigned __int128 v) { w.uint128(v); }
inline void write_debug(DebugWriter& w, float v) { w.f32(v); }
inline void write_debug(DebugWriter& w, double v) { w.f64(v); }
inline void write_debug(DebugWriter& w, std::string_view v) { w.text(v); }
inline void write_debug(DebugWriter& w, const std::string& v) { w.text(v); }
inline void write_debug(DebugWriter& w, const char* v) { w.text(v); }

// Sequences, pairs and optional values of any type with a text operation.
template <class T>
void write_debug(DebugWriter& w, const std::vector<T>& items) {
  DebugWriter::Group g = w.list();
  for (const T& item : items) {
    w.item(g);
    write_debug(w, item);
  }
  w.close(g);
}

template <class A, class B>
void write_debug_pair(DebugWriter& w, const A& first, const B& second) {
  DebugWriter::Group g = w.tuple({});
  w.item(g);
  write_debug(w, first);
  w.item(g);
  write_debug(w, second);
  w.close(g);
}

template <class A, class B>
void write_debug(DebugWriter& w, const std::pair<A, B>& p) {
  write_debug_pair(w, p.first, p.second);
}

template <class T>
void write_debug(DebugWriter& w, const std::optional<T>& v) {
  w.optional(v.has_value(), [&] { write_debug(w, *v); });
}

// The text that `write(DebugWriter&)` writes, as a new string; with `span_placeholder`, spans
// print as "_".
template <class F>
std::string write_debug_string(F&& write, DebugForm form = DebugForm::Compact,
                               bool span_placeholder = false) {
  std::string out;
  {
    DebugWriter w(out, form);
    w.set_span_placeholder(span_placeholder);
    write(w);
  }
  return out;
}

// The compact (or alternate) text of any value with a `write_debug(DebugWriter&, const T&)` text
// operation beside its type.
template <class T>
std::string debug_text(const T& v, DebugForm form = DebugForm::Compact) {
  return write_debug_string([&](DebugWriter& w) { write_debug(w, v); }, form);
}

}  // namespace morvel
