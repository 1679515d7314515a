// Regex: a compiled regular expression in RE2's syntax, with the matching, capture and
// template-expansion services the DataFrame string kernels use. RE2 is linked from its static
// archive with its symbols kept out of every binary's exports (morvel_re2 in the root
// CMakeLists.txt): Arrow's compute library exports its own, different build of RE2, and one
// process must never bind one copy's code to the other's objects. No RE2 type appears here.
// \d, \w, \s and \b keep RE2's ASCII meaning; \p{...} classes give the Unicode ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace morvel {

// Why a pattern did not compile, and the engine's description of it.
struct RegexCompileError {
  enum class Kind : uint8_t { Syntax, TooLarge };
  Kind kind = Kind::Syntax;
  // Syntax: RE2's report (it quotes the offending part of the pattern); TooLarge:
  // "Compiled regex exceeds size limit of N bytes.".
  std::string message;
};

// One capture group of a match: byte offsets into the searched text, or not matched.
struct RegexGroup {
  size_t begin = 0;
  size_t end = 0;
  bool matched = false;
};

class Regex {
 public:
  // The compiled-program memory limit of the default settings, in bytes.
  static int64_t size_limit();

  // Compiles `pattern` with the default settings: UTF-8, case-sensitive, unanchored,
  // leftmost-first, no multi-line or dot-matches-newline mode (inline flags may change these).
  static Result<Regex, RegexCompileError> compile(std::string_view pattern);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // The number of capturing groups, group 0 (the whole match) not counted.
  int group_count() const;
  // The number of the group a `$` reference names: all digits → that number, otherwise the
  // named group's number; -1 when no such group exists.
  int group_reference(std::string_view ref) const;

  // True when the pattern matches anywhere in `text`.
  bool search(std::string_view text) const;

  // The leftmost-first match starting at or after byte `from`, with `groups.size()` groups
  // (group 0 first; groups past group_count() come back unmatched). False when none.
  bool find(std::string_view text, size_t from, std::span<RegexGroup> groups) const;

  // Every non-overlapping match replaced by the expansion of `replacement` ("$$" one dollar,
  // "$name" / "${name}" a group by number or name, an unknown or non-participating group the
  // empty text, a "$" that starts no reference kept). After an empty match the next search
  // starts one character on; an empty match right at the end of the previous one is skipped.
  // Appends the result to `out`.
  void replace_all(std::string_view text, std::string_view replacement, std::string& out) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvel
