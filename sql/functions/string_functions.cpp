/*
 * Evaluates the SQL text functions on already computed arguments. A call arrives by name through
 * evaluate_string_function, which uses a lookup table, or through the entries that the two
 * register functions hand to the registry. Both routes run before_call first, except for concat
 * and concat_ws, which treat NULL in their own way. The str_ functions then check arguments with
 * text_argument and integer_argument, and MORVEL_TRY returns their errors to the caller. Text is
 * UTF-8, so functions that count characters turn counts into byte offsets before cutting. A new
 * function belongs in both the table and a register function.
 */
#include "sql/functions/string_functions.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/utf8.h"
#include "sql/functions/function_families.h"
#include "sql/functions/regex_functions.h"
#include "sql/functions/text_case.h"
#include "sql/functions/utf8_chars.h"

namespace morvel::sql {
namespace string_functions {

using StringFn = FunctionResult (*)(FunctionArgs);

ExecutorError result_too_large(std::string_view name) {
  return invalid_argument_error(name, fmt::format("result exceeds {} bytes", kStringResultLimit));
}

// Decodes the text into one element per character, so that callers can compare or index characters
// directly. The byte count is an upper bound for the reservation, since a character takes at least
// one byte.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += utf8_decode_at(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

// Text is measured in characters and a blob in bytes, so 'é' gives 1 as text while its two UTF-8
// bytes as a blob give 2. Other kinds give 0 instead of an error.
FunctionResult str_length(FunctionArgs a) {
  if (const auto* t = a[0].get_if<SqlValueKind::Text>()) {
    return SqlValue::integer(static_cast<int32_t>(utf8_char_count(*t)));
  }
  if (const auto* b = a[0].get_if<SqlValueKind::Blob>()) {
    return SqlValue::integer(static_cast<int32_t>(b->size()));
  }
  return SqlValue::integer(0);
}

// Shared by octet_length and bit_length. A value that is neither text nor blob counts as 0 bytes,
// so those functions return 0 for it.
size_t byte_size(const SqlValue& v) {
  if (const auto* t = v.get_if<SqlValueKind::Text>()) return t->size();
  if (const auto* b = v.get_if<SqlValueKind::Blob>()) return b->size();
  return 0;
}

FunctionResult str_char_length(FunctionArgs a) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  return SqlValue::integer(static_cast<int32_t>(utf8_char_count(t)));
}

FunctionResult str_octet_length(FunctionArgs a) {
  return SqlValue::integer(static_cast<int32_t>(byte_size(a[0])));
}

FunctionResult str_bit_length(FunctionArgs a) {
  const size_t n = byte_size(a[0]);
  // 268435456 bytes times 8 is 2147483648, one more than a 32-bit integer holds. The largest size
  // let through, 268435455, gives 2147483640.
  if (n >= 268435456) return unexpected(integer_overflow());
  return SqlValue::integer(static_cast<int32_t>(n * 8));
}

// Returns the whole first code point, not just a 7-bit code: 'A' gives 65 and 'é' gives 233. Empty
// text gives 0, because there is nothing to decode.
FunctionResult str_ascii(FunctionArgs a) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  if (t.empty()) return SqlValue::integer(0);
  char32_t cp;
  utf8_decode_at(t, 0, cp);
  return SqlValue::integer(static_cast<int32_t>(cp));
}

FunctionResult str_chr(FunctionArgs a) {
  auto n = MORVEL_TRY(integer_argument(a.empty() ? nullptr : &a[0]));
  // The bounds are those of Unicode: 1114112 is 0x110000, one past the last code point, and 55296
  // to 57343 are the surrogates, which UTF-8 cannot encode. Zero is refused too. The test runs on
  // the 64-bit value, before the cast to char32_t could cut off high bits.
  if (n < 1 || n >= 1114112 || (n >= 55296 && n <= 57343)) {
    return unexpected(
        invalid_argument_error("chr", "value is not a valid non-zero Unicode scalar"));
  }
  std::string out;
  append_utf8(out, static_cast<char32_t>(n));
  return SqlValue::text(std::move(out));
}

