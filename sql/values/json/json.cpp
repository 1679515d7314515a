// The JSON reader and writer, and the canonical text of JsonValue.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>

#include "common/utf8.h"
#include "sql/values/json/json_tree.h"
#include "sql/values/json/json_value.h"

namespace morvel::sql {

std::string JsonReadError::description() const {
  return fmt::format("{} at byte {}", message, offset);
}

void JsonObject::insert(std::string key, JsonNode node) {
  for (auto& m : members_) {
    if (m.key == key) {
      m.node = std::move(node);
      return;
    }
  }
  members_.push_back(JsonMember{std::move(key), std::move(node)});
}

namespace {

// Takes the events of a subtree a sink declined: the reader still checks every byte of it.
struct SkipSink {
  void null() {}
  void boolean(bool) {}
  void number(std::string_view) {}
  void string(std::string) {}
  void begin_array() {}
  void end_array(size_t) {}
  void begin_object() {}
  void key(std::string) {}
  void end_object(size_t) {}
  static bool needs_text() { return false; }
};

// Sink: JsonEventSink, or a final sink whose calls the compiler can inline. A sink with
// `skip_next()` is asked before each value inside a container; true declines that value, which
// is then read with the same checks and errors but reported to nobody.
template <class S>
inline constexpr bool kQuiet = std::is_same_v<S, SkipSink>;

template <class Sink>
class Reader {
 public:
  explicit Reader(std::string_view text, size_t max_depth = kJsonMaxDepth)
      : s_(text), max_depth_(max_depth) {}

 private:
  unexpected<JsonReadError> fail(std::string message) const {
    return unexpected(JsonReadError{std::move(message), pos_});
  }
  [[gnu::noinline]] unexpected<JsonReadError> too_deep() const {
    return fail(fmt::format("nesting exceeds {} levels", max_depth_));
  }

  // Called around every token: the common case (no whitespace) stays inline.
  [[gnu::always_inline]] void skip_ws() {
    if (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) > ' ') return;
    skip_ws_run();
  }

  void skip_ws_run() {
    const char* p = s_.data() + pos_;
    const char* const end = s_.data() + s_.size();
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    pos_ = static_cast<size_t>(p - s_.data());
  }

  bool literal(std::string_view word) {
    if (s_.size() - pos_ < word.size() || s_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }

  Result<std::string_view, JsonReadError> number() {
    const size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return fail("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return fail("invalid number: no digit after the decimal point");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return fail("invalid number: no digit in the exponent");
      while (digit()) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  bool hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char c = s_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    pos_ += 4;
    out = v;
    return true;
  }

  // Reads a string. Its text is a view of the input when it holds no escape; otherwise it is
  // built in `out` (only when keep_text_; the checks are the same either way).
  Result<std::string_view, JsonReadError> string(std::string& out) {
    ++pos_;  // opening quote
    const size_t start = pos_;
    bool escaped = false;
    size_t run = pos_;  // start of the unescaped run being copied
    while (true) {
      // Plain bytes in a tight loop; `high` tells whether the run needs a UTF-8 check.
      const auto* p = reinterpret_cast<const unsigned char*>(s_.data()) + pos_;
      const auto* const end = reinterpret_cast<const unsigned char*>(s_.data()) + s_.size();
      unsigned char high = 0;
      while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) high |= *p++;
      pos_ = static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(s_.data()));
      if (high & 0x80) run_ascii_ = false;
      if (pos_ >= s_.size()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        MORVEL_TRY_VOID(flush_run(out, run, escaped));
        ++pos_;
        if (!escaped) return std::string_view(s_.data() + start, pos_ - 1 - start);
        return std::string_view(out);
      }
      if (c < 0x20) return fail("unescaped control character in string");
      escaped = true;
      MORVEL_TRY_VOID(flush_run(out, run, true));
      ++pos_;
      if (pos_ >= s_.size()) return fail("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return fail("invalid \\u escape");
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate in \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              return fail("high surrogate not followed by a low surrogate");
            }
            pos_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) {
              return fail("high surrogate not followed by a low surrogate");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          --pos_;
          return fail("invalid escape in string");
      }
      run = pos_;
    }
  }

