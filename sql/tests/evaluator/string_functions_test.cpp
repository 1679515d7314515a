// The string family: the documented cases, the NULL rule, the limits and the Unicode case
// mappings of every code point against the character database they were generated from.
#include "sql/functions/string_functions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/utf8.h"
#include "sql/functions/text_case.h"
#include "sql/functions/utf8_chars.h"
#include "sql/tests/evaluator/function_test_util.h"

namespace morvel::sql {
namespace {

SqlValue T(std::string s) { return SqlValue::text(std::move(s)); }
SqlValue I(int32_t v) { return SqlValue::integer(v); }

FunctionResult call_string(std::string_view name, std::vector<SqlValue> args) {
  return evaluate_string_function(name, args);
}

std::string string_error(std::string_view name, std::vector<SqlValue> args) {
  auto r = call_string(name, std::move(args));
  if (r) return "(no error)";
  std::string m = r.error().message();
  return m.starts_with("evaluation error: ") ? m.substr(18) : m;
}

struct TextCase {
  std::string_view name;
  std::vector<SqlValue> args;
  std::string expected;
};

TEST(StringFunctions, documented_text_results) {
  // The arguments in values()'s text: plain data, so that the table costs no code per case.
  static constexpr struct {
    std::string_view name, args, expected;
  } cases[] = {
      {"upper", "'straße'", "STRASSE"},
      {"lower", "'ΟΔΟΣ ΟΔΟΣ.'", "οδος οδος."},
      {"lower", "'ΣΑ'", "σα"},
      {"lower", "'Σ'", "σ"},
      {"initcap", "'hello-world'", "Hello-world"},
      {"initcap", "'hello wORLD'", "Hello World"},
      {"initcap", "'  a'", "  A"},
      {"initcap", "'ßx\u00a0y'", "SSx\u00a0Y"},
      {"lpad", "'hi', 5, 'xy'", "xyxhi"},
      {"rpad", "'hi', 5, 'xy'", "hixyx"},
      {"lpad", "'hello', 3", "hel"},
      {"lpad", "'hi', 4, ''", "  hi"},
      {"lpad", "'hi', 0", ""},
      {"lpad", "'é', 3, '€'", "€€é"},
      {"replace", "'abc', '', '-'", "-a-b-c-"},
      {"replace", "'aaa', 'aa', 'b'", "ba"},
      {"split_part", "'abc', '', 2", "a"},
      {"split_part", "'abc', '', 1", ""},
      {"split_part", "'abc', '', 5", ""},
      {"split_part", "'a,b,c', ',', 2", "b"},
      {"split_part", "'a,b,c', ',', 4", ""},
      {"split_part", "',a', ',', 1", ""},
      {"trim", "'xa', 'xxaxx'", ""},
      {"trim", "'  a  '", "a"},
      {"ltrim", "'x', 'xxaxx'", "axx"},
      {"rtrim", "'x', 'xxaxx'", "xxa"},
      {"trim", "'\u00a0a'", "\u00a0a"},
      {"rtrim", "'é', 'aéé'", "a"},
      {"translate", "'hello', 'el', 'a'", "hao"},
      {"substr", "'hello', 0, 2", "he"},
      {"substr", "'hello', -5", "hello"},
      {"substr", "'hello', 2", "ello"},
      {"substr", "'hello', 9", ""},
      {"substr", "'hello', 2, -1", ""},
      {"left", "'hé', 1", "h"},
      {"left", "'hello', -2", ""},
      {"right", "'hello', -2", ""},
      {"right", "'hello', 10", "hello"},
      {"right", "'héllo', 4", "éllo"},
      {"repeat", "'ab', 3", "ababab"},
      {"repeat", "'ab', -1", ""},
      {"reverse", "'aé€😀'", "😀€éa"},
      {"chr", "8364", "€"},
      {"concat", "'a', NULL, 'b', 1", "ab"},
      {"concat", "", ""},
      {"concat_ws", "',', 'a', NULL, 'b'", "a,b"},
      {"concat_ws", "NULL, 'a', 'b'", "ab"},
      {"concat_ws", "','", ""},
  };
  for (const auto& c : cases) {
    auto r = call_string(c.name, fn_test::values(c.args));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    ASSERT_EQ(r->kind(), SqlValueKind::Text) << c.name;
    EXPECT_EQ(r->get<SqlValueKind::Text>(), c.expected) << c.name << " -> " << c.expected;
  }
}

TEST(StringFunctions, integer_and_boolean_results) {
  const std::vector<std::pair<TextCase, int32_t>> cases = {
      {{"length", {T("héllo")}, ""}, 5},
      {{"length", {SqlValue::blob({1, 2, 3})}, ""}, 3},
      {{"octet_length", {T("héllo")}, ""}, 6},
      {{"bit_length", {T("héllo")}, ""}, 48},
      {{"char_length", {T("€€")}, ""}, 2},
      {{"ascii", {T("")}, ""}, 0},
      {{"ascii", {T("€")}, ""}, 8364},
      {{"strpos", {T("héllo"), T("l")}, ""}, 3},
      {{"strpos", {T("abc"), T("")}, ""}, 1},
      {{"instr", {T("abc"), T("z")}, ""}, 0},
      {{"levenshtein", {T("kitten"), T("sitting")}, ""}, 3},
      {{"levenshtein", {T(""), T("abc")}, ""}, 3},
      {{"levenshtein", {T("é"), T("e")}, ""}, 1},
  };
  for (const auto& [c, expected] : cases) {
    auto r = call_string(c.name, c.args);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->get<SqlValueKind::Integer>(), expected) << c.name;
  }
  auto sw = call_string("starts_with", {T("hello"), T("he")});
  EXPECT_TRUE(sw->get<SqlValueKind::Boolean>());
  auto ew = call_string("ends_with", {T("hello"), T("he")});
  EXPECT_FALSE(ew->get<SqlValueKind::Boolean>());
}

TEST(StringFunctions, null_rule_comes_before_type_checks) {
  EXPECT_TRUE(call_string("substr", {SqlValue::null(), T("x")})->is_null());
  EXPECT_TRUE(call_string("lpad", {T("a"), SqlValue::null()})->is_null());
  EXPECT_TRUE(call_string("split_part", {T("a"), T(","), I(0)})->is_null());
}

TEST(StringFunctions, errors) {
  for (int32_t v : {0, -1, 55296, 57343, 1114112}) {
    EXPECT_EQ(string_error("chr", {I(v)}),
              "invalid argument for chr: value is not a valid non-zero Unicode scalar")
        << v;
  }
  EXPECT_EQ(string_error("upper", {I(1)}), "type mismatch: expected Text, got Integer");
  EXPECT_EQ(string_error("lpad", {T("a"), T("b")}), "type mismatch: expected Integer, got Text");
  EXPECT_EQ(string_error("concat_ws", {I(1), T("a")}), "type mismatch: expected Text, got Integer");
  EXPECT_EQ(string_error("nosuch", {T("a")}), "unsupported function: nosuch");
  EXPECT_EQ(string_error("repeat", {T("a")}), "type mismatch: expected Integer, got missing");
}

TEST(StringFunctions, levenshtein_cell_and_byte_limits) {
  const std::string a1000(1000, 'a'), b1000(1000, 'b'), a1001(1001, 'a');
  auto ok = call_string("levenshtein", {T(a1000), T(b1000)});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->get<SqlValueKind::Integer>(), 1000);
  EXPECT_EQ(string_error("levenshtein", {T(a1001), T(b1000)}),
            "invalid argument for levenshtein: inputs exceed one million comparison cells");
  EXPECT_EQ(string_error("levenshtein", {T(std::string(1000001, 'a')), T("")}),
            "invalid argument for levenshtein: each input must be at most one million bytes");
  auto empty = call_string("levenshtein", {T(std::string(1000000, 'a')), T("")});
  EXPECT_EQ(empty->get<SqlValueKind::Integer>(), 1000000);
}

