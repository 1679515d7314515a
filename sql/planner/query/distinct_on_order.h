// The ordering of a DISTINCT ON block: its ORDER BY items lined up with the DISTINCT ON keys
// (which must lead), the keys ORDER BY leaves out, and tie-break keys over the rows DistinctOn
// reads, so that the first row of each key group is the same on every run.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "sql/ast/span.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/planner_error.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

struct DistinctOnOrder {
  uint64_t key_count = 0;  // the first key_count entries of order_by are the DISTINCT ON keys
  std::vector<SortExpr> order_by;
};

// `keys`: the typed DISTINCT ON expressions, no two with one identity key. `order_by` (consumed):
// the block's typed ORDER BY items. `input_columns`: the columns of the rows DistinctOn reads;
// each one no ORDER BY column reference names is appended ascending as a tie-break, carrying
// `span`. T014 at the offending expression when an ORDER BY item matching a key follows one
// that matches none, or a key is missing from an ORDER BY that has other items.
Result<DistinctOnOrder, PlannerError> plan_distinct_on_order(
    const std::vector<TypedExpr>& keys, std::vector<SortExpr> order_by,
    const std::vector<ColumnMetadata>& input_columns, ast::Span span);

}  // namespace morvel::sql