// Compares bytes, which is exact and case-sensitive. An empty prefix matches any text.
FunctionResult str_starts_with(FunctionArgs a) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  auto p = MORVEL_TRY(text_argument(a, 1));
  return SqlValue::boolean(t.starts_with(p));
}

FunctionResult str_ends_with(FunctionArgs a) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  auto p = MORVEL_TRY(text_argument(a, 1));
  return SqlValue::boolean(t.ends_with(p));
}

FunctionResult str_upper(FunctionArgs a) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  std::string out;
  append_upper(t, out);
  return SqlValue::text(std::move(out));
}

FunctionResult str_lower(FunctionArgs a) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  std::string out;
  append_lower(t, out);
  return SqlValue::text(std::move(out));
}

FunctionResult str_initcap(FunctionArgs a) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  return SqlValue::text(initcap_text(t));
}

// Reads characters from the front and places them from the back. The bytes inside a character keep
// their order, so the result is still UTF-8: 'abé' becomes 'éba'. The output has the same size as
// the input, so end reaches 0 when the loop finishes.
FunctionResult str_reverse(FunctionArgs a) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  std::string out(t.size(), '\0');
  size_t end = t.size();
  for (size_t i = 0; i < t.size();) {
    const size_t len = utf8_char_len_at(t, i);
    end -= len;
    std::copy_n(t.data() + i, len, out.data() + end);
    i += len;
  }
  return SqlValue::text(std::move(out));
}

// Positions start at 1, and a start below 1 is read as 1 without shortening the length:
// substr('hello', -1, 2) gives 'he'. With two arguments the rest of the text is returned.
FunctionResult str_substr(FunctionArgs a) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  auto start = MORVEL_TRY(integer_argument(a.size() > 1 ? &a[1] : nullptr));
  const size_t from = utf8_offset_of_char(t, start < 1 ? 0 : static_cast<uint64_t>(start - 1));
  if (a.size() < 3) return SqlValue::text(std::string(t.substr(from)));
  auto length = MORVEL_TRY(integer_argument(&a[2]));
  if (length <= 0) return SqlValue::text("");
  // The length is counted from the start position, so the second offset is measured inside rest
  // and not in t.
  const std::string_view rest = t.substr(from);
  return SqlValue::text(
      std::string(rest.substr(0, utf8_offset_of_char(rest, static_cast<uint64_t>(length)))));
}

FunctionResult str_left(FunctionArgs a) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  auto n = MORVEL_TRY(integer_argument(a.size() > 1 ? &a[1] : nullptr));
  if (n <= 0) return SqlValue::text("");
  return SqlValue::text(std::string(t.substr(0, utf8_offset_of_char(t, static_cast<uint64_t>(n)))));
}

FunctionResult str_right(FunctionArgs a) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  auto n = MORVEL_TRY(integer_argument(a.size() > 1 ? &a[1] : nullptr));
  if (n <= 0) return SqlValue::text("");
  const size_t count = utf8_char_count(t);
  // Asking for the full length or more returns the text unchanged. This also keeps count - n below
  // from wrapping around, as both are handled as unsigned there. For 'hello' and 2, the count is
  // 5, three characters are skipped and 'lo' is left.
  if (static_cast<uint64_t>(n) >= count) return SqlValue::text(std::string(t));
  return SqlValue::text(std::string(t.substr(utf8_offset_of_char(t, count - n))));
}

enum class TrimSide { Both, Start, End };

