/*
 * Evaluates the SQL regular-expression functions over RE2. A call reads its text arguments, checks
 * the subject's length, gets a program from the calling thread's memo, which compiles on a miss,
 * and then matches, extracts or replaces. Replacement runs its own match loop and expands the
 * group references of the replacement text for each match it accepts. Failures travel back as
 * ExecutorError values. The program pointer is borrowed from the memo, so it has to be used before
 * the same thread asks for another program.
 */
#include "sql/functions/regex_functions.h"

#include <re2/re2.h>

#include <array>
#include <string>
#include <vector>

#include "common/thread_heap.h"
#include "common/utf8.h"
#include "sql/functions/string_functions.h"
#include "sql/functions/utf8_chars.h"

namespace morvel::sql {
namespace regex_functions {

// In bytes. RE2 spends this budget on the compiled program and on its matching caches, so it
// bounds memory per program rather than pattern length.
constexpr int64_t kRegexProgramLimit = 10485760;

ExecutorError regex_error(std::string_view pattern, std::string reason) {
  return invalid_regex(std::string(pattern), std::move(reason));
}

// ASCII only, so a byte of a multi-byte character ends a bare $name.
bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The group a reference names: by number when all digits, else by name; -1 when none.
int group_index(const re2::RE2& re, std::string_view ref) {
  // Without this, "${}" would leave `digits` true and hand std::stoi an empty string, which
  // throws.
  if (ref.empty()) return -1;
  bool digits = true;
  for (char c : ref) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // Nine digits always fit an int; a longer number could make std::stoi throw.
    if (ref.size() > 9) return -1;
    const int n = std::stoi(std::string(ref));
    // 0 is accepted and stands for the whole match.
    return n <= re.NumberOfCapturingGroups() ? n : -1;
  }
  const auto& names = re.NamedCapturingGroups();
  const auto it = names.find(std::string(ref));
  return it == names.end() ? -1 : it->second;
}

// Appends `replacement` to `out` with its references filled in from `groups`, which must hold the
// whole match at index 0 and then each capturing group. A bare name runs as far as it can: "$1x"
// asks for a group named "1x" and adds nothing if there is none, while "${1}x" gives group 1
// followed by "x".
void expand(const re2::RE2& re, std::string_view replacement,
            const std::vector<re2::StringPiece>& groups, std::string& out) {
  size_t i = 0;
  while (i < replacement.size()) {
    const size_t dollar = replacement.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(replacement.substr(i));
      return;
    }
    out.append(replacement.substr(i, dollar - i));
    i = dollar + 1;
    // The second dollar is consumed here so that it can't start a reference: "$$1" comes out as
    // "$1".
    if (i < replacement.size() && replacement[i] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string_view ref;
    if (i < replacement.size() && replacement[i] == '{') {
      const size_t close = replacement.find('}', i + 1);
      // With no closing brace the dollar is plain text. `i` still points at the brace, so the next
      // round copies the rest as it stands.
      if (close == std::string_view::npos) {
        out += '$';
        continue;
      }
      ref = replacement.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t end = i;
      while (end < replacement.size() && is_name_byte(replacement[end])) ++end;
      if (end == i) {
        out += '$';
        continue;
      }
      ref = replacement.substr(i, end - i);
      i = end;
    }
    const int g = group_index(re, ref);
    // Null data marks a group that took no part in the match; like an unknown reference, it adds
    // nothing.
    if (g >= 0 && groups[g].data() != nullptr) out.append(groups[g].data(), groups[g].size());
  }
}

// Short ASCII patterns without any character the pattern syntax gives a meaning to.
bool is_plain_literal(std::string_view pattern) {
  // Being far below kRegexPatternLimit, this cap also means the substring shortcut can't bypass
  // that limit.
  if (pattern.size() > 64) return false;
  for (char c : pattern) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b >= 0x7f) return false;
    // '-' and ',' may be absent here because they are special only inside brackets or braces,
    // which are listed.
    if (std::string_view("\\.^$|?*+()[]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace regex_functions

Result<void, ExecutorError> check_regex_input(size_t subject_length, std::string_view pattern) {
  using namespace regex_functions;
  // Counted in bytes; a subject of exactly 1048576 passes.
  if (subject_length > kRegexSubjectLimit) {
    return unexpected(regex_error(pattern, "input exceeds 1 MiB"));
  }
  return {};
}

Result<std::shared_ptr<const re2::RE2>, ExecutorError> compile_regex(std::string_view pattern,
                                                                     std::string_view flags) {
  using namespace regex_functions;
  bool seen_i = false, seen_m = false, seen_s = false;
  for (char c : flags) {
    // Each letter has its own marker, so order is free but a repeat such as "ii" is an error.
    bool* seen = c == 'i' ? &seen_i : c == 'm' ? &seen_m : c == 's' ? &seen_s : nullptr;
    if (seen == nullptr) {
      char32_t cp;
      std::string shown;
      append_utf8(shown, (utf8_decode_at(flags, &c - flags.data(), cp), cp));
      return unexpected(regex_error(pattern, "unsupported flag '" + shown + "'"));
    }
    if (*seen) return unexpected(regex_error(pattern, std::string("duplicate flag '") + c + "'"));
    *seen = true;
  }
  // Measured before "(?m)" is prepended, so the m flag doesn't eat into the caller's allowance.
  if (pattern.size() > kRegexPatternLimit) {
    return unexpected(regex_error(pattern, "pattern exceeds 4 KiB"));
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexProgramLimit);
  options.set_case_sensitive(!seen_i);
  options.set_dot_nl(seen_s);
  // Outside POSIX mode RE2 has no multi-line option, only the inline flag.
  std::string text = seen_m ? "(?m)" : "";
  text.append(pattern);
  auto re = std::make_shared<const re2::RE2>(text, options);
  if (!re->ok()) {
    if (re->error_code() == re2::RE2::ErrorPatternTooLarge) {
      return unexpected(regex_error(pattern, "Compiled regex exceeds size limit of " +
                                                 std::to_string(kRegexProgramLimit) + " bytes."));
    }
    return unexpected(regex_error(pattern, re->error()));
  }
  return re;
}

Result<const re2::RE2*, ExecutorError> cached_regex(std::string_view pattern,
                                                    std::string_view flags) {
  using namespace regex_functions;
  // Owns copies of the key, because the caller's views may be gone by the next lookup.
  struct Slot {
    std::string pattern;
    std::string flags;
    std::shared_ptr<const re2::RE2> program;
  };
  constexpr size_t kSlots = 4;
  constexpr int kLargestKeptProgram = 4096;  // RE2 instructions
  struct Kept {
    std::array<Slot, kSlots> slots;
    // Slots are overwritten in turn, regardless of use: a fifth distinct pattern replaces the
    // first.
    size_t next = 0;
    // A program too large to keep lives until the next call.
    std::shared_ptr<const re2::RE2> unkept;
  };
  auto& [slots, next, unkept] = thread_heap_object<Kept>();
  for (const Slot& s : slots) {
    // The null test comes first because an unused slot has an empty pattern and flags, and would
    // otherwise match a lookup of two empty strings and return null.
    if (s.program && s.pattern == pattern && s.flags == flags) return s.program.get();
  }
  // Frees the previous large program before compiling, so two of them are not held at once.
  // Pointers to it end here.
  unkept.reset();
  auto re = MORVEL_TRY(compile_regex(pattern, flags));
  // Taken before `re` is moved from below.
  const re2::RE2* program = re.get();
  if (re->ProgramSize() <= kLargestKeptProgram) {
    slots[next] = Slot{std::string(pattern), std::string(flags), std::move(re)};
    next = (next + 1) % kSlots;
  } else {
    unkept = std::move(re);
  }
  return program;
}

// `copied` is the end of the text already written to `out`, and `pos` is where the next search
// starts; after an empty match they differ. Replacing "x*" by "-" in "abc" gives "-a-b-c-".
std::string regex_replace_all(const re2::RE2& re, std::string_view text,
                              std::string_view replacement) {
  using namespace regex_functions;
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(ngroups);
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  bool have_last = false;
  size_t last_end = 0;
  // `pos` may equal the length, so an empty match at the very end, or in an empty text, is still
  // found. Passing the whole text with an offset lets ^ and \b see what precedes `pos`.
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), ngroups)) {
    const size_t begin = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = begin + groups[0].size();
    // An empty match right where the last one ended is not replaced. For "a*" and "-", "baac"
    // gives "-b-c-": after "aa" ends at 3, the empty match at 3 is skipped.
    if (begin == end && have_last && begin == last_end) {
      if (begin >= text.size()) break;
      // Steps over a whole character, so that the next search doesn't begin inside one.
      pos = begin + utf8_char_len_at(text, begin);
      continue;
    }
    out.append(text.substr(copied, begin - copied));
    expand(re, replacement, groups, out);
    copied = end;
    have_last = true;
    last_end = end;
    if (begin == end) {
      if (end >= text.size()) break;
      pos = end + utf8_char_len_at(text, end);
    } else {
      pos = end;
    }
  }
  out.append(text.substr(copied));
  return out;
}

