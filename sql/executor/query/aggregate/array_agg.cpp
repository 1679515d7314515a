// ARRAY_AGG: the group's values in arrival order (or the call's ORDER BY), NULLs included.
#include "sql/executor/query/aggregate/accumulator_kinds.h"
#include "sql/executor/query/aggregate/collected_values.h"

namespace morvel::sql {
namespace {

// Hands each row's arguments to one CollectedValues, with sort keys when the call has an ORDER BY,
// and builds the array from it at the end. A partial state is a single ARRAY value, which merging
// unpacks and adds element by element like fresh rows.
class ArrayAggAccumulator final : public Accumulator {
 public:
  ArrayAggAccumulator(std::vector<SortKeySpec> specs, std::optional<DistinctSet> distinct)
      : values_("ARRAY_AGG", std::move(specs), std::move(distinct)) {}

  Result<void, ExecutorError> update_ref(std::span<const SqlValue> args) override {
    return values_.add(args, {});
  }
  Result<void, ExecutorError> update_ref_ordered(std::span<const SqlValue> args,
                                                 std::span<const SqlValue> keys) override {
    return values_.add(args, keys);
  }
  Result<std::vector<SqlValue>, ExecutorError> partial_state() const override {
    // The state array holds values without their sort keys, so a later merge could not restore an
    // ORDER BY.
    MORVEL_TRY_VOID(values_.check_unordered("produce partial state"));
    return std::vector<SqlValue>{SqlValue::array(values_.values())};
  }
  Result<void, ExecutorError> merge_partial_state(std::span<const SqlValue> state) override {
    MORVEL_TRY_VOID(values_.check_unordered("merge partial state"));
    // Must precede the read of state[0], which is undefined on an empty span.
    MORVEL_TRY_VOID(check_state_arity("ARRAY_AGG", 1, state.size()));
    const SqlValue::Array* items = state[0].get_if<SqlValueKind::Array>();
    if (!items)
      return unexpected(invalid_operation_error("ARRAY_AGG", "partial state must be ARRAY"));
    // Elements join one at a time after those already held: merging [3, 1] into [2] gives [2, 3,
    // 1]. A failure midway leaves the earlier elements added.
    for (const SqlValue& v : *items) MORVEL_TRY_VOID(values_.add({&v, 1}, {}));
    return {};
  }
  // No rows give an empty array, never NULL.
  Result<SqlValue, ExecutorError> finalize() const override {
    return SqlValue::array(values_.in_result_order());
  }
  std::unique_ptr<Accumulator> box_clone() const override {
    // Relies on the implicit copy constructor, so every member must stay copyable.
    return std::make_unique<ArrayAggAccumulator>(*this);
  }
  uint64_t heap_size() const override { return 0; }

 private:
  CollectedValues values_;
};

}  // namespace

std::unique_ptr<Accumulator> make_array_agg_accumulator(std::vector<SortKeySpec> specs,
                                                        std::optional<DistinctSet> distinct) {
  return std::make_unique<ArrayAggAccumulator>(std::move(specs), std::move(distinct));
}

}  // namespace morvel::sql