// Removes characters found in a set from one or both ends and stops at the first character outside
// it. With two arguments the set comes first and the text second. The set is a list of single
// characters, not a substring: trimming 'xyxabcx' with 'xy' on both sides leaves 'abc'. An empty
// set removes nothing.
FunctionResult trim_text(FunctionArgs a, TrimSide side) {
  std::string_view set = " \t\n\r";
  std::string_view t;
  if (a.size() >= 2) {
    set = MORVEL_TRY(text_argument(a, 0));
    t = MORVEL_TRY(text_argument(a, 1));
  } else {
    t = MORVEL_TRY(text_argument(a, 0));
  }
  const std::vector<char32_t> chars = code_points(set);
  const auto in_set = [&](char32_t cp) {
    return std::find(chars.begin(), chars.end(), cp) != chars.end();
  };
  size_t begin = 0;
  // The text left is the byte range from begin up to end. Both loops test one against the other,
  // so text made only of set characters ends as an empty range.
  size_t end = t.size();
  if (side != TrimSide::End) {
    while (begin < end) {
      char32_t cp;
      const size_t len = utf8_decode_at(t, begin, cp);
      if (!in_set(cp)) break;
      begin += len;
    }
  }
  if (side != TrimSide::Start) {
    while (end > begin) {
      // Going backwards, the last character's first byte has to be found before decoding.
      // Continuation bytes have the form 10xxxxxx, so s moves left over them, but never past
      // begin.
      size_t s = end - 1;
      while (s > begin && (static_cast<uint8_t>(t[s]) & 0xc0) == 0x80) --s;
      char32_t cp;
      utf8_decode_at(t, s, cp);
      if (!in_set(cp)) break;
      end = s;
    }
  }
  return SqlValue::text(std::string(t.substr(begin, end - begin)));
}

FunctionResult str_trim(FunctionArgs a) { return trim_text(a, TrimSide::Both); }
FunctionResult str_ltrim(FunctionArgs a) { return trim_text(a, TrimSide::Start); }
FunctionResult str_rtrim(FunctionArgs a) { return trim_text(a, TrimSide::End); }

// Brings the text to exactly n characters, cutting it on the right when it is longer, whichever
// side is padded: lpad('abcdef', 3) gives 'abc'. The name is used only in the error.
FunctionResult pad_text(FunctionArgs a, std::string_view name, bool left) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  auto n = MORVEL_TRY(integer_argument(a.size() > 1 ? &a[1] : nullptr));
  std::string_view fill = " ";
  if (a.size() > 2) {
    fill = MORVEL_TRY(text_argument(a, 2));
    // An empty fill would make fill_chars zero and the division below undefined, so it is replaced
    // by a blank.
    if (fill.empty()) fill = " ";
  }
  if (n <= 0) return SqlValue::text("");
  const size_t want = static_cast<uint64_t>(n);
  // The offset limits the count to the first n characters. If there are that many, the text is
  // long enough and only the cut is needed; otherwise have is the length of the whole text.
  const size_t cut = utf8_offset_of_char(t, want);
  const size_t have = utf8_char_count(t.substr(0, cut));
  if (have == want) return SqlValue::text(std::string(t.substr(0, cut)));
  // Every character takes a byte at least, so the character count bounds the size first.
  const size_t missing = want - have;
  if (missing > kStringResultLimit) return unexpected(result_too_large(name));
  const size_t fill_chars = utf8_char_count(fill);
  // The padding is a number of whole fills and then the first characters of one more. For
  // lpad('abc', 8, 'xy') five characters are missing: two whole fills make four, the tail adds
  // 'x', and the result is 'xyxyxabc'.
  const size_t whole = missing / fill_chars;
  const size_t tail = utf8_offset_of_char(fill, missing % fill_chars);
  const size_t size = whole * fill.size() + tail + t.size();
  // This second test counts bytes, since a fill of multi-byte characters can pass the limit even
  // when the number of missing characters does not.
  if (size > kStringResultLimit) return unexpected(result_too_large(name));
  std::string out;
  out.reserve(size);
  if (!left) out += t;
  for (size_t i = 0; i < whole; ++i) out += fill;
  out += fill.substr(0, tail);
  if (left) out += t;
  return SqlValue::text(std::move(out));
}

FunctionResult str_lpad(FunctionArgs a) { return pad_text(a, "lpad", true); }
FunctionResult str_rpad(FunctionArgs a) { return pad_text(a, "rpad", false); }

