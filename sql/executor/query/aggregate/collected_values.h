// The values a collecting aggregate (ARRAY_AGG, JSON_GROUP_ARRAY) keeps for one group: arrival
// order, or with the call's ORDER BY each value's sort keys, sorted stably when the result is
// built. Unlike the folding kinds' DISTINCT, NULL takes part: DISTINCT keeps one NULL.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "sql/executor/query/aggregate/accumulator.h"
#include "sql/executor/query/group_key.h"

namespace morvel::sql {

class CollectedValues {
 public:
  // `name`: the function named in errors; must outlive the collection (a literal).
  CollectedValues(std::string_view name, std::vector<SortKeySpec> specs,
                  std::optional<DistinctSet> distinct)
      : name_(name), specs_(std::move(specs)), distinct_(std::move(distinct)) {}

  // Adds the first of `args` (none counts as NULL) with its sort `keys`, unless DISTINCT has
  // seen it. An encoding error adds nothing.
  Result<void, ExecutorError> add(std::span<const SqlValue> args, std::span<const SqlValue> keys) {
    static const SqlValue kNull;
    const SqlValue& v = args.empty() ? kNull : args[0];
    if (distinct_) {
      Bytes key;
      MORVEL_TRY_VOID(encode_group_key(v, key));
      if (!distinct_->insert(std::move(key)).second) return {};
    }
    values_.push_back(v);
    if (ordered()) keys_.emplace_back(keys.begin(), keys.end());
    return {};
  }

  // An ordered collection has no partial form: its state would lose the sort keys.
  Result<void, ExecutorError> check_unordered(std::string_view what) const {
    if (!ordered()) return {};
    return unexpected(invalid_operation_error(std::string(name_),
                                              fmt::format("ordered aggregation cannot {}", what)));
  }

  bool ordered() const { return !specs_.empty(); }
  // Arrival order.
  const std::vector<SqlValue>& values() const { return values_; }
  // The values as the result lists them.
  std::vector<SqlValue> in_result_order() const {
    if (!ordered()) return values_;
    std::vector<SqlValue> out;
    out.reserve(values_.size());
    for (size_t i : stable_key_order(keys_, specs_)) out.push_back(values_[i]);
    return out;
  }

 private:
  std::string_view name_;
  std::vector<SortKeySpec> specs_;
  std::optional<DistinctSet> distinct_;
  std::vector<SqlValue> values_;
  std::vector<std::vector<SqlValue>> keys_;
};

}  // namespace morvel::sql
