// Rewrites of a planned query between planning and execution that change how rows are found,
// never which rows come out: the conjuncts of WHERE and of inner-join conditions are moved to
// the lowest node whose columns they read (a filter straight over a table's scan, where the
// scan-side filters and index reads apply, or the condition of the lowest inner join that sees
// all their columns, where an equality between the two sides takes the hash path). The order in
// which a chain of three inner joins' inputs or more is joined is chosen here from estimated
// sizes (join_order.h) and kept on the chain's top join, which EXPLAIN shows and the executor's
// join chain follows; a join of two is joined right input first when an equality joins them
// and the right one is estimated to be more than twice the left's size.
//
// Rules: only inner and cross joins are looked into (outer and lateral joins, set operations,
// derived tables are whole inputs); a conjunct that holds a subquery, an aggregate or window
// call, a function that is not a pure built-in (random, nextval, the clock's readers) or a
// reference past the chain's row (to an enclosing query's row) stays where it was written.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/planner/logical_plan.h"
#include "sql/planner/optimizer/join_order.h"

namespace morvel::sql {

// The number of columns of the stored table or view a Scan names, or none when unknown.
using TableWidth = std::function<std::optional<size_t>(std::string_view table)>;

// Whether the rewrites run (on unless the environment sets MORVEL_PLAN_REWRITES=0). Tests
// switch them off to compare the answers of the written plan with the rewritten one. The
// executor's join chain follows the same switch. Thread-safe.
bool plan_rewrites_enabled();
void set_plan_rewrites_enabled(bool enabled);

// The number of values each row of `plan` has as a join input, or none when it cannot be told
// without running it.
std::optional<size_t> plan_row_width(const LogicalPlan& plan, const TableWidth& width);

// Applies the rewrites to every query tree in `plan` (statement nodes' queries included), in
// place; `rows` gives the table sizes the join order is chosen by (none: every table counts
// alike). A chain whose inputs' widths are not all known is left as written. Does nothing when
// the rewrites are switched off.
void rewrite_joins(LogicalPlan& plan, const TableWidth& width, const TableRows& rows = {});

// Pushes the child plans of `plan` that a rewrite walk enters (a statement's query included).
void push_plan_children(LogicalPlan& plan, std::vector<LogicalPlan*>& stack);

// For EXPLAIN: every chain whose join order was chosen rebuilt as the joins it runs, a left-deep
// tree of inner joins over its inputs in that order (their conditions left out), so the node
// lines show the order. The result is for display only; it is not run.
void show_join_order(LogicalPlan& plan);

// The inputs of the chain of inner and cross joins headed by `top` (itself one), in the written
// order, and of each join between them.
std::vector<const LogicalPlan*> join_chain_inputs(const LogicalPlan& top);

// The inputs of the chain headed by `join` in the order they are joined, when the rewrites chose
// one (join_order names each input once); else empty.
std::vector<const LogicalPlan*> chain_inputs_in_join_order(const LogicalPlan& join);

}  // namespace morvel::sql