FunctionResult str_repeat(FunctionArgs a) {
  auto n = MORVEL_TRY(integer_argument(a.size() > 1 ? &a[1] : nullptr));
  // The count is looked at before the text, so a count below 1 gives empty text whatever the kind
  // of the first argument.
  if (n < 1) return SqlValue::text("");
  auto t = MORVEL_TRY(text_argument(a, 0));
  if (t.empty()) return SqlValue::text("");
  // Dividing the limit avoids a product that could overflow, and the empty-text return above keeps
  // the divisor from being zero. A text of 3 bytes can be repeated at most 5592405 times.
  if (static_cast<uint64_t>(n) > kStringResultLimit / t.size()) {
    return unexpected(result_too_large("repeat"));
  }
  std::string out;
  out.reserve(t.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out += t;
  return SqlValue::text(std::move(out));
}

FunctionResult str_replace(FunctionArgs a) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  auto from = MORVEL_TRY(text_argument(a, 1));
  auto to = MORVEL_TRY(text_argument(a, 2));
  std::string out;
  // An empty search text matches before each character and at the end, so replace('ab', '', '-')
  // gives '-a-b-'. That is one insertion more than there are characters, hence chars + 1. The
  // general loop below could not do this, as its position would never move on.
  if (from.empty()) {
    const size_t chars = utf8_char_count(t);
    if (to.size() != 0 && (chars + 1) > (kStringResultLimit - t.size()) / to.size()) {
      return unexpected(result_too_large("replace"));
    }
    out.reserve(t.size() + (chars + 1) * to.size());
    out += to;
    for (size_t i = 0; i < t.size();) {
      const size_t len = utf8_char_len_at(t, i);
      out.append(t.data() + i, len);
      out += to;
      i += len;
    }
    return SqlValue::text(std::move(out));
  }
  // Only a replacement longer than the search text can make the result grow, so the matches are
  // counted beforehand just in that case. Replacing 'X' by 'YYY' in 'aXbX' has two hits of two
  // extra bytes, 4 + 4 = 8 in total.
  if (to.size() > from.size()) {
    size_t hits = 0;
    for (size_t p = t.find(from); p != std::string_view::npos; p = t.find(from, p + from.size())) {
      ++hits;
    }
    // The min holds the subtraction at zero when the input alone is past the limit; then a single
    // hit is refused.
    if (hits >
        (kStringResultLimit - std::min(t.size(), kStringResultLimit)) / (to.size() - from.size())) {
      return unexpected(result_too_large("replace"));
    }
  }
  // Copies the text between matches and puts the replacement in place of each match. The search
  // goes on after the match in the input, so inserted text is not searched again and matches do
  // not overlap.
  size_t pos = 0;
  for (size_t p = t.find(from); p != std::string_view::npos; p = t.find(from, pos)) {
    out.append(t.data() + pos, p - pos);
    out += to;
    pos = p + from.size();
  }
  out.append(t.data() + pos, t.size() - pos);
  return SqlValue::text(std::move(out));
}

// Maps characters by position: the one at place p of the second argument becomes the one at place
// p of the third. Where the third is shorter, the character is dropped, so translate('cab', 'abc',
// 'xy') gives 'xy'. If a character is listed twice, the first place counts.
FunctionResult str_translate(FunctionArgs a) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  auto from = MORVEL_TRY(text_argument(a, 1));
  auto to = MORVEL_TRY(text_argument(a, 2));
  const std::vector<char32_t> f = code_points(from);
  const std::vector<char32_t> r = code_points(to);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    char32_t cp;
    const size_t len = utf8_decode_at(t, i, cp);
    const auto it = std::find(f.begin(), f.end(), cp);
    if (it == f.end()) {
      out.append(t.data() + i, len);
    } else if (const size_t p = static_cast<size_t>(it - f.begin()); p < r.size()) {
      append_utf8(out, r[p]);
    }
    i += len;
  }
  return SqlValue::text(std::move(out));
}

FunctionResult str_strpos(FunctionArgs a) {
  auto t = MORVEL_TRY(text_argument(a, 0));
  auto s = MORVEL_TRY(text_argument(a, 1));
  const size_t p = t.find(s);
  if (p == std::string_view::npos) return SqlValue::integer(0);
  // The find result is a byte offset, so the characters before the match are counted and 1 is
  // added. In 'héllo' the first 'l' is at byte 3 with two characters before it, which gives 3. An
  // empty search text is found at byte 0 and gives 1, which keeps 0 free for no match.
  return SqlValue::integer(static_cast<int32_t>(utf8_char_count(t.substr(0, p)) + 1));
}

