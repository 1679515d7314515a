// LIKE, ILIKE, GLOB and SIMILAR TO: translation, escapes, whole-text matching, line feeds, and
// the refusals of bad patterns.
#include "sql/executor/evaluator/pattern_match.h"

#include <gtest/gtest.h>

#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql::eval_test {
namespace {

// Builds the expression node that the evaluator would receive for the predicate. A missing escape
// leaves the field unset, which differs from passing a NULL literal: the first matches normally,
// the second makes the result NULL.
TypedExpr like(ast::LikeKind kind, TypedExpr subject, TypedExpr pattern,
               std::optional<TypedExpr> escape = std::nullopt, bool negated = false) {
  TypedExprKind::Like l;
  l.expr = TypedExprBox(std::move(subject));
  l.pattern = TypedExprBox(std::move(pattern));
  if (escape) l.escape = TypedExprBox(std::move(*escape));
  l.negated = negated;
  l.kind = kind;
  return make(std::move(l), ty(K::Boolean));
}

// A division by zero, used as an operand whose evaluation would show up in the result.
TypedExpr failing() { return bin(ast::BinaryOperator::Div, num("1"), num("0"), ty(K::Integer)); }

using LK = ast::LikeKind;

// Every kind must match the whole text, so "ab" does not match "abc". LIKE has no default escape:
// in "a\%" the backslash is a literal and "%" is still a wildcard. SIMILAR TO does escape with a
// backslash by default. "_" takes one character, not one byte. ILIKE folds one character to one
// character, so "ß" does not equal "SS".
TEST(PatternMatch, cases) {
  // Plain data (views of literals), so that the table costs no code per case.
  static constexpr struct {
    LK kind;
    // In GLOB sets "^" negates and "!" is an ordinary member, so "[!a]" matches "a". The first "]"
    // that is not in first position closes the set: "[[:alpha:]]" is a set followed by a literal
    // "]", and therefore matches "a]" but not "a".
    std::string_view subject, pattern;
    // Unset means that the expression has no escape operand at all.
    std::optional<std::string_view> escape;
    // Either the printed truth value or the full error message. SIMILAR TO must balance its
    // parentheses within the pattern itself: placed inside a group, "a)|(.*" would read as
    // "(a)|(.*)" and match anything. A parenthesis inside a set does not count.
    std::string_view expected;
  } cases[] = {
      {LK::Like, "abc", "a%", {}, "TRUE"},
      {LK::Like, "abc", "A%", {}, "FALSE"},
      {LK::ILike, "abc", "A%", {}, "TRUE"},
      {LK::Like, "abc", "ab", {}, "FALSE"},
      {LK::Like, "abc", "a_c", {}, "TRUE"},
      {LK::Like, "a.c", "a.c", {}, "TRUE"},
      {LK::Like, "abc", "a.c", {}, "FALSE"},
      {LK::Like, "a%", "a\\%", {}, "FALSE"},
      {LK::Like, "a\\x", "a\\%", {}, "TRUE"},
      {LK::Like, "a%", "a!%", "!", "TRUE"},
      {LK::Like, "ab", "a!%", "!", "FALSE"},
      {LK::Like, "a!", "a!!", "!", "TRUE"},
      {LK::Like, "a", "a!", "!",
       "evaluation error: unsupported expression: dangling ESCAPE character"},
      {LK::Like, "%", "%%", "%", "TRUE"},
      {LK::Like, "x", "%%", "%", "FALSE"},
      {LK::Like, "a%", "a\\%", "", "FALSE"},
      {LK::Like, "\xc3\xa9", "_", {}, "TRUE"},
      {LK::Like, "a%", "a\xc3\xa9%", "\xc3\xa9", "TRUE"},
      {LK::Like, "ab", "a", "ab",
       "evaluation error: type mismatch: expected single Text escape, got invalid escape"},
      // Wildcards match line feeds too.
      {LK::Like, "a\nb", "a%b", {}, "TRUE"},
      {LK::Like, "a\nb", "a_b", {}, "TRUE"},
      {LK::Like, "ab\n", "ab%", {}, "TRUE"},
      {LK::ILike, "A\nB", "a%b", {}, "TRUE"},
      {LK::ILike,
       "STRASSE",
       "stra\xc3\x9f"
       "e",
       {},
       "FALSE"},
      {LK::Like, "a(b", "a(%", {}, "TRUE"},
      {LK::Glob, "a*c", "a*", {}, "TRUE"},
      {LK::Glob, "abc", "A*", {}, "FALSE"},
      {LK::Glob, "b", "[^a]", {}, "TRUE"},
      {LK::Glob, "a", "[!a]", {}, "TRUE"},
      {LK::Glob, "a\nc", "a?c", {}, "TRUE"},
      {LK::Glob,
       "x",
       "[abc",
       {},
       "evaluation error: invalid regular expression '[abc': missing ]: [abc)$"},
      // A "]" first in a set (after a "^") is a member; backslashes and "[" are members too.
      {LK::Glob, "a*-.", "[]a][a-b]?*", {}, "FALSE"},
      {LK::Glob, "]a-.", "[]a][a-b]?*", {}, "TRUE"},
      {LK::Glob, "ba", "[]a]", {}, "FALSE"},
      {LK::Glob, "]", "[]a]", {}, "TRUE"},
      {LK::Glob, "a", "[]a]", {}, "TRUE"},
      {LK::Glob, "]", "[^]a]", {}, "FALSE"},
      {LK::Glob, "b", "[^]a]", {}, "TRUE"},
      {LK::Glob, "^", "[^^]", {}, "FALSE"},
      {LK::Glob, "b]", "[a-b]]", {}, "TRUE"},
      {LK::Glob, "-", "[]-]", {}, "TRUE"},
      {LK::Glob, "\\", "[\\d]", {}, "TRUE"},
      {LK::Glob, "5", "[\\d]", {}, "FALSE"},
      {LK::Glob, "a]", "[[:alpha:]]", {}, "TRUE"},
      {LK::Glob, "a", "[[:alpha:]]", {}, "FALSE"},
      {LK::Glob,
       "]",
       "[]",
       {},
       "evaluation error: invalid regular expression '[]': missing ]: [\\])$"},
      {LK::SimilarTo, "abc", "a(b|x)c", {}, "TRUE"},
      {LK::SimilarTo, "abc", "a.c", {}, "TRUE"},
      {LK::SimilarTo, "a%", "a\\%", {}, "TRUE"},
      {LK::SimilarTo, "a\nb", "a%b", {}, "TRUE"},
      {LK::SimilarTo, "a#b", "a#b", "#", "TRUE"},
      {LK::SimilarTo,
       "ab",
       "ab\\",
       {},
       "evaluation error: unsupported expression: dangling escape in SIMILAR TO pattern"},
      {LK::SimilarTo,
       "zzz",
       "a)|(.*",
       {},
       "evaluation error: invalid regular expression 'a)|(.*': unbalanced parenthesis"},
      {LK::SimilarTo,
       "ab",
       "a(b",
       {},
       "evaluation error: invalid regular expression 'a(b': unbalanced parenthesis"},
      {LK::SimilarTo, "a)", "a[)]", {}, "TRUE"},
  };
  for (const auto& c : cases) {
    std::optional<TypedExpr> escape;
    if (c.escape) escape = str(std::string(*c.escape));
    // Goes through the expression evaluator rather than the matcher functions, so operand and
    // escape checks are covered as well.
    EXPECT_EQ(run(like(c.kind, str(std::string(c.subject)), str(std::string(c.pattern)), escape)),
              c.expected)
        << c.subject << " / " << c.pattern;
  }
}

TEST(PatternMatch, nulls_and_operand_kinds) {
  // A NULL subject or pattern: NULL without evaluating the escape.
  EXPECT_EQ(run(like(LK::Like, null_lit(), str("a"), failing())), "NULL");
  EXPECT_EQ(run(like(LK::Like, str("a"), null_lit(), failing())), "NULL");
  EXPECT_EQ(run(like(LK::Like, str("a"), str("a"), null_lit())), "NULL");
  EXPECT_EQ(run(like(LK::Glob, str("a"), str("a"), null_lit())), "NULL");
  EXPECT_EQ(run(like(LK::Like, str("a"), str("a"), std::nullopt, true)), "FALSE");
  // Negation leaves NULL as NULL; it does not become TRUE.
  EXPECT_EQ(run(like(LK::Like, null_lit(), str("a"), std::nullopt, true)), "NULL");
  // A number is not converted to text for matching.
  EXPECT_EQ(run(like(LK::Like, num("1"), str("a"))),
            "evaluation error: type mismatch: expected Text, got non-text pattern operand");
  EXPECT_EQ(run(like(LK::Like, str("a"), str("a"), num("1"))),
            "evaluation error: type mismatch: expected single Text escape, got invalid escape");
}

TEST(PatternMatch, nesting_and_size_limits) {
  // 249 nested groups are accepted and 251 are refused, on either side of the limit named in the
  // message.
  const std::string deep250 = std::string(249, '(') + "a" + std::string(249, ')');
  EXPECT_EQ(similar_to_matches("a", deep250), true);
  const std::string deep251 = std::string(251, '(') + "a" + std::string(251, ')');
  auto r = similar_to_matches("a", deep251);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "evaluation error: invalid regular expression '" + deep251 +
                                     "': nesting exceeds 250 levels");
  // A program beyond the memory budget reports the size limit.
  std::string huge;
  for (int i = 0; i < 300000; ++i) huge += "a_";
  // The last argument asks for case-insensitive matching, which runs a compiled program. The
  // case-sensitive wildcard walk compiles nothing and would not reach this limit.
  auto big = like_matches("a", huge, std::nullopt, true);
  ASSERT_FALSE(big.has_value());
  const std::string m = big.error().message();
  // The message quotes the whole 600000-character pattern, so just its last 55 characters, the
  // length of the expected text, are compared.
  EXPECT_EQ(m.substr(m.size() - 55), "': Compiled regex exceeds size limit of 10485760 bytes.");
}

