/*
 * Tests the JSON readers and writer through canonical text, refusal of malformed input, and
 * agreement between the tree and event readers. read_json builds a tree that write_json turns back
 * into text; read_json_events reports the same document to a sink, and TextSink rebuilds text from
 * those events for comparison. Canonical text also has its keys sorted, and making it canonical
 * again must change nothing. A fixed random seed keeps the mutation test repeatable.
 */
#include <gtest/gtest.h>

#include <random>

#include "sql/values/json/json_tree.h"
#include "sql/values/json/json_value.h"

namespace morvel::sql {
namespace {

std::string canonical(std::string_view text) {
  auto r = JsonValue::to_canonical_text(text);
  // A failed expectation does not end the function, so the error case returns an empty string
  // instead of reading a value that is not there.
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().description());
  return r ? *r : "";
}

TEST(JsonCanonical, sorts_members_at_every_depth_and_drops_whitespace) {
  EXPECT_EQ(canonical(" {\n \"b\" : 1 ,\r\n\t\"a\" : [ { \"d\" : true , \"c\" : null } ] } \n"),
            "{\"a\":[{\"c\":null,\"d\":true}],\"b\":1}");
  // Numbers keep their literal text, so 1.0 and 1e2 are not rewritten as 1 and 100. This is also
  // what lets 1e400, beyond the range of a double, survive below.
  EXPECT_EQ(canonical("[1.0, 1e2, -0, 0.10]"), "[1.0,1e2,-0,0.10]");
  EXPECT_EQ(canonical("{\"a\":1,\"b\":2,\"a\":3}"), "{\"a\":3,\"b\":2}");
  // Keys sort by byte: B is 0x42 and a is 0x61, and a key sorts before a longer one that starts
  // with it.
  EXPECT_EQ(canonical("{\"aa\":0,\"a\":1,\"B\":2}"), "{\"B\":2,\"a\":1,\"aa\":0}");
  EXPECT_EQ(canonical("\"\\u00e9\\/\""), "\"\xc3\xa9/\"");
  EXPECT_EQ(canonical("\"\\u001f\\b\\f\\n\\r\\t\\\"\\\\\""), "\"\\u001f\\b\\f\\n\\r\\t\\\"\\\\\"");
  EXPECT_EQ(canonical("\"\\ud83d\\ude00\""), "\"\xf0\x9f\x98\x80\"");
  EXPECT_EQ(canonical("\"\x7f\xc3\xa9\""), "\"\x7f\xc3\xa9\"");
  EXPECT_EQ(canonical("123456789012345678901234567890"), "123456789012345678901234567890");
  EXPECT_EQ(canonical("1e400"), "1e400");
  EXPECT_EQ(canonical("{}"), "{}");
  EXPECT_EQ(canonical(" [ ] "), "[]");
  EXPECT_EQ(canonical("false"), "false");
  EXPECT_EQ(canonical("-0.5E-3"), "-0.5E-3");
}

TEST(JsonCanonical, repeated_keys_in_large_object_keep_first_position) {
  std::string text = "{";
  for (int i = 0; i < 20; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The 21st member repeats k3. Its value replaces the earlier one in place, so the count stays 20
  // and index 3 holds "last".
  text += "\"k3\":\"last\"}";
  auto tree = read_json(text);
  ASSERT_TRUE(tree);
  const auto& members = tree->get_if<JsonObject>()->members();
  ASSERT_EQ(members.size(), 20u);
  EXPECT_EQ(members[3].key, "k3");
  EXPECT_EQ(write_json(members[3].node), "\"last\"");
}

TEST(JsonReader, refuses_malformed_documents) {
  const char* bad[] = {
      "",          "1 2",       "{} x",        "[1,]",        "{\"a\":1,}",
      "{\"a\" 1}", "01",        "1.",          "1e",          "-",
      "+1",        ".5",        "tru",         "nul",         "\"abc",
      "\"\\x\"",   "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "[1 2]",     "{1:2}",     "'a'",         "\"\x01\"",    "\"\xff\"",
      "\"\xc3\"",  "[",         "NaN",         "Infinity",
  };
  for (const char* text : bad) EXPECT_FALSE(read_json(text)) << text;
  EXPECT_TRUE(read_json(" 1 \n\r\t"));
  EXPECT_FALSE(read_json("\f1"));  // form feed is not JSON whitespace
}

// Compact text of the reported events: the tree reader's text for documents without
// repeated keys.
class TextSink final : public JsonEventSink {
 public:
  std::string out;
  void null() override { value("null"); }
  void boolean(bool v) override { value(v ? "true" : "false"); }
  void number(std::string_view literal) override { value(literal); }
  void string(std::string v) override {
    comma();
    write_json_string(v, out);
  }
  void begin_array() override { open('['); }
  void end_array(size_t) override { close(']'); }
  void begin_object() override { open('{'); }
  void key(std::string k) override {
    comma();
    write_json_string(k, out);
    out.push_back(':');
    after_key_ = true;
  }
  void end_object(size_t) override { close('}'); }

 private:
  // Decides what goes before the next item. For [1,2], open pushes true; 1 finds true, writes no
  // comma and clears the flag; 2 finds false and writes one. A value right after its key takes the
  // after_key_ branch, since the key has already written the comma if one was due.
  void comma() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_.empty() && !first_.back()) {
      out.push_back(',');
    }
    if (!first_.empty()) first_.back() = false;
  }
  void value(std::string_view text) {
    comma();
    out += text;
  }
  void open(char c) {
    // Must run before the push: the container is itself an item of its parent, and afterwards the
    // flag on top would be its own.
    comma();
    out.push_back(c);
    first_.push_back(true);
  }
  void close(char c) {
    first_.pop_back();
    out.push_back(c);
  }
  // One flag per open container, innermost last, true until its first item. The stack is empty at
  // the top level, so a lone value gets no comma.
  std::vector<bool> first_;
  bool after_key_ = false;
};

