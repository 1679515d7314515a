// The row-group skip test of the columnar scan: from a row group's per-column statistics,
// whether a scan predicate is false for every row of the group, so the group need not be
// decoded. Conservative: whatever it cannot decide (incomparable values, a column it has no
// statistics for) does not skip.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sql/values/sql_value.h"

namespace morvel::sql {

// Statistics of one column of a row group.
struct ColumnStatistics {
  SqlValue min;
  SqlValue max;
  uint64_t null_count = 0;
  uint64_t row_count = 0;  // rows of the group
};

// The predicate form the columnar scan tests. A column is named by its position in the row
// group's statistics list.
struct RowGroupPredicate {
  struct Equals {
    uint64_t column = 0;
    SqlValue value;
  };
  struct Range {
    uint64_t column = 0;
    std::optional<SqlValue> lower;
    std::optional<SqlValue> upper;
  };
  struct NullCheck {
    uint64_t column = 0;
    bool is_null = false;
  };
  struct And {
    std::vector<RowGroupPredicate> members;
  };
  struct Or {
    std::vector<RowGroupPredicate> members;
  };
  using Value = std::variant<Equals, Range, NullCheck, And, Or>;
  Value value;
};

// True when no row of the group can satisfy `predicate`: Equals outside [min, max]; Range
// entirely above its upper or below its lower bound; IS NULL with no nulls, IS NOT NULL with only
// nulls; an empty column skips Equals and Range. And skips when any member does (an empty And
// never skips), Or when every member does (an empty Or never skips). Values compare as
// compare_values orders them; incomparable values and columns past the list never skip.
// Pure; never fails.
bool row_group_may_skip(const RowGroupPredicate& predicate,
                        std::span<const ColumnStatistics> statistics);

}  // namespace morvel::sql
