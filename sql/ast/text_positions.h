// Line and column (both from 1, columns in bytes) of byte offsets of a SQL text, as the parser
// reports positions.
#pragma once

#include <cstdint>
#include <string_view>

#include "sql/ast/span.h"

namespace morvel::sql::ast {

// Offsets asked in rising order cost one pass over the text in all.
class PositionCounter {
 public:
  explicit PositionCounter(std::string_view text) : text_(text) {}
  Location at(uint64_t p) {
    for (; scanned_ < p; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return {line_, p - line_start_ + 1};
  }

 private:
  std::string_view text_;
  uint64_t scanned_ = 0;
  uint64_t line_ = 1;
  uint64_t line_start_ = 0;
};

}  // namespace morvel::sql::ast
