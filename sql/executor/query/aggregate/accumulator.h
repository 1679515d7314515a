// Accumulators: the running state of one aggregate call for one group. Hash aggregation keeps
// one per aggregate and group; parallel runs exchange their partial states as plain value lists
// whose layout partial_state_types fixes per aggregate kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/query/aggregate/key_hash.h"
#include "sql/executor/query/value_order.h"
#include "sql/planner/plan_records.h"
#include "sql/values/resolved_type.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

class Accumulator {
 public:
  virtual ~Accumulator() = default;

  // One row's argument value; none for a call without argument (COUNT(*)).
  virtual Result<void, ExecutorError> update(std::optional<SqlValue> value);
  // The row's argument values by reference: `arg`, then `extra_args`; empty for COUNT(*).
  virtual Result<void, ExecutorError> update_ref(std::span<const SqlValue> args) = 0;
  // As update / update_ref, with the row's ORDER BY key values; kinds that keep no order
  // ignore the keys.
  virtual Result<void, ExecutorError> update_ordered(std::optional<SqlValue> value,
                                                     std::span<const SqlValue> keys);
  virtual Result<void, ExecutorError> update_ref_ordered(std::span<const SqlValue> args,
                                                         std::span<const SqlValue> keys) {
    (void)keys;
    return update_ref(args);
  }

  // The state as partial_state_types lays it out.
  virtual Result<std::vector<SqlValue>, ExecutorError> partial_state() const = 0;
  virtual Result<void, ExecutorError> merge_partial_state(std::span<const SqlValue> state) = 0;
  // The result; leaves the state as it is, so it may be called again after more updates.
  virtual Result<SqlValue, ExecutorError> finalize() const = 0;
  virtual std::unique_ptr<Accumulator> box_clone() const = 0;
  // Estimated heap bytes of the state, saturating at the largest u64.
  virtual uint64_t heap_size() const = 0;
};

// A new accumulator in its initial state for `call`. A kind outside the enumeration gets one
// whose every operation fails with unsupported operation "aggregate function <name>".
std::unique_ptr<Accumulator> create_accumulator(const AggregateExpr& call);

// The types of the partial state of `call`, in order.
std::vector<ResolvedType> partial_state_types(const AggregateExpr& call);

// AVG's DOUBLE of an exact sum (coefficient at `scale`) over `count` > 0 values.
double exact_sum_average(__int128 coefficient, uint8_t scale, uint64_t count);

// The running sum of an AVG: DECIMAL(38, s) over a DECIMAL(p, s) argument and DECIMAL(38, 0)
// over INTEGER or BIGINT, so that a DOUBLE average divides the exact sum once (a sum of doubles
// loses the digits of integers past 2^53); else the result type.
ResolvedType avg_sum_type(const AggregateExpr& call);

// The SQL name of an aggregate kind in lower case ("count", "string_agg", ...).
std::string_view aggregate_function_name(AggregateFunction::Kind kind);

// "invalid operation: <operation> - <reason>".
ExecutorError invalid_operation_error(std::string operation, std::string reason);

// The admitted values of a DISTINCT call, as their group-key bytes.
using DistinctSet = std::unordered_set<Bytes, GroupKeyHash>;

// True when `value` is to be aggregated: never NULL; without a set every other value; with a
// set only a value whose key is new (and then recorded). An encoding error records nothing.
Result<bool, ExecutorError> distinct_filter(std::optional<DistinctSet>& set, const SqlValue& value);
// Byte estimate of a DISTINCT set: 33 per slot it can hold before growing, plus every key's
// allocation; 0 without a set.
uint64_t distinct_set_bytes(const std::optional<DistinctSet>& set);

// Integer, BigInt, Float and Double as a double; anything else is a type mismatch
// (expected "numeric").
Result<double, ExecutorError> value_to_f64(const SqlValue& value);

// Fails with "expected <expected> state value(s), got <received>" unless they are equal.
Result<void, ExecutorError> check_state_arity(std::string_view name, size_t expected,
                                              size_t received);
// The payload of a BigInt (Double) state value, else "state value <index> expected BigInt
// (Double), got <type>".
Result<int64_t, ExecutorError> state_bigint_value(std::string_view name, const SqlValue& value,
                                                  size_t index);
Result<double, ExecutorError> state_double_value(std::string_view name, const SqlValue& value,
                                                 size_t index);

// The text of a Text state value, else "state value 1 expected Text, got <type>" (the string
// aggregates read their separator, state value 1, with it).
Result<std::string, ExecutorError> state_text_value(std::string_view name, const SqlValue& value);

// One row kept by an ordered accumulator: its sort-key values and its argument.
struct OrderedEntry {
  std::vector<SqlValue> keys;
  SqlValue value;
};

// Orders two entries' keys under `specs`, the first key that is not Equal deciding; a key
// missing from a shorter list counts as NULL. Never None.
Ordering compare_ordered_entries(std::span<const SqlValue> a, std::span<const SqlValue> b,
                                 std::span<const SortKeySpec> specs);

// The positions of `keys` (one sort-key list per collected row) in the order `specs` gives,
// ties keeping arrival order.
std::vector<size_t> stable_key_order(std::span<const std::vector<SqlValue>> keys,
                                     std::span<const SortKeySpec> specs);

// Adds with saturation at the largest u64.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace morvel::sql
