// The case-text lexer, compiled once for both readers.
#include "sql/tests/evaluator/case_text_reader.h"

#include <charconv>
#include <system_error>

namespace morvel::sql::eval_test {

void CaseTextReader::skip_spaces() {
  while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
}

// A miss still consumes the spaces, so a caller can try one alternative after another from the
// same place.
bool CaseTextReader::eat(char c) {
  skip_spaces();
  if (pos_ < s_.size() && s_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

// This is a plain prefix test without a word boundary: where one word begins another, the longer
// must be tried first.
bool CaseTextReader::eat(std::string_view word) {
  skip_spaces();
  if (!starts(word)) return false;
  pos_ += word.size();
  return true;
}

std::string CaseTextReader::quoted() {
  std::string out;
  while (pos_ < s_.size()) {
    const char c = s_[pos_++];
    if (c != '\'') {
      out += c;
    } else if (pos_ < s_.size() && s_[pos_] == '\'') {
      // The second quote of a pair is skipped here, so it''s' yields it's.
      out += c;
      ++pos_;
    } else {
      return out;
    }
  }
  // The text ran out before a closing quote: the partial text is returned, and just the flag tells
  // the caller.
  ok_ = false;
  return out;
}

int64_t CaseTextReader::integer() {
  skip_spaces();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s_.data() + pos_, s_.data() + s_.size(), v);
  // On either failure `v` keeps its 0. With no digits `end` is the start, so pos_ stays put; on
  // overflow it lies past the digits.
  if (ec != std::errc()) ok_ = false;
  pos_ = static_cast<size_t>(end - s_.data());
  return v;
}

}  // namespace morvel::sql::eval_test