FunctionResult str_split_part(FunctionArgs a) {
  auto delim = MORVEL_TRY(text_argument(a, 1));
  auto n = MORVEL_TRY(integer_argument(a.size() > 2 ? &a[2] : nullptr));
  // Pieces are numbered from 1, and a lower number gives NULL rather than an error. A number past
  // the last piece gives empty text.
  if (n < 1) return SqlValue::null();
  auto t = MORVEL_TRY(text_argument(a, 0));
  if (delim.empty()) {
    // An empty piece, one piece per character, an empty piece.
    if (n == 1) return SqlValue::text("");
    // Piece 1 is the empty one in front, so piece 2 is the first character, at offset n - 2 = 0.
    // Past the last character, the trailing empty piece and missing pieces look the same.
    const size_t from = utf8_offset_of_char(t, static_cast<uint64_t>(n - 2));
    if (from >= t.size()) return SqlValue::text("");
    return SqlValue::text(std::string(t.substr(from, utf8_char_len_at(t, from))));
  }
  size_t start = 0;
  // The loop stops at the wanted piece or when the delimiters run out, so a huge number costs no
  // more than one pass over the text. For 'a,b,c' and piece 2, start moves to 2, the next comma is
  // at 3, and 'b' is returned.
  for (int64_t piece = 1;; ++piece) {
    const size_t p = t.find(delim, start);
    if (piece == n) {
      return SqlValue::text(
          std::string(t.substr(start, p == std::string_view::npos ? t.size() - start : p - start)));
    }
    if (p == std::string_view::npos) return SqlValue::text("");
    start = p + delim.size();
  }
}

FunctionResult str_levenshtein(FunctionArgs a) {
  auto x = MORVEL_TRY(text_argument(a, 0));
  auto y = MORVEL_TRY(text_argument(a, 1));
  auto d = MORVEL_TRY(levenshtein_distance(x, y));
  // The distance is at most the length of the longer input, which levenshtein_distance limits to a
  // million bytes, so it fits in 32 bits.
  return SqlValue::integer(static_cast<int32_t>(d));
}

// Joins the text arguments and skips NULL and other kinds without an error, so with no text at all
// the result is empty text and not NULL. The size is summed first to refuse a large result before
// building it.
FunctionResult str_concat(FunctionArgs a) {
  size_t size = 0;
  for (const SqlValue& v : a) {
    if (const auto* t = v.get_if<SqlValueKind::Text>()) size += t->size();
  }
  if (size > kStringResultLimit) return unexpected(result_too_large("concat"));
  std::string out;
  out.reserve(size);
  for (const SqlValue& v : a) {
    if (const auto* t = v.get_if<SqlValueKind::Text>()) out += *t;
  }
  return SqlValue::text(std::move(out));
}

// The first argument is the separator, and a NULL there acts as an empty one. Later arguments that
// are not text are skipped together with their separator, while empty text still counts as an
// item: concat_ws(',', 'a', NULL, '') gives 'a,'.
FunctionResult str_concat_ws(FunctionArgs a) {
  if (a.empty()) return SqlValue::text("");
  std::string_view sep;
  if (!a[0].is_null()) {
    const auto* s = a[0].get_if<SqlValueKind::Text>();
    if (s == nullptr) return unexpected(argument_type_mismatch("Text", &a[0]));
    sep = *s;
  }
  size_t size = 0;
  bool first = true;
  // This loop must skip and separate in the same way as the one that builds the text, or the size
  // checked would not be the size written.
  for (size_t i = 1; i < a.size(); ++i) {
    const auto* t = a[i].get_if<SqlValueKind::Text>();
    if (t == nullptr) continue;
    size += t->size() + (first ? 0 : sep.size());
    first = false;
  }
  if (size > kStringResultLimit) return unexpected(result_too_large("concat_ws"));
  std::string out;
  out.reserve(size);
  first = true;
  for (size_t i = 1; i < a.size(); ++i) {
    const auto* t = a[i].get_if<SqlValueKind::Text>();
    if (t == nullptr) continue;
    if (!first) out += sep;
    out += *t;
    first = false;
  }
  return SqlValue::text(std::move(out));
}

