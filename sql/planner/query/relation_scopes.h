// The scopes the FROM planner builds: column aliases of a relation, a scope moved one query level
// outward, the scope a LATERAL item sees, the ON scope of a join, the scope of a query block,
// and the columns and relations of a join with the marks USING and NATURAL leave for column
// resolution. Positions are absolute in the row the scope is evaluated on; nothing here fails
// except the alias check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/planner_error.h"
#include "sql/planner/type_checker/scope.h"

namespace morvel::sql {

// Renames `columns` in place by `aliases` (nothing when the list is empty). A count that differs
// from the column count is T012 (relation, declared, actual) at (line, column); a name given
// twice (byte for byte) is T007 "relation alias '<relation>' declares column '<name>' more than
// once". On error the columns are unchanged.
Result<void, PlannerError> apply_column_aliases(std::string_view relation,
                                                const std::vector<std::string>& aliases,
                                                std::vector<ColumnMetadata>& columns, uint64_t line,
                                                uint64_t column);

// Copies of `relations`, each column offset raised by `width` and each depth by one.
std::vector<ScopeRelation> shift_relations_outward(Scope relations, uint64_t width);

// The scope a lateral item sees: copies of `left` with every position (offset and merged
// positions) lowered by `back_shift`, then copies of `outer` with their offsets raised by
// `width` and their depths unchanged.
std::vector<ScopeRelation> lateral_scope(Scope left, uint64_t back_shift, uint64_t width,
                                         Scope outer);

// The scope a join's ON condition is typed in: `left` then `right` counted from the join's first
// column (`join_offset`), then `outer` shifted outward past the join's own `width` columns.
std::vector<ScopeRelation> join_condition_scope(Scope left, Scope right, uint64_t join_offset,
                                                uint64_t width, Scope outer);

// The scope of a query block: its FROM relations, then the enclosing query's relations shifted
// outward past the FROM row's `from_width` columns. Rows are the FROM row, then the outer row.
std::vector<ScopeRelation> assemble_block_scope(Scope from, uint64_t from_width, Scope outer);

// The columns and relations of a join: left's then right's. With a USING list, each name found
// in a right relation (first relation, first column; hidden names not consulted) is recorded as
// a merged position on every left relation that has a column of that name, and every right
// relation hides every name of the list.
struct JoinedRelations {
  std::vector<ColumnMetadata> columns;
  std::vector<ScopeRelation> relations;
};
JoinedRelations combine_join_relations(
    std::vector<ColumnMetadata> left_columns, std::vector<ScopeRelation> left_relations,
    std::vector<ColumnMetadata> right_columns, std::vector<ScopeRelation> right_relations,
    const std::optional<std::vector<std::string>>& using_columns);

// The USING list of a NATURAL join: the left column names, in order (repeats kept), that some
// right column has byte for byte.
std::vector<std::string> natural_join_columns(const std::vector<ColumnMetadata>& left,
                                              const std::vector<ColumnMetadata>& right);

}  // namespace morvel::sql