TEST(StringFunctions, large_results_are_refused_before_allocation) {
  const auto huge = SqlValue::big_int(10000000000);
  const std::string msg = "result exceeds 16777216 bytes";
  EXPECT_EQ(string_error("repeat", {T("x"), huge}), "invalid argument for repeat: " + msg);
  EXPECT_EQ(string_error("lpad", {T("x"), huge}), "invalid argument for lpad: " + msg);
  EXPECT_EQ(string_error("rpad", {T("x"), huge, T("€")}), "invalid argument for rpad: " + msg);
  EXPECT_EQ(string_error("rpad", {T("x"), SqlValue::big_int(INT64_MAX)}),
            "invalid argument for rpad: " + msg);
  // Three-byte fill characters: 6000000 of them pass the character bound, not the byte one.
  EXPECT_EQ(string_error("lpad", {T("x"), I(6000000), T("€")}),
            "invalid argument for lpad: " + msg);
  EXPECT_EQ(string_error("replace", {T(std::string(5000, 'a')), T(""), T(std::string(5000, 'b'))}),
            "invalid argument for replace: " + msg);
  auto at_limit = call_string("repeat", {T("ab"), I(8388608)});
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->get<SqlValueKind::Text>().size(), 16777216u);
  EXPECT_EQ(string_error("repeat", {T("ab"), I(8388609)}), "invalid argument for repeat: " + msg);
}