  // Checks s_[run, pos_) is UTF-8, and copies it to `out` when `copy` and keep_text_.
  Result<void, JsonReadError> flush_run(std::string& out, size_t run, bool copy) {
    if (run == pos_) return {};
    const std::string_view part(s_.data() + run, pos_ - run);
    const bool ascii = run_ascii_;
    run_ascii_ = true;
    if (!ascii) {
      if (auto bad = validate_utf8(as_bytes(part))) {
        return unexpected(JsonReadError{"invalid UTF-8 in string", run + bad->valid_up_to});
      }
    }
    if (copy && keep_text_) out.append(part);
    return {};
  }

  // A sink that reads only part of the document says whether the next string's text matters;
  // when it does not, the string is still checked in full but its runs are not copied.
  template <class S>
  void note_text_need(S& sink) {
    if constexpr (requires { sink.needs_text(); }) keep_text_ = sink.needs_text();
  }

 public:
  Result<void, JsonReadError> events(Sink& sink) {
    skip_ws();
    MORVEL_TRY_VOID(value(sink, 0));
    skip_ws();
    if (pos_ != s_.size()) return fail("trailing characters after the document");
    return {};
  }

 private:
  template <class S>
  Result<void, JsonReadError> member_value(S& sink, size_t depth) {
    if constexpr (requires { sink.skip_next(); }) {
      if (sink.skip_next()) {
        SkipSink skip;
        return value(skip, depth);
      }
    }
    return value(sink, depth);
  }

  template <class S>
  Result<void, JsonReadError> value(S& sink, size_t depth) {
    if (pos_ >= s_.size()) return fail("unexpected end of input");
    const char c = s_[pos_];
    switch (c) {
      case '{':
        return object(sink, depth + 1);
      case '[':
        return array(sink, depth + 1);
      case '"': {
        note_text_need(sink);
        std::string buf;
        auto str = string(buf);
        if (!str) return unexpected(std::move(str).error());
        if constexpr (!kQuiet<S>) {
          sink.string(str->data() == buf.data() ? std::move(buf) : std::string(*str));
        }
        return {};
      }
      case 't':
        if (literal("true")) {
          sink.boolean(true);
          return {};
        }
        break;
      case 'f':
        if (literal("false")) {
          sink.boolean(false);
          return {};
        }
        break;
      case 'n':
        if (literal("null")) {
          sink.null();
          return {};
        }
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto text = number();
          if (!text) return unexpected(std::move(text).error());
          sink.number(*text);
          return {};
        }
        break;
    }
    return fail(fmt::format("unexpected character 0x{:02x}", static_cast<unsigned char>(c)));
  }

  template <class S>
  Result<void, JsonReadError> array(S& sink, size_t depth) {
    if (depth > max_depth_) return too_deep();
    ++pos_;
    sink.begin_array();
    size_t n = 0;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      sink.end_array(0);
      return {};
    }
    while (true) {
      skip_ws();
      MORVEL_TRY_VOID(member_value(sink, depth));
      ++n;
      skip_ws();
      if (pos_ >= s_.size()) return fail("unterminated array");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        sink.end_array(n);
        return {};
      }
      return fail("expected ',' or ']' in array");
    }
  }

  template <class S>
  Result<void, JsonReadError> object(S& sink, size_t depth) {
    if (depth > max_depth_) return too_deep();
    ++pos_;
    sink.begin_object();
    size_t n = 0;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      sink.end_object(0);
      return {};
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a string key in object");
      note_text_need(sink);
      std::string buf;
      auto key = string(buf);
      if (!key) return unexpected(std::move(key).error());
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':' after object key");
      ++pos_;
      skip_ws();
      if constexpr (requires { sink.key_view(*key); }) {
        sink.key_view(*key);
      } else if constexpr (!kQuiet<S>) {
        sink.key(key->data() == buf.data() ? std::move(buf) : std::string(*key));
      }
      MORVEL_TRY_VOID(member_value(sink, depth));
      ++n;
      skip_ws();
      if (pos_ >= s_.size()) return fail("unterminated object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        sink.end_object(n);
        return {};
      }
      return fail("expected ',' or '}' in object");
    }
  }

  std::string_view s_;
  size_t max_depth_;
  size_t pos_ = 0;
  bool keep_text_ = true;
  bool run_ascii_ = true;  // no byte of 0x80 or above since the last flush_run
};

