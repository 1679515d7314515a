#include "sql/executor/evaluator/pattern_match.h"

#include <re2/re2.h>

#include <memory>
#include <string>

#include "common/thread_heap.h"
#include "common/utf8.h"
#include "sql/executor/evaluator/evaluator.h"
#include "sql/functions/evaluation_errors.h"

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

// `body` anchored at both ends; a body that starts or ends with a run of wildcards (LIKE's
// '%' at an end) is searched for instead, which matches the same texts without scanning them
// through the run.
Result<std::shared_ptr<const void>, ExecutorError> compile(std::string_view user_pattern,
                                                           std::string_view body,
                                                           bool case_insensitive,
                                                           bool unanchor_runs = false) {
  bool open_start = false, open_end = false;
  if (unanchor_runs) {
    const std::string_view run = kAnyRun;
    while (body.starts_with(run)) body.remove_prefix(run.size()), open_start = true;
    while (body.ends_with(run)) body.remove_suffix(run.size()), open_end = true;
  }
  std::string full = open_start ? "(?:" : "^(?:";
  full += body;
  full += open_end ? ")" : ")$";
  RE2::Options opts;
  opts.set_max_mem(kRegexMaxMem);
  opts.set_case_sensitive(!case_insensitive);
  opts.set_log_errors(false);
  auto program = std::make_shared<const RE2>(full, opts);
  if (!program->ok()) {
    std::string message = program->error_code() == RE2::ErrorPatternTooLarge
                              ? "Compiled regex exceeds size limit of 10485760 bytes."
                              : program->error();
    return unexpected(invalid_regex(std::string(user_pattern), std::move(message)));
  }
  return std::shared_ptr<const void>(program);
}

// A LIKE pattern made only of literal characters and '%' at its ends, tested without a program.
std::optional<std::pair<CompiledPattern::Shape, std::string>> like_shape(
    std::string_view pattern, std::optional<char32_t> escape, bool case_insensitive) {
  using Shape = CompiledPattern::Shape;
  if (case_insensitive) return std::nullopt;
  if (escape && *escape >= 0x80) return std::nullopt;
  if (escape && pattern.find(static_cast<char>(*escape)) != std::string::npos) return std::nullopt;
  const bool lead = !pattern.empty() && pattern.front() == '%';
  std::string_view core = pattern.substr(lead ? 1 : 0);
  const bool trail = !core.empty() && core.back() == '%';
  if (trail) core.remove_suffix(1);
  if (core.find_first_of("%_") != std::string_view::npos) return std::nullopt;
  const Shape shape = !lead && !trail ? Shape::Equal
                      : lead && trail ? Shape::Contains
                      : trail         ? Shape::Prefix
                                      : Shape::Suffix;
  return std::make_pair(shape, std::string(core));
}

// The last pattern each thread compiled, for matchers called with a pattern per row.
struct LastPattern {
  int kind = -1;
  std::string pattern;
  std::optional<char32_t> escape;
  bool case_insensitive = false;
  std::optional<CompiledPattern> compiled;
};

Result<bool, ExecutorError> match_with_cache(int kind, std::string_view text,
                                             std::string_view pattern,
                                             std::optional<char32_t> escape,
                                             bool case_insensitive) {
  LastPattern& last = thread_heap_object<LastPattern>();
  if (!last.compiled || last.kind != kind || last.pattern != pattern || last.escape != escape ||
      last.case_insensitive != case_insensitive) {
    last.compiled.reset();
    auto c = kind == 0   ? CompiledPattern::like(pattern, escape, case_insensitive)
             : kind == 1 ? CompiledPattern::glob(pattern)
                         : CompiledPattern::similar_to(pattern);
    if (!c) return unexpected(std::move(c).error());
    last.kind = kind;
    last.pattern.assign(pattern);
    last.escape = escape;
    last.case_insensitive = case_insensitive;
    last.compiled = std::move(*c);
  }
  return last.compiled->matches(text);
}

}  // namespace
}  // namespace pattern_match

Result<CompiledPattern, ExecutorError> CompiledPattern::like(std::string_view pattern,
                                                             std::optional<char32_t> escape,
                                                             bool case_insensitive) {
  using namespace pattern_match;
  CompiledPattern out;
  if (auto shape = like_shape(pattern, escape, case_insensitive)) {
    out.shape_ = shape->first;
    out.literal_ = std::move(shape->second);
    return out;
  }
  std::string body;
  body.reserve(pattern.size() * 2);
  bool pending = false;
  const auto literal = [&out](std::string_view c) {
    if (out.tokens_.empty() || out.tokens_.back().kind != Token::Kind::Literal) {
      out.tokens_.push_back({Token::Kind::Literal, {}});
    }
    out.tokens_.back().literal += c;
  };
  for (Chars cs{pattern}; !cs.done();) {
    const std::string_view c = cs.next();
    if (pending) {
      append_literal(body, c);
      literal(c);
      pending = false;
    } else if (escape && cs.last == *escape) {
      pending = true;
    } else if (c == "%") {
      body += kAnyRun;
      if (out.tokens_.empty() || out.tokens_.back().kind != Token::Kind::Many) {
        out.tokens_.push_back({Token::Kind::Many, {}});
      }
    } else if (c == "_") {
      body += kAny;
      out.tokens_.push_back({Token::Kind::One, {}});
    } else {
      append_literal(body, c);
      literal(c);
    }
  }
  if (pending) return unexpected(unsupported_expression("dangling ESCAPE character"));
  if (!case_insensitive) {
    out.shape_ = Shape::Wildcard;
    return out;
  }
  out.tokens_.clear();
  // Only wildcards produce the text of kAnyRun: literals are quoted.
  out.program_ = MORVEL_TRY(compile(pattern, body, case_insensitive, true));
  return out;
}

