// Positions in the SQL text that every syntax-tree node carries: 1-based lines and columns as
// the parser reports them; line 0 with column 0 means "no position".
#pragma once

#include <cstdint>

namespace morvel::sql::ast {

struct Location {
  uint64_t line = 0;
  uint64_t column = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

// Where a node begins and ends. The default span (all zeros) is what defaulted span fields hold.
struct Span {
  Location start;
  Location end;
  friend bool operator==(const Span&, const Span&) = default;
};

}  // namespace morvel::sql::ast
