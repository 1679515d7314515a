#include "sql/executor/evaluator/pattern_match.h"

#include <re2/re2.h>

#include <memory>
#include <string>

#include "common/utf8.h"
#include "sql/executor/evaluator/evaluation_errors.h"
#include "sql/executor/evaluator/evaluator.h"

namespace morvel::sql {
namespace pattern_match {
namespace {

using VK = SqlValueKind;

// The characters of a pattern, one UTF-8 sequence at a time (a stray byte passes alone).
struct Chars {
  std::string_view s;
  size_t i = 0;
  char32_t last = 0;  // the code point of the last sequence returned
  bool done() const { return i >= s.size(); }
  std::string_view next() {
    const size_t from = i;
    const auto cp = decode_utf8_char(s, i);
    last = cp ? *cp : static_cast<unsigned char>(s[from]);
    return s.substr(from, i - from);
  }
};

void append_literal(std::string& out, std::string_view c) {
  if (c.size() == 1) {
    const char ch = c[0];
    if (ch == '\0') {
      out += "\\x00";
      return;
    }
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '_' ||
                       static_cast<unsigned char>(ch) >= 0x80;
    if (!plain) out += '\\';
  }
  out += c;
}

// The wildcards match every character, line feeds included.
constexpr const char* kAny = "(?s:.)";
constexpr const char* kAnyRun = "(?s:.*)";

// Group nesting and balance of a translated user pattern (brackets and escapes skipped).
// Empty when acceptable, else the message.
std::string check_groups(std::string_view re) {
  int depth = 0;
  for (size_t i = 0; i < re.size(); ++i) {
    const char c = re[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      // A class: a leading ^ and a leading ] belong to it.
      size_t j = i + 1;
      if (j < re.size() && re[j] == '^') ++j;
      if (j < re.size() && re[j] == ']') ++j;
      while (j < re.size() && re[j] != ']') {
        if (re[j] == '\\') ++j;
        ++j;
      }
      i = j;
    } else if (c == '(') {
      if (++depth > kRegexMaxNesting) return "nesting exceeds 250 levels";
    } else if (c == ')') {
      if (--depth < 0) return "unbalanced parenthesis";
    }
  }
  if (depth != 0) return "unbalanced parenthesis";
  return {};
}

// One compiled program per thread for the last (translation, flags) seen: a filter over many
// rows repeats one pattern.
struct CachedProgram {
  std::string translation;
  bool case_insensitive = false;
  std::unique_ptr<RE2> program;
};

Result<bool, ExecutorError> run(std::string_view text, std::string_view user_pattern,
                                const std::string& body, bool case_insensitive) {
  thread_local CachedProgram cache;
  if (cache.program == nullptr || cache.case_insensitive != case_insensitive ||
      cache.translation != body) {
    std::string full = "^(?:";
    full += body;
    full += ")$";
    RE2::Options opts;
    opts.set_max_mem(kRegexMaxMem);
    opts.set_case_sensitive(!case_insensitive);
    opts.set_log_errors(false);
    auto program = std::make_unique<RE2>(full, opts);
    if (!program->ok()) {
      cache.program.reset();
      std::string message = program->error_code() == RE2::ErrorPatternTooLarge
                                ? "Compiled regex exceeds size limit of 10485760 bytes."
                                : program->error();
      return unexpected(invalid_regex(std::string(user_pattern), std::move(message)));
    }
    cache.translation = body;
    cache.case_insensitive = case_insensitive;
    cache.program = std::move(program);
  }
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *cache.program);
}

// A LIKE pattern made only of literal characters and '%' at its ends, tested without a program.
std::optional<bool> like_fast_path(std::string_view text, std::string_view pattern,
                                   std::optional<char32_t> escape, bool case_insensitive) {
  if (case_insensitive) return std::nullopt;
  if (escape && *escape < 0x80 && pattern.find(static_cast<char>(*escape)) != std::string::npos) {
    return std::nullopt;
  }
  if (escape && *escape >= 0x80) return std::nullopt;
  const bool lead = !pattern.empty() && pattern.front() == '%';
  std::string_view core = pattern.substr(lead ? 1 : 0);
  const bool trail = !core.empty() && core.back() == '%';
  if (trail) core.remove_suffix(1);
  if (core.find_first_of("%_") != std::string_view::npos) return std::nullopt;
  if (!lead && !trail) return text == core;
  if (lead && trail) return text.find(core) != std::string_view::npos;
  if (trail) return text.substr(0, core.size()) == core;
  return text.size() >= core.size() && text.substr(text.size() - core.size()) == core;
}

}  // namespace
}  // namespace pattern_match

