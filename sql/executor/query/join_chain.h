// A chain of inner and cross joins of three inputs or more (or two whose right input is to be
// joined first), run as one operator: every input is
// collected in the order written (but the one joined first, which is pulled a batch at a time
// when it may be, keeping only its rows that join), each input's own conjuncts filter it,
// and the inputs are then joined in the order the join rewrites chose when planning (the
// chain's top join holds it, and EXPLAIN shows it; written order when none was chosen), each
// step on the hash path over the next input's rows where an equality joins it. The rows come out as
// the written chain gives them: values in the written column order, rows in the written join order
// (left rows in order, each followed by its matches in right-input order), restored by a sort when
// the order joined in differs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/query/plan_output.h"
#include "sql/planner/logical_plan.h"

namespace morvel::sql {

// Whether `join` is run by execute_join_chain: join rewrites on (or a join order chosen by
// them when the plan was rewritten), an inner or cross join whose
// chain of inner and cross joins has three inputs or more (or two, joined in an order the
// rewrites chose), and every condition in it movable (no subquery, only pure built-in
// functions; conjuncts.h).
bool runs_as_join_chain(const LogicalPlan::Join& join);

// Runs one input of the chain (consumed): `columns`, when given, are the only columns of the
// input's rows that the chain and its consumer read (positions in the input's own row).
using ChainInputRunner = std::function<Result<PlanOutput, ExecutorError>(
    LogicalPlan plan, const std::vector<uint64_t>* columns)>;

struct JoinChainRows {
  // The joined rows, made as they are pulled, with row ids 0, 1, 2, ...; their own schema is
  // `schema`, or with picks the picked columns'.
  std::unique_ptr<RowIterator> rows;
  std::vector<ColumnMetadata> schema;  // every input's columns, in the written order
};

// Runs the chain headed by `join` (its inputs and conditions consumed). `reads`: the chain-row
// columns its consumer reads, or null for all. With `picks`, every row holds only the chain
// row's values at those positions, in that order. An input's error is returned unchanged, as is
// a condition's evaluation error; `charge` is called with the bytes each step's rows hold and
// its error ends the chain; `fits` says whether that many bytes more would pass a charge (a
// hand-out as column batches that would not is declined, the rows then made one at a time).
// `pulls_alike`, when given, says whether an input's rows are the same whenever it runs: the input
// joined first, when so, is pulled a batch at a time once the others are collected, and only its
// rows that join are kept. `drained`: the consumer pulls every row (or stops at the first error);
// the input joined first, when also written first, is then never kept, the rows made as they are
// pulled (its errors then arise while they are pulled); so is any input joined first when `join` is
// marked unordered, the rows then in the order joined. The rows (as a multiset when unordered) and
// the first error are the same in every case.
Result<JoinChainRows, ExecutorError> execute_join_chain(
    LogicalPlan::Join& join, const ChainInputRunner& run_input, const std::vector<uint64_t>* reads,
    std::span<const uint64_t> picks,
    const std::function<Result<void, ExecutorError>(uint64_t bytes)>& charge,
    const std::function<bool(uint64_t bytes)>& fits,
    const std::function<bool(const LogicalPlan&)>& pulls_alike = {}, bool drained = false);

}  // namespace morvel::sql
