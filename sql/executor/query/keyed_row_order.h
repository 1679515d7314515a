// The order of a sort's buffered rows, computed once per buffer for the in-memory sort and for
// each spilled run. Each row's first key is condensed into a fixed-width prefix that orders as
// compare_sort_values does, so most comparisons read a small contiguous array instead of
// chasing every row's key list; ties of the prefix fall back to the full key order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sql/executor/query/sort_spill.h"
#include "sql/executor/query/value_order.h"

namespace morvel::sql {

// Positions into `rows` in the stable order of compare_rows_by_sort_keys under `specs` (rows
// with equal keys keep their buffer order). Every row holds one key per spec, or, with
// `key_columns`, its key k is its value at key_columns[k] (and its key list is not read).
std::vector<uint32_t> sorted_positions(std::span<const KeyedRow> rows,
                                       std::span<const SortKeySpec> specs,
                                       std::span<const size_t> key_columns = {});

}  // namespace morvel::sql
