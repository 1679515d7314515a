// Regex over RE2. This file is the only one that sees RE2's headers; CMakeLists.txt bundles it
// with the static RE2 library and hides every symbol but ours.
#include "common/regex/regex.h"

#include <re2/re2.h>

#include <vector>

namespace morvel {

// An RE2 object can be neither copied nor moved, so it is built in place here and Regex moves the
// pointer to it instead.
struct Regex::Impl {
  explicit Impl(std::string_view pattern, const RE2::Options& options)
      : re(re2::StringPiece(pattern.data(), pattern.size()), options) {}
  RE2 re;
};

namespace {

RE2::Options default_options() {
  RE2::Options options;
  // RE2 would otherwise log each bad pattern itself; compile() hands the error to the caller.
  options.set_log_errors(false);
  return options;
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Bytes of the UTF-8 character whose lead byte is at `pos` (1 for a stray byte).
size_t char_len_at(std::string_view text, size_t pos) {
  const auto b = static_cast<uint8_t>(text[pos]);
  // The lead byte alone decides: 0xE2 gives 3, a continuation byte such as 0x82 gives 1. A
  // character cut off by the end of the text also counts 1, so a step never passes text.size().
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return pos + n <= text.size() ? n : 1;
}

// `groups` needs an entry for every number group_reference can return, since groups[g] is not
// bounds-checked; replace_all sizes it to the group count plus one whenever the template holds a
// "$".
void expand(const Regex& re, std::string_view tmpl, std::string_view text,
            const std::vector<re2::StringPiece>& groups, std::string& out) {
  size_t i = 0;
  while (i < tmpl.size()) {
    const size_t dollar = tmpl.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(tmpl.substr(i));
      return;
    }
    out.append(tmpl.substr(i, dollar - i));
    i = dollar + 1;
    if (i < tmpl.size() && tmpl[i] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string_view ref;
    if (i < tmpl.size() && tmpl[i] == '{') {
      const size_t close = tmpl.find('}', i + 1);
      // With no closing brace, `i` stays on the "{", so the rest is copied as plain text: "${ab"
      // comes out unchanged.
      if (close == std::string_view::npos) {
        out += '$';
        continue;
      }
      ref = tmpl.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      // The longest run of name bytes is taken, so "$1a" asks for a group named "1a"; "${1}a" is
      // group 1 followed by an "a".
      size_t end = i;
      while (end < tmpl.size() && is_name_byte(tmpl[end])) ++end;
      if (end == i) {
        out += '$';
        continue;
      }
      ref = tmpl.substr(i, end - i);
      i = end;
    }
    const int g = re.group_reference(ref);
    if (g >= 0 && groups[g].data() != nullptr) out.append(groups[g].data(), groups[g].size());
  }
  (void)text;
}

}  // namespace

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs for deletion. A moved-from Regex holds
// a null impl_, so it may only be assigned to or destroyed.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

int64_t Regex::size_limit() { return default_options().max_mem(); }

Result<Regex, RegexCompileError> Regex::compile(std::string_view pattern) {
  auto impl = std::make_unique<Impl>(pattern, default_options());
  if (!impl->re.ok()) {
    if (impl->re.error_code() == RE2::ErrorPatternTooLarge) {
      return unexpected(RegexCompileError{
          RegexCompileError::Kind::TooLarge,
          "Compiled regex exceeds size limit of " + std::to_string(size_limit()) + " bytes."});
    }
    return unexpected(RegexCompileError{RegexCompileError::Kind::Syntax, impl->re.error()});
  }
  return Regex(std::move(impl));
}

int Regex::group_count() const { return impl_->re.NumberOfCapturingGroups(); }

int Regex::group_reference(std::string_view ref) const {
  if (ref.empty()) return -1;
  bool digits = true;
  for (char c : ref) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // Leading zeros name the same group; more digits than any group count can reach name none.
    size_t first = ref.find_first_not_of('0');
    if (first == std::string_view::npos) return 0;
    // At most nine digits reach stoi, which therefore cannot overflow an int: "0012" becomes 12,
    // while ten significant digits give -1.
    if (ref.size() - first > 9) return -1;
    const int n = std::stoi(std::string(ref.substr(first)));
    return n <= group_count() ? n : -1;
  }
  const auto& names = impl_->re.NamedCapturingGroups();
  const auto it = names.find(std::string(ref));
  return it == names.end() ? -1 : it->second;
}

// Asking for no groups lets RE2 stop at whether a match exists, without working out where it lies.
bool Regex::search(std::string_view text) const {
  return impl_->re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                         RE2::UNANCHORED, nullptr, 0);
}

bool Regex::find(std::string_view text, size_t from, std::span<RegexGroup> groups) const {
  // RE2 gets the whole text plus a start offset, not a substring, so ^ and \b still see what
  // precedes `from`.
  const re2::StringPiece subject(text.data(), text.size());
  const size_t wanted = groups.size();
  // RE2 is asked only for groups the pattern has: with two groups and a span of five, `have` is 3
  // and entries 3 and 4 are reset below. On a failed match the span is left untouched.
  const size_t have = std::min<size_t>(wanted, static_cast<size_t>(group_count()) + 1);
  std::vector<re2::StringPiece> pieces(have);
  if (!impl_->re.Match(subject, from, text.size(), RE2::UNANCHORED, pieces.data(),
                       static_cast<int>(have)))
    return false;
  for (size_t g = 0; g < wanted; ++g) {
    if (g < have && pieces[g].data() != nullptr) {
      const size_t begin = static_cast<size_t>(pieces[g].data() - text.data());
      groups[g] = RegexGroup{begin, begin + pieces[g].size(), true};
    } else {
      groups[g] = RegexGroup{};
    }
  }
  return true;
}

// `copied` marks the end of the text already written and `pos` where to search next; they part
// after an empty match. Replacing a* by "-" in "baac" matches empty at 0, "aa" at 1 to 3, skips
// the empty match at 3 and matches empty at 4, giving "-b-c-".
void Regex::replace_all(std::string_view text, std::string_view replacement,
                        std::string& out) const {
  const RE2& re = impl_->re;
  const bool is_template = replacement.find('$') != std::string_view::npos;
  const int ngroups = is_template ? re.NumberOfCapturingGroups() + 1 : 1;
  std::vector<re2::StringPiece> groups(ngroups);
  const re2::StringPiece subject(text.data(), text.size());
  size_t copied = 0;
  size_t pos = 0;
  bool have_last = false;
  size_t last_end = 0;
  while (pos <= text.size() &&
         re.Match(subject, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) {
    const size_t begin = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = begin + groups[0].size();
    if (begin == end && have_last && begin == last_end) {
      if (begin >= text.size()) break;
      // `copied` stays behind, so the character stepped over is written with the next gap or the
      // tail.
      pos = begin + char_len_at(text, begin);
      continue;
    }
    out.append(text.substr(copied, begin - copied));
    if (is_template) {
      expand(*this, replacement, text, groups, out);
    } else {
      out.append(replacement);
    }
    copied = end;
    have_last = true;
    last_end = end;
    if (begin == end) {
      // At the end of the text there is no character to step over, and char_len_at would index
      // past it.
      if (end >= text.size()) break;
      pos = end + char_len_at(text, end);
    } else {
      pos = end;
    }
  }
  out.append(text.substr(copied));
}

}  // namespace morvel