std::vector<char32_t> parse_code_points(std::string_view field) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < field.size()) {
    if (field[i] == ' ') {
      ++i;
      continue;
    }
    size_t used = 0;
    out.push_back(static_cast<char32_t>(std::stoul(std::string(field.substr(i)), &used, 16)));
    i += used;
  }
  return out;
}

// The fields of a semicolon-separated line.
std::vector<std::string_view> ucd_fields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (size_t p = line.find(';'); p != std::string_view::npos; p = line.find(';', start)) {
    f.push_back(line.substr(start, p - start));
    start = p + 1;
  }
  f.push_back(line.substr(start));
  return f;
}

// Every code point's full upper and lower mapping (context-free entries), as the character
// database gives them: UnicodeData's simple mappings, overridden by SpecialCasing's
// unconditional entries.
TEST(StringFunctions, case_mappings_of_every_code_point_match_the_character_database) {
  std::ifstream data("/usr/share/unicode/UnicodeData.txt");
  std::ifstream special("/usr/share/unicode/SpecialCasing.txt");
  if (!data || !special) GTEST_SKIP() << "unicode-data is not installed";
  // Only the code points with a mapping of their own are kept; the rest map to themselves.
  std::unordered_map<char32_t, std::vector<char32_t>> upper, lower;
  std::string line;
  while (std::getline(data, line)) {
    const auto f = ucd_fields(line);
    if (f.size() < 14) continue;
    const auto cp = static_cast<char32_t>(std::stoul(std::string(f[0]), nullptr, 16));
    if (f[12].empty() && f[13].empty()) continue;
    if (!f[12].empty()) upper[cp] = parse_code_points(f[12]);
    if (!f[13].empty()) lower[cp] = parse_code_points(f[13]);
  }
  while (std::getline(special, line)) {
    line = line.substr(0, line.find('#'));
    // Entries with a condition (final sigma, languages) have a fifth field that is not blank.
    const auto f = ucd_fields(line);
    if (f.size() < 4 || f.size() > 6) continue;
    if (f.size() >= 5 && f[4].find_first_not_of(' ') != std::string::npos) continue;
    const auto cp = static_cast<char32_t>(std::stoul(std::string(f[0]), nullptr, 16));
    lower[cp] = parse_code_points(f[1]);
    upper[cp] = parse_code_points(f[3]);
  }
  const auto append_expected = [](std::string& out, const auto& table, char32_t c) {
    const auto it = table.find(c);
    if (it == table.end()) {
      append_utf8(out, c);
    } else {
      for (char32_t m : it->second) append_utf8(out, m);
    }
  };
  // Code points in runs of 4096, each alone between spaces (neither cased nor case-ignorable,
  // so a capital sigma is never final), converted one run at a time.
  size_t checked = 0;
  for (char32_t first = 0; first < 0x110000; first += 4096) {
    std::string text, want_up, want_low;
    for (char32_t c = first; c < first + 4096; ++c) {
      if (c >= 0xd800 && c <= 0xdfff) continue;
      append_utf8(text, c);
      append_expected(want_up, upper, c);
      append_expected(want_low, lower, c);
      text += ' ';
      want_up += ' ';
      want_low += ' ';
      ++checked;
    }
    std::string up, low;
    append_upper(text, up);
    append_lower(text, low);
    ASSERT_EQ(up, want_up) << "upper of the run from " << std::hex << uint32_t(first);
    ASSERT_EQ(low, want_low) << "lower of the run from " << std::hex << uint32_t(first);
  }
  EXPECT_EQ(checked, 0x110000u - 2048u);
}