// A repeated key keeps its first position and takes the last node given for it.
void merge_repeated_keys(std::vector<JsonMember>& members) {
  const size_t n = members.size();
  if (n < 2) return;
  std::vector<bool> dropped(n, false);
  bool any = false;
  if (n <= 8) {
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (!dropped[j] && members[j].key == members[i].key) {
          members[j].node = std::move(members[i].node);
          dropped[i] = any = true;
          break;
        }
      }
    }
  } else {
    std::unordered_map<std::string_view, size_t> first;
    first.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      auto [it, fresh] = first.emplace(members[i].key, i);
      if (!fresh) {
        members[it->second].node = std::move(members[i].node);
        dropped[i] = any = true;
      }
    }
  }
  if (!any) return;
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (dropped[i]) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

// Builds the tree from the reader's events.
class TreeSink final : public JsonEventSink {
 public:
  void null() override { put(JsonNode(JsonNode::Null{})); }
  void boolean(bool v) override { put(JsonNode(v)); }
  void number(std::string_view literal) override { put(JsonNode::number(std::string(literal))); }
  void string(std::string v) override { put(JsonNode(std::move(v))); }
  void begin_array() override { open_.push_back(Open{JsonNode(JsonNode::Array{}), {}}); }
  void end_array(size_t) override { close(); }
  void begin_object() override { open_.push_back(Open{JsonNode(JsonObject{}), {}}); }
  void key(std::string k) override { open_.back().key = std::move(k); }
  void end_object(size_t) override {
    merge_repeated_keys(open_.back().node.get_if<JsonObject>()->mutable_members());
    close();
  }
  JsonNode take() { return std::move(root_); }

 private:
  struct Open {
    JsonNode node;
    std::string key;  // of the member whose value comes next
  };
  void put(JsonNode v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (auto* items = open_.back().node.get_if<JsonNode::Array>()) {
      items->push_back(std::move(v));
    } else {
      open_.back().node.get_if<JsonObject>()->mutable_members().push_back(
          JsonMember{std::move(open_.back().key), std::move(v)});
    }
  }
  void close() {
    JsonNode done = std::move(open_.back().node);
    open_.pop_back();
    put(std::move(done));
  }
  std::vector<Open> open_;
  JsonNode root_;
};

// Builds only the value the steps lead to: containers on the way are followed by member name or
// position, the target's events go to a TreeSink, everything else is only read (and checked).
class SelectSink final : public JsonEventSink {
 public:
  explicit SelectSink(std::span<const JsonSelectStep> steps)
      : steps_(steps), next_index_(steps.size()), key_matches_(steps.size()) {}

  void null() override {
    if (start_value(false)) tree_.null();
    end_scalar();
  }
  void boolean(bool v) override {
    if (start_value(false)) tree_.boolean(v);
    end_scalar();
  }
  void number(std::string_view literal) override {
    if (start_value(false)) tree_.number(literal);
    end_scalar();
  }
  void string(std::string v) override {
    if (start_value(false)) tree_.string(std::move(v));
    end_scalar();
  }
  void begin_array() override {
    if (start_value(true)) tree_.begin_array();
    open(true);
  }
  void begin_object() override {
    if (start_value(false)) tree_.begin_object();
    open(false);
  }
  void key(std::string k) override { key_view(k); }
  // Keys are compared where they stand in the input; only the target's are copied.
  void key_view(std::string_view k) {
    if (capturing_) {
      tree_.key(std::string(k));
    } else if (depth_ > 0 && depth_ == path_depth_) {
      const JsonSelectStep& step = steps_[depth_ - 1];
      key_matches_[depth_ - 1] = !step.is_index && k == step.key;
    }
  }
  void end_array(size_t n) override {
    if (capturing_) tree_.end_array(n);
    close();
  }
  void end_object(size_t n) override {
    if (capturing_) tree_.end_object(n);
    close();
  }

  std::optional<JsonNode> take() { return std::move(selected_); }

  // Only strings of the target and the keys and values directly inside on-path containers are
  // looked at; the text of every other string may be left out.
  bool needs_text() const { return capturing_ || depth_ == path_depth_; }

  // Asked before each value inside a container: every value off the path is declined.
  bool skip_next() {
    if (capturing_) return false;
    if (depth_ != path_depth_) return true;
    const size_t k = depth_ - 1;
    const JsonSelectStep& step = steps_[k];
    return !(step.is_index ? next_index_[k]++ == step.index : key_matches_[k]);
  }

