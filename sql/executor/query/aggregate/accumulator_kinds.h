// Builders of the accumulator kinds, for create_accumulator.
#pragma once

#include <memory>
#include <optional>

#include "sql/executor/query/aggregate/accumulator.h"

namespace morvel::sql {

std::unique_ptr<Accumulator> make_count_accumulator(std::optional<DistinctSet> distinct);
std::unique_ptr<Accumulator> make_sum_accumulator(const ResolvedType& result_type,
                                                  std::optional<DistinctSet> distinct);
std::unique_ptr<Accumulator> make_total_accumulator();
// `sum_type` is the inner sum's (avg_sum_type of the call).
std::unique_ptr<Accumulator> make_avg_accumulator(const ResolvedType& result_type,
                                                  const ResolvedType& sum_type,
                                                  std::optional<DistinctSet> distinct);
std::unique_ptr<Accumulator> make_min_max_accumulator(bool is_min,
                                                      std::optional<DistinctSet> distinct);
// operation: 0 AND, 1 OR, 2 XOR.
std::unique_ptr<Accumulator> make_bit_accumulator(uint8_t operation);
std::unique_ptr<Accumulator> make_bool_accumulator(bool is_and);

// STRING_AGG ("string_agg") and GROUP_CONCAT ("group_concat"); `name` must be a literal.
// Ordered when `specs` is not empty.
std::unique_ptr<Accumulator> make_text_join_accumulator(std::string_view name,
                                                        std::string separator,
                                                        std::vector<SortKeySpec> specs,
                                                        std::optional<DistinctSet> distinct);

// The collecting kinds keep arrival order, or with `specs` the order of the call's ORDER BY
// (sorted stably at finalize; such a state has no partial form).
std::unique_ptr<Accumulator> make_array_agg_accumulator(std::vector<SortKeySpec> specs,
                                                        std::optional<DistinctSet> distinct);
// JSON_GROUP_ARRAY, and JSONB_AGG when `jsonb`; JSON_GROUP_OBJECT, and JSONB_OBJECT_AGG.
std::unique_ptr<Accumulator> make_json_group_array_accumulator(std::vector<SortKeySpec> specs,
                                                               std::optional<DistinctSet> distinct,
                                                               bool jsonb);
std::unique_ptr<Accumulator> make_json_group_object_accumulator(std::vector<SortKeySpec> specs,
                                                                std::optional<DistinctSet> distinct,
                                                                bool jsonb);

// The final formula a statistics accumulator applies to its moments.
enum class StatisticKind : uint8_t {
  Variance = 0,
  Stddev = 1,
  Covariance = 2,
  Corr = 3,
  RegrCount = 4,
  RegrAvgX = 5,
  RegrAvgY = 6,
  RegrSxx = 7,
  RegrSyy = 8,
  RegrSxy = 9,
  RegrSlope = 10,
  RegrIntercept = 11,
  RegrR2 = 12,
};
// `sample`: the sample form of Variance, Stddev and Covariance; ignored by the others.
std::unique_ptr<Accumulator> make_statistics_accumulator(StatisticKind kind, bool sample);

enum class ValuePick : uint8_t { AnyValue = 0, First = 1, Last = 2, ArgMin = 3, ArgMax = 4 };
// `specs`: the ORDER BY directions of FIRST and LAST; empty for the others.
std::unique_ptr<Accumulator> make_value_accumulator(ValuePick pick, std::vector<SortKeySpec> specs);

// PERCENTILE_DISC and MODE order by `specs` (one ascending spec when empty); PERCENTILE_CONT,
// QUANTILE_CONT and MEDIAN sort numbers, descending unless `ascending`. None has a partial state.
std::unique_ptr<Accumulator> make_percentile_disc_accumulator(std::vector<SortKeySpec> specs,
                                                              double fraction);
std::unique_ptr<Accumulator> make_percentile_cont_accumulator(double fraction, bool ascending);
std::unique_ptr<Accumulator> make_mode_accumulator(std::vector<SortKeySpec> specs);

}  // namespace morvel::sql
