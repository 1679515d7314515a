/*
 * Pins the property and case-mapping lookups to literal expected values, then runs the UTF-8
 * encoder, validator and decoder against each other. The table tests sample letters, marks,
 * separators, higher planes and values past the last code point, since each expectation depends on
 * table data as well as on the search. The UTF-8 test covers each encodable code point and then a
 * list of malformed sequences.
 */
#include "common/unicode_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"

namespace morvel::unicode {
namespace {

// Copies only the first `size` entries, so a comparison checks the mapping's length as well as its
// content.
std::u32string seq(const CaseMapping& m) { return std::u32string(m.begin(), m.end()); }

TEST(UnicodeTables, general_categories_across_planes) {
  struct Case {
    char32_t cp;
    GeneralCategory cat;
  };
  using G = GeneralCategory;
  // U+0378 is a gap between assigned characters, U+FFFE and U+10FFFF are noncharacters, and
  // 0x110000 lies outside the code space; all four must come out as Cn. Surrogates are looked up
  // too, because the function takes any char32_t.
  const std::vector<Case> cases = {
      {0x0, G::Cc},      {' ', G::Zs},     {'A', G::Lu},     {'a', G::Ll},     {'0', G::Nd},
      {0x7F, G::Cc},     {0xA0, G::Zs},    {0xAD, G::Cf},    {0xB2, G::No},    {0x1C5, G::Lt},
      {0x2B0, G::Lm},    {0x301, G::Mn},   {0x378, G::Cn},   {0x903, G::Mc},   {0x20DD, G::Me},
      {0x2028, G::Zl},   {0x2029, G::Zp},  {0x200B, G::Cf},  {0x2160, G::Nl},  {0x4E00, G::Lo},
      {0x9FFF, G::Lo},   {0xAC00, G::Lo},  {0xD800, G::Cs},  {0xE000, G::Co},  {0xFFFE, G::Cn},
      {0x1F600, G::So},  {0x20000, G::Lo}, {0xE0001, G::Cf}, {0xF0000, G::Co}, {0x10FFFF, G::Cn},
      {0x110000, G::Cn}, {'_', G::Pc},     {'-', G::Pd},     {'(', G::Ps},     {')', G::Pe},
      {0xAB, G::Pi},     {0xBB, G::Pf},    {'!', G::Po},     {'+', G::Sm},     {'$', G::Sc},
      {'^', G::Sk},      {0xA9, G::So},
  };
  for (const auto& c : cases) {
    // The cast prints a number: C++20 deletes the stream operator for char32_t on a char stream.
    EXPECT_EQ(general_category(c.cp), c.cat) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

TEST(UnicodeTables, binary_properties) {
  EXPECT_TRUE(is_grapheme_extend(0x301));
  // Its general category is Cf, not a mark, so this property can't be derived from
  // general_category().
  EXPECT_TRUE(is_grapheme_extend(0x200C));  // zero width non-joiner
  EXPECT_TRUE(is_grapheme_extend(0xE0100));
  EXPECT_FALSE(is_grapheme_extend('a'));
  EXPECT_FALSE(is_grapheme_extend(0x903));  // a spacing mark does not extend

  EXPECT_TRUE(is_alphabetic('z'));
  EXPECT_TRUE(is_alphabetic(0x4E00));
  EXPECT_TRUE(is_alphabetic(0x2160));  // letter-like number
  EXPECT_FALSE(is_alphabetic('1'));
  EXPECT_FALSE(is_alphabetic(0x10FFFF));

  // Tab to carriage return and U+0085 are category Cc, so the property is wider than the separator
  // categories.
  for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                      U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
  // Zero width space is a format character and lacks White_Space in spite of its name.
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_FALSE(is_white_space('x'));

  EXPECT_TRUE(is_cased('A'));
  EXPECT_TRUE(is_cased(0x3A3));
  EXPECT_FALSE(is_cased('1'));
  // The final sigma rule looks past case-ignorable characters, so an apostrophe inside a word must
  // count as one.
  EXPECT_TRUE(is_case_ignorable('\''));
  EXPECT_TRUE(is_case_ignorable(0x301));
  EXPECT_FALSE(is_case_ignorable('a'));
}

TEST(UnicodeTables, simple_case_mappings) {
  EXPECT_EQ(simple_lower('A'), U'a');
  EXPECT_EQ(simple_upper('a'), U'A');
  EXPECT_EQ(simple_lower('a'), U'a');
  EXPECT_EQ(simple_upper('1'), U'1');
  EXPECT_EQ(simple_lower(0x100), 0x101u);  // alternating pairs (stride 2)
  EXPECT_EQ(simple_lower(0x101), 0x101u);
  EXPECT_EQ(simple_upper(0x101), 0x100u);
  // The simple mapping has room for one code point; full_lower keeps the dot as a second one,
  // U+0307.
  EXPECT_EQ(simple_lower(0x130), U'i');
  EXPECT_EQ(simple_upper(0x3C2), 0x3A3u);  // final sigma
  EXPECT_EQ(simple_lower(0x3A3), 0x3C3u);
  EXPECT_EQ(simple_title(0x1C6), 0x1C5u);  // dž -> Dž
  EXPECT_EQ(simple_upper(0x1C6), 0x1C4u);
  EXPECT_EQ(simple_title('q'), U'Q');  // no own title mapping: upper
  EXPECT_EQ(simple_lower(0x10400), 0x10428u);
  // Going down needs a negative delta: 0x1E922 - 0x22 = 0x1E900.
  EXPECT_EQ(simple_upper(0x1E922), 0x1E900u);
  EXPECT_EQ(simple_fold('K'), U'k');
  EXPECT_EQ(simple_fold(0x212A), U'k');  // Kelvin sign
  // Sharp s folds to two letters, which only full_fold can return.
  EXPECT_EQ(simple_fold(0xDF), 0xDFu);
  EXPECT_EQ(simple_lower(0x110000), 0x110000u);
}

TEST(UnicodeTables, full_case_mappings) {
  EXPECT_EQ(seq(full_upper(0xDF)), U"SS");
  EXPECT_EQ(seq(full_title(0xDF)), U"Ss");
  // With no multi-character entry, the result is the simple mapping with size 1.
  EXPECT_EQ(seq(full_lower(0xDF)), U"\u00DF");
  EXPECT_EQ(seq(full_lower(0x130)), U"i\u0307");
  // Three code points fill CaseMapping's array completely.
  EXPECT_EQ(seq(full_upper(0xFB03)), U"FFI");
  EXPECT_EQ(seq(full_upper(0x390)), U"\u0399\u0308\u0301");
  EXPECT_EQ(seq(full_upper('a')), U"A");
  EXPECT_EQ(seq(full_lower(0x3A3)), U"\u03C3");  // the final form is the caller's (context)
  EXPECT_EQ(seq(full_fold(0xDF)), U"ss");
  EXPECT_EQ(seq(full_fold('A')), U"a");
  // Capital sharp s folds to the same text as U+00DF, so the two match without regard to case.
  EXPECT_EQ(seq(full_fold(0x1E9E)), U"ss");
}

TEST(Utf8Chars, decode_agrees_with_validation_and_round_trips) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // append_utf8 would write a surrogate as three bytes, which the validator refuses.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    append_utf8(s, cp);
    ASSERT_TRUE(is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
    size_t pos = 0;
    ASSERT_EQ(decode_utf8_char(s, pos), cp);
    ASSERT_EQ(pos, s.size());
  }
  // In order: a lone continuation byte, an overlong '/', a cut two-byte form, an overlong
  // three-byte form, surrogate U+D800, an overlong four-byte form, 0x110000, an impossible lead
  // byte, a cut three-byte form, and a wrong second byte.
  const std::vector<std::string> bad = {"\x80",
                                        "\xC0\xAF",
                                        "\xC2",
                                        "\xE0\x80\x80",
                                        "\xED\xA0\x80",
                                        "\xF0\x8F\xBF\xBF",
                                        "\xF4\x90\x80\x80",
                                        "\xF5\x80",
                                        "\xE2\x82",
                                        "\xE2\x28\xA1"};
  for (const auto& s : bad) {
    size_t pos = 0;
    EXPECT_EQ(decode_utf8_char(s, pos), std::nullopt);
    // One byte is skipped even when more follow, so after E2 28 A1 the next call starts at 28, a
    // valid '('.
    EXPECT_EQ(pos, 1u);
  }
}

}  // namespace
}  // namespace morvel::unicode