Result<CompiledPattern, ExecutorError> CompiledPattern::glob(std::string_view pattern) {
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
      // A set up to the next "]": a leading "^" negates it, and a "]" first (after the "^")
      // is a member, as are a backslash and a "[", which the engine would read otherwise.
      // Ranges and the rest pass as the engine's class syntax; a set never closed stays
      // unclosed, for the engine to refuse.
      body += '[';
      bool first = true;
      while (!cs.done()) {
        const std::string_view d = cs.next();
        if (first && d == "^" && body.back() == '[') {
          body += '^';
          continue;
        }
        if (d == "]" && !first) {
          body += ']';
          break;
        }
        first = false;
        if (d == "]" || d == "\\" || d == "[") body += '\\';
        body += d;
      }
    } else {
      append_literal(body, c);
    }
  }
  CompiledPattern out;
  out.program_ = MORVEL_TRY(compile(pattern, body, false));
  return out;
}

Result<CompiledPattern, ExecutorError> CompiledPattern::similar_to(std::string_view pattern) {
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
  CompiledPattern out;
  out.program_ = MORVEL_TRY(compile(pattern, body, false));
  return out;
}

bool CompiledPattern::matches(std::string_view text) const {
  switch (shape_) {
    case Shape::Equal:
      return text == literal_;
    case Shape::Prefix:
      return text.starts_with(literal_);
    case Shape::Suffix:
      return text.ends_with(literal_);
    case Shape::Contains:
      return text.find(literal_) != std::string_view::npos;
    case Shape::Wildcard:
      return wildcard_matches(text);
    case Shape::Program:
      break;
  }
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()),
                           *static_cast<const RE2*>(program_.get()));
}

bool CompiledPattern::wildcard_matches(std::string_view text) const {
  // Greedy walk that backs up only to the last '%': a later '%' can absorb whatever an earlier
  // one would have, so earlier choices never need revisiting. '_' takes one whole character.
  const auto step = [&text](size_t at) {
    const auto b = static_cast<unsigned char>(text[at]);
    const size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    return std::min(text.size(), at + n);
  };
  size_t ti = 0, pi = 0;
  size_t star = SIZE_MAX, star_ti = 0;
  const size_t m = tokens_.size();
  // After a '%' followed by a literal, the next place to try is the literal's next occurrence
  // (a literal starts with a lead byte, so every occurrence is on a character boundary).
  const auto next_try = [&](size_t from) -> size_t {
    if (star + 1 < m && tokens_[star + 1].kind == Token::Kind::Literal) {
      return text.find(tokens_[star + 1].literal, from);
    }
    return from;
  };
  while (ti < text.size() || pi < m) {
    if (pi < m) {
      const Token& t = tokens_[pi];
      if (t.kind == Token::Kind::Many) {
        if (pi + 1 == m) return true;  // a final '%' takes the rest
        star = pi++;
        star_ti = next_try(ti);
        if (star_ti == std::string_view::npos) return false;
        ti = star_ti;
        continue;
      }
      if (ti < text.size()) {
        if (t.kind == Token::Kind::One) {
          ti = step(ti);
          ++pi;
          continue;
        }
        if (text.substr(ti).starts_with(t.literal)) {
          ti += t.literal.size();
          ++pi;
          continue;
        }
      }
    }
    if (star == SIZE_MAX || star_ti >= text.size()) return false;
    star_ti = next_try(step(star_ti));
    if (star_ti == std::string_view::npos) return false;
    ti = star_ti;
    pi = star + 1;
  }
  return true;
}

Result<bool, ExecutorError> like_matches(std::string_view text, std::string_view pattern,
                                         std::optional<char32_t> escape, bool case_insensitive) {
  return pattern_match::match_with_cache(0, text, pattern, escape, case_insensitive);
}

Result<bool, ExecutorError> glob_matches(std::string_view text, std::string_view pattern) {
  return pattern_match::match_with_cache(1, text, pattern, std::nullopt, false);
}

Result<bool, ExecutorError> similar_to_matches(std::string_view text, std::string_view pattern) {
  return pattern_match::match_with_cache(2, text, pattern, std::nullopt, false);
}

Result<std::optional<std::optional<char32_t>>, ExecutorError> like_escape_of(const SqlValue& e) {
  using namespace pattern_match;
  if (e.is_null()) return std::optional<std::optional<char32_t>>();
  if (e.kind() == VK::Text) {
    const std::string& s = e.get<VK::Text>();
    if (s.empty()) return std::optional<std::optional<char32_t>>(std::optional<char32_t>());
    Chars cs{s};
    cs.next();
    if (cs.done()) return std::optional<std::optional<char32_t>>(cs.last);
  }
  return unexpected(type_mismatch("single Text escape", "invalid escape"));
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
    const auto given = MORVEL_TRY(like_escape_of(e));
    if (!given) return SqlValue::null();
    escape = *given;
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