 private:
  // A value begins at depth_: the root, or one skip_next let through. True when its events
  // belong to the target (already capturing, or this value is the target); an on-path container
  // opens the next step.
  bool start_value(bool is_array) {
    if (capturing_) return true;
    const size_t matched = depth_;
    // A later member of the same name replaces what an earlier one held.
    selected_.reset();
    if (matched == steps_.size()) {
      capturing_ = true;
      capture_depth_ = depth_;
      tree_ = TreeSink();
      return true;
    }
    opens_path_ = steps_[matched].is_index == is_array;
    return false;
  }

  void open(bool is_array) {
    (void)is_array;
    ++depth_;
    if (!capturing_ && opens_path_) {
      path_depth_ = depth_;
      next_index_[depth_ - 1] = 0;
      key_matches_[depth_ - 1] = false;
    }
    opens_path_ = false;
  }

  void close() {
    --depth_;
    if (path_depth_ > depth_) path_depth_ = depth_;
    if (capturing_ && depth_ == capture_depth_) finish();
  }

  void end_scalar() {
    opens_path_ = false;
    if (capturing_ && depth_ == capture_depth_) finish();
  }

  void finish() {
    selected_ = tree_.take();
    capturing_ = false;
  }

  std::span<const JsonSelectStep> steps_;
  std::vector<uint64_t> next_index_;  // per on-path array: the next element's position
  std::vector<bool> key_matches_;     // per on-path object: the pending member is the step's
  size_t depth_ = 0;                  // open containers
  size_t path_depth_ = 0;             // the outermost path_depth_ open containers are on the path
  bool opens_path_ = false;           // the value just begun is an on-path container
  bool capturing_ = false;
  size_t capture_depth_ = 0;
  TreeSink tree_;
  std::optional<JsonNode> selected_;
};

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

Result<JsonNode, JsonReadError> read_json(std::string_view text, size_t max_depth) {
  TreeSink sink;
  MORVEL_TRY_VOID(Reader<TreeSink>(text, max_depth).events(sink));
  return sink.take();
}

Result<std::optional<JsonNode>, JsonReadError> read_json_selected(
    std::string_view text, std::span<const JsonSelectStep> steps) {
  SelectSink sink(steps);
  MORVEL_TRY_VOID(Reader<SelectSink>(text).events(sink));
  return sink.take();
}

Result<void, JsonReadError> read_json_events(std::string_view text, JsonEventSink& sink,
                                             size_t max_depth) {
  return Reader<JsonEventSink>(text, max_depth).events(sink);
}

void write_json_string(std::string_view s, std::string& out) {
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void write_json(const JsonNode& node, std::string& out) {
  const auto& v = node.variant();
  switch (v.index()) {
    case 0:
      out += "null";
      return;
    case 1:
      out += std::get<bool>(v) ? "true" : "false";
      return;
    case 2:
      out += std::get<JsonNode::Number>(v).literal;
      return;
    case 3:
      write_json_string(std::get<std::string>(v), out);
      return;
    case 4: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : std::get<JsonNode::Array>(v)) {
        if (!first) out.push_back(',');
        first = false;
        write_json(item, out);
      }
      out.push_back(']');
      return;
    }
    default: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : std::get<JsonObject>(v).members()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(m.key, out);
        out.push_back(':');
        write_json(m.node, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string write_json(const JsonNode& node) {
  std::string out;
  out.reserve(128);
  write_json(node, out);
  return out;
}

void sort_json_object_keys(JsonNode& node) {
  if (auto* items = node.get_if<JsonNode::Array>()) {
    for (auto& item : *items) sort_json_object_keys(item);
    return;
  }
  if (auto* obj = node.get_if<JsonObject>()) {
    auto& members = obj->mutable_members();
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
    for (auto& m : members) sort_json_object_keys(m.node);
  }
}

Result<std::string, JsonReadError> JsonValue::to_canonical_text(std::string_view text) {
  auto tree = MORVEL_TRY(read_json(text));
  sort_json_object_keys(tree);
  return write_json(tree);
}

Result<JsonValue, JsonReadError> JsonValue::parse(std::string_view text) {
  auto canonical = MORVEL_TRY(to_canonical_text(text));
  return JsonValue(std::move(canonical));
}

}  // namespace morvel::sql
