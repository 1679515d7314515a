// Unicode character properties and case mappings, looked up in compact tables generated from the
// Unicode Character Database by scripts/gen_unicode_tables.py (common/unicode_tables_data.inc).
// Each lookup is a binary search over sorted ranges or runs; all functions are pure and
// thread-safe. Code points above U+10FFFF are treated as unassigned and map to themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morvel::unicode {

// The Unicode version the tables were generated from, e.g. "15.0.0".
std::string_view unicode_version();

// General categories, in the order of the generator's CATEGORIES list (the tables store the index).
// clang-format off
enum class GeneralCategory : uint8_t {
  Lu, Ll, Lt, Lm, Lo,          // letters
  Mn, Mc, Me,                  // marks
  Nd, Nl, No,                  // numbers
  Pc, Pd, Ps, Pe, Pi, Pf, Po,  // punctuation
  Sm, Sc, Sk, So,              // symbols
  Zs, Zl, Zp,                  // separators
  Cc, Cf, Cs, Co, Cn,          // control, format, surrogate, private use, unassigned
};
// clang-format on

// Unassigned code points (and those above U+10FFFF) are Cn.
GeneralCategory general_category(char32_t cp);

// Binary properties.
bool is_alphabetic(char32_t cp);       // DerivedCoreProperties Alphabetic
bool is_grapheme_extend(char32_t cp);  // DerivedCoreProperties Grapheme_Extend
bool is_cased(char32_t cp);            // DerivedCoreProperties Cased
bool is_case_ignorable(char32_t cp);   // DerivedCoreProperties Case_Ignorable
bool is_white_space(char32_t cp);      // PropList White_Space

// Simple (one-to-one) mappings of UnicodeData.txt; a code point without one maps to itself.
// The title case of a code point without its own title mapping is its upper case.
char32_t simple_lower(char32_t cp);
char32_t simple_upper(char32_t cp);
char32_t simple_title(char32_t cp);
// Simple case folding (CaseFolding.txt statuses C and S).
char32_t simple_fold(char32_t cp);

// A full mapping: one to three code points.
struct CaseMapping {
  char32_t cps[3] = {0, 0, 0};
  uint8_t size = 0;

  const char32_t* begin() const { return cps; }
  const char32_t* end() const { return cps + size; }
};

// Full mappings: SpecialCasing.txt's unconditional entries (e.g. U+00DF upper "SS", U+0130 lower
// "i̇"), otherwise the simple mapping. Context- and language-dependent entries (final sigma,
// Lithuanian, Turkish) are left to the caller; is_cased / is_case_ignorable give final sigma's
// context.
CaseMapping full_lower(char32_t cp);
CaseMapping full_upper(char32_t cp);
CaseMapping full_title(char32_t cp);
// Full case folding (statuses C and F).
CaseMapping full_fold(char32_t cp);

}  // namespace morvel::unicode