FunctionResult str_regexp_like(FunctionArgs a) { return evaluate_regex_function("regexp_like", a); }
FunctionResult str_regexp_match(FunctionArgs a) {
  return evaluate_regex_function("regexp_match", a);
}
FunctionResult str_regexp_matches(FunctionArgs a) {
  return evaluate_regex_function("regexp_matches", a);
}
FunctionResult str_regexp_replace(FunctionArgs a) {
  return evaluate_regex_function("regexp_replace", a);
}

// Used when a function is called by name. It is built once, on the first call, and its string_view
// keys point at literals, which live as long as the program. concat and concat_ws are left out
// because evaluate_string_function handles them before the NULL rule.
const std::unordered_map<std::string_view, StringFn>& string_function_table() {
  static const std::unordered_map<std::string_view, StringFn> table = {
      {"length", str_length},
      {"char_length", str_char_length},
      {"octet_length", str_octet_length},
      {"bit_length", str_bit_length},
      {"ascii", str_ascii},
      {"chr", str_chr},
      {"starts_with", str_starts_with},
      {"ends_with", str_ends_with},
      {"upper", str_upper},
      {"lower", str_lower},
      {"initcap", str_initcap},
      {"reverse", str_reverse},
      {"substr", str_substr},
      {"left", str_left},
      {"right", str_right},
      {"trim", str_trim},
      {"ltrim", str_ltrim},
      {"rtrim", str_rtrim},
      {"lpad", str_lpad},
      {"rpad", str_rpad},
      {"repeat", str_repeat},
      {"replace", str_replace},
      {"translate", str_translate},
      {"strpos", str_strpos},
      {"instr", str_strpos},
      {"split_part", str_split_part},
      {"levenshtein", str_levenshtein},
      {"regexp_like", str_regexp_like},
      {"regexp_match", str_regexp_match},
      {"regexp_matches", str_regexp_matches},
      {"regexp_replace", str_regexp_replace},
  };
  return table;
}

// The NULL rule and the missing-argument check every name but concat and concat_ws shares;
// nullopt when the function itself is to run.
std::optional<FunctionResult> before_call(std::string_view name, FunctionArgs args) {
  // NULL is looked for before kinds and counts are checked, so one NULL argument gives NULL even
  // if another has the wrong type.
  for (const SqlValue& v : args) {
    if (v.is_null()) return SqlValue::null();
  }
  // The functions read argument 0 unchecked where the catalogue guarantees one.
  if (args.empty() && name != "substr") {
    // The expected type named here is that of the argument the function checks first: chr and
    // repeat begin with their integer.
    return unexpected(
        argument_type_mismatch(name == "chr" || name == "repeat" ? "Integer" : "Text", nullptr));
  }
  return std::nullopt;
}

// Wraps a str_ function in the signature the registry takes and runs the shared checks before it.
// Name and function are template arguments, so every pair becomes its own plain function and no
// table lookup is needed per call.
template <const char* Name, StringFn F>
ScalarResult string_entry(std::span<SqlValue> args, const RowContext&) {
  if (auto early = before_call(Name, args)) return std::move(*early);
  return F(args);
}

// These two entries go around before_call, which would turn any NULL argument into a NULL result.
ScalarResult concat_entry(std::span<SqlValue> args, const RowContext&) { return str_concat(args); }
ScalarResult concat_ws_entry(std::span<SqlValue> args, const RowContext&) {
  return str_concat_ws(args);
}