FunctionResult evaluate_regex_function(std::string_view name, FunctionArgs args) {
  using namespace regex_functions;
  if (name == "regexp_replace") {
    auto text = MORVEL_TRY(text_argument(args, 0));
    auto pattern = MORVEL_TRY(text_argument(args, 1));
    MORVEL_TRY_VOID(check_regex_input(text.size(), pattern));
    auto re = MORVEL_TRY(cached_regex(pattern, ""));
    // Read after the pattern has compiled, so a pattern error is reported ahead of one in this
    // argument.
    auto replacement = MORVEL_TRY(text_argument(args, 2));
    return SqlValue::text(regex_replace_all(*re, text, replacement));
  }
  auto text = MORVEL_TRY(text_argument(args, 0));
  auto pattern = MORVEL_TRY(text_argument(args, 1));
  std::string_view flags;
  // regexp_match ignores a third argument, and one that isn't Text leaves the flags empty.
  if (name != "regexp_match" && args.size() > 2) {
    if (const auto* f = args[2].get_if<SqlValueKind::Text>()) flags = *f;
  }
  MORVEL_TRY_VOID(check_regex_input(text.size(), pattern));
  // A pattern of plain characters is a substring test; the engine would find the same.
  if (name == "regexp_like" && flags.empty() && is_plain_literal(pattern)) {
    // An empty pattern is plain too: find returns 0, so the answer is true.
    return SqlValue::boolean(text.find(pattern) != std::string_view::npos);
  }
  auto re = MORVEL_TRY(cached_regex(pattern, flags));
  if (name == "regexp_like") {
    return SqlValue::boolean(re2::RE2::PartialMatch(text, *re));
  }
  if (name == "regexp_match" || name == "regexp_matches") {
    re2::StringPiece match;
    // No match gives NULL, whereas an empty match gives an empty text. Only the whole match is
    // requested, not its groups.
    if (!re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) return SqlValue::null();
    return SqlValue::text(std::string(match.data(), match.size()));
  }
  return unexpected(unsupported_function(std::string(name)));
}

}  // namespace morvel::sql
