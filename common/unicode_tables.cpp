/*
 * Answers property and case queries by binary search in sorted static tables. Properties use
 * inclusive ranges, simple mappings use evenly spaced runs, and full mappings try a
 * multi-character table before falling back to the runs. Range and run searches examine only the
 * last entry starting at or before the code point, so that entry must be the one covering it.
 */
#include "common/unicode_tables.h"

#include <algorithm>
#include <iterator>

namespace morvel::unicode {
namespace {

struct CodePointRange {
  uint32_t first;
  uint32_t last;  // inclusive
};

// Code points first, first + stride, …, (count entries) map to themselves plus delta.
struct CaseRun {
  uint32_t first;
  uint16_t count;
  uint8_t stride;
  // Signed, because a mapping may go down as well as up.
  int32_t delta;
};

struct MultiMapping {
  uint32_t cp;
  uint8_t size;
  uint32_t to[3];
};

#include "common/unicode_tables_data.inc"

template <size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t cp) {
  const auto* it =
      std::upper_bound(std::begin(ranges), std::end(ranges), uint32_t{cp},
                       [](uint32_t c, const CodePointRange& r) { return c < r.first; });
  return it != std::begin(ranges) && cp <= std::prev(it)->last;
}

template <size_t N>
char32_t map_runs(const CaseRun (&runs)[N], char32_t cp) {
  const auto* it = std::upper_bound(std::begin(runs), std::end(runs), uint32_t{cp},
                                    [](uint32_t c, const CaseRun& r) { return c < r.first; });
  if (it == std::begin(runs)) return cp;
  const CaseRun& r = *std::prev(it);
  const uint32_t offset = cp - r.first;
  // With first 0x100, stride 2 and count 3, 0x104 maps (offset 4, index 2), 0x105 falls between
  // entries, and 0x106 has index 3, past the end.
  if (offset % r.stride != 0 || offset / r.stride >= r.count) return cp;
  return static_cast<char32_t>(static_cast<int64_t>(cp) + r.delta);
}

template <size_t N>
const MultiMapping* find_multi(const MultiMapping (&table)[N], char32_t cp) {
  const auto* it = std::lower_bound(std::begin(table), std::end(table), uint32_t{cp},
                                    [](const MultiMapping& m, uint32_t c) { return m.cp < c; });
  return it != std::end(table) && it->cp == cp ? it : nullptr;
}

// A special entry replaces the run mapping entirely; the runs are consulted only when there is
// none.
template <size_t N, size_t M>
CaseMapping full_mapping(const MultiMapping (&special)[N], const CaseRun (&runs)[M], char32_t cp) {
  CaseMapping out;
  if (const MultiMapping* m = find_multi(special, cp)) {
    out.size = m->size;
    for (uint8_t i = 0; i < m->size; ++i) out.cps[i] = m->to[i];
    return out;
  }
  out.cps[0] = map_runs(runs, cp);
  out.size = 1;
  return out;
}

}  // namespace

std::string_view unicode_version() { return kUnicodeVersion; }

GeneralCategory general_category(char32_t cp) {
  // Must precede the shift: the last run would otherwise claim these values, and very large ones
  // would lose their high bits.
  if (cp > 0x10FFFF) return GeneralCategory::Cn;
  // Entries hold the run's first code point above a five-bit category. Filling the low bits with
  // ones makes the key at least as large as any entry for `cp`, so upper_bound passes a run
  // starting exactly there; 0x41 gives 0x83F. The step back has no check, so the table must have a
  // run starting at 0.
  const uint32_t key = (uint32_t{cp} << 5) | 0x1F;
  const auto* it = std::upper_bound(std::begin(kCategoryRuns), std::end(kCategoryRuns), key);
  return static_cast<GeneralCategory>(*std::prev(it) & 0x1F);
}

bool is_alphabetic(char32_t cp) { return in_ranges(kAlphabetic, cp); }
bool is_grapheme_extend(char32_t cp) { return in_ranges(kGraphemeExtend, cp); }
bool is_cased(char32_t cp) { return in_ranges(kCased, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(kCaseIgnorable, cp); }
bool is_white_space(char32_t cp) { return in_ranges(kWhiteSpace, cp); }

char32_t simple_lower(char32_t cp) { return map_runs(kLowerRuns, cp); }
char32_t simple_upper(char32_t cp) { return map_runs(kUpperRuns, cp); }
// Only the title table is searched, so it must also carry the upper-case mappings used as the
// fallback.
char32_t simple_title(char32_t cp) { return map_runs(kTitleRuns, cp); }
char32_t simple_fold(char32_t cp) { return map_runs(kFoldRuns, cp); }

CaseMapping full_lower(char32_t cp) { return full_mapping(kSpecialLower, kLowerRuns, cp); }
CaseMapping full_upper(char32_t cp) { return full_mapping(kSpecialUpper, kUpperRuns, cp); }
CaseMapping full_title(char32_t cp) { return full_mapping(kSpecialTitle, kTitleRuns, cp); }
CaseMapping full_fold(char32_t cp) { return full_mapping(kSpecialFold, kFoldRuns, cp); }

}  // namespace morvel::unicode