Result<bool, ExecutorError> like_matches(std::string_view text, std::string_view pattern,
                                         std::optional<char32_t> escape, bool case_insensitive) {
  using namespace pattern_match;
  if (const auto fast = like_fast_path(text, pattern, escape, case_insensitive)) return *fast;
  std::string body;
  body.reserve(pattern.size() * 2);
  bool pending = false;
  for (Chars cs{pattern}; !cs.done();) {
    const std::string_view c = cs.next();
    if (pending) {
      append_literal(body, c);
      pending = false;
    } else if (escape && cs.last == *escape) {
      pending = true;
    } else if (c == "%") {
      body += kAnyRun;
    } else if (c == "_") {
      body += kAny;
    } else {
      append_literal(body, c);
    }
  }
  if (pending) return unexpected(unsupported_expression("dangling ESCAPE character"));
  return run(text, pattern, body, case_insensitive);
}

Result<bool, ExecutorError> glob_matches(std::string_view text, std::string_view pattern) {
  using namespace pattern_match;
  std::string body;
  body.reserve(pattern.size() * 2);
  for (Chars cs{pattern}; !cs.done();) {
    const std::string_view c = cs.next();
    if (c == "*") {
      body += kAnyRun;
    } else if (c == "?") {
      body += kAny;
    } else if (c == "[") {
      // The bracket text up to and including the first "]" after it, copied unchanged.
      body += '[';
      while (!cs.done()) {
        const std::string_view d = cs.next();
        body += d;
        if (d == "]") break;
      }
    } else {
      append_literal(body, c);
    }
  }
  return run(text, pattern, body, false);
}

Result<bool, ExecutorError> similar_to_matches(std::string_view text, std::string_view pattern) {
  using namespace pattern_match;
  std::string body;
  body.reserve(pattern.size() * 2);
  bool pending = false;
  for (Chars cs{pattern}; !cs.done();) {
    const std::string_view c = cs.next();
    if (pending) {
      append_literal(body, c);
      pending = false;
    } else if (c == "\\") {
      pending = true;
    } else if (c == "%") {
      body += kAnyRun;
    } else if (c == "_") {
      body += kAny;
    } else {
      body += c;
    }
  }
  if (pending) return unexpected(unsupported_expression("dangling escape in SIMILAR TO pattern"));
  // The user's text sits inside our anchoring group: it must not close it or open another.
  if (std::string problem = check_groups(body); !problem.empty()) {
    return unexpected(invalid_regex(std::string(pattern), std::move(problem)));
  }
  return run(text, pattern, body, false);
}

Result<SqlValue, ExecutorError> evaluate_pattern_match(const TypedExprKind::Like& like,
                                                       const RowContext& row) {
  using namespace pattern_match;
  SqlValue subject = MORVEL_TRY(evaluate_expr(*like.expr, row));
  SqlValue pattern = MORVEL_TRY(evaluate_expr(*like.pattern, row));
  if (subject.is_null() || pattern.is_null()) return SqlValue::null();
  if (subject.kind() != VK::Text || pattern.kind() != VK::Text) {
    return unexpected(type_mismatch("Text", "non-text pattern operand"));
  }
  std::optional<char32_t> escape;
  if (like.escape) {
    SqlValue e = MORVEL_TRY(evaluate_expr(*like.escape, row));
    if (e.is_null()) return SqlValue::null();
    bool ok = e.kind() == VK::Text;
    if (ok) {
      const std::string& s = e.get<VK::Text>();
      if (!s.empty()) {
        Chars cs{s};
        cs.next();
        ok = cs.done();
        if (ok) escape = cs.last;
      }
    }
    if (!ok) return unexpected(type_mismatch("single Text escape", "invalid escape"));
  }
  const std::string& text = subject.get<VK::Text>();
  const std::string& pat = pattern.get<VK::Text>();
  bool matched = false;
  switch (like.kind) {
    case ast::LikeKind::Like:
      matched = MORVEL_TRY(like_matches(text, pat, escape, false));
      break;
    case ast::LikeKind::ILike:
      matched = MORVEL_TRY(like_matches(text, pat, escape, true));
      break;
    case ast::LikeKind::Glob:
      matched = MORVEL_TRY(glob_matches(text, pat));
      break;
    case ast::LikeKind::SimilarTo:
      matched = MORVEL_TRY(similar_to_matches(text, pat));
      break;
  }
  return SqlValue::boolean(matched != like.negated);
}

}  // namespace morvel::sql