TEST(PatternMatch, repeated_patterns_reuse_nothing_across_flags) {
  // The per-thread program is keyed by translation and flags.
  EXPECT_EQ(like_matches("ABC", "a_c", std::nullopt, true), true);
  // Same text and pattern as the call before, with just the case flag changed; a program reused by
  // pattern alone would wrongly match.
  EXPECT_EQ(like_matches("ABC", "a_c", std::nullopt, false), false);
  EXPECT_EQ(like_matches("abc", "a_c", std::nullopt, false), true);
  // "_" is a literal in GLOB, so the same pattern text needs a different translation from the LIKE
  // calls above.
  EXPECT_EQ(glob_matches("a_c", "a_c"), true);
  EXPECT_EQ(glob_matches("abc", "a_c"), false);
}

}  // namespace
}  // namespace morvel::sql::eval_test

namespace morvel::sql::eval_test {
namespace {

TEST(PatternMatch, wildcard_walk_agrees_with_the_regular_expression) {
  // Texts and patterns without letters, so ILIKE (a compiled program) and LIKE (the wildcard
  // walk) must agree.
  static const char* kPieces[] = {"1", "2", "\xc3\xa9", "\n", "%", "_", "!"};
  // A fixed seed gives the same cases on every run. It must not be zero, because the shifts and
  // xors below would then produce zero forever.
  uint64_t x = 88172645463325252ull;
  const auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string text, pattern;
    for (uint64_t n = next() % 7; n > 0; --n) text += kPieces[next() % 4];
    for (uint64_t n = next() % 6; n > 0; --n) pattern += kPieces[next() % 7];
    // About half the cases use "!" as the escape; in the others it is an ordinary character.
    const std::optional<char32_t> escape = next() % 2 ? std::optional<char32_t>('!') : std::nullopt;
    auto walk = like_matches(text, pattern, escape, false);
    auto program = like_matches(text, pattern, escape, true);
    // Both must also refuse the same patterns, such as one that ends in the escape. After this
    // check, a value in walk guarantees one in program.
    ASSERT_EQ(walk.has_value(), program.has_value()) << pattern;
    if (walk) {
      ASSERT_EQ(*walk, *program) << text << " / " << pattern;
    }
  }
}

}  // namespace
}  // namespace morvel::sql::eval_test