// Conversion works on blocks of bytes with a separate end part: texts of every length and
// starting offset convert as their characters do one at a time. The second alphabet's only
// change of length is dotless i and long s (two bytes to one), often several in a block.
TEST(StringFunctions, case_conversion_of_every_length_matches_per_character_conversion) {
  const std::vector<std::vector<std::string>> alphabets = {
      {"a", "\u00e9", "\u00df", "\u03c9", "\u0436", "\u6f22", " ", "K", "\u0131", "\u0390",
       "\U00010400", "\U0001f600", "Z", "\u1e9e", "\ufb03"},
      {"\u0131", "a", "\u017f", "\u00e9", "\u0131", "\u6f22", "\u0131", "\u0436"}};
  for (const auto& alphabet : alphabets) {
    for (size_t shift = 0; shift < alphabet.size(); ++shift) {
      std::vector<std::string> chars;
      std::string text;
      for (size_t n = 0; n < 90; ++n) {
        std::string up, low, want_up, want_low;
        append_upper(text, up);
        append_lower(text, low);
        for (const auto& c : chars) {
          append_upper(c, want_up);
          append_lower(c, want_low);
        }
        ASSERT_EQ(up, want_up) << "length " << n << ", shift " << shift;
        ASSERT_EQ(low, want_low) << "length " << n << ", shift " << shift;
        chars.push_back(alphabet[(n * 7 + shift) % alphabet.size()]);
        text += chars.back();
      }
    }
  }
}

// Bytes that are not UTF-8 pass through unchanged, the characters around them still convert,
// wherever they fall against the blocks the conversion works in.
TEST(StringFunctions, case_conversion_keeps_bytes_that_are_not_utf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\200b", "A\200B"},
      {"\200\277a", "\200\277A"},
      {"\346a\303", "\346A\303"},
      {"\303\251\200\251", "\303\211\200\251"},
      {"\377\376q", "\377\376Q"},
      {"\360\220\220", "\360\220\220"},
      {"\355\240\200z", "\355\240\200Z"},
  };
  for (const auto& [in, want] : cases) {
    for (size_t before = 0; before < 72; ++before) {
      const size_t after = before % 3 == 0 ? 0 : 45;
      const std::string text = std::string(before, 'x') + in + std::string(after, 'x');
      const std::string expect = std::string(before, 'X') + want + std::string(after, 'X');
      std::string up;
      append_upper(text, up);
      ASSERT_EQ(up, expect) << "input " << ::testing::PrintToString(text);
    }
  }
}

// Final sigma reads its context across the blocks of the conversion; initcap is its pieces
// converted one at a time, however long the text.
TEST(StringFunctions, final_sigma_and_initcap_at_every_offset) {
  const std::string greek = "\u0391\u03a3 \u0391\u03a3\u0391 \u03a3'. \u03a3\u03a3";
  const std::string greek_lower = "\u03b1\u03c2 \u03b1\u03c3\u03b1 \u03c3'. \u03c3\u03c2";
  const std::string mixed = "\u00df\u00e9 \u0131\u0130 K\u00a0\u03a3x\u6f22 \ufb03Z\u2000q";
  for (size_t before = 0; before < 72; ++before) {
    const std::string pad_both = [&] {
      std::string s;
      for (size_t i = 0; i < before; ++i) s += i % 2 == 0 ? "\u00e9" : "b";
      return s;
    }();
    std::string low;
    append_lower(pad_both + " " + greek, low);
    std::string want;
    append_lower(pad_both, want);
    ASSERT_EQ(low, want + " " + greek_lower) << "offset " << before;

    const std::string text = pad_both + " " + mixed + " " + pad_both;
    std::string pieces;
    for (size_t i = 0; i < text.size();) {
      char32_t cp;
      const size_t first = utf8_decode_at(text, i, cp);
      append_upper(text.substr(i, first), pieces);
      i += first;
      if (is_unicode_white_space(cp)) continue;
      size_t end = i;
      for (char32_t c = 0; end < text.size() && !is_unicode_white_space(c);) {
        end += utf8_decode_at(text, end, c);
      }
      append_lower(text, i, end, pieces);
      i = end;
    }
    ASSERT_EQ(initcap_text(text), pieces) << "offset " << before;
  }
}

}  // namespace
}  // namespace morvel::sql