// A string literal cannot be a template argument for const char*, but an array with static storage
// can, so each name gets a constant such as k_length that string_entry can use.
#define MORVEL_STRING_NAME(n) constexpr char k_##n[] = #n;
MORVEL_STRING_NAME(length)
MORVEL_STRING_NAME(char_length)
MORVEL_STRING_NAME(octet_length)
MORVEL_STRING_NAME(bit_length)
MORVEL_STRING_NAME(ascii)
MORVEL_STRING_NAME(chr)
MORVEL_STRING_NAME(starts_with)
MORVEL_STRING_NAME(ends_with)
MORVEL_STRING_NAME(upper)
MORVEL_STRING_NAME(lower)
MORVEL_STRING_NAME(initcap)
MORVEL_STRING_NAME(reverse)
MORVEL_STRING_NAME(substr)
MORVEL_STRING_NAME(left)
MORVEL_STRING_NAME(right)
MORVEL_STRING_NAME(trim)
MORVEL_STRING_NAME(ltrim)
MORVEL_STRING_NAME(rtrim)
MORVEL_STRING_NAME(lpad)
MORVEL_STRING_NAME(rpad)
MORVEL_STRING_NAME(repeat)
MORVEL_STRING_NAME(replace)
MORVEL_STRING_NAME(translate)
MORVEL_STRING_NAME(strpos)
MORVEL_STRING_NAME(instr)
MORVEL_STRING_NAME(split_part)
MORVEL_STRING_NAME(levenshtein)
MORVEL_STRING_NAME(regexp_like)
MORVEL_STRING_NAME(regexp_match)
MORVEL_STRING_NAME(regexp_matches)
MORVEL_STRING_NAME(regexp_replace)
#undef MORVEL_STRING_NAME

}  // namespace string_functions

void register_string_functions(FunctionRegistryBuilder& r) {
  using namespace string_functions;
// Makes the SQL name and the k_ constant from the same word, so the name registered and the name
// before_call sees cannot differ.
#define MORVEL_BIND(n, fn) r.eager(#n, string_entry<k_##n, fn>);
  MORVEL_BIND(length, str_length)
  MORVEL_BIND(char_length, str_char_length)
  MORVEL_BIND(octet_length, str_octet_length)
  MORVEL_BIND(bit_length, str_bit_length)
  MORVEL_BIND(ascii, str_ascii)
  MORVEL_BIND(chr, str_chr)
  MORVEL_BIND(starts_with, str_starts_with)
  MORVEL_BIND(ends_with, str_ends_with)
  MORVEL_BIND(upper, str_upper)
  MORVEL_BIND(lower, str_lower)
  MORVEL_BIND(initcap, str_initcap)
  MORVEL_BIND(reverse, str_reverse)
  MORVEL_BIND(substr, str_substr)
  MORVEL_BIND(left, str_left)
  MORVEL_BIND(right, str_right)
  MORVEL_BIND(trim, str_trim)
  MORVEL_BIND(ltrim, str_ltrim)
  MORVEL_BIND(rtrim, str_rtrim)
  MORVEL_BIND(lpad, str_lpad)
  MORVEL_BIND(rpad, str_rpad)
  MORVEL_BIND(repeat, str_repeat)
  MORVEL_BIND(replace, str_replace)
  MORVEL_BIND(translate, str_translate)
  MORVEL_BIND(strpos, str_strpos)
  MORVEL_BIND(instr, str_strpos)
  MORVEL_BIND(split_part, str_split_part)
  MORVEL_BIND(levenshtein, str_levenshtein)
#undef MORVEL_BIND
  r.eager("concat", concat_entry);
  r.eager("concat_ws", concat_ws_entry);
}

// The regular-expression functions are registered separately from the rest, so a registry holds
// them only if this is called too. They get the same NULL and missing-argument checks.
void register_regex_functions(FunctionRegistryBuilder& r) {
  using namespace string_functions;
  r.eager("regexp_like", string_entry<k_regexp_like, str_regexp_like>);
  r.eager("regexp_match", string_entry<k_regexp_match, str_regexp_match>);
  r.eager("regexp_matches", string_entry<k_regexp_matches, str_regexp_matches>);
  r.eager("regexp_replace", string_entry<k_regexp_replace, str_regexp_replace>);
}