namespace morvel::sql::eval_test {
namespace {

// GLOB over single bytes, written from the rules: "*" any run, "?" one character, "[...]" a
// set (leading "^" negates, a "]" first is a member, "x-y" a range, "-" first or last a member).
// Empty for a reversed range or a set never closed, which the engine refuses.
std::optional<bool> reference_glob(std::string_view p, std::string_view t) {
  // An empty pattern matches just the empty text, which is what makes the match cover the whole
  // text.
  if (p.empty()) return t.empty();
  if (p[0] == '*') {
    // Tries every length for the run, including none. For "*a" on "ba", k = 0 compares "a" with
    // "ba" and fails, then k = 1 compares "a" with "a" and succeeds. A refused pattern ends the
    // search at once.
    for (size_t k = 0; k <= t.size(); ++k) {
      const auto r = reference_glob(p.substr(1), t.substr(k));
      if (!r || *r) return r;
    }
    return false;
  }
  if (p[0] == '[') {
    size_t i = 1;
    const bool negated = i < p.size() && p[i] == '^';
    if (negated) ++i;
    bool member = false;
    // first lets a "]" in the opening position count as a member instead of closing the set.
    for (bool first = true; i < p.size() && (first || p[i] != ']'); first = false) {
      // Unsigned, so that ranges compare by byte value whatever the sign of char.
      unsigned char lo = p[i], hi = p[i];
      // A "-" forms a range only if a byte other than "]" follows. In "[]-]" the "]" and then the
      // "-" are therefore single members, and the last "]" closes the set.
      if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
        hi = p[i + 2];
        if (hi < lo) return std::nullopt;
        i += 3;
      } else {
        ++i;
      }
      // The loop keeps running on an empty text because the set must still be checked for reversed
      // ranges and a missing end.
      if (!t.empty() && static_cast<unsigned char>(t[0]) >= lo &&
          static_cast<unsigned char>(t[0]) <= hi)
        member = true;
    }
    if (i >= p.size()) return std::nullopt;  // never closed
    if (t.empty()) {
      // Only the rest's validity matters now.
      const auto r = reference_glob(p.substr(i + 1), "x");
      return r ? std::optional<bool>(false) : std::nullopt;
    }
    const auto rest = reference_glob(p.substr(i + 1), t.substr(1));
    // A refusal later in the pattern outranks a mismatch here, as the engine rejects a bad pattern
    // whatever the text is.
    if (!rest) return rest;
    // The inequality applies the negation: for "[^a]" on "b", member is false and negated is true,
    // so the byte is accepted.
    return member != negated && *rest;
  }
  const auto rest = reference_glob(p.substr(1), t.empty() ? t : t.substr(1));
  if (!rest) return rest;
  // The emptiness test must come first, because t[0] is read after it.
  return !t.empty() && (p[0] == '?' || p[0] == t[0]) && *rest;
}

TEST(PatternMatch, glob_agrees_with_a_reference_matcher) {
  static const char kSetBytes[] = "ab-]^\\[*?";
  // Has an "x" that the set bytes lack, so some text bytes lie outside the listed members.
  static const char kTextBytes[] = "ab-]^\\[*?x";
  uint64_t x = 0x9E3779B97F4A7C15ull;
  const auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  int checked = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text, pattern;
    // sizeof counts the terminating zero byte, so one is subtracted to keep it out of the text.
    for (uint64_t n = next() % 5; n > 0; --n) text += kTextBytes[next() % (sizeof kTextBytes - 1)];
    for (uint64_t n = next() % 4 + 1; n > 0; --n) {
      switch (next() % 4) {
        case 0:
          pattern += "*?"[next() % 2];
          break;
        case 1:
          // Outside a set these bytes are literals, including a lone "]", "^" or "-".
          pattern += "ab-]^\\x"[next() % 7];
          break;
        default: {
          // A set that is always closed: its members never end it before the last "]".
          pattern += '[';
          if (next() % 3 == 0) pattern += '^';
          for (uint64_t m = next() % 4 + 1, k = 0; k < m; ++k) {
            const char c = kSetBytes[next() % (sizeof kSetBytes - 1)];
            // Past the first position a "]" would close the set early and leave the remaining
            // bytes outside it.
            if (c == ']' && k != 0) continue;
            // Directly after "[" a "^" would negate the set instead of being a member.
            if (c == '^' && k == 0 && pattern.back() == '[') continue;
            pattern += c;
          }
          pattern += ']';
        }
      }
    }
    const auto expected = reference_glob(pattern, text);
    const auto got = glob_matches(text, pattern);
    // Random members can form a reversed range such as "b-a", which both sides must refuse.
    ASSERT_EQ(expected.has_value(), got.has_value())
        << text << " / " << pattern << (got ? "" : ": " + got.error().message());
    if (expected) {
      ASSERT_EQ(*expected, *got) << text << " / " << pattern;
      ++checked;
    }
  }
  // Guards against a run that passes because both sides refused most patterns: more than 3000 of
  // the 4000 must yield a real comparison.
  EXPECT_GT(checked, 3000);
}

}  // namespace
}  // namespace morvel::sql::eval_test
