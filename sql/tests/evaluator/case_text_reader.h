// The lexing shared by the readers of case tables written as text (values() and expr()): spaces,
// punctuation and words, and quoted texts, read left to right with one failure flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvel::sql::eval_test {

class CaseTextReader {
 public:
  explicit CaseTextReader(std::string_view text) : s_(text) {}

  bool ok() const { return ok_; }

 protected:
  void skip_spaces();
  // Spaces, then `c` or `word`, consumed when present.
  bool eat(char c);
  bool eat(std::string_view word);
  bool starts(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }
  // After the opening quote; '' stands for one quote. An unclosed quote fails the reader.
  std::string quoted();
  // Spaces, then a decimal integer; none, or one past int64_t, fails the reader. Callers check
  // their own narrower range.
  int64_t integer();

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool ok_ = true;
};

}  // namespace morvel::sql::eval_test