// A null pointer stands for an argument that was not passed and is reported as "missing";
// otherwise the value's own type name is used.
ExecutorError argument_type_mismatch(std::string_view expected, const SqlValue* value) {
  using namespace string_functions;
  return type_mismatch(std::string(expected),
                       std::string(value == nullptr ? "missing" : value->type_name()));
}

// The view returned points into the argument's own storage, so it may be used only while the
// arguments live and stay unchanged.
Result<std::string_view, ExecutorError> text_argument(FunctionArgs args, size_t index) {
  using namespace string_functions;
  if (index < args.size()) {
    if (const auto* t = args[index].get_if<SqlValueKind::Text>()) return std::string_view(*t);
    return unexpected(argument_type_mismatch("Text", &args[index]));
  }
  return unexpected(argument_type_mismatch("Text", nullptr));
}

// Takes a pointer so that callers can pass nullptr for an argument beyond the end, which gives the
// same kind of error as a wrong type.
Result<int64_t, ExecutorError> integer_argument(const SqlValue* value) {
  using namespace string_functions;
  if (value != nullptr) {
    if (const auto* i = value->get_if<SqlValueKind::Integer>()) return int64_t{*i};
    if (const auto* b = value->get_if<SqlValueKind::BigInt>()) return *b;
  }
  return unexpected(argument_type_mismatch("Integer", value));
}

// Counts the fewest single-character insertions, deletions and substitutions between two texts. It
// keeps one row of the usual table, so memory grows with the shorter input and time with the
// product of the lengths.
Result<int64_t, ExecutorError> levenshtein_distance(std::string_view a, std::string_view b) {
  using namespace string_functions;
  constexpr size_t kLimit = 1000000;
  // The byte limit comes first, so that huge inputs are refused before they are decoded.
  if (a.size() > kLimit || b.size() > kLimit) {
    return unexpected(
        invalid_argument_error("levenshtein", "each input must be at most one million bytes"));
  }
  std::vector<char32_t> outer = code_points(a);
  std::vector<char32_t> inner = code_points(b);
  // The distance is the same in both directions, so the shorter text can be made the inner one to
  // keep the row small.
  if (inner.size() > outer.size()) std::swap(outer, inner);
  // Division is used in place of a product. Two texts of 1000 characters just pass, as 1000 is not
  // above 1000000 / 1000, while 1001 against 1000 is refused.
  if (inner.size() != 0 && outer.size() > kLimit / inner.size()) {
    return unexpected(
        invalid_argument_error("levenshtein", "inputs exceed one million comparison cells"));
  }
  if (inner.empty()) return static_cast<int64_t>(outer.size());
  std::vector<int64_t> row(inner.size() + 1);
  // The first row is the distance from an empty text to the first j characters, which is j
  // insertions.
  for (size_t j = 0; j < row.size(); ++j) row[j] = static_cast<int64_t>(j);
  for (size_t i = 1; i <= outer.size(); ++i) {
    // The row is overwritten in place, so diagonal saves the previous row's value to the left
    // before it is lost, and above saves the one at j. For 'ab' against 'b' the row goes from 0 1
    // to 1 1 to 2 1, and the last element, 1, is the answer.
    int64_t diagonal = row[0];
    row[0] = static_cast<int64_t>(i);
    for (size_t j = 1; j <= inner.size(); ++j) {
      const int64_t above = row[j];
      row[j] =
          outer[i - 1] == inner[j - 1] ? diagonal : 1 + std::min({above, row[j - 1], diagonal});
      diagonal = above;
    }
  }
  return row.back();
}

// The two concat names must be handled before before_call, which would return NULL for them. That
// check also precedes the lookup, so an unknown name with a NULL argument gives NULL, and it is
// reported as unsupported only when the checks pass.
FunctionResult evaluate_string_function(std::string_view name, FunctionArgs args) {
  using namespace string_functions;
  if (name == "concat") return str_concat(args);
  if (name == "concat_ws") return str_concat_ws(args);
  if (auto early = before_call(name, args)) return std::move(*early);
  const auto& table = string_function_table();
  const auto it = table.find(name);
  if (it == table.end()) return unexpected(unsupported_function(std::string(name)));
  return it->second(args);
}

}  // namespace morvel::sql
