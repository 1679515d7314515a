#include "sql/planner/inspect/row_group_skip.h"

#include "common/overload.h"
#include "sql/functions/comparison.h"

namespace morvel::sql {
namespace {

bool less(const SqlValue& a, const SqlValue& b) { return compare_values(a, b) == Ordering::Less; }

}  // namespace

bool row_group_may_skip(const RowGroupPredicate& predicate,
                        std::span<const ColumnStatistics> statistics) {
  using R = RowGroupPredicate;
  auto stats = [&](uint64_t column) -> const ColumnStatistics* {
    return column < statistics.size() ? &statistics[column] : nullptr;
  };
  return std::visit(Overload{
                        [&](const R::Equals& p) {
                          const ColumnStatistics* s = stats(p.column);
                          if (s == nullptr) return false;
                          if (s->row_count == 0) return true;
                          return less(p.value, s->min) || less(s->max, p.value);
                        },
                        [&](const R::Range& p) {
                          const ColumnStatistics* s = stats(p.column);
                          if (s == nullptr) return false;
                          if (s->row_count == 0) return true;
                          return (p.lower && less(s->max, *p.lower)) ||
                                 (p.upper && less(*p.upper, s->min));
                        },
                        [&](const R::NullCheck& p) {
                          const ColumnStatistics* s = stats(p.column);
                          if (s == nullptr) return false;
                          return p.is_null ? s->null_count == 0 : s->null_count == s->row_count;
                        },
                        [&](const R::And& p) {
                          for (const R& m : p.members) {
                            if (row_group_may_skip(m, statistics)) return true;
                          }
                          return false;
                        },
                        [&](const R::Or& p) {
                          if (p.members.empty()) return false;
                          for (const R& m : p.members) {
                            if (!row_group_may_skip(m, statistics)) return false;
                          }
                          return true;
                        },
                    },
                    predicate.value);
}

}  // namespace morvel::sql
