// The math family's exact integer paths and float rules, and the regular-expression functions'
// flags, limits, replacement expansion and empty-match stepping.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sql/functions/math_functions.h"
#include "sql/functions/regex_functions.h"
#include "sql/functions/string_functions.h"

namespace morvel::sql {
namespace {

// The tests call the dispatcher directly, with no SQL parsing or planning in between, so an
// expected kind or message describes the function itself.
FunctionResult call_math(std::string_view name, std::vector<SqlValue> args) {
  return evaluate_math_function(name, args);
}
// The regexp_ functions are reached through the string family's dispatcher, so these tests
// exercise that routing too.
FunctionResult call_regex(std::string_view name, std::vector<SqlValue> args) {
  return evaluate_string_function(name, args);
}
// Returns the failure text without the common prefix. A call that unexpectedly succeeds gives "(no
// error)", so the comparison fails with a readable message.
std::string regex_error_text(std::string_view name, std::vector<SqlValue> args) {
  auto r = call_regex(name, std::move(args));
  if (r) return "(no error)";
  std::string m = r.error().message();
  // 18 is the length of "evaluation error: ", so the two must change together. A message without
  // the prefix comes back whole.
  return m.starts_with("evaluation error: ") ? m.substr(18) : m;
}
SqlValue MI(int32_t v) { return SqlValue::integer(v); }
SqlValue MB(int64_t v) { return SqlValue::big_int(v); }
SqlValue MD(double v) { return SqlValue::float64(v); }
SqlValue RT(std::string s) { return SqlValue::text(std::move(s)); }

// One exact-integer case: value is wide enough for both integer kinds, and kind says which of them
// the result must have.
struct ExactCase {
  std::string_view name;
  std::vector<SqlValue> args;
  SqlValueKind kind;
  int64_t value;
};

// 9007199254740993 is 2^53 + 1, which a double cannot hold: it would become 9007199254740992. Any
// detour through floating point therefore changes the result and fails here.
TEST(MathFunctions, integer_results_are_exact_in_their_kind) {
  // A negative second argument works left of the decimal point and halves go away from zero:
  // round(15, -1) is 20 and round(-15, -1) is -20, while trunc(-19, -1) drops to -10. At -30 the
  // unit is larger than any BigInt, so the result is 0. In these rows mod is BigInt when either
  // operand is, and takes the sign of the dividend. INT64_MIN mod -1 must give 0 without the C++ %
  // operator, for which that pair is undefined.
  const std::vector<ExactCase> cases = {
      {"abs", {MI(-5)}, SqlValueKind::Integer, 5},
      {"abs", {MB(-9007199254740993)}, SqlValueKind::BigInt, 9007199254740993},
      {"abs", {MB(9007199254740993)}, SqlValueKind::BigInt, 9007199254740993},
      {"floor", {MB(9007199254740993)}, SqlValueKind::BigInt, 9007199254740993},
      {"ceil", {MB(-9007199254740993)}, SqlValueKind::BigInt, -9007199254740993},
      {"trunc", {MB(9007199254740993)}, SqlValueKind::BigInt, 9007199254740993},
      {"round", {MB(9007199254740993)}, SqlValueKind::BigInt, 9007199254740993},
      {"round", {MI(15), MI(-1)}, SqlValueKind::Integer, 20},
      {"round", {MI(-15), MI(-1)}, SqlValueKind::Integer, -20},
      {"round", {MI(14), MI(-1)}, SqlValueKind::Integer, 10},
      {"round", {MI(1234), MI(-2)}, SqlValueKind::Integer, 1200},
      {"trunc", {MI(-19), MI(-1)}, SqlValueKind::Integer, -10},
      {"round", {MB(9007199254740993), MI(-1)}, SqlValueKind::BigInt, 9007199254740990},
      {"round", {MB(INT64_MAX), MI(-30)}, SqlValueKind::BigInt, 0},
      {"round", {MI(7), MI(3)}, SqlValueKind::Integer, 7},
      {"mod", {MI(-7), MI(3)}, SqlValueKind::Integer, -1},
      {"mod", {MB(9007199254740993), MI(2)}, SqlValueKind::BigInt, 1},
      {"mod", {MI(7), MB(4)}, SqlValueKind::BigInt, 3},
      {"mod", {MB(INT64_MIN), MI(-1)}, SqlValueKind::BigInt, 0},
      {"sign", {MD(-0.0)}, SqlValueKind::Integer, 0},
      {"sign", {MB(-3)}, SqlValueKind::Integer, -1},
  };
  for (const auto& c : cases) {
    auto r = call_math(c.name, c.args);
    // gtest evaluates the streamed operands on failure only, so error() is not read from a
    // successful result.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // The kind is asserted first because the accessor below is chosen by the expected kind, not by
    // the actual one.
    ASSERT_EQ(r->kind(), c.kind) << c.name;
    const int64_t got = c.kind == SqlValueKind::Integer ? r->get<SqlValueKind::Integer>()
                                                        : r->get<SqlValueKind::BigInt>();
    EXPECT_EQ(got, c.value) << c.name;
  }
}

// Results are not promoted to a wider kind. The absolute value of INT32_MIN is 2147483648, one
// above the Integer maximum, and round(2147483647, -1) would be 2147483650, so both must fail even
// though BigInt could hold them.
TEST(MathFunctions, results_outside_the_kind_overflow) {
  const std::vector<std::pair<std::string_view, std::vector<SqlValue>>> cases = {
      {"abs", {MI(INT32_MIN)}},
      {"abs", {MB(INT64_MIN)}},
      {"round", {MI(2147483647), MI(-1)}},
      {"round", {MB(INT64_MAX), MI(-1)}},
  };
  for (const auto& [name, args] : cases) {
    auto r = call_math(name, args);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "evaluation error: integer overflow") << name;
  }
}

TEST(MathFunctions, float_rules) {
  const auto d = [](std::string_view name, std::vector<SqlValue> args) {
    auto r = call_math(name, std::move(args));
    EXPECT_TRUE(r && r->kind() == SqlValueKind::Double) << name;
    // NAN compares unequal to everything, so a failed call also fails the comparison that uses it.
    return r ? r->get<SqlValueKind::Double>() : NAN;
  };
  // Halves go away from zero here as well; rounding half to even would give 2 and -2.
  EXPECT_EQ(d("round", {MD(2.5)}), 3);
  EXPECT_EQ(d("round", {MD(-2.5)}), -3);
  EXPECT_EQ(d("round", {MD(1234.5678), MI(2)}), 1234.57);
  EXPECT_EQ(d("trunc", {MD(-2.7)}), -2);
  EXPECT_EQ(d("floor", {MD(-2.5)}), -3);
  EXPECT_EQ(d("mod", {MD(7.5), MI(2)}), 1.5);
  // The expected value comes from std::fmod because 2.4 has no exact double, so a literal 2.2
  // could differ in the last bit.
  EXPECT_EQ(d("mod", {MI(7), MD(2.4)}), std::fmod(7.0, 2.4));
  // With two arguments the base comes first, so log(2, 8) is 3; with one argument the base is 10.
  EXPECT_EQ(d("log", {MI(2), MI(8)}), 3);
  EXPECT_EQ(d("log", {MI(100)}), 2);
  EXPECT_EQ(d("degrees", {call_math("pi", {}).value()}), 180);
  EXPECT_EQ(d("radians", {MI(180)}), 3.141592653589793);
  // Infinity is an ordinary result here, also when exp overflows, unlike the integer functions,
  // which report overflow as an error.
  EXPECT_EQ(d("cot", {MI(0)}), INFINITY);
  EXPECT_EQ(d("exp", {MI(1000)}), INFINITY);
  // A Float argument keeps its kind instead of widening to Double.
  EXPECT_EQ(call_math("ceil", {SqlValue::float32(1.5f)})->kind(), SqlValueKind::Float);
  // pow may return NaN as a value, which isnan then sees; it is not turned into NULL.
  EXPECT_TRUE(call_math("isnan", {call_math("pow", {MI(-1), MD(0.5)}).value()})
                  ->get<SqlValueKind::Boolean>());
  // Arguments outside a function's domain give NULL rather than an error: a zero divisor, a
  // logarithm of zero or less, or base 1, whose logarithm is 0. atanh(1) is NULL too, although its
  // limit is infinite. NULL arguments and sqrt of NaN end the same way.
  for (const auto& [name, args] : std::vector<std::pair<std::string_view, std::vector<SqlValue>>>{
           {"mod", {MI(7), MI(0)}},
           {"mod", {MD(7), MD(0)}},
           {"ln", {MI(0)}},
           {"ln", {MI(-1)}},
           {"log10", {MI(0)}},
           {"sqrt", {MI(-1)}},
           {"asin", {MI(2)}},
           {"acosh", {MD(0.5)}},
           {"atanh", {MI(1)}},
           {"atanh", {MI(-1)}},
           {"log", {MI(1), MI(10)}},
           {"log", {MI(-2), MI(8)}},
           {"abs", {SqlValue::null()}},
           {"mod", {SqlValue::null(), MI(2)}},
           {"log", {MI(2), SqlValue::null()}},
           {"sqrt", {MD(NAN)}}}) {
    auto r = call_math(name, args);
    ASSERT_TRUE(r) << name;
    EXPECT_TRUE(r->is_null()) << name;
  }
  for (int i = 0; i < 100; ++i) {
    const double r = call_math("random", {})->get<SqlValueKind::Double>();
    EXPECT_TRUE(r >= 0 && r < 1);
  }
  // Catches a generator that starts over from the same state on each call.
  EXPECT_NE(call_math("random", {})->get<SqlValueKind::Double>(),
            call_math("random", {})->get<SqlValueKind::Double>());
  EXPECT_EQ(call_math("abs", {RT("x")}).error().message(),
            "evaluation error: type mismatch: expected Numeric, got Text");
  // Decimal is refused just like Text: "Numeric" in this message does not cover it.
  EXPECT_EQ(call_math("abs", {SqlValue::decimal(15, 1)}).error().message(),
            "evaluation error: type mismatch: expected Numeric, got Decimal");
  // A wrong argument count is reported as an unsupported function, not as a type mismatch.
  EXPECT_EQ(call_math("mod", {MI(1)}).error().message(),
            "evaluation error: unsupported function: mod: invalid arguments");
}

TEST(RegexFunctions, matching_and_flags) {
  const auto like = [](std::vector<SqlValue> args) {
    auto r = call_regex("regexp_like", std::move(args));
    EXPECT_TRUE(r) << r.error().message();
    return r && r->get<SqlValueKind::Boolean>();
  };
  EXPECT_FALSE(like({RT("Hello"), RT("hello")}));
  EXPECT_TRUE(like({RT("Hello"), RT("hello"), RT("i")}));
  // The pattern is searched for anywhere in the text; anchors are what tie it to an end.
  EXPECT_TRUE(like({RT("abc"), RT("b")}));
  EXPECT_FALSE(like({RT("abc"), RT("^b")}));
  EXPECT_TRUE(like({RT("a"), RT("a"), RT("")}));
  EXPECT_FALSE(like({RT("a\nb"), RT("a.b")}));
  EXPECT_TRUE(like({RT("a\nb"), RT("a.b"), RT("s")}));
  EXPECT_FALSE(like({RT("x\ny"), RT("^y$")}));
  EXPECT_TRUE(like({RT("x\ny"), RT("^y$"), RT("m")}));
  EXPECT_TRUE(like({RT("ÉTÉ"), RT("été"), RT("i")}));
  // \d, \w and \b keep their ASCII meaning; \p classes are Unicode.
  EXPECT_FALSE(like({RT("٣"), RT("\\d")}));
  // The subject is the Arabic-Indic digit three, a Unicode decimal digit outside 0-9.
  EXPECT_TRUE(like({RT("٣"), RT("\\p{Nd}")}));
  EXPECT_TRUE(call_regex("regexp_like", {RT("a"), SqlValue::null()})->is_null());
  EXPECT_TRUE(call_regex("regexp_like", {RT("a"), RT("a"), SqlValue::null()})->is_null());

  const auto match = [](std::string_view name, std::vector<SqlValue> args) {
    auto r = call_regex(name, std::move(args));
    EXPECT_TRUE(r) << r.error().message();
    // Turns SQL NULL into the word "NULL", so that no match stays distinct from a match of the
    // empty string.
    return r && !r->is_null() ? r->get<SqlValueKind::Text>() : std::string("NULL");
  };
  EXPECT_EQ(match("regexp_match", {RT("abc123def456"), RT("[0-9]+")}), "123");
  EXPECT_EQ(match("regexp_match", {RT("abc"), RT("z")}), "NULL");
  EXPECT_EQ(match("regexp_match", {RT("abc"), RT("x*")}), "");
  // The first alternative that matches wins, not the longest: a|ab yields "a", where longest-match
  // rules would yield "ab".
  EXPECT_EQ(match("regexp_match", {RT("ab"), RT("a|ab")}), "a");
  EXPECT_EQ(match("regexp_matches", {RT("ABC"), RT("b"), RT("i")}), "B");
}

// Every match is replaced, and an empty match steps on by one character, not one byte, so "é" is
// never split. For "abc" and b*, the matches are the empty one before "a", the "b", and the empty
// one at the end. The empty match directly after "b" is skipped because it touches the previous
// match, which gives "-a-c-".
TEST(RegexFunctions, replacement_expansion_and_empty_matches) {
  // Each row is text, pattern, replacement, expected. A group name after "$" runs as far as it
  // can, so "$1x" asks for a group named "1x" and expands to nothing, while "${1}x" gives "johnx".
  // Unknown groups and groups that took no part expand to nothing. "$$" is one dollar sign, and a
  // "$" that starts no valid reference stays as written.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"a1b22", "[0-9]+", "#", "a#b#"},
      {"abc", "x*", "-", "-a-b-c-"},
      {"abc", "b*", "-", "-a-c-"},
      {"héé", "x*", "-", "-h-é-é-"},
      {"", "x*", "-", "-"},
      {"john smith", "(\\w+) (\\w+)", "$2 $1", "smith john"},
      {"john smith", "(\\w+) (\\w+)", "$1x", ""},
      {"john smith", "(\\w+) (\\w+)", "${1}x", "johnx"},
      {"john smith", "(?P<first>\\w+) (\\w+)", "$first-${2}", "john-smith"},
      {"ab", "a", "$$", "$b"},
      {"ab", "a", "$", "$b"},
      {"ab", "a", "$-", "$-b"},
      {"ab", "a", "${1", "${1b"},
      {"ab", "a", "$9", "b"},
      {"ab", "(a)|(z)", "[$2]", "[]b"},
      {"abc", "z", "-", "abc"},
  };
  for (const auto& [text, pattern, replacement, expected] : cases) {
    auto r = call_regex("regexp_replace", {RT(text), RT(pattern), RT(replacement)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->get<SqlValueKind::Text>(), expected)
        << text << " " << pattern << " " << replacement;
  }
}

TEST(RegexFunctions, errors_and_limits) {
  EXPECT_EQ(regex_error_text("regexp_like", {RT("a"), RT("a"), RT("ii")}),
            "invalid regular expression 'a': duplicate flag 'i'");
  EXPECT_EQ(regex_error_text("regexp_like", {RT("a"), RT("a"), RT("g")}),
            "invalid regular expression 'a': unsupported flag 'g'");
  EXPECT_EQ(regex_error_text("regexp_like", {RT("a"), RT("a"), RT("I")}),
            "invalid regular expression 'a': unsupported flag 'I'");
  const auto re = regex_error_text("regexp_like", {RT("a"), RT("(")});
  // The rest of the message is the regex engine's own wording, so the prefix alone is checked.
  EXPECT_TRUE(re.starts_with("invalid regular expression '(': ")) << re;
  const std::string subject(kRegexSubjectLimit, 'a');
  EXPECT_TRUE(call_regex("regexp_like", {RT(subject), RT("a")}));
  // The pattern is invalid as well, yet the size error is the one reported: the subject's length
  // is checked before the pattern is compiled. The limit itself is still accepted.
  EXPECT_EQ(regex_error_text("regexp_like", {RT(subject + "a"), RT("(")}),
            "invalid regular expression '(': input exceeds 1 MiB");
  EXPECT_EQ(regex_error_text("regexp_replace", {RT(subject + "a"), RT("a"), RT("")}),
            "invalid regular expression 'a': input exceeds 1 MiB");
  const std::string pattern(kRegexPatternLimit, 'a');
  EXPECT_TRUE(call_regex("regexp_like", {RT("a"), RT(pattern)}));
  EXPECT_EQ(regex_error_text("regexp_like", {RT("a"), RT(pattern + "a")}),
            "invalid regular expression '" + pattern + "a': pattern exceeds 4 KiB");
  // Flags are checked before the pattern's length, so the bad flag is what gets reported.
  EXPECT_EQ(regex_error_text("regexp_like", {RT("a"), RT(pattern + "a"), RT("x")}),
            "invalid regular expression '" + pattern + "a': unsupported flag 'x'");
  // Each piece is 9 bytes, and the loop stops before the pattern limit, so the failure comes from
  // the compiled size and not from the text length.
  std::string huge;
  while (huge.size() + 9 <= kRegexPatternLimit) huge += "\\pL{1000}";
  const auto big = regex_error_text("regexp_like", {RT("a"), RT(huge)});
  EXPECT_TRUE(big.ends_with("': Compiled regex exceeds size limit of 10485760 bytes.")) << big;
  EXPECT_EQ(regex_error_text("regexp_like", {MI(1), RT("a")}),
            "type mismatch: expected Text, got Integer");
}

}  // namespace
}  // namespace morvel::sql