TEST(JsonReader, events_report_what_the_tree_holds_with_the_same_errors) {
  for (const char* text : {"1", " [ ] ", "{\"a\":[1,-2.5e+3,{\"b\":null}],\"c\":\"\\u00e9\\n\"}",
                           "[true,false,[[]],{}]", "[1,]", "{\"a\" 1}", "[", "\"\xff\""}) {
    auto tree = read_json(text);
    TextSink sink;
    auto events = read_json_events(text, sink);
    ASSERT_EQ(bool(tree), bool(events)) << text;
    if (tree) {
      EXPECT_EQ(sink.out, write_json(*tree)) << text;
    } else {
      EXPECT_EQ(events.error().description(), tree.error().description()) << text;
    }
  }
  TextSink deep;
  EXPECT_FALSE(read_json_events(std::string(128, '[') + std::string(128, ']'), deep));
}

TEST(JsonReader, nesting_limit_is_127_levels) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(read_json(nested(127, '[', ']')));
  EXPECT_FALSE(read_json(nested(128, '[', ']')));
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  // The scalar inside is not a level, so 127 objects around 1 still pass; one more object around
  // them makes 128.
  EXPECT_TRUE(read_json(objects + "1" + std::string(127, '}')));
  EXPECT_FALSE(read_json("{\"a\":" + objects + "1" + std::string(128, '}')));
  // Deep input far beyond the limit fails without exhausting the stack.
  EXPECT_FALSE(read_json(std::string(1000000, '[')));
}

}  // namespace
}  // namespace morvel::sql

namespace morvel::sql {
namespace {

// Canonical text is a fixed point, also for mutated documents that still read.
TEST(JsonCanonical, canonical_text_is_a_fixed_point_under_mutation) {
  const std::string seed =
      "{\"z\":[1,-0.5e+3,{\"y\":null,\"x\":\"\\u00e9\\n\"}],\"a\":{\"b\":[true,false,[]]},"
      "\"m\":\"\\ud83d\\ude00\",\"n\":123456789012345678901234567890}";
  std::mt19937_64 rng(4);
  // The bytes \xc3 and \xa9 are picked singly, so a mutation can also break the UTF-8.
  const std::string alphabet = "{}[]:,\"\\ 0123456789-+.eEtrufalsn\x7f\xc3\xa9u";
  size_t accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text = seed;
    for (int m = static_cast<int>(rng() % 3) + 1; m > 0; --m) {
      text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    }
    auto canonical = JsonValue::to_canonical_text(text);
    if (!canonical) continue;
    ++accepted;
    auto twice = JsonValue::to_canonical_text(*canonical);
    ASSERT_TRUE(twice) << *canonical;
    EXPECT_EQ(*twice, *canonical);
  }
  // Guards against a pass that only means nearly all mutations were refused.
  EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace morvel::sql
